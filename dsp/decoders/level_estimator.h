// Tone level and distortion estimator (class 0x40003): per block of about 16 ms, the ratio of
// the total power to the power outside 15 bins around the test tone (dB), and the share of
// the tone's harmonics in the power at the tone and its harmonics (percent), both smoothed.
#pragma once

#include <stdint.h>

#include "decoders/block_input.h"
#include "fft/fft_object.h"
#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

class TOlkDspLevelEstimator final
    : public TOlkDspBlockInput<TOlkDspLevelEstimator, IOlkDspLevelEstimator>,
      public TOlkDspCountedObject {
 public:
  TOlkDspLevelEstimator();
  ~TOlkDspLevelEstimator() override;

  bool Usable() const { return block_ != nullptr; }

  uint32_t GetClassId() override { return OLKDSP_CLASS_LEVEL_ESTIMATOR; }
  OlkBool SetSampleRate(double rate) override;
  double GetSampleRate() override { return sample_rate_; }
  uint32_t GetBlockLength() override { return n_; }
  OlkBool SetFrequency(double hz) override;
  double GetFrequency() override { return frequency_; }
  double GetLevel() override { return level_; }
  double GetDistortion() override { return distortion_; }
  void Reset() override;

  uint32_t BandStart() const { return band_start_; }
  uint32_t BandEnd() const { return band_end_; }

  // The block is a transform of about 16 ms; beyond this rate it would outgrow the FFT.
  static constexpr double kMaxRate = double(kMaxFftSize) / 0.016;

 private:
  friend BlockInput;

  void Feed(InputFormat format, const void* in, uint32_t n);
  void Analyse(float* x);
  void ComputeBand();

  double sample_rate_ = 16000.0;
  double frequency_ = 1000.0;
  double level_ = 0;
  double distortion_ = 0;
  uint32_t n_ = 256;
  float* block_ = nullptr;
  uint32_t fill_ = 0;
  TOlkDspFftFloat spectrum_;
  float* power_ = nullptr;  // N/2 bins
  uint32_t band_start_ = 0;
  uint32_t band_end_ = 0;
};

}  // namespace olkdsp
