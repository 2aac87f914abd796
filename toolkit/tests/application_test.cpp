#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/myApplication.h"
#include "foundation/myProfiler.h"
#include "test_support.h"

TEST(CommandLine, TokensTable) {
  struct Case {
    const char* line;
    std::vector<const char*> tokens;
  } cases[] = {
      {"prog.exe /l /LL", {"prog.exe", "/l", "/LL"}},
      {"\"C:\\Program Files\\app.exe\" x", {"C:\\Program Files\\app.exe", "x"}},
      {"p \"\" a", {"p", "a"}},                        // two double quotes alone are skipped
      {"p a\"b c\"d e", {"p", "ab cd", "e"}},          // quoted part inside a token
      {"p \"unterminated tail", {"p", "unterminated tail"}},
      {"p\t\r\n\x01q", {"p", "q"}},                    // control characters separate
      {"p caf\xE9 \xC3\xA9t\xC3\xA9", {"p", "caf\xE9", "\xC3\xA9t\xC3\xA9"}},  // bytes 128..255
      {"   ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandLineTokenCount(c.line), c.tokens.size()) << c.line;
    for (size_t i = 0; i < c.tokens.size(); ++i)
      EXPECT_STREQ(CommandLineToken(c.line, uint32_t(i)).CStr(), c.tokens[i]) << c.line;
    EXPECT_EQ(CommandLineToken(c.line, uint32_t(c.tokens.size())).Length(), 0u) << c.line;
  }
}

TEST(CommandLine, LongTokensAreSplitSafely) {
  std::string line = "p " + std::string(5000, 'a') + " \"" + std::string(5000, 'b') + "\"";
  EXPECT_EQ(CommandLineTokenCount(line.c_str()), 5u);
  EXPECT_EQ(CommandLineToken(line.c_str(), 1).Length(), 4095u);
  EXPECT_EQ(CommandLineToken(line.c_str(), 2).Length(), 5000u - 4095u);
  EXPECT_EQ(CommandLineToken(line.c_str(), 3).Length(), 4095u);

  // Past the split a long quoted path keeps its spaces and its "/ll" as text, and a closing
  // quote right at the split ends the token without an empty one after it.
  const std::string head(4091, 'c');
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  } cases[] = {
      {"p \"" + head + "\\dir /ll x\\f.wav\" /l",
       {"p", head + "\\dir", " /ll x\\f.wav", "/l"}},
      {"p \"" + std::string(4095, 'd') + "\" e", {"p", std::string(4095, 'd'), "e"}},
      {"p \"" + std::string(4095, 'd') + "\"f g", {"p", std::string(4095, 'd'), "f", "g"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(CommandLineTokenCount(c.line.c_str()), c.tokens.size()) << c.tokens.back();
    for (size_t i = 0; i < c.tokens.size(); ++i)
      EXPECT_EQ(CommandLineToken(c.line.c_str(), uint32_t(i)).CStr(), c.tokens[i]) << i;
  }
}

TEST(Application, ProgramTokenAndModule) {
  EXPECT_GE(TmyApplication::ArgCount(), 1u);
  EXPECT_STREQ(TmyApplication::GetArg(0).FileName().ToLower().CStr(), "toolkit_foundation_tests.exe");
  EXPECT_EQ(TmyApplication::GetArg(1000).Length(), 0u);
  EXPECT_EQ(Application->GetInstance(), GetModuleHandleA(nullptr));
  EXPECT_NE(Application->GetClassAtom(), 0);
  WNDCLASSA wc;
  EXPECT_TRUE(GetClassInfoA(Application->GetInstance(), "TmyComponent", &wc));
  EXPECT_EQ(wc.style, UINT(CS_PARENTDC));
  EXPECT_EQ(Application->GetLogFile(), nullptr);  // no "/ll"
  EXPECT_EQ(Application->GetProfiler(), nullptr);  // no switch: no profiler
}

namespace {

struct Call {
  void* control;
  UINT message;
  WPARAM w;
  LPARAM l;
};
Call lastCall;

LRESULT CALLBACK Target(void* control, UINT message, WPARAM w, LPARAM l) {
  lastCall = {control, message, w, l};
  return 42;
}

}  // namespace

TEST(Thunks, CallTargetWithTheControlAndAreNeverWritable) {
  int control = 0;
  void* thunk = Application->AllocThunk(reinterpret_cast<void*>(&Target), &control);
  ASSERT_NE(thunk, nullptr);
  MEMORY_BASIC_INFORMATION m;
  ASSERT_TRUE(VirtualQuery(thunk, &m, sizeof m));
  EXPECT_EQ(m.Protect, DWORD(PAGE_EXECUTE_READ));
  ASSERT_TRUE(VirtualQuery(Application->GetThunkSpace(), &m, sizeof m));
  EXPECT_EQ(m.Protect, DWORD(PAGE_EXECUTE_READ));

  auto proc = reinterpret_cast<WNDPROC>(thunk);
  EXPECT_EQ(proc(reinterpret_cast<HWND>(0x1234), 0x111, 5, 6), 42);
  EXPECT_EQ(lastCall.control, &control);
  EXPECT_EQ(lastCall.message, 0x111u);
  EXPECT_EQ(lastCall.w, 5u);
  EXPECT_EQ(lastCall.l, 6);
  EXPECT_EQ(Application->ControlByThunk(thunk), &control);

  // As the procedure of a real window of the class "TmyComponent", whose first messages go to
  // the procedure the framework sets.
  static int firstMessages = 0;
  TmyApplication::SetInitialWindowProc([](HWND w, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    ++firstMessages;
    return DefWindowProcA(w, msg, wp, lp);
  });
  HWND window = CreateWindowExA(0, "TmyComponent", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                Application->GetInstance(), nullptr);
  TmyApplication::SetInitialWindowProc(nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_GT(firstMessages, 0);
  SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(thunk));
  EXPECT_EQ(SendMessageA(window, WM_USER + 5, 7, 8), 42);
  EXPECT_EQ(lastCall.control, &control);
  EXPECT_EQ(lastCall.message, UINT(WM_USER + 5));
  SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
  DestroyWindow(window);

  DebugCapture capture;
  Application->FreeThunk(thunk);
  EXPECT_FALSE(Application->ThunkInUse(0));
  lastCall = {};
  EXPECT_EQ(proc(nullptr, 0x222, 0, 0), 0);  // a freed thunk reaches the dead-window procedure
  EXPECT_EQ(lastCall.message, 0u);
  EXPECT_TRUE(capture.Contains("Message 222 to non-existing control"));
  EXPECT_EQ(Application->ControlByThunk(thunk), &control);  // the control stays in the thunk
}

TEST(Thunks, ExhaustionAndAddressChecks) {
  const uint32_t n = TmyApplication::kThunkCount, size = TmyApplication::kThunkSize;
  std::vector<void*> thunks;
  for (uint32_t i = 0; i < n; ++i) {
    void* t = Application->AllocThunk(reinterpret_cast<void*>(&Target), reinterpret_cast<void*>(uintptr_t(i + 1)));
    ASSERT_NE(t, nullptr) << i;
    thunks.push_back(t);
  }
  uint8_t* space = Application->GetThunkSpace();
  EXPECT_EQ(thunks.back(), space + size_t(n - 1) * size);
  EXPECT_EQ(Application->HighestThunkIndex(), n - 1);
  {
    DebugCapture capture;
    EXPECT_EQ(Application->AllocThunk(reinterpret_cast<void*>(&Target), nullptr), nullptr);
    EXPECT_TRUE(capture.Contains("No free WndProc thunk\r\n"));
  }

  TracingOn on;
  DebugCapture capture;
  EXPECT_EQ(Application->ControlByThunk(space + size), reinterpret_cast<void*>(uintptr_t(2)));
  EXPECT_EQ(Application->ControlByThunk(space + size + 1), nullptr);
  EXPECT_TRUE(capture.Contains("ControlByThunk not aligned"));
  EXPECT_EQ(Application->ControlByThunk(space + size_t(n) * size), nullptr);  // one past the last
  EXPECT_EQ(Application->ControlByThunk(space - size), nullptr);
  EXPECT_EQ(Application->ControlByThunk(nullptr), nullptr);
  EXPECT_TRUE(capture.Contains("ControlByThunk not found"));

  int before = int(capture.lines.size());
  Application->FreeThunk(nullptr);  // no thunk: refused with a trace line, nothing freed
  Application->FreeThunk(space + 5);
  EXPECT_EQ(int(capture.lines.size()), before + 2);

  for (void* t : thunks) Application->FreeThunk(t);
  for (uint32_t i = 0; i < n; ++i) ASSERT_FALSE(Application->ThunkInUse(i));
  Application->FreeThunk(thunks[3]);  // twice while tracing
  EXPECT_TRUE(capture.Contains("Trying to free nonexisting WNDPROC thunk"));
}

TEST(Thunks, DoubleFreeWithoutTracingIsSilent) {
  void* t = Application->AllocThunk(reinterpret_cast<void*>(&Target), nullptr);
  ASSERT_NE(t, nullptr);
  DebugCapture capture;
  Application->FreeThunk(t);
  Application->FreeThunk(t);
  EXPECT_TRUE(capture.lines.empty());
}

// A close handled among the queued messages posts WM_QUIT; the message loop must still get it,
// with its exit code, or it would wait for ever for a window that is gone.
TEST(Application, ProcessMessagesLeavesTheQuitForTheLoop) {
  PostQuitMessage(7);
  EXPECT_EQ(Application->ProcessMessages(nullptr), 0);
  MSG msg = {};
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(Application, MessageLoopAndTraceFlags) {
  EXPECT_EQ(Application->ProcessMessages(nullptr), 0);
  PostQuitMessage(3);
  EXPECT_EQ(Application->Run(), 0);  // WM_QUIT ends the loop
  Application->Terminate();
  EXPECT_TRUE(Application->IsTerminated());
  EXPECT_EQ(Application->Run(), 0);  // the quit flag stops it before it starts
  Application->SetTraceFlags(1);
  EXPECT_FALSE(Application->IsTerminated());
  EXPECT_NE(Application->GetProfiler(), nullptr);
  EXPECT_EQ(GlobalTraceFlags, 1u);
  Application->SetTraceFlags(0);
  EXPECT_EQ(Application->GetProfiler(), nullptr);
  EXPECT_EQ(GlobalTraceFlags, 0u);
}

// The dump suspends every other thread. A thread suspended while it holds the loader lock, or the
// C runtime's heap and the process heap, must not stop the dump: two holders keep them nearly all
// the time (5 ms held, about 1 ms free), so they are caught holding them. The dump runs on its
// own thread under a watchdog; should it hang, the watchdog resumes the holders so that the test
// can end.
TEST(Application, ThreadDumpFinishesWhileADumpedThreadHoldsTheHeapAndLoaderLock) {
  using GetHeap = intptr_t(CDECL*)();
  using LoaderLock = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
  using LoaderUnlock = LONG(NTAPI*)(ULONG, ULONG_PTR);
  auto crtHeap = reinterpret_cast<GetHeap>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_get_heap_handle")));
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto lockLoader = reinterpret_cast<LoaderLock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
  auto unlockLoader =
      reinterpret_cast<LoaderUnlock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
  ASSERT_NE(crtHeap, nullptr);
  ASSERT_NE(lockLoader, nullptr);
  ASSERT_NE(unlockLoader, nullptr);
  const HANDLE heaps[2] = {reinterpret_cast<HANDLE>(crtHeap()), GetProcessHeap()};

  DebugCapture capture;
  volatile LONG stop = 0, rounds[2] = {0, 0};
  volatile DWORD ids[2] = {0, 0};
  auto hold = [&](int which, auto lock, auto unlock) {
    ids[which] = GetCurrentThreadId();
    while (!stop) {
      lock();
      InterlockedIncrement(&rounds[which]);
      const ULONGLONG until = GetTickCount64() + 5;
      while (GetTickCount64() < until && !stop) {
      }
      unlock();
      Sleep(1);
    }
  };
  ULONG_PTR cookie = 0;
  std::thread loaderHolder(hold, 0, [&] { lockLoader(0, nullptr, &cookie); }, [&] { unlockLoader(0, cookie); });
  std::thread heapHolder(
      hold, 1, [&] { for (HANDLE h : heaps) HeapLock(h); }, [&] { for (HANDLE h : heaps) HeapUnlock(h); });
  while (rounds[0] < 3 || rounds[1] < 3) Sleep(1);
  HANDLE holders[2];
  for (int i = 0; i < 2; ++i) holders[i] = OpenThread(THREAD_SUSPEND_RESUME, FALSE, ids[i]);
  // Four dumps, each within its own bound.
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  int finished = 0, hung = 0;
  for (int dump = 0; dump < 4; ++dump) {
    std::thread dumper([done] {
      Application->DumpThreads();
      SetEvent(done);
    });
    if (WaitForSingleObject(done, 10000) == WAIT_OBJECT_0) {
      ++finished;
    } else {
      ++hung;
      for (HANDLE h : holders)
        while (ResumeThread(h) > 1) {
        }
      WaitForSingleObject(done, INFINITE);
    }
    dumper.join();
  }
  stop = 1;
  loaderHolder.join();
  heapHolder.join();
  for (HANDLE h : holders) CloseHandle(h);
  CloseHandle(done);
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(capture.Count("-------------Thread dump ended-------------"), 4);
  // Every thread's line was written: the holders' too.
  EXPECT_GE(capture.Count("CPU:"), 4 * 4);
}

TEST(Application, DumpsWriteTheirReports) {
  DebugCapture capture;
  DumpMemoryMap(MEM_PRIVATE | MEM_COMMIT | PAGE_READWRITE);
  EXPECT_TRUE(capture.Contains("Allocated remains: "));
  EXPECT_TRUE(capture.Contains("TotalSize: "));
  capture.lines.clear();
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([stop] { WaitForSingleObject(stop, INFINITE); });
  Application->DumpThreads();
  SetEvent(stop);
  worker.join();
  CloseHandle(stop);
  ASSERT_GE(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines.front(), "\r\nThreads dump follows:\r\n");
  EXPECT_EQ(capture.lines.back(), "\r\n-------------Thread dump ended-------------\r\n\r\n");
  EXPECT_TRUE(capture.Contains("CPU:"));
  // The calling thread is marked and shows its own call chain, which starts in this program.
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  const std::string program = TmyString(self).FileName().CStr();
  ASSERT_EQ(capture.Count(" *"), 1);
  for (const std::string& line : capture.lines)
    if (line.rfind(" *", 0) == 0) {
      const size_t chain = line.find("\t[");
      ASSERT_NE(chain, std::string::npos) << line;
      EXPECT_NE(line.find(program, chain), std::string::npos) << line;
      EXPECT_EQ(line.substr(line.size() - 3), "]\r\n") << line;
    }
}

// A thread whose suspension the dump cannot add to (its count is at the system's limit) keeps
// the count it had: the dump resumes only what it suspended.
TEST(Application, ThreadDumpLeavesASuspensionItDidNotMakeAlone) {
  // Suspended only once it waits: a thread caught in its start-up may hold the loader's lock,
  // which the dump then waits for.
  struct Events {
    HANDLE started, stop;
  } events = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE stop = events.stop;
  HANDLE worker = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        const Events* e = static_cast<const Events*>(p);
        SetEvent(e->started);
        return WaitForSingleObject(e->stop, INFINITE);
      },
      &events, 0, nullptr);
  ASSERT_NE(worker, nullptr);
  ASSERT_EQ(WaitForSingleObject(events.started, 60000), WAIT_OBJECT_0);
  CloseHandle(events.started);
  DWORD count = 0;
  while (count < 1000 && SuspendThread(worker) != DWORD(-1)) ++count;
  ASSERT_LT(count, 1000u) << "no limit to a suspend count here";
  {
    DebugCapture capture;
    Application->DumpThreads();
    EXPECT_EQ(capture.Count("-------------Thread dump ended-------------"), 1);
  }
  EXPECT_EQ(ResumeThread(worker), count);  // the count before this resume: as the test left it
  for (DWORD before; (before = ResumeThread(worker)) != DWORD(-1) && before > 1;) {
  }
  SetEvent(stop);
  EXPECT_EQ(WaitForSingleObject(worker, 10000), WAIT_OBJECT_0);
  CloseHandle(worker);
  CloseHandle(stop);
}
