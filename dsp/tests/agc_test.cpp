// AGC: every kernel variant against a double-precision model of the step equations, settling
// and recovery times, limits, the fixed gain while off, integer saturation and bad times.
#include <math.h>
#include <string.h>

#include <complex>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "agc/agc_kernels.h"
#include "agc/agc_object.h"
#include "frame/cpu_features.h"
#include "frame/library.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::Noise;

namespace {

// The gain follower in double precision, coefficients from their defining formulas.
struct AgcModel {
  double ref, attack, decay, r, env, gain = 1.0, min_gain, max_gain;
  AgcModel(double ref_db, double attack_s, double decay_s, double fs, double min_db = -150,
           double max_db = 150) {
    ref = pow(10.0, ref_db / 20);
    attack = 1 - pow(0.1, 1 / (attack_s * fs * 0.5));
    decay = 1 - pow(0.1, 1 / (decay_s * fs * 2.5));
    r = exp(-2 * olkdsp_test::kPi / (std::min(attack_s, decay_s) * fs));
    env = ref;
    min_gain = pow(10.0, min_db / 20);
    max_gain = pow(10.0, max_db / 20);
  }
  // Level a of the sample; returns the gain applied to it.
  double Step(double a, bool limit_output = false) {
    env = std::max(r * env + (1 - r) * a, 1e-20);
    const double target = ref / env;
    gain += (target < gain ? attack : decay) * (target - gain);
    if (limit_output && a * gain > 1) gain = 1 / a;
    gain = std::min(std::max(gain, min_gain), max_gain);
    return gain;
  }
};

std::vector<uint32_t> Variants() { return {0, kCpuSse}; }

struct AgcHolder {
  TOlkDspAgc* agc = new TOlkDspAgc;
  ~AgcHolder() { EXPECT_EQ(0u, agc->Release()); }
};

TEST(Agc, EveryFormatAndVariantFollowsTheModel) {
  enum Kind { kReal, kPeak, kMagnitude };
  struct Case {
    const char* name;
    int lanes;
    Kind kind;
    double full_scale;  // sample units of 1.0
    std::function<void(IOlkDspAgc*, const std::vector<double>&, std::vector<double>*)> run;
  };
  auto runner = [](auto process, auto tag, int lanes) {
    typedef decltype(tag) T;
    return [process, lanes](IOlkDspAgc* agc, const std::vector<double>& in,
                            std::vector<double>* out) {
      std::vector<T> src(in.size()), dst(in.size());
      for (size_t i = 0; i < in.size(); ++i) src[i] = T(in[i]);
      // Blocks of 0 to 3 samples first, then the rest: the state carries across calls.
      size_t done = 0;
      for (uint32_t n = 0; n < 4; ++n) {
        (agc->*process)(dst.data() + done, src.data() + done, n);
        done += size_t(n) * lanes;
      }
      (agc->*process)(dst.data() + done, src.data() + done, uint32_t((in.size() - done) / lanes));
      out->assign(dst.begin(), dst.end());
    };
  };
  const Case cases[] = {
      {"float", 1, kReal, 1.0, runner(&IOlkDspAgc::ProcessFloat, float(), 1)},
      {"complex float peak", 2, kPeak, 1.0, runner(&IOlkDspAgc::ProcessComplexFloat, float(), 2)},
      {"int32", 1, kReal, 1e6, runner(&IOlkDspAgc::ProcessInt, int32_t(), 1)},
      {"complex int32 peak", 2, kPeak, 1e6, runner(&IOlkDspAgc::ProcessComplexInt, int32_t(), 2)},
      {"complex int32 magnitude", 2, kMagnitude, 1e6,
       runner(&IOlkDspAgc::ProcessComplexIntMagnitude, int32_t(), 2)},
      {"int16", 1, kReal, 3000, runner(&IOlkDspAgc::ProcessShort, int16_t(), 1)},
      {"complex int16 peak", 2, kPeak, 3000, runner(&IOlkDspAgc::ProcessComplexShort, int16_t(), 2)},
      {"complex int16 magnitude", 2, kMagnitude, 3000,
       runner(&IOlkDspAgc::ProcessComplexShortMagnitude, int16_t(), 2)},
  };
  for (uint32_t flags : Variants()) {
    SelectAllKernels(flags);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flags ? " sse" : " x87"));
      // A burst 20 dB up in the middle: attack, then decay back.
      const size_t frames = 6000;
      Noise noise(7);
      std::vector<double> in(frames * c.lanes);
      for (size_t i = 0; i < frames; ++i) {
        const double level = (i >= 2000 && i < 3000) ? 1.0 : 0.1;
        for (int l = 0; l < c.lanes; ++l) {
          const double v = noise.Next() * level * c.full_scale;
          in[i * c.lanes + l] = c.full_scale > 1 ? rint(v) : double(float(v));
        }
      }
      // Reference relative to full scale: the model sees the same integer units.
      const double ref_db = -10 + 20 * log10(c.full_scale);
      AgcHolder h;
      h.agc->SetSampleRate(8000);
      h.agc->SetParameters(ref_db, 0.01, 0.05);
      h.agc->SetEnabled(1);
      std::vector<double> out;
      c.run(h.agc, in, &out);
      AgcModel model(ref_db, 0.01, 0.05, 8000);
      double worst = 0;
      for (size_t i = 0; i < frames; ++i) {
        const double re = in[i * c.lanes], im = c.lanes == 2 ? in[i * c.lanes + 1] : 0;
        const double a = c.kind == kReal        ? fabs(re)
                         : c.kind == kPeak      ? std::max(fabs(re), fabs(im))
                                                : hypot(re, im);
        const double g = model.Step(a);
        for (int l = 0; l < c.lanes; ++l) {
          const double want = in[i * c.lanes + l] * g;
          worst = std::max(worst, fabs(out[i * c.lanes + l] - want) / (c.full_scale * 0.05));
        }
      }
      // Single-precision state (and the approximate reciprocal) against a double model, plus
      // one integer step of rounding: within a small fraction of the output level.
      EXPECT_LT(worst, 0.01);
      EXPECT_NEAR(20 * log10(model.gain), h.agc->GetGain(), 0.05);
    }
  }
  SelectAllKernels(CpuFeatures());
}

TEST(Agc, SettlesAndRecoversInTheStatedTimes) {
  for (uint32_t flags : Variants()) {
    SelectAllKernels(flags);
    AgcHolder h;
    h.agc->SetEnabled(1);
    std::vector<float> one(400, 1.0f), out(400);
    h.agc->ProcessFloat(out.data(), one.data(), 150);
    EXPECT_GT(fabs(h.agc->State().gain - 0.31623) / 0.31623, 0.01);
    h.agc->ProcessFloat(out.data(), one.data(), 100);
    EXPECT_LT(fabs(h.agc->State().gain - 0.31623) / 0.31623, 0.01);
    // Quiet input: 90 % of the new target (31.623) after about half a second.
    std::vector<float> quiet(8000, 0.01f), q(8000);
    int samples = 0;
    while (h.agc->State().gain < 0.9f * 31.623f && samples < 40000) {
      h.agc->ProcessFloat(q.data(), quiet.data(), 100);
      samples += 100;
    }
    EXPECT_GT(samples, 14000);
    EXPECT_LT(samples, 18000);
  }
  SelectAllKernels(CpuFeatures());
}

TEST(Agc, LimitsHoldAndCascade) {
  AgcHolder h;
  IOlkDspAgc* agc = h.agc;
  agc->SetEnabled(1);
  std::vector<float> zeros(20000, 0.0f), out(20000, 1.0f);
  agc->ProcessFloat(out.data(), zeros.data(), 20000);
  EXPECT_FLOAT_EQ(31622776.6f, h.agc->State().gain);  // silence: the maximum, not infinity
  EXPECT_EQ(0.0f, out[19999]);

  // Magnitude detector with its output limit: |x| = 2 against +20 dB stays at magnitude 1.
  agc->SetParameters(20, 0.005, 0.2);
  agc->Reset();
  std::vector<float> two(2000), y(2000);
  for (size_t i = 0; i < 1000; ++i) two[2 * i] = 2.0f * float(cos(i)), two[2 * i + 1] = 2.0f * float(sin(i));
  agc->ProcessComplexFloatMagnitude(y.data(), two.data(), 1000);
  for (size_t i = 0; i < 1000; ++i) ASSERT_LE(hypot(y[2 * i], y[2 * i + 1]), 1.0 + 1e-6);

  agc->SetMinGain(200);
  EXPECT_EQ(200, agc->GetMaxGain());
  agc->SetMaxGain(-200);
  EXPECT_EQ(-200, agc->GetMinGain());
  EXPECT_EQ(-200, agc->GetMaxGain());
}

TEST(Agc, SwitchingAndParameters) {
  AgcHolder h;
  IOlkDspAgc* agc = h.agc;
  EXPECT_EQ(0, agc->GetGain());  // off: the fixed gain
  agc->SetEnabled(1);
  std::vector<float> x(100, 0.5f), y(100);
  agc->ProcessFloat(y.data(), x.data(), 100);
  const float running = h.agc->State().gain;
  agc->SetEnabled(1);  // already on: no reset
  EXPECT_EQ(running, h.agc->State().gain);
  EXPECT_NEAR(20 * log10(running), agc->GetGain(), 1e-5);
  agc->SetEnabled(0);
  EXPECT_EQ(running, h.agc->State().gain);
  agc->SetEnabled(1);
  EXPECT_EQ(1.0f, h.agc->State().gain);

  double ref, attack, decay;
  agc->SetParameters(-10, 0, 0);
  agc->GetParameters(&ref, &attack, &decay);
  EXPECT_EQ(1e-6, attack);
  EXPECT_EQ(1e-6, decay);
  agc->GetParameters(nullptr, nullptr, nullptr);

  EXPECT_EQ(0, agc->SetSampleRate(0));
  EXPECT_EQ(0, agc->SetSampleRate(-1));
  EXPECT_EQ(0, agc->SetSampleRate(NAN));
  EXPECT_EQ(0, agc->SetSampleRate(INFINITY));
  EXPECT_EQ(32000, agc->GetSampleRate());

  // Detector time: the shorter time after SetParameters, the attack time after a rate change.
  agc->SetParameters(-10, 0.5, 0.1);
  EXPECT_NEAR(exp(-2 * olkdsp_test::kPi / (0.1 * 32000)), h.agc->State().retention, 1e-7);
  agc->SetSampleRate(16000);
  EXPECT_NEAR(exp(-2 * olkdsp_test::kPi / (0.5 * 16000)), h.agc->State().retention, 1e-7);
}

TEST(Agc, FixedGainWhileOffAndIntegerSaturation) {
  for (uint32_t flags : Variants()) {
    SelectAllKernels(flags);
    AgcHolder h;
    IOlkDspAgc* agc = h.agc;
    int16_t same[3] = {1, -2, 3};
    agc->ProcessShort(same, same, 3);  // 0 dB in place: untouched
    EXPECT_EQ(-2, same[1]);
    agc->SetFixedGain(6);
    int16_t s[5] = {10000, -10000, 20000, -20000, 7}, d[5];
    agc->ProcessShort(d, s, 5);
    EXPECT_EQ(19953, d[0]);
    EXPECT_EQ(-19953, d[1]);
    EXPECT_EQ(32767, d[2]);  // saturated, not wrapped
    EXPECT_EQ(-32768, d[3]);
    int32_t si[2] = {2000000000, -2000000000}, di[2];
    agc->ProcessInt(di, si, 2);
    EXPECT_EQ(2147483647, di[0]);
    EXPECT_EQ(-2147483647 - 1, di[1]);
    // Enabled with a high reference: the running gain overshoots the range and clips too.
    agc->SetParameters(120, 0.001, 0.001);
    agc->SetEnabled(1);
    std::vector<int16_t> c(200, 30000), e(200);
    for (size_t i = 1; i < c.size(); i += 2) c[i] = -30000;
    agc->ProcessComplexShortMagnitude(e.data(), c.data(), 100);
    EXPECT_EQ(32767, e[198]);
    EXPECT_EQ(-32768, e[199]);
  }
  SelectAllKernels(CpuFeatures());
}

TEST(Agc, NegativeTimesKeepTheEnvelopeFinite) {
  AgcHolder h;
  h.agc->SetParameters(-10, -0.01, -1);
  h.agc->SetEnabled(1);
  Noise noise(3);
  std::vector<float> x(4000), y(4000);
  for (float& v : x) v = noise.Next();
  h.agc->ProcessFloat(y.data(), x.data(), 4000);
  EXPECT_TRUE(isfinite(h.agc->State().envelope));
  EXPECT_TRUE(isfinite(h.agc->State().gain));
  for (float v : y) ASSERT_TRUE(isfinite(v));
}

}  // namespace
