/*
 * Default implementation of the file-system and clock seam: each method passes straight to the
 * matching Win32 call. Handles created with FILE_FLAG_NO_BUFFERING are kept in a mutex-guarded
 * set, and each Read or Write on such a handle first checks that its offset and length are
 * multiples of kSectorBytes, counting and logging every miss without stopping the transfer. Io
 * returns the object in use, which SetFileIo can swap for a test double, and PathExists also goes
 * through it.
 */
#include "io/file_io.h"

#include <mutex>
#include <new>
#include <set>

namespace olkwave {

namespace {

// Guards g_unbuffered, which Create, Close and every checked transfer touch from any thread.
std::mutex g_unbufferedLock;
std::set<HANDLE> g_unbuffered;  // handles opened with FILE_FLAG_NO_BUFFERING
// Changed only through Interlocked calls, so transfers on several threads can count misses at
// once.
volatile LONG g_unaligned = 0;

bool IsUnbuffered(HANDLE file) {
  std::lock_guard<std::mutex> lock(g_unbufferedLock);
  return g_unbuffered.count(file) != 0;
}

FileIo g_realIo;
// Points at g_realIo unless SetFileIo installed another object; passing null points it back.
FileIo* g_io = &g_realIo;

}  // namespace

FileIo& Io() { return *g_io; }
void SetFileIo(FileIo* io) { g_io = io ? io : &g_realIo; }

LONG FileIo::UnalignedTransfers() { return g_unaligned; }
void FileIo::ResetUnalignedTransfers() { InterlockedExchange(&g_unaligned, 0); }

// Example: an unbuffered write of 6000 bytes at offset 8192 leaves 6000 % 4096 = 1904, so it is
// counted even though the offset is aligned.
void FileIo::CheckAlignment(HANDLE file, DWORD bytes, const OVERLAPPED* overlapped) {
  if (!IsUnbuffered(file)) return;
  uint64_t offset;
  if (overlapped) {
    offset = (uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset;
  } else {
    LARGE_INTEGER zero = {}, pos = {};
    // With no OVERLAPPED, the offset is the file pointer, read by moving it zero bytes from
    // FILE_CURRENT; if that call fails, the offset stays 0.
    SetFilePointerEx(file, zero, &pos, FILE_CURRENT);
    offset = uint64_t(pos.QuadPart);
  }
  if (offset % kSectorBytes || bytes % kSectorBytes) {
    InterlockedIncrement(&g_unaligned);
    OutputDebugStringA("olkwave: unaligned transfer on an unbuffered file\n");
  }
}

HANDLE FileIo::Create(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  HANDLE h = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
  // Only a successful open with the unbuffered flag is tracked; a failed one returns
  // INVALID_HANDLE_VALUE untouched.
  if (h != INVALID_HANDLE_VALUE && (flags & FILE_FLAG_NO_BUFFERING)) {
    std::lock_guard<std::mutex> lock(g_unbufferedLock);
    // Out of memory must not lose the open handle: the file is only left out of the check.
    try {
      g_unbuffered.insert(h);
    } catch (const std::bad_alloc&) {
    }
  }
  return h;
}

BOOL FileIo::Write(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
  CheckAlignment(file, bytes, overlapped);
  return WriteFile(file, data, bytes, written, overlapped);
}

BOOL FileIo::Read(HANDLE file, void* data, DWORD bytes, DWORD* read, OVERLAPPED* overlapped) {
  CheckAlignment(file, bytes, overlapped);
  return ReadFile(file, data, bytes, read, overlapped);
}

BOOL FileIo::Seek(HANDLE file, uint64_t position) {
  LARGE_INTEGER pos;
  pos.QuadPart = LONGLONG(position);
  return SetFilePointerEx(file, pos, nullptr, FILE_BEGIN);
}

BOOL FileIo::SetEnd(HANDLE file) { return SetEndOfFile(file); }

BOOL FileIo::Size(HANDLE file, uint64_t* size) {
  LARGE_INTEGER s = {};
  if (!GetFileSizeEx(file, &s)) return FALSE;
  *size = uint64_t(s.QuadPart);
  return TRUE;
}

BOOL FileIo::Close(HANDLE file) {
  {
    std::lock_guard<std::mutex> lock(g_unbufferedLock);
    // Erased before CloseHandle: once the handle is closed, the system may hand the same value to
    // a new, buffered open, which must not be found in the set.
    g_unbuffered.erase(file);
  }
  return CloseHandle(file);
}

BOOL FileIo::Delete(const wchar_t* path) { return DeleteFileW(path); }

DWORD FileIo::Attributes(const wchar_t* path) { return GetFileAttributesW(path); }

DWORD FileIo::FullPath(const wchar_t* path, DWORD size, wchar_t* out) {
  return GetFullPathNameW(path, size, out, nullptr);
}

BOOL FileIo::OverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  return GetOverlappedResult(file, overlapped, transferred, wait);
}

BOOL FileIo::Cancel(HANDLE file, OVERLAPPED* overlapped) { return CancelIoEx(file, overlapped); }

uint64_t FileIo::CreationTime(HANDLE file) {
  FILETIME created = {};
  // 0 also when GetFileTime fails, the same as an unknown time.
  if (!GetFileTime(file, &created, nullptr, nullptr)) return 0;
  return (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

uint64_t FileIo::SystemTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool PathExists(const wchar_t* path) { return Io().Attributes(path) != INVALID_FILE_ATTRIBUTES; }

BOOL FileIo::FreeSpace(const wchar_t* folder, uint64_t* available) {
  ULARGE_INTEGER avail = {};
  if (!GetDiskFreeSpaceExW(folder, &avail, nullptr, nullptr)) return FALSE;
  *available = avail.QuadPart;
  return TRUE;
}

}  // namespace olkwave
