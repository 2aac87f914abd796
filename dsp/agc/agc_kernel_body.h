// Shared bodies of the AGC kernels, instantiated once per instruction set with a Math policy:
//   Acc                 type the running envelope and gain are kept in within a call
//   Target(ref, env)    ref / env (exact, or through an approximate reciprocal)
//   Scale(x, g)         x * g for the scale kernels, in the set's precision
#pragma once

#include <math.h>
#include <stdint.h>

#include "agc/agc_kernels.h"

namespace olkdsp {
namespace agc_body {

// Nearest integer (ties to even), saturated to the type's range: a gain that overshoots the
// range must clip the sample, never wrap it around.
template <class Int, class F>
inline Int Saturate(F v) {
  constexpr F kHigh = F(sizeof(Int) == 2 ? 32767.0 : 2147483647.0);
  constexpr F kLow = F(sizeof(Int) == 2 ? -32768.0 : -2147483648.0);
  if (v >= kHigh) return Int(sizeof(Int) == 2 ? 32767 : 2147483647);
  if (v <= kLow) return Int(sizeof(Int) == 2 ? -32768 : (-2147483647 - 1));
  if (!(v == v)) return 0;
  return Int(llrintl((long double)v));
}

template <class T, class F>
inline T Store(F v) {
  return T(v);
}
template <>
inline int16_t Store<int16_t, float>(float v) { return Saturate<int16_t>(v); }
template <>
inline int16_t Store<int16_t, long double>(long double v) { return Saturate<int16_t>(v); }
template <>
inline int32_t Store<int32_t, float>(float v) { return Saturate<int32_t>(v); }
template <>
inline int32_t Store<int32_t, long double>(long double v) { return Saturate<int32_t>(v); }

enum Detector { kReal, kPeak, kMagnitude, kMagnitudeLimited };

template <class Math, class T, Detector D>
void Agc(AgcState* s, void* dst_v, const void* src_v, uint32_t n) {
  typedef typename Math::Acc Acc;
  T* dst = static_cast<T*>(dst_v);
  const T* src = static_cast<const T*>(src_v);
  const Acc retention = s->retention, weight = s->weight;
  const Acc attack = s->attack, decay = s->decay;
  const Acc min_gain = s->min_gain, max_gain = s->max_gain;
  Acc env = s->envelope, gain = s->gain;
  constexpr int kLanes = D == kReal ? 1 : 2;
  for (uint32_t i = 0; i < n; ++i) {
    const Acc re = Acc(src[kLanes * i]);
    const Acc im = kLanes == 2 ? Acc(src[kLanes * i + 1]) : Acc(0);
    Acc a;
    if (D == kReal) {
      a = re < 0 ? -re : re;
    } else if (D == kPeak) {
      const Acc ar = re < 0 ? -re : re, ai = im < 0 ? -im : im;
      a = ar > ai ? ar : ai;
    } else {
      a = sizeof(Acc) > sizeof(double) ? Acc(sqrtl((long double)(re * re + im * im)))
                                       : Acc(sqrt(double(re * re + im * im)));
    }
    env = retention * env + weight * a;
    // Written so that a NaN envelope (from NaN input) also falls back to the floor.
    if (!(env >= Acc(kAgcEnvelopeFloor))) env = Acc(kAgcEnvelopeFloor);
    const Acc target = Math::Target(s->reference, env);
    gain += (target < gain ? attack : decay) * (target - gain);
    if (D == kMagnitudeLimited && a * gain > Acc(1)) gain = Acc(1) / a;
    if (gain < min_gain) gain = min_gain;
    if (gain > max_gain) gain = max_gain;
    dst[kLanes * i] = Store<T, Acc>(re * gain);
    if (kLanes == 2) dst[kLanes * i + 1] = Store<T, Acc>(im * gain);
  }
  s->envelope = float(env);
  s->gain = float(gain);
}

template <class Math, class T>
void Scale(AgcState* s, void* dst_v, const void* src_v, uint32_t n) {
  T* dst = static_cast<T*>(dst_v);
  const T* src = static_cast<const T*>(src_v);
  for (uint32_t i = 0; i < n; ++i) dst[i] = Math::template ScaleWord<T>(src[i], s->fixed_gain);
}

template <class Math>
void Fill(AgcKernels* k, const char* name) {
  k->entry[kAgcScaleFloat] = Scale<Math, float>;
  k->entry[kAgcFloat] = Agc<Math, float, kReal>;
  k->entry[kAgcComplexFloatPeak] = Agc<Math, float, kPeak>;
  k->entry[kAgcScaleInt] = Scale<Math, int32_t>;
  k->entry[kAgcInt] = Agc<Math, int32_t, kReal>;
  k->entry[kAgcComplexIntPeak] = Agc<Math, int32_t, kPeak>;
  k->entry[kAgcComplexIntMagnitude] = Agc<Math, int32_t, kMagnitude>;
  k->entry[kAgcScaleShort] = Scale<Math, int16_t>;
  k->entry[kAgcShort] = Agc<Math, int16_t, kReal>;
  k->entry[kAgcComplexShortPeak] = Agc<Math, int16_t, kPeak>;
  k->entry[kAgcComplexShortMagnitude] = Agc<Math, int16_t, kMagnitude>;
  k->variant = name;
}

}  // namespace agc_body
}  // namespace olkdsp
