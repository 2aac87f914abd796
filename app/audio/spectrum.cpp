/*
 * Keeps time-windowed running means of scalars and float vectors, stamped by a replaceable
 * millisecond tick, and computes the two spectra that feed them. AdcFftHandler copies an int16
 * snapshot, transforms it to dB, adds per-bin offsets and folds the bins into its vector mean.
 * CbkAudioFftHandler slides interleaved float frames into a window, downmixes them to mono and
 * transforms on every push. Each handler's Configure must succeed first, since Process and Push
 * refuse to work while fftSize_ is zero.
 */
#include "audio/spectrum.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace {
// Null means CurrentTick falls back to DefaultTickSource.
TickSource g_tickSource = nullptr;
}

uint32_t DefaultTickSource() {
  using namespace std::chrono;
  // The millisecond count is truncated to 32 bits and wraps, but the window tests subtract stamps
  // as unsigned values, so ages stay correct across the wrap.
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SetTickSource(TickSource source) { g_tickSource = source; }

uint32_t CurrentTick() { return g_tickSource ? g_tickSource() : DefaultTickSource(); }

void TimeWindowMean::Add(double value) {
  const uint32_t now = CurrentTick();
  // Only entries strictly older than the window are dropped, and this happens before the push, so
  // the new value always counts and the mean never divides by zero. With window 300, stamps 0 and
  // 250 and now 320, only the first (age 320) goes.
  while (!entries_.empty() && now - entries_.front().stamp > window_) {
    sum_ -= entries_.front().value;
    entries_.pop_front();
  }
  entries_.push_back({now, value});
  sum_ += value;
  mean_ = sum_ / static_cast<double>(entries_.size());
}

void TimeWindowMean::Reset() {
  entries_.clear();
  sum_ = 0;
  mean_ = 0;
}

bool TimeWindowVectorMean::Init(uint32_t count) {
  entries_.clear();
  count_ = count;
  sums_.assign(count, 0.0);
  means_.assign(count, 0.0f);
  return true;
}

bool TimeWindowVectorMean::Add(const float* values) {
  const uint32_t now = CurrentTick();
  while (!entries_.empty() && now - entries_.front().stamp > window_) {
    const std::vector<float>& old = entries_.front().values;
    for (uint32_t i = 0; i < count_; ++i) sums_[i] -= old[i];
    entries_.pop_front();
  }
  // Each entry stores its own copy of count_ floats, so the caller may reuse its buffer.
  entries_.push_back({now, std::vector<float>(values, values + count_)});
  const double n = static_cast<double>(entries_.size());
  for (uint32_t i = 0; i < count_; ++i) {
    sums_[i] += values[i];
    means_[i] = static_cast<float>(sums_[i] / n);
  }
  return true;
}

bool AdcFftHandler::Configure(uint32_t centreHz, uint32_t adcRateHz, uint32_t spanHz,
                              uint32_t inputSamples, uint32_t fftSize) {
  if (!fft_ || !fft_->SetSize(fftSize) || inputSamples == 0 || adcRateHz == 0) return false;
  fftSize_ = fft_->GetSize();
  inputSamples_ = inputSamples;
  // The transform reads fftSize_ samples; a shorter snapshot is zero-padded.
  input_.assign(inputSamples > fftSize_ ? inputSamples : fftSize_, 0);
  output_.assign(fftSize_, 0.0f);
  offsets_.assign(GetBinCount(), 0.0f);
  mean_.Init(GetBinCount());
  // With fftSize 1024 and adcRateHz 1024000, binsPerHz = 512 / 512000 = 0.001; centre 100000 with
  // span 20000 gives firstBin_ 90 and lastBin_ 110.
  const double binsPerHz = (fftSize_ / 2.0) / (adcRateHz / 2.0);
  firstBin_ = static_cast<uint32_t>(std::trunc((double(centreHz) - spanHz / 2.0) * binsPerHz));
  lastBin_ = static_cast<uint32_t>(std::ceil((double(centreHz) + spanHz / 2.0) * binsPerHz));
  firstDisplayedBin_ = firstBin_;
  // For that example, 1024 - 2 * 20 = 984.
  excludedBins_ = fftSize_ - 2 * (lastBin_ - firstBin_);
  return true;
}

bool AdcFftHandler::Process(const int16_t* snapshot, uint32_t length) {
  // Samples beyond inputSamples_ are ignored.
  if (!snapshot || fftSize_ == 0 || length < inputSamples_) return false;
  std::memcpy(input_.data(), snapshot, inputSamples_ * sizeof(int16_t));
  if (!fft_->TransformRealShortToDb(output_.data(), input_.data())) return false;
  const uint32_t bins = GetBinCount();
  // Offsets cover bins 0 to fftSize_/2 - 1 and are applied before averaging, so the mean is
  // already compensated.
  for (uint32_t i = 0; i < bins; ++i) output_[i] += offsets_[i];
  return mean_.Add(output_.data());
}

bool CbkAudioFftHandler::Configure(uint32_t rate, uint16_t channels, uint16_t bytesPerSample,
                                   uint32_t fftSize) {
  // The counters are cleared before validation, so even a failed Configure leaves the window
  // reported as not full.
  total_ = 0;
  windowFull_ = false;
  if (!fft_ || channels == 0 || bytesPerSample != sizeof(float) || !fft_->SetSize(fftSize))
    return false;
  fftSize_ = fft_->GetSize();
  rate_ = rate;
  channels_ = channels;
  window_.assign(size_t(fftSize_) * channels, 0.0f);
  mono_.assign(fftSize_, 0.0f);
  output_.assign(fftSize_, 0.0f);
  mean_.Init(fftSize_ / 2);
  return true;
}

void CbkAudioFftHandler::Push(const float* frames, uint32_t count) {
  if (fftSize_ == 0 || !frames || count == 0) return;
  const size_t window = window_.size();
  const size_t samples = size_t(count) * channels_;
  uint32_t pushed;
  if (samples < window) {
    // The oldest samples shift out at the front and the new ones land at the end.
    std::memmove(window_.data(), window_.data() + samples, (window - samples) * sizeof(float));
    std::memcpy(window_.data() + window - samples, frames, samples * sizeof(float));
    pushed = count;
  } else {
    std::memcpy(window_.data(), frames, window * sizeof(float));
    pushed = fftSize_;
  }
  // windowFull_ turns true one push after total_ reaches fftSize_: with fftSize 1024 and pushes of
  // 512 frames, it is the third push.
  if (total_ >= fftSize_)
    windowFull_ = true;
  else
    total_ += pushed;
  const float* input = window_.data();
  if (channels_ > 1) {
    for (uint32_t f = 0; f < fftSize_; ++f) {
      float sum = 0;
      for (uint16_t c = 0; c < channels_; ++c) sum += window_[size_t(f) * channels_ + c];
      mono_[f] = sum / channels_;
    }
    input = mono_.data();
  }
  // The transform runs on every push, including before the window has filled with real samples.
  if (fft_->TransformRealFloatToDb(output_.data(), input)) mean_.Add(output_.data());
}

float InterpolateCompensation(const CompensationEntry* entries, uint32_t count, uint32_t f) {
  if (count == 0) return 0.0f;
  if (f < entries[0].frequency) return entries[0].db;
  if (f >= entries[count - 1].frequency) return entries[count - 1].db;
  uint32_t b = 1;
  while (entries[b].frequency <= f) ++b;
  const CompensationEntry& lo = entries[b - 1];
  const CompensationEntry& hi = entries[b];
  // Duplicate frequencies would divide by zero.
  if (hi.frequency == lo.frequency) return lo.db;
  // Between (1000 Hz, 0 dB) and (2000 Hz, -6 dB), f = 1500 gives 0 + 500 * -6 / 1000 = -3 dB.
  return lo.db + float(f - lo.frequency) * (hi.db - lo.db) / float(hi.frequency - lo.frequency);
}
