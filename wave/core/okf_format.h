// OKF recordings: a 4096-byte header, fixed-size blocks (prefix, samples, information tracks)
// and a trailer that indexes segments and blocks. Packing, parsing and the consistency checks
// shared by the writer and the reader. No Win32 here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "olkwave/olkwave_types.h"

namespace olkwave {
namespace okf {

constexpr uint32_t kMagic = 0x004B4C4F;  // "OLK\0"
constexpr uint32_t kConstant = 0x8D8518EA;
constexpr uint32_t kTrailerMagic = 0x18DE8FCE;
constexpr uint16_t kVersion = 0x0100;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kHeaderBytes = 4096;
constexpr uint32_t kPrefixBytes = 32;
constexpr uint32_t kSegmentEntryBytes = 56;
constexpr uint32_t kBlockEntryBytes = 8;
constexpr uint32_t kTrailerHeadBytes = 32;
constexpr uint8_t kWriterExponent = 4;  // 524288-byte blocks
constexpr uint8_t kMaxExponent = 6;
constexpr uint32_t kTracks = 7;
constexpr uint32_t kFileCorrupt = 1392;  // ERROR_FILE_CORRUPT

inline uint64_t BlockBytes(uint8_t exponent) { return uint64_t(1) << (15 + exponent); }
inline uint64_t RoundUpPage(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

struct Header {
  uint16_t version = kVersion;
  uint8_t exponent = kWriterExponent;
  uint32_t blocks = 0;        // B
  uint32_t ringPosition = 0;  // oldest block once a ring has wrapped
  uint32_t lastPages = 0;     // P: pages of block B-1
  uint32_t nextSegment = 0;
  uint64_t updateTime = 0;
  uint8_t chain[16] = {};
  uint32_t ordinal = 0;
  uint64_t trailerOffset = 0;
  uint32_t trailerLength = 0;
};

void PackHeader(const Header& h, uint8_t page[kHeaderBytes]);
// Magic and constant only (the recognition of a file).
bool HasOkfMagic(const uint8_t* head, size_t bytes);
// Magic, constant, version and exponent; kErrBadFormat when one fails.
uint32_t ParseHeader(const uint8_t* page, Header* out);
bool ChainIsSet(const Header& h);
// Where the blocks end: 4096 + (B-1) x bs + P x 4096 (4096 without blocks).
uint64_t BlocksEnd(const Header& h);
// Ring position and file length against the block count: 0 or kFileCorrupt.
uint32_t CheckGeometry(const Header& h, uint64_t fileLength);

struct BlockPrefix {
  uint32_t segment = 0;
  uint8_t kind = 0;
  TOlkWaveFormat format = 0;
  uint32_t parameter = 0;
  uint32_t frames = 0;
  uint32_t sampleBytes = 0;
  uint32_t infoMask = 0;
};
void PackPrefix(const BlockPrefix& p, uint8_t* out);
BlockPrefix ParsePrefix(const uint8_t* in);
// Frames that fit a block of the given length next to the prefix alone.
uint32_t FrameCapacity(uint64_t blockBytes, uint32_t frameBytes);
// A prefix that a writer could have produced for a block of blockBytes (format valid, counts
// consistent and inside the block, at least one frame).
bool PrefixPlausible(const BlockPrefix& p, uint64_t blockBytes);

struct SegmentEntry {
  uint8_t kind = 0;
  uint32_t segment = 0;
  TOlkWaveFormat format = 0;
  uint32_t parameter = 0;
  uint32_t firstBlock = 0, lastBlock = 0;
  uint64_t frames = 0, sampleBytes = 0;
  uint32_t infoMask = 0;
};
struct BlockEntry {
  uint32_t frames = 0, sampleBytes = 0;
};

// Blocks of a segment entry in a file of B blocks (the run may wrap through the ring end).
uint32_t SegmentBlockCount(const SegmentEntry& s, uint32_t blocks);

uint32_t TrailerLength(uint32_t segments, uint32_t blocks);
// Builds the trailer into out (resized to the length rounded up to a page, zero-padded).
void PackTrailer(uint64_t updateTime, const std::vector<SegmentEntry>& segments,
                 const std::vector<BlockEntry>& blocks, std::vector<uint8_t>* out);

// Index check, first half: from the header and the file length only. On success gives the
// trailer offset T and the tail length (the bytes to read for the second half).
bool IndexTailPlausible(const Header& h, uint64_t fileLength, uint64_t* trailerOffset, uint64_t* tailLength);
// Index check, second half: the trailer read from T. Fills the tables on success.
bool ParseTrailer(const Header& h, const uint8_t* tail, size_t tailBytes, std::vector<SegmentEntry>* segments,
                  std::vector<BlockEntry>* blocks);

// Rebuilds the index of a file whose trailer is missing or stale from its block prefixes, in
// ring order from `oldest`. A prefix that is not plausible ends a run and gets an empty entry.
void RebuildIndex(const std::vector<BlockPrefix>& prefixes, const std::vector<bool>& plausible, uint32_t oldest,
                  std::vector<SegmentEntry>* segments, std::vector<BlockEntry>* blocks);

// Reads one 4096-byte page of the file at a page-aligned offset; false when the read fails.
typedef std::function<bool(uint64_t offset, uint8_t* page)> PageReader;
// Index of a file that fails the index check: its blocks by their prefixes. Before a ring has
// wrapped, whole blocks after the header's count are taken too (the header on disk lags the
// blocks by up to a second), and h's block count and last-block pages are updated. False when
// a read fails.
bool RebuildFromPrefixes(Header* h, uint64_t fileLength, const PageReader& read, std::vector<SegmentEntry>* segments,
                         std::vector<BlockEntry>* blocks);

// Information tracks ------------------------------------------------------------------------

uint32_t TrackItemBytes(uint32_t track);  // 16, 16, 36, 8, 8, 8, 8

struct TrackView {
  const uint8_t* items = nullptr;  // null: the track has no value in this block
  uint32_t count = 0;
};
// Walks the information area of a block (the bytes after its samples) for its info mask.
void ReadTracks(const uint8_t* area, size_t areaBytes, uint32_t infoMask, TrackView out[kTracks]);
// Index of the last item whose frame is <= k, or -1.
int64_t FindItem(const TrackView& t, uint32_t itemBytes, uint32_t k);
uint32_t ItemFrame(const uint8_t* item);

}  // namespace okf
}  // namespace olkwave
