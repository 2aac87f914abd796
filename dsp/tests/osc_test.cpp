// Oscillator tables and mixers: table values against cos/sin in double precision, exact output
// frequency, sharing by size, the registry's growth and shrink, and a failed table.
#include <math.h>
#include <stdlib.h>

#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "frame/cpu_features.h"
#include "frame/library.h"
#include "osc/osc_tables.h"
#include "osc/oscillator_object.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::kPi;

namespace {

TEST(OscTables, ValuesMatchCosineAndSineAndAreShared) {
  for (uint32_t n : {48000u, 11025u, 8u}) {
    SCOPED_TRACE(n);
    const float* t = AcquireOscTable(n);
    ASSERT_NE(nullptr, t);
    double worst = 0;
    for (uint32_t k = 0; k < n; ++k) {
      const double a = 2 * kPi * double(k) / n;
      worst = std::max(worst, fabs(t[2 * k] - cos(a)) + fabs(t[2 * k + 1] + sin(a)));
    }
    EXPECT_LT(worst, 2e-7);
    EXPECT_EQ(t, AcquireOscTable(n));  // one table per size
    EXPECT_EQ(2u, OscTableUsers(n));
    ReleaseOscTable(n);
    ReleaseOscTable(n);
    EXPECT_EQ(0u, OscTableUsers(n));
  }
  ReleaseOscTable(12345);  // unknown size: ignored
}

TEST(OscTables, EntryArrayGrowsAndShrinksInStepsOfEight) {
  const uint32_t before = OscTableCount();
  ASSERT_EQ(0u, before) << "another test left a table behind";
  for (uint32_t i = 0; i < 16; ++i) ASSERT_NE(nullptr, AcquireOscTable(100 + i));
  EXPECT_EQ(16u, OscTableCapacity());
  for (uint32_t i = 0; i < 8; ++i) ReleaseOscTable(100 + i);
  EXPECT_EQ(8u, OscTableCount());
  EXPECT_EQ(8u, OscTableCapacity());
  for (uint32_t i = 8; i < 16; ++i) ReleaseOscTable(100 + i);
  EXPECT_EQ(0u, OscTableCapacity());
}

TEST(Oscillator, NewObjectTurnsAQuarterPerSampleAndFrequencyIsExact) {
  TOlkDspOscillator* osc = new TOlkDspOscillator;
  std::vector<float> one(8, 1.0f), out(16);
  osc->MixFloat(out.data(), one.data(), 8);
  const float want[8] = {1, 0, 0, -1, -1, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(want[i % 8], out[i], 1e-7) << i;

  // Any whole frequency over a long run, in blocks: exp(-j 2 pi f n / Fs) with no phase drift.
  for (uint32_t flags : {0u, uint32_t(kCpuSse)}) {
    SelectAllKernels(flags);
    ASSERT_TRUE(osc->SetSampleRate(44100));
    osc->SetFrequency(1234 + 44100);  // aliases to 1234
    std::vector<float> x(44100 * 2), y(44100 * 4);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f;
    osc->MixFloat(y.data(), x.data(), 1000);
    osc->MixFloat(y.data() + 2000, x.data() + 1000, uint32_t(x.size() - 1000));
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      const std::complex<double> w = 0.5 * std::polar(1.0, -2 * kPi * double((1234 * i) % 44100) / 44100);
      worst = std::max(worst, std::abs(std::complex<double>(y[2 * i], y[2 * i + 1]) - w));
    }
    EXPECT_LT(worst, 2e-7);
    osc->SetSampleRate(48000);
  }
  SelectAllKernels(CpuFeatures());
  // Integer inputs are scaled to full scale 1.0.
  osc->SetFrequency(0);
  int16_t s = 16384;
  int32_t w = 1 << 30;
  float o[2];
  osc->MixShort(o, &s, 1);
  EXPECT_EQ(0.5f, o[0]);
  osc->MixInt(o, &w, 1);
  EXPECT_EQ(0.5f, o[0]);
  EXPECT_EQ(0u, osc->Release());
}

TEST(Oscillator, RateChangesAndAFailedTable) {
  TOlkDspOscillator* a = new TOlkDspOscillator;
  TOlkDspOscillator* b = new TOlkDspOscillator;
  EXPECT_EQ(2u, OscTableUsers(48000));
  float one = 1, out[2];
  a->MixFloat(out, &one, 1);
  EXPECT_TRUE(a->SetSampleRate(48000));  // same rate: phase kept
  EXPECT_EQ(12000u, a->Index());
  EXPECT_EQ(0, a->SetSampleRate(0));
  EXPECT_EQ(87u, a->GetError());

  // The new table cannot be built: old rate, table and phase stay, error 14.
  const OscTableAllocFn previous = SetOscTableAllocator([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(0, a->SetSampleRate(96000));
  SetOscTableAllocator(previous);
  EXPECT_EQ(14u, a->GetError());
  EXPECT_EQ(48000u, a->GetSampleRate());
  a->MixFloat(out, &one, 1);
  EXPECT_NEAR(-1.0f, out[1], 1e-7);  // the phase ran on: second sample, a quarter turn

  EXPECT_TRUE(a->SetSampleRate(96000));
  EXPECT_EQ(0u, a->Index());
  EXPECT_EQ(1u, OscTableUsers(48000));
  EXPECT_EQ(0u, b->Release());
  EXPECT_EQ(0u, OscTableUsers(48000));
  EXPECT_EQ(0u, a->Release());
  EXPECT_EQ(0u, OscTableCount());
}

size_t g_requested_bytes = 0;

TEST(OscTables, HugeSizesAskForTheirTrueByteCount) {
  // 2^31 entries are 16 GiB: a 32-bit byte count would wrap to a small block and the fill
  // would run far past it.
  const OscTableAllocFn previous = SetOscTableAllocator([](size_t bytes) -> void* {
    g_requested_bytes = bytes;
    return nullptr;
  });
  EXPECT_EQ(nullptr, AcquireOscTable(0x80000000u));
  SetOscTableAllocator(previous);
  EXPECT_GE(g_requested_bytes, size_t(8) << 31);
  EXPECT_EQ(0u, OscTableCount());
}

TEST(Oscillator, WithoutAnyTableItGivesSilence) {
  const OscTableAllocFn previous = SetOscTableAllocator([](size_t) -> void* { return nullptr; });
  TOlkDspOscillator* osc = new TOlkDspOscillator;  // its first table could not be built
  SetOscTableAllocator(previous);
  std::vector<float> in(5, 1.0f), out(10, 7.0f);
  osc->MixFloat(out.data(), in.data(), 5);
  for (float v : out) EXPECT_EQ(0.0f, v);
  EXPECT_TRUE(osc->SetSampleRate(48000));  // the same rate retries the table
  osc->MixFloat(out.data(), in.data(), 1);
  EXPECT_EQ(1.0f, out[0]);
  EXPECT_EQ(0u, osc->Release());
}

TEST(MixComplexByTable, VariantsAgreeAndTheIndexCarries) {
  const uint32_t n = 1000;
  const float* t = AcquireOscTable(n);
  std::vector<std::vector<float>> results;
  for (uint32_t flags : {0u, uint32_t(kCpuSse)}) {
    SelectAllKernels(flags);
    std::vector<float> x(2 * 300);
    for (size_t i = 0; i < 300; ++i) x[2 * i] = float(cos(0.1 * i)), x[2 * i + 1] = float(sin(0.1 * i));
    MixerRecord m{0, MixerStep(-37, 1, n), n, t};
    EXPECT_EQ(963u, m.step);
    MixComplexByTable(x.data(), 0, &m);
    EXPECT_EQ(0u, m.index);
    MixComplexByTable(x.data(), 100, &m);
    MixComplexByTable(x.data() + 200, 200, &m);
    EXPECT_EQ((300u * 963u) % n, m.index);
    for (size_t i = 0; i < 300; ++i) {
      const std::complex<double> want =
          std::polar(1.0, 0.1 * double(i)) * std::polar(1.0, 2 * kPi * 37.0 * double(i) / n);
      ASSERT_LT(std::abs(std::complex<double>(x[2 * i], x[2 * i + 1]) - want), 1e-6) << i;
    }
    results.push_back(x);
  }
  for (size_t i = 0; i < results[0].size(); ++i) EXPECT_NEAR(results[0][i], results[1][i], 2e-7);
  SelectAllKernels(CpuFeatures());
  ReleaseOscTable(n);
}

}  // namespace
