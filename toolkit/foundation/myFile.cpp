/*
 * Wraps one Win32 handle opened by CreateFileA. The constructor traces the error and leaves
 * handle_ null when the open fails. Every other method checks handle_ first and returns 0 or -1
 * instead of calling the system.
 */
#include "foundation/myFile.h"

#include <winioctl.h>

TmyFile::TmyFile(const TmyString& path, DWORD access, DWORD disposition, DWORD share,
                 DWORD flagsAndAttributes)
    : handle_(nullptr), path_(path) {
  RegisterType(this, '0', "File");
  if (!(access & GENERIC_WRITE) && disposition == OPEN_ALWAYS) disposition = OPEN_EXISTING;
  HANDLE h = CreateFileA(path.CStr(), access, share, nullptr, disposition, flagsAndAttributes,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE)
    Trace(this, 0, "File not opened, err=%d", int(GetLastError()));
  else
    handle_ = h;
}

TmyFile::~TmyFile() {
  if (handle_) CloseHandle(handle_);
}

// 0 when neither the file size nor a disk length can be had.
uint64_t TmyFile::GetSize() {
  if (!handle_) return 0;
  LARGE_INTEGER size;
  // When GetFileSizeEx fails on this handle, the disk length reported by the device is used.
  if (GetFileSizeEx(handle_, &size)) return uint64_t(size.QuadPart);
  GET_LENGTH_INFORMATION info;
  DWORD got = 0;
  if (DeviceIoControl(handle_, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &got,
                      nullptr))
    return uint64_t(info.Length.QuadPart);
  return 0;
}

uint64_t TmyFile::GetPosition() {
  LARGE_INTEGER zero = {}, pos = {};
  // Moving by zero from the current position reads the position without changing it.
  if (!handle_ || !SetFilePointerEx(handle_, zero, &pos, FILE_CURRENT)) return 0;
  return uint64_t(pos.QuadPart);
}

int64_t TmyFile::Seek(uint64_t position) {
  LARGE_INTEGER to, pos;
  to.QuadPart = int64_t(position);
  if (!handle_ || !SetFilePointerEx(handle_, to, &pos, FILE_BEGIN)) return -1;
  return pos.QuadPart;
}

uint32_t TmyFile::Write(const void* data, uint32_t count) {
  DWORD done = 0;
  // The bytes actually written may be fewer than count; a failed call gives 0.
  if (!handle_ || !WriteFile(handle_, data, count, &done, nullptr)) return 0;
  return done;
}

uint32_t TmyFile::Read(void* buffer, uint32_t count) {
  DWORD done = 0;
  // 0 also comes back at the end of the file, where ReadFile succeeds with nothing read.
  if (!handle_ || !ReadFile(handle_, buffer, count, &done, nullptr)) return 0;
  return done;
}
