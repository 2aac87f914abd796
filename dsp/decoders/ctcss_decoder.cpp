#include "decoders/ctcss_decoder.h"

#include <math.h>
#include <string.h>

#include "util/aligned_buffer.h"

namespace olkdsp {

const int32_t kCtcssToneTable[kCtcssToneCount] = {
    625,  647,  670,  693,  719,  744,  770,  797,  825,  854,  885,  915,  948,
    974,  1000, 1035, 1072, 1109, 1148, 1188, 1230, 1273, 1318, 1365, 1413, 1462,
    1514, 1567, 1598, 1622, 1655, 1679, 1713, 1738, 1773, 1799, 1835, 1862, 1899,
    1928, 1966, 1995, 2035, 2065, 2107, 2181, 2257, 2291, 2336, 2418, 2503, 2541};

namespace {
constexpr double kMinRate = 510.0;
constexpr double kDecimationPerHz = 0.00196078431372549;  // 1 / 510
constexpr float kMinPeak = 1e-6f;
constexpr float kPeakToMean = 100.0f;
}  // namespace

TOlkDspCtcssDecoder::TOlkDspCtcssDecoder() : TOlkDspCountedObject(OLKDSP_CLASS_CTCSS_DECODER) {
  band_filter_.SetFilterType(kFirBandPass);
  band_filter_.SetTaps(128);
  spectrum_.SetWindowType(kWindowBlackman);
  block_ = static_cast<float*>(AlignedAlloc(sizeof(float) * block_size_));
  SetSampleRate(16000.0);
  last_error_ = block_ && analysis_ ? 0 : kErrorOutOfMemory;
}

TOlkDspCtcssDecoder::~TOlkDspCtcssDecoder() {
  AlignedFree(block_);
  AlignedFree(analysis_);
}

OlkBool TOlkDspCtcssDecoder::SetSampleRate(double rate) {
  // NaN fails the first test; infinite and huge rates would ask the filter for a decimation
  // beyond what it can build.
  if (!(rate >= kMinRate) || !(trunc(rate * kDecimationPerHz) <= kMaxResampleFactor))
    return Fail(kErrorInvalidParameter);
  if (rate == sample_rate_) {
    last_error_ = 0;
    return 1;
  }
  sample_rate_ = rate;
  uint32_t d = uint32_t(rate * kDecimationPerHz);
  if (d < 1) d = 1;
  band_filter_.SetSampleRate(rate);
  band_filter_.SetRatio(1, d);
  band_filter_.SetEdge2(64.0);
  band_filter_.SetEdge1(255.0);
  const double r = band_filter_.GetOutputRate();
  const uint32_t g = uint32_t(ceil(r * 0.9090909090909091));  // r / 1.1
  uint32_t n = 128;
  while (n < g) n *= 2;  // r is below 1021 Hz, so n stays at 1024 or less
  n_ = n;
  spectrum_.SetSize(n);
  AlignedFree(analysis_);
  analysis_ = static_cast<float*>(AlignedAlloc(sizeof(float) * n));
  analysis_fill_ = 0;
  bin_width_ = float(r / n);
  block_fill_ = 0;
  if (!analysis_) return Fail(kErrorOutOfMemory);
  last_error_ = 0;
  return 1;
}

OlkBool TOlkDspCtcssDecoder::SetBlockSize(uint32_t samples) {
  return ResizeBlock(samples, &block_, &block_size_, &block_fill_);
}

void TOlkDspCtcssDecoder::Feed(InputFormat format, const void* in, uint32_t n) {
  if (!Usable() || !in) return;  // without buffers the samples are refused
  FeedBlock(block_, block_size_, &block_fill_, format, in, n,
            [this](float* block) { ProcessBlock(block); });
}

void TOlkDspCtcssDecoder::ProcessBlock(float* block) {
  const int32_t m = band_filter_.ProcessFloat(block, block, int32_t(block_size_));
  const float* src = block;
  uint32_t left = m > 0 ? uint32_t(m) : 0;
  while (left > 0) {
    uint32_t take = n_ - analysis_fill_;
    if (take > left) take = left;
    memcpy(analysis_ + analysis_fill_, src, sizeof(float) * take);
    analysis_fill_ += take;
    src += take;
    left -= take;
    if (analysis_fill_ == n_) Analyse();
  }
}

void TOlkDspCtcssDecoder::Analyse() {
  const uint32_t half = n_ / 2;
  spectrum_.TransformRealFloatToPower(analysis_, analysis_);
  const float* p = analysis_;
  uint32_t lo = uint32_t(30.0f / bin_width_);
  // The search ends at the bin nearest the top tone: truncating would leave out the bin
  // where a 254.1 Hz tone peaks whenever 254.1 Hz lies above that bin's centre.
  uint32_t hi = uint32_t(254.1f / bin_width_ + 0.5f);
  if (hi > half - 1) hi = half - 1;
  uint32_t peak_bin = lo;
  float peak = p[lo];
  float sum = p[lo];
  for (uint32_t k = lo + 1; k <= hi; ++k) {
    if (p[k] > peak) {
      peak = p[k];
      peak_bin = k;
    }
    sum += p[k];
  }
  // A maximum on the top search bin that its outer neighbour exceeds is the flank of a tone
  // above the band, not a tone of the table.
  const bool flank = peak_bin == hi && hi + 1 < half && p[hi + 1] > peak;
  float mean = sum / float(half);  // over all bins, not only the searched ones
  if (mean == 0) mean = 1e-15f;
  int32_t tone = 0;
  if (!flank && peak >= kMinPeak && peak / mean > kPeakToMean) {
    const int32_t f = int32_t(float(peak_bin) * bin_width_ * 10.0f + 0.5f);
    for (int32_t t : kCtcssToneTable) {
      if (f - t <= 5 && t - f <= 5) {
        tone = t;
        break;
      }
    }
  }
  current_tone_ = tone;
  memmove(analysis_, analysis_ + half, sizeof(float) * half);
  analysis_fill_ = half;
  if (callback_ && current_tone_ != reported_tone_) {
    if (current_tone_ != 0)
      callback_->ToneDetected(this, current_tone_);
    else
      callback_->ToneLost(this, reported_tone_);
  }
  reported_tone_ = current_tone_;
}

void TOlkDspCtcssDecoder::Reset() {
  current_tone_ = 0;
  if (callback_ && reported_tone_ != 0) {
    const int32_t lost = reported_tone_;
    reported_tone_ = 0;
    callback_->ToneLost(this, lost);
  }
}

void TOlkDspCtcssDecoder::SetCallback(IOlkDspCtcssCallback* callback) {
  if (callback != callback_) reported_tone_ = 0;
  callback_ = callback;
  if (callback && current_tone_ != 0) callback->ToneDetected(this, current_tone_);
  if (callback) reported_tone_ = current_tone_;
}

}  // namespace olkdsp
