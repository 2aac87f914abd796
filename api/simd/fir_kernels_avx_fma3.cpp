// AVX+FMA3 set of polyphase FIR kernels: the AVX set's tap groups, partial sums and walks, with
// every accumulation step a fused multiply-add (one rounding instead of two). Uses AVX and FMA3
// instructions and no AVX2 instruction. The 19 small kernels in which no partial sum takes a
// second product are the AVX set's own (see VORLIK_FIR_AVX_SHARED_KERNELS).
#include "simd/fir_kernels_avx_body.h"

namespace {

struct avx_fma3_isa {
  static VORLIK_INLINE __m256 acc(__m256 sum, __m256 c, __m256 x) {
    return _mm256_fmadd_ps(c, x, sum);
  }
  static VORLIK_INLINE __m128 acc4(__m128 sum, __m128 c, __m128 x) {
    return _mm_fmadd_ps(c, x, sum);
  }
};

}  // namespace

extern const fir_kernel_table fir_kernels_avx_fma3 = make_grid_table<avx_family<avx_fma3_isa>>();
