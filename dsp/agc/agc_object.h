// TOlkDspAgc (class 0x30000): one-pole envelope detector, attack/decay gain follower with
// limits, or a fixed gain while switched off, on nine sample formats.
#pragma once

#include <stdint.h>

#include "agc/agc_kernels.h"
#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

// Reference counted from 1 and deleted by Release at zero. Every Process call goes through Run,
// which applies the AGC kernel while enabled and a copy or the scale kernel while disabled.
// Settings are kept in dB and seconds beside their linear forms in state_.
class TOlkDspAgc final : public IOlkDspAgc, public TOlkDspCountedObject {
 public:
  TOlkDspAgc();

  bool Usable() const { return true; }

  // Takes over rate, fixed gain, enable state, parameters with their coefficients, running
  // gain and envelope (not the limits): a demodulator continuing another's stream.
  void CopyStateFrom(const TOlkDspAgc& other);

  uint32_t GetClassId() override { return OLKDSP_CLASS_AGC; }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override;

  OlkBool SetSampleRate(double rate) override;
  double GetSampleRate() override { return sample_rate_; }
  OlkBool SetEnabled(int32_t on) override;
  int32_t IsEnabled() override { return enabled_ ? 1 : 0; }
  void Reset() override;
  OlkBool SetParameters(double reference_db, double attack_s, double decay_s) override;
  void GetParameters(double* reference_db, double* attack_s, double* decay_s) override;
  OlkBool SetFixedGain(double db) override;
  double GetFixedGain() override { return fixed_gain_db_; }
  OlkBool SetMinGain(double db) override;
  double GetMinGain() override { return min_gain_db_; }
  OlkBool SetMaxGain(double db) override;
  double GetMaxGain() override { return max_gain_db_; }
  double GetGain() override;
  // Run gets the AGC slot, the scale slot, the words per sample and the bytes per word.
  void ProcessFloat(float* out, const float* in, uint32_t n) override {
    Run(kAgcFloat, kAgcScaleFloat, out, in, n, 1, 4);
  }
  void ProcessComplexFloat(float* out, const float* in, uint32_t n) override {
    // Complex calls without Magnitude in the name use the peak detector, the larger of |re| and
    // |im|.
    Run(kAgcComplexFloatPeak, kAgcScaleFloat, out, in, n, 2, 4);
  }
  void ProcessComplexFloatMagnitude(float* out, const float* in, uint32_t n) override {
    // Both kernel sets put the single-precision limited detector here. Whenever |x| · gain exceeds
    // 1, the gain drops to 1 / |x| before the min/max clamp, and the next sample starts from that
    // reduced gain.
    Run(kAgcComplexFloatMagnitude, kAgcScaleFloat, out, in, n, 2, 4);
  }
  void ProcessInt(int32_t* out, const int32_t* in, uint32_t n) override {
    Run(kAgcInt, kAgcScaleInt, out, in, n, 1, 4);
  }
  void ProcessComplexInt(int32_t* out, const int32_t* in, uint32_t n) override {
    Run(kAgcComplexIntPeak, kAgcScaleInt, out, in, n, 2, 4);
  }
  void ProcessComplexIntMagnitude(int32_t* out, const int32_t* in, uint32_t n) override {
    // The int and short magnitude slots hold the detector without that output limit.
    Run(kAgcComplexIntMagnitude, kAgcScaleInt, out, in, n, 2, 4);
  }
  void ProcessShort(int16_t* out, const int16_t* in, uint32_t n) override {
    Run(kAgcShort, kAgcScaleShort, out, in, n, 1, 2);
  }
  void ProcessComplexShort(int16_t* out, const int16_t* in, uint32_t n) override {
    Run(kAgcComplexShortPeak, kAgcScaleShort, out, in, n, 2, 2);
  }
  void ProcessComplexShortMagnitude(int16_t* out, const int16_t* in, uint32_t n) override {
    Run(kAgcComplexShortMagnitude, kAgcScaleShort, out, in, n, 2, 2);
  }

  const AgcState& State() const { return state_; }

 private:
  void Run(int agc, int scale, void* out, const void* in, uint32_t n, uint32_t words_per_sample,
           uint32_t word_bytes);
  void ComputeCoefficients(bool detector_from_shorter_time);

  // The creator holds the first reference.
  uint32_t references_ = 1;
  double sample_rate_ = 32000.0;
  double fixed_gain_db_ = 0.0;
  // The ±150 dB defaults match the AgcState defaults of 3.16e-8 and 3.16e7.
  double min_gain_db_ = -150.0;
  double max_gain_db_ = 150.0;
  // The object starts disabled with a 0 dB fixed gain, so Run first copies samples unchanged.
  bool enabled_ = false;
  // -10 dB matches the AgcState default reference of 0.3162.
  double reference_db_ = -10.0;
  double attack_s_ = 0.005;
  double decay_s_ = 0.2;
  AgcState state_;
};

}  // namespace olkdsp
