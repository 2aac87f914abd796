// Window generator against numpy/scipy windows, and its three placements.
#include <math.h>

#include <gtest/gtest.h>

#include "fft/window.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::ReadReference;

namespace {

// Even and odd lengths are covered, so both symmetric shapes around a middle sample and between
// two samples are checked.
TEST(Window, EveryTypeMatchesTheReference) {
  const uint32_t lengths[] = {16, 17, 128, 1001};
  for (uint32_t type = 0; type < kWindowTypeCount; ++type) {
    for (uint32_t n : lengths) {
      const std::vector<double> ref =
          ReadReference<double>("window_" + std::to_string(type) + "_" + std::to_string(n) + ".f64");
      // Asserted so that a missing or short reference stops the test before ref is indexed.
      ASSERT_EQ(n, ref.size());
      // The -7 fill makes any entry the generator skips fail the comparison.
      std::vector<double> w(n, -7.0);
      GenerateWindow(type, w.data(), WindowParams(), n, kWindowFull);
      // The flat top sums terms up to 4.64: the double-precision oracle carries that rounding.
      const double tolerance = type == kWindowFlatTop ? 1e-14 : 2e-15;
      for (uint32_t i = 0; i < n; ++i)
        ASSERT_NEAR(ref[i], w[i], tolerance) << "type " << type << " n " << n << " i " << i;
    }
  }
}

// Non-default parameters show that Blackman reads alpha and the Gaussian reads sigma.
TEST(Window, ParametersOfBlackmanAndGaussian) {
  WindowParams p;
  p.alpha = 0.3;
  std::vector<double> w(64);
  GenerateWindow(kWindowBlackman, w.data(), p, 64, kWindowFull);
  const std::vector<double> blackman = ReadReference<double>("window_4a_64.f64");
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(blackman[i], w[i], 2e-15);

  p.sigma = -0.25;  // the Gaussian depends on sigma squared
  w.resize(65);
  GenerateWindow(kWindowGaussian, w.data(), p, 65, kWindowFull);
  const std::vector<double> gauss = ReadReference<double>("window_7s_65.f64");
  for (int i = 0; i < 65; ++i) EXPECT_NEAR(gauss[i], w[i], 2e-15);
}

TEST(Window, PlacementsWriteTheFirstHalfForwardOrFromTheCentre) {
  std::vector<double> full(17), first(17, -1.0), centre(17, -1.0);
  for (uint32_t n : {16u, 17u}) {
    // Rounds up: 16 gives 8 and 17 gives 9, so an odd length includes its middle sample.
    const uint32_t half = (n + 1) / 2;
    GenerateWindow(kWindowHann, full.data(), WindowParams(), n, kWindowFull);
    // Refilled for each length so the checks past the half see only this run's writes.
    std::fill(first.begin(), first.end(), -1.0);
    std::fill(centre.begin(), centre.end(), -1.0);
    GenerateWindow(kWindowHann, first.data(), WindowParams(), n, kWindowFirstHalf);
    GenerateWindow(kWindowHann, centre.data(), WindowParams(), n, kWindowFirstHalfFromCentre);
    for (uint32_t j = 0; j < half; ++j) {
      EXPECT_EQ(full[j], first[j]);
      // The centre placement holds the same values backwards from the middle, e.g. for n 17
      // centre[0] is full[8].
      EXPECT_EQ(full[half - 1 - j], centre[j]);
    }
    EXPECT_EQ(-1.0, first[half]);  // nothing past the half
    EXPECT_EQ(-1.0, centre[half]);
  }
}

// Each case breaks one argument: type 13, length 0, or placement 0 or 4; the -3 fill must survive
// untouched.
TEST(Window, RefusedArgumentsWriteNothing) {
  struct Case {
    uint32_t type, n, placement;
  } cases[] = {{13, 16, 3}, {4, 0, 3}, {4, 16, 0}, {4, 16, 4}};
  for (const Case& c : cases) {
    std::vector<double> w(16, -3.0);
    GenerateWindow(c.type, w.data(), WindowParams(), c.n, c.placement);
    for (double v : w) EXPECT_EQ(-3.0, v);
  }
}

}  // namespace
