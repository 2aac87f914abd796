/*
 * Collects blocks of n_ samples (a power of two, about 16 ms) through FeedBlock and analyses each
 * full block. SetSampleRate picks the length and replaces both buffers and the transform size
 * together. ComputeBand reruns after each rate or frequency change. Analyse smooths the level and
 * the distortion into running averages.
 */
#include "decoders/level_estimator.h"

#include <math.h>

#include "util/aligned_buffer.h"

namespace olkdsp {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr uint32_t kMaxHarmonics = 10;
constexpr uint32_t kMinLength = 16;
}  // namespace

TOlkDspLevelEstimator::TOlkDspLevelEstimator()
    : TOlkDspCountedObject(OLKDSP_CLASS_LEVEL_ESTIMATOR) {
  block_ = static_cast<float*>(AlignedAlloc(sizeof(float) * n_));
  power_ = static_cast<float*>(AlignedAlloc(sizeof(float) * n_ / 2));
  spectrum_.SetSize(n_);
  spectrum_.SetWindowType(kWindowBlackman);
  ComputeBand();
  if (!block_ || !power_) {
    AlignedFree(block_);
    AlignedFree(power_);
    block_ = power_ = nullptr;
  }
}

TOlkDspLevelEstimator::~TOlkDspLevelEstimator() {
  AlignedFree(block_);
  AlignedFree(power_);
}

void TOlkDspLevelEstimator::ComputeBand() {
  // The band is 15 bins starting 7 below the tone's bin. For example, 1000 Hz at 16000 Hz with 256
  // samples puts the tone at bin 16, giving bins 9 to 23.
  const double k = trunc(frequency_ / sample_rate_ * n_ - 7);
  const double top = double(n_ / 2 - 1);
  auto clamp = [top](double v) { return uint32_t(v < 0 ? 0 : v > top ? top : v); };
  band_start_ = clamp(k);
  band_end_ = clamp(k + 14);
}

OlkBool TOlkDspLevelEstimator::SetSampleRate(double rate) {
  if (rate == sample_rate_ && block_) {
    last_error_ = 0;
    return 1;
  }
  // NaN, infinite and huge rates are refused: the length search below must end inside 32 bits.
  if (!(rate > 0 && rate <= kMaxRate)) return Fail(kErrorInvalidParameter);
  // For example, 16000 Hz gives 256 samples and 48000 Hz gives 1024.
  const double want = rate * 0.016;
  uint32_t n = kMinLength;
  if (want > kMinLength) {
    n = 32;
    while (n < want) n *= 2;
  }
  if (n != n_ || !block_) {
    float* block = static_cast<float*>(AlignedAlloc(sizeof(float) * size_t(n)));
    float* power = static_cast<float*>(AlignedAlloc(sizeof(float) * size_t(n / 2)));
    // On failure the transform goes back to the old length and the old buffers stay.
    if (!block || !power || !spectrum_.SetSize(n)) {
      AlignedFree(block);
      AlignedFree(power);
      spectrum_.SetSize(n_);
      return Fail(kErrorOutOfMemory);
    }
    AlignedFree(block_);
    AlignedFree(power_);
    block_ = block;
    power_ = power;
    n_ = n;
  }
  sample_rate_ = rate;
  fill_ = 0;
  ComputeBand();
  last_error_ = 0;
  return 1;
}

OlkBool TOlkDspLevelEstimator::SetFrequency(double hz) {
  const double nyquist = sample_rate_ * 0.5;
  if (hz > nyquist)
    hz = nyquist;
  else if (!(hz >= 10.0))  // also NaN
    hz = 10.0;
  last_error_ = 0;
  if (hz != frequency_) {
    frequency_ = hz;
    ComputeBand();
  }
  return 1;
}

void TOlkDspLevelEstimator::Feed(InputFormat format, const void* in, uint32_t n) {
  if (!Usable() || !in) return;  // without a block the samples are refused
  FeedBlock(block_, n_, &fill_, format, in, n, [this](float* block) { Analyse(block); });
}

void TOlkDspLevelEstimator::Analyse(float* x) {
  const uint32_t half = n_ / 2;
  spectrum_.TransformRealFloatToPower(power_, x);
  double total = 0, band = 0;
  for (uint32_t k = 0; k < half; ++k) total += power_[k];
  for (uint32_t k = band_start_; k <= band_end_; ++k) band += power_[k];
  const double rest = band_start_ > band_end_ ? total : total - band;
  double l;
  // For example, 99% of the power in the band gives 10·log10(100) = 20 dB.
  if (rest <= 0)
    l = 100.0;
  else if (total <= 0)
    l = 0.0;
  else
    l = 10.0 * log10(total / rest);
  level_ = 0.1 * l + 0.9 * level_;

  // For example, a 1000 Hz tone at 16000 Hz gives 8 harmonics. Each harmonic is a direct
  // correlation over the whole block.
  uint32_t h = uint32_t(sample_rate_ / frequency_ * 0.5);
  if (h > kMaxHarmonics) h = kMaxHarmonics;
  double p1 = 0, all = 0;
  for (uint32_t m = 1; m <= h; ++m) {
    const double step = m * kTwoPi * frequency_ / sample_rate_;
    double c = 0, s = 0, phi = 0;
    for (uint32_t j = 0; j < n_; ++j) {
      c += x[j] * cos(phi);
      s += x[j] * sin(phi);
      phi += step;
    }
    const double p = c * c + s * s;
    if (m == 1) p1 = p;
    all += p;
  }
  // For example, if the fundamental holds 99% of the power, d = sqrt(0.01)·100 = 10. With fewer
  // than two harmonics, d is 0.
  const double d = all > 0 && p1 < all ? sqrt((all - p1) / all) * 100.0 : 0.0;
  distortion_ = 0.95 * distortion_ + 0.05 * d;
}

void TOlkDspLevelEstimator::Reset() {
  level_ = 0;
  fill_ = 0;
  distortion_ = 0;
}

}  // namespace olkdsp
