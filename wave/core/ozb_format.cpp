/*
 * Encodes and decodes the fixed 256-byte file header and the 20-byte block headers, and checks
 * their values. ParseHeader expects the caller to have checked the magic with HasOzbMagic first.
 * It rebuilds the sample format only from the WAVEFORMATEX bytes and rejects anything outside 16,
 * 24 or 32 bits, mono or stereo. BlockSizeUsable and BlockCountsFit bound a block before its
 * counts are trusted. The day and level helpers convert values stored in block headers and level
 * lists.
 */
#include "core/ozb_format.h"

#include <cstring>

#include "core/byte_order.h"
#include "core/sample_format.h"
#include "core/wav_header.h"

namespace olkwave {
namespace ozb {

namespace {

const char kMagic[kMagicBytes + 1] = "Ostrevan Wave File";
// One day in 100 ns units: 86400 seconds times 10^7.
constexpr uint64_t kDay100ns = 864000000000ull;
constexpr uint32_t kDayOf1601 = 584389;

}  // namespace

bool HasOzbMagic(const uint8_t* head, size_t bytes) {
  return bytes >= kMagicBytes && memcmp(head, kMagic, kMagicBytes) == 0;
}

void PackHeader(const Header& h, uint8_t out[kHeaderBytes]) {
  // Zeroing first leaves every byte the stores below skip, such as the gaps between fields, at
  // zero.
  memset(out, 0, kHeaderBytes);
  memcpy(out, kMagic, kMagicBytes);
  Store16(out + 18, 0x0016);
  Store32(out + 20, h.blockSize);
  Store32(out + 24, h.blocks);
  Store32(out + 28, h.listMask);
  Store64(out + 32, h.totalFrames);
  Store32(out + 40, h.firstBlock);
  Store32(out + 44, h.lastBlock);
  Store32(out + 48, h.durationSeconds);
  // Rate, bits and channels are also written here, beside the wave format at kWaveFormatOffset;
  // ParseHeader reads only the wave format.
  Store32(out + 52, FormatRate(h.format));
  Store16(out + 56, FormatBits(h.format));
  Store16(out + 58, FormatChannels(h.format));
  PackWaveFormat(h.format, out + kWaveFormatOffset);
  out[247] = h.kind;
  Store32(out + 248, h.parameter);
  Store32(out + 252, kEndMark);
}

uint32_t ParseHeader(const uint8_t in[kHeaderBytes], Header* out) {
  // The fields go into a local Header and *out is assigned only on success, so a rejected format
  // leaves the caller's Header unchanged.
  Header h;
  h.blockSize = Load32(in + 20);
  h.blocks = Load32(in + 24);
  h.listMask = Load32(in + 28);
  h.totalFrames = Load64(in + 32);
  h.firstBlock = Load32(in + 40);
  h.lastBlock = Load32(in + 44);
  h.durationSeconds = Load32(in + 48);
  h.parameter = Load32(in + 248);
  h.endMark = Load32(in + 252) == kEndMark;
  // The kind byte is used only when the end mark matches; otherwise the kind reads as kNoKind.
  h.kind = h.endMark ? in[247] : kNoKind;

  const uint8_t* w = in + kWaveFormatOffset;
  // WAVEFORMATEX layout: tag at 0, channels at 2, rate at 4, bits per sample at 14.
  const uint32_t tag = Load16(w), channels = Load16(w + 2), rate = Load32(w + 4);
  const uint32_t bits = Load16(w + 14);
  if (tag != 1 && tag != 3 && tag != 0xFFFE) return kErrNotSupported;
  if (channels != 1 && channels != 2) return kErrNotSupported;
  // 0x3FFFFFFF is the largest rate the 30-bit rate field built by MakeFormat can hold.
  if (rate == 0 || rate > 0x3FFFFFFF) return kErrNotSupported;
  if (bits != 16 && bits != 24 && bits != 32) return kErrNotSupported;
  if (tag == 3 && bits != 32) return kErrNotSupported;
  bool isFloat = tag == 3;
  if (tag == 0xFFFE) {
    if (!ParseExtensibleFormat(w, bits, &isFloat)) return kErrNotSupported;
    if (isFloat && bits != 32) return kErrNotSupported;
  }
  h.format = MakeFormat(isFloat, channels, bits, rate);
  *out = h;
  return kErrSuccess;
}

uint32_t ReaderCountBytes(uint32_t listMask) {
  uint32_t n = 0;
  // Only bits 0 to 6 count: mask 0b101 has two set bits and gives 8 bytes.
  for (uint32_t b = 0; b < 7; ++b) n += (listMask >> b) & 1;
  return 4 * n;
}

bool BlockSizeUsable(uint32_t blockSize, uint32_t listMask) {
  // Example: 262144 bytes with mask 7 needs more than 20 + 12 = 32 bytes and passes both bounds.
  return blockSize > kBlockHeaderBytes + ReaderCountBytes(listMask) && blockSize >= kMinBlockBytes &&
         blockSize <= kMaxBlockBytes;
}

void PackBlockHeader(const BlockHeader& b, uint8_t* out) {
  Store32(out + 0, b.timeOfDay);
  Store32(out + 4, b.day);
  Store32(out + 8, b.durationMs);
  Store32(out + 12, b.frames);
  Store32(out + 16, b.sampleBytes);
}

BlockHeader ParseBlockHeader(const uint8_t* in) {
  BlockHeader b;
  b.timeOfDay = Load32(in);
  b.day = Load32(in + 4);
  b.durationMs = Load32(in + 8);
  b.frames = Load32(in + 12);
  b.sampleBytes = Load32(in + 16);
  return b;
}

bool BlockCountsFit(const BlockHeader& b, uint32_t blockSize, uint32_t countBytes, uint32_t frameBytes) {
  if (frameBytes == 0 || blockSize < kBlockHeaderBytes + countBytes) return false;
  const uint32_t room = blockSize - kBlockHeaderBytes - countBytes;
  // Example: block 262144, count bytes 12, frame bytes 4 gives room 262112, so at most 65528
  // frames.
  return b.frames <= room / frameBytes && b.sampleBytes <= room;
}

void FileTimeToDay(uint64_t fileTime, uint32_t* day, uint32_t* milliseconds) {
  *day = uint32_t(fileTime / kDay100ns) + kDayOf1601;
  *milliseconds = uint32_t((fileTime % kDay100ns) / 10000);
}

uint64_t DayToFileTime(uint32_t day, uint32_t milliseconds) {
  // Days before the offset have no FILETIME and give 0.
  if (day < kDayOf1601) return 0;
  return (uint64_t(day - kDayOf1601) * 86400000ull + milliseconds) * 10000ull;
}

uint32_t LevelListValue(int32_t tenths) {
  // Clamped to -1400..0, then scaled: -700 tenths gives 700 * 120 / 1400 = 60.
  const int32_t c = tenths < -1400 ? -1400 : tenths > 0 ? 0 : tenths;
  return uint32_t((c + 1400) * 120 / 1400);
}

}  // namespace ozb
}  // namespace olkwave
