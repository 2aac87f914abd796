// Body of the 16-lane members, compiled once as SSE2 and once as AVX (VEX-encoded 128-bit
// integer operations). Include inside an anonymous namespace after the target pragma.

inline __m128i step4(__m128i s)
{
    // Logical right shift as in the unsigned scalar step, so each lane follows the generic
    // sequence from its own start value.
    s = _mm_xor_si128(s, _mm_slli_epi32(s, 13));
    s = _mm_xor_si128(s, _mm_srli_epi32(s, 17));
    return _mm_xor_si128(s, _mm_slli_epi32(s, 5));
}

// lanes must be 16-byte aligned for the aligned load and store; out may be unaligned.
inline void fill16_int32(uint32_t* lanes, int32_t* out, uint64_t count, uint32_t shift)
{
    __m128i s[4];
    for (int k = 0; k < 4; ++k)
        s[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes) + k);
    const __m128i sh = _mm_cvtsi32_si128(int(shift));
    uint64_t i = 0;
    // Whole passes of 16 values with one step per lane; output i + 4k + j comes from lane 4k + j.
    for (; i + 16 <= count; i += 16)
        for (int k = 0; k < 4; ++k) {
            s[k] = step4(s[k]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i) + k, _mm_sra_epi32(s[k], sh));
        }
    // The advanced states go back to the array before the tail, which steps lanes 0 .. count - i -
    // 1 once more.
    for (int k = 0; k < 4; ++k)
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes) + k, s[k]);
    noise_generator::fill_tail_int32(lanes, out + i, count - i, shift);
}

inline void fill16_int16(uint32_t* lanes, int16_t* out, uint64_t count, uint32_t shift)
{
    // Within 128 bits the pack keeps lane order, so the tail uses plain order.
    static const uint8_t lane_order[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    __m128i s[4];
    for (int k = 0; k < 4; ++k)
        s[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes) + k);
    const __m128i sh = _mm_cvtsi32_si128(int(shift));
    const __m128i half = _mm_set1_epi32(32768);
    uint64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = step4(s[k]);
            v[k] = _mm_srai_epi32(_mm_add_epi32(_mm_sra_epi32(s[k], sh), half), 16);
        }
        // The pack of v[0] and v[1] gives lanes 0-7 in order. After the shift by 16 each value
        // fits int16, so saturation never applies.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(v[0], v[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_packs_epi32(v[2], v[3]));
    }
    for (int k = 0; k < 4; ++k)
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes) + k, s[k]);
    noise_generator::fill_tail_int16(lanes, lane_order, out + i, count - i, shift);
}
