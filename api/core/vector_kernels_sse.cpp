// SSE and SSE2 variants of the vector kernels (the x86-64 baseline: no flags of their own). Each
// handles whole passes with vectors and hands the rest to the generic variant, so every variant
// covers exactly count.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

void shift_right_int16_sse2(int16_t* data, uint64_t count, int8_t shift)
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

namespace {

// re^2 + im^2 of 4 complex values from their squares, in the order of the input.
inline __m128 sum_of_squares_sse(__m128 a, __m128 b)
{
    const __m128 sa = _mm_mul_ps(a, a), sb = _mm_mul_ps(b, b);
    return _mm_add_ps(_mm_shuffle_ps(sa, sb, _MM_SHUFFLE(2, 0, 2, 0)),
                      _mm_shuffle_ps(sa, sb, _MM_SHUFFLE(3, 1, 3, 1)));
}

#include "core/vector_kernels_magnitude_body.h"

}  // namespace

void complex_magnitude_sse(float* out, const float* in, uint64_t count)
{
    magnitude<sum_of_squares_sse>(out, in, count);
}

void scale_real_sse(float* data, uint64_t count, float factor)
{
    if (scale_is_identity(factor))
        return;
    const __m128 f = _mm_set1_ps(factor);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (int k = 0; k < 32; k += 4)
            _mm_storeu_ps(data + i + k, _mm_mul_ps(_mm_loadu_ps(data + i + k), f));
    scale_real_generic(data + i, count - i, factor);
}

void scale_complex_sse(float* data, uint64_t count, float factor)
{
    scale_real_sse(data, 2 * count, factor);
}

void convert_iq16_to_float_sse2(float* out, const int16_t* in, uint64_t count)
{
    // Last pairs first (in place the float outputs are twice as wide as the inputs): the
    // pairs above the last whole pass, then passes of 16 pairs downwards.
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
            // Each int16 in the upper half of an int32 lane: the value times 65536, exactly.
            _mm_storeu_ps(dst + 8 * k, _mm_cvtepi32_ps(_mm_unpacklo_epi16(zero, v[k])));
            _mm_storeu_ps(dst + 8 * k + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(zero, v[k])));
        }
    }
}

void convert_iq32_to_float_sse2(float* out, const int32_t* in, uint64_t count)
{
    uint64_t i = 0;
    for (; i + 16 <= count; i += 16)
        for (int k = 0; k < 32; k += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + k));
            _mm_storeu_ps(out + 2 * i + k, _mm_cvtepi32_ps(v));
        }
    convert_iq32_to_float_generic(out + 2 * i, in + 2 * i, count - i);
}

}  // namespace vector_kernel_variants
