// AVX radix-4 core: two butterflies (consecutive k) per 256-bit register. Chosen only when
// the AVX flag says the processor has it and the OS saves its state.
#include <immintrin.h>

#include "fft/fft_core_layout.h"
#include "fft/fft_kernels.h"

namespace olkdsp {

void FftCoreSse2(double* data, uint32_t n, const double* stage_twiddles);

namespace {

// a x w, two complex values per register, (re, im) each.
__attribute__((target("avx"))) inline __m256d Mul(__m256d a, __m256d w) {
  const __m256d wr = _mm256_movedup_pd(w);
  const __m256d wi = _mm256_permute_pd(w, 0xF);
  return _mm256_addsub_pd(_mm256_mul_pd(a, wr), _mm256_mul_pd(_mm256_permute_pd(a, 0x5), wi));
}

__attribute__((target("avx"))) inline __m256d Twiddle(const double* w) {
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(w)), _mm_load_pd(w + 6), 1);
}

__attribute__((target("avx"))) void Radix4(double* d, uint32_t count, uint32_t m,
                                           const double* tw) {
  const __m256d minus_i_sign = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);  // (im, -re)
  const __m256d plus_i_sign = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);   // (-im, re)
  const size_t step = 2 * size_t(m);
  const bool compact = CompactTwiddles(m);
  for (uint32_t g = 0; g < count; g += 4 * m) {
    double* p0 = d + 2 * size_t(g);
    const double* w = tw;
    for (uint32_t k = 0; k < m; k += 2, p0 += 4, w += compact ? 4 : 12) {
      double* p1 = p0 + step;
      double* p2 = p1 + step;
      double* p3 = p2 + step;
      const __m256d a = _mm256_load_pd(p0);
      const __m256d w1 = compact ? _mm256_loadu_pd(w) : Twiddle(w);
      const __m256d w2 = compact ? Mul(w1, w1) : Twiddle(w + 2);
      const __m256d w3 = compact ? Mul(w2, w1) : Twiddle(w + 4);
      const __m256d b = Mul(_mm256_load_pd(p1), w2);
      const __m256d c = Mul(_mm256_load_pd(p2), w1);
      const __m256d dd = Mul(_mm256_load_pd(p3), w3);
      const __m256d t0 = _mm256_add_pd(a, b), t1 = _mm256_sub_pd(a, b);
      const __m256d t2 = _mm256_add_pd(c, dd), t3 = _mm256_sub_pd(c, dd);
      const __m256d t3s = _mm256_permute_pd(t3, 0x5);
      _mm256_store_pd(p0, _mm256_add_pd(t0, t2));
      _mm256_store_pd(p2, _mm256_sub_pd(t0, t2));
      _mm256_store_pd(p1, _mm256_add_pd(t1, _mm256_xor_pd(t3s, minus_i_sign)));
      _mm256_store_pd(p3, _mm256_add_pd(t1, _mm256_xor_pd(t3s, plus_i_sign)));
    }
  }
}

}  // namespace

// Sizes below 32 have no stage with m >= 2 in a 256-bit layout worth the switch: SSE2 runs them.
__attribute__((target("avx"))) void FftCoreAvx(double* data, uint32_t n,
                                               const double* stage_twiddles) {
  if (n < 32) {
    FftCoreSse2(data, n, stage_twiddles);
    return;
  }
  // The radix-2 stage and the m = 1 stage have no pairs of k: they run on 128-bit registers.
  auto radix2 = [](double* d, uint32_t count) {
    for (uint32_t i = 0; i < count; i += 2) {
      double* p = d + 2 * size_t(i);
      const __m128d a = _mm_load_pd(p), b = _mm_load_pd(p + 2);
      _mm_store_pd(p, _mm_add_pd(a, b));
      _mm_store_pd(p + 2, _mm_sub_pd(a, b));
    }
  };
  auto radix4 = [](double* d, uint32_t count, uint32_t m, const double* tw) {
    if (m >= 2) {
      Radix4(d, count, m, tw);
      return;
    }
    // m = 1: 4-point transforms, no twiddles.
    for (uint32_t g = 0; g < count; g += 4) {
      double* p = d + 2 * size_t(g);
      const __m128d a = _mm_load_pd(p), b = _mm_load_pd(p + 2);
      const __m128d c = _mm_load_pd(p + 4), dd = _mm_load_pd(p + 6);
      const __m128d t0 = _mm_add_pd(a, b), t1 = _mm_sub_pd(a, b);
      const __m128d t2 = _mm_add_pd(c, dd), t3 = _mm_sub_pd(c, dd);
      const __m128d t3s = _mm_shuffle_pd(t3, t3, 1);
      _mm_store_pd(p, _mm_add_pd(t0, t2));
      _mm_store_pd(p + 4, _mm_sub_pd(t0, t2));
      _mm_store_pd(p + 2, _mm_add_pd(t1, _mm_xor_pd(t3s, _mm_set_pd(-0.0, 0.0))));
      _mm_store_pd(p + 6, _mm_add_pd(t1, _mm_xor_pd(t3s, _mm_set_pd(0.0, -0.0))));
    }
  };
  RunCorePlan(data, n, stage_twiddles, radix2, radix4);
}

}  // namespace olkdsp
