// FIR design against scipy's firwin (same method: windowed sinc), the closed forms, the
// frequency-sampling designs' responses, and the factor search.
#include <math.h>

#include <chrono>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "fir/fir_object.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::ReadReference;

namespace {

// |H(f)| of the T - 1 designed taps.
double Magnitude(const double* h, uint32_t taps, double f, double fr) {
  std::complex<double> s = 0;
  for (uint32_t i = 0; i + 1 < taps; ++i) s += h[i] * std::polar(1.0, -2 * olkdsp_test::kPi * f * i / fr);
  return std::abs(s);
}

struct Design {
  const char* reference;
  uint32_t type, taps, window;
  double rate, lower, upper, gain;
  uint32_t l, m;
  double tolerance;
};

TEST(FirDesign, WindowedDesignsMatchScipyFirwin) {
  const Design cases[] = {
      {"lp_128_4000_32000", 1, 128, 10, 32000, 300, 4000, 1, 1, 1, 1e-15},
      {"lp_288_3333_48000", 1, 288, 10, 48000, 300, 8000 * 0.4166666666666667, 1, 1, 6, 1e-15},
      {"lp_64_5000_32000_hamming", 1, 64, 3, 32000, 300, 5000, 1, 1, 1, 1e-15},
      {"bp_128_300_5000_32000", 3, 128, 10, 32000, 300, 5000, 1, 1, 1, 1e-15},
      {"bs_128_1000_3000_32000", 4, 128, 10, 32000, 1000, 3000, 1, 1, 1, 1e-15},
      {"hilbert_64", 5, 64, 10, 32000, 300, 5000, 1, 1, 1, 1e-15},
  };
  for (const Design& d : cases) {
    TOlkDspFirFloat fir;
    ASSERT_TRUE(fir.SetWindowType(d.window));
    ASSERT_TRUE(fir.SetSampleRate(d.rate));
    ASSERT_TRUE(fir.SetRatio(d.l, d.m));
    ASSERT_TRUE(fir.SetTaps(d.taps));
    fir.SetEdge1(d.upper);
    fir.SetEdge2(d.lower);
    fir.SetGain(d.gain);
    ASSERT_TRUE(fir.SetFilterType(d.type));
    const std::vector<double> ref = ReadReference<double>(std::string("firdesign_") + d.reference + ".f64");
    ASSERT_EQ(d.taps - 1, ref.size()) << d.reference;
    const double* h = fir.Coefficients();
    for (uint32_t i = 0; i + 1 < d.taps; ++i) ASSERT_NEAR(ref[i], h[i], d.tolerance) << d.reference << " " << i;
    EXPECT_EQ(0.0, h[d.taps - 1]);
  }
}

TEST(FirDesign, ClosedFormsAndInversions) {
  TOlkDspFirFloat fir;
  ASSERT_TRUE(fir.SetTaps(128));
  fir.SetEdge1(4000);
  ASSERT_TRUE(fir.SetFilterType(1));
  const double lp_centre = fir.Coefficients()[63];
  double sum = 0;
  for (int i = 0; i < 127; ++i) sum += fir.Coefficients()[i];
  EXPECT_NEAR(1.0, sum, 1e-14);

  fir.SetEdge2(4000);
  ASSERT_TRUE(fir.SetFilterType(2));  // high-pass at the same edge: the spectral inverse
  sum = 0;
  for (int i = 0; i < 127; ++i) sum += fir.Coefficients()[i];
  EXPECT_NEAR(0.0, sum, 1e-14);
  EXPECT_NEAR(1.0 - lp_centre, fir.Coefficients()[63], 1e-15);

  ASSERT_TRUE(fir.SetTaps(8));
  fir.SetGain(2.0);
  ASSERT_TRUE(fir.SetFilterType(6));
  for (int i = 0; i < 7; ++i) EXPECT_DOUBLE_EQ(2.0 / 7, fir.Coefficients()[i]);
  EXPECT_EQ(0.0, fir.Coefficients()[7]);

  ASSERT_TRUE(fir.SetFilterType(0));  // pass-through: a delay of N with the gain
  for (int i = 0; i < 8; ++i) EXPECT_EQ(i == 3 ? 2.0 : 0.0, fir.Coefficients()[i]);
  ASSERT_TRUE(fir.SetRatio(1, 2));  // while resampling: a low-pass at the max frequency
  EXPECT_NE(0.0, fir.Coefficients()[0]);

  // High-pass while resampling is the band-pass from the lower edge to the max frequency.
  TOlkDspFirFloat hp, bp;
  for (TOlkDspFirFloat* f : {&hp, &bp}) {
    ASSERT_TRUE(f->SetRatio(1, 2));
    f->SetEdge1(8000);  // the max frequency
    f->SetEdge2(1000);
  }
  ASSERT_TRUE(hp.SetFilterType(2));
  ASSERT_TRUE(bp.SetFilterType(3));
  for (int i = 0; i < 128; ++i) ASSERT_EQ(bp.Coefficients()[i], hp.Coefficients()[i]) << i;
}

TEST(FirDesign, SlopedAndUserResponsesFollowTheirMagnitudes) {
  TOlkDspFirFloat fir;
  ASSERT_TRUE(fir.SetTaps(512));
  fir.SetEdge1(8000);
  fir.SetEdge2(500);
  fir.SetSlope(-6.0);  // band-pass falling 6 dB per octave above 500 Hz
  ASSERT_EQ(3u, fir.GetFilterType());
  const double* h = fir.Coefficients();
  const double at1k = Magnitude(h, 512, 1000, 32000), at4k = Magnitude(h, 512, 4000, 32000);
  EXPECT_NEAR(-12.0, 20 * log10(at4k / at1k), 0.5);
  EXPECT_LT(Magnitude(h, 512, 12000, 32000), 0.01 * at1k);

  std::vector<double> response(256, 0.0), back(256);
  for (int j = 0; j < 64; ++j) response[j] = 1.0;
  response[200] = 7.0;  // clamped to 1
  response[201] = -1.0;  // clamped to 0
  fir.SetResponse(response.data());
  ASSERT_TRUE(fir.SetFilterType(7));
  fir.GetResponse(back.data());
  EXPECT_EQ(1.0, back[200]);
  EXPECT_EQ(0.0, back[201]);
  // Bins are 32000 / 2 / 255 Hz apart: pass below ~3.9 kHz, stop well above it.
  EXPECT_NEAR(1.0, Magnitude(h, 512, 1000, 32000), 0.05);
  EXPECT_LT(Magnitude(h, 512, 8000, 32000), 0.05);
  ASSERT_TRUE(fir.SetTaps(256));  // new size: the user response is all 1.0 again
  fir.GetResponse(back.data());
  for (int j = 0; j < 128; ++j) ASSERT_EQ(1.0, back[j]);
}

TEST(FirDesign, FastCosineSumsMatchTheDirectSums) {
  // Counts and periods of the designs (count = T / 2, period = T - 1), odd periods included.
  for (uint32_t taps : {132u, 260u, 1000u, 2052u}) {
    const uint32_t count = taps / 2, period = taps - 1;
    std::vector<double> r(count), out(count);
    for (uint32_t j = 0; j < count; ++j) r[j] = (j * 7919 % 1009) / 1009.0 - 0.3;
    ASSERT_TRUE(CosineSumsByFft(r.data(), count, period, out.data()));
    double scale = 0;
    for (double v : r) scale += fabs(v);
    for (uint32_t i = 0; i < count; ++i) {
      long double s = 0;
      for (uint32_t j = 0; j < count; ++j)
        s += r[j] * cosl(2 * 3.14159265358979323846L * ((uint64_t(i) * j) % period) / period);
      ASSERT_NEAR(double(s), out[i], 1e-13 * scale) << taps << " " << i;
    }
  }
}

TEST(FirDesign, LargeSynthesizedDesignsTakeLittleTime) {
  // A quarter of a million taps: far beyond a second when each sum is a loop of its own.
  TOlkDspFirFloat fir;
  ASSERT_TRUE(fir.SetTaps(1u << 18));
  fir.SetEdge1(8000);
  fir.SetEdge2(500);
  const auto start = std::chrono::steady_clock::now();
  fir.SetSlope(-6.0);
  ASSERT_TRUE(fir.SetFilterType(7));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
  // The user response is all ones: the centre tap is the gain, and every other one-sided sum
  // is 1 / 2, giving the window value / T.
  const double* h = fir.Coefficients();
  const uint32_t taps = 1u << 18, centre = (taps - 2) / 2;
  EXPECT_NEAR(1.0, h[centre], 1e-9);
  for (uint32_t k : {1u, 1000u, 100000u}) {
    EXPECT_EQ(h[centre + k], h[centre - k]);
    EXPECT_GT(h[centre + k], 0.0);
    EXPECT_LE(h[centre + k], 1.0 / taps + 1e-15);
  }
}

TEST(FirDesign, EdgeCorrectionMovesEdgesIntoThePassband) {
  TOlkDspFirFloat fir;
  ASSERT_TRUE(fir.SetSampleRate(64000));
  ASSERT_TRUE(fir.SetTaps(1024));
  EXPECT_EQ(5000.0, fir.CorrectEdgeDown(5000.0));  // off
  fir.SetEdgeCorrection(7);
  EXPECT_EQ(1, fir.GetEdgeCorrection());
  EXPECT_NEAR(5000 - 25.9877874989, fir.CorrectEdgeDown(5000.0), 1e-9);
  EXPECT_NEAR(5000 + 25.9877874989, fir.CorrectEdgeUp(5000.0), 1e-9);
  EXPECT_EQ(0.00001, fir.CorrectEdgeDown(20.0));
  EXPECT_EQ(32000.0, fir.CorrectEdgeUp(31990.0));
}

TEST(FirDesign, FindResampleRatio) {
  const struct {
    double a, b;
    bool found;
    uint32_t l, m;
  } cases[] = {
      {48000, 8000, true, 1, 6},      {44100, 8000, true, 41, 226}, {8000, 48000, true, 6, 1},
      {32000, 48000, true, 3, 2},     {44100, 48000, true, 123, 113},
      {192000, 24000, true, 1, 8},    {11025, 48000, true, 209, 48},
      {100, 48000, true, 480, 1},
      // No truncated M within the factors: the nearest M above gives a rate within 5 Hz.
      {96020, 48000, true, 1600, 3201}, {24004, 48000, true, 3693, 1847},
      {47996, 48000, true, 1, 1},       {95986, 48000, true, 2001, 4001},
      // Neither within the factors.
      {96011, 48000, false, 0, 0},      {24003, 48000, false, 0, 0},
      // Factors that would overflow the filter's buffers fail cleanly.
      {1, 48000, false, 0, 0},        {48000, 0, false, 0, 0},      {-8000, 8000, false, 0, 0},
      {1e9, 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t l = 99, m = 99;
    EXPECT_EQ(c.found, FindResampleRatio(c.a, c.b, &l, &m)) << c.a << " -> " << c.b;
    EXPECT_EQ(c.l, l) << c.a << " -> " << c.b;
    EXPECT_EQ(c.m, m) << c.a << " -> " << c.b;
  }
  TOlkDspFirFloat fir;  // the failed search's factors are refused
  EXPECT_FALSE(fir.SetRatio(0, 0));
  EXPECT_EQ(87u, fir.GetError());
}

}  // namespace
