// Block signal detector (class 0x40002): after a 5 Hz high-pass, scores each block by its
// mean power and sign-change rate against those of about 22 ms sub-blocks: bursts (quiet
// sub-blocks) and hiss (fast sub-blocks) raise a smoothed activity score from 0 to 100.
#pragma once

#include <stdint.h>

#include "decoders/block_input.h"
#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

class TOlkDspSignalDetector final
    : public TOlkDspBlockInput<TOlkDspSignalDetector, IOlkDspSignalDetector>,
      public TOlkDspCountedObject {
 public:
  TOlkDspSignalDetector();
  ~TOlkDspSignalDetector() override;

  bool Usable() const { return block_ != nullptr; }

  uint32_t GetClassId() override { return OLKDSP_CLASS_SIGNAL_DETECTOR; }
  OlkBool SetSampleRate(double rate) override;
  double GetSampleRate() override { return sample_rate_; }
  uint32_t GetStatus() override { return status_; }
  double GetScore() override { return score_; }
  void Reset() override;

  uint32_t BlockLength() const { return n_; }
  uint32_t SubBlockLength() const { return c_; }
  uint32_t SubBlockCount() const { return s_; }

  // Highest rate accepted: a block holds one second of samples.
  static constexpr double kMaxRate = 1e8;

 private:
  friend BlockInput;

  void Feed(InputFormat format, const void* in, uint32_t n);
  void Analyse(float* y);
  void ComputeCoefficients();

  double sample_rate_ = 32000.0;
  uint32_t n_ = 16000;
  uint32_t fill_ = 0;
  float* block_ = nullptr;
  uint32_t status_ = 0;
  double score_ = 0;
  float b_ = 0;
  float a_ = 0;
  float previous_in_ = 0;
  float previous_out_ = 0;
  float reciprocal_n_ = 1.0f / 16000;
  uint32_t c_ = 0;
  uint32_t s_ = 0;
};

}  // namespace olkdsp
