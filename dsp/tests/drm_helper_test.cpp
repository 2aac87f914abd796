// The digital-radio helper process under Wine, with the TEST DOUBLE of the outside decoder
// library (zenthar_double) beside this program: start and stop, the decoder missing, a helper
// that never answers, a refused folder, an audio round trip, a reply announcing too many
// frames, a temporary folder with spaces, files removed afterwards, and the helper ended with
// its host process.
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "drm/drm_bridge_factory_win.h"
#include "drm/drm_helper_win.h"
#include "olkdsp.h"

using namespace olkdsp;

namespace {

HMODULE Self() { return GetModuleHandleW(nullptr); }

std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void SetMode(const char* mode) { SetEnvironmentVariableA("ZENTHAR_DOUBLE", mode); }

// Host mode: started by the test below as a second process, it starts a helper, reports the
// helper's process id on its standard output and waits to be killed.
const bool g_host_mode = [] {
  char value[8];
  if (!GetEnvironmentVariableA("OLKDRM_TEST_HOST", value, sizeof value)) return false;
  DrmHelper helper;
  const DWORD error = helper.Launch(Self(), Self());
  printf("%lu %lu\n", (unsigned long)error, (unsigned long)helper.ProcessId());
  fflush(stdout);
  Sleep(60000);
  ExitProcess(0);
}();

class DrmHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMode("answers"); }
  void TearDown() override { SetMode("answers"); }
};

TEST_F(DrmHelperTest, StartsAndStopsLeavingNothingBehind) {
  DrmHelper helper;
  ASSERT_EQ(0u, helper.Launch(Self(), Self()));
  ASSERT_TRUE(helper.Running());
  const std::wstring program = helper.ProgramPath();
  EXPECT_NE(std::wstring::npos, program.find(L"\\olkdsp\\olkdsp_drm_tests-DRM.exe"));
  EXPECT_TRUE(Exists(program));
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, helper.ProcessId());
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(process, 0));

  // The program file is held against writers while it runs.
  HANDLE writer = CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(INVALID_HANDLE_VALUE, writer);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  helper.Teardown();
  EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(process, 60000));
  CloseHandle(process);
  EXPECT_FALSE(Exists(program));
  EXPECT_FALSE(helper.Running());
}

TEST_F(DrmHelperTest, DecoderMissingIsModuleNotFoundAndStartsNothing) {
  const std::wstring dll = OwnFolder() + L"zenthar.dll";
  const std::wstring away = OwnFolder() + L"zenthar.dll.away";
  ASSERT_TRUE(MoveFileExW(dll.c_str(), away.c_str(), MOVEFILE_REPLACE_EXISTING));
  // Not even from the current folder or PATH.
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  const std::wstring decoy_folder = OwnFolder() + L"decoy\\";
  CreateDirectoryW(decoy_folder.c_str(), nullptr);
  CopyFileW(away.c_str(), (decoy_folder + L"zenthar.dll").c_str(), FALSE);
  SetCurrentDirectoryW(decoy_folder.c_str());

  DrmHelper helper;
  std::wstring found;
  EXPECT_EQ(126u, FindDrmDecoder(Self(), &found));
  EXPECT_EQ(126u, helper.Launch(Self(), Self()));
  EXPECT_FALSE(helper.Running());

  SetCurrentDirectoryW(cwd);
  DeleteFileW((decoy_folder + L"zenthar.dll").c_str());
  RemoveDirectoryW(decoy_folder.c_str());
  ASSERT_TRUE(MoveFileExW(away.c_str(), dll.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(0u, FindDrmDecoder(Self(), &found));
  EXPECT_EQ(dll, found);
}

TEST_F(DrmHelperTest, HelperThatNeverAnswersTimesOutAndIsGone) {
  SetMode("hang");
  DrmHelper helper;
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(258u, helper.Launch(Self(), Self()));
  const ULONGLONG took = GetTickCount64() - start;
  EXPECT_GE(took, 4500u);
  EXPECT_LT(took, 15000u);
  EXPECT_FALSE(helper.Running());
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  EXPECT_FALSE(Exists(std::wstring(temp) + L"olkdsp\\olkdsp_drm_tests-DRM.exe"));
}

TEST_F(DrmHelperTest, RefusedFolderAndAudioRoundTrip) {
  SetMode("refuse-folder");
  {
    DrmHelper helper;
    ASSERT_EQ(0u, helper.Launch(Self(), Self()));
    EXPECT_EQ(5u, helper.SendDataFolder(L"C:\\data"));
  }
  SetMode("answers");
  DrmHelper helper;
  ASSERT_EQ(0u, helper.Launch(Self(), Self()));
  EXPECT_EQ(0u, helper.SendDataFolder(L"C:\\data"));
  EXPECT_EQ(unsigned(ERROR_NO_UNICODE_TRANSLATION), helper.SendDataFolder(L"C:\\\x4E2D\x6587"));

  DrmBlockAssembler assembler;
  std::vector<float> in(3 * kDrmBlockSamples);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(int(i % 2000) - 1000) / 2000.0f;
  std::vector<int16_t> audio(2 * 3 * kDrmBlockSamples);
  std::vector<uint8_t> record(kDrmStatusRecordBytes);
  bool changed = false;
  const uint32_t frames = assembler.Feed(&helper, in.data(), uint32_t(in.size()), audio.data(),
                                         3 * kDrmBlockSamples, record.data(), &changed);
  ASSERT_EQ(3 * kDrmBlockSamples, frames);
  for (size_t i = 0; i < in.size(); i += 997) {
    const int16_t sent = int16_t(lrintf(in[i] * 32767.0f));
    ASSERT_EQ(sent, audio[2 * i]) << i;
    ASSERT_EQ(-sent, audio[2 * i + 1]) << i;
  }
  EXPECT_TRUE(changed);
  uint32_t block_number;
  memcpy(&block_number, &record[4], 4);
  EXPECT_EQ(3u, block_number);
  EXPECT_STREQ("test double block 3", reinterpret_cast<const char*>(&record[88]));
  EXPECT_FALSE(helper.Broken());
}

TEST_F(DrmHelperTest, TooManyFramesIsAFailedOutOfStepExchange) {
  SetMode("too-many");
  DrmHelper helper;
  ASSERT_EQ(0u, helper.Launch(Self(), Self()));
  ASSERT_EQ(0u, helper.SendDataFolder(L"C:\\data"));
  std::vector<uint8_t> block(kDrmAudioBlockBytes), record(kDrmStatusRecordBytes);
  std::vector<int16_t> frames(2 * kDrmMaxReplyFrames);
  int32_t count = -5;
  EXPECT_FALSE(helper.Exchange(block.data(), record.data(), frames.data(), &count));
  EXPECT_EQ(0, count);
  EXPECT_TRUE(helper.Broken());
  EXPECT_FALSE(helper.Exchange(block.data(), record.data(), frames.data(), &count));
}

TEST_F(DrmHelperTest, TemporaryFolderWithSpaces) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring spaced = std::wstring(temp) + L"with spaces here";
  CreateDirectoryW(spaced.c_str(), nullptr);
  // A program at the first word of the unquoted path must not be the one that runs.
  const std::wstring trap = std::wstring(temp) + L"with.exe";
  CopyFileW((OwnFolder() + L"olkdrm.exe").c_str(), trap.c_str(), FALSE);
  wchar_t old_tmp[MAX_PATH] = {}, old_temp[MAX_PATH] = {};
  GetEnvironmentVariableW(L"TMP", old_tmp, MAX_PATH);
  GetEnvironmentVariableW(L"TEMP", old_temp, MAX_PATH);
  SetEnvironmentVariableW(L"TMP", spaced.c_str());
  SetEnvironmentVariableW(L"TEMP", spaced.c_str());
  std::wstring program;
  {
    DrmHelper helper;
    EXPECT_EQ(0u, helper.Launch(Self(), Self()));
    program = helper.ProgramPath();
    EXPECT_EQ(0u, program.find(spaced)) << "helper not under the spaced folder";
    EXPECT_EQ(0u, helper.SendDataFolder(L"C:\\my data"));
  }
  SetEnvironmentVariableW(L"TMP", old_tmp[0] ? old_tmp : nullptr);
  SetEnvironmentVariableW(L"TEMP", old_temp[0] ? old_temp : nullptr);
  EXPECT_FALSE(Exists(program));
  EXPECT_FALSE(Exists(spaced + L"\\olkdsp"));
  DeleteFileW(trap.c_str());
  RemoveDirectoryW(spaced.c_str());
}

// A program file put in the user-writable folder by someone else is not run.
TEST_F(DrmHelperTest, ForeignProgramFileIsNotRun) {
  DrmHelper first;
  ASSERT_EQ(0u, first.Launch(Self(), Self()));
  // A second helper of the same host finds the running program's file and checks it.
  DrmHelper second;
  EXPECT_EQ(0u, second.Launch(Self(), Self()));
  EXPECT_TRUE(second.Running());
  second.Teardown();
  first.Teardown();

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"olkdsp\\";
  const std::wstring program = folder + L"olkdsp_drm_tests-DRM.exe";
  CreateDirectoryW(folder.c_str(), nullptr);
  // Planted and held open for reading only (as a running program would be): it cannot be
  // replaced, so it is compared and refused.
  ASSERT_TRUE(CopyFileW((OwnFolder() + L"zenthar.dll").c_str(), program.c_str(), FALSE));
  HANDLE hold = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, hold);
  DrmHelper third;
  EXPECT_EQ(kDrmErrorForeignProgram, third.Launch(Self(), Self()));
  EXPECT_FALSE(third.Running());
  CloseHandle(hold);
  DeleteFileW(program.c_str());
  RemoveDirectoryW(folder.c_str());
}

// The lock of all bridges is held from writing the program until the helper's start-up answer
// is in, and given back when the launch ends.
TEST_F(DrmHelperTest, LockIsHeldUntilTheStartUpAnswer) {
  SetMode("held-start");
  // The helper's start-up waits for the test, so the lock is looked at while it surely runs.
  HANDLE started = CreateEventA(nullptr, TRUE, FALSE, "ZENTHAR_DOUBLE_STARTED");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "ZENTHAR_DOUBLE_GO");
  ASSERT_NE(nullptr, started);
  ASSERT_NE(nullptr, go);
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring program = std::wstring(temp) + L"olkdsp\\olkdsp_drm_tests-DRM.exe";
  ASSERT_FALSE(Exists(program));
  DrmHelper helper;
  DWORD error = 99;
  std::thread launcher([&] { error = helper.Launch(Self(), Self()); });
  const DWORD in_start = WaitForSingleObject(started, 60000);
  EXPECT_EQ(DWORD(WAIT_OBJECT_0), in_start) << "the helper never reached its start-up";
  EXPECT_TRUE(Exists(program));
  HANDLE lock = CreateMutexW(nullptr, FALSE, L"__OLKDSP_DRM_LOCK__");
  ASSERT_NE(nullptr, lock);
  DWORD r = WaitForSingleObject(lock, 0);
  EXPECT_EQ(DWORD(WAIT_TIMEOUT), r);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(lock);
  SetEvent(go);
  launcher.join();
  EXPECT_EQ(0u, error);
  r = WaitForSingleObject(lock, 0);
  EXPECT_EQ(DWORD(WAIT_OBJECT_0), r);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(lock);
  CloseHandle(lock);
  CloseHandle(go);
  CloseHandle(started);
}

// Out of memory at the bridge's entries is an error code, never an exception: each allocation
// of the factory (helper start included) fails in turn and nothing is left running or on disk;
// a folder request answers 8; an exchange and the status texts need no heap at all.
TEST_F(DrmHelperTest, OutOfMemoryIsAnErrorCode) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring program = std::wstring(temp) + L"olkdsp\\olkdsp_drm_tests-DRM.exe";
  void* out = nullptr;
  uint32_t total;
  {
    olkdsp_test::FailingAllocations count(0xFFFFFFFFu);
    ASSERT_EQ(0u, CreateDrmBridge(Self(), &out));
    total = olkdsp_test::FailingAllocations::Seen();
  }
  static_cast<IOlkDspBase*>(out)->Release();
  for (uint32_t nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE(nth);
    out = nullptr;
    uint32_t result = 99;
    bool threw = false;
    {
      olkdsp_test::FailingAllocations fail(nth);
      try {
        result = CreateDrmBridge(Self(), &out);
      } catch (...) {
        threw = true;
      }
    }
    ASSERT_FALSE(threw);
    if (result == 0) {
      static_cast<IOlkDspBase*>(out)->Release();
    } else {
      EXPECT_TRUE(result == ERROR_NOT_ENOUGH_MEMORY || result == ERROR_OUTOFMEMORY) << result;
      EXPECT_EQ(nullptr, out);
    }
    EXPECT_FALSE(Exists(program));
  }

  DrmHelper helper;
  ASSERT_EQ(0u, helper.Launch(Self(), Self()));
  ASSERT_EQ(0u, helper.SendDataFolder(L"C:\\data"));
  const uint16_t folder[] = {'C', ':', '\\', 'd'};
  std::vector<uint8_t> block(kDrmAudioBlockBytes), record(kDrmStatusRecordBytes);
  std::vector<int16_t> frames(2 * kDrmMaxReplyFrames);
  uint16_t wide[16];
  int32_t count = 0;
  uint32_t answer = 99;
  bool exchanged = false, converted = false;
  {
    olkdsp_test::FailingAllocations fail(1);
    answer = helper.SendDataFolder(folder, 4);
    exchanged = helper.Exchange(block.data(), record.data(), frames.data(), &count);
    converted = DrmHelper::AnsiToWide("abc", 3, wide, 16);
  }
  EXPECT_EQ(unsigned(ERROR_NOT_ENOUGH_MEMORY), answer);
  EXPECT_TRUE(exchanged);
  EXPECT_EQ(int32_t(kDrmBlockSamples), count);
  EXPECT_TRUE(converted);
  EXPECT_EQ(u'c', wide[2]);
}

// A bridge that died while holding the lock of all bridges leaves it abandoned; the next one
// takes it over instead of failing or waiting.
TEST_F(DrmHelperTest, AbandonedLockIsTakenOver) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        HANDLE m = CreateMutexW(nullptr, TRUE, L"__OLKDSP_DRM_LOCK__");
        (void)m;  // ends owning it
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  DrmHelper helper;
  EXPECT_EQ(0u, helper.Launch(Self(), Self()));
  EXPECT_TRUE(helper.Running());
}

TEST_F(DrmHelperTest, HelperEndsWithItsHost) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write;
  ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_write;
  PROCESS_INFORMATION host = {};
  SetEnvironmentVariableA("OLKDRM_TEST_HOST", "1");
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  const BOOL started = CreateProcessW(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &si, &host);
  SetEnvironmentVariableA("OLKDRM_TEST_HOST", nullptr);
  CloseHandle(out_write);
  ASSERT_TRUE(started);
  char line[64] = {};
  DWORD got = 0, total = 0;
  while (total < sizeof line - 1 && !strchr(line, '\n') &&
         ReadFile(out_read, line + total, DWORD(sizeof line - 1 - total), &got, nullptr) && got)
    total += got;
  CloseHandle(out_read);
  unsigned long error = 1, pid = 0;
  ASSERT_EQ(2, sscanf(line, "%lu %lu", &error, &pid)) << line;
  ASSERT_EQ(0u, error);
  HANDLE helper = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  ASSERT_NE(nullptr, helper);
  EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(helper, 0));
  TerminateProcess(host.hProcess, 9);
  WaitForSingleObject(host.hProcess, 60000);
  EXPECT_EQ(DWORD(WAIT_OBJECT_0), WaitForSingleObject(helper, 60000));
  CloseHandle(helper);
  CloseHandle(host.hProcess);
  CloseHandle(host.hThread);
}

}  // namespace
