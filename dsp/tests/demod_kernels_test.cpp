// Every member of the demodulator class kernel sets against the extended-precision set, on the
// same inputs, carrying state over two calls; and the chain kernels' level of silence.
#include <math.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "demod/demod_base.h"
#include "demod/demod_kernels.h"
#include "frame/cpu_features.h"
#include "frame/library.h"
#include "osc/osc_tables.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::Noise;

namespace {

// Runs `body` with the given kernel set on a copy of `in` (two calls of n/2), returns the data.
typedef std::function<void(const DemodKernels&, std::vector<float>*)> Body;

TEST(DemodKernels, EverySetAgreesWithTheExtendedPrecisionSet) {
  DemodKernels x87, sse;
  FillDemodX87(&x87);
  FillDemodSse(&sse);
  const uint32_t n = 2000;
  Noise noise(11);
  std::vector<float> in(2 * n);
  // A rotating carrier with noise: keeps the loops busy.
  for (uint32_t i = 0; i < n; ++i) {
    in[2 * i] = float(0.5 * cos(0.05 * i) + 0.05 * noise.Next());
    in[2 * i + 1] = float(0.5 * sin(0.05 * i) + 0.05 * noise.Next());
  }
  const float* table = AcquireOscTable(8000);
  struct Case {
    const char* name;
    double tolerance;
    Body body;
  };
  std::vector<Case> cases;
  for (int stereo = 0; stereo < 2; ++stereo) {
    // The depth goes through the approximate reciprocal in the single-precision set.
    cases.push_back({"am", 1e-3, [stereo](const DemodKernels& k, std::vector<float>* d) {
                       DcBlocker hp;
                       hp.p = 0.999f, hp.g = 0.9995f;
                       float depth = k.am[stereo](&hp, d->data(), uint32_t(d->size() / 2));
                       d->push_back(depth);
                     }});
    cases.push_back({"in-phase", 1e-5, [stereo](const DemodKernels& k, std::vector<float>* d) {
                       DcBlocker hp;
                       hp.p = 0.999f, hp.g = 0.9995f;
                       k.in_phase[stereo](&hp, d->data(), uint32_t(d->size() / 2));
                     }});
    for (int mode = 0; mode < 3; ++mode) {
      cases.push_back({"combiner", 1e-5, [stereo, mode](const DemodKernels& k, std::vector<float>* d) {
                         CombinerState c;
                         c.difference.p = c.sum.p = 0.99f;
                         c.difference.g = c.sum.g = 0.995f;
                         std::vector<float> i(d->size() / 2), q(d->size() / 2);
                         for (size_t j = 0; j < i.size(); ++j) i[j] = (*d)[2 * j], q[j] = (*d)[2 * j + 1];
                         k.combiner[mode][stereo](&c, i.data(), q.data(), d->data(), uint32_t(i.size()));
                       }});
    }
    cases.push_back({"beat", 1e-6, [stereo, table](const DemodKernels& k, std::vector<float>* d) {
                       MixerRecord m{0, 7777, 8000, table};
                       k.beat[stereo](&m, d->data(), uint32_t(d->size() / 4));
                       k.beat[stereo](&m, d->data() + d->size() / 2, uint32_t(d->size() / 4));
                     }});
    cases.push_back({"sidebands", 1e-6, [stereo](const DemodKernels& k, std::vector<float>* d) {
                       std::vector<float> e = *d;
                       k.lower[stereo](d->data(), uint32_t(d->size() / 2));
                       k.upper[stereo](e.data(), uint32_t(e.size() / 2));
                       d->insert(d->end(), e.begin(), e.end());
                     }});
  }
  cases.push_back({"carrier loop", 2e-3, [n](const DemodKernels& k, std::vector<float>* d) {
                     CarrierLoop l;
                     l.kp = 320.0f / 8000, l.ki = l.kp * l.kp / 4;
                     l.omega_max = 0.2f, l.omega_min = -0.2f;
                     k.carrier_loop(&l, d->data(), n / 2);  // the state carries across calls
                     k.carrier_loop(&l, d->data() + n, n / 2);
                     d->push_back(l.omega);
                     d->push_back(l.lock);
                   }});
  // The two sets' depth rules agree where the in-phase parts keep one sign (a carrier mixed to
  // 0 Hz); CarrierDepthRules below covers a block crossing zero.
  cases.push_back({"carrier depth", 1e-3, [](const DemodKernels& k, std::vector<float>* d) {
                     for (size_t i = 0; i < d->size(); i += 2) (*d)[i] = 0.6f + 0.5f * (*d)[i];
                     d->push_back(k.carrier_depth(d->data(), uint32_t(d->size() / 2)));
                   }});
  cases.push_back({"pilot loop and matrix", 2e-3, [](const DemodKernels& k, std::vector<float>* d) {
                     PilotLoop p;
                     // The broadcast class's values at a multiplex rate of 125 kHz.
                     const double fm = 125000;
                     p.increment = float(119380.52083641214 / fm);
                     p.arm_retention = float(exp(-125.66370614359172 / fm));
                     p.arm_weight = 1 - p.arm_retention;
                     p.lock_retention = float(exp(-6.283185307179586 / fm));
                     p.lock_weight = 1 - p.lock_retention;
                     p.error_retention = float(exp(-62831.853071795864 / fm));
                     p.error_weight = 1 - p.error_retention;
                     p.correction_max = float(6.283185307179586 * 100 / fm);
                     p.correction_min = -p.correction_max;
                     std::vector<float> u(d->begin(), d->begin() + d->size() / 2);
                     k.pilot(&p, u.data(), d->data(), uint32_t(u.size()));
                     k.matrix(d->data(), uint32_t(u.size()));
                     d->push_back(p.lock);
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> a = in, b = in;
    c.body(x87, &a);
    c.body(sse, &b);
    ASSERT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_TRUE(std::isfinite(b[i])) << i;
      worst = std::max(worst, double(fabs(a[i] - b[i])));
    }
    EXPECT_LT(worst, c.tolerance);
  }
  ReleaseOscTable(8000);
}

// The depth of a mixed block from its in-phase parts r. Extended-precision set: a = largest |r|,
// b = smallest |r|. Single-precision set: the signed largest and smallest r first, then
// a = max(|max|, |min|), b = min(|max|, |min|). d = (a - b) / (a + b) in [0, 1].
TEST(DemodKernels, CarrierDepthRules) {
  struct Case {
    std::vector<float> r;
    double x87, sse;
  };
  const Case cases[] = {
      {{0.5f, 0.3f, 0.4f}, 0.25, 0.25},                    // one sign: both rules agree
      {{-0.5f, -0.2f, -0.3f}, 3.0 / 7.0, 3.0 / 7.0},
      {{0.5f, -0.3f, 0.2f}, 0.3 / 0.7, 0.25},              // crossing zero
      {{0.2f, 0.5f, -0.3f, 0.01f}, 0.49 / 0.51, 0.25},
      {{-0.4f, 0.4f}, 0.0, 0.0},
      {{0.7f}, 0.0, 0.0},
      {{0.0f, 0.0f}, 0.0, 0.0},
      {{0.0f, 1.0f}, 1.0, 1.0},
  };
  DemodKernels x87, sse;
  FillDemodX87(&x87);
  FillDemodSse(&sse);
  for (const Case& c : cases) {
    std::vector<float> block;  // complex frames: the in-phase part, then a quadrature part to ignore
    for (float v : c.r) block.insert(block.end(), {v, 9.0f});
    const uint32_t n = uint32_t(c.r.size());
    EXPECT_NEAR(c.x87, x87.carrier_depth(block.data(), n), 1e-6) << c.r[0] << " " << n;
    EXPECT_NEAR(c.sse, sse.carrier_depth(block.data(), n), 1e-3) << c.r[0] << " " << n;
  }
}

TEST(DemodKernels, LoopsRestartFromANonFiniteAngle) {
  for (uint32_t flags : {0u, uint32_t(kCpuSse)}) {
    DemodKernels k;
    if (flags) FillDemodSse(&k); else FillDemodX87(&k);
    std::vector<float> x(2 * 64, 0.5f);
    CarrierLoop loop;
    loop.theta = INFINITY;
    loop.omega_max = 0.1f, loop.omega_min = -0.1f;
    k.carrier_loop(&loop, x.data(), 64);
    EXPECT_TRUE(std::isfinite(loop.theta));
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
    PilotLoop p;
    p.theta_n = NAN;
    std::vector<float> u(64, 0.3f), pairs(128);
    k.pilot(&p, u.data(), pairs.data(), 64);
    EXPECT_TRUE(std::isfinite(p.theta_n));
    for (float v : pairs) ASSERT_TRUE(std::isfinite(v));
    // An angle that rounds up to the table's end reads inside it.
    CarrierLoop edge;
    edge.theta = std::nextafter(float(2 * olkdsp_test::kPi), 0.0f);
    edge.omega_max = 0.1f, edge.omega_min = -0.1f;
    k.carrier_loop(&edge, x.data(), 1);
    EXPECT_TRUE(std::isfinite(x[0]));
  }
}

TEST(DemodBaseKernels, LevelOfSilenceAndOfFullScale) {
  for (uint32_t flags : {0u, uint32_t(kCpuSse | kCpuSse2)}) {
    SelectDemodBaseKernels(flags);
    std::vector<float> zeros(64), ones(64, 1.0f);
    EXPECT_NEAR(-382.3, g_demod_base_kernels.SignalLevel(zeros.data(), 32), 0.05);
    EXPECT_NEAR(0.0, g_demod_base_kernels.SignalLevel(ones.data(), 32), 1e-6);
  }
  SelectDemodBaseKernels(CpuFeatures());
}

}  // namespace
