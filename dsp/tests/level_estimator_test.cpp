// Tone level and distortion estimator against the numpy model of its formulas
// (make_reference.py): level and distortion after every block for a pure tone, a tone with a
// second harmonic, noise, a tone above a quarter of the rate and silence; block lengths, the
// frequency clamp, refused rates and block-split invariance.
#include <math.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "decoders/level_estimator.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::ReadReference;

namespace {

TEST(LevelEstimator, NewEstimatorLengthsAndFrequencyClamp) {
  TOlkDspLevelEstimator e;
  EXPECT_EQ(0x40003u, e.GetClassId());
  EXPECT_EQ(16000.0, e.GetSampleRate());
  EXPECT_EQ(256u, e.GetBlockLength());
  EXPECT_EQ(1000.0, e.GetFrequency());
  EXPECT_EQ(0.0, e.GetLevel());
  EXPECT_EQ(0.0, e.GetDistortion());
  EXPECT_EQ(0u, e.GetError());
  EXPECT_EQ(9u, e.BandStart());
  EXPECT_EQ(23u, e.BandEnd());

  struct Case {
    double rate;
    uint32_t n;
  };
  for (const Case& c : {Case{48000, 1024}, Case{8000, 128}, Case{1000, 16}, Case{500, 16},
                        Case{2000, 32}, Case{16000, 256}}) {
    ASSERT_TRUE(e.SetSampleRate(c.rate));
    EXPECT_EQ(c.n, e.GetBlockLength()) << c.rate;
  }
  // Huge rates used to double a 32-bit length until it wrapped to 0 and the search never ended.
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), inf, 1e12}) {
    EXPECT_FALSE(e.SetSampleRate(bad)) << bad;
    EXPECT_EQ(87u, e.GetError());
    EXPECT_EQ(16000.0, e.GetSampleRate());
  }
  EXPECT_TRUE(e.SetFrequency(5));
  EXPECT_EQ(10.0, e.GetFrequency());
  EXPECT_TRUE(e.SetFrequency(9000));
  EXPECT_EQ(8000.0, e.GetFrequency());
  EXPECT_EQ(127u, e.BandEnd());  // clamped to the last bin
}

TEST(LevelEstimator, LevelAndDistortionFollowTheModel) {
  struct Case {
    const char* name;
    double rate, tone;
    double level_tolerance;
  };
  // A pure tone leaves only leakage around -80 dB outside its band, which single-precision
  // arithmetic gives to a few hundredths of a dB.
  const Case cases[] = {{"pure", 16000, 1000, 0.05},
                        {"second", 16000, 1000, 1e-4},
                        {"noisy", 48000, 3000, 1e-4},
                        {"high", 8000, 2500, 1e-4},
                        {"zeros", 16000, 1000, 1e-9}};
  for (const Case& c : cases) {
    const std::vector<float> x = ReadReference<float>(std::string("estimator_") + c.name + "_in.f32");
    const std::vector<double> expected =
        ReadReference<double>(std::string("estimator_") + c.name + "_out.f64");
    for (bool one_at_a_time : {false, true}) {
      TOlkDspLevelEstimator e;
      ASSERT_TRUE(e.SetSampleRate(c.rate));
      ASSERT_TRUE(e.SetFrequency(c.tone));
      const uint32_t n = e.GetBlockLength();
      ASSERT_EQ(x.size() / n * 2, expected.size()) << c.name;
      for (size_t b = 0; b < expected.size() / 2; ++b) {
        if (one_at_a_time)
          for (uint32_t i = 0; i < n; ++i) e.ProcessFloat(&x[b * n + i], 1);
        else
          e.ProcessFloat(&x[b * n], n);
        ASSERT_NEAR(expected[2 * b], e.GetLevel(), c.level_tolerance) << c.name << " block " << b;
        ASSERT_NEAR(expected[2 * b + 1], e.GetDistortion(), 1e-4 + 1e-5 * expected[2 * b + 1])
            << c.name << " block " << b;
      }
    }
  }
}

// A 2000 Hz component of a tenth of the 1000 Hz tone settles near 10 %; Reset starts over.
TEST(LevelEstimator, SecondHarmonicOfATenthSettlesNearTenPercent) {
  TOlkDspLevelEstimator e;
  std::vector<int32_t> x(2 * 256 * 200);
  for (size_t i = 0; i < x.size() / 2; ++i) {
    const double t = double(i) / 16000;
    x[2 * i] = int32_t(1e9 * (sin(2 * olkdsp_test::kPi * 1000 * t) +
                              0.1 * sin(2 * olkdsp_test::kPi * 2000 * t)));
    x[2 * i + 1] = 7;
  }
  e.ProcessComplexInt(x.data(), uint32_t(x.size() / 2));
  EXPECT_NEAR(10.0, e.GetDistortion(), 0.5);
  EXPECT_GT(e.GetLevel(), 10.0);
  e.Reset();
  EXPECT_EQ(0.0, e.GetLevel());
  EXPECT_EQ(0.0, e.GetDistortion());
}

}  // namespace
