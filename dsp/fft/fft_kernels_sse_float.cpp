// SSE radix-4 core of the single-precision class: two butterflies (consecutive k) per register.
// Stages without a pair (the radix-2 stage and m = 1) run the portable code.
#include <xmmintrin.h>

#include "fft/fft_core_layout.h"
#include "fft/fft_kernels.h"

namespace olkdsp {

namespace {

// a x w for two complex values (re, im, re, im).
inline __m128 Mul(__m128 a, __m128 w) {
  const __m128 wr = _mm_shuffle_ps(w, w, 0xA0);  // re re re re
  const __m128 wi = _mm_shuffle_ps(w, w, 0xF5);  // im im im im
  const __m128 sign = _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f);
  return _mm_add_ps(_mm_mul_ps(a, wr),
                    _mm_xor_ps(_mm_mul_ps(_mm_shuffle_ps(a, a, 0xB1), wi), sign));
}

// Twiddle j of k and of k + 1 (triples are 6 floats apart).
inline __m128 Twiddles(const float* w) {
  __m128 t = _mm_setzero_ps();
  t = _mm_loadl_pi(t, reinterpret_cast<const __m64*>(w));
  return _mm_loadh_pi(t, reinterpret_cast<const __m64*>(w + 6));
}

void Radix4(float* d, uint32_t count, uint32_t m, const float* tw) {
  const __m128 minus_i = _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f);  // (im, -re)
  const __m128 plus_i = _mm_set_ps(0.0f, -0.0f, 0.0f, -0.0f);   // (-im, re)
  const size_t step = 2 * size_t(m);
  const bool compact = CompactTwiddles(m);
  for (uint32_t g = 0; g < count; g += 4 * m) {
    float* p0 = d + 2 * size_t(g);
    const float* w = tw;
    for (uint32_t k = 0; k < m; k += 2, p0 += 4, w += compact ? 4 : 12) {
      float* p1 = p0 + step;
      float* p2 = p1 + step;
      float* p3 = p2 + step;
      const __m128 a = _mm_load_ps(p0);
      const __m128 w1 = compact ? _mm_loadu_ps(w) : Twiddles(w);
      const __m128 w2 = compact ? Mul(w1, w1) : Twiddles(w + 2);
      const __m128 w3 = compact ? Mul(w2, w1) : Twiddles(w + 4);
      const __m128 b = Mul(_mm_load_ps(p1), w2);
      const __m128 c = Mul(_mm_load_ps(p2), w1);
      const __m128 dd = Mul(_mm_load_ps(p3), w3);
      const __m128 t0 = _mm_add_ps(a, b), t1 = _mm_sub_ps(a, b);
      const __m128 t2 = _mm_add_ps(c, dd), t3 = _mm_sub_ps(c, dd);
      const __m128 t3s = _mm_shuffle_ps(t3, t3, 0xB1);
      _mm_store_ps(p0, _mm_add_ps(t0, t2));
      _mm_store_ps(p2, _mm_sub_ps(t0, t2));
      _mm_store_ps(p1, _mm_add_ps(t1, _mm_xor_ps(t3s, minus_i)));
      _mm_store_ps(p3, _mm_add_ps(t1, _mm_xor_ps(t3s, plus_i)));
    }
  }
}

}  // namespace

void FftCoreSseFloat(float* data, uint32_t n, const float* stage_twiddles) {
  if (n < 32) {
    FftCoreGeneric<float>(data, n, stage_twiddles);
    return;
  }
  auto radix2 = [](float* d, uint32_t count) {
    for (uint32_t i = 0; i < count; i += 2) {
      float* a = d + 2 * size_t(i);
      const float ar = a[0], ai = a[1], br = a[2], bi = a[3];
      a[0] = ar + br;
      a[1] = ai + bi;
      a[2] = ar - br;
      a[3] = ai - bi;
    }
  };
  auto radix4 = [](float* d, uint32_t count, uint32_t m, const float* tw) {
    if (m >= 2) {
      Radix4(d, count, m, tw);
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
  RunCorePlan(data, n, stage_twiddles, radix2, radix4);
}

}  // namespace olkdsp
