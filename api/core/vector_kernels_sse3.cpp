// SSE3 variant of the vector kernels: the complex magnitude with horizontal adds. Compiled with
// SSE3 and nothing later.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

namespace {

inline __m128 sum_of_squares_sse3(__m128 a, __m128 b)
{
    return _mm_hadd_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b));
}

#include "core/vector_kernels_body.h"

}  // namespace

void complex_magnitude_sse3(float* out, const float* in, uint64_t count)
{
    magnitude_body<sum_of_squares_sse3>(out, in, count);
}

}  // namespace vector_kernel_variants
