// Wave-out outputs on Wine's ALSA driver: what reaches the sound card is read back from the
// ALSA capture files (check_captures.py checks the kept captures with numpy).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/wave_out.h"
#include "sound_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 2432;  // 50 ms at 48000 Hz

class SoundEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { UseCaptureSoundDevices(); }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new SoundEnvironment);

std::vector<float> Tone(uint32_t count, uint32_t start, double amplitude) {
  std::vector<float> v(count);
  // The phase offset keeps every sample off zero, so exact zeros are only the driver's silence.
  for (uint32_t i = 0; i < count; ++i)
    v[i] = float(amplitude * std::sin(2 * kPi * 1000.0 * (start + i) / kRate + 0.3));
  return v;
}

// Plays blocks of a 1 kHz tone at the pace of the receiver and waits until all were played.
void PlayTone(AbstractWaveOutHandler& out, uint32_t blocks, double amplitude) {
  for (uint32_t b = 0; b < blocks; ++b) {
    const std::vector<float> block = Tone(kBlock, b * kBlock, amplitude);
    out.Enqueue(block.data(), kBlock);
    Sleep(50);
  }
  EXPECT_TRUE(WaitFor([&] { return out.IsIdle(); }, 30000));
}

TEST(WaveOut, BlockLengthAndPcmConversion) {
  EXPECT_EQ(WaveBlockFrames(48000), 2432u);
  EXPECT_EQ(WaveBlockFrames(192000), 9600u);
  const float in[] = {1.5f, -1.5f, 0.99999f, -0.5f, 0.0f, NAN};
  int16_t out[6];
  ConvertToPcm16(out, in, 6, 32767.0f);
  const int16_t expected[] = {32767, -32767, 32766, -16383, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
}

TEST(WaveOut, DevicesAreListedWithTheirIds) {
  SecondaryWaveOutHandler secondary;
  ASSERT_TRUE(secondary.SelectVirtualSoundCard());
  TmyStringList& names = secondary.GetDeviceNames();
  ASSERT_GE(names.Count(), 3u);
  EXPECT_STREQ(names.Item(0)->CStr(), "Wave Mapper");
  EXPECT_EQ(secondary.DeviceIdOf(0), WAVE_MAPPER);
  EXPECT_TRUE(secondary.IsDeviceFound());
  EXPECT_NE(std::strstr(secondary.GetDeviceName().CStr(), "Ostrevan Virtual"), nullptr);
  EXPECT_TRUE(IsVirtualSoundCard(secondary.DeviceIdOf(secondary.GetDeviceNumber())));
  for (uint32_t i = 1; i < names.Count(); ++i)
    EXPECT_EQ(IsVirtualSoundCard(secondary.DeviceIdOf(i)),
              std::strstr(names.Item(i)->CStr(), "Ostrevan Virtual") != nullptr)
        << names.Item(i)->CStr();
}

TEST(WaveOut, ToneReachesTheSoundCardAtTheVolumeSet) {
  PrimaryWaveOutHandler primary;
  ASSERT_TRUE(primary.ListDevices());
  struct Case {
    uint8_t volume;
    double amplitude;
    const char* keep;
  } cases[] = {{31, 0.5, "tone_v31.raw"}, {10, 0.5, "tone_v10.raw"}, {0, 0.5, nullptr}, {31, 1.5, nullptr}};
  for (const Case& c : cases) {
    ASSERT_TRUE(primary.Open(kRate, 1));
    primary.SetVolume(c.volume);
    // 20 blocks cross the end of the one-second ring.
    PlayTone(primary, 20, c.amplitude);
    primary.Close();
    const std::vector<int16_t> all = ReadCapture("sound_card.raw");
    const std::vector<int16_t> pcm = WithoutSilence(all);
    const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
    if (c.volume == 0) {
      EXPECT_GE(all.size(), 20u * kBlock);
      EXPECT_EQ(*lo, 0);
      EXPECT_EQ(*hi, 0);
      continue;
    }
    EXPECT_EQ(pcm.size(), 20u * kBlock) << int(c.volume);
    if (c.amplitude > 1) {
      EXPECT_EQ(*hi, 32767);
      EXPECT_EQ(*lo, -32767);
    } else {
      const double v = c.volume / 31.0;
      // The nearest sample to the crest lies 2.2 degrees off it.
      const double crest = 0.5 * v * v * v * 32767;
      EXPECT_NEAR(*hi, crest * std::cos(2.19 * kPi / 180), 1.0) << int(c.volume);
    }
    if (c.keep) {
      EXPECT_TRUE(KeepCapture("sound_card.raw", c.keep));
    }
  }
}

TEST(WaveOut, BlocksArrivingFasterThanTheDevicePlaysWaitForAFreeBlock) {
  // Ten blocks at once: the device still holds the first ones when the ring has more; those
  // wait for a block the device has finished with.
  PrimaryWaveOutHandler primary;
  primary.ListDevices();
  ASSERT_TRUE(primary.Open(kRate, 1));
  for (uint32_t b = 0; b < 10; ++b) {
    const std::vector<float> block = Tone(kBlock, b * kBlock, 0.5);
    primary.Enqueue(block.data(), kBlock);
  }
  EXPECT_TRUE(WaitFor([&] { return primary.IsIdle(); }, 30000));
  primary.Close();
  EXPECT_EQ(WithoutSilence(ReadCapture("sound_card.raw")).size(), 10u * kBlock);
  EXPECT_TRUE(KeepCapture("sound_card.raw", "tone_burst.raw"));
}

TEST(WaveOut, NothingIsQueuedBeforeTheFourthBlock) {
  PrimaryWaveOutHandler primary;
  primary.ListDevices();
  ASSERT_TRUE(primary.Open(kRate, 1));
  const std::vector<float> block = Tone(kBlock, 0, 0.5);
  for (int b = 1; b <= 4; ++b) {
    primary.Enqueue(block.data(), kBlock);
    // The output's thread feeds the device: the fourth block is waited for, however late it runs.
    if (b < 4)
      Sleep(30);
    else
      WaitFor([&] { return primary.GetBlocksWritten() >= 4u; }, 30000);
    EXPECT_EQ(primary.GetBlocksWritten(), b < 4 ? 0u : 4u) << b;
  }
  primary.Close();
}

TEST(WaveOut, MoreThanOneSecondInOneCallKeepsTheLastSecond) {
  PrimaryWaveOutHandler primary;
  primary.ListDevices();
  ASSERT_TRUE(primary.Open(kRate, 1));
  // 1.5 s: a second of silence-marked samples, then half a second of tone.
  std::vector<float> big(kRate * 3 / 2, 0.25f);
  const std::vector<float> tail = Tone(kRate / 2, 0, 0.5);
  std::copy(tail.begin(), tail.end(), big.end() - tail.size());
  primary.Enqueue(big.data(), uint32_t(big.size()));
  // That second fills two device blocks; two more blocks start the playback.
  for (int b = 0; b < 2; ++b) {
    Sleep(50);
    primary.Enqueue(tail.data(), kBlock);
  }
  EXPECT_TRUE(WaitFor([&] { return primary.IsIdle(); }, 30000));
  primary.Close();
  const std::vector<int16_t> pcm = WithoutSilence(ReadCapture("sound_card.raw"));
  EXPECT_EQ(pcm.size(), size_t(kRate + 2 * kBlock));
  EXPECT_NEAR(pcm.front(), 0.25 * 32767, 1.0);
}

// Samples that the full-scale conversion turns into 1, 2, ... 32000, 1, ...: no zero, so the
// capture less the driver's silence is exactly what was played, frame by frame.
std::vector<float> Counting(size_t count, size_t start) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = (float((start + i) % 32000 + 1) + 0.5f) / 32767.0f;
  return v;
}

std::vector<int16_t> CountingPcm(size_t count, size_t start) {
  std::vector<int16_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = int16_t((start + i) % 32000 + 1);
  return v;
}

// An output reopened while the device still holds frames: at the format it plays it goes on, so
// the sound card plays the frames before and after the reopen without a gap; at another format it
// first plays out what it holds. Nothing is thrown away either way.
TEST(WaveOut, AReopenKeepsOrPlaysOutWhatTheOutputHolds) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
  } cases[] = {{"same format", kRate, 1}, {"another rate", 44100, 1}, {"another channel count", kRate, 2}};
  PrimaryWaveOutHandler primary;
  primary.ListDevices();
  for (const Case& c : cases) {
    ASSERT_TRUE(primary.Open(kRate, 1)) << c.name;
    const uint64_t discarded = primary.GetFramesDiscarded();
    // Ten blocks at the receiver's pace, the reopen right after the last: the device still holds
    // that one.
    const std::vector<float> before = Counting(10 * kBlock, 0);
    for (uint32_t b = 0; b < 10; ++b) {
      if (b) Sleep(50);
      primary.Enqueue(&before[b * kBlock], kBlock);
    }
    ASSERT_TRUE(primary.Open(c.rate, c.channels)) << c.name;
    EXPECT_EQ(primary.GetFramesDiscarded(), discarded) << c.name;
    const uint32_t block = c.rate / 20;
    const std::vector<float> after = Counting(size_t(10) * block * c.channels, before.size());
    for (uint32_t b = 0; b < 10; ++b) {
      primary.Enqueue(&after[size_t(b) * block * c.channels], block);
      Sleep(50);
    }
    EXPECT_TRUE(WaitFor([&] { return primary.IsIdle(); }, 30000)) << c.name;
    primary.Close();
    EXPECT_EQ(primary.GetFramesDiscarded(), discarded) << c.name;
    // The capture file starts again when the device is opened at another format.
    const bool kept = c.rate == kRate && c.channels == 1;
    const std::vector<int16_t> expected =
        CountingPcm(kept ? before.size() + after.size() : after.size(), kept ? 0 : before.size());
    const std::vector<int16_t> pcm = WithoutSilence(ReadCapture("sound_card.raw"));
    EXPECT_EQ(pcm.size(), expected.size()) << c.name;
    EXPECT_TRUE(pcm == expected) << c.name;
  }
}

TEST(WaveOut, VirtualSoundCardPlaysAtFullScale) {
  SecondaryWaveOutHandler secondary;
  ASSERT_TRUE(secondary.SelectVirtualSoundCard());
  ASSERT_TRUE(secondary.Open(kRate, 1));
  EXPECT_FLOAT_EQ(secondary.GetScale(), 32767.0f);
  RealSecWaveOutHelper real(&secondary);
  NullSecWaveOutHelper silent(&secondary);
  const std::vector<float> block = Tone(kBlock, 0, 0.5);
  silent.Forward(block.data(), kBlock);
  EXPECT_TRUE(secondary.IsIdle());
  for (uint32_t b = 0; b < 10; ++b) {
    const std::vector<float> tone = Tone(kBlock, b * kBlock, 0.5);
    real.Forward(tone.data(), kBlock);
    Sleep(50);
  }
  EXPECT_TRUE(WaitFor([&] { return secondary.IsIdle(); }, 30000));
  secondary.Close();
  EXPECT_EQ(WithoutSilence(ReadCapture("virtual_card.raw")).size(), 10u * kBlock);
  EXPECT_TRUE(KeepCapture("virtual_card.raw", "virtual_tone.raw"));
}

TEST(WaveOut, ClosedOutputIgnoresAudioAndVolumeStaysInRange) {
  PrimaryWaveOutHandler primary;
  struct Case {
    uint8_t volume;
    float scale;
  } volumes[] = {{0, 0.0f}, {31, 32767.0f}, {32, 32767.0f}, {255, 32767.0f}};
  for (const Case& c : volumes) {
    primary.SetVolume(c.volume);
    EXPECT_FLOAT_EQ(primary.GetScale(), c.scale) << int(c.volume);
  }
  const std::vector<float> block = Tone(kBlock, 0, 0.5);
  primary.Enqueue(block.data(), kBlock);
  EXPECT_TRUE(primary.IsIdle());
  EXPECT_FALSE(primary.IsOpen());
}

}  // namespace
