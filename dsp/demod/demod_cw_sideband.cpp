// CW (a beat oscillator shifts the signal up, its real part is the audio) and the lower and
// upper sideband classes (the channel filter is placed beside the carrier).
#include <string.h>

#include "demod/demod_classes.h"
#include "frame/last_error.h"

namespace olkdsp {

// ---------------------------------------------------------------------------------------------
// CW

TOlkDspDemodCw::TOlkDspDemodCw() : TOlkDspDemodBase(OLKDSP_CLASS_DEMOD_CW, 0) { TakeTable(); }

// Points the oscillator at the base's current table and size and restarts at index 0. It runs at
// construction and after each internal-rate change.
void TOlkDspDemodCw::TakeTable() {
  oscillator_.table = internal_table_;
  oscillator_.size = internal_table_size_;
  oscillator_.index = 0;
  // Beats outside the table wrap like every mixer step (a negative beat tunes below).
  oscillator_.step = MixerStep(beat_, step_multiplier_, internal_table_size_);
}

void TOlkDspDemodCw::OnInternalRateChanged() {
  TOlkDspDemodBase::OnInternalRateChanged();
  TakeTable();
}

OlkBool TOlkDspDemodCw::SetParameter(uint32_t id, const void* data, uint32_t size) {
  // Arguments are checked before the lock is taken; only id 1 with exactly 4 bytes is accepted.
  if (id != 1 || size != 4 || !data) return Fail(kErrorInvalidParameter);
  int32_t beat;
  memcpy(&beat, data, 4);
  ObjectLock hold(this);
  if (beat != beat_) {
    WaitBack();
    beat_ = beat;
    // The index is kept, so a beat change alters only the step and the oscillator's phase carries
    // on.
    oscillator_.step = MixerStep(beat_, step_multiplier_, oscillator_.size);
    Notify(OLKDSP_CHANGE_BEAT);
  }
  return Succeed();
}

uint32_t TOlkDspDemodCw::GetParameter(uint32_t id, void* out, uint32_t size) {
  ObjectLock hold(this);
  if (id != 1) return Fail(kErrorInvalidParameter);
  return AnswerValue(&beat_, 4, out, size);
}

void TOlkDspDemodCw::Demodulate(OlkDspDemodBlock* b) {
  g_demod_kernels.beat[channels_ == 2](&oscillator_, b->work, b->count);
}

// ---------------------------------------------------------------------------------------------
// Sidebands

TOlkDspDemodSideband::TOlkDspDemodSideband(bool upper)
    : TOlkDspDemodBase(upper ? OLKDSP_CLASS_DEMOD_SIDEBAND_SUM : OLKDSP_CLASS_DEMOD_SIDEBAND_DIFF,
                       0),
      upper_(upper) {
  noise_scale_ = 2000000.0f;
  // Order matters: the shift range reads bandwidth_, and the passband range reads shift_.
  UpdateBandwidthRange();
  UpdateShiftRange();
  UpdatePassbandOffsetRange();
  Notify(OLKDSP_CHANGE_PASSBAND_OFFSET);
  ApplyPassbandOffset();
  ComputeMixerSteps();
}

void TOlkDspDemodSideband::UpdateBandwidthRange() {
  bandwidth_min_ = 1;
  // Example: internal rate 12000 and notch_width_max_ 500 give 6000 - 500 = 5500; the floor is 1.
  bandwidth_max_ = int32_t(internal_rate_ / 2) - int32_t(notch_width_max_);
  if (bandwidth_max_ < 1) bandwidth_max_ = 1;
}

void TOlkDspDemodSideband::UpdateShiftRange() {
  const int32_t r = int32_t(internal_rate_ / 2), bw = int32_t(bandwidth_);
  // Example: rate 12000 and bandwidth 3000 let upper shift over -6000..3000 and lower over
  // -3000..6000.
  shift_min_ = upper_ ? -r : bw - r;
  shift_max_ = upper_ ? r - bw : r;
}

void TOlkDspDemodSideband::ApplyPassbandOffset() {
  const int32_t h = int32_t(bandwidth_ / 2);
  // The filter centre sits half a bandwidth beside the carrier. Offset 0 with bandwidth 3000 gives
  // +1500 for upper and -1500 for lower.
  applied_offset_ = upper_ ? passband_offset_ + h : passband_offset_ - h;
}

void TOlkDspDemodSideband::UpdatePassbandOffsetRange() {
  const int32_t r = int32_t(internal_rate_ / 2), bw = int32_t(bandwidth_);
  if (upper_) {
    // A nonzero shift narrows the side it moves toward. For upper with r 6000, bandwidth 3000 and
    // shift 1000, the range is -6000..2000.
    passband_min_ = shift_ < 0 ? -r - shift_ : -r;
    passband_max_ = shift_ > 0 ? (r - bw) - shift_ : r - bw;
  } else {
    passband_min_ = shift_ < 0 ? (bw - r) - shift_ : bw - r;
    passband_max_ = shift_ > 0 ? r - shift_ : r;
  }
}

void TOlkDspDemodSideband::OnBandwidthChanged() {
  TOlkDspDemodBase::OnBandwidthChanged();
  ApplyPassbandOffset();
  ComputeMixerSteps();
}

void TOlkDspDemodSideband::Demodulate(OlkDspDemodBlock* b) {
  const bool stereo = channels_ == 2;
  (upper_ ? g_demod_kernels.upper : g_demod_kernels.lower)[stereo](b->work, b->count);
}

// ---------------------------------------------------------------------------------------------
// Narrowband FM: the discriminator signal is the audio.

TOlkDspDemodDirect::TOlkDspDemodDirect() : TOlkDspDemodBase(OLKDSP_CLASS_DEMOD_DIRECT, 0) {
  noise_scale_ = 3900.0f;
  disc_forced_ = true;
  disc_on_ = true;
  SetBandwidth(15000);
}

void TOlkDspDemodDirect::Demodulate(OlkDspDemodBlock* b) {
  const float* real = b->real;
  float* work = b->work;
  if (channels_ == 2) {
    // In stereo each input sample is duplicated into both channels of a frame.
    for (uint32_t i = 0; i < b->real_count; ++i) work[2 * i] = work[2 * i + 1] = real[i];
  } else {
    memcpy(work, real, sizeof(float) * b->real_count);
  }
  // The block length becomes real_count, replacing the complex frame count.
  b->count = b->real_count;
}

}  // namespace olkdsp
