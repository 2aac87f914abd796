// TFileReader: base of the format readers, and TOlkWaveFileReader, the reader behind
// IOlkWaveFileReader.
#pragma once

#include <memory>

#include "core/sample_format.h"
#include "io/critical_section.h"
#include "olkwave/olkwave.h"

namespace olkwave {

class ReaderOwner {
 public:
  virtual void RaiseEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) = 0;
  virtual DWORD* StickyError() = 0;
  virtual bool Loop() = 0;

 protected:
  ~ReaderOwner() {}
};

class TFileReader {
 public:
  explicit TFileReader(ReaderOwner* owner) : owner_(owner), stickyError_(owner->StickyError()) {}
  virtual ~TFileReader() {}

  virtual DWORD Open(const wchar_t* path, DWORD options) = 0;
  virtual void Close() = 0;
  virtual BOOL StartSegment(DWORD index, const TOlkWaveSampleFormat* format) = 0;
  virtual void StopSegment() = 0;
  virtual BOOL Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) = 0;
  virtual LONG GetInfo(DWORD kind, void* buffer, DWORD* error) { (void)kind; (void)buffer; (void)error; return 0; }
  virtual LONG GetExtraInfo(float* points, DWORD count, DWORD* error) {
    (void)points; (void)count;
    *error = 0;
    return 0;
  }
  virtual BOOL GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) = 0;
  virtual BOOL GetSegmentCount(DWORD* count) = 0;
  virtual BOOL HasIndex(BOOL* present) {
    *present = TRUE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  virtual BOOL IsBusy() { return FALSE; }
  virtual BOOL SetPosition(UINT64 frame) = 0;
  virtual BOOL GetPosition(UINT64* frame) = 0;

 protected:
  ReaderOwner* owner_;
  DWORD* stickyError_;
  uint32_t fileFrameBytes_ = 0, clientFrameBytes_ = 0;
  SampleConverter converter_ = nullptr;
  bool open_ = false;
};

// Creates the format reader for a recognised file (OKF, OZB or WAV). Recognition looks at the
// content only.
DWORD RecogniseAndCreate(const wchar_t* path, ReaderOwner* owner, std::unique_ptr<TFileReader>* reader);
TFileReader* CreateWavReader(ReaderOwner* owner);
TFileReader* CreateOkfReader(ReaderOwner* owner);
TFileReader* CreateOzbReader(ReaderOwner* owner);

class TOlkWaveFileReader final : public IOlkWaveFileReader, private ReaderOwner {
 public:
  ULONG AddRef() override;
  ULONG Release() override;
  void SetCallback(IOlkWaveFileReaderCallback* callback) override;
  BOOL Open(const wchar_t* path, DWORD options) override;
  void Close() override;
  BOOL IsOpen() override;
  BOOL HasIndex(BOOL* present) override;
  BOOL IsBusy() override;
  BOOL GetSegmentCount(DWORD* count) override;
  BOOL GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) override;
  DWORD GetError() override;
  BOOL StartSegment(DWORD index, const TOlkWaveSampleFormat* format) override;
  void StopSegment() override;
  BOOL SetLoop(BOOL loop) override;
  BOOL GetLoop(BOOL* loop) override;
  BOOL Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) override;
  LONG GetInfo(DWORD kind, void* buffer, DWORD size) override;
  LONG GetExtraInfo(float* points, DWORD count) override;
  BOOL SetPosition(UINT64 frame) override;
  BOOL GetPosition(UINT64* frame) override;

 protected:
  ~TOlkWaveFileReader() override;

 private:
  void RaiseEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override;
  DWORD* StickyError() override { return &stickyError_; }
  bool Loop() override { return loop_ != 0; }
  bool EnterChange();
  void LeaveChange();
  void CloseLocked();
  void StopSegmentLocked();

  volatile LONG refs_ = 1;
  IOlkWaveFileReaderCallback* callback_ = nullptr;
  CriticalSection callbackLock_, dataLock_;
  std::unique_ptr<TFileReader> format_;
  int32_t segment_ = -1;
  DWORD stickyError_ = 0;
  DWORD loop_ = TRUE;
  bool changing_ = false, closeDeferred_ = false, stopDeferred_ = false;
};

}  // namespace olkwave
