// OZB layout code (runs natively under the sanitizers): times, levels, the wave formats a
// reader accepts and the block sizes it can index.
#include <gtest/gtest.h>

#include <cstring>

#include "core/byte_order.h"
#include "core/ozb_format.h"
#include "core/sample_format.h"

using namespace olkwave;

// Times travel as 100 ns file-time ticks and come back as a day number plus milliseconds of that
// day.
TEST(OzbFormat, DayNumbersAndLevels) {
  uint32_t day = 0, ms = 0;
  ozb::FileTimeToDay(0, &day, &ms);
  EXPECT_EQ(day, 584389u);  // 1601-01-01
  // The extra 5 ticks are below a millisecond, so they are dropped and ms stays exactly at noon
  // (43200000).
  ozb::FileTimeToDay(94353120000000000ull + 864000000000ull / 2 + 5, &day, &ms);
  EXPECT_EQ(day, 693594u);  // 1899-12-30, noon
  EXPECT_EQ(ms, 43200000u);
  EXPECT_EQ(ozb::DayToFileTime(693594, 43200000), 94353120000000000ull + 864000000000ull / 2);
  // Tenths outside -1400..0 clamp to 0 or 120, and -1 gives 119, so a value just under zero does
  // not round up to the top.
  const struct { int32_t tenths; uint32_t value; } levels[] = {{-1500, 0}, {-1400, 0}, {-700, 60}, {0, 120}, {30, 120}, {-1, 119}};
  for (const auto& l : levels) EXPECT_EQ(ozb::LevelListValue(l.tenths), l.value) << l.tenths;
}

TEST(OzbFormat, WaveFormatsWrittenAndAccepted) {
  struct Written { TOlkWaveFormat format; uint16_t tag, extension; };
  // Each entry pairs a format with the tag and extension size expected at offsets 60 and 76:
  // 16-bit integer is tag 1 with no extension, 24- and 32-bit integer use 0xFFFE with a 22-byte
  // extension, and float uses tag 3.
  const Written written[] = {
      {MakeFormat(false, 2, 16, 48000), 1, 0},
      {MakeFormat(false, 1, 24, 44100), 0xFFFE, 22},
      {MakeFormat(false, 2, 32, 8000), 0xFFFE, 22},
      {MakeFormat(true, 2, 32, 48000), 3, 0},
  };
  for (const Written& w : written) {
    ozb::Header h;
    h.format = w.format;
    h.kind = 2;
    uint8_t raw[ozb::kHeaderBytes];
    ozb::PackHeader(h, raw);
    EXPECT_EQ(Load16(raw + 60), w.tag);
    EXPECT_EQ(Load16(raw + 76), w.extension);
    ozb::Header back;
    ASSERT_EQ(ozb::ParseHeader(raw, &back), 0u);
    EXPECT_EQ(back.format, w.format);
    EXPECT_EQ(back.kind, 2);
    EXPECT_TRUE(back.endMark);
  }
  ozb::Header h;
  h.format = MakeFormat(false, 2, 24, 48000);
  uint8_t good[ozb::kHeaderBytes];
  ozb::PackHeader(h, good);
  struct Refused { const char* what; size_t at; uint32_t value, bytes; };
  // Each case overwrites one field of an otherwise accepted 24-bit stereo header, at byte offset
  // `at` with width `bytes`.
  const Refused refused[] = {
      {"tag 2", 60, 2, 2},           {"3 channels", 62, 3, 2},   {"rate 0", 64, 0, 4},
      {"20 bits", 74, 20, 2},        {"extension 0", 76, 0, 2}, {"valid bits", 78, 16, 2},
      {"channel mask", 80, 3, 4},    {"other sub-format", 84, 9, 1},
  };
  for (const Refused& r : refused) {
    uint8_t raw[ozb::kHeaderBytes];
    memcpy(raw, good, sizeof raw);
    // The width picks a single byte, Store16 or Store32, so neighbouring fields stay as PackHeader
    // wrote them.
    if (r.bytes == 1) raw[r.at] = uint8_t(r.value);
    else if (r.bytes == 2) Store16(raw + r.at, r.value);
    else Store32(raw + r.at, r.value);
    ozb::Header out;
    EXPECT_EQ(ozb::ParseHeader(raw, &out), uint32_t(kErrNotSupported)) << r.what;
  }
}

TEST(OzbFormat, BlockSizesAndCounts) {
  EXPECT_FALSE(ozb::BlockSizeUsable(0, 0));
  EXPECT_FALSE(ozb::BlockSizeUsable(20, 0));
  EXPECT_FALSE(ozb::BlockSizeUsable(24, 0));  // room for a frame, but smaller than a page
  EXPECT_FALSE(ozb::BlockSizeUsable(4095, 0));
  EXPECT_TRUE(ozb::BlockSizeUsable(4096, 0x7));
  EXPECT_FALSE(ozb::BlockSizeUsable(ozb::kMaxBlockBytes + 1, 0));
  EXPECT_EQ(ozb::ReaderCountBytes(0x7F), 28u);
  ozb::BlockHeader b;
  // Fills a 262144-byte block exactly: (262144 - 20 - 8) / 4 = 65529 frames of 4 bytes.
  b.frames = (262144 - 20 - 8) / 4;
  b.sampleBytes = b.frames * 4;
  EXPECT_TRUE(ozb::BlockCountsFit(b, 262144, 8, 4));
  // One frame more needs 4 bytes beyond the block, so the counts no longer fit.
  b.frames++;
  EXPECT_FALSE(ozb::BlockCountsFit(b, 262144, 8, 4));
  EXPECT_FALSE(ozb::BlockCountsFit(b, 16, 8, 4));  // no room computation below zero
}
