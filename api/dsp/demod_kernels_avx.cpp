// AVX members of the demodulator kernels (this file is built with -mavx).
#include <immintrin.h>

#include "dsp/demod_atan.h"
#include "dsp/demod_kernels.h"

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));

// Splits four complex samples in a and four in b into their real and imaginary parts, in
// sample order (the in-lane shuffle alone would give the order 0, 1, 4, 5, 2, 3, 6, 7).
inline void split(__m256 a, __m256 b, __m256& re, __m256& im)
{
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
    re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Eight outputs from samples s[0..7] and their predecessors p[0..7] (p = s - 1 sample).
inline __m256 pass(const float* s, const float* p, __m256 k)
{
    __m256 re, im, pre, pim;
    split(_mm256_loadu_ps(s), _mm256_loadu_ps(s + 8), re, im);
    split(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), pre, pim);
    const __m256 x = _mm256_add_ps(_mm256_mul_ps(re, pre), _mm256_mul_ps(im, pim));
    const __m256 y = _mm256_sub_ps(_mm256_mul_ps(im, pre), _mm256_mul_ps(re, pim));
    const __m256 a = (__m256)demod_atan::atan2<v8f, v8i>((v8f)x, (v8f)y);
    return _mm256_mul_ps(a, k);
}

}  // namespace

void fm_discriminator_avx(float* out, const complex_float* in, uint64_t n,
                          complex_float* previous, float scale)
{
    const float* s = reinterpret_cast<const float*>(in);
    // The first pass reads its predecessors from a copy that starts with *previous.
    alignas(32) float first[18];
    const float* prev = reinterpret_cast<const float*>(previous);
    first[0] = prev[0];
    first[1] = prev[1];
    for (int i = 0; i < 16; ++i)
        first[2 + i] = s[i];
    float* last = reinterpret_cast<float*>(previous);
    last[0] = s[2 * n - 2];
    last[1] = s[2 * n - 1];

    const __m256 k = _mm256_set1_ps(scale);
    _mm256_store_ps(out, pass(s, first, k));
    for (uint64_t i = 8; i < n; i += 8)
        _mm256_store_ps(out + i, pass(s + 2 * i, s + 2 * i - 2, k));
}

void iq_level_avx(const void*, const complex_float* in, uint64_t n, float* peak, float* rms)
{
    const float* s = reinterpret_cast<const float*>(in);
    __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
    __m256 max0 = _mm256_setzero_ps(), max1 = _mm256_setzero_ps();
    for (uint64_t i = 0; i < n; i += 16) {
        const float* p = s + 2 * i;
        const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
        const __m256 c = _mm256_loadu_ps(p + 16), d = _mm256_loadu_ps(p + 24);
        // hadd of the squares gives |s|^2 of eight samples (in a lane order that does not matter)
        const __m256 m0 = _mm256_hadd_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
        const __m256 m1 = _mm256_hadd_ps(_mm256_mul_ps(c, c), _mm256_mul_ps(d, d));
        sum0 = _mm256_add_ps(sum0, m0);
        sum1 = _mm256_add_ps(sum1, m1);
        max0 = _mm256_max_ps(max0, m0);
        max1 = _mm256_max_ps(max1, m1);
    }
    const __m256 sum8 = _mm256_add_ps(sum0, sum1), max8 = _mm256_max_ps(max0, max1);
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(sum8), _mm256_extractf128_ps(sum8, 1));
    __m128 largest = _mm_max_ps(_mm256_castps256_ps128(max8), _mm256_extractf128_ps(max8, 1));
    sum = _mm_hadd_ps(sum, sum);
    sum = _mm_hadd_ps(sum, sum);
    largest = _mm_max_ps(largest, _mm_movehl_ps(largest, largest));
    largest = _mm_max_ss(largest, _mm_shuffle_ps(largest, largest, 1));
    const float count = static_cast<float>(static_cast<int32_t>(n));
    *peak = _mm_cvtss_f32(_mm_sqrt_ss(largest));
    *rms = _mm_cvtss_f32(_mm_sqrt_ss(_mm_div_ss(sum, _mm_set_ss(count))));
}
