/*
 * Converts OKF header, block prefix and trailer records between structs and their little-endian
 * byte layout, and checks them against each other and against the file length. CheckGeometry and
 * IndexTailPlausible work from the header and file length alone and give the tail that
 * ParseTrailer then validates. When that index check fails, RebuildFromPrefixes reads the first
 * page of each block slot and RebuildIndex groups the plausible prefixes into segment entries in
 * ring order. The pack functions write the same offsets the parse functions read, and ReadTracks
 * and FindItem locate the information items stored after a block's samples.
 */
#include "core/okf_format.h"

#include <cstring>

#include "core/byte_order.h"
#include "core/sample_format.h"

namespace olkwave {
namespace okf {

void PackHeader(const Header& h, uint8_t page[kHeaderBytes]) {
  // Zeroing first leaves the gaps between fields (byte 11, 28..31, 60..63 and everything from 76)
  // as zeros.
  memset(page, 0, kHeaderBytes);
  Store32(page + 0, kMagic);
  Store32(page + 4, kConstant);
  Store16(page + 8, h.version);
  page[10] = h.exponent;
  Store32(page + 12, h.blocks);
  Store32(page + 16, h.ringPosition);
  Store32(page + 20, h.lastPages);
  Store32(page + 24, h.nextSegment);
  Store64(page + 32, h.updateTime);
  memcpy(page + 40, h.chain, 16);
  Store32(page + 56, h.ordinal);
  Store64(page + 64, h.trailerOffset);
  Store32(page + 72, h.trailerLength);
}

bool HasOkfMagic(const uint8_t* head, size_t bytes) {
  return bytes >= 8 && Load32(head) == kMagic && Load32(head + 4) == kConstant;
}

// Version and exponent are checked before the other fields are read, and out is written only on
// success, so a failed parse leaves the caller's header as it was.
uint32_t ParseHeader(const uint8_t* page, Header* out) {
  if (!HasOkfMagic(page, kHeaderBytes)) return kErrBadFormat;
  Header h;
  h.version = Load16(page + 8);
  h.exponent = page[10];
  if (h.version > kVersion || h.exponent > kMaxExponent) return kErrBadFormat;
  h.blocks = Load32(page + 12);
  h.ringPosition = Load32(page + 16);
  h.lastPages = Load32(page + 20);
  h.nextSegment = Load32(page + 24);
  h.updateTime = Load64(page + 32);
  memcpy(h.chain, page + 40, 16);
  h.ordinal = Load32(page + 56);
  h.trailerOffset = Load64(page + 64);
  h.trailerLength = Load32(page + 72);
  *out = h;
  return kErrSuccess;
}

bool ChainIsSet(const Header& h) {
  static const uint8_t zero[16] = {};
  // True when any of the 16 chain bytes is non-zero.
  return memcmp(h.chain, zero, 16) != 0;
}

uint64_t BlocksEnd(const Header& h) {
  // The last block is counted by its pages only. Example with exponent 4 (524288-byte blocks), B =
  // 3 and P = 2: 4096 + 2 x 524288 + 2 x 4096 = 1060864. The blocks > 0 test keeps B - 1 from
  // wrapping.
  const uint64_t full = h.blocks > 0 ? uint64_t(h.blocks - 1) * BlockBytes(h.exponent) : 0;
  return kHeaderBytes + full + uint64_t(h.lastPages) * kPage;
}

uint32_t CheckGeometry(const Header& h, uint64_t fileLength) {
  // The ring position must name an existing block; the only exception is an empty file at position
  // 0.
  if (!(h.ringPosition < h.blocks || (h.ringPosition == 0 && h.blocks == 0))) return kFileCorrupt;
  // A last block longer than a block would let BlocksEnd overlap the next block's place.
  if (uint64_t(h.lastPages) * kPage > BlockBytes(h.exponent)) return kFileCorrupt;
  // The file may extend past the blocks (the trailer follows them) but never end before them.
  if (fileLength < BlocksEnd(h)) return kFileCorrupt;
  return kErrSuccess;
}

void PackPrefix(const BlockPrefix& p, uint8_t* out) {
  memset(out, 0, kPrefixBytes);
  Store32(out + 0, p.segment);
  out[4] = p.kind;
  // The mask keeps the format to 42 bits, so of the 8 bytes written at offsets 5..12 the top ones
  // are zero; bytes 13..15 stay zero from the memset.
  Store64(out + 5, p.format & ((uint64_t(1) << 42) - 1));
  Store32(out + 16, p.parameter);
  Store32(out + 20, p.frames);
  Store32(out + 24, p.sampleBytes);
  Store32(out + 28, p.infoMask);
}

BlockPrefix ParsePrefix(const uint8_t* in) {
  BlockPrefix p;
  p.segment = Load32(in);
  p.kind = in[4];
  // All 8 bytes are loaded without the 42-bit mask, and PrefixPlausible then checks the result
  // with IsValidFileFormat.
  p.format = Load64(in + 5);
  p.parameter = Load32(in + 16);
  p.frames = Load32(in + 20);
  p.sampleBytes = Load32(in + 24);
  p.infoMask = Load32(in + 28);
  return p;
}

uint32_t FrameCapacity(uint64_t blockBytes, uint32_t frameBytes) {
  if (frameBytes == 0 || blockBytes <= kPrefixBytes) return 0;
  // Example: a 524288-byte block with 4-byte frames holds (524288 - 32) / 4 = 131064 frames; the
  // result saturates at 0xFFFFFFFF.
  const uint64_t n = (blockBytes - kPrefixBytes) / frameBytes;
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(n);
}

bool PrefixPlausible(const BlockPrefix& p, uint64_t blockBytes) {
  if (!IsValidFileFormat(p.format) || p.kind > 2 || p.infoMask > 0x7F || p.frames == 0) return false;
  const uint32_t frameBytes = FormatFrameBytes(p.format);
  // The product is formed in 64 bits, so it cannot wrap before it is compared with the 32-bit
  // sample byte count.
  return p.frames <= FrameCapacity(blockBytes, frameBytes) && uint64_t(p.frames) * frameBytes == p.sampleBytes;
}

uint32_t SegmentBlockCount(const SegmentEntry& s, uint32_t blocks) {
  // A run whose lastBlock is below firstBlock passes the ring end: first 6, last 1, B 8 give 1 + 8
  // - 6 + 1 = 4 blocks (6, 7, 0, 1).
  return s.lastBlock < s.firstBlock ? s.lastBlock + blocks - s.firstBlock + 1 : s.lastBlock - s.firstBlock + 1;
}

uint32_t TrailerLength(uint32_t segments, uint32_t blocks) {
  // Example: 2 segments and 10 blocks give 32 + 2 x 56 + 10 x 8 = 224 bytes.
  return kTrailerHeadBytes + kSegmentEntryBytes * segments + kBlockEntryBytes * blocks;
}

void PackTrailer(uint64_t updateTime, const std::vector<SegmentEntry>& segments,
                 const std::vector<BlockEntry>& blocks, std::vector<uint8_t>* out) {
  const uint32_t length = TrailerLength(uint32_t(segments.size()), uint32_t(blocks.size()));
  // The page padding and the unwritten gaps (head bytes 4..7 and 24..31, entry bytes 1..3, 28..31
  // and 52..55) stay zero from this assign.
  out->assign(size_t(RoundUpPage(length)), 0);
  uint8_t* t = out->data();
  Store32(t + 0, kTrailerMagic);
  Store64(t + 8, updateTime);
  Store32(t + 16, uint32_t(segments.size()));
  Store32(t + 20, uint32_t(blocks.size()));
  uint8_t* e = t + kTrailerHeadBytes;
  for (const SegmentEntry& s : segments) {
    e[0] = s.kind;
    Store32(e + 4, s.segment);
    Store64(e + 8, s.format);
    Store32(e + 16, s.parameter);
    Store32(e + 20, s.firstBlock);
    Store32(e + 24, s.lastBlock);
    Store64(e + 32, s.frames);
    Store64(e + 40, s.sampleBytes);
    Store32(e + 48, s.infoMask);
    e += kSegmentEntryBytes;
  }
  // Block entries follow all segment entries, one per block in block order, which is the order
  // ParseTrailer reads them in.
  for (const BlockEntry& b : blocks) {
    Store32(e, b.frames);
    Store32(e + 4, b.sampleBytes);
    e += kBlockEntryBytes;
  }
}

bool IndexTailPlausible(const Header& h, uint64_t fileLength, uint64_t* trailerOffset, uint64_t* tailLength) {
  if (h.blocks == 0 || CheckGeometry(h, fileLength) != kErrSuccess) return false;
  const uint64_t t = BlocksEnd(h);
  // This cannot underflow, because CheckGeometry has already required the file to reach BlocksEnd.
  const uint64_t tail = fileLength - t;
  const uint64_t b = h.blocks;
  if (tail == 0 || tail % kPage) return false;
  // The tail is bounded by the block count: with B = 100 it must lie between RoundUpPage(888) =
  // 4096 and RoundUpPage(6432) = 8192 bytes.
  if (tail < RoundUpPage(8 * b + 88) || tail > RoundUpPage(64 * b + 32)) return false;
  // The header's trailer must fit in the tail and start exactly where the blocks end.
  if (tail < h.trailerLength || h.trailerOffset != t) return false;
  *trailerOffset = t;
  *tailLength = tail;
  return true;
}

bool ParseTrailer(const Header& h, const uint8_t* tail, size_t tailBytes, std::vector<SegmentEntry>* segments,
                  std::vector<BlockEntry>* blocks) {
  if (tailBytes < kTrailerHeadBytes || tailBytes < h.trailerLength) return false;
  // The count at byte 16 is read only after the length test has guaranteed the 32-byte head.
  const uint32_t count = Load32(tail + 16);
  if (Load32(tail) != kTrailerMagic || Load32(tail + 20) != h.blocks) return false;
  // A trailer older than the header is rejected, and so is one with more segment entries than
  // blocks.
  if (Load64(tail + 8) < h.updateTime || count > h.blocks) return false;
  // Segment entries are 56 = 8 x 7 bytes and block entries 8 bytes, so the body must be 8 x (B + 7
  // x count): count 2 and B 10 need a trailerLength of 32 + 192 = 224. Because tailBytes is at
  // least trailerLength, this equality also keeps the entry loops below inside the buffer.
  if (h.trailerLength < kTrailerHeadBytes ||
      8 * (uint64_t(h.blocks) + 7 * uint64_t(count)) != uint64_t(h.trailerLength) - kTrailerHeadBytes)
    return false;
  std::vector<SegmentEntry> s(count);
  const uint8_t* e = tail + kTrailerHeadBytes;
  for (SegmentEntry& x : s) {
    x.kind = e[0];
    x.segment = Load32(e + 4);
    x.format = Load64(e + 8);
    x.parameter = Load32(e + 16);
    x.firstBlock = Load32(e + 20);
    x.lastBlock = Load32(e + 24);
    x.frames = Load64(e + 32);
    x.sampleBytes = Load64(e + 40);
    x.infoMask = Load32(e + 48);
    // Both ends must name existing blocks, which keeps SegmentBlockCount and the taken walk below
    // in range.
    if (x.firstBlock >= h.blocks || x.lastBlock >= h.blocks) return false;
    e += kSegmentEntryBytes;
  }
  // The segments of a recording never share a block: an index whose segments overlap (or name
  // more blocks than the file holds) was not made by a writer, and taking it would multiply the
  // block references.
  std::vector<bool> taken(h.blocks);
  for (const SegmentEntry& x : s) {
    const uint32_t n = SegmentBlockCount(x, h.blocks);
    // i steps through the ring and wraps at B, covering the same blocks that SegmentBlockCount
    // counts.
    for (uint32_t k = 0, i = x.firstBlock; k < n; ++k, i = i + 1 == h.blocks ? 0 : i + 1) {
      if (taken[i]) return false;
      taken[i] = true;
    }
  }
  std::vector<BlockEntry> b(h.blocks);
  for (BlockEntry& x : b) {
    x.frames = Load32(e);
    x.sampleBytes = Load32(e + 4);
    e += kBlockEntryBytes;
  }
  // The outputs are replaced only after every check has passed; a false return leaves them
  // untouched.
  segments->swap(s);
  blocks->swap(b);
  return true;
}

void RebuildIndex(const std::vector<BlockPrefix>& prefixes, const std::vector<bool>& plausible, uint32_t oldest,
                  std::vector<SegmentEntry>* segments, std::vector<BlockEntry>* blocks) {
  const uint32_t n = uint32_t(prefixes.size());
  segments->clear();
  // Every block starts with an empty entry, and only plausible blocks fill theirs.
  blocks->assign(n, BlockEntry());
  bool open = false;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = (oldest + k) % n;
    // An implausible block closes the open run, so the next plausible block starts a new entry
    // even when it carries the same segment number.
    if (!plausible[i]) {
      open = false;
      continue;
    }
    const BlockPrefix& p = prefixes[i];
    (*blocks)[i] = {p.frames, p.sampleBytes};
    SegmentEntry* last = open ? &segments->back() : nullptr;
    // A block joins the open entry only if segment, kind, format, parameter and info mask all
    // match; a change in any of them starts a new entry.
    if (last && last->segment == p.segment && last->kind == p.kind && last->format == p.format &&
        last->parameter == p.parameter && last->infoMask == p.infoMask) {
      // lastBlock can fall below firstBlock when the run passes the ring end, and
      // SegmentBlockCount counts that case.
      last->lastBlock = i;
    } else {
      SegmentEntry s;
      s.kind = p.kind;
      s.segment = p.segment;
      s.format = p.format;
      s.parameter = p.parameter;
      s.firstBlock = s.lastBlock = i;
      s.infoMask = p.infoMask;
      segments->push_back(s);
      last = &segments->back();
      open = true;
    }
    last->frames += p.frames;
    last->sampleBytes += p.sampleBytes;
  }
}

bool RebuildFromPrefixes(Header* h, uint64_t fileLength, const PageReader& read, std::vector<SegmentEntry>* segments,
                         std::vector<BlockEntry>* blocks) {
  const uint64_t bs = BlockBytes(h->exponent);
  std::vector<uint8_t> page(kPage);
  std::vector<BlockPrefix> prefixes;
  std::vector<bool> plausible;
  uint64_t lastPages = h->lastPages;
  // Block slots below the header's count are always recorded. Later slots are taken only while the
  // ring has not wrapped (ringPosition 0), a whole page of the slot lies in the file and its
  // prefix fits.
  for (uint32_t i = 0; i < 0xFFFFFFFFu; ++i) {
    const uint64_t at = kHeaderBytes + uint64_t(i) * bs;
    const bool counted = i < h->blocks;
    if (!counted && (h->ringPosition != 0 || at + kPage > fileLength)) break;
    // The placeholder keeps the vector index equal to the block number.
    if (at + kPage > fileLength) {  // counted, but not in the file (the geometry check failed)
      prefixes.push_back(BlockPrefix());
      plausible.push_back(false);
      continue;
    }
    if (!read(at, page.data())) return false;
    const BlockPrefix prefix = ParsePrefix(page.data());
    // These are the whole pages of this block present in the file: a full block, or for a cut-off
    // last block its remaining length rounded down to a page (10000 bytes left give 8192).
    const uint64_t onDisk = fileLength - at < bs ? (fileLength - at) / kPage * kPage : bs;
    const bool fits = PrefixPlausible(prefix, bs) && kPrefixBytes + uint64_t(prefix.sampleBytes) <= onDisk;
    if (!counted && !fits) break;
    prefixes.push_back(prefix);
    plausible.push_back(fits);
    // Only slots beyond the header's count change lastPages, so the last slot taken decides it.
    if (!counted) lastPages = onDisk / kPage;
  }
  h->blocks = uint32_t(prefixes.size());
  h->lastPages = h->blocks ? uint32_t(lastPages) : 0;
  // A ring position outside the new count falls back to block 0.
  if (h->ringPosition >= h->blocks) h->ringPosition = 0;
  // A segment started less than a second before the crash may be missing from the header's
  // count: the next segment must not take its number (it would be joined to it).
  for (size_t i = 0; i < prefixes.size(); ++i)
    if (plausible[i] && prefixes[i].segment >= h->nextSegment && prefixes[i].segment != 0xFFFFFFFFu)
      h->nextSegment = prefixes[i].segment + 1;
  // Grouping starts at the ring position, so the oldest block opens the first segment entry.
  RebuildIndex(prefixes, plausible, h->ringPosition, segments, blocks);
  return true;
}

uint32_t TrackItemBytes(uint32_t track) {
  static const uint32_t sizes[kTracks] = {16, 16, 36, 8, 8, 8, 8};
  // A track number of kTracks or more gives 0.
  return track < kTracks ? sizes[track] : 0;
}

void ReadTracks(const uint8_t* area, size_t areaBytes, uint32_t infoMask, TrackView out[kTracks]) {
  size_t at = 0;
  for (uint32_t t = 0; t < kTracks; ++t) {
    out[t] = TrackView();
    // A track absent from the mask takes no bytes; a present track is a 4-byte head whose first 2
    // bytes give the item count, followed by the items.
    if (!(infoMask & (1u << t))) continue;
    // With fewer than 4 bytes left, the track stays empty and at moves to the end, so every later
    // present track is empty as well.
    if (areaBytes - at < 4) {
      at = areaBytes;
      continue;
    }
    const uint32_t declared = Load16(area + at);
    const size_t room = (areaBytes - at - 4) / TrackItemBytes(t);
    // The declared count is cut to what fits: 100 bytes left for track 2 (36-byte items) hold (100
    // - 4) / 36 = 2 items, even when 5 are declared.
    const uint32_t count = declared < room ? declared : uint32_t(room);
    out[t].items = area + at + 4;
    out[t].count = count;
    at += 4 + size_t(count) * TrackItemBytes(t);
  }
}

// An item's first 4 bytes hold its frame.
uint32_t ItemFrame(const uint8_t* item) { return Load32(item); }

int64_t FindItem(const TrackView& t, uint32_t itemBytes, uint32_t k) {
  // When the frames ascend, the binary search keeps items[lo] at or before k: frames 0, 10, 20
  // with k = 15 give 1, and a k below the first frame gives -1.
  if (!t.items || t.count == 0 || ItemFrame(t.items) > k) return -1;
  uint32_t lo = 0, hi = t.count;  // items[lo].frame <= k; answer in [lo, hi)
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (ItemFrame(t.items + size_t(mid) * itemBytes) <= k) lo = mid;
    else hi = mid;
  }
  return lo;
}

}  // namespace okf
}  // namespace olkwave
