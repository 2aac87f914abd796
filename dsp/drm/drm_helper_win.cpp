#include "drm/drm_helper_win.h"

#include <string.h>

#include <new>
#include <vector>

namespace olkdsp {

namespace {

const wchar_t kMutexName[] = L"__OLKDSP_DRM_LOCK__";
const wchar_t kDecoderName[] = L"zenthar.dll";
const wchar_t kRegistryKey[] = L"Software\\Ostrevan\\Quiravel";

// The job whose last handle, never closed, ends every helper with the host process.
HANDLE ProcessJob() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  static HANDLE job = nullptr;
  InitOnceExecuteOnce(
      &once,
      [](PINIT_ONCE, PVOID, PVOID*) -> BOOL {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (!j) return TRUE;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
          CloseHandle(j);
          return TRUE;
        }
        job = j;
        return TRUE;
      },
      nullptr, nullptr);
  return job;
}

std::wstring WithBackslash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path;
}

bool IsFile(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A module's full file name, or empty (long paths included; truncation is an error).
std::wstring ModulePath(HMODULE module) {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(module, buffer.data(), DWORD(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::wstring();
  return std::wstring(buffer.data(), n);
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Holds the named mutex for a scope; an abandoned mutex (its last owner died) is acquired too.
class MutexHold {
 public:
  MutexHold() : mutex_(CreateMutexW(nullptr, FALSE, kMutexName)) {
    if (!mutex_) return;
    const DWORD r = WaitForSingleObject(mutex_, INFINITE);
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  ~MutexHold() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_) CloseHandle(mutex_);
  }
  bool Held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

void CloseIf(HANDLE* h) {
  if (*h && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

}  // namespace

DWORD WideToAnsi(const std::wstring& text, std::string* ansi) {
  ansi->clear();
  if (text.empty()) return 0;
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()),
                                    nullptr, 0, nullptr, &lossy);
  if (n <= 0) return GetLastError();
  if (lossy) return ERROR_NO_UNICODE_TRANSLATION;
  ansi->resize(size_t(n));
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), int(text.size()), &(*ansi)[0], n,
                      nullptr, &lossy);
  return lossy ? DWORD(ERROR_NO_UNICODE_TRANSLATION) : 0;
}

bool DrmHelper::AnsiToWide(const char* text, uint32_t bytes, uint16_t* out, uint32_t out_chars) {
  out[0] = 0;
  if (bytes == 0) return true;
  // Characters beyond the client's field are left out, never written past it. The record's
  // texts are short fields: converted on the stack, as a status read must not fail for memory.
  wchar_t wide[kDrmTextBlockBytes];
  if (bytes > kDrmTextBlockBytes) bytes = kDrmTextBlockBytes;
  const int n = MultiByteToWideChar(CP_ACP, 0, text, int(bytes), wide, int(bytes));
  if (n <= 0) return false;
  const uint32_t keep = uint32_t(n) < out_chars - 1 ? uint32_t(n) : out_chars - 1;
  memcpy(out, wide, size_t(keep) * 2);
  out[keep] = 0;
  return true;
}

DWORD FindDrmDecoder(HMODULE module, std::wstring* path) {
  std::vector<std::wstring> folders;
  wchar_t value[MAX_PATH + 1] = {};
  DWORD bytes = sizeof(value) - sizeof(wchar_t);  // room for a terminator we add ourselves
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kRegistryKey, L"Path", RRF_RT_REG_SZ, nullptr, value,
                   &bytes) == ERROR_SUCCESS &&
      value[0] != 0)
    folders.push_back(WithBackslash(value));
  const std::wstring own = FolderOf(ModulePath(module));
  if (!own.empty()) folders.push_back(own);
  wchar_t system[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n > 0 && n < MAX_PATH) folders.push_back(WithBackslash(system));
  for (const std::wstring& folder : folders) {
    const std::wstring candidate = folder + kDecoderName;
    if (candidate.size() < kDrmTextBlockBytes && IsFile(candidate)) {
      *path = candidate;
      return 0;
    }
  }
  return ERROR_MOD_NOT_FOUND;
}

DWORD DrmHelper::Launch(HMODULE resource_module, HMODULE decoder_search_module) {
  Teardown();
  // 1. The program in our resources.
  HRSRC found = FindResourceW(resource_module, L"OLKDRM", MAKEINTRESOURCEW(10) /* RCDATA */);
  if (!found) return GetLastError();
  const DWORD size = SizeofResource(resource_module, found);
  HGLOBAL loaded = LoadResource(resource_module, found);
  const void* image = loaded ? LockResource(loaded) : nullptr;
  if (!image || size == 0) return GetLastError() ? GetLastError() : DWORD(ERROR_RESOURCE_DATA_NOT_FOUND);

  // 2., 3. Its name after the host's, in "olkdsp\" under the user's temporary folder.
  const std::wstring host = ModulePath(nullptr);
  if (host.empty()) return ERROR_FILENAME_EXCED_RANGE;
  const std::wstring name = DrmProgramName(host.substr(host.find_last_of(L"\\/") + 1));
  wchar_t temp[MAX_PATH + 2] = {};
  const DWORD t = GetTempPathW(MAX_PATH + 1, temp);
  if (t == 0 || t > MAX_PATH) return t == 0 ? GetLastError() : DWORD(ERROR_FILENAME_EXCED_RANGE);
  const std::wstring temp_folder = WithBackslash(temp);
  CreateDirectoryW(temp_folder.c_str(), nullptr);
  folder_ = temp_folder + L"olkdsp\\";
  program_ = folder_ + name;

  // 4. The decoder library, found but not loaded; its path goes to the helper.
  std::wstring decoder;
  DWORD error = FindDrmDecoder(decoder_search_module, &decoder);
  std::string decoder_ansi;
  if (!error) error = WideToAnsi(decoder, &decoder_ansi);
  if (error) return error;
  // Everything the steps below need from the heap is taken here, before any handle, so that
  // running out of memory (std::bad_alloc, caught by the factory) leaves nothing open.
  std::vector<char> path_block(kDrmTextBlockBytes, 0);
  memcpy(path_block.data(), decoder_ansi.data(), decoder_ansi.size());
  std::vector<uint8_t> on_disk(size_t(size) + 1);
  std::wstring command = L"\"" + program_ + L"\"";

  HANDLE reading = nullptr;
  HANDLE child_in = nullptr, child_out = nullptr;
  // 5. Write the program (or check the one there) under the lock of all bridges, held until the
  // launch ends: no other bridge deletes or rewrites the file before the helper has answered.
  MutexHold lock;
  if (!lock.Held()) return GetLastError() ? GetLastError() : DWORD(ERROR_POSSIBLE_DEADLOCK);
  {
    CreateDirectoryW(folder_.c_str(), nullptr);
    HANDLE file = CreateFileW(program_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      if (!WriteFile(file, image, size, &written, nullptr) || written != size) {
        error = GetLastError() ? GetLastError() : DWORD(ERROR_WRITE_FAULT);
        CloseHandle(file);
        DeleteFileW(program_.c_str());
        RemoveDirectoryW(folder_.c_str());
        return error;
      }
      CloseHandle(file);
    } else {
      error = GetLastError();
      if (GetFileAttributesW(program_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        RemoveDirectoryW(folder_.c_str());
        return error;
      }
      // Another bridge of the same host runs it; it is compared below before it is used.
    }
    // Held open against writers until the process runs in the job; the folder is writable by
    // the user, so whatever lies there is compared with our resource first.
    reading = CreateFileW(program_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reading == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD got = 0;
    if (!ReadFile(reading, on_disk.data(), size + 1, &got, nullptr) || got != size ||
        memcmp(on_disk.data(), image, size) != 0) {
      CloseHandle(reading);
      return kDrmErrorForeignProgram;
    }

    // 6. The pipes; only the child's ends are inheritable.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE reply_read = nullptr, request_write = nullptr;
    if (!CreatePipe(&reply_read, &child_out, &inherit, 102400) ||
        !CreatePipe(&child_in, &request_write, &inherit, 20480)) {
      error = GetLastError();
      CloseIf(&reply_read);
      CloseIf(&child_out);
      CloseHandle(reading);
      return error;
    }
    SetHandleInformation(reply_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(request_write, HANDLE_FLAG_INHERIT, 0);
    read_pipe_ = reply_read;
    write_pipe_ = request_write;

    // 7., 8. Started suspended under its own path (never a search by command line), put in the
    // job, then resumed.
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = nullptr;
    PROCESS_INFORMATION pi = {};
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    BOOL started = CreateProcessW(program_.c_str(), &command[0], nullptr, nullptr, TRUE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
    if (!started && GetLastError() == ERROR_ACCESS_DENIED)  // our own job forbids breaking away
      started = CreateProcessW(program_.c_str(), &command[0], nullptr, nullptr, TRUE, flags,
                               nullptr, nullptr, &si, &pi);
    error = started ? 0 : GetLastError();
    CloseIf(&child_in);
    CloseIf(&child_out);
    if (started) {
      HANDLE job = ProcessJob();
      if (!job || !AssignProcessToJobObject(job, pi.hProcess)) {
        error = job ? GetLastError() : DWORD(ERROR_NOT_ENOUGH_MEMORY);
        TerminateProcess(pi.hProcess, 0);
      } else {
        ResumeThread(pi.hThread);
      }
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
    CloseHandle(reading);
    if (!started) {
      CloseIf(&read_pipe_);
      CloseIf(&write_pipe_);
      DeleteFileW(program_.c_str());
      RemoveDirectoryW(folder_.c_str());
      return error;
    }
  }
  if (error) {
    Teardown();
    return error;
  }

  // 9.-12. The decoder's path, and the helper's start-up answer within 500 polls.
  error = WriteAll(path_block.data(), kDrmTextBlockBytes);
  uint32_t status = 0;
  if (!error) error = ReadAll(&status, 4, kDrmStartPolls * 10);
  if (!error) error = status;
  if (error) Teardown();
  return error;
}

void DrmHelper::Teardown() {
  if (process_) {
    TerminateProcess(process_, 0);
    WaitForSingleObject(process_, 5000);
  }
  CloseIf(&process_);
  CloseIf(&read_pipe_);
  CloseIf(&write_pipe_);
  if (!program_.empty()) {
    MutexHold lock;
    DeleteFileW(program_.c_str());
    RemoveDirectoryW(folder_.c_str());  // fails harmlessly while other helpers' files are there
    program_.clear();
  }
  broken_ = false;
}

DWORD DrmHelper::WriteAll(const void* data, DWORD bytes) {
  if (!write_pipe_) return ERROR_INVALID_HANDLE;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    DWORD put = 0;
    if (!WriteFile(write_pipe_, p, bytes, &put, nullptr)) return GetLastError();
    if (put == 0) return ERROR_BROKEN_PIPE;
    p += put;
    bytes -= put;
  }
  return 0;
}

// Reads exactly `bytes`, in as many pieces as the pipe gives, waiting at most `timeout_ms` in
// all and only while the helper lives (a blocking read would wait forever on a hung helper).
DWORD DrmHelper::ReadAll(void* data, DWORD bytes, DWORD timeout_ms) {
  if (!read_pipe_ || !process_) return ERROR_INVALID_HANDLE;
  uint8_t* p = static_cast<uint8_t*>(data);
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (bytes > 0) {
    DWORD available = 0;
    if (!PeekNamedPipe(read_pipe_, nullptr, 0, nullptr, &available, nullptr))
      return GetLastError();
    if (available == 0) {
      if (GetTickCount64() >= deadline) return WAIT_TIMEOUT;
      if (WaitForSingleObject(process_, 10) == WAIT_OBJECT_0) {
        // The helper ended; what it wrote before may still be in the pipe.
        if (!PeekNamedPipe(read_pipe_, nullptr, 0, nullptr, &available, nullptr) ||
            available == 0)
          return ERROR_BROKEN_PIPE;
      }
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(read_pipe_, p, available < bytes ? available : bytes, &got, nullptr))
      return GetLastError();
    p += got;
    bytes -= got;
  }
  return 0;
}

uint32_t DrmHelper::SendDataFolder(const uint16_t* folder, uint32_t chars) {
  try {
    return SendDataFolder(std::wstring(reinterpret_cast<const wchar_t*>(folder), chars));
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD DrmHelper::SendDataFolder(const std::wstring& folder) {
  std::string ansi;
  DWORD error = WideToAnsi(folder, &ansi);
  if (error) return error;
  if (ansi.empty() || ansi.back() != '\\') ansi += '\\';
  if (ansi.size() >= kDrmTextBlockBytes) return ERROR_BUFFER_OVERFLOW;
  std::vector<char> block(kDrmTextBlockBytes, 0);
  memcpy(block.data(), ansi.data(), ansi.size());
  uint32_t answer = 0;
  error = WriteAll(block.data(), kDrmTextBlockBytes);
  if (!error) error = ReadAll(&answer, 4, kDrmExchangeTimeoutMs);
  return error ? error : answer;
}

bool DrmHelper::Exchange(const uint8_t* block, uint8_t* record, int16_t* frames,
                         int32_t* frame_count) {
  *frame_count = 0;
  if (broken_) return false;
  uint8_t header[kDrmReplyHeaderBytes];  // on the stack: an exchange allocates nothing
  if (WriteAll(block, kDrmAudioBlockBytes) ||
      ReadAll(header, kDrmReplyHeaderBytes, kDrmExchangeTimeoutMs)) {
    broken_ = true;  // a write or a reply lost half-way leaves the stream out of step
    return false;
  }
  DrmReply reply;
  switch (CheckDrmReply(header, &reply)) {
    case DrmReplyCheck::kFailed: return false;
    case DrmReplyCheck::kDesync: broken_ = true; return false;
    case DrmReplyCheck::kAudio: break;
  }
  memcpy(record, reply.record, kDrmStatusRecordBytes);
  if (reply.frames > 0 &&
      ReadAll(frames, DWORD(reply.frames) * 4, kDrmExchangeTimeoutMs)) {
    broken_ = true;
    return true;  // the record stands; the audio read failed
  }
  *frame_count = reply.frames;
  return true;
}

}  // namespace olkdsp
