// TFileReader_WAV: one segment over the part files of a WAV recording, read with two
// overlapped unbuffered buffers (one being converted while the next chunk is read).
#include <cstring>
#include <vector>

#include "core/recording_names.h"
#include "core/wav_header.h"
#include "io/file_io.h"
#include "reader/file_reader.h"
#include "reader/read_buffer.h"

namespace olkwave {

namespace {

// One part file of the recording: its overlapped, unbuffered handle, the offset and size of its
// sample data and its frame count. firstFrame is where the part begins within the whole segment,
// filled in by Open once every part is in place.
struct WavPart {
  HANDLE file = INVALID_HANDLE_VALUE;
  uint32_t dataOffset = 0;
  uint64_t dataBytes = 0, frames = 0, firstFrame = 0;
  TOlkWaveFormat format = 0;
  std::wstring path;
};

// One of the two chunk reads: frames first to first+count-1 of the segment, all from parts_[part]
// (-1 before any read), with skip bytes at the start of the memory before the first frame.
struct ChunkBuffer {
  ReadBuffer io;
  uint64_t first = 0;  // first frame within the segment
  uint32_t count = 0;
  int part = -1;
  uint32_t skip = 0;  // bytes before the first frame (the read starts on a sector)
};

class TFileReader_WAV final : public TSingleSegmentReader {
 public:
  explicit TFileReader_WAV(ReaderOwner* owner) : TSingleSegmentReader(owner) {}
  ~TFileReader_WAV() override { Close(); }

  DWORD Open(const wchar_t* path, DWORD options) override;
  void Close() override;
  BOOL StartSegment(DWORD index, const TOlkWaveSampleFormat* format) override;
  void StopSegment() override;
  BOOL Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) override;
  LONG GetInfo(DWORD kind, void* buffer, DWORD* error) override;

 private:
  DWORD OpenPart(const std::wstring& path, WavPart* part);
  DWORD IssueRead(ChunkBuffer* b, const ChunkBuffer* previous);
  void CancelReads() override;
  void ReleaseBuffers();

  std::vector<WavPart> parts_;
  uint32_t chunkFrames_ = 0;
  ChunkBuffer buffers_[2];
  // Index of the buffer Read takes frames from; -1 means no read is in flight and the next Read
  // issues both from position_.
  int inUse_ = -1;
  bool started_ = false;
  uint64_t frequency_ = 0, nameTime_ = 0;
  bool frequencyFound_ = false, timeFound_ = false, frequencyReported_ = false;
};

// Reads the first sector synchronously and parses the header from it; files of 44 bytes or less
// are refused with ERROR_BAD_FORMAT. On any failure the handle is closed and *part is left
// untouched.
DWORD TFileReader_WAV::OpenPart(const std::wstring& path, WavPart* part) {
  HANDLE h = Io().Create(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  uint64_t size = 0;
  DWORD error = 0;
  ReadBuffer head;
  if (!Io().Size(h, &size)) error = GetLastError();
  else if (size <= 44) error = ERROR_BAD_FORMAT;
  if (!error) error = head.Create(kSectorBytes);
  DWORD got = 0;
  if (!error) error = ReadSync(h, 0, head.Memory(), kSectorBytes, &got);
  WavFileInfo info = {};
  if (!error) error = ParseWavHeader(head.Memory(), got, size, &info);
  head.Release();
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
  DWORD error = FullReaderPath(path, full);
  if (error) return error;
  WavPart named;
  error = OpenPart(full, &named);
  if (error) return error;

  size_t start = 0, length = 0;
  // start, as ParseFrequency leaves it, is passed on to ParseDateTime, so the two calls must stay
  // in this order.
  frequencyFound_ = ParseFrequency(full, &start, &length, &frequency_);
  LocalTime when;
  timeFound_ = ParseDateTime(full, &start, &when);
  if (timeFound_) nameTime_ = LocalTimeToFileTime(when);

  segment_ = TOlkWaveSegmentInfo();
  segment_.kind = 255;
  segment_.format = named.format;
  // The start time is the creation time of the file named, even when split parts found later come
  // before it.
  segment_.startTime = Io().CreationTime(named.file);
  parts_.push_back(named);

  if (options & 1) {
    // A part found before the current first one is inserted at the front, so parts_ stays in
    // recording order. A part that fails with an error EndsPartChain accepts, or that has another
    // format, ends the search without failing the open.
    error = OpenSplitParts(full, [&](const std::wstring& partPath, bool before, bool* more) -> DWORD {
      WavPart part;
      const DWORD e = OpenPart(partPath, &part);
      if (e) {
        *more = false;
        return EndsPartChain(e) ? 0 : e;
      }
      if (part.format != named.format) {
        Io().Close(part.file);
        *more = false;
        return 0;
      }
      if (before) parts_.insert(parts_.begin(), part);
      else parts_.push_back(part);
      return 0;
    });
  }
  if (error) {
    // Close also closes the named file's handle, already in parts_.
    Close();
    return error;
  }
  // Parts are laid end to end: parts of 1000 and 500 frames get firstFrame 0 and 1000, and the
  // segment holds 1500 frames.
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

BOOL TFileReader_WAV::StartSegment(DWORD index, const TOlkWaveSampleFormat* format) {
  if (index != 0 || !IsValidReaderSampleFormat(*format) || !SelectConverter(segment_.format, *format)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint32_t rate = FormatRate(segment_.format);
  // A chunk is at most rate frames and at most 8388608 bytes: 48000 Hz with 4-byte frames gives
  // min(48000, 2097152) = 48000 frames. The extra 8192 bytes hold the skip and the round-up to
  // whole sectors that IssueRead adds.
  chunkFrames_ = rate < 8388608 / fileFrameBytes_ ? rate : 8388608 / fileFrameBytes_;
  const uint64_t bytes = uint64_t(chunkFrames_) * fileFrameBytes_ + 8192;
  for (ChunkBuffer& b : buffers_) {
    b.first = b.count = b.skip = 0;
    b.part = -1;
    const DWORD error = b.io.Create(bytes);
    if (error) {
      ReleaseBuffers();
      SetLastError(error);
      return FALSE;
    }
  }
  frequencyReported_ = false;
  position_ = lastEnd_ = 0;
  inUse_ = -1;
  reportedPart_ = -1;
  *stickyError_ = 0;
  started_ = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// With inUse_ at -1 the next pass of Read issues both reads again from position_.
void TFileReader_WAV::CancelReads() {
  for (ChunkBuffer& b : buffers_) b.io.Cancel();
  inUse_ = -1;
}

void TFileReader_WAV::ReleaseBuffers() {
  for (ChunkBuffer& b : buffers_) b.io.Release();
}

void TFileReader_WAV::StopSegment() {
  if (!started_) return;
  ReleaseBuffers();
  position_ = 0;
  inUse_ = -1;
  started_ = false;
}

// Reads into b the chunk after previous, or the chunk at position_ when there is none; past the
// segment end it wraps to frame 0, so with looping the next buffer already holds the start. count
// is capped at the frames left in the part, so a chunk never crosses parts. With 512-byte sectors,
// dataOffset 44, 4-byte frames, inPart 100 and count 48000: offset 444, skip 444, length 192512,
// of which 192444 must arrive.
DWORD TFileReader_WAV::IssueRead(ChunkBuffer* b, const ChunkBuffer* previous) {
  uint64_t pos = previous ? previous->first + previous->count : position_;
  if (pos >= segment_.frames) pos = 0;
  // The last part takes any position past the others, so p stays in range.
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
  b->skip = rounding;
  return b->io.Issue(part.file, aligned, length, rounding + count * fileFrameBytes_);
}

BOOL TFileReader_WAV::Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const bool loop = owner_->Loop();
  const uint64_t total = segment_.frames;
  uint64_t want = 0;
  if (!BeginRead(out, frames, total, done, flags, &want)) return FALSE;
  uint64_t delivered = 0;
  DWORD error = 0;
  while (delivered < want && !error) {
    // Buffer 0 reads from position_ and buffer 1 the chunk after it.
    if (inUse_ < 0) {
      error = IssueRead(&buffers_[0], nullptr);
      if (!error) error = IssueRead(&buffers_[1], &buffers_[0]);
      if (error) break;
      inUse_ = 0;
    }
    ChunkBuffer& b = buffers_[inUse_];
    error = b.io.Wait();
    if (error) break;
    ReportPart(b.part, parts_[b.part].path);
    const uint64_t end = b.first + b.count;
    // When position_ lies outside this chunk, both reads are cancelled and reissued from
    // position_.
    if (position_ >= b.first && position_ < end) {
      const uint64_t n = want - delivered < end - position_ ? want - delivered : end - position_;
      // With no output buffer, frames are counted and skipped without conversion.
      if (out)
        converter_(out + delivered * clientFrameBytes_,
                   b.io.Memory() + b.skip + (position_ - b.first) * fileFrameBytes_, size_t(n));
      delivered += n;
      position_ += n;
      if (delivered == want && position_ < end) break;  // this buffer stays in use
    } else {
      // The chunk does not hold the position: start over from the position.
      CancelReads();
      continue;
    }
    // When looping, position 0 is already in the other buffer, because the final chunk ends
    // exactly at total and IssueRead wrapped.
    if (position_ >= total) {
      if (!loop) break;
      position_ = 0;
    }
    // The used-up buffer is refilled with the chunk after the other one, which becomes the buffer
    // in use.
    const int other = 1 - inUse_;
    error = IssueRead(&b, &buffers_[other]);
    inUse_ = other;
  }
  // Flag 2 is set once per started segment; flag 1 is set on every Read while a time was parsed
  // from the name.
  if (frequencyFound_ && !frequencyReported_) {
    *flags |= 2;
    frequencyReported_ = true;
  }
  if (timeFound_) *flags |= 1;
  return EndRead(out, frames, delivered, error, position_ < total, done);
}

LONG TFileReader_WAV::GetInfo(DWORD kind, void* buffer, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (kind == InfoTime && timeFound_) {
    // The time of the current position: the name's time plus position_ frames in 100 ns units.
    // Answers 1 when the item is held, 0 otherwise.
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

// An allocation failure returns null, which RecogniseAndCreate reports as ERROR_OUTOFMEMORY.
TFileReader* CreateWavReader(ReaderOwner* owner) { return new (std::nothrow) TFileReader_WAV(owner); }

}  // namespace olkwave
