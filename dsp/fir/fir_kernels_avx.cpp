// AVX kind-4 kernels of the complex float class: eight floats (four complex taps) per load, four
// independent sums. Chosen when SSE is set and the OS saves the AVX state.
#include <immintrin.h>

#include "fir/fir_kernel_body.h"

namespace olkdsp {

namespace {

struct DotComplexAvx : FloatEmitter<false> {
  typedef float Value;
  typedef float Acc;
  static constexpr int kLanes = 2;
  static float Load(float x) { return x; }
  __attribute__((target("avx"))) static void Compute(const float* c, const float* h,
                                                     uint32_t count, Acc* acc) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    uint32_t g = count / 4;  // groups of four complex taps, from the highest down
    while (g % 4 != 0) {
      --g;
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(c + 8 * g), _mm256_loadu_ps(h + 8 * g)));
    }
    while (g != 0) {
      g -= 4;
      const float* cg = c + 8 * g;
      const float* hg = h + 8 * g;
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(cg + 24), _mm256_loadu_ps(hg + 24)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_loadu_ps(cg + 16), _mm256_loadu_ps(hg + 16)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(cg + 8), _mm256_loadu_ps(hg + 8)));
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(cg), _mm256_loadu_ps(hg)));
    }
    const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    const __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    const __m128 t = _mm_add_ps(q, _mm_movehl_ps(q, q));
    acc[0] = _mm_cvtss_f32(t);
    acc[1] = _mm_cvtss_f32(_mm_shuffle_ps(t, t, 1));
    _mm256_zeroupper();
  }
  static void Finish() {}
};

}  // namespace

void FillFirComplexAvx(FirKernelGrid* g) {
  FillKind<DotComplexAvx, float, float>(g, kKindFloat);
  g->variant = "avx";
}

}  // namespace olkdsp
