// TFileReader_WAV: one segment over the part files of a WAV recording, read with two
// overlapped unbuffered buffers (one being converted while the next chunk is read).
#include <cstring>
#include <vector>

#include "core/recording_names.h"
#include "core/wav_header.h"
#include "io/file_io.h"
#include "reader/file_reader.h"

namespace olkwave {

namespace {

struct WavPart {
  HANDLE file = INVALID_HANDLE_VALUE;
  uint32_t dataOffset = 0;
  uint64_t dataBytes = 0, frames = 0, firstFrame = 0;
  TOlkWaveFormat format = 0;
  std::wstring path;
};

struct ChunkBuffer {
  bool pending = false, valid = false;
  OVERLAPPED ov = {};
  uint64_t first = 0;  // first frame within the segment
  uint32_t count = 0;
  int part = -1;
  uint32_t expected = 0;  // bytes the read must deliver
  uint8_t* memory = nullptr;
  uint8_t* samples = nullptr;
};

class TFileReader_WAV final : public TFileReader {
 public:
  explicit TFileReader_WAV(ReaderOwner* owner) : TFileReader(owner) {}
  ~TFileReader_WAV() override { Close(); }

  DWORD Open(const wchar_t* path, DWORD options) override;
  void Close() override;
  BOOL StartSegment(DWORD index, const TOlkWaveSampleFormat* format) override;
  void StopSegment() override;
  BOOL Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) override;
  LONG GetInfo(DWORD kind, void* buffer, DWORD* error) override;
  BOOL GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) override;
  BOOL GetSegmentCount(DWORD* count) override {
    *count = 1;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  BOOL SetPosition(UINT64 frame) override {
    position_ = segment_.frames == 0 ? 0 : frame < segment_.frames ? frame : segment_.frames - 1;
    return TRUE;
  }
  BOOL GetPosition(UINT64* frame) override {
    *frame = position_;
    return TRUE;
  }

 private:
  DWORD OpenPart(const std::wstring& path, WavPart* part);
  DWORD IssueRead(ChunkBuffer* b, const ChunkBuffer* previous);
  DWORD Wait(ChunkBuffer* b);
  void Drop(ChunkBuffer* b);
  void ReleaseBuffers();

  TOlkWaveSegmentInfo segment_ = {};
  std::vector<WavPart> parts_;
  uint64_t position_ = 0, lastPosition_ = 0;
  uint32_t chunkFrames_ = 0;
  ChunkBuffer buffers_[2];
  int inUse_ = -1;
  int reportedPart_ = -1;
  bool started_ = false;
  uint64_t frequency_ = 0, nameTime_ = 0;
  bool frequencyFound_ = false, timeFound_ = false, frequencyReported_ = false;
};

DWORD TFileReader_WAV::OpenPart(const std::wstring& path, WavPart* part) {
  HANDLE h = Io().Create(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  uint64_t size = 0;
  DWORD error = 0;
  uint8_t* head = nullptr;
  if (!Io().Size(h, &size)) error = GetLastError();
  else if (size <= 44) error = ERROR_BAD_FORMAT;
  if (!error) {
    head = static_cast<uint8_t*>(VirtualAlloc(nullptr, kSectorBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!head) error = ERROR_OUTOFMEMORY;
  }
  DWORD got = 0;
  if (!error) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!Io().Read(h, head, kSectorBytes, &got, &ov) && GetLastError() != ERROR_IO_PENDING) error = GetLastError();
    else if (!Io().OverlappedResult(h, &ov, &got, TRUE)) error = GetLastError();
    CloseHandle(ov.hEvent);
  }
  WavFileInfo info = {};
  if (!error) error = ParseWavHeader(head, got, size, &info);
  if (head) VirtualFree(head, 0, MEM_RELEASE);
  if (error) {
    Io().Close(h);
    return error;
  }
  part->file = h;
  part->dataOffset = info.dataOffset;
  part->dataBytes = info.dataBytes;
  part->frames = info.frames;
  part->format = info.format;
  part->path = path;
  return 0;
}

DWORD TFileReader_WAV::Open(const wchar_t* path, DWORD options) {
  wchar_t full[kMaxPath];
  const DWORD n = Io().FullPath(path, kMaxPath, full);
  if (n == 0) return GetLastError();
  if (n >= kMaxPath) return ERROR_INVALID_PARAMETER;
  WavPart named;
  DWORD error = OpenPart(full, &named);
  if (error) return error;

  size_t start = 0, length = 0;
  frequencyFound_ = ParseFrequency(full, &start, &length, &frequency_);
  LocalTime when;
  timeFound_ = ParseDateTime(full, &start, &when);
  if (timeFound_) nameTime_ = LocalTimeToFileTime(when);

  segment_ = TOlkWaveSegmentInfo();
  segment_.kind = 255;
  segment_.format = named.format;
  segment_.startTime = Io().CreationTime(named.file);
  parts_.push_back(named);

  RecordingName name;
  if ((options & 1) && ParseRecordingFileName(full, &name)) {
    const int32_t s = name.part > 0 ? name.part : 0;
    for (int dir = -1; dir <= 1 && !error; dir += 2) {
      for (int32_t k = s + dir; k >= 0 && k < INT32_MAX; k += dir) {
        const std::wstring partPath = FormatRecordingFileName(name.extension, name.base, name.recording, k);
        if (partPath.size() >= kMaxPath) break;
        WavPart part;
        const DWORD e = OpenPart(partPath, &part);
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_BAD_FORMAT || e == ERROR_NOT_SUPPORTED)
          break;
        if (e) { error = e; break; }
        if (part.format != named.format) {
          Io().Close(part.file);
          break;
        }
        if (dir < 0) parts_.insert(parts_.begin(), part);
        else parts_.push_back(part);
      }
    }
  }
  if (error) {
    Close();
    return error;
  }
  uint64_t first = 0;
  for (WavPart& p : parts_) {
    p.firstFrame = first;
    first += p.frames;
    segment_.sampleBytes += p.dataBytes;
  }
  segment_.frames = first;
  segment_.duration = SamplesToTime100ns(FormatRate(segment_.format), first);
  fileFrameBytes_ = FormatFrameBytes(segment_.format);
  position_ = 0;
  open_ = true;
  return 0;
}

void TFileReader_WAV::Close() {
  StopSegment();
  for (WavPart& p : parts_) Io().Close(p.file);
  parts_.clear();
  open_ = false;
}

BOOL TFileReader_WAV::GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) {
  if (index != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *info = segment_;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TFileReader_WAV::StartSegment(DWORD index, const TOlkWaveSampleFormat* format) {
  if (index != 0 || !IsValidReaderSampleFormat(*format)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ConverterEntry* e = FindConverter(FormatChannels(segment_.format), KindOf(segment_.format), KindOf(*format));
  converter_ = e->convert;
  fileFrameBytes_ = e->srcFrameBytes;
  clientFrameBytes_ = e->dstFrameBytes;
  const uint32_t rate = FormatRate(segment_.format);
  chunkFrames_ = rate < 8388608 / fileFrameBytes_ ? rate : 8388608 / fileFrameBytes_;
  const SIZE_T bytes = SIZE_T(chunkFrames_) * fileFrameBytes_ + 8192;
  for (ChunkBuffer& b : buffers_) {
    b = ChunkBuffer();
    b.memory = static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    b.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!b.memory || !b.ov.hEvent) {
      ReleaseBuffers();
      SetLastError(ERROR_OUTOFMEMORY);
      return FALSE;
    }
  }
  frequencyReported_ = false;
  position_ = lastPosition_ = 0;
  inUse_ = -1;
  reportedPart_ = -1;
  *stickyError_ = 0;
  started_ = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void TFileReader_WAV::Drop(ChunkBuffer* b) {
  if (b->pending) {
    DWORD got;
    Io().Cancel(parts_[b->part].file, &b->ov);
    Io().OverlappedResult(parts_[b->part].file, &b->ov, &got, TRUE);
  }
  b->pending = b->valid = false;
}

void TFileReader_WAV::ReleaseBuffers() {
  for (ChunkBuffer& b : buffers_) {
    if (b.pending) {
      DWORD got;
      Io().OverlappedResult(parts_[b.part].file, &b.ov, &got, TRUE);  // wait, do not cancel
    }
    if (b.memory) VirtualFree(b.memory, 0, MEM_RELEASE);
    if (b.ov.hEvent) CloseHandle(b.ov.hEvent);
    b = ChunkBuffer();
  }
}

void TFileReader_WAV::StopSegment() {
  if (!started_) return;
  ReleaseBuffers();
  position_ = 0;
  inUse_ = -1;
  started_ = false;
}

DWORD TFileReader_WAV::IssueRead(ChunkBuffer* b, const ChunkBuffer* previous) {
  uint64_t pos = previous ? previous->first + previous->count : position_;
  if (pos >= segment_.frames) pos = 0;
  size_t p = 0;
  while (p + 1 < parts_.size() && pos >= parts_[p].firstFrame + parts_[p].frames) ++p;
  const WavPart& part = parts_[p];
  const uint64_t inPart = pos - part.firstFrame;
  const uint64_t left = part.frames - inPart;
  const uint32_t count = uint32_t(left < chunkFrames_ ? left : chunkFrames_);
  const uint64_t offset = part.dataOffset + inPart * fileFrameBytes_;
  const uint64_t aligned = offset / kSectorBytes * kSectorBytes;
  const uint32_t rounding = uint32_t(offset - aligned);
  const uint32_t length = uint32_t((uint64_t(count) * fileFrameBytes_ + rounding + kSectorBytes - 1) / kSectorBytes * kSectorBytes);
  b->first = pos;
  b->count = count;
  b->part = int(p);
  b->samples = b->memory + rounding;
  b->expected = rounding + count * fileFrameBytes_;
  b->valid = false;
  b->pending = true;
  b->ov.Offset = DWORD(aligned);
  b->ov.OffsetHigh = DWORD(aligned >> 32);
  ResetEvent(b->ov.hEvent);
  DWORD got = 0;
  if (!Io().Read(part.file, b->memory, length, &got, &b->ov) && GetLastError() != ERROR_IO_PENDING) {
    b->pending = false;
    return GetLastError();
  }
  return 0;
}

DWORD TFileReader_WAV::Wait(ChunkBuffer* b) {
  if (b->valid) return 0;
  if (!b->pending) return ERROR_READ_FAULT;
  DWORD got = 0;
  const BOOL ok = Io().OverlappedResult(parts_[b->part].file, &b->ov, &got, TRUE);
  b->pending = false;
  if (!ok) return GetLastError();
  if (got < b->expected) return ERROR_HANDLE_EOF;  // the file shrank under us
  b->valid = true;
  return 0;
}

BOOL TFileReader_WAV::Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const bool loop = owner_->Loop();
  const uint64_t total = segment_.frames;
  *done = 0;
  *flags = 0;
  if (position_ >= total) {
    if (!loop || total == 0) {
      if (out) memset(out, 0, size_t(frames) * clientFrameBytes_);
      SetLastError(ERROR_SUCCESS);
      return FALSE;
    }
    position_ = 0;
  }
  if (position_ != lastPosition_) {
    Drop(&buffers_[0]);
    Drop(&buffers_[1]);
    inUse_ = -1;
  }
  const uint64_t want = loop ? frames : (frames < total - position_ ? frames : total - position_);
  uint64_t delivered = 0;
  DWORD error = 0;
  while (delivered < want && !error) {
    if (inUse_ < 0) {
      error = IssueRead(&buffers_[0], nullptr);
      if (!error) error = IssueRead(&buffers_[1], &buffers_[0]);
      if (error) break;
      inUse_ = 0;
    }
    ChunkBuffer& b = buffers_[inUse_];
    error = Wait(&b);
    if (error) break;
    if (b.part != reportedPart_) {
      reportedPart_ = b.part;
      owner_->RaiseEvent(OLKWAVE_REV_PART, UINT_PTR(parts_[b.part].path.c_str()), 0, 1);
    }
    const uint64_t end = b.first + b.count;
    if (position_ >= b.first && position_ < end) {
      const uint64_t n = want - delivered < end - position_ ? want - delivered : end - position_;
      if (out) converter_(out + delivered * clientFrameBytes_, b.samples + (position_ - b.first) * fileFrameBytes_, size_t(n));
      delivered += n;
      position_ += n;
      if (delivered == want && position_ < end) break;  // this buffer stays in use
    } else {
      // The chunk does not hold the position: start over from the position.
      Drop(&buffers_[0]);
      Drop(&buffers_[1]);
      inUse_ = -1;
      continue;
    }
    if (position_ >= total) {
      if (!loop) break;
      position_ = 0;
    }
    const int other = 1 - inUse_;
    error = IssueRead(&b, &buffers_[other]);
    inUse_ = other;
  }
  lastPosition_ = position_;
  if (error) {
    *stickyError_ = error;
    Drop(&buffers_[0]);
    Drop(&buffers_[1]);
    inUse_ = -1;
    owner_->RaiseEvent(OLKWAVE_REV_ERROR, error, 0, 1);
  }
  if (frequencyFound_ && !frequencyReported_) {
    *flags |= 2;
    frequencyReported_ = true;
  }
  if (timeFound_) *flags |= 1;
  *done = DWORD(delivered);
  if (out && delivered < frames) memset(out + delivered * clientFrameBytes_, 0, size_t(frames - delivered) * clientFrameBytes_);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return position_ < total;
}

LONG TFileReader_WAV::GetInfo(DWORD kind, void* buffer, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (kind == InfoTime && timeFound_) {
    const uint64_t t = nameTime_ + SamplesToTime100ns(FormatRate(segment_.format), position_);
    memcpy(buffer, &t, 8);
    return 1;
  }
  if (kind == InfoFrequency && frequencyFound_) {
    memcpy(buffer, &frequency_, 8);
    return 1;
  }
  return 0;
}

}  // namespace

TFileReader* CreateWavReader(ReaderOwner* owner) { return new (std::nothrow) TFileReader_WAV(owner); }

}  // namespace olkwave
