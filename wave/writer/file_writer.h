// TFileWriter: base of the format writers. It builds the recording's file name and keeps the
// converter from the client's samples to the file's; each format writes its own files.
#pragma once

#include <windows.h>

#include <string>

#include "core/sample_format.h"

namespace olkwave {

// What a format writer may use of the writer that owns it.
class WriterOwner {
 public:
  virtual void RaiseEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) = 0;
  virtual uint64_t SplitSize() = 0;
  virtual uint64_t SizeLimit() = 0;
  virtual uint32_t TimeLimit() = 0;
  virtual void SetLimitReached() = 0;
  virtual DWORD* StickyError() = 0;
  // Frequency for file names: false when no InfoFrequency was ever given.
  virtual bool NameFrequency(uint64_t* hz) = 0;

 protected:
  ~WriterOwner() {}
};

class TFileWriter {
 public:
  explicit TFileWriter(WriterOwner* owner);
  virtual ~TFileWriter() {}

  // Builds the final name in place in the caller's 260-character buffer; refuses a format
  // that has no converter.
  virtual DWORD Open(wchar_t* path, DWORD flags, const SYSTEMTIME* localTime);
  virtual void Close() {}
  virtual DWORD Start() = 0;
  virtual DWORD Stop() = 0;
  virtual void SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, TOlkWaveFormat format,
                         const TOlkWaveSampleFormat* sampleFormat);
  virtual void SetInfo(DWORD kind, const void* data) { (void)kind; (void)data; }
  virtual void SetBlockInfo(const TOlkWaveBlockInfo* info, BYTE newStart) { (void)info; (void)newStart; }
  virtual BOOL Write(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord) = 0;
  // The samples that follow do not continue the previous ones; time is the FILETIME of the first
  // of them.
  virtual void MarkGap(uint64_t time) { (void)time; }
  virtual UINT64 GetBytesWritten() = 0;
  virtual UINT64 GetDuration() = 0;

 protected:
  // Stores the first data-path error and raises event 1 for it (once).
  void FailData(DWORD error);
  // Stores the error unless one is stored already; true when this one was stored. The caller's
  // thread and the format writer's thread both set the word.
  bool SetSticky(DWORD error);
  std::wstring PartPath(int32_t part) const;

  WriterOwner* owner_;
  DWORD* stickyError_;
  std::wstring folder_, base_, extension_;
  int32_t recording_ = -1, part_ = -1;
  DWORD flags_ = 0;
  TOlkWaveFormat format_ = 0;
  uint32_t clientFrameBytes_ = 0, fileFrameBytes_ = 0;
  SampleConverter converter_ = nullptr;
  FrameCopy copy_ = nullptr;
};

// The final name of a recording (see TFileWriter::Open); exposed for the format writers.
DWORD BuildRecordingFileName(WriterOwner* owner, wchar_t* path, DWORD* flags, const SYSTEMTIME* localTime,
                             std::wstring* folder, std::wstring* base, std::wstring* extension,
                             int32_t* recording);

bool PathExists(const std::wstring& path);

}  // namespace olkwave
