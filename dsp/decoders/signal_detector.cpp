/*
 * Collects samples into blocks sized to the sample rate. For each block it runs a one-pole
 * high-pass in place, then compares each sub-block's sign-change rate and power with those of the
 * whole block. Counts of fast sub-blocks and of quiet sub-blocks give a capped activity value,
 * which is smoothed into score_ and mapped to a status from 0 to 3. SetSampleRate resizes the
 * block and recomputes the filter and the sub-block split; Reset clears the score and the filter
 * history but keeps the block.
 */
#include "decoders/signal_detector.h"

#include <math.h>

#include "util/aligned_buffer.h"

namespace olkdsp {

namespace {
constexpr double kMinRate = 45.0;
constexpr uint32_t kMinBlock = 128;
}  // namespace

TOlkDspSignalDetector::TOlkDspSignalDetector()
    : TOlkDspCountedObject(OLKDSP_CLASS_SIGNAL_DETECTOR) {
  block_ = static_cast<float*>(AlignedAlloc(sizeof(float) * n_));
  ComputeCoefficients();
  last_error_ = block_ ? 0 : kErrorOutOfMemory;
}

TOlkDspSignalDetector::~TOlkDspSignalDetector() { AlignedFree(block_); }

void TOlkDspSignalDetector::ComputeCoefficients() {
  // c_ is the sub-block length, the rate divided by 45 and truncated: 711 at 32000 Hz, 1066 at
  // 48000 Hz. s_ counts the whole sub-blocks that fit in n_, so the last n_ − s_ × c_ samples
  // belong to no sub-block.
  c_ = uint32_t(sample_rate_ * 0.022222222222222223);
  s_ = n_ / c_;
  // High-pass pole a = exp(−2π·5/rate) with gain (1 + a)/2, matching the 5 Hz corner.
  a_ = float(exp(-31.41592653589793 / sample_rate_));
  b_ = float((double(a_) + 1) * 0.5);
}

OlkBool TOlkDspSignalDetector::SetSampleRate(double rate) {
  if (rate == sample_rate_) {
    last_error_ = 0;
    return 1;
  }
  // Below 45 Hz, c_ would truncate to 0 and n_ / c_ would divide by zero.
  if (!(rate >= kMinRate && rate <= kMaxRate)) return Fail(kErrorInvalidParameter);  // also NaN
  uint32_t n = uint32_t(rate);
  if (n < kMinBlock) n = kMinBlock;
  if (n != n_ || !block_) {
    float* block = static_cast<float*>(AlignedAlloc(sizeof(float) * size_t(n)));
    // On failure the old block, rate and coefficients all stay.
    if (!block) return Fail(kErrorOutOfMemory);
    AlignedFree(block_);
    block_ = block;
    n_ = n;
    // Samples already collected belong to the old block length, so they are dropped.
    fill_ = 0;
    reciprocal_n_ = 1.0f / float(n);
  }
  sample_rate_ = rate;
  ComputeCoefficients();
  last_error_ = 0;
  return 1;
}

void TOlkDspSignalDetector::Feed(InputFormat format, const void* in, uint32_t n) {
  if (!Usable() || !in) return;  // without a block the samples are refused
  FeedBlock(block_, n_, &fill_, format, in, n, [this](float* block) { Analyse(block); });
}

void TOlkDspSignalDetector::Analyse(float* y) {
  const uint32_t n = n_;
  float x1 = previous_in_, y1 = previous_out_;
  for (uint32_t i = 0; i < n; ++i) {
    const float x = y[i];
    y1 = a_ * y1 + b_ * (x - x1);
    x1 = x;
    y[i] = y1;
  }
  previous_in_ = x1;
  previous_out_ = y1;

  // Sign changes compare sign bits; the first sample is compared with the block's last.
  uint32_t changes = 0;
  double energy = 0;
  // Starting from the block's last sample makes the change count depend on this block alone.
  bool prev = signbit(y[n - 1]);
  for (uint32_t i = 0; i < n; ++i) {
    const bool s = signbit(y[i]);
    changes += s != prev;
    prev = s;
    energy += double(y[i]) * y[i];
  }
  const double z = double(changes) * reciprocal_n_;
  const double p = energy * reciprocal_n_;

  const float fast = float(1.5 * z);
  const double quiet = 0.1 * p;
  uint32_t h = 0, q = 0;
  prev = signbit(y[n - 1]);
  for (uint32_t k = 0; k < s_; ++k) {
    uint32_t sub_changes = 0;
    double sub_energy = 0;
    for (uint32_t i = k * c_; i < (k + 1) * c_; ++i) {
      const bool s = signbit(y[i]);
      sub_changes += s != prev;
      prev = s;
      sub_energy += double(y[i]) * y[i];
    }
    const double zk = double(sub_changes) / c_;
    const double pk = sub_energy / c_;
    if (zk >= fast) ++h;
    if (pk <= quiet) ++q;
  }

  // Near silence means z × p below 10^−6. Status becomes 0 and the score halves on each such
  // block.
  if (sqrt(z * p * 10000.0) < 0.1) {
    status_ = 0;
    score_ *= 0.5;
    return;
  }
  // A quarter or less of the sub-blocks is enough for the cap: q = 0.3 s_ gives c = 5 and a = 100,
  // and h = 0.5 s_ gives d = 5 and also a = 100.
  const double c = double(q) / s_ * 16.666666666666668;
  const double d = double(h) / s_ * 10.0;
  double a = 20.0 * (c > d ? c : d);
  if (a > 100.0) a = 100.0;
  // The new value dominates: starting from 0, one block at 100 gives 80, which already reaches
  // status 1.
  score_ = 0.2 * score_ + 0.8 * a;
  if (score_ >= 20.0)
    status_ = 1;
  else if (d <= 0.9 && c <= 0.7)
    status_ = 2;
  else
    status_ = 3;
}

void TOlkDspSignalDetector::Reset() {
  score_ = 0;
  fill_ = 0;
  previous_in_ = previous_out_ = 0;
  status_ = 0;
}

}  // namespace olkdsp
