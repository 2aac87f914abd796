/*
 * Tests TmyWaveHeader's derived format fields and the two PCM writers and readers: what Init
 * computes, that the written file is a 48-byte header followed by the exact sample bytes, and that
 * readers refuse damaged or short files. Samples gives a repeatable byte pattern, and HeaderOf
 * overlays a file's first bytes on the header struct, leaving it zeroed when the file is shorter.
 */
#include "foundation/myWaveFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "unused_support.h"

namespace {

std::vector<uint8_t> Samples(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  // Bytes vary from one to the next (i = 7 gives 217 + 1 = 218 as a byte), so a misplaced or
  // repeated piece fails the memcmp.
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 31 + i / 7);
  return v;
}

TmyWaveHeader HeaderOf(const std::vector<uint8_t>& file) {
  TmyWaveHeader h{};
  if (file.size() >= sizeof h) memcpy(&h, file.data(), sizeof h);
  return h;
}

}  // namespace

TEST(WaveHeader, FormatFields) {
  struct Case { uint32_t rate; uint16_t channels, bits, align; uint32_t perSecond; };
  // blockAlign is channels × bits / 8 in integer division, so 12 bits mono gives 1; bytesPerSecond
  // is rate × blockAlign, e.g. 96000 × 18 = 1728000. riffSize 40 is the 48-byte header less 8 with
  // no data.
  const Case cases[] = {{44100, 2, 16, 4, 176400}, {8000, 1, 12, 1, 8000}, {48000, 1, 8, 1, 48000},
                        {96000, 6, 24, 18, 1728000}};
  for (const Case& c : cases) {
    TmyWaveHeader h;
    h.Init(c.rate, c.channels, c.bits);
    EXPECT_EQ(h.blockAlign, c.align);
    EXPECT_EQ(h.bytesPerSecond, c.perSecond);
    EXPECT_EQ(h.riffSize, 40u);
    EXPECT_EQ(h.dataSize, 0u);
    EXPECT_TRUE(h.IsValid());
  }
  TmyWaveHeader odd;
  // 1 × 4 / 8 is 0, so the header is invalid and SampleCount gives 0 instead of dividing by zero.
  odd.Init(8000, 1, 4);  // 4 bits: block align 0
  EXPECT_FALSE(odd.IsValid());
  EXPECT_EQ(odd.SampleCount(), 0u);
}

// Both writers, with sample data shorter than one block, exactly some blocks, and longer. The
// files are left for soxi and sox; here the header and the bytes are read back directly.
TEST(WaveFile, WritersLeaveTheFinalHeaderAndExactLength) {
  struct Case { const char* name; bool direct; uint32_t rate; uint16_t channels, bits; uint32_t bytes; };
  const Case cases[] = {
      {"wave_direct_short", true, 44100, 2, 16, 1000},    // all in the first block
      {"wave_direct_block", true, 8000, 1, 16, 4096 - 48},  // ends on a block
      {"wave_direct_long", true, 48000, 2, 16, 96000 + 4},
      {"wave_direct_empty", true, 22050, 1, 8, 0},
      {"wave_plain_short", false, 44100, 2, 16, 1000},
      {"wave_plain_long", false, 16000, 1, 16, 32002},
      {"wave_plain_empty", false, 8000, 1, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = OutPath(std::string(c.name) + ".wav");
    std::vector<uint8_t> samples = Samples(c.bytes);
    uint32_t frame = c.channels * c.bits / 8;
    if (c.direct) {
      // The last argument is a 12,288-byte buffer; 4096 − 48 fills exactly one 4096-byte block
      // together with the header.
      TmyWaveFilePCM w(path.c_str(), c.rate, c.channels, c.bits, 3 * 4096);
      ASSERT_TRUE(w.IsOpen());
      EXPECT_EQ(w.GetDataOffset(), 48u);
      // Uneven pieces, through both the chunked and the single write.
      for (uint32_t at = 0; at < c.bytes; at += 3333) {
        // Pieces of 3333 bytes with a shorter last one: 96004 bytes make 28 full pieces and 2680.
        uint32_t n = std::min<uint32_t>(3333, c.bytes - at);
        // The parity of the offset picks the call: 3333 is odd and goes asynchronously; 0 and 6666
        // go through WriteAll.
        ASSERT_EQ(at % 2 ? w.WriteAsync(n, samples.data() + at) >= 0
                         : w.WriteAll(samples.data() + at, n) == 1, true);
        // An asynchronous piece is finished before the next one starts.
        if (w.IsPending()) {
          ASSERT_GT(w.WaitForAsync(INFINITE), 0);
        }
      }
      EXPECT_EQ(w.GetDataSize(), c.bytes);
      // Whole frames only: 96004 bytes / 4 = 24001 samples.
      EXPECT_EQ(w.GetSampleCount(), c.bytes / frame);
    } else {
      TmyWaveFilePCM2 w(path.c_str(), c.rate, c.channels, c.bits);
      ASSERT_TRUE(w.IsOpen());
      for (uint32_t at = 0; at < c.bytes; at += 3333) {
        uint32_t n = std::min<uint32_t>(3333, c.bytes - at);
        w.Write(samples.data() + at, n);
      }
      EXPECT_EQ(w.GetDataSize(), c.bytes);
    }
    std::vector<uint8_t> file = ReadWhole(path);
    // No padding to a block: the file ends exactly where the samples end.
    ASSERT_EQ(file.size(), 48u + c.bytes);
    TmyWaveHeader h = HeaderOf(file);
    EXPECT_EQ(h.riffSize, 40u + c.bytes);
    EXPECT_EQ(h.dataSize, c.bytes);
    EXPECT_EQ(h.samplesPerSecond, c.rate);
    EXPECT_EQ(h.channels, c.channels);
    EXPECT_EQ(h.bitsPerSample, c.bits);
    EXPECT_EQ(h.filler[0], 0xDE);
    EXPECT_EQ(h.filler[1], 0xAD);
    EXPECT_EQ(memcmp(file.data() + 48, samples.data(), c.bytes), 0);
  }
}

TEST(WaveFile, ReadersTakeOnlyAValidHeader) {
  const std::string good = OutPath("wave_read_good.wav");
  { TmyWaveFilePCM2 w(good.c_str(), 44100, 2, 16); w.Write("12345678", 8); }
  const std::vector<uint8_t> bytes = ReadWhole(good);
  {
    TmyWaveFilePCM r(good.c_str(), 3 * 4096);
    ASSERT_TRUE(r.IsOpen());
    EXPECT_EQ(r.GetSampleRate(), 44100u);
    EXPECT_EQ(r.GetSampleCount(), 2u);
    char data[8];
    EXPECT_EQ(r.Read(data, 8), 8u);
    EXPECT_EQ(memcmp(data, "12345678", 8), 0);
    TmyWaveFilePCM2 r2(good.c_str());
    ASSERT_TRUE(r2.IsOpen());
    EXPECT_EQ(r2.GetDataSize(), 8u);
  }
  EXPECT_TRUE(ReadWhole(good) == bytes);  // readers write nothing back

  // A header with zero channels would divide by zero; a foreign or short file is refused.
  struct Case { const char* name; size_t offset; uint8_t value; size_t size; };
  // Each case damages a copy of the 56-byte file: zero channels, a wrong first tag byte, a changed
  // byte 20, or only 40 bytes, which is shorter than the header.
  const Case cases[] = {{"wave_bad_channels", 22, 0, 56}, {"wave_bad_riff", 0, 'X', 56},
                        {"wave_bad_tag", 20, 3, 56}, {"wave_short", 0, 'R', 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad(bytes.begin(), bytes.begin() + c.size);
    bad[c.offset] = c.value;
    // Channels is a 16-bit field, so its high byte is cleared as well.
    if (c.offset == 22) bad[23] = 0;
    const std::string path = OutPath(std::string(c.name) + ".wav");
    WriteWhole(path, bad);
    TmyWaveFilePCM r(path.c_str(), 3 * 4096);
    EXPECT_FALSE(r.IsOpen());
    // A refused reader reports no data and no samples.
    EXPECT_EQ(r.GetDataSize(), 0u);
    EXPECT_EQ(r.GetSampleCount(), 0u);
    TmyWaveFilePCM2 r2(path.c_str());
    EXPECT_FALSE(r2.IsOpen());
  }
}
