// SSE2 radix-4 core (one complex double per register) and the SSE3 power kernel.
#include <emmintrin.h>
#include <pmmintrin.h>

#include "fft/fft_core_layout.h"
#include "fft/fft_kernels.h"

namespace olkdsp {

namespace {

inline __m128d Swap(__m128d a) { return _mm_shuffle_pd(a, a, 1); }

// a x w for complex values held as (re, im).
inline __m128d Mul(__m128d a, __m128d w) {
  const __m128d wr = _mm_unpacklo_pd(w, w);
  const __m128d wi = _mm_unpackhi_pd(w, w);
  const __m128d sign = _mm_set_pd(0.0, -0.0);  // negates the low lane
  return _mm_add_pd(_mm_mul_pd(a, wr), _mm_xor_pd(_mm_mul_pd(Swap(a), wi), sign));
}

// -i x, +i x
inline __m128d MulMinusI(__m128d a) { return _mm_xor_pd(Swap(a), _mm_set_pd(-0.0, 0.0)); }
inline __m128d MulPlusI(__m128d a) { return _mm_xor_pd(Swap(a), _mm_set_pd(0.0, -0.0)); }

void Radix2(double* d, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 2) {
    double* p = d + 2 * size_t(i);
    const __m128d a = _mm_load_pd(p), b = _mm_load_pd(p + 2);
    _mm_store_pd(p, _mm_add_pd(a, b));
    _mm_store_pd(p + 2, _mm_sub_pd(a, b));
  }
}

inline void Butterfly(double* p0, double* p1, double* p2, double* p3, __m128d b, __m128d c,
                      __m128d d) {
  const __m128d a = _mm_load_pd(p0);
  const __m128d t0 = _mm_add_pd(a, b), t1 = _mm_sub_pd(a, b);
  const __m128d t2 = _mm_add_pd(c, d), t3 = _mm_sub_pd(c, d);
  _mm_store_pd(p0, _mm_add_pd(t0, t2));
  _mm_store_pd(p2, _mm_sub_pd(t0, t2));
  _mm_store_pd(p1, _mm_add_pd(t1, MulMinusI(t3)));
  _mm_store_pd(p3, _mm_add_pd(t1, MulPlusI(t3)));
}

void Radix4(double* d, uint32_t count, uint32_t m, const double* tw) {
  if (m == 1) {
    for (uint32_t g = 0; g < count; g += 4) {
      double* p = d + 2 * size_t(g);
      Butterfly(p, p + 2, p + 4, p + 6, _mm_load_pd(p + 2), _mm_load_pd(p + 4),
                _mm_load_pd(p + 6));
    }
    return;
  }
  const size_t step = 2 * size_t(m);
  const bool compact = CompactTwiddles(m);
  for (uint32_t g = 0; g < count; g += 4 * m) {
    double* p0 = d + 2 * size_t(g);
    const double* w = tw;
    for (uint32_t k = 0; k < m; ++k, p0 += 2, w += compact ? 2 : 6) {
      double* p1 = p0 + step;
      double* p2 = p1 + step;
      double* p3 = p2 + step;
      const __m128d w1 = _mm_load_pd(w);
      const __m128d w2 = compact ? Mul(w1, w1) : _mm_load_pd(w + 2);
      const __m128d w3 = compact ? Mul(w2, w1) : _mm_load_pd(w + 4);
      const __m128d b = Mul(_mm_load_pd(p1), w2);
      const __m128d c = Mul(_mm_load_pd(p2), w1);
      const __m128d dd = Mul(_mm_load_pd(p3), w3);
      Butterfly(p0, p1, p2, p3, b, c, dd);
    }
  }
}

}  // namespace

void FftCoreSse2(double* data, uint32_t n, const double* stage_twiddles) {
  RunCorePlan(data, n, stage_twiddles, Radix2, Radix4);
}

__attribute__((target("sse3"))) void FftPowerSse3(float* out, const double* bins,
                                                  uint32_t count) {
  uint32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d a = _mm_loadu_pd(bins + 2 * i), b = _mm_loadu_pd(bins + 2 * i + 2);
    const __m128d p = _mm_hadd_pd(_mm_mul_pd(a, a), _mm_mul_pd(b, b));
    _mm_storel_pi(reinterpret_cast<__m64*>(out + i), _mm_cvtpd_ps(p));
  }
  for (; i < count; ++i) {
    const double re = bins[2 * i], im = bins[2 * i + 1];
    out[i] = float(re * re + im * im);
  }
}

}  // namespace olkdsp
