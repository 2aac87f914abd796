/*
 * Implements the shared FIR object template. Each object owns one aligned run buffer: the sample
 * history comes first and the coefficient block follows it. ChooseEntries copies kernel pointers
 * from the grid for the object's type. Setters check or clamp their argument, record an error code
 * through Succeed or Fail, and call Redesign of the design base; LoadCoefficients and Allocate
 * override that base's virtuals. Changing L, M or T builds a new buffer first and, on failure,
 * restores the old values, so the old buffer stays in use. Every change of ratio picks the kernel
 * entries again, because the mode depends on L and M.
 */
#include "fir/fir_object.h"

#include <math.h>
#include <string.h>

#include "util/aligned_buffer.h"

namespace olkdsp {

namespace {

// Euclid's remainder loop, used by SetRatio to reduce the ratio: Gcd(6, 4) goes (6,4) to (4,2) to
// (2,0) and returns 2, so 6:4 becomes 3:2; Gcd(x, 0) returns x.
uint32_t Gcd(uint32_t a, uint32_t b) {
  while (b) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Largest run buffer, in values: keeps every offset a kernel forms inside 32 bits.
constexpr size_t kMaxRunValues = size_t(1) << 28;

// p, r and s are the phase length, the dot length and the row stride, and stay 0 outside the
// resampler layout; history and total are already multiplied by the lane count.
struct RunLayout {
  uint32_t p = 0, r = 0, s = 0;
  size_t history = 0;  // values
  size_t total = 0;    // values
};

// Rounds up to a multiple of 4: 5 gives 8 and 8 stays 8; values within 3 of 2^32 wrap to 0, which
// SetTaps avoids by testing the top bit first.
uint32_t RoundUp4(uint32_t v) { return (v + 3) & ~3u; }

// Plain and decimator: history T, then 2T taps. Resampler: history R, then L rows of S taps,
// P = T/L + 1, R = P rounded up to 4, S >= P - 1 + R so that a dot product starting anywhere in
// the first copy of a row ends inside that row.
RunLayout ComputeLayout(uint32_t taps, uint32_t l, int lanes) {
  // Example: taps 32, L 3, one lane gives p = 11, r = 12, s = RoundUp4(22) = 24, history 12 and
  // total 12 + 3 * 24 = 84; taps 32 with two lanes and L 1 gives history 64 and total 192.
  RunLayout layout;
  if (l >= 2) {
    layout.p = taps / l + 1;
    layout.r = RoundUp4(layout.p);
    layout.s = RoundUp4(layout.p - 1 + layout.r);
    layout.history = size_t(layout.r) * lanes;
    layout.total = layout.history + size_t(l) * layout.s * lanes;
  } else {
    layout.history = size_t(taps) * lanes;
    layout.total = size_t(taps) * 3 * lanes;
  }
  return layout;
}

}  // namespace

// If Allocate fails, run_buffer_ stays null and Usable() reports false, so the factory releases
// the object. ChooseEntries runs in both cases so that entries_ is filled from the grid.
template <class Traits>
TOlkDspFirBase<Traits>::TOlkDspFirBase() : TOlkDspCountedObject(Traits::kClassId) {
  if (Allocate()) {
    Redesign(true);
    last_error_ = 0;
  }
  ChooseEntries();
}

template <class Traits>
TOlkDspFirBase<Traits>::~TOlkDspFirBase() {
  AlignedFree(run_buffer_);
}

// Deletes the object when the count reaches zero, so the caller must not touch it after a 0
// return; the count starts at 1.
template <class Traits>
uint32_t TOlkDspFirBase<Traits>::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// Sizes the buffer from the current taps_ and l_, so callers change those first and restore them
// if this returns false.
template <class Traits>
bool TOlkDspFirBase<Traits>::Allocate() {
  typedef typename Traits::Value V;
  const RunLayout layout = ComputeLayout(taps_, l_, Traits::kLanes);
  // kMaxRunValues bounds the buffer in values so that every offset a kernel forms fits in 32 bits;
  // both checks fail with 8 before anything is allocated.
  if (taps_ > kMaxFirTaps || layout.total > kMaxRunValues) {
    last_error_ = 8;
    return false;
  }
  void* run = AlignedAlloc(layout.total * sizeof(V));
  if (!run) {
    last_error_ = 8;
    return false;
  }
  // If the design buffers cannot be obtained, the new run buffer is freed and the old one stays
  // bound.
  if (!TOlkDspFirDesign::Allocate()) {
    AlignedFree(run);
    return false;
  }
  // The old buffer is released only now, so a failed call leaves state_ pointing into the old,
  // still valid buffer.
  AlignedFree(run_buffer_);
  run_buffer_ = run;
  V* base = static_cast<V*>(run);
  state_.history = base;
  state_.coefficients = base + layout.history;
  state_.taps = taps_;
  state_.phase_length = layout.p;
  state_.dot_length = layout.r;
  state_.row_stride = layout.s;
  state_.interpolation = l_;
  state_.decimation = m_;
  state_.current_row = 0;
  // The write index starts at the last history slot: p - 1 for the resampler, otherwise T - 1, for
  // example 31 for 32 taps.
  state_.write_index = int32_t(l_ >= 2 ? layout.p : taps_) - 1;
  return true;
}

// Lays out the coefficients in the run buffer, giving every lane of a tap the same value; reset
// also rewinds the running position, which is otherwise kept.
template <class Traits>
void TOlkDspFirBase<Traits>::LoadCoefficients(const double* h, bool reset) {
  typedef typename Traits::Value V;
  constexpr int kL = Traits::kLanes;
  // With no buffer, because allocation failed, the coefficients are dropped.
  if (!run_buffer_) return;
  V* c = static_cast<V*>(state_.coefficients);
  const uint32_t t = taps_;
  if (l_ >= 2) {
    const uint32_t p = state_.phase_length, s = state_.row_stride;
    // Zeroing every full row first makes the padding beyond 2p, and any missing taps, contribute
    // nothing.
    memset(c, 0, size_t(l_) * s * kL * sizeof(V));
    for (uint32_t phase = 0; phase < l_; ++phase) {
      V* row = c + size_t(phase) * s * kL;
      // Phase rows take every L-th tap in reverse order. With T 32, L 3 and p 11, phase 2 takes
      // h[2], h[5] up to h[29] (m from 0 to 9) into indices 10 down to 1, and index 0 stays zero.
      for (uint32_t m = 0; phase + size_t(m) * l_ < t && m < p; ++m) {
        const V q = Traits::Coefficient(h[phase + size_t(m) * l_], true);
        for (int k = 0; k < kL; ++k) row[size_t(p - 1 - m) * kL + k] = q;
      }
      // A second copy of the first p values follows each row, so a dot product may start anywhere
      // in the first copy.
      memcpy(row + size_t(p) * kL, row, size_t(p) * kL * sizeof(V));
    }
    if (reset) {
      state_.current_row = 0;
      state_.write_index = int32_t(p) - 1;
    }
  } else {
    for (uint32_t i = 0; i < t; ++i) {
      const V q = Traits::Coefficient(h[i], false);
      for (int k = 0; k < kL; ++k) c[size_t(i) * kL + k] = q;
    }
    // In the plain and decimator layout the T coefficients are stored twice in a row, filling the
    // 2T block that follows the history.
    memcpy(c + size_t(t) * kL, c, size_t(t) * kL * sizeof(V));
    if (reset) state_.write_index = int32_t(t) - 1;
  }
}

template <class Traits>
void TOlkDspFirBase<Traits>::ChooseEntries() {
  // A resampler takes precedence over M: 3:2 uses the resampler entries, 1:4 the decimator entries
  // and 1:1 the plain entries.
  const int mode = l_ >= 2 ? kFirResampler : m_ >= 2 ? kFirDecimator : kFirPlain;
  const FirKernelGrid& grid = Traits::Grid();
  for (int kind = 0; kind < kFirKindCount; ++kind) entries_[kind] = grid.entry[kind][mode];
}

template <class Traits>
OlkBool TOlkDspFirBase<Traits>::SetSampleRate(double rate) {
  // The negated comparison also rejects NaN; zero, negative and infinite rates fail with 87.
  if (!(rate > 0) || !isfinite(rate)) return Fail(87);
  if (rate == sample_rate_) return Succeed();
  sample_rate_ = rate;
  DeriveRates();
  Redesign(true);
  return Succeed();
}

template <class Traits>
OlkBool TOlkDspFirBase<Traits>::SetRatio(uint32_t l, uint32_t m) {
  // The limits apply after reduction, so 8:6 is checked as 4:3.
  if (l == 0 || m == 0) return Fail(87);
  const uint32_t g = Gcd(l, m);
  l /= g;
  m /= g;
  if (l > kMaxResampleFactor || m > kMaxResampleFactor) return Fail(87);
  // An unchanged ratio skips reallocation but still clears the error and chooses the entries
  // again.
  if (l != l_ || m != m_) {
    const uint32_t old_l = l_, old_m = m_;
    const double old_lower = lower_edge_, old_upper = upper_edge_;
    l_ = l;
    m_ = m;
    DeriveRates();
    // On failure the old L and M are derived again and the edges saved before DeriveRates are put
    // back, so the object is left as it was.
    if (!Allocate()) {
      l_ = old_l;
      m_ = old_m;
      DeriveRates();
      lower_edge_ = old_lower;
      upper_edge_ = old_upper;
      return Fail(8);
    }
    // The decimation counter restarts because the old count means nothing under the new M.
    state_.decimation_counter = 0;
    Redesign(true);
  }
  last_error_ = 0;
  ChooseEntries();
  return 1;
}

template <class Traits>
void TOlkDspFirBase<Traits>::GetRatio(uint32_t* l, uint32_t* m) {
  if (l) *l = l_;
  if (m) *m = m_;
}

template <class Traits>
OlkBool TOlkDspFirBase<Traits>::SetTaps(uint32_t taps) {
  // Values below 4, or with the top bit set, become 4, and the rest round up to a multiple of 4: 0
  // gives 4, 30 gives 32 and 0x80000001 gives 4.
  taps = (taps < 4 || (taps & 0x80000000u)) ? 4 : RoundUp4(taps);
  if (taps == taps_) return Succeed();
  const uint32_t old = taps_;
  taps_ = taps;
  if (!Allocate()) {
    taps_ = old;
    return Fail(8);
  }
  Redesign(true);
  return Succeed();
}

template <class Traits>
OlkBool TOlkDspFirBase<Traits>::SetFilterType(uint32_t type) {
  if (type == filter_type_) return Succeed();
  // An unchanged type succeeds before the range check; types above kFirUserResponse fail with 87.
  if (type > kFirUserResponse) return Fail(87);
  filter_type_ = type;
  Redesign(false);
  return Succeed();
}

namespace {
// Non-positive and NaN edges become 0 and edges above max are clamped to it: with a max of 24000,
// 30000 gives 24000.
double ClampEdge(double hz, double max) {
  if (!(hz > 0)) return 0;
  return hz > max ? max : hz;
}
// Relies on the low-pass to band-stop types being consecutive values.
bool EdgeDesigned(uint32_t type) { return type >= kFirLowPass && type <= kFirBandStop; }
}  // namespace

template <class Traits>
void TOlkDspFirBase<Traits>::SetEdge1(double hz) {
  hz = ClampEdge(hz, max_frequency_);
  // Edge1 is the upper edge; lowering it below the lower edge drags that edge down too, so with
  // the lower edge at 3000 a new upper edge of 2000 sets both to 2000.
  if (hz == upper_edge_) return;
  upper_edge_ = hz;
  if (lower_edge_ > hz) lower_edge_ = hz;
  if (EdgeDesigned(filter_type_)) Redesign(false);
}

template <class Traits>
void TOlkDspFirBase<Traits>::SetEdge2(double hz) {
  hz = ClampEdge(hz, max_frequency_);
  // Edge2 is the lower edge; raising it above the upper edge pushes the upper edge up as well,
  // keeping lower <= upper.
  if (hz == lower_edge_) return;
  lower_edge_ = hz;
  if (upper_edge_ < hz) upper_edge_ = hz;
  if (EdgeDesigned(filter_type_)) Redesign(false);
}

template <class Traits>
void TOlkDspFirBase<Traits>::SetSlope(double slope) {
  // Positive and NaN slopes become 0 and the result is limited to the range [-9.9, 0].
  if (!(slope < 0)) slope = 0;
  if (slope < -9.9) slope = -9.9;
  if (slope == slope_) return;
  slope_ = slope;
  if (filter_type_ == kFirHighPass || filter_type_ == kFirBandPass) Redesign(false);
}

template <class Traits>
void TOlkDspFirBase<Traits>::SetGain(double gain) {
  if (!isfinite(gain)) {
    Fail(87);  // it would make every coefficient NaN or infinite
    return;
  }
  if (gain == gain_) return;
  gain_ = gain;
  // The resampler designs with the gain times L, for example 3 for a gain of 1 and L 3. An
  // unchanged gain returns without touching last_error_.
  design_gain_ = l_ >= 2 ? gain * l_ : gain;
  Redesign(false);
}

template <class Traits>
OlkBool TOlkDspFirBase<Traits>::SetWindowType(uint32_t type) {
  if (type == window_type_) return Succeed();
  if (type >= kWindowTypeCount) return Fail(87);
  // The calibration is loaded before the window is computed, and both happen before the redesign
  // uses them.
  window_type_ = type;
  LoadEdgeCalibration(type);
  ComputeWindow();
  Redesign(false);
  return Succeed();
}

template <class Traits>
OlkBool TOlkDspFirBase<Traits>::SetWindowAlpha(double alpha) {
  if (!isfinite(alpha)) return Fail(87);
  // The alpha is stored even when another window is active, and the window is recomputed only for
  // the Blackman window.
  if (alpha == window_params_.alpha) return Succeed();
  window_params_.alpha = alpha;
  if (window_type_ == kWindowBlackman) {
    ComputeWindow();
    Redesign(false);
  }
  return Succeed();
}

template <class Traits>
OlkBool TOlkDspFirBase<Traits>::SetWindowSigma(double sigma) {
  // Zero, NaN and magnitudes above 0.5 fail with 87, so 0.6 is refused and -0.3 accepted.
  if (sigma == 0 || !(fabs(sigma) <= 0.5)) return Fail(87);
  if (sigma == window_params_.sigma) return Succeed();
  window_params_.sigma = sigma;
  if (window_type_ == kWindowGaussian) {
    ComputeWindow();
    Redesign(false);
  }
  return Succeed();
}

template <class Traits>
void TOlkDspFirBase<Traits>::SetEdgeCorrection(OlkBool on) {
  // Any nonzero value counts as on, and the redesign happens whatever the filter type.
  const bool flag = on != 0;
  if (flag == edge_correction_) return;
  edge_correction_ = flag;
  Redesign(false);
}

template <class Traits>
void TOlkDspFirBase<Traits>::Reset() {
  typedef typename Traits::Value V;
  // Clears only the history and the counters; the coefficients and current_row are left as they
  // are.
  if (!run_buffer_) return;
  const bool resampler = l_ >= 2;
  const uint32_t count = resampler ? state_.dot_length : taps_;
  memset(state_.history, 0, size_t(count) * Traits::kLanes * sizeof(V));
  state_.decimation_counter = 0;
  state_.write_index = int32_t(resampler ? state_.phase_length : taps_) - 1;
}

template <class Traits>
void TOlkDspFirBase<Traits>::SetResponse(const double* values) {
  if (!values || !design_buffer_) return;
  // Reads T/2 values, so the caller must provide that many; each is clamped to [0, 1] and NaN
  // becomes 0, so 1.5 gives 1 and -0.2 gives 0.
  for (uint32_t j = 0; j < taps_ / 2; ++j) {
    const double v = values[j];
    user_response_[j] = v > 1 ? 1 : v > 0 ? v : 0;
  }
  if (filter_type_ == kFirUserResponse) Redesign(false);
}

template <class Traits>
void TOlkDspFirBase<Traits>::GetResponse(double* values) {
  if (!values || !design_buffer_) return;
  // Writes T/2 values, so the destination must hold that many.
  memcpy(values, user_response_, sizeof(double) * (taps_ / 2));
}

template <class Traits>
bool TOlkDspFirBase<Traits>::CopyStateFrom(const TOlkDspFirBase& source) {
  typedef typename Traits::Value V;
  if (source.taps_ != taps_ || source.m_ != m_ || source.l_ != l_ || !run_buffer_ ||
      !source.run_buffer_)
    return false;
  // Copies phase_length history values per lane for the resampler, otherwise T; the decimation
  // counter is not copied.
  const uint32_t count = l_ >= 2 ? state_.phase_length : taps_;
  memcpy(state_.history, source.state_.history, size_t(count) * Traits::kLanes * sizeof(V));
  state_.write_index = source.state_.write_index;
  state_.current_row = source.state_.current_row;
  return true;
}

// The four base classes are instantiated here, along with the wide class for the two float traits.
template class TOlkDspFirBase<FirFloatTraits>;
template class TOlkDspFirBase<FirComplexTraits>;
template class TOlkDspFirBase<FirShortTraits>;
template class TOlkDspFirBase<FirComplexShortTraits>;
template class TOlkDspFirWide<FirFloatTraits>;
template class TOlkDspFirWide<FirComplexTraits>;

}  // namespace olkdsp
