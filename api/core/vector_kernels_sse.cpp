// SSE and SSE2 variants of the vector kernels (the x86-64 baseline: no flags of their own).
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

namespace {

// re^2 + im^2 of 4 complex values from their squares, in the order of the input.
inline __m128 sum_of_squares_sse(__m128 a, __m128 b)
{
    const __m128 sa = _mm_mul_ps(a, a), sb = _mm_mul_ps(b, b);
    return _mm_add_ps(_mm_shuffle_ps(sa, sb, _MM_SHUFFLE(2, 0, 2, 0)),
                      _mm_shuffle_ps(sa, sb, _MM_SHUFFLE(3, 1, 3, 1)));
}

#include "core/vector_kernels_body.h"

}  // namespace

void shift_right_int16_sse2(int16_t* data, uint64_t count, int8_t shift)
{
    shift_right_int16_body<xmm>(data, count, shift);
}

void complex_magnitude_sse(float* out, const float* in, uint64_t count)
{
    magnitude_body<sum_of_squares_sse>(out, in, count);
}

void scale_real_sse(float* data, uint64_t count, float factor)
{
    scale_real_body<xmm>(data, count, factor);
}

void scale_complex_sse(float* data, uint64_t count, float factor)
{
    scale_real_sse(data, 2 * count, factor);
}

void convert_iq16_to_float_sse2(float* out, const int16_t* in, uint64_t count)
{
    convert_iq16_to_float_body<xmm>(out, in, count);
}

void convert_iq32_to_float_sse2(float* out, const int32_t* in, uint64_t count)
{
    convert_iq32_to_float_body<xmm>(out, in, count);
}

}  // namespace vector_kernel_variants
