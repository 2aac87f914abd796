// SSE2 radix-4 core (one complex double per register) and the SSE3 power kernel.
#include <emmintrin.h>
#include <pmmintrin.h>

#include "fft/fft_core_layout.h"
#include "fft/fft_kernels.h"
#include "fft/fft_vec_sse2.h"

namespace olkdsp {

// Twiddle-free m = 1 stages go to Radix4FirstSse2 and larger stages to the shared Radix4Stage
// body, with one complex double per register. Unlike the AVX core, this one has no small-size
// fallback.
void FftCoreSse2(double* data, uint32_t n, const double* stage_twiddles) {
  auto radix4 = [](double* d, uint32_t count, uint32_t m, const double* tw) {
    if (m == 1)
      Radix4FirstSse2(d, count);
    else
      Radix4Stage<VecSse2>(d, count, m, tw);
  };
  RunCorePlan(data, n, stage_twiddles, Radix2Sse2, radix4);
}

__attribute__((target("sse3"))) void FftPowerSse3(float* out, const double* bins,
                                                  uint32_t count) {
  uint32_t i = 0;
  // Handles two bins per step: hadd sums each squared pair into (|b_i|^2, |b_i+1|^2), and these
  // are stored as two floats. An odd last bin goes through the scalar tail.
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
