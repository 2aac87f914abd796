/*
 * Implements the 32-lane fills. Four 256-bit registers of eight lanes are each stepped once per 32
 * values and stored, then the leftover count goes through the scalar tail. The lanes are loaded
 * from the member's aligned array and stored back before the tail, so the tail and the next call
 * continue from the advanced states.
 */
#include "dsp/noise_generator_members.h"

#include <immintrin.h>

namespace {

// Logical right shift, matching the unsigned scalar step lane by lane.
inline __m256i step8(__m256i s)
{
    s = _mm256_xor_si256(s, _mm256_slli_epi32(s, 13));
    s = _mm256_xor_si256(s, _mm256_srli_epi32(s, 17));
    return _mm256_xor_si256(s, _mm256_slli_epi32(s, 5));
}

}  // namespace

namespace noise_generator {

void avx2::fill_int32(int32_t* out, uint64_t count, uint32_t shift)
{
    __m256i s[4];
    for (int k = 0; k < 4; ++k)
        s[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes) + k);
    // The count sits in the low bits of a vector. Every lane shifts arithmetically by it, as
    // int32_value does.
    const __m128i sh = _mm_cvtsi32_si128(int(shift));
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (int k = 0; k < 4; ++k) {
            s[k] = step8(s[k]);
            // Output i + 8k + j comes from lane 8k + j, the order fill_tail_int32 continues with.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i) + k, _mm256_sra_epi32(s[k], sh));
        }
    for (int k = 0; k < 4; ++k)
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes) + k, s[k]);
    fill_tail_int32(lanes, out + i, count - i, shift);
}

void avx2::fill_int16(int16_t* out, uint64_t count, uint32_t shift)
{
    static const uint8_t lane_order[32] = {0,  1,  2,  3,  8,  9,  10, 11, 4,  5,  6,
                                           7,  12, 13, 14, 15, 16, 17, 18, 19, 24, 25,
                                           26, 27, 20, 21, 22, 23, 28, 29, 30, 31};
    __m256i s[4];
    for (int k = 0; k < 4; ++k)
        s[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes) + k);
    const __m128i sh = _mm_cvtsi32_si128(int(shift));
    const __m256i half = _mm256_set1_epi32(32768);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = step8(s[k]);
            // Same arithmetic as int16_value: the 32-bit add wraps as in the scalar code. After >>
            // 16 every value lies in -32768 .. 32767, so the saturating pack below never clips.
            v[k] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_sra_epi32(s[k], sh), half), 16);
        }
        // The pack works per 128-bit half, so the first 16 outputs come from lanes 0-3, 8-11, 4-7
        // and 12-15. lane_order repeats that order for the tail.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packs_epi32(v[0], v[1]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_packs_epi32(v[2], v[3]));
    }
    for (int k = 0; k < 4; ++k)
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes) + k, s[k]);
    fill_tail_int16(lanes, lane_order, out + i, count - i, shift);
}

}  // namespace noise_generator
