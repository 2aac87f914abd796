// AVX variants of the vector kernels (AVX alone has no 256-bit integer operations: its integer
// kernels use the VEX-encoded 128-bit forms). Compiled with AVX and nothing later.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

void shift_right_int16_avx(int16_t* data, uint64_t count, int8_t shift)
{
    const __m128i s = _mm_cvtsi32_si128(uint8_t(shift) > 15 ? 15 : uint8_t(shift));
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m128i* p = reinterpret_cast<__m128i*>(data + i);
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(p + k, _mm_sra_epi16(_mm_loadu_si128(p + k), s));
    }
    shift_right_int16_generic(data + i, count - i, shift);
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
    if (scale_is_identity(factor))
        return;
    const __m256 f = _mm256_set1_ps(factor);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (int k = 0; k < 32; k += 8)
            _mm256_storeu_ps(data + i + k, _mm256_mul_ps(_mm256_loadu_ps(data + i + k), f));
    scale_real_generic(data + i, count - i, factor);
}

void scale_complex_avx(float* data, uint64_t count, float factor)
{
    scale_real_avx(data, 2 * count, factor);
}

void convert_iq16_to_float_avx(float* out, const int16_t* in, uint64_t count)
{
    const uint64_t whole = count - count % 16;
    convert_iq16_to_float_generic(out + 2 * whole, in + 2 * whole, count - whole);
    const __m128i zero = _mm_setzero_si128();
    for (uint64_t i = whole; i > 0; i -= 16) {
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 2 * (i - 16));
        __m128i v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = _mm_loadu_si128(src + k);
        float* dst = out + 2 * (i - 16);
        for (int k = 0; k < 4; ++k) {
            const __m256i wide = _mm256_insertf128_si256(
                _mm256_castsi128_si256(_mm_unpacklo_epi16(zero, v[k])),
                _mm_unpackhi_epi16(zero, v[k]), 1);
            _mm256_storeu_ps(dst + 8 * k, _mm256_cvtepi32_ps(wide));
        }
    }
}

void negate_odd_int16_avx(int16_t* data, uint64_t count)
{
    const __m128i signs = _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m128i* p = reinterpret_cast<__m128i*>(data + i);
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(p + k, _mm_sign_epi16(_mm_loadu_si128(p + k), signs));
    }
    for (i += 1; i < count; i += 2)
        data[i] = int16_t(uint16_t(0u - uint16_t(data[i])));
}

void convert_iq32_to_float_avx(float* out, const int32_t* in, uint64_t count)
{
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (int k = 0; k < 64; k += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + k));
            _mm256_storeu_ps(out + 2 * i + k, _mm256_cvtepi32_ps(v));
        }
    convert_iq32_to_float_generic(out + 2 * i, in + 2 * i, count - i);
}

}  // namespace vector_kernel_variants
