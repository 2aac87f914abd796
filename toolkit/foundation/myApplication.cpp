#include "foundation/myApplication.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdio>
#include <new>

#include "foundation/myFile.h"
#include "foundation/myFileSystem.h"
#include "foundation/myFormat.h"
#include "foundation/myProfiler.h"
#include "foundation/mySync.h"
#include "foundation/mySysInfo.h"

TmyApplication* Application = nullptr;
TmyTimeCounter* TraceTimeCounter = nullptr;

namespace {

constexpr uint32_t kMaxToken = 4095;
WNDPROC initialWindowProc = DefWindowProcA;
MSG loopMessage;

// Separators are the bytes 0..32 only: bytes 128..255 belong to tokens.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) < 33; }

// Reads the next token into `token`; returns the position after it, or null at the end. A token
// longer than the buffer is split, and `quoted` carries an open quote into the next part: the
// rest of a long quoted argument must not fall apart into tokens (or be read as switches).
const char* NextToken(const char* p, TmyString& token, bool& quoted) {
  token = "";
  while (!quoted) {
    while (*p && IsSeparator(*p)) ++p;
    if (p[0] == '"' && p[1] == '"') {
      p += 2;
      continue;
    }
    break;
  }
  if (!*p) return nullptr;
  char buffer[kMaxToken + 1];
  uint32_t n = 0;
  while (*p && (quoted || !IsSeparator(*p))) {
    if (*p == '"') {
      quoted = !quoted;
      ++p;
    } else if (n == kMaxToken) {
      break;
    } else {
      buffer[n++] = *p++;
    }
  }
  token = TmyString(buffer, n);
  return p;
}

LRESULT CALLBACK ClassWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return initialWindowProc(window, message, wParam, lParam);
}

// Target of every freed thunk.
LRESULT CALLBACK DeadWindowProc(void* control, UINT message, WPARAM, LPARAM) {
  char line[128];
  snprintf(line, sizeof line, "Message %x to non-existing control %llx\r\n", message,
           (unsigned long long)(uintptr_t)control);
  OutputDebugStringA(line);
  return 0;
}

const char* const kBitNames[32] = {
    "NOACCESS", "RDONLY",    "RW",        "WRTCPY",    "EXEC",     "EXEC_RD",     "EXEC_RW",
    "EXEC_WRTCPY", "GUARD",  "NOCACHE",   "WRTCOMB",   "",         "COMMIT",      "RESERVE",
    "DECOMMIT", "RELEASE",   "FREE",      "PRIVATE",   "MAPPED",   "RESET",       "TOP_DOWN",
    "WRT_WATCH", "PHYSICAL", "SEC_FILE",  "SEC_IMAGE", "SEC_VLM",  "SEC_RESERVE", "SEC_COMMIT",
    "SEC_NOCACHE", "",       "",          "4MB_PAGES"};

void AppendBitNames(char* line, DWORD bits) {
  for (int b = 0; b < 32; ++b)
    if (bits & (1u << b)) {
      AppendBuffer(line, ",");
      AppendBuffer(line, kBitNames[b]);
    }
}

}  // namespace

TmyString CommandLineToken(const char* line, uint32_t index) {
  TmyString token;
  bool quoted = false;
  const char* p = line ? line : "";
  for (uint32_t i = 0;; ++i) {
    p = NextToken(p, token, quoted);
    if (!p) return TmyString();
    if (i == index) return token;
  }
}

uint32_t CommandLineTokenCount(const char* line) {
  TmyString token;
  bool quoted = false;
  const char* p = line ? line : "";
  uint32_t n = 0;
  while ((p = NextToken(p, token, quoted)) != nullptr) ++n;
  return n;
}

// ---- construction and destruction -----------------------------------------------------------

TmyApplication::TmyApplication() : thunkSlots_(0, kThunkCount - 1) {
  Application = this;
  RegisterType(this, 34, "Application");  // no registry yet: the application traces "unknown"
  TypeRegistry = new TmyBinaryTree;

  for (uint32_t i = 1; i < ArgCount(); ++i) {
    TmyString arg = GetArg(i).ToLower();
    if (arg == "/l") GlobalTraceFlags |= 1;
    if (arg == "/ll") GlobalTraceFlags |= 3;
  }
  traceFlags_ = GlobalTraceFlags;

  if (GlobalTraceFlags & 2) {
    TmyString folder = ShellFolderPath(CSIDL_PERSONAL) + "\\Ostrevan";
    CreateDirectoryPath(folder);
    TmyString path = folder + "\\" + GetArg(0).FileName().WithoutExt() + ".log";
    logFile_ = new TmyFile(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_SHARE_READ,
                           FILE_ATTRIBUTE_NORMAL);
  }

  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<void*>(&CommandLineTokenCount), &mbi, sizeof mbi))
    instance_ = static_cast<HINSTANCE>(mbi.AllocationBase);
  arrowCursor_ = LoadCursorA(nullptr, IDC_ARROW);

  // The thunk space is written while read-write and then made execute-read: it is never
  // writable and executable at once.
  thunkSpace_ = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kThunkSpaceSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (thunkSpace_) {
    memset(thunkSpace_, 0xCC, kThunkSpaceSize);
    DWORD old;
    if (!VirtualProtect(thunkSpace_, kThunkSpaceSize, PAGE_EXECUTE_READ, &old)) {
      VirtualFree(thunkSpace_, 0, MEM_RELEASE);
      thunkSpace_ = nullptr;
    }
  }
  if (!thunkSpace_) OutputDebugStringA("Thunk space not allocated\r\n");

  WNDCLASSA wc = {};
  wc.style = CS_PARENTDC;
  wc.lpfnWndProc = ClassWindowProc;
  wc.hInstance = instance_;
  wc.hCursor = arrowCursor_;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = "TmyComponent";
  classAtom_ = RegisterClassA(&wc);

  if (GlobalTraceFlags) profiler_ = new TmyProfiler;
}

TmyApplication::~TmyApplication() {
  delete hoverMonitor_;
  hoverMonitor_ = nullptr;
  delete profiler_;
  profiler_ = nullptr;
  TmyCriticalSectionsMonitor* monitor = csMonitor_;
  csMonitor_ = nullptr;
  delete monitor;
  delete tooltip_;
  tooltip_ = nullptr;

  if (traceFlags_ & 2) DumpMemoryMap(MEM_PRIVATE | MEM_COMMIT | PAGE_READWRITE);

  if (!UnregisterClassA(reinterpret_cast<LPCSTR>(uintptr_t(classAtom_)), instance_))
    Trace(this, 0, "Class failed to unregister, err=%d\r\n", int(GetLastError()));

  for (int slot; (slot = thunkSlots_.FirstSet()) >= 0;) {
    Trace(this, 0, "Undeleted thunk control: %p [%d]",
          ControlByThunk(thunkSpace_ + size_t(slot) * kThunkSize), slot);
    thunkSlots_.Exclude(uint32_t(slot));
  }
  if (thunkSpace_) VirtualFree(thunkSpace_, 0, MEM_RELEASE);
  thunkSpace_ = nullptr;

  if (TmyBinaryTree* registry = TypeRegistry) {
    uint32_t empty = registry->CountEmpty();
    uint32_t depth = registry->Depth();
    TmyList records;
    uint32_t count = registry->ForEach(&records);
    TypeRegistry = nullptr;
    for (uint32_t i = 0; i < records.Count(); ++i) operator delete(records.Item(i));
    delete registry;
    if (GlobalTraceFlags) {
      TmyString line;
      line.Format("Type IDs count: %u [empty %u, depth=%u]\r\n", count, empty, depth);
      OutputDebugStringA(line.CStr());
      line.Format("Max. thunk index: %u / %u\r\n", highestThunk_, kThunkCount);
      OutputDebugStringA(line.CStr());
    }
  }

  TmyFile* log = logFile_;
  logFile_ = nullptr;
  delete log;
  Application = nullptr;
}

void TmyApplication::SetInitialWindowProc(WNDPROC proc) {
  initialWindowProc = proc ? proc : DefWindowProcA;
}

// ---- command line ---------------------------------------------------------------------------

TmyString TmyApplication::GetArg(uint32_t index) {
  if (index == 0) {
    char path[4097];
    DWORD n = GetModuleFileNameA(nullptr, path, 4096);
    return TmyString(path, n < 4096 ? n : 4096);
  }
  return CommandLineToken(GetCommandLineA(), index);
}

uint32_t TmyApplication::ArgCount() { return CommandLineTokenCount(GetCommandLineA()); }

// ---- thunks ---------------------------------------------------------------------------------

bool TmyApplication::WriteThunk(uint32_t slot, const void* control, const void* target) {
  uint8_t* t = thunkSpace_ + size_t(slot) * kThunkSize;
  DWORD old;
  if (!VirtualProtect(t, kThunkSize, PAGE_READWRITE, &old)) return false;
  uint8_t code[kThunkSize] = {0x48, 0xB9, 0, 0, 0, 0, 0, 0, 0, 0,   // mov rcx, control
                              0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,   // mov rax, target
                              0xFF, 0xE0,                            // jmp rax
                              0xCC, 0xCC};
  memcpy(code + 2, &control, 8);
  memcpy(code + 12, &target, 8);
  memcpy(t, code, kThunkSize);
  bool ok = VirtualProtect(t, kThunkSize, PAGE_EXECUTE_READ, &old) != 0;
  FlushInstructionCache(GetCurrentProcess(), t, kThunkSize);
  return ok;
}

int TmyApplication::SlotOf(const void* address, const char* what) {
  uintptr_t offset = uintptr_t(address) - uintptr_t(thunkSpace_);
  if (!thunkSpace_ || offset >= kThunkSpaceSize) {
    Trace(this, 0, "%s not found, thunk=%p, Space=%p, Size=%x", what, address,
          static_cast<void*>(thunkSpace_), kThunkSpaceSize);
    return -1;
  }
  if (offset % kThunkSize) {
    Trace(this, 0, "%s not aligned, thunk=%p, Space=%p, Size=%x", what, address,
          static_cast<void*>(thunkSpace_), kThunkSpaceSize);
    return -1;
  }
  return int(offset / kThunkSize);
}

void* TmyApplication::AllocThunk(void* target, void* control) {
  int slot = thunkSpace_ ? thunkSlots_.FirstFree() : -1;
  if (slot < 0) {
    OutputDebugStringA("No free WndProc thunk\r\n");
    return nullptr;
  }
  if (!WriteThunk(uint32_t(slot), control, target)) {
    char line[64];
    snprintf(line, sizeof line, "WndProc thunk not written, err=%lu\r\n", GetLastError());
    OutputDebugStringA(line);
    return nullptr;
  }
  if (uint32_t(slot) > highestThunk_) highestThunk_ = uint32_t(slot);
  thunkSlots_.Include(uint32_t(slot));
  Trace(this, 0, "Thunk: %p [%d]", control, slot);
  return thunkSpace_ + size_t(slot) * kThunkSize;
}

void TmyApplication::FreeThunk(void* thunk) {
  int slot = SlotOf(thunk, "FreeThunk");
  if (slot < 0) return;
  if (GlobalTraceFlags == 0 || thunkSlots_.Contains(uint32_t(slot))) {
    // The control stays in the thunk; only the jump changes.
    WriteThunk(uint32_t(slot), ControlByThunk(thunk), reinterpret_cast<void*>(&DeadWindowProc));
    thunkSlots_.Exclude(uint32_t(slot));
  } else {
    Trace(this, 0, "Trying to free nonexisting WNDPROC thunk");
  }
}

void* TmyApplication::ControlByThunk(const void* address) {
  int slot = SlotOf(address, "ControlByThunk");
  if (slot < 0) return nullptr;
  void* control;
  memcpy(&control, thunkSpace_ + size_t(slot) * kThunkSize + 2, sizeof control);
  return control;
}

// ---- message loop ----------------------------------------------------------------------------

int TmyApplication::Run() {
  loopMessage.message = WM_NULL;
  int result = 0;
  while (!quit_) {
    result = GetMessageA(&loopMessage, nullptr, 0, 0);
    if (result <= 0) break;
    TranslateMessage(&loopMessage);
    DispatchMessageA(&loopMessage);
    loopMessage.message = WM_NULL;
  }
  return result;
}

int TmyApplication::ProcessMessages(HWND window) {
  MSG msg;
  while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The program is ending: the message loop must see WM_QUIT too, or it waits for ever.
      PostQuitMessage(int(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 0;
}

void TmyApplication::SetTraceFlags(uint32_t flags) {
  quit_ = 0;
  traceFlags_ = flags;
  GlobalTraceFlags = flags;
  if (flags && !profiler_) {
    profiler_ = new TmyProfiler;
  } else if (!flags && profiler_) {
    delete profiler_;
    profiler_ = nullptr;
  }
}

// ---- diagnostics ----------------------------------------------------------------------------

// The 64-bit address space is too large to walk page by page: every region, reported or not,
// is stepped over by its size; only a failed query steps one page.
void DumpMemoryMap(uint32_t mask) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  uint8_t* address = nullptr;
  uint8_t* end = static_cast<uint8_t*>(si.lpMaximumApplicationAddress);
  uint64_t total = 0;
  while (address < end) {
    MEMORY_BASIC_INFORMATION m;
    if (!VirtualQuery(address, &m, sizeof m)) {
      address += si.dwPageSize;
      continue;
    }
    bool report = !(m.Protect & PAGE_NOACCESS) && !(m.State & MEM_FREE) && (m.Protect & mask) &&
                  (m.State & mask) && (m.Type & mask);
    if (report) {
      char line[1024];
      FormatBuffer(line, "Allocated remains: %08llx-%08llX", (unsigned long long)(uintptr_t)m.BaseAddress,
                   (unsigned long long)((uintptr_t)m.BaseAddress + m.RegionSize));
      AppendBitNames(line, m.Protect);
      AppendBitNames(line, m.State);
      AppendBitNames(line, m.Type);
      char tail[64];
      snprintf(tail, sizeof tail, " [%08llx,%llukB", (unsigned long long)(uintptr_t)m.AllocationBase,
               (unsigned long long)(m.RegionSize / 1024));
      AppendBuffer(line, tail);
      AppendBitNames(line, m.AllocationProtect);
      AppendBuffer(line, "]\r\n");
      OutputDebugStringA(line);
      total += m.RegionSize;
    }
    address = static_cast<uint8_t*>(m.BaseAddress) + m.RegionSize;
  }
  if (total) {
    char line[64];
    snprintf(line, sizeof line, "TotalSize: %.3fMB\r\n\r\n", double(total) / 1048576.0);
    OutputDebugStringA(line);
  }
}

void TmyApplication::EnableCSMonitor(bool on, uint32_t period) {
  if (on) {
    if (!csMonitor_) csMonitor_ = new TmyCriticalSectionsMonitor(period);
    return;
  }
  // Cleared first: the monitor's own list lock must not look itself up in the dying monitor.
  TmyCriticalSectionsMonitor* monitor = csMonitor_;
  csMonitor_ = nullptr;
  delete monitor;
}

namespace {

// What is read from a thread while it is suspended: fixed fields only, so that reading it never
// touches the heap or the loader lock, which the suspended thread may hold.
struct ThreadSnapshot {
  static constexpr uint32_t kFrames = 256;
  bool ioPending = false;
  bool timesRead = false;
  FILETIME created, exited, kernel, user;
  bool contextRead = false;
  void* instruction = nullptr;
  uint32_t frameCount = 0;
  void* returns[kFrames];
};

using PendingFlag = BOOL(WINAPI*)(HANDLE, PBOOL);

// The calling thread's own chain: taking the frame address gives this function a frame whose
// return address, the place in the dump it was called from, stands for the instruction pointer.
__attribute__((noinline)) void ReadOwnChain(ThreadSnapshot* shot) {
  void* returns[ThreadSnapshot::kFrames + 1];
  const uint32_t n = CaptureReturnAddresses(__builtin_frame_address(0), returns, ThreadSnapshot::kFrames + 1);
  if (n == 0) return;
  shot->contextRead = true;
  shot->instruction = returns[0];
  shot->frameCount = n - 1;
  for (uint32_t i = 1; i < n; ++i) shot->returns[i - 1] = returns[i];
}

void ReadThread(HANDLE thread, bool other, PendingFlag pending, ThreadSnapshot* shot) {
  BOOL io = FALSE;
  shot->ioPending = pending && pending(thread, &io) && io;
  shot->timesRead = GetThreadTimes(thread, &shot->created, &shot->exited, &shot->kernel, &shot->user) != 0;
  if (!other) {
    ReadOwnChain(shot);
    return;
  }
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_CONTROL;
  if (GetThreadContext(thread, &context)) {
    shot->contextRead = true;
    shot->instruction = reinterpret_cast<void*>(context.Rip);
    shot->frameCount = CaptureReturnAddresses(reinterpret_cast<void*>(context.Rbp), shot->returns, ThreadSnapshot::kFrames);
  }
}

// The call chain, outermost first, the instruction pointer last; see DumpThreads.
void AppendCallChain(const ThreadSnapshot& shot, TmyString* line) {
  TmyString previousModule;
  bool printed = false;
  for (int64_t i = int64_t(shot.frameCount); i >= 0; --i) {
    bool isIp = i == 0;
    const void* address = isIp ? shot.instruction : shot.returns[i - 1];
    TmyString text = DescribeAddress(address, false);
    int tab = text.IndexOf('\t');
    TmyString module = tab < 0 ? text : text.Mid(0, uint32_t(tab));
    if (!printed && !isIp && (module.FindNoCase("kernel", 6) >= 0 || module.FindNoCase("ntdll", 5) >= 0))
      continue;
    if (printed && module == previousModule) {
      int plus = text.IndexOf('+');
      if (plus >= 0) text = text.Mid(uint32_t(plus) + 1, text.Length());
    }
    *line += "[" + text + "]->";
    previousModule = module;
    printed = true;
  }
  if (line->Length() >= 2 && line->FindLast("->", 2) == int(line->Length()) - 2) line->DeleteRight(2);
}

}  // namespace

// Each thread is suspended only while its state is copied into a fixed snapshot; everything that
// allocates or looks modules up (and so may need the heap or the loader lock that the suspended
// thread may hold) runs after it is resumed.
void TmyApplication::DumpThreads() {
  TmyDwordList threads;
  ListProcessThreads(&threads);
  OutputDebugStringA(threads.Count() ? "\r\nThreads dump follows:\r\n" : "Failed to get threads\r\n");
  DWORD self = GetCurrentThreadId();
  auto pending = reinterpret_cast<PendingFlag>(
      reinterpret_cast<void*>(GetProcAddress(Kernel32Handle(), "GetThreadIOPendingFlag")));
  ThreadSnapshot* shot = new (std::nothrow) ThreadSnapshot;
  if (!shot) return;

  for (uint32_t t = 0; t < threads.Count(); ++t) {
    DWORD id = threads.Get(t);
    TmyString line = id == self ? " *" : "  ";
    line += HexToString(id, 0);
    line += ": ";
    HANDLE h = OpenThread(THREAD_ALL_ACCESS, FALSE, id);
    if (h) {
      *shot = ThreadSnapshot();
      const bool other = id != self;
      // A suspension that failed (the count at its limit, say) is not undone: resuming then
      // would lower a count someone else set.
      const bool suspended = other && SuspendThread(h) != DWORD(-1);
      ReadThread(h, other, pending, shot);
      if (suspended) ResumeThread(h);
      CloseHandle(h);
      line += shot->ioPending ? "IO " : "   ";
      if (shot->timesRead) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        auto v = [](const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
        uint64_t wall = v(now) - v(shot->created);
        if (wall == 0) wall = 1;
        line += "CPU:" + IntToString(int64_t((v(shot->user) * 100 + wall / 2) / wall), 0, 0) + "+" +
                IntToString(int64_t((v(shot->kernel) * 100 + wall / 2) / wall), 0, 0) + "%\t";
      }
      if (shot->contextRead) AppendCallChain(*shot, &line);
    }
    line += "\r\n";
    OutputDebugStringA(line.CStr());
  }
  delete shot;
  OutputDebugStringA("\r\n-------------Thread dump ended-------------\r\n\r\n");
}

// ---- the process-wide objects ----------------------------------------------------------------

namespace {

struct TraceCounterHolder {
  TraceCounterHolder() {
    try {
      TraceTimeCounter = new TmyTimeCounter;
    } catch (int) {
      TraceTimeCounter = nullptr;  // no performance counter: the time column shows 0
    }
  }
  // Deliberately never deleted: trace lines written at exit (profiler report) still read it.
};

__attribute__((init_priority(TMY_INIT_PRIORITY_APPLICATION))) TmyApplication theApplication;
__attribute__((init_priority(TMY_INIT_PRIORITY_TRACE_COUNTER))) TraceCounterHolder traceCounter;

}  // namespace
