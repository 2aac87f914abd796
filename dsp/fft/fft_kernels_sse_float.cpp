// SSE radix-4 core of the single-precision class: two butterflies (consecutive k) per register.
// Stages without a pair (the radix-2 stage and m = 1) run the portable code.
#include <xmmintrin.h>

#include "fft/fft_core_layout.h"
#include "fft/fft_kernels.h"
#include "fft/fft_radix4_body.h"

namespace olkdsp {

namespace {

// Two complex floats (re, im, re, im) per register: the butterflies of k and k + 1.
struct VecSseFloat {
  typedef float Real;
  typedef __m128 Reg;
  static constexpr uint32_t kPerReg = 2;
  static Reg Load(const float* p) { return _mm_load_ps(p); }
  static void Store(float* p, Reg a) { _mm_store_ps(p, a); }
  static Reg Add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg Sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg Swap(Reg a) { return _mm_shuffle_ps(a, a, 0xB1); }
  static Reg Mul(Reg a, Reg w) {
    const Reg wr = _mm_shuffle_ps(w, w, 0xA0);  // re re re re
    const Reg wi = _mm_shuffle_ps(w, w, 0xF5);  // im im im im
    const Reg sign = _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f);
    return _mm_add_ps(_mm_mul_ps(a, wr), _mm_xor_ps(_mm_mul_ps(Swap(a), wi), sign));
  }
  static Reg MulMinusI(Reg a) { return _mm_xor_ps(Swap(a), _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f)); }
  static Reg MulPlusI(Reg a) { return _mm_xor_ps(Swap(a), _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f)); }
  // Twiddle j of k and of k + 1 (triples are 6 floats apart).
  static Reg Twiddles(const float* w) {
    __m128 t = _mm_setzero_ps();
    t = _mm_loadl_pi(t, reinterpret_cast<const __m64*>(w));
    return _mm_loadh_pi(t, reinterpret_cast<const __m64*>(w + 6));
  }
  static Reg CompactTwiddles(const float* w) { return _mm_loadu_ps(w); }
};

}  // namespace

void FftCoreSseFloat(float* data, uint32_t n, const float* stage_twiddles) {
  if (n < 32) {
    FftCoreGeneric<float>(data, n, stage_twiddles);
    return;
  }
  auto radix4 = [](float* d, uint32_t count, uint32_t m, const float* tw) {
    if (m >= 2) {
      Radix4Stage<VecSseFloat>(d, count, m, tw);
      return;
    }
    for (uint32_t g = 0; g < count; g += 4) {  // m = 1: 4-point transforms, no twiddles
      float* p = d + 2 * size_t(g);
      const float ar = p[0], ai = p[1], br = p[2], bi = p[3];
      const float cr = p[4], ci = p[5], dr = p[6], di = p[7];
      const float t0r = ar + br, t0i = ai + bi, t1r = ar - br, t1i = ai - bi;
      const float t2r = cr + dr, t2i = ci + di, t3r = cr - dr, t3i = ci - di;
      p[0] = t0r + t2r;
      p[1] = t0i + t2i;
      p[4] = t0r - t2r;
      p[5] = t0i - t2i;
      p[2] = t1r + t3i;
      p[3] = t1i - t3r;
      p[6] = t1r - t3i;
      p[7] = t1i + t3r;
    }
  };
  RunCorePlan(data, n, stage_twiddles, Radix2Scalar<float>, radix4);
}

}  // namespace olkdsp
