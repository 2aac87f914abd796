// Spectrum handlers: the wideband spectrum of the receiver's ADC snapshots and the spectrum of
// the tuned channel's audio, each with a per-bin running mean over a time window. The Manager
// calls them under its data lock; the window reads the means under the same lock.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "olkdsp.h"

// Milliseconds of a monotonic clock (GetTickCount on Windows). Tests may replace it.
using TickSource = uint32_t (*)();
uint32_t DefaultTickSource();
void SetTickSource(TickSource source);  // null restores the default
uint32_t CurrentTick();

// Running mean of a scalar over the values added within the last window milliseconds.
class TimeWindowMean {
 public:
  void SetWindow(uint32_t ms) { window_ = ms; }
  void Add(double value);
  void Reset();
  double GetMean() const { return mean_; }
  uint32_t GetCount() const { return static_cast<uint32_t>(entries_.size()); }

 private:
  struct Entry {
    uint32_t stamp;
    double value;
  };
  uint32_t window_ = 300;
  std::deque<Entry> entries_;
  double sum_ = 0;
  double mean_ = 0;
};

// The same for float vectors, element by element.
class TimeWindowVectorMean {
 public:
  void SetWindow(uint32_t ms) { window_ = ms; }
  bool Init(uint32_t count);
  bool Add(const float* values);
  float* GetValues() { return means_.data(); }
  uint32_t GetCount() const { return count_; }
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(entries_.size()); }

 private:
  struct Entry {
    uint32_t stamp;
    std::vector<float> values;
  };
  uint32_t window_ = 300;
  std::deque<Entry> entries_;
  std::vector<double> sums_;  // double sums: subtracting old entries must not drift
  std::vector<float> means_;
  uint32_t count_ = 0;
};

// Wideband spectrum of 16-bit ADC snapshots in dB, plus a per-bin compensation.
class AdcFftHandler {
 public:
  explicit AdcFftHandler(IOlkDspFft* fft) : fft_(fft) {}
  bool Configure(uint32_t centreHz, uint32_t adcRateHz, uint32_t spanHz, uint32_t inputSamples,
                 uint32_t fftSize);
  // One spectrum from a snapshot; a snapshot shorter than the configured input is refused.
  bool Process(const int16_t* snapshot, uint32_t length);
  void SetMeanWindow(uint32_t ms) { mean_.SetWindow(ms); }
  uint32_t GetBinCount() const { return fftSize_ / 2; }
  uint32_t BinIndex(uint32_t i) const { return (i - excludedBins_) / 2; }
  uint32_t GetFirstDisplayedBin() const { return firstDisplayedBin_; }
  float* GetMeanValues() { return mean_.GetValues(); }
  float* GetOffsets() { return offsets_.data(); }
  const float* GetOutput() const { return output_.data(); }
  uint32_t GetFftSize() const { return fftSize_; }

 private:
  IOlkDspFft* fft_;
  uint32_t fftSize_ = 0;
  uint32_t inputSamples_ = 0;
  uint32_t firstBin_ = 0, lastBin_ = 0, firstDisplayedBin_ = 0, excludedBins_ = 0;
  std::vector<int16_t> input_;
  std::vector<float> output_;
  std::vector<float> offsets_;
  TimeWindowVectorMean mean_;
};

// Spectrum of the listening path's float audio: a sliding window of the last N frames.
class CbkAudioFftHandler {
 public:
  explicit CbkAudioFftHandler(IOlkDspFft* fft) : fft_(fft) {}
  // Clears the window (a new rate must not show the old rate's samples) and the counters.
  bool Configure(uint32_t rate, uint16_t channels, uint16_t bytesPerSample, uint32_t fftSize);
  void Push(const float* frames, uint32_t count);
  bool IsWindowFull() const { return windowFull_; }
  void SetMeanWindow(uint32_t ms) { mean_.SetWindow(ms); }
  float* GetMeanValues() { return mean_.GetValues(); }
  uint32_t GetRate() const { return rate_; }
  uint16_t GetChannels() const { return channels_; }
  uint32_t GetFftSize() const { return fftSize_; }

 private:
  IOlkDspFft* fft_;
  uint32_t rate_ = 0;
  uint16_t channels_ = 1;
  uint32_t fftSize_ = 0;
  std::vector<float> window_;  // fftSize_ frames, interleaved
  std::vector<float> mono_;    // the window reduced to one value per frame
  std::vector<float> output_;
  uint32_t total_ = 0;
  bool windowFull_ = false;
  TimeWindowVectorMean mean_;
};

// Per-bin compensation: the value at f interpolated between the two channel entries around it
// (held flat outside the table). Entries must be sorted by ascending frequency.
struct CompensationEntry {
  uint32_t frequency;
  float db;
};
float InterpolateCompensation(const CompensationEntry* entries, uint32_t count, uint32_t f);
