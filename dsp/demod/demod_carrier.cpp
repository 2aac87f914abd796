// Carrier-tracking AM: a phase-locked loop brings the carrier to 0 Hz with zero phase; the audio
// is the in-phase component, or one or both sidebands through the sideband combiner. The
// two-channel class feeds the combiner straight from the channel signal.
#include <math.h>
#include <string.h>

#include "demod/demod_classes.h"
#include "frame/last_error.h"
#include "util/aligned_buffer.h"

namespace olkdsp {

namespace {
constexpr double kTwoPi = 6.283185307179586;
// Must equal the size of SidebandCombiner::ring_, because ring_index_ wraps modulo this value
// while it indexes that array.
constexpr uint32_t kRingLength = 256;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Sideband combiner

SidebandCombiner::SidebandCombiner() {
  hilbert_.SetFilterType(kFirHilbert);
  hilbert_.SetTaps(512);
  // This call always runs in full because rate_ starts at 0. A later SetRate(48000) from an owning
  // class then returns early.
  SetRate(48000);
}

SidebandCombiner::~SidebandCombiner() {
  if (buffer_) AlignedFree(buffer_);
}

bool SidebandCombiner::Allocate(uint32_t frames) {
  // Any earlier buffer is freed first, so its contents are lost. On failure capacity_ drops to 0,
  // and Run then leaves every block untouched.
  if (buffer_) AlignedFree(buffer_);
  buffer_ = static_cast<float*>(AlignedAlloc(sizeof(float) * 2 * size_t(frames)));
  capacity_ = buffer_ ? frames : 0;
  return buffer_ != nullptr;
}

void SidebandCombiner::SetRate(double rate) {
  if (rate == rate_) return;
  rate_ = rate;
  hilbert_.SetSampleRate(rate);
  // Both DC blockers share one pole. At 48000, p = exp(-0.0019635) ≈ 0.99804 and g = (1 + p) / 2 ≈
  // 0.99902.
  const float p = float(exp(-94.24777960769379 / rate));
  state_.difference.p = state_.sum.p = p;
  state_.difference.g = state_.sum.g = (1.0f + p) / 2.0f;
}

void SidebandCombiner::SetMode(uint32_t mode) {
  if (mode >= 1 && mode <= 3) mode_ = mode;
}

void SidebandCombiner::ResetFilter() {
  // Only the filter and the ring position restart. The ring's stored samples and the sum and
  // difference blockers keep their values.
  hilbert_.Reset();
  ring_index_ = 0;
}

void SidebandCombiner::Run(OlkDspDemodBlock* b) {
  // In chunks of the buffers' size; output frame i never lies past input frame i, so earlier
  // chunks' output does not overwrite later chunks' input.
  for (uint32_t done = 0; done < b->count && capacity_ != 0;) {
    // The chunk is the smaller of the frames left and the capacity. For example, 1000 frames with
    // capacity 256 run as 256, 256, 256 and 232.
    const uint32_t n = b->count - done < capacity_ ? b->count - done : capacity_;
    float* in_phase = buffer_;
    float* quadrature = buffer_ + capacity_;
    const float* x = b->work + 2 * size_t(done);
    for (uint32_t i = 0; i < n; ++i) {
      in_phase[i] = x[2 * i];
      quadrature[i] = x[2 * i + 1];
    }
    hilbert_.ProcessFloat(quadrature, quadrature, int32_t(n));
    for (uint32_t i = 0; i < n; ++i) {  // delay matching the Hilbert filter's
      const float v = in_phase[i];
      in_phase[i] = ring_[ring_index_];
      ring_[ring_index_] = v;
      ring_index_ = (ring_index_ + 1) % kRingLength;
    }
    // Stereo output keeps the input's two-float frame stride, while mono packs one float per
    // frame.
    float* out = b->work + (channels_ == 2 ? 2 * size_t(done) : size_t(done));
    g_demod_kernels.combiner[mode_ - 1][channels_ == 2](&state_, in_phase, quadrature, out, n);
    done += n;
  }
}

// ---------------------------------------------------------------------------------------------
// Carrier-tracking demodulator

TOlkDspDemodCarrierTrack::TOlkDspDemodCarrierTrack(uint32_t answered_id)
    : TOlkDspDemodBase(OLKDSP_CLASS_DEMOD_CARRIER_TRACK, 0), answered_id_(answered_id) {
  // The combiner buffer covers the larger of WorkFrames() and block_size_. If that allocation
  // fails, block_size_ is zeroed.
  if (!combiner_.Allocate(WorkFrames() > block_size_ ? WorkFrames() : block_size_)) block_size_ = 0;
  combiner_.SetRate(internal_rate_);
  ComputeCoefficients();
  ResetLoop();
}

void TOlkDspDemodCarrierTrack::ComputeCoefficients() {
  const double rate = internal_rate_;
  high_pass_.p = float(exp(-31.41592653589793 / rate));
  high_pass_.g = (1.0f + high_pass_.p) / 2.0f;
  // Proportional gain kp and integral gain ki = kp^2 / 4. At 48000, kp ≈ 0.0066667 and ki ≈
  // 0.0000111.
  loop_.kp = float(320.0 / rate);
  loop_.ki = float((320.0 / rate) * (320.0 / rate) / 4.0);
  // Weight and retention sum to 1, so the lock value is an exponential average of per-sample terms
  // in [-1, 1] and stays in that range.
  loop_.lock_weight = 0.001f;
  loop_.lock_retention = 0.999f;
}

void TOlkDspDemodCarrierTrack::ResetLoop() {
  const double rate = internal_rate_;
  locked_ = false;
  loop_.theta = float(3.141592653589793 / rate);
  loop_.omega = 0;
  loop_.error = 0;
  loop_.omega_max = float(kTwoPi * 1500 / rate);
  loop_.omega_min = -loop_.omega_max;
  loop_.lock = 0;
  hold_off_ = int32_t(rate * 0.5);
}

void TOlkDspDemodCarrierTrack::Reset() {
  ObjectLock hold(this);
  TOlkDspDemodBase::Reset();
  ResetLoop();
}

bool TOlkDspDemodCarrierTrack::FitClassBuffers() { return combiner_.Allocate(WorkFrames()); }

OlkBool TOlkDspDemodCarrierTrack::SetParameter(uint32_t id, const void* data, uint32_t size) {
  ObjectLock hold(this);
  if (id == 9) {
    WaitFront();
    ResetLoop();
    return Succeed();
  }
  if (id != 3 || size != 4 || !data) return Fail(kErrorInvalidParameter);
  uint32_t mode;
  memcpy(&mode, data, 4);
  if (mode < 1 || mode > 3) return Fail(kErrorInvalidParameter);
  // Only a real change waits, updates the combiner and notifies. Setting the current mode again
  // succeeds with no effect.
  if (mode != mode_) {
    WaitBack();
    mode_ = mode;
    combiner_.SetMode(mode);
    Notify(OLKDSP_CHANGE_CARRIER_MODE);
  }
  return Succeed();
}

uint32_t TOlkDspDemodCarrierTrack::GetParameter(uint32_t id, void* out, uint32_t size) {
  ObjectLock hold(this);
  if (id != 3) return Fail(kErrorInvalidParameter);
  return AnswerValue(&mode_, 4, out, size);
}

uint32_t TOlkDspDemodCarrierTrack::GetStatus(uint32_t id, void* out, uint32_t size) {
  if (id != OLKDSP_STATUS_DEPTH && id != OLKDSP_STATUS_LOCK)
    return TOlkDspDemodBase::GetStatus(id, out, size);
  ObjectLock hold(this);
  if (!out && size != 0) return Fail(kErrorInvalidParameter);
  if (id == OLKDSP_STATUS_DEPTH) return AnswerValue(&depth_, 8, out, size);
  // Answer layout: an int32 flag at offset 0, then a double offset at offset 4. The double is
  // unaligned, so both are written with memcpy.
  uint8_t value[12];
  // The flag compares the raw lock value with 0.75 rather than reading locked_, so it can read 1
  // before the hold-off has passed.
  const int32_t locked = loop_.lock >= 0.75f ? 1 : 0;
  const double offset = loop_.omega * internal_rate_ * 0.15915494309189535;
  memcpy(value, &locked, 4);
  memcpy(value + 4, &offset, 8);
  return AnswerValue(value, 12, out, size);
}

void TOlkDspDemodCarrierTrack::OnInternalRateChanged() {
  TOlkDspDemodBase::OnInternalRateChanged();
  combiner_.SetRate(internal_rate_);
  ComputeCoefficients();
  ResetLoop();
}

void TOlkDspDemodCarrierTrack::OnChannelsChanged() { combiner_.SetChannels(channels_); }

void TOlkDspDemodCarrierTrack::Demodulate(OlkDspDemodBlock* b) {
  const uint32_t n = b->count;
  g_demod_kernels.carrier_loop(&loop_, b->work, n);
  // Lock: the indicator must hold for the hold-off time before the pull-in range narrows.
  if (!locked_ && loop_.lock >= 0.75f) {
    // The hold-off counts down on every block in either branch. With 1024-frame blocks at 48000,
    // 24000 reaches -576 after 24 blocks; the next block whose lock value is at least 0.75 narrows
    // the range.
    if (hold_off_ > 0) {
      hold_off_ -= int32_t(n);
    } else {
      locked_ = true;
      const float narrow = float(kTwoPi * 50 / internal_rate_);
      // The narrowed range is centred on the current omega, so it can extend past the initial
      // limits. locked_ stays set until ResetLoop.
      loop_.omega_min = loop_.omega - narrow;
      loop_.omega_max = loop_.omega + narrow;
    }
  } else if (hold_off_ > 0) {
    hold_off_ -= int32_t(n);
  }
  // With 0.7 retention the value settles at 30 / (1 - 0.7) = 100 times a steady block depth; for
  // example, 0.5 gives 50.
  depth_ = g_demod_kernels.carrier_depth(b->work, n) * 30.0 + depth_ * 0.7;
  // Mode 3 takes the in-phase part through high_pass_, and modes 1 and 2 go through the combiner.
  if (mode_ == 3) {
    g_demod_kernels.in_phase[channels_ == 2](&high_pass_, b->work, n);
  } else {
    combiner_.Run(b);
  }
}

// ---------------------------------------------------------------------------------------------
// Two-channel sideband demodulator

TOlkDspDemodTwoChannel::TOlkDspDemodTwoChannel()
    : TOlkDspDemodBase(OLKDSP_CLASS_DEMOD_TWO_CHANNEL, 0) {
  if (!combiner_.Allocate(WorkFrames() > block_size_ ? WorkFrames() : block_size_)) block_size_ = 0;
  combiner_.SetRate(internal_rate_);
  status_word_ = 1;
}

void TOlkDspDemodTwoChannel::Reset() {
  ObjectLock hold(this);
  TOlkDspDemodBase::Reset();
  combiner_.ResetFilter();
}

bool TOlkDspDemodTwoChannel::FitClassBuffers() { return combiner_.Allocate(WorkFrames()); }

OlkBool TOlkDspDemodTwoChannel::SetParameter(uint32_t id, const void* data, uint32_t size) {
  uint32_t mode = 0;
  // mode stays 0 for any other id, a wrong size or null data, so every such call fails before the
  // lock is taken.
  if (id == 2 && size == 4 && data) memcpy(&mode, data, 4);
  if (mode < 1 || mode > 3) return Fail(kErrorInvalidParameter);
  ObjectLock hold(this);
  if (mode != combiner_.Mode()) {
    WaitBack();
    combiner_.SetMode(mode);
    Notify(OLKDSP_CHANGE_TWO_CHANNEL_MODE);
  }
  return Succeed();
}

uint32_t TOlkDspDemodTwoChannel::GetParameter(uint32_t id, void* out, uint32_t size) {
  if (id != 2) return Fail(kErrorInvalidParameter);
  // A size of 0 returns the value's length, 4, without taking the lock.
  if (size == 0) return 4;
  ObjectLock hold(this);
  const uint32_t mode = combiner_.Mode();
  return AnswerValue(&mode, 4, out, size);
}

void TOlkDspDemodTwoChannel::OnInternalRateChanged() {
  TOlkDspDemodBase::OnInternalRateChanged();
  combiner_.SetRate(internal_rate_);
}

void TOlkDspDemodTwoChannel::OnChannelsChanged() { combiner_.SetChannels(channels_); }

void TOlkDspDemodTwoChannel::Demodulate(OlkDspDemodBlock* b) { combiner_.Run(b); }

}  // namespace olkdsp
