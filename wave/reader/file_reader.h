// TFileReader: base of the format readers, and TOlkWaveFileReader, the reader behind
// IOlkWaveFileReader.
#pragma once

#include <memory>
#include <string>

#include "core/recording_names.h"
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
  BOOL GetPosition(UINT64* frame) {
    *frame = position_;
    return TRUE;
  }

 protected:
  // Drops the reads in flight and what the buffers hold: the next read starts at the position.
  virtual void CancelReads() = 0;
  // The converter from the file's sample format to the client's; false when there is none.
  bool SelectConverter(TOlkWaveFormat file, const TOlkWaveSampleFormat& client);
  // The start of every read: outputs cleared, the position wrapped when looping, the buffers
  // dropped after a jump. False when the segment is over (the buffer is zeroed and the read
  // ends there); otherwise *want is the number of frames to deliver.
  bool BeginRead(uint8_t* out, DWORD frames, uint64_t total, DWORD* done, DWORD* flags, uint64_t* want);
  // The end of every read: a failure is made sticky, the reads in flight are cancelled and the
  // failure is reported; what was not delivered is zeroed.
  BOOL EndRead(uint8_t* out, DWORD frames, uint64_t delivered, DWORD error, bool more, DWORD* done);
  // Reports reading into another part file of the recording, once per change.
  void ReportPart(int part, const std::wstring& path);

  ReaderOwner* owner_;
  DWORD* stickyError_;
  uint32_t fileFrameBytes_ = 0, clientFrameBytes_ = 0;
  SampleConverter converter_ = nullptr;
  bool open_ = false;
  uint64_t position_ = 0;
  uint64_t lastEnd_ = 0;  // the position the last read ended at
  int reportedPart_ = -1;
};

// A reader whose file holds one segment (WAV and OZB recordings).
class TSingleSegmentReader : public TFileReader {
 public:
  using TFileReader::TFileReader;
  BOOL GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) override;
  BOOL GetSegmentCount(DWORD* count) override;
  BOOL SetPosition(UINT64 frame) override;

 protected:
  TOlkWaveSegmentInfo segment_ = {};
};

// Opens the other parts of a split recording named like `full`: those before it, nearest
// first, then those after it. open(path, before, &more) opens one and returns 0 or an error
// that ends the search; it clears `more` where the chain ends in that direction.
template <class OpenPart>
DWORD OpenSplitParts(const wchar_t* full, OpenPart open) {
  RecordingName name;
  if (!ParseRecordingFileName(full, &name)) return 0;
  const int32_t named = name.part > 0 ? name.part : 0;
  for (int dir = -1; dir <= 1; dir += 2) {
    bool more = true;
    for (int32_t k = named + dir; more && k >= 0 && k < INT32_MAX; k += dir) {
      const std::wstring path = FormatRecordingFileName(name.extension, name.base, name.recording, k);
      if (path.size() >= kMaxPath) break;
      const DWORD error = open(path, dir < 0, &more);
      if (error) return error;
    }
  }
  return 0;
}

// Errors of a part that is not there or not of the recording: the chain ends before it.
inline bool EndsPartChain(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_FORMAT ||
         error == ERROR_NOT_SUPPORTED;
}

// One part file of a recording, open for overlapped unbuffered reads; closed with the part.
struct ReaderPartFile {
  ReaderPartFile() = default;
  ReaderPartFile(const ReaderPartFile&) = delete;
  ReaderPartFile& operator=(const ReaderPartFile&) = delete;
  ~ReaderPartFile();
  // 0 or the error of the open.
  DWORD Open(const std::wstring& name);

  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring path;
};

// The full path of a file to open, within the path limit. 0 or an error code.
DWORD FullReaderPath(const wchar_t* path, wchar_t (&full)[kMaxPath]);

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
