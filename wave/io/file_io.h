// The one seam between olkwave and the system: the file system and the clock. Tests replace it
// to make disks fill up or fail, or to set the time the writers stamp; the default one also
// checks that every transfer on a handle opened without buffering is sector-aligned in offset
// and length (Windows refuses anything else; Wine does not).
#pragma once

#include <windows.h>

#include <cstdint>

namespace olkwave {

constexpr DWORD kSectorBytes = 4096;

class FileIo {
 public:
  virtual ~FileIo() {}
  virtual HANDLE Create(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
  virtual BOOL Write(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped);
  virtual BOOL Read(HANDLE file, void* data, DWORD bytes, DWORD* read, OVERLAPPED* overlapped);
  virtual BOOL Seek(HANDLE file, uint64_t position);
  virtual BOOL SetEnd(HANDLE file);
  virtual BOOL Size(HANDLE file, uint64_t* size);
  virtual BOOL Close(HANDLE file);
  virtual BOOL Delete(const wchar_t* path);
  // Attributes of a path; INVALID_FILE_ATTRIBUTES (with the last error) when it cannot be found.
  virtual DWORD Attributes(const wchar_t* path);
  // Absolute form of a path: characters stored (without the terminator), or the size needed
  // when the buffer is too small, or 0 with the last error.
  virtual DWORD FullPath(const wchar_t* path, DWORD size, wchar_t* out);
  virtual BOOL OverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
  virtual BOOL Cancel(HANDLE file, OVERLAPPED* overlapped);
  // Creation time of an open file (FILETIME as a number; 0 when unknown).
  virtual uint64_t CreationTime(HANDLE file);
  // Bytes available to the caller on the volume of a folder.
  virtual BOOL FreeSpace(const wchar_t* folder, uint64_t* available);
  // The current UTC time as a FILETIME number: what recordings are stamped with.
  virtual uint64_t SystemTime();

  // Transfers on unbuffered handles that were not sector-aligned since the last reset.
  static LONG UnalignedTransfers();
  static void ResetUnalignedTransfers();

 protected:
  // Records a transfer of bytes at the handle's offset and counts it when it is misaligned.
  void CheckAlignment(HANDLE file, DWORD bytes, const OVERLAPPED* overlapped);
};

FileIo& Io();
// The path names a file or folder that exists.
bool PathExists(const wchar_t* path);
// Replaces the file system (null restores the real one). Not for use while files are open.
void SetFileIo(FileIo* io);

}  // namespace olkwave
