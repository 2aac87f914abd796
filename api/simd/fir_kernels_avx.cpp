// AVX set of polyphase FIR kernels: eight-lane packed single precision, no fused multiply-add
// and no AVX2 instruction. Each product is multiplied, then added to its partial sum.
#include "simd/fir_kernels_avx_body.h"

namespace {

struct avx_isa {
  static VORLIK_INLINE __m256 acc(__m256 sum, __m256 c, __m256 x) {
    return _mm256_add_ps(sum, _mm256_mul_ps(c, x));
  }
  static VORLIK_INLINE __m128 acc4(__m128 sum, __m128 c, __m128 x) {
    return _mm_add_ps(sum, _mm_mul_ps(c, x));
  }
};

using avx_set = avx_family<avx_isa>;

constexpr int class_of(int taps) { return taps == 4 ? 24 : (100 - taps) / 4; }

}  // namespace

// The kernels the AVX+FMA3 set shares; named, so that set can list them in its own table.
#define VORLIK_FIR_DEFINE_real(mode, taps)                                                       \
  uint64_t fir_avx_real_##mode##_##taps(fir_filter* f, float* out, const float* in, uint64_t n) { \
    return grid_kernel<avx_set, false, fir_mode_##mode, class_of(taps)>(f, out, in, n);          \
  }
#define VORLIK_FIR_DEFINE_complex(mode, taps)                                                    \
  uint64_t fir_avx_complex_##mode##_##taps(fir_filter_complex* f, float* out, const float* in,   \
                                           uint64_t n) {                                         \
    return grid_kernel<avx_set, true, fir_mode_##mode, class_of(taps)>(f, out, in, n);           \
  }
#define VORLIK_FIR_DEFINE(kind, mode, taps) VORLIK_FIR_DEFINE_##kind(mode, taps)
VORLIK_FIR_AVX_SHARED_KERNELS(VORLIK_FIR_DEFINE)

extern const fir_kernel_table fir_kernels_avx = make_grid_table<avx_set>();
