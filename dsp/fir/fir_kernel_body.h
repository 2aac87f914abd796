// The three mode bodies (plain, decimator, resampler) shared by every kernel variant. A variant
// is a Dot policy: its sample type, lanes per tap (2 for complex pairs), accumulator, dot
// product over whole groups of 4 taps, input conversion and output rounding. Including files
// instantiate the grid of their variant with FillAllKinds / FillKind.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "fir/fir_kernels.h"

namespace olkdsp {

// Float-to-integer output: rounded to nearest (ties to even) or truncated, then saturated.
template <class Out, bool kTruncate, class Acc>
inline Out SaturateFloat(Acc value) {
  const long double v = kTruncate ? truncl((long double)value) : nearbyintl((long double)value);
  const long double lo = sizeof(Out) == 2 ? -32768.0L : -2147483648.0L;
  const long double hi = sizeof(Out) == 2 ? 32767.0L : 2147483647.0L;
  if (!(v == v)) return 0;
  if (v <= lo) return Out(lo);
  if (v >= hi) return Out(hi);
  return Out(v);
}

// Output of the float classes' accumulators in each sample format.
template <bool kTruncate>
struct FloatEmitter {
  template <class Out, class Acc>
  static Out Emit(Acc a) {
    if constexpr (sizeof(Out) == 4 && Out(0.5) != Out(0)) return Out(a);  // float
    else return SaturateFloat<Out, kTruncate>(a);
  }
};

// Output of the 16-bit classes: the exact sum shifted right by 15, saturated.
struct ShortEmitter {
  template <class Out>
  static Out Emit(int64_t a) {
    const int64_t v = a >> 15;
    return Out(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
};

template <class Dot, class In, class Out, int kMode>
int32_t FirRun(FirState* s, void* out_v, const void* in_v, int32_t n) {
  if (n <= 0) return 0;
  typedef typename Dot::Value V;
  typedef typename Dot::Acc Acc;
  constexpr int kL = Dot::kLanes;
  V* hist = static_cast<V*>(s->history);
  const V* coef = static_cast<const V*>(s->coefficients);
  const In* in = static_cast<const In*>(in_v);
  Out* out = static_cast<Out*>(out_v);
  Acc acc[kL];
  int32_t produced = 0;
  int32_t f = s->write_index;
  if (kMode == kFirResampler) {
    const uint32_t p = s->phase_length, r = s->dot_length, stride = s->row_stride;
    const uint32_t l = s->interpolation, m = s->decimation;
    uint32_t row = s->current_row;
    for (int32_t j = 0; j < n; ++j) {
      for (int k = 0; k < kL; ++k) hist[size_t(p - 1 - f) * kL + k] = Dot::Load(in[size_t(j) * kL + k]);
      const int32_t base = f;
      f = f ? f - 1 : int32_t(p - 1);
      for (; row < l; row += m) {
        Dot::Compute(coef + (size_t(row) * stride + base) * kL, hist, r, acc);
        for (int k = 0; k < kL; ++k)
          out[size_t(produced) * kL + k] = Dot::template Emit<Out>(acc[k]);
        ++produced;
      }
      row -= l;
    }
    s->current_row = row;
  } else {
    const uint32_t t = s->taps;
    int32_t counter = s->decimation_counter;
    for (int32_t j = 0; j < n; ++j) {
      for (int k = 0; k < kL; ++k) hist[size_t(t - 1 - f) * kL + k] = Dot::Load(in[size_t(j) * kL + k]);
      const int32_t base = f;
      f = f ? f - 1 : int32_t(t - 1);
      if (kMode == kFirDecimator) {
        if (--counter >= 0) continue;
        counter = int32_t(s->decimation) - 1;
      }
      Dot::Compute(coef + size_t(base) * kL, hist, t, acc);
      for (int k = 0; k < kL; ++k) out[size_t(produced) * kL + k] = Dot::template Emit<Out>(acc[k]);
      ++produced;
    }
    s->decimation_counter = counter;
  }
  s->write_index = f;
  Dot::Finish();
  return produced;
}

template <class Dot, class In, class Out>
void FillKind(FirKernelGrid* g, int kind) {
  g->entry[kind][kFirPlain] = FirRun<Dot, In, Out, kFirPlain>;
  g->entry[kind][kFirResampler] = FirRun<Dot, In, Out, kFirResampler>;
  g->entry[kind][kFirDecimator] = FirRun<Dot, In, Out, kFirDecimator>;
}

template <class Dot>
void FillAllKinds(FirKernelGrid* g) {
  FillKind<Dot, int16_t, int16_t>(g, kKindShort);
  FillKind<Dot, int16_t, float>(g, kKindShortToFloat);
  FillKind<Dot, int32_t, int32_t>(g, kKindInt);
  FillKind<Dot, int32_t, float>(g, kKindIntToFloat);
  FillKind<Dot, float, float>(g, kKindFloat);
  FillKind<Dot, float, int16_t>(g, kKindFloatToShort);
  FillKind<Dot, float, int32_t>(g, kKindFloatToInt);
}

}  // namespace olkdsp
