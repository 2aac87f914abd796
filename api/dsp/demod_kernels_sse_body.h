// Bodies of the SSE and SSE3 demodulator kernels, instantiated once in demod_kernels_sse.cpp
// (SSE only) and once in demod_kernels_sse3.cpp (built with -msse3). Internal to those files.
#pragma once

#include <pmmintrin.h>
#include <xmmintrin.h>

#include "dsp/demod_atan.h"
#include "dsp/demod_kernels.h"

// Internal linkage: each including file is built with its own instruction-set flags, and
// the linker must never pick one file's copy for another.
namespace demod_sse {
namespace {

// Vector types for instantiating demod_atan::atan2; casts to and from __m128 reinterpret the same
// bits.
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

// Per-lane phase of x + i*y, where x and y are the real and imaginary parts of s * conj(prev).
inline __m128 arg(__m128 x, __m128 y)
{
    return (__m128)demod_atan::atan2<v4f, v4i>((v4f)x, (v4f)y);
}

// Predecessors of the two vectors of one pass: (s[-1], s[0]) and (s[1], s[2]).
inline void predecessors(__m128 last, __m128 cur0, __m128 cur1, __m128& prev0, __m128& prev1)
{
    // Only the upper half of last is read: the prior pass's last sample, or *previous on the first
    // pass.
    prev0 = _mm_shuffle_ps(last, cur0, _MM_SHUFFLE(1, 0, 3, 2));
    prev1 = _mm_shuffle_ps(cur0, cur1, _MM_SHUFFLE(1, 0, 3, 2));
}

template <bool sse3>
void discriminate(float* out, const complex_float* in, uint64_t n, complex_float* previous,
                  float scale)
{
    // Read before the store below, which hands in[n - 1] on to the next block.
    const complex_float p = *previous;
    *previous = in[n - 1];
    const float* s = reinterpret_cast<const float*>(in);
    __m128 last = _mm_setr_ps(0.0f, 0.0f, p.real(), p.imag());
    const __m128 k = _mm_set1_ps(scale);
    // Four samples per pass with aligned loads and stores, so n must be a multiple of 4 and the
    // buffers 16-byte aligned.
    for (uint64_t i = 0; i < n; i += 4) {
        const __m128 cur0 = _mm_load_ps(s + 2 * i), cur1 = _mm_load_ps(s + 2 * i + 4);
        __m128 prev0, prev1;
        predecessors(last, cur0, cur1, prev0, prev1);
        __m128 x, y;
        if constexpr (sse3) {
            // hadd of the products yields re*pre + im*pim, the real part x, for samples 0 to 3 in
            // order.
            x = _mm_hadd_ps(_mm_mul_ps(cur0, prev0), _mm_mul_ps(cur1, prev1));
            // Swapping each (re, im) pair lets hsub form im*pre - re*pim, the imaginary part y.
            const __m128 sw0 = _mm_shuffle_ps(cur0, cur0, _MM_SHUFFLE(2, 3, 0, 1));
            const __m128 sw1 = _mm_shuffle_ps(cur1, cur1, _MM_SHUFFLE(2, 3, 0, 1));
            y = _mm_hsub_ps(_mm_mul_ps(sw0, prev0), _mm_mul_ps(sw1, prev1));
        } else {
            // Even lanes hold real parts and odd lanes imaginary ones, so these shuffles
            // deinterleave four samples in order.
            const __m128 re = _mm_shuffle_ps(cur0, cur1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 im = _mm_shuffle_ps(cur0, cur1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 pre = _mm_shuffle_ps(prev0, prev1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 pim = _mm_shuffle_ps(prev0, prev1, _MM_SHUFFLE(3, 1, 3, 1));
            x = _mm_add_ps(_mm_mul_ps(re, pre), _mm_mul_ps(im, pim));
            y = _mm_sub_ps(_mm_mul_ps(im, pre), _mm_mul_ps(re, pim));
        }
        _mm_store_ps(out + i, _mm_mul_ps(arg(x, y), k));
        last = cur1;
    }
}

// |s|^2 of the four samples in a and b.
template <bool sse3>
inline __m128 magnitudes(__m128 a, __m128 b)
{
    // Both branches add re^2 + im^2 per sample in sample order, so they agree bit for bit.
    const __m128 sa = _mm_mul_ps(a, a), sb = _mm_mul_ps(b, b);
    if constexpr (sse3)
        return _mm_hadd_ps(sa, sb);
    return _mm_add_ps(_mm_shuffle_ps(sa, sb, _MM_SHUFFLE(2, 0, 2, 0)),
                      _mm_shuffle_ps(sa, sb, _MM_SHUFFLE(3, 1, 3, 1)));
}

template <bool sse3>
void level(const complex_float* in, uint64_t n, float* peak, float* rms)
{
    const float* s = reinterpret_cast<const float*>(in);
    __m128 sum0 = _mm_setzero_ps(), sum1 = _mm_setzero_ps();
    __m128 max0 = _mm_setzero_ps(), max1 = _mm_setzero_ps();
    // Eight samples per pass, so n must be a multiple of 8. With n = 0, peak is 0 and rms is
    // sqrt(0/0).
    for (uint64_t i = 0; i < n; i += 8) {
        const __m128 m0 = magnitudes<sse3>(_mm_load_ps(s + 2 * i), _mm_load_ps(s + 2 * i + 4));
        const __m128 m1 =
            magnitudes<sse3>(_mm_load_ps(s + 2 * i + 8), _mm_load_ps(s + 2 * i + 12));
        sum0 = _mm_add_ps(sum0, m0);
        sum1 = _mm_add_ps(sum1, m1);
        max0 = _mm_max_ps(max0, m0);
        max1 = _mm_max_ps(max1, m1);
    }
    __m128 sum = _mm_add_ps(sum0, sum1), largest = _mm_max_ps(max0, max1);
    // Lanes are added as (0+1)+(2+3) here and as (0+2)+(1+3) below, so SSE and SSE3 rms can differ
    // in the last bit.
    if constexpr (sse3) {
        sum = _mm_hadd_ps(sum, sum);
        sum = _mm_hadd_ps(sum, sum);
    } else {
        sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
        sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    }
    // The square root is taken once, on the largest squared magnitude gathered into lane 0.
    largest = _mm_max_ps(largest, _mm_movehl_ps(largest, largest));
    largest = _mm_max_ss(largest, _mm_shuffle_ps(largest, largest, 1));
    // The count passes through int32_t, so n must stay below 2^31.
    const float count = static_cast<float>(static_cast<int32_t>(n));
    *peak = _mm_cvtss_f32(_mm_sqrt_ss(largest));
    *rms = _mm_cvtss_f32(_mm_sqrt_ss(_mm_div_ss(sum, _mm_set_ss(count))));
}

}  // namespace
}  // namespace demod_sse
