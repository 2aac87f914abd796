// AVX variants of the vector kernels (AVX alone has no 256-bit integer operations: its integer
// kernels use the VEX-encoded 128-bit forms). Compiled with AVX and nothing later.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

namespace {
#include "core/vector_kernels_body.h"
}  // namespace

void shift_right_int16_avx(int16_t* data, uint64_t count, int8_t shift)
{
    shift_right_int16_body<xmm>(data, count, shift);
}

void complex_magnitude_avx(float* out, const float* in, uint64_t count)
{
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (int k = 0; k < 32; k += 8) {
            const __m256 a = _mm256_loadu_ps(in + 2 * (i + k));      // c0 .. c3
            const __m256 b = _mm256_loadu_ps(in + 2 * (i + k) + 8);  // c4 .. c7
            // Regroup so that the in-lane horizontal add yields c0 .. c7 in order.
            const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20);    // c0 c1 c4 c5
            const __m256 hi = _mm256_permute2f128_ps(a, b, 0x31);    // c2 c3 c6 c7
            const __m256 sum = _mm256_hadd_ps(_mm256_mul_ps(lo, lo), _mm256_mul_ps(hi, hi));
            _mm256_storeu_ps(out + i + k, _mm256_sqrt_ps(sum));
        }
    complex_magnitude_generic(out + i, in + 2 * i, count - i);
}

void scale_real_avx(float* data, uint64_t count, float factor)
{
    scale_real_body<ymm>(data, count, factor);
}

void scale_complex_avx(float* data, uint64_t count, float factor)
{
    scale_real_avx(data, 2 * count, factor);
}

void convert_iq16_to_float_avx(float* out, const int16_t* in, uint64_t count)
{
    convert_iq16_to_float_body<ymm>(out, in, count);
}

void negate_odd_int16_avx(int16_t* data, uint64_t count)
{
    negate_odd_int16_body<xmm>(data, count);
}

void convert_iq32_to_float_avx(float* out, const int32_t* in, uint64_t count)
{
    convert_iq32_to_float_body<ymm>(out, in, count);
}

}  // namespace vector_kernel_variants
