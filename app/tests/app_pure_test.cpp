// Tables, checksums, digests and spectrum handlers of the application core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/spectrum.h"
#include "core/rtp_formats.h"
#include "core/server_password.h"
#include "core/streams_config.h"
#include "frame/library.h"
#include "frame/probe_guard.h"

namespace {

// Used to build the test tones and carriers.
constexpr double kPi = 3.14159265358979323846;

// For both switch values the default table has kChannelCount rows, only row 0 active, and
// streaming enabled only in row 0 and only when the switch is on; ports count up with the channel,
// from 5001 to 5099.
TEST(StreamsTable, DefaultTableFollowsStreamingSwitch) {
  for (bool streaming : {false, true}) {
    StreamsConfigTable* t = NewDefaultStreamsTable(streaming);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, kChannelCount);
    EXPECT_EQ(t->items[0].active, 1);
    EXPECT_EQ(t->items[0].streamEnabled, streaming ? 1 : 0);
    for (uint32_t i = 1; i < kChannelCount; ++i) {
      EXPECT_EQ(t->items[i].active, 0) << i;
      EXPECT_EQ(t->items[i].streamEnabled, 0) << i;
    }
    EXPECT_STREQ(t->items[0].address, "239.1.1.174:5001");
    EXPECT_STREQ(t->items[98].address, "239.1.1.174:5099");
    FreeListMessage(&t);
  }
  // The sizes of 99 rows and of none; zero rows are sized as one.
  EXPECT_EQ(ListMessageSize<StreamConfigRow>(99), 25942u);
  EXPECT_EQ(ListMessageSize<StreamConfigRow>(0), 266u);  // room for one row
}

// The checksum can be fed in pieces: the result of the first 10 bytes is the seed for the other
// 290 and gives the whole-buffer result. Flipping one bit at the first, second, middle or last
// byte changes the result.
TEST(StreamsTable, ChecksumFeedsInPiecesAndSeesEveryByte) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  const uint32_t whole = StreamsChecksum(0, data.data(), 300);
  EXPECT_EQ(StreamsChecksum(StreamsChecksum(0, data.data(), 10), data.data() + 10, 290), whole);
  // One zero byte from 0: rotl(0xFFFFFFFF, 1) ^ M.
  const uint8_t zero = 0;
  EXPECT_EQ(StreamsChecksum(0, &zero, 1), 0xFFFFFFFFu ^ kStreamsChecksumMask);
  for (size_t i : {size_t(0), size_t(1), size_t(150), size_t(299)}) {
    std::vector<uint8_t> changed = data;
    changed[i] ^= 1;
    EXPECT_NE(StreamsChecksum(0, changed.data(), 300), whole) << i;
  }
}

// An address filled to the whole field gets a zero written into its last byte.
TEST(StreamsTable, AddressesAreTerminatedInsideTheirFields) {
  StreamsConfigTable* t = NewDefaultStreamsTable(false);
  std::memset(t->items[5].address, 'x', kStreamAddressSize);
  TerminateStreamAddresses(t);
  EXPECT_EQ(std::strlen(t->items[5].address), kStreamAddressSize - 1);
  FreeListMessage(&t);
}

// Each call with true frees the table, so two calls leave none, whatever earlier tests did.
TEST(RtpFormats, FixedTableCreatedOnFirstUseAndFreedOnRequest) {
  GetRtpAudioFormats(true);  // whatever a previous test left
  GetRtpAudioFormats(true);
  // Free on a missing table creates it.
  RtpAudioFormatTable* t = GetRtpAudioFormats(true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, 2u);
  EXPECT_EQ(ListMessageSize<RtpAudioFormat>(t->count), 86u);
  EXPECT_EQ(t->items[0].payloadType, 0);
  EXPECT_STREQ(t->items[0].name, "G.711 PCMU");
  EXPECT_EQ(t->items[1].payloadType, 8);
  EXPECT_STREQ(t->items[1].name, "G.711 PCMA");
  // Without the free flag the existing table is returned, not a new one.
  EXPECT_EQ(GetRtpAudioFormats(false), t);
  EXPECT_EQ(FindRtpAudioFormat(8), &t->items[1]);
  // The lookup is by payload type and gives null for a type that is not in the table.
  EXPECT_EQ(FindRtpAudioFormat(3), nullptr);
  // Freeing an existing table returns null.
  EXPECT_EQ(GetRtpAudioFormats(true), nullptr);
}

// Prints the five state words as 8 hex digits each, high byte first: 40 characters plus a
// terminator in 41.
std::string Sha1Hex(const std::string& text) {
  uint32_t state[5];
  Sha1(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), state);
  char hex[41];
  for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", state[i]);
  return hex;
}

// Known inputs: the empty text, three characters, a 56-character input that needs a second block,
// and 1000 characters spread over many blocks.
TEST(ServerPassword, Sha1MatchesPublishedVectors) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha1Hex(c.text), c.digest) << c.text.size();
}

TEST(ServerPassword, DigestIsSaltedWithWordsStoredLowByteFirst) {
  // SHA-1 of "o#p38rkn#VrK" (Python hashlib), each state word byte-reversed.
  const uint8_t expected[20] = {0x32, 0xDA, 0xCF, 0xB9, 0x82, 0xE9, 0x18, 0xD2, 0x5C, 0x97,
                                0x34, 0x47, 0xCD, 0xE2, 0xC3, 0xC7, 0xB3, 0x20, 0xB7, 0x66};
  uint8_t digest[20] = {};
  ASSERT_TRUE(HashServerPassword(digest, 20, "p38rkn"));
  EXPECT_EQ(std::memcmp(digest, expected, 20), 0);
  // 251 characters are accepted and 252 refused.
  EXPECT_FALSE(HashServerPassword(digest, 20, std::string(252, 'p').c_str()));
  EXPECT_TRUE(HashServerPassword(digest, 20, std::string(251, 'p').c_str()));
}

// --- spectrum handlers

uint32_t g_now = 0;
// Replaces the tick source, so the time windows of the mean classes advance only when a test moves
// g_now.
uint32_t FakeTick() { return g_now; }

class SpectrumTest : public ::testing::Test {
 protected:
  // The library is attached once for the suite; each test makes its own FFT object, which must be
  // created with result 0, and releases it in TearDown.
  static void SetUpTestSuite() { olkdsp::AttachLibrary(olkdsp::GuardedProbe); }
  void SetUp() override {
    SetTickSource(&FakeTick);
    g_now = 1000;
    ASSERT_EQ(olkdsp::CreateObject(2, reinterpret_cast<void**>(&fft_)), 0u);
    fft_->SetWindowType(4);
  }
  void TearDown() override {
    SetTickSource(nullptr);
    fft_->Release();
  }
  IOlkDspFft* fft_ = nullptr;
};

// With a 100 ms window: 10 at 1000 and 20 at 1050 give a mean of 15. At 1110 the first entry is
// too old, so 20 and 30 give 25. Reset empties the window.
TEST_F(SpectrumTest, ScalarMeanDropsEntriesOlderThanTheWindow) {
  TimeWindowMean mean;
  mean.SetWindow(100);
  mean.Add(10);
  g_now += 50;
  mean.Add(20);
  EXPECT_DOUBLE_EQ(mean.GetMean(), 15);
  g_now += 60;  // the first entry is 110 ms old
  mean.Add(30);
  EXPECT_DOUBLE_EQ(mean.GetMean(), 25);
  mean.Reset();
  mean.Add(4);
  EXPECT_DOUBLE_EQ(mean.GetMean(), 4);
}

// A zero window still averages entries with the same tick: (1 + 3) / 2 = 2 and (-10 − 20) / 2 =
// -15. One tick later only the new entry is left.
TEST_F(SpectrumTest, ZeroWindowAveragesOnlyWithinOneMillisecond) {
  TimeWindowVectorMean mean;
  mean.SetWindow(0);
  mean.Init(2);
  const float a[2] = {1, -10}, b[2] = {3, -20}, c[2] = {7, 0};
  mean.Add(a);
  mean.Add(b);
  EXPECT_FLOAT_EQ(mean.GetValues()[0], 2);
  EXPECT_FLOAT_EQ(mean.GetValues()[1], -15);
  g_now += 1;
  mean.Add(c);
  EXPECT_EQ(mean.GetEntryCount(), 1u);
  EXPECT_FLOAT_EQ(mean.GetValues()[0], 7);
}

// A sine of amplitude 0.5. The start offset continues the phase from the previous block, so
// consecutive blocks join into one tone.
std::vector<float> Tone(uint32_t count, double hz, uint32_t rate, uint32_t start = 0) {
  std::vector<float> v(count);
  for (uint32_t i = 0; i < count; ++i) v[i] = float(0.5 * std::sin(2 * kPi * hz * (start + i) / rate));
  return v;
}

// Returns the first index of the largest value.
uint32_t PeakBin(const float* values, uint32_t count) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < count; ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

// Each push adds 2432 frames. The window reports full on the fifth push and not before.
TEST_F(SpectrumTest, AudioWindowIsFullFromTheFifthFiftyMillisecondBlock) {
  CbkAudioFftHandler audio(fft_);
  audio.SetMeanWindow(0);
  fft_->SetDbFloor(-150);
  ASSERT_TRUE(audio.Configure(48000, 1, 4, 8192));
  for (int block = 1; block <= 5; ++block) {
    const std::vector<float> samples = Tone(2432, 1000, 48000, (block - 1) * 2432);
    audio.Push(samples.data(), 2432);
    EXPECT_EQ(audio.IsWindowFull(), block == 5) << block;
  }
  // 1000 Hz at 48000 Hz over 8192 points: bin 170.7.
  const uint32_t peak = PeakBin(audio.GetMeanValues(), 4096);
  // 1000 × 8192 / 48000 = 170.67, so the peak may land in either neighbouring bin.
  EXPECT_TRUE(peak == 170 || peak == 171) << peak;
  // A new configuration starts counting again and shows nothing of the old samples.
  ASSERT_TRUE(audio.Configure(48000, 1, 4, 8192));
  EXPECT_FALSE(audio.IsWindowFull());
  const float silence[64] = {};
  audio.Push(silence, 64);
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_LE(audio.GetMeanValues()[i], -149.0f) << i;
}

// One push of 16384 frames, with the tone in its first 8192, must show the tone; this checks that
// the window was taken from the first frames of the block.
TEST_F(SpectrumTest, LongBlockFillsTheWindowWithItsFirstFrames) {
  CbkAudioFftHandler audio(fft_);
  audio.SetMeanWindow(0);
  ASSERT_TRUE(audio.Configure(48000, 1, 4, 8192));
  // 8192 frames of 3 kHz, then 8192 frames of silence: only the tone may be seen.
  std::vector<float> block = Tone(8192, 3000, 48000);
  block.resize(16384, 0.0f);
  audio.Push(block.data(), 16384);
  const uint32_t peak = PeakBin(audio.GetMeanValues(), 4096);
  // 3000 × 8192 / 48000 = 512 exactly.
  EXPECT_EQ(peak, 512u);  // 3000 x 8192 / 48000
  audio.Push(block.data(), 16);
  EXPECT_TRUE(audio.IsWindowFull());
}

// 131072 points give 65536 bins.
TEST_F(SpectrumTest, AdcSpectrumRefusesShortSnapshotsAndAddsOffsets) {
  AdcFftHandler adc(fft_);
  adc.SetMeanWindow(0);
  fft_->SetDbFloor(-160);
  ASSERT_TRUE(adc.Configure(50000000, 200000000, 100000000, 131072, 131072));
  EXPECT_EQ(adc.GetBinCount(), 65536u);
  EXPECT_EQ(adc.BinIndex(131072), 65536u);
  EXPECT_EQ(adc.GetFirstDisplayedBin(), 0u);
  // A carrier at 25 MHz of the 200 MHz ADC: bin 16384.
  std::vector<int16_t> snapshot(131072);
  for (uint32_t i = 0; i < snapshot.size(); ++i)
    snapshot[i] = int16_t(8000 * std::sin(2 * kPi * 25e6 * i / 200e6));
  // A snapshot one sample short of the configured 131072 is refused.
  EXPECT_FALSE(adc.Process(snapshot.data(), 131071));
  ASSERT_TRUE(adc.Process(snapshot.data(), 131072));
  // 25 MHz × 131072 / 200 MHz = 16384.
  EXPECT_EQ(PeakBin(adc.GetMeanValues(), 65536), 16384u);
  const float before = adc.GetMeanValues()[100];
  adc.GetOffsets()[100] = 12.5f;
  // Moving the clock one tick, with a zero mean window, leaves only the next spectrum in the mean,
  // so bin 100 should differ by the offset alone.
  g_now += 1;
  ASSERT_TRUE(adc.Process(snapshot.data(), 131072));
  EXPECT_NEAR(adc.GetMeanValues()[100], before + 12.5f, 1e-3f);
}

// Between two entries the value is linear: 1500 is halfway from 2 to 4, giving 3, and 3999 gives 4
// − 8 × 1999 / 2000 = -3.996. Below the first entry and above the last, the end values are kept.
TEST(Compensation, InterpolatesBetweenEntriesAndHoldsOutside) {
  const CompensationEntry table[] = {{1000, 2.0f}, {2000, 4.0f}, {4000, -4.0f}};
  struct Case {
    uint32_t f;
    float db;
  } cases[] = {{0, 2.0f}, {999, 2.0f}, {1000, 2.0f}, {1500, 3.0f},
               {3000, 0.0f}, {3999, -3.996f}, {4000, -4.0f}, {9000, -4.0f}};
  for (const Case& c : cases) EXPECT_NEAR(InterpolateCompensation(table, 3, c.f), c.db, 1e-4f) << c.f;
}

}  // namespace
