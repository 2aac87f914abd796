// TmyFile: one Win32 file handle for synchronous access.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myObject.h"

class TmyFile : public TmyObject {
 public:
  // A file opened only for reading is never created: OPEN_ALWAYS becomes OPEN_EXISTING then.
  TmyFile(const TmyString& path, DWORD access, DWORD disposition, DWORD share,
          DWORD flagsAndAttributes);
  ~TmyFile() override;

  virtual uint64_t GetSize();
  virtual uint64_t GetPosition();
  // Returns the new position, or -1 when the move failed.
  virtual int64_t Seek(uint64_t position);
  virtual uint32_t Write(const void* data, uint32_t count);
  virtual uint32_t Read(void* buffer, uint32_t count);

  HANDLE GetHandle() const { return handle_; }
  const TmyString& GetPath() const { return path_; }

 protected:
  HANDLE handle_;
 private:
  TmyString path_;
};
