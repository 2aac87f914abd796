// TFileReader_OZB: OZB recordings and their split parts as one segment. Open indexes every
// block by its header; Read takes ranges of consecutive blocks with two overlapped unbuffered
// buffers and keeps the time of the frame after the last one read.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/ozb_format.h"
#include "core/recording_names.h"
#include "io/file_io.h"
#include "reader/file_reader.h"
#include "reader/read_buffer.h"

namespace olkwave {

namespace {

// Reads an OZB recording, and with option bit 1 also its matching split parts, as one segment of
// frames. OpenPart checks a part's file header, then walks its block headers in ring order from
// the first block, building one Entry per block. Open joins every part's entries into index_ with
// running frame numbers. StartSegment chooses the converter and sizes a pair of read buffers. Read
// finds the entry under position_ by binary search, has pair_ select or issue the buffer holding
// that block, and converts frames straight from it.
constexpr uint64_t kPage = kSectorBytes;
constexpr uint64_t kScanBlockBytes = 65536;     // blocks up to this size are scanned through
constexpr uint64_t kScanWindowBytes = 1u << 20;  // a window of this many bytes
// Lower bound on the bytes one read covers; StartSegment raises smaller reads to it.
constexpr uint64_t kMinReadBytes = 2u << 20;

// countBytes is the per-block gap between the block header and the samples; frames and sampleBytes
// are sums over the part's indexed blocks.
struct Part : ReaderPartFile {
  ozb::Header h;
  uint32_t countBytes = 0;
  uint64_t frames = 0, sampleBytes = 0;
};

// One block in play order; firstFrame is its frame number within the whole segment, and part
// indexes parts_. Open sets both fields.
struct Entry {
  uint64_t firstFrame;
  uint32_t frames;
  uint32_t block;  // index in its part
  uint64_t startTime;
  uint32_t part;
};

// set stays false until RangeFrom fills the range, so an unused buffer never matches an entry.
struct Range {
  size_t first = 0, count = 0;  // index entries
  uint64_t offset = 0;          // file offset of the buffer's first byte
  bool set = false;
};

class TFileReader_OZB final : public TSingleSegmentReader {
 public:
  explicit TFileReader_OZB(ReaderOwner* owner) : TSingleSegmentReader(owner) {}
  ~TFileReader_OZB() override { Close(); }

  DWORD Open(const wchar_t* path, DWORD options) override;
  void Close() override;
  BOOL StartSegment(DWORD index, const TOlkWaveSampleFormat* format) override;
  void StopSegment() override;
  BOOL Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) override;
  LONG GetInfo(DWORD kind, void* buffer, DWORD* error) override;

 private:
  DWORD OpenPart(const std::wstring& path, std::unique_ptr<Part>* out, std::vector<Entry>* entries);
  size_t EntryAt(uint64_t frame) const;
  Range RangeFrom(size_t entry) const;
  DWORD Issue(int buffer, const Range& r);
  void CancelReads() override { pair_.Cancel(); }

  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<Entry> index_;
  uint32_t blockSize_ = 0;
  bool started_ = false;
  // Blocks per read, computed in StartSegment, never below 1.
  uint32_t perRead_ = 1;
  ReadPair<Range> pair_;
  // Time just after the last frame read, in 100 ns units as derived in Read; GetInfo reports it
  // only while timeValid_ is set.
  uint64_t time_ = 0;
  bool timeValid_ = false;
};

// On any failure this returns early and leaves out and entries untouched; entries come back with
// firstFrame and part still 0.
DWORD TFileReader_OZB::OpenPart(const std::wstring& path, std::unique_ptr<Part>* out, std::vector<Entry>* entries) {
  std::unique_ptr<Part> p(new (std::nothrow) Part);
  if (!p) return ERROR_OUTOFMEMORY;
  DWORD error = p->Open(path);
  if (error) return error;
  uint64_t length = 0;
  if (!Io().Size(p->file, &length)) return GetLastError();
  ReadBuffer head;
  error = head.Create(2 * kPage);
  DWORD got = 0;
  if (!error) error = ReadSync(p->file, 0, head.Memory(), DWORD(kPage), &got);
  // An end-of-file on the first page means the file is too short to hold a header, so it counts as
  // a bad format, not an I/O error.
  if (error == ERROR_HANDLE_EOF) error = ERROR_BAD_FORMAT;
  if (error) return error;
  if (got < ozb::kHeaderBytes + 1 || !ozb::HasOzbMagic(head.Memory(), got)) return ERROR_BAD_FORMAT;
  const uint8_t* raw = head.Memory();
  error = ozb::ParseHeader(raw, &p->h);
  if (error) return error;
  // The block size comes from the file: one that leaves no room for a block's own header, or
  // that is larger than any writer makes, would turn the room computations over.
  if (p->h.blocks == 0 || !ozb::BlockSizeUsable(p->h.blockSize, p->h.listMask)) return ERROR_BAD_FORMAT;
  // The header's block count is cut to the whole blocks the file holds. Example: blockSize 4096,
  // header claims 10 blocks, but only 7.5 blocks follow the header, so blocks becomes 7.
  const uint64_t whole = (length - ozb::kHeaderBytes) / p->h.blockSize;
  if (whole == 0) return ERROR_BAD_FORMAT;
  if (whole < p->h.blocks) p->h.blocks = uint32_t(whole);
  // Example: 7 blocks with firstBlock 9 gives 2.
  p->h.firstBlock %= p->h.blocks;  // a first block at or past the count is reduced into range
  p->countBytes = ozb::ReaderCountBytes(p->h.listMask);
  const uint32_t frameBytes = FormatFrameBytes(p->h.format);
  std::vector<Entry> list;
  list.reserve(p->h.blocks);
  // Block headers are read through a window: small blocks share one read, a large block gets a
  // read of the pages that hold its header.
  const uint64_t window = p->h.blockSize <= kScanBlockBytes ? kScanWindowBytes : 2 * kPage;
  ReadBuffer scan;
  error = scan.Create(window);
  if (error) return error;
  uint64_t scanAt = 0, scanGot = 0;
  for (uint32_t k = 0; k < p->h.blocks; ++k) {
    // Walks the ring from firstBlock. Example: 7 blocks with firstBlock 2 visits 2,3,4,5,6,0,1.
    const uint32_t i = uint32_t((uint64_t(p->h.firstBlock) + k) % p->h.blocks);
    const uint64_t at = ozb::kHeaderBytes + uint64_t(i) * p->h.blockSize;
    // The window is reread when the block header is not wholly inside it, which includes the jump
    // back to block 0 after the ring wraps.
    if (at < scanAt || at + ozb::kBlockHeaderBytes > scanAt + scanGot) {
      // The window start is rounded down to a page and its end is capped at the file length
      // rounded up to a page, as unbuffered reads need.
      scanAt = at / kPage * kPage;
      const uint64_t end = std::min(scanAt + window, (length + kPage - 1) / kPage * kPage);
      DWORD n = 0;
      error = ReadSync(p->file, scanAt, scan.Memory(), DWORD(end - scanAt), &n);
      if (error == ERROR_HANDLE_EOF) error = ERROR_BAD_FORMAT;
      if (error) return error;
      scanGot = n;
      if (at + ozb::kBlockHeaderBytes > scanAt + scanGot) return ERROR_BAD_FORMAT;
    }
    const ozb::BlockHeader bh = ozb::ParseBlockHeader(scan.Memory() + (at - scanAt));
    // Frame and count fields are checked against the block size here, before Read uses them as
    // byte offsets.
    if (!ozb::BlockCountsFit(bh, p->h.blockSize, p->countBytes, frameBytes)) return ERROR_BAD_FORMAT;
    list.push_back({0, bh.frames, i, ozb::DayToFileTime(bh.day, bh.timeOfDay), 0});
    p->frames += bh.frames;
    p->sampleBytes += uint64_t(bh.frames) * frameBytes;
  }
  entries->swap(list);
  *out = std::move(p);
  return 0;
}

DWORD TFileReader_OZB::Open(const wchar_t* path, DWORD options) {
  wchar_t full[kMaxPath];
  DWORD error = FullReaderPath(path, full);
  if (error) return error;
  std::unique_ptr<Part> named;
  std::vector<Entry> entries;
  error = OpenPart(full, &named, &entries);
  if (error) return error;
  segment_ = TOlkWaveSegmentInfo();
  segment_.kind = named->h.kind;
  segment_.format = named->h.format;
  segment_.startTime = Io().CreationTime(named->file);
  blockSize_ = named->h.blockSize;
  std::vector<std::vector<Entry>> lists;
  lists.push_back(std::move(entries));
  parts_.push_back(std::move(named));

  // Each candidate part must match the named part's format, block size and kind. A mismatch, or an
  // error that EndsPartChain accepts, ends the chain without failing Open. lists is kept parallel
  // to parts_, so a part inserted before stays aligned with its entries.
  if (options & 1) {
    const ozb::Header first = parts_[0]->h;
    error = OpenSplitParts(full, [&](const std::wstring& partPath, bool before, bool* more) -> DWORD {
      std::unique_ptr<Part> part;
      std::vector<Entry> list;
      const DWORD e = OpenPart(partPath, &part, &list);
      if (e) {
        *more = false;
        return EndsPartChain(e) ? 0 : e;
      }
      if (part->h.format != first.format || part->h.blockSize != first.blockSize || part->h.kind != first.kind) {
        *more = false;
        return 0;
      }
      if (before) {
        parts_.insert(parts_.begin(), std::move(part));
        lists.insert(lists.begin(), std::move(list));
      } else {
        parts_.push_back(std::move(part));
        lists.push_back(std::move(list));
      }
      return 0;
    });
  }
  if (error) {
    Close();
    return error;
  }
  // Parts are numbered only here, after all insertions. Example: a part of 3 blocks of 100 frames
  // and a part of 2 blocks of 50 frames give firstFrames 0,100,200,300,350 and 400 frames.
  uint64_t frame = 0;
  for (uint32_t pi = 0; pi < parts_.size(); ++pi) {
    segment_.sampleBytes += parts_[pi]->sampleBytes;
    for (Entry& e : lists[pi]) {
      e.part = pi;
      e.firstFrame = frame;
      frame += e.frames;
      index_.push_back(e);
    }
  }
  segment_.frames = frame;
  segment_.duration = SamplesToTime100ns(FormatRate(segment_.format), frame);
  position_ = 0;
  reportedPart_ = -1;
  open_ = true;
  return 0;
}

void TFileReader_OZB::Close() {
  // Buffers are released before the part files they read from are dropped.
  StopSegment();
  parts_.clear();
  index_.clear();
  open_ = false;
}

BOOL TFileReader_OZB::StartSegment(DWORD index, const TOlkWaveSampleFormat* format) {
  if (index != 0 || !format || !IsValidReaderSampleFormat(*format)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  StopSegment();
  if (!SelectConverter(segment_.format, *format)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Bytes of file data per second. Example: 8000 Hz with 2-byte frames gives 16000, which is
  // raised to 2 MB; with 4096-byte blocks perRead_ becomes 512.
  uint64_t g = uint64_t(FormatRate(segment_.format)) * fileFrameBytes_;
  // Small blocks at a low rate must not cost a read each: a read takes at least 2 MB of them.
  if (g < kMinReadBytes) g = kMinReadBytes;
  if (g < blockSize_) g = blockSize_;
  if (g > 8388608) g = 8388608;
  perRead_ = uint32_t(g / blockSize_);
  if (perRead_ == 0) perRead_ = 1;
  // Each buffer gets room for perRead_ whole blocks plus extra bytes beyond them for the page
  // rounding that Issue applies.
  const DWORD error = pair_.Create(uint64_t(perRead_) * blockSize_ + 8192);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  position_ = lastEnd_ = 0;
  timeValid_ = false;
  *stickyError_ = 0;
  started_ = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void TFileReader_OZB::StopSegment() {
  if (!started_) return;
  pair_.Release();
  position_ = 0;
  timeValid_ = false;
  started_ = false;
}

// Returns the last entry whose firstFrame is at or below frame. index_[0] starts at 0, so lo
// always stays valid. Example: firstFrames 0,100,200 and frame 150 give 1.
size_t TFileReader_OZB::EntryAt(uint64_t frame) const {
  size_t lo = 0, hi = index_.size();
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (index_[mid].firstFrame <= frame) lo = mid;
    else hi = mid;
  }
  return lo;
}

// Up to K entries from one, consecutive blocks of one part.
Range TFileReader_OZB::RangeFrom(size_t entry) const {
  Range r;
  r.first = entry;
  r.count = 1;
  r.set = true;
  // The run stops at perRead_, at the index end, at a part change, or where block numbers stop
  // rising by one. Example: blocks 5,6,0,1 from block 5 give count 2, because the ring wrap breaks
  // the run.
  while (r.count < perRead_ && entry + r.count < index_.size() &&
         index_[entry + r.count].part == index_[entry].part &&
         index_[entry + r.count].block == index_[entry + r.count - 1].block + 1)
    ++r.count;
  return r;
}

DWORD TFileReader_OZB::Issue(int buffer, const Range& r) {
  const Entry& first = index_[r.first];
  const Part& p = *parts_[first.part];
  // The byte span of the run's blocks is widened to whole pages. The buffer's offset is kept so
  // Read can find each block inside it.
  const uint64_t start = ozb::kHeaderBytes + uint64_t(first.block) * blockSize_;
  const uint64_t end = start + uint64_t(r.count) * blockSize_;
  Range& held = pair_.ranges[buffer];
  held = r;
  held.offset = start / kPage * kPage;
  const uint64_t length = (end + kPage - 1) / kPage * kPage - held.offset;
  return pair_.buffers[buffer].Issue(p.file, held.offset, DWORD(length), DWORD(end - held.offset));
}

BOOL TFileReader_OZB::Read(void* buffer, DWORD frames, DWORD* done, DWORD* status) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const bool loop = owner_->Loop();
  const uint64_t total = segment_.frames;
  uint64_t want = 0;
  if (!BeginRead(out, frames, total, done, status, &want)) return FALSE;
  const uint32_t rate = FormatRate(segment_.format);
  uint64_t delivered = 0;
  DWORD error = 0;
  // Each pass copies frames from one block only.
  while (delivered < want && !error) {
    const size_t entry = EntryAt(position_);
    auto holds = [&](int i) {
      const Range& r = pair_.ranges[i];
      return r.set && pair_.buffers[i].Busy() && entry >= r.first && entry < r.first + r.count;
    };
    // The range after r, wrapping to entry 0 so read-ahead continues from the start of the
    // segment.
    auto next = [&](const Range& r) {
      const size_t after = r.first + r.count;
      return RangeFrom(after < index_.size() ? after : 0);
    };
    auto refill = [&](int used, int other) { return Issue(used, next(pair_.ranges[other])); };
    // Used when neither buffer holds the entry. The second buffer is skipped when one range
    // already covers the whole index.
    auto restart = [&]() {
      const Range first = RangeFrom(entry);
      DWORD e = Issue(0, first);
      if (!e && first.count < index_.size()) e = Issue(1, next(first));
      return e;
    };
    error = pair_.Select(holds, refill, restart);
    if (error) break;
    const Entry& e = index_[entry];
    ReportPart(int(e.part), parts_[e.part]->path);
    const Part& p = *parts_[e.part];
    // Offset of the block within the held buffer, which starts at the page-rounded offset that
    // Issue stored.
    const uint64_t blockAt = ozb::kHeaderBytes + uint64_t(e.block) * blockSize_ - pair_.Held().offset;
    const uint32_t offset = uint32_t(position_ - e.firstFrame);
    // Takes whichever is smaller: the frames still wanted or the frames left in this block.
    const uint64_t n = want - delivered < e.frames - offset ? want - delivered : e.frames - offset;
    const uint8_t* from = pair_.Memory() + blockAt + ozb::kBlockHeaderBytes + p.countBytes +
                          uint64_t(offset) * fileFrameBytes_;
    if (out) converter_(out + delivered * clientFrameBytes_, from, size_t(n));
    // Example: offset 100, n 700 and rate 8000 add 800 * 10000000 / 8000 = 1000000 (0.1 s) to the
    // block's start time.
    time_ = e.startTime + (uint64_t(offset) + n) * 10000000ull / rate;
    timeValid_ = true;
    delivered += n;
    position_ += n;
    // With looping on, playback wraps to frame 0; read-ahead already wraps through next.
    if (position_ >= total && loop) position_ = 0;
  }
  if (!error) *status = 1;
  return EndRead(out, frames, delivered, error, position_ < total, done);
}

LONG TFileReader_OZB::GetInfo(DWORD kind, void* buffer, DWORD* error) {
  *error = 0;
  // Only InfoTime is answered, and only after a Read has set the time; otherwise 0 is returned
  // with no error.
  if (kind != InfoTime || !timeValid_) return 0;
  memcpy(buffer, &time_, 8);
  return 1;
}

}  // namespace

// Returns null when allocation fails.
TFileReader* CreateOzbReader(ReaderOwner* owner) { return new (std::nothrow) TFileReader_OZB(owner); }

}  // namespace olkwave
