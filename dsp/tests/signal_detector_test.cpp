// Block signal detector against the numpy model of its formulas (make_reference.py): status and
// score after every block for steady, burst, hiss, silent and faint signals at two rates, fed in
// one call and one sample at a time; rates and coefficients.
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "decoders/signal_detector.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::ReadReference;

namespace {

TEST(SignalDetector, NewDetectorAndRates) {
  TOlkDspSignalDetector d;
  EXPECT_EQ(0x40002u, d.GetClassId());
  EXPECT_EQ(32000.0, d.GetSampleRate());
  EXPECT_EQ(0u, d.GetStatus());
  EXPECT_EQ(0.0, d.GetScore());
  EXPECT_EQ(0u, d.GetError());
  EXPECT_EQ(16000u, d.BlockLength());
  EXPECT_EQ(711u, d.SubBlockLength());
  EXPECT_EQ(22u, d.SubBlockCount());
  EXPECT_TRUE(d.SetSampleRate(32000));  // the same rate keeps the half-second blocks
  EXPECT_EQ(16000u, d.BlockLength());

  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {44.9, 0.0, std::numeric_limits<double>::quiet_NaN(), inf, 1e15}) {
    EXPECT_FALSE(d.SetSampleRate(bad)) << bad;
    EXPECT_EQ(87u, d.GetError());
    EXPECT_EQ(32000.0, d.GetSampleRate());
  }
  struct Case {
    double rate;
    uint32_t n, c, s;
  };
  for (const Case& c : {Case{45, 128, 1, 128}, Case{8000, 8000, 177, 45}, Case{48000, 48000, 1066, 45}}) {
    ASSERT_TRUE(d.SetSampleRate(c.rate));
    EXPECT_EQ(0u, d.GetError());
    EXPECT_EQ(c.n, d.BlockLength()) << c.rate;
    EXPECT_EQ(c.c, d.SubBlockLength()) << c.rate;
    EXPECT_EQ(c.s, d.SubBlockCount()) << c.rate;
  }
}

TEST(SignalDetector, StatusAndScoreFollowTheModel) {
  for (uint32_t rate : {32000u, 8000u}) {
    const std::string name = "detector_" + std::to_string(rate);
    const std::vector<float> x = ReadReference<float>(name + "_in.f32");
    const std::vector<double> expected = ReadReference<double>(name + "_out.f64");
    const uint32_t n = rate == 32000 ? 16000 : 8000;
    ASSERT_EQ(x.size() / n * 2, expected.size());
    for (bool one_at_a_time : {false, true}) {
      TOlkDspSignalDetector d;
      if (rate != 32000) {
        ASSERT_TRUE(d.SetSampleRate(rate));
      }
      for (size_t b = 0; b < expected.size() / 2; ++b) {
        const float* block = x.data() + b * n;
        if (one_at_a_time) {
          for (uint32_t i = 0; i < n; ++i) d.ProcessFloat(block + i, 1);
        } else {
          d.ProcessFloat(block, n / 3);  // a partly filled block waits for the rest
          d.ProcessFloat(block + n / 3, n - n / 3);
        }
        EXPECT_EQ(uint32_t(expected[2 * b]), d.GetStatus()) << rate << " block " << b;
        EXPECT_NEAR(expected[2 * b + 1], d.GetScore(), 1e-9) << rate << " block " << b;
      }
    }
  }
}

TEST(SignalDetector, IntegerAndComplexInputAndReset) {
  const std::vector<float> x = ReadReference<float>("detector_32000_in.f32");
  const std::vector<double> expected = ReadReference<double>("detector_32000_out.f64");
  ASSERT_GE(x.size(), 48000u);
  std::vector<int16_t> c16(2 * 48000);
  for (size_t i = 0; i < 48000; ++i) {
    c16[2 * i] = int16_t(lrintf(x[i] * 32767));
    c16[2 * i + 1] = 32767;
  }
  TOlkDspSignalDetector d;
  d.ProcessComplexShort(c16.data(), 48000);
  EXPECT_EQ(uint32_t(expected[4]), d.GetStatus());  // the bursts block
  EXPECT_NEAR(expected[5], d.GetScore(), 0.05);     // 16-bit rounding of the input
  d.Reset();
  EXPECT_EQ(0u, d.GetStatus());
  EXPECT_EQ(0.0, d.GetScore());
  d.ProcessFloat(x.data(), 16000);
  EXPECT_NEAR(expected[1], d.GetScore(), 1e-9);
}

}  // namespace
