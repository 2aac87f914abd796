// The SSE2 vector set of the double-precision cores: one complex double (re, im) per register.
// The SSE2 core and the AVX core's 128-bit stages (radix 2, and radix 4 with m = 1) use it. Its
// functions have internal linkage: each core's file compiles them with its own instruction set.
#pragma once

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "fft/fft_radix4_body.h"

namespace olkdsp {
namespace {

struct VecSse2 {
  typedef double Real;
  typedef __m128d Reg;
  static constexpr uint32_t kPerReg = 1;
  static Reg Load(const double* p) { return _mm_load_pd(p); }
  static void Store(double* p, Reg a) { _mm_store_pd(p, a); }
  static Reg Add(Reg a, Reg b) { return _mm_add_pd(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm_sub_pd(a, b); }
  static Reg Swap(Reg a) { return _mm_shuffle_pd(a, a, 1); }
  static Reg Mul(Reg a, Reg w) {
    const Reg wr = _mm_unpacklo_pd(w, w);
    const Reg wi = _mm_unpackhi_pd(w, w);
    const Reg sign = _mm_set_pd(0.0, -0.0);  // negates the low lane
    return _mm_add_pd(_mm_mul_pd(a, wr), _mm_xor_pd(_mm_mul_pd(Swap(a), wi), sign));
  }
  static Reg MulMinusI(Reg a) { return _mm_xor_pd(Swap(a), _mm_set_pd(-0.0, 0.0)); }
  static Reg MulPlusI(Reg a) { return _mm_xor_pd(Swap(a), _mm_set_pd(0.0, -0.0)); }
  static Reg Twiddles(const double* w) { return _mm_load_pd(w); }
  static Reg CompactTwiddles(const double* w) { return _mm_load_pd(w); }
};

inline void Radix2Sse2(double* d, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 2) {
    double* p = d + 2 * size_t(i);
    const __m128d a = _mm_load_pd(p), b = _mm_load_pd(p + 2);
    _mm_store_pd(p, _mm_add_pd(a, b));
    _mm_store_pd(p + 2, _mm_sub_pd(a, b));
  }
}

// m = 1: 4-point transforms, no twiddles.
inline void Radix4FirstSse2(double* d, uint32_t count) {
  for (uint32_t g = 0; g < count; g += 4) {
    double* p = d + 2 * size_t(g);
    Radix4Butterfly<VecSse2>(p, p + 2, p + 4, p + 6, _mm_load_pd(p + 2), _mm_load_pd(p + 4),
                             _mm_load_pd(p + 6));
  }
}

}  // namespace
}  // namespace olkdsp
