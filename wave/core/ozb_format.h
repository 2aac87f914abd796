// OZB recordings: a 256-byte header with a WAVEFORMATEXTENSIBLE description, then fixed-size
// blocks, each with its UTC start time, its counts, the samples and up to three change lists.
// Packing, parsing and the checks shared by the writer and the reader. No Win32 here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "olkwave/olkwave_types.h"

namespace olkwave {
namespace ozb {

constexpr size_t kHeaderBytes = 256;
constexpr size_t kMagicBytes = 18;
constexpr uint32_t kBlockBytes = 262144;  // written
constexpr uint32_t kMinBlockBytes = 4096;      // smaller blocks are not ours: every block
constexpr uint32_t kMaxBlockBytes = 16u << 20;  // costs an index entry; larger ones neither
constexpr uint32_t kEndMark = 0xA3B40CF2;
constexpr uint32_t kBlockHeaderBytes = 20;
constexpr uint32_t kItemBytes = 12;
constexpr uint8_t kNoKind = 255;

bool HasOzbMagic(const uint8_t* head, size_t bytes);

struct Header {
  uint32_t blockSize = kBlockBytes;
  uint32_t blocks = 0;
  uint32_t listMask = 0;  // bit 0 level, 1 frequency, 2 byte
  uint64_t totalFrames = 0;
  uint32_t firstBlock = 0, lastBlock = 0;
  uint32_t durationSeconds = 0;
  TOlkWaveFormat format = 0;
  uint8_t kind = kNoKind;
  uint32_t parameter = 0;
  bool endMark = false;
};

// Writes the whole header, the wave format description included.
void PackHeader(const Header& h, uint8_t out[kHeaderBytes]);
// Parses the fields after the magic (checked by the caller). Returns 0, kErrNotSupported for
// a wave format outside the accepted set.
uint32_t ParseHeader(const uint8_t in[kHeaderBytes], Header* out);
// The 18 bytes of WAVEFORMATEX at offset 60 (tag .. extension size): what an append compares.
constexpr size_t kWaveFormatOffset = 60;
constexpr size_t kWaveFormatCompared = 18;

// Count words of a block as a reader sizes them: 4 per set bit 0-6 of the list mask.
uint32_t ReaderCountBytes(uint32_t listMask);
// A block size a reader can index (room for the block header and count words, at least a
// page, bounded).
bool BlockSizeUsable(uint32_t blockSize, uint32_t listMask);

struct BlockHeader {
  uint32_t timeOfDay = 0;  // ms since midnight UTC
  uint32_t day = 0;        // 0001-01-01 = 1
  uint32_t durationMs = 0;
  uint32_t frames = 0;
  uint32_t sampleBytes = 0;
};
void PackBlockHeader(const BlockHeader& b, uint8_t* out);
BlockHeader ParseBlockHeader(const uint8_t* in);
// The counts fit a block of this size after the header and count words.
bool BlockCountsFit(const BlockHeader& b, uint32_t blockSize, uint32_t countBytes, uint32_t frameBytes);

void FileTimeToDay(uint64_t fileTime, uint32_t* day, uint32_t* milliseconds);
uint64_t DayToFileTime(uint32_t day, uint32_t milliseconds);

// Level list value: 0 (-140 dB or below) .. 120 (0 dB or above), from tenths of a dB.
uint32_t LevelListValue(int32_t tenths);

}  // namespace ozb
}  // namespace olkwave
