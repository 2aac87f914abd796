/*
 * Turns the AGC object's settings, held in dB and seconds, into the linear AgcState the kernels
 * read, and runs the process-wide kernel table on that state. Each setter recomputes only what it
 * changed. Gain and envelope carry over inside state_ from call to call until Reset or
 * CopyStateFrom. SelectAgcKernels must fill the table before any processing call.
 */
#include "agc/agc_object.h"

#include <math.h>
#include <string.h>

#include "frame/cpu_features.h"

namespace olkdsp {

AgcKernels g_agc_kernels;

// The table is filled locally, x87 first so all twelve slots are set, then SSE replaces eleven of
// them; it is published in one assignment.
void SelectAgcKernels(uint32_t cpu_flags) {
  AgcKernels k;
  FillAgcX87(&k);
  if (cpu_flags & kCpuSse) FillAgcSse(&k);
  g_agc_kernels = k;
}

namespace {
constexpr double kTwoPi = 6.283185307179586;
// Zero and negative times are taken as this: a negative time would give step factors above 1
// and an envelope pole outside the unit circle, which run the gain off to NaN.
constexpr double kShortestTime = 1e-6;

// 10^(dB/20): -10 dB gives 0.3162 and 150 dB gives about 3.16e7.
float Linear(double db) { return float(pow(10.0, db * 0.05)); }
}  // namespace

TOlkDspAgc::TOlkDspAgc() : TOlkDspCountedObject(OLKDSP_CLASS_AGC) {
  state_.reference = Linear(reference_db_);
  state_.envelope = state_.reference;
  state_.fixed_gain = 1.0f;
  state_.min_gain = Linear(min_gain_db_);
  state_.max_gain = Linear(max_gain_db_);
  ComputeCoefficients(true);
}

uint32_t TOlkDspAgc::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

void TOlkDspAgc::ComputeCoefficients(bool detector_from_shorter_time) {
  const double fs = sample_rate_;
  // The gap to the target shrinks tenfold in attack_s / 2 or decay_s * 2.5 seconds: 0.005 s at
  // 32000 Hz is 80 samples, so attack = 1 - 0.1^(1/80) ≈ 0.0284.
  state_.attack = float(1.0 - pow(0.1, 1.0 / (attack_s_ * fs * 0.5)));
  state_.decay = float(1.0 - pow(0.1, 1.0 / (decay_s_ * fs * 2.5)));
  // The parameter setter takes the detector's time constant from the shorter of the two times;
  // a rate change takes it from the attack time alone.
  const double t = detector_from_shorter_time ? fmin(attack_s_, decay_s_) : attack_s_;
  // With 0.005 s at 32000 Hz, r = exp(-2π / 160) ≈ 0.961.
  const double r = exp(-kTwoPi / (t * fs));
  state_.retention = float(r);
  state_.weight = float(1.0 - r);
}

OlkBool TOlkDspAgc::SetSampleRate(double rate) {
  if (rate == sample_rate_) return 1;
  // NaN fails the first test and infinity the second; a rejected rate returns 0 and changes
  // nothing.
  if (!(rate > 0.0) || !isfinite(rate)) return 0;
  sample_rate_ = rate;
  ComputeCoefficients(false);
  return 1;
}

OlkBool TOlkDspAgc::SetEnabled(int32_t on) {
  const bool now = on != 0;
  // Only a change from off to on resets, so a repeated enable keeps the running gain.
  if (now && !enabled_) Reset();
  enabled_ = now;
  return 1;
}

void TOlkDspAgc::Reset() {
  state_.gain = 1.0f;
  state_.envelope = state_.reference;
}

OlkBool TOlkDspAgc::SetParameters(double reference_db, double attack_s, double decay_s) {
  // NaN fails this test too. Clamping before the comparison lets a repeated zero time match the
  // stored value.
  if (!(attack_s > 0.0)) attack_s = kShortestTime;
  if (!(decay_s > 0.0)) decay_s = kShortestTime;
  if (reference_db == reference_db_ && attack_s == attack_s_ && decay_s == decay_s_) {
    return 1;
  }
  reference_db_ = reference_db;
  attack_s_ = attack_s;
  decay_s_ = decay_s;
  state_.reference = Linear(reference_db);
  ComputeCoefficients(true);
  return 1;
}

void TOlkDspAgc::GetParameters(double* reference_db, double* attack_s, double* decay_s) {
  if (reference_db) *reference_db = reference_db_;
  if (attack_s) *attack_s = attack_s_;
  if (decay_s) *decay_s = decay_s_;
}

OlkBool TOlkDspAgc::SetFixedGain(double db) {
  if (db != fixed_gain_db_) {
    fixed_gain_db_ = db;
    state_.fixed_gain = Linear(db);
  }
  return 1;
}

OlkBool TOlkDspAgc::SetMinGain(double db) {
  // Raising the minimum past the maximum drags the maximum along: with max 150, SetMinGain(200)
  // sets both to 200 dB.
  if (db > max_gain_db_) {
    max_gain_db_ = db;
    state_.max_gain = Linear(db);
  }
  min_gain_db_ = db;
  state_.min_gain = Linear(db);
  return 1;
}

OlkBool TOlkDspAgc::SetMaxGain(double db) {
  if (db < min_gain_db_) {
    min_gain_db_ = db;
    state_.min_gain = Linear(db);
  }
  max_gain_db_ = db;
  state_.max_gain = Linear(db);
  return 1;
}

double TOlkDspAgc::GetGain() {
  return enabled_ ? 20.0 * log10(double(state_.gain)) : fixed_gain_db_;
}

void TOlkDspAgc::Run(int agc, int scale, void* out, const void* in, uint32_t n,
                     uint32_t words_per_sample, uint32_t word_bytes) {
  if (n == 0) return;
  if (enabled_) {
    g_agc_kernels.entry[agc](&state_, out, in, n);
  } else if (state_.fixed_gain == 1.0f) {
    // With unity fixed gain the bytes pass through unchanged: 100 complex shorts are 400 bytes,
    // and memmove tolerates overlap.
    if (out != in) memmove(out, in, size_t(n) * words_per_sample * word_bytes);
  } else {
    // The scale kernel treats each word on its own, so its count is in words, not samples.
    g_agc_kernels.entry[scale](&state_, out, in, n * words_per_sample);
  }
}

void TOlkDspAgc::CopyStateFrom(const TOlkDspAgc& other) {
  // The limits stay this object's own, matching its dB limits, which are not copied either.
  const float min_gain = state_.min_gain, max_gain = state_.max_gain;
  sample_rate_ = other.sample_rate_;
  fixed_gain_db_ = other.fixed_gain_db_;
  enabled_ = other.enabled_;
  reference_db_ = other.reference_db_;
  attack_s_ = other.attack_s_;
  decay_s_ = other.decay_s_;
  state_ = other.state_;
  state_.min_gain = min_gain;
  state_.max_gain = max_gain;
}

}  // namespace olkdsp
