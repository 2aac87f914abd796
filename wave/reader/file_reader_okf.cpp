// TFileReader_OKF: OKF recordings and their split chains. Segments come from the trailers (or,
// for a file whose trailer is missing or stale, from the block prefixes); a started segment is
// read block range by block range with two overlapped unbuffered buffers, and the information
// tracks are followed at the read position.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/block_reads.h"
#include "core/byte_order.h"
#include "core/okf_format.h"
#include "core/recording_names.h"
#include "io/file_io.h"
#include "reader/file_reader.h"
#include "reader/read_buffer.h"

namespace olkwave {

namespace {

using okf::kPage;
constexpr DWORD kErrorEmpty = 4306;  // ERROR_EMPTY
constexpr uint64_t kMinReadBytes = 2u << 20;
// Pieces of a read taken in file order at a time (see Gather): 1.5 MB of them.
constexpr size_t kGatherPieces = 65536;

struct BlockRef {
  uint32_t index;   // physical block in the part
  uint32_t frames;  // bounded by what the block can hold
  uint64_t before;  // frames of the record before this block
};

struct Record {
  okf::SegmentEntry entry;
  uint64_t frames = 0, sampleBytes = 0, startTime = 0;
  std::vector<BlockRef> blocks;
};

struct Part : ReaderPartFile {
  okf::Header h;
  uint64_t bs = 0, length = 0;
  bool hasIndex = false;
  std::vector<Record> records;
};

struct Item {
  uint32_t part, record;
  uint64_t firstFrame;
};

struct Segment {
  okf::SegmentEntry entry;  // kind, number, format, parameter, info mask
  uint64_t bs = 0;
  uint64_t frames = 0, sampleBytes = 0, duration = 0, startTime = 0;
  std::vector<Item> items;
};

// What one read buffer holds: the blocks of the segment from block `first` of `item` to block
// `lastBlock` of `lastItem`, all in one part, read as the physical span of `span` blocks from
// block `start` of the part (blocks in between that the segment skips are read and not used).
struct Range {
  int item = -1;
  uint32_t first = 0;
  int lastItem = -1;
  uint32_t lastBlock = 0;
  uint32_t start = 0, span = 0;
  uint32_t blocks = 0;  // blocks of the segment it holds
  bool cut = false;     // it ends because the next block lies too far off, not at a part's end
};

// One block of a read taken in file order: the frames taken from it and their place in the
// output.
struct Piece {
  uint32_t part, index;  // the block in the file
  uint32_t offset, frames;
  uint64_t to;  // output frame of the first
};

struct InfoState {
  bool valid[okf::kTracks] = {};
  uint64_t time = 0, frequency = 0;
  float curve[32] = {};
  uint8_t bytes[3] = {};
  float level = 0;
  int8_t rawCurve[32] = {};
  int16_t rawLevel = 0;
};

class TFileReader_OKF final : public TFileReader {
 public:
  explicit TFileReader_OKF(ReaderOwner* owner) : TFileReader(owner) {}
  ~TFileReader_OKF() override { Close(); }

  DWORD Open(const wchar_t* path, DWORD options) override;
  void Close() override;
  BOOL StartSegment(DWORD index, const TOlkWaveSampleFormat* format) override;
  void StopSegment() override;
  BOOL Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) override;
  LONG GetInfo(DWORD kind, void* buffer, DWORD* error) override;
  LONG GetExtraInfo(float* points, DWORD count, DWORD* error) override;
  BOOL GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) override;
  BOOL GetSegmentCount(DWORD* count) override;
  BOOL HasIndex(BOOL* present) override {
    *present = hasIndex_;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  BOOL SetPosition(UINT64 frame) override {
    position_ = started_ && frame > segment_->frames ? segment_->frames : frame;
    return TRUE;
  }

 private:
  DWORD OpenPart(const std::wstring& path, std::unique_ptr<Part>* out);
  DWORD LoadRecords(Part* p, const std::vector<okf::SegmentEntry>& entries, const std::vector<okf::BlockEntry>& blocks);
  void BuildSegments();
  const Record& RecordOf(int item) const;
  Part& PartOf(int item) const { return *parts_[segment_->items[size_t(item)].part]; }
  void Locate(uint64_t q, int* item, uint32_t* block, uint32_t* offset) const;
  Range RangeAt(int item, uint32_t block) const;
  Range RangeAfter(const Range& r) const;
  DWORD Issue(int buffer, const Range& r);
  DWORD IssueSpan(int buffer, const Part& p, uint32_t start, uint32_t span);
  void NextBlock(int* item, uint32_t* block) const;
  bool ReadsInFileOrder(uint64_t want) const;
  DWORD Gather(uint8_t* out, uint64_t want, DWORD* status, uint64_t* delivered);
  void CancelReads() override { pair_.Cancel(); }
  InfoState InfoAt(const uint8_t* block, uint32_t k) const;
  static DWORD InfoChanges(const InfoState& before, const InfoState& after);
  void UpdateInfo(const uint8_t* block, uint32_t k, DWORD* status);

  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<Segment> segments_;
  bool hasIndex_ = false;
  // Read state
  const Segment* segment_ = nullptr;
  bool started_ = false;
  uint32_t fileFrameCapacity_ = 0;
  uint32_t perRead_ = 1;  // K
  ReadPair<Range> pair_;
  InfoState info_;
};

// ---- Open -----------------------------------------------------------------------------------

DWORD TFileReader_OKF::OpenPart(const std::wstring& path, std::unique_ptr<Part>* out) {
  std::unique_ptr<Part> p(new (std::nothrow) Part);
  if (!p) return ERROR_OUTOFMEMORY;
  DWORD error = p->Open(path);
  if (error) return error;
  if (!Io().Size(p->file, &p->length)) return GetLastError();
  if (p->length < okf::kHeaderBytes) return ERROR_BAD_FORMAT;
  ReadBuffer page;
  error = page.Create(kPage);
  DWORD got = 0;
  if (!error) error = ReadSync(p->file, 0, page.Memory(), kPage, &got);
  if (!error && got < kPage) error = ERROR_BAD_FORMAT;
  if (!error) error = okf::ParseHeader(page.Memory(), &p->h);
  if (!error && okf::CheckGeometry(p->h, p->length)) error = ERROR_BAD_FORMAT;
  if (error) return error;
  p->bs = okf::BlockBytes(p->h.exponent);
  if (p->h.blocks == 0) return kErrorEmpty;

  std::vector<okf::SegmentEntry> entries;
  std::vector<okf::BlockEntry> blocks;
  uint64_t trailerOffset = 0, tail = 0;
  bool indexed = false;
  if (okf::IndexTailPlausible(p->h, p->length, &trailerOffset, &tail) && tail <= 0x7FFFFFFF) {
    ReadBuffer t;
    error = t.Create(tail);
    if (!error) error = ReadSync(p->file, trailerOffset, t.Memory(), DWORD(tail), &got);
    if (error) return error;
    indexed = got == tail && okf::ParseTrailer(p->h, t.Memory(), got, &entries, &blocks);
  }
  if (!indexed) {
    // A writer that died leaves its blocks intact: their prefixes index them again. Blocks are
    // read a window of them at a time, so that their prefixes do not cost a read each.
    const uint64_t window = ScanWindowBytes(p->bs);
    ReadBuffer scan;
    error = scan.Create(window);
    if (error) return error;
    uint64_t scanAt = 0, scanGot = 0;
    const okf::PageReader read = [&](uint64_t offset, uint8_t* into) {
      if (offset < scanAt || offset + kPage > scanAt + scanGot) {
        const uint64_t end = std::min(offset + window, p->length / kPage * kPage);
        DWORD n = 0;
        scanAt = offset;
        scanGot = 0;
        error = end > offset ? ReadSync(p->file, offset, scan.Memory(), DWORD(end - offset), &n) : ERROR_HANDLE_EOF;
        if (!error && n < kPage) error = ERROR_HANDLE_EOF;
        if (error) return false;
        scanGot = n;
      }
      memcpy(into, scan.Memory() + (offset - scanAt), kPage);
      return true;
    };
    if (!okf::RebuildFromPrefixes(&p->h, p->length, read, &entries, &blocks)) return error;
  }
  error = LoadRecords(p.get(), entries, blocks);
  if (error) return error;
  p->hasIndex = true;
  *out = std::move(p);
  return 0;
}

// Segment records with their block lists; table values are bounded by what a block can hold.
DWORD TFileReader_OKF::LoadRecords(Part* p, const std::vector<okf::SegmentEntry>& entries,
                                   const std::vector<okf::BlockEntry>& blocks) {
  const uint32_t b = p->h.blocks;
  std::vector<std::pair<uint32_t, size_t>> timed;  // first block and record of the timed records
  for (const okf::SegmentEntry& e : entries) {
    Record r;
    r.entry = e;
    const uint32_t frameBytes = FormatFrameBytes(e.format);
    if (!IsValidFileFormat(e.format) || e.firstBlock >= b || e.lastBlock >= b) continue;
    const uint32_t capacity = okf::FrameCapacity(p->bs, frameBytes);
    const uint32_t count = okf::SegmentBlockCount(e, b);
    r.blocks.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t index = uint32_t((uint64_t(e.firstBlock) + k) % b);
      const uint32_t lastCapacity = index + 1 == b ? okf::FrameCapacity(uint64_t(p->h.lastPages) * kPage, frameBytes)
                                                   : capacity;
      uint32_t frames = index < blocks.size() ? blocks[index].frames : 0;
      if (frames > lastCapacity) frames = lastCapacity;
      if (frames == 0) continue;
      r.blocks.push_back({index, frames, r.frames});
      r.frames += frames;
    }
    if (r.frames == 0) continue;
    r.sampleBytes = r.frames * frameBytes;
    if (e.infoMask & 1) timed.push_back({r.blocks[0].index, p->records.size()});
    p->records.push_back(std::move(r));
  }
  if (timed.empty()) return 0;
  // Start times: the first time item of each timed record's first block. The blocks are read in
  // file order, many to a read, so that many short records share one.
  std::sort(timed.begin(), timed.end());
  const uint64_t window = ScanWindowBytes(p->bs);
  ReadBuffer scan;
  DWORD error = scan.Create(window);
  if (error) return error;
  for (size_t i = 0; i < timed.size();) {
    const uint32_t first = timed[i].first;
    size_t end = i + 1;
    uint64_t used = 1;
    for (; end < timed.size(); ++end) {
      if (timed[end].first == timed[end - 1].first) continue;
      if (!SpanWorthReading(first, timed[end].first, used + 1, window / p->bs, p->bs)) break;
      ++used;
    }
    const uint64_t at = okf::kHeaderBytes + uint64_t(first) * p->bs;
    const uint64_t span = (uint64_t(timed[end - 1].first) - first + 1) * p->bs;
    // What lies past the end of the file reads as zeros.
    const uint64_t avail = std::min(span, (p->length - at) / kPage * kPage);
    DWORD got = 0;
    if (avail) error = ReadSync(p->file, at, scan.Memory(), DWORD(avail), &got);
    if (error) return error;
    memset(scan.Memory() + got, 0, size_t(span - got));
    for (; i < end; ++i) {
      const uint8_t* block = scan.Memory() + uint64_t(timed[i].first - first) * p->bs;
      const okf::BlockPrefix prefix = okf::ParsePrefix(block);
      if (prefix.sampleBytes > p->bs - 52) continue;
      okf::TrackView tracks[okf::kTracks];
      okf::ReadTracks(block + okf::kPrefixBytes + prefix.sampleBytes,
                      size_t(p->bs - okf::kPrefixBytes - prefix.sampleBytes), prefix.infoMask, tracks);
      if (tracks[0].items && tracks[0].count) p->records[timed[i].second].startTime = Load64(tracks[0].items + 8);
    }
  }
  return 0;
}

void TFileReader_OKF::BuildSegments() {
  segments_.clear();
  for (uint32_t pi = 0; pi < parts_.size(); ++pi) {
    const Part& p = *parts_[pi];
    for (uint32_t ri = 0; ri < p.records.size(); ++ri) {
      const Record& r = p.records[ri];
      Segment* s = segments_.empty() ? nullptr : &segments_.back();
      if (!s || s->entry.segment != r.entry.segment || s->entry.kind != r.entry.kind ||
          s->entry.format != r.entry.format || s->entry.infoMask != r.entry.infoMask || s->bs != p.bs) {
        segments_.push_back(Segment());
        s = &segments_.back();
        s->entry = r.entry;
        s->bs = p.bs;
        s->startTime = r.startTime;
      }
      s->items.push_back({pi, ri, s->frames});
      s->frames += r.frames;
      s->sampleBytes += r.sampleBytes;
    }
  }
  for (Segment& s : segments_) s.duration = SamplesToTime100ns(FormatRate(s.entry.format), s.frames);
}

DWORD TFileReader_OKF::Open(const wchar_t* path, DWORD options) {
  wchar_t full[kMaxPath];
  DWORD error = FullReaderPath(path, full);
  if (error) return error;
  std::unique_ptr<Part> named;
  error = OpenPart(full, &named);
  if (error) return error;
  const okf::Header chain = named->h;
  parts_.push_back(std::move(named));

  if ((options & 1) && okf::ChainIsSet(chain)) {
    error = OpenSplitParts(full, [&](const std::wstring& partPath, bool before, bool* more) -> DWORD {
      std::unique_ptr<Part> part;
      const DWORD e = OpenPart(partPath, &part);
      if (e) {
        // An empty part (a writer that died right after a split) ends the chain like a missing
        // one.
        *more = false;
        return EndsPartChain(e) || e == ERROR_SHARING_VIOLATION || e == kErrorEmpty ? 0 : e;
      }
      if (memcmp(part->h.chain, chain.chain, 16) != 0) {
        *more = false;
        return 0;
      }
      if (before) parts_.insert(parts_.begin(), std::move(part));
      else parts_.push_back(std::move(part));
      return 0;
    });
  }
  if (error) {
    Close();
    return error;
  }
  hasIndex_ = true;
  for (const auto& p : parts_) hasIndex_ = hasIndex_ && p->hasIndex;
  if (hasIndex_) BuildSegments();
  reportedPart_ = -1;
  open_ = true;
  return 0;
}

void TFileReader_OKF::Close() {
  StopSegment();
  parts_.clear();
  segments_.clear();
  hasIndex_ = false;
  open_ = false;
}

BOOL TFileReader_OKF::GetSegmentCount(DWORD* count) {
  if (!hasIndex_) {
    SetLastError(kErrIndexAbsent);
    return FALSE;
  }
  *count = DWORD(segments_.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TFileReader_OKF::GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) {
  if (!hasIndex_) {
    SetLastError(kErrIndexAbsent);
    return FALSE;
  }
  if (index >= segments_.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Segment& s = segments_[index];
  *info = TOlkWaveSegmentInfo();
  info->kind = s.entry.kind;
  info->format = s.entry.format;
  info->parameter = s.entry.parameter;
  info->frames = s.frames;
  info->sampleBytes = s.sampleBytes;
  info->duration = s.duration;
  info->infoMask = s.entry.infoMask;
  info->startTime = s.startTime;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---- Segments -------------------------------------------------------------------------------

BOOL TFileReader_OKF::StartSegment(DWORD index, const TOlkWaveSampleFormat* format) {
  if (!hasIndex_) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (index >= segments_.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  if (!format || !IsValidReaderSampleFormat(*format)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  StopSegment();
  const Segment& s = segments_[index];
  if (!SelectConverter(s.entry.format, *format)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  fileFrameCapacity_ = okf::FrameCapacity(s.bs, fileFrameBytes_);
  uint64_t g = okf::RoundUpPage(uint64_t(FormatRate(s.entry.format)) * fileFrameBytes_);
  // Blocks that hold few frames must not cost a read each: a read takes at least 2 MB of them.
  if (g < kMinReadBytes) g = kMinReadBytes;
  if (g < s.bs) g = s.bs;
  if (g > 16777216) g = 16777216;
  perRead_ = uint32_t(g / s.bs);
  if (perRead_ == 0) perRead_ = 1;
  const DWORD error = pair_.Create(uint64_t(perRead_) * s.bs);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  segment_ = &s;
  position_ = lastEnd_ = 0;
  info_ = InfoState();
  *stickyError_ = 0;
  started_ = true;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void TFileReader_OKF::StopSegment() {
  if (!started_) return;
  pair_.Release();
  position_ = 0;
  started_ = false;
  segment_ = nullptr;
}

const Record& TFileReader_OKF::RecordOf(int item) const {
  const Item& it = segment_->items[size_t(item)];
  return parts_[it.part]->records[it.record];
}

void TFileReader_OKF::Locate(uint64_t q, int* item, uint32_t* block, uint32_t* offset) const {
  const std::vector<Item>& items = segment_->items;
  size_t lo = 0, hi = items.size();
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (items[mid].firstFrame <= q) lo = mid;
    else hi = mid;
  }
  const Record& r = RecordOf(int(lo));
  const uint64_t inRecord = q - items[lo].firstFrame;
  size_t blo = 0, bhi = r.blocks.size();
  while (bhi - blo > 1) {
    const size_t mid = blo + (bhi - blo) / 2;
    if (r.blocks[mid].before <= inRecord) blo = mid;
    else bhi = mid;
  }
  *item = int(lo);
  *block = uint32_t(blo);
  *offset = uint32_t(inRecord - r.blocks[blo].before);
}

// From a block of an item, the blocks that follow it in the segment as long as they all lie in
// the same part within K blocks of each other, in whatever order the index lists them. Blocks
// the segment skips between them are read too, while they cost no more than the blocks used plus
// 1 MB: items of one block, items listed backwards and sparse block tables do not cost a read per
// block, and a far block gets a read of its own.
Range TFileReader_OKF::RangeAt(int item, uint32_t block) const {
  const std::vector<Item>& items = segment_->items;
  const uint64_t bs = segment_->bs;
  const uint32_t part = items[size_t(item)].part;
  const Record* rec = &RecordOf(item);
  Range range;
  range.item = range.lastItem = item;
  range.first = range.lastBlock = block;
  uint32_t lo = rec->blocks[block].index, hi = lo;
  uint64_t used = 1;
  for (;;) {
    int i = range.lastItem;
    uint32_t b = range.lastBlock + 1;
    if (b >= rec->blocks.size()) {
      if (size_t(i) + 1 >= items.size() || items[size_t(i) + 1].part != part) break;
      ++i;
      b = 0;
      rec = &RecordOf(i);
    }
    const uint32_t index = rec->blocks[b].index;
    const uint32_t newLo = std::min(lo, index), newHi = std::max(hi, index);
    if (!SpanWorthReading(newLo, newHi, used + 1, perRead_, bs)) {
      range.cut = true;
      break;
    }
    lo = newLo;
    hi = newHi;
    range.lastItem = i;
    range.lastBlock = b;
    ++used;
  }
  range.start = lo;
  range.span = hi - lo + 1;
  range.blocks = uint32_t(used);
  return range;
}

Range TFileReader_OKF::RangeAfter(const Range& r) const {
  const uint32_t next = r.lastBlock + 1;
  if (next < RecordOf(r.lastItem).blocks.size()) return RangeAt(r.lastItem, next);
  const int item = r.lastItem + 1 < int(segment_->items.size()) ? r.lastItem + 1 : 0;
  return RangeAt(item, 0);
}

DWORD TFileReader_OKF::Issue(int buffer, const Range& r) {
  pair_.ranges[buffer] = r;
  return IssueSpan(buffer, PartOf(r.item), r.start, r.span);
}

// Starts the read of blocks start .. start + span - 1 of a part into a buffer.
DWORD TFileReader_OKF::IssueSpan(int buffer, const Part& p, uint32_t start, uint32_t span) {
  const uint32_t lastIndex = start + span - 1;
  const uint64_t length = lastIndex + 1 == p.h.blocks ? uint64_t(span - 1) * p.bs + uint64_t(p.h.lastPages) * kPage
                                                      : uint64_t(span) * p.bs;
  ReadBuffer& b = pair_.buffers[buffer];
  // The information area of a short last block lies beyond the file: it reads as zeros.
  const uint64_t bytes = uint64_t(span) * p.bs;
  if (length < bytes) memset(b.Memory() + length, 0, size_t(bytes - length));
  return b.Issue(p.file, okf::kHeaderBytes + uint64_t(start) * p.bs, DWORD(length), DWORD(length));
}

// The block after a block of the segment; after the last one, the first (looping).
void TFileReader_OKF::NextBlock(int* item, uint32_t* block) const {
  if (++*block >= RecordOf(*item).blocks.size()) {
    *block = 0;
    if (++*item >= int(segment_->items.size())) *item = 0;
  }
}

// Whether a call is read in file order (Gather) rather than through the buffers: when it wants
// more than the buffered range at the position holds, and either more blocks than the buffers
// hold at a time, or the order of the blocks cut that range short (under half of a read's
// blocks), as items listed across the file do.
bool TFileReader_OKF::ReadsInFileOrder(uint64_t want) const {
  int item;
  uint32_t block, offset;
  Locate(position_, &item, &block, &offset);
  const Range range = RangeAt(item, block);
  uint64_t frames = 0;
  for (uint32_t k = 0; k <= perRead_; ++k) {
    frames += RecordOf(item).blocks[block].frames - (k ? 0 : offset);
    if (frames >= want) return false;
    if (k + 1 == range.blocks && range.cut && range.blocks * 2 < perRead_) return true;
    NextBlock(&item, &block);
  }
  return true;
}

// Reads the frames of a call in file order, whatever order the index lists the blocks in: the
// blocks the call needs are taken in batches, sorted by their place in the file and read in
// spans of at most K blocks (skipping as RangeAt does), double-buffered, each block's frames
// going straight to their place in the output. The information follows the call's last two
// blocks, as if read one after the other; after a failed read, the last two blocks in place. The
// position moves on; *delivered counts the frames in place. 0 or the error of a read.
DWORD TFileReader_OKF::Gather(uint8_t* out, uint64_t want, DWORD* status, uint64_t* delivered) {
  const size_t capacity = size_t(std::min<uint64_t>(kGatherPieces, want));  // a block gives a frame or more
  std::unique_ptr<Piece[]> pieces(new (std::nothrow) Piece[capacity]);
  if (!pieces) return 0;  // the buffers of Read take it all
  pair_.Cancel();
  const uint64_t total = segment_->frames;
  const uint64_t bs = segment_->bs;
  int item;
  uint32_t block, offset;
  Locate(position_, &item, &block, &offset);
  DWORD error = 0;
  while (!error) {
    // The next batch, in the order of the output.
    const uint64_t from = *delivered;
    uint64_t to = from;
    size_t n = 0;
    while (n < capacity && to < want) {
      const Record& r = RecordOf(item);
      const uint32_t inBlock = uint32_t(std::min<uint64_t>(r.blocks[block].frames - offset, want - to));
      const Item& it = segment_->items[size_t(item)];
      pieces[n++] = {it.part, r.blocks[block].index, offset, inBlock, to};
      to += inBlock;
      offset = 0;
      NextBlock(&item, &block);  // looping, the segment starts again
    }
    if (n == 0) break;
    const uint64_t lastTo = pieces[n - 1].to, previousTo = n > 1 ? pieces[n - 2].to : to;
    InfoState last, previous = info_;
    std::sort(pieces.get(), pieces.get() + n, [](const Piece& a, const Piece& b) {
      return a.part != b.part ? a.part < b.part : a.index != b.index ? a.index < b.index : a.to < b.to;
    });
    auto spanEnd = [&](size_t begin) {
      size_t end = begin + 1;
      uint64_t used = 1;
      for (; end < n && pieces[end].part == pieces[begin].part; ++end) {
        if (pieces[end].index == pieces[end - 1].index) continue;
        if (!SpanWorthReading(pieces[begin].index, pieces[end].index, used + 1, perRead_, bs)) break;
        ++used;
      }
      return end;
    };
    auto issue = [&](int buffer, size_t begin, size_t end) {
      const Piece& first = pieces[begin];
      return IssueSpan(buffer, *parts_[first.part], first.index, pieces[end - 1].index - first.index + 1);
    };
    size_t begin = 0, end = spanEnd(0);
    int buffer = 0;
    error = issue(buffer, begin, end);
    while (!error && begin < n) {
      const size_t nextEnd = end < n ? spanEnd(end) : n;
      if (end < n) error = issue(1 - buffer, end, nextEnd);  // the next span is read meanwhile
      if (!error) error = pair_.buffers[buffer].Wait();
      if (error) break;
      const uint8_t* memory = pair_.buffers[buffer].Memory();
      for (size_t k = begin; k < end; ++k) {
        const Piece& q = pieces[k];
        const uint8_t* blockMemory = memory + uint64_t(q.index - pieces[begin].index) * bs;
        if (out)
          converter_(out + q.to * clientFrameBytes_, blockMemory + okf::kPrefixBytes + uint64_t(q.offset) * fileFrameBytes_,
                     q.frames);
        if (q.to == lastTo) last = InfoAt(blockMemory, q.offset + q.frames - 1);
        else if (q.to == previousTo) previous = InfoAt(blockMemory, q.offset + q.frames - 1);
      }
      begin = end;
      end = nextEnd;
      buffer = 1 - buffer;
    }
    if (error) {
      // What is in place is what comes before the first piece not read.
      for (size_t k = begin; k < n; ++k) to = std::min(to, pieces[k].to);
    }
    // Back in the order of the output: the parts are reported as far as the frames in place
    // reach, and the information follows the last of them.
    std::sort(pieces.get(), pieces.get() + n, [](const Piece& a, const Piece& b) { return a.to < b.to; });
    size_t taken = 0;
    while (taken < n && pieces[taken].to < to) ++taken;
    if (error && taken > 0) {
      // The buffers hold other blocks by now: the last block in place (and the one before it)
      // are read again. Where that fails too, the frames of this batch are not delivered.
      pair_.Cancel();
      auto infoOf = [&](const Piece& q, InfoState* into) {
        DWORD e = IssueSpan(0, *parts_[q.part], q.index, 1);
        if (!e) e = pair_.buffers[0].Wait();
        if (!e) *into = InfoAt(pair_.buffers[0].Memory(), q.offset + q.frames - 1);
        return e == 0;
      };
      previous = info_;
      if (!infoOf(pieces[taken - 1], &last) || (taken > 1 && !infoOf(pieces[taken - 2], &previous))) {
        to = from;
        taken = 0;
      }
    }
    for (size_t k = 0; k < taken; ++k) ReportPart(int(pieces[k].part), parts_[pieces[k].part]->path);
    if (!error || taken > 0) {
      *status = InfoChanges(previous, last);
      info_ = last;
    }
    *delivered = to;
    position_ += to - from;
    if (position_ >= total && owner_->Loop()) position_ %= total;
  }
  pair_.Cancel();
  return error;
}

// The information at frame k of a block (a kind without a value there becomes invalid).
InfoState TFileReader_OKF::InfoAt(const uint8_t* block, uint32_t k) const {
  const uint64_t bs = segment_->bs;
  okf::BlockPrefix prefix = okf::ParsePrefix(block);
  uint32_t frames = prefix.frames < fileFrameCapacity_ ? prefix.frames : fileFrameCapacity_;
  const uint64_t d = uint64_t(frames) * fileFrameBytes_;
  okf::TrackView tracks[okf::kTracks];
  okf::ReadTracks(block + okf::kPrefixBytes + d, size_t(bs - okf::kPrefixBytes - d), prefix.infoMask, tracks);
  InfoState info;
  for (uint32_t t = 0; t < okf::kTracks; ++t) {
    const uint32_t size = okf::TrackItemBytes(t);
    const int64_t i = okf::FindItem(tracks[t], size, k);
    if (i < 0) continue;
    const uint8_t* item = tracks[t].items + uint64_t(i) * size;
    info.valid[t] = true;
    switch (t) {
      case 0: {
        const uint32_t rate = FormatRate(segment_->entry.format);
        info.time = Load64(item + 8) + uint64_t(k - okf::ItemFrame(item)) * 10000000ull / rate;
        break;
      }
      case 1: info.frequency = Load64(item + 8); break;
      case 2:
        memcpy(info.rawCurve, item + 4, 32);
        for (int j = 0; j < 32; ++j) info.curve[j] = float(info.rawCurve[j]) * 0.5f;
        break;
      case 6:
        info.rawLevel = int16_t(Load16(item + 4));
        info.level = float(info.rawLevel) * 0.1f;
        break;
      default: info.bytes[t - 3] = item[4]; break;
    }
  }
  return info;
}

// The status flags of a read that moves the information from one state to the next: the time
// while it is valid, and every other kind whose value changed, appeared or went.
DWORD TFileReader_OKF::InfoChanges(const InfoState& before, const InfoState& after) {
  DWORD flags = after.valid[0] ? 1 : 0;
  for (uint32_t t = 1; t < okf::kTracks; ++t) {
    bool changed = after.valid[t] != before.valid[t];
    if (!changed && after.valid[t]) {
      switch (t) {
        case 1: changed = after.frequency != before.frequency; break;
        case 2: changed = memcmp(after.rawCurve, before.rawCurve, 32) != 0; break;
        case 6: changed = after.rawLevel != before.rawLevel; break;
        default: changed = after.bytes[t - 3] != before.bytes[t - 3]; break;
      }
    }
    if (changed) flags |= 1u << t;
  }
  return flags;
}

// Follows the information tracks of a block to frame k.
void TFileReader_OKF::UpdateInfo(const uint8_t* block, uint32_t k, DWORD* status) {
  const InfoState next = InfoAt(block, k);
  *status = InfoChanges(info_, next);
  info_ = next;
}

BOOL TFileReader_OKF::Read(void* buffer, DWORD frames, DWORD* done, DWORD* status) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const bool loop = owner_->Loop();
  const uint64_t total = segment_->frames;
  uint64_t want = 0;
  if (!BeginRead(out, frames, total, done, status, &want)) return FALSE;
  uint64_t delivered = 0;
  DWORD error = 0;
  if (ReadsInFileOrder(want)) error = Gather(out, want, status, &delivered);
  while (delivered < want && !error) {
    int item;
    uint32_t block, offset;
    Locate(position_, &item, &block, &offset);
    auto holds = [&](int i) {
      const Range& r = pair_.ranges[i];
      return pair_.buffers[i].Busy() && r.item >= 0 &&
             (item > r.item || (item == r.item && block >= r.first)) &&
             (item < r.lastItem || (item == r.lastItem && block <= r.lastBlock));
    };
    auto refill = [&](int used, int other) { return Issue(used, RangeAfter(pair_.ranges[other])); };
    auto restart = [&]() {
      const Range first = RangeAt(item, block);
      DWORD e = Issue(0, first);
      const Range next = RangeAfter(first);
      if (!e && !(next.item == first.item && next.first == first.first)) e = Issue(1, next);
      return e;
    };
    error = pair_.Select(holds, refill, restart);
    if (error) break;
    const Item& it = segment_->items[size_t(item)];
    ReportPart(int(it.part), parts_[it.part]->path);
    const Record& r = RecordOf(item);
    const uint8_t* blockMemory = pair_.Memory() + uint64_t(r.blocks[block].index - pair_.Held().start) * segment_->bs;
    const uint32_t inBlock = r.blocks[block].frames - offset;
    const uint64_t n = want - delivered < inBlock ? want - delivered : inBlock;
    if (out)
      converter_(out + delivered * clientFrameBytes_, blockMemory + okf::kPrefixBytes + uint64_t(offset) * fileFrameBytes_,
                 size_t(n));
    UpdateInfo(blockMemory, uint32_t(offset + n - 1), status);
    delivered += n;
    position_ += n;
    if (position_ >= total && loop) position_ = 0;
  }
  return EndRead(out, frames, delivered, error, position_ < total, done);
}

// ---- Information ----------------------------------------------------------------------------

LONG TFileReader_OKF::GetInfo(DWORD kind, void* buffer, DWORD* error) {
  *error = 0;
  if (kind >= okf::kTracks || !started_ || !info_.valid[kind]) return 0;
  switch (kind) {
    case 0: memcpy(buffer, &info_.time, 8); break;
    case 1: memcpy(buffer, &info_.frequency, 8); break;
    case 2: memcpy(buffer, info_.curve, 128); break;
    case 6: memcpy(buffer, &info_.level, 4); break;
    default: *static_cast<uint8_t*>(buffer) = info_.bytes[kind - 3]; break;
  }
  return 1;
}

LONG TFileReader_OKF::GetExtraInfo(float* points, DWORD count, DWORD* error) {
  *error = 0;
  if (!started_ || !info_.valid[2]) {
    memset(points, 0, size_t(count) * sizeof(float));
    return 0;
  }
  const float* p = info_.curve;
  if (count == 1) {
    points[0] = p[16];
    return 1;
  }
  const double step = 31.0 / double(count - 1);
  double x = 0;
  for (DWORD i = 0; i < count; ++i, x += step) {
    const int j = int(std::floor(x));
    if (j < 31) {
      const double f = x - j;
      points[i] = float(p[j] * (1 - f) + p[j + 1] * f);
    } else {
      points[i] = p[31];
    }
  }
  return 1;
}

}  // namespace

TFileReader* CreateOkfReader(ReaderOwner* owner) { return new (std::nothrow) TFileReader_OKF(owner); }

}  // namespace olkwave
