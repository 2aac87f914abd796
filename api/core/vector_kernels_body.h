// Vector kernels written once and compiled once per instruction set that runs them: the
// including file's flags give the encoding (legacy SSE/SSE2/SSSE3 or VEX for 128-bit registers,
// AVX or AVX2 for 256-bit ones). Include inside an anonymous namespace after
// vector_kernels_variants.h and <immintrin.h>. A file instantiates only the bodies of its own
// set; the width types' operations are inline and emitted only where a body uses them.
//
// Each body handles whole passes with vectors and hands the rest to the generic variant, so
// every variant covers exactly count.

// 128-bit registers (integer operations: SSE2, the sign flip SSSE3).
struct xmm {
    static constexpr uint64_t floats = 4, int16s = 8;
    static __m128i load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static __m128i sra16(__m128i v, __m128i s) { return _mm_sra_epi16(v, s); }
    static __m128i alternate_signs() { return _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1); }
    static __m128i sign16(__m128i v, __m128i s) { return _mm_sign_epi16(v, s); }
    static __m128 load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, __m128 v) { _mm_storeu_ps(p, v); }
    static __m128 set1(float f) { return _mm_set1_ps(f); }
    static __m128 mul(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }
    static __m128 to_float(const int32_t* p)
    {
        return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    // Eight int32 values (lo, then hi) stored as floats.
    static void store_floats(float* p, __m128i lo, __m128i hi)
    {
        _mm_storeu_ps(p, _mm_cvtepi32_ps(lo));
        _mm_storeu_ps(p + 4, _mm_cvtepi32_ps(hi));
    }
};

#ifdef __AVX__
// 256-bit registers, in the files of the sets that have them (float operations: AVX; integer
// operations: AVX2).
struct ymm {
    static constexpr uint64_t floats = 8, int16s = 16;
    static __m256i load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static __m256i sra16(__m256i v, __m128i s) { return _mm256_sra_epi16(v, s); }
    static __m256i alternate_signs()
    {
        return _mm256_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
    }
    static __m256i sign16(__m256i v, __m256i s) { return _mm256_sign_epi16(v, s); }
    static __m256 load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, __m256 v) { _mm256_storeu_ps(p, v); }
    static __m256 set1(float f) { return _mm256_set1_ps(f); }
    static __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
    static __m256 to_float(const int32_t* p)
    {
        return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static void store_floats(float* p, __m128i lo, __m128i hi)
    {
        _mm256_storeu_ps(p, _mm256_cvtepi32_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1)));
    }
};
#endif

template <class W>
void shift_right_int16_body(int16_t* data, uint64_t count, int8_t shift)
{
    const __m128i s = _mm_cvtsi32_si128(uint8_t(shift) > 15 ? 15 : uint8_t(shift));
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (uint64_t k = 0; k < 32; k += W::int16s)
            W::store(data + i + k, W::sra16(W::load(data + i + k), s));
    shift_right_int16_generic(data + i, count - i, shift);
}

template <class W>
void negate_odd_int16_body(int16_t* data, uint64_t count)
{
    const auto signs = W::alternate_signs();
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (uint64_t k = 0; k < 32; k += W::int16s)
            W::store(data + i + k, W::sign16(W::load(data + i + k), signs));
    // Odd positions, as the vector passes negate them.
    for (i += 1; i < count; i += 2)
        data[i] = int16_t(uint16_t(0u - uint16_t(data[i])));
}

template <class W>
void scale_real_body(float* data, uint64_t count, float factor)
{
    if (scale_is_identity(factor))
        return;
    const auto f = W::set1(factor);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32)
        for (uint64_t k = 0; k < 32; k += W::floats)
            W::store(data + i + k, W::mul(W::load(data + i + k), f));
    scale_real_generic(data + i, count - i, factor);
}

template <class W>
void convert_iq16_to_float_body(float* out, const int16_t* in, uint64_t count)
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
        // Each int16 in the upper half of an int32 lane: the value times 65536, exactly.
        for (int k = 0; k < 4; ++k)
            W::store_floats(dst + 8 * k, _mm_unpacklo_epi16(zero, v[k]), _mm_unpackhi_epi16(zero, v[k]));
    }
}

// In place too: each register is loaded before the same positions are stored.
template <class W>
void convert_iq32_to_float_body(float* out, const int32_t* in, uint64_t count)
{
    uint64_t i = 0;
    for (; i + 16 <= count; i += 16)
        for (uint64_t k = 0; k < 32; k += W::floats)
            W::store(out + 2 * i + k, W::to_float(in + 2 * i + k));
    convert_iq32_to_float_generic(out + 2 * i, in + 2 * i, count - i);
}

// Magnitudes of complex values in passes of 16, with the set's sum of squares.
template <__m128 (*SumOfSquares)(__m128, __m128)>
void magnitude_body(float* out, const float* in, uint64_t count)
{
    uint64_t i = 0;
    for (; i + 16 <= count; i += 16)
        for (int k = 0; k < 16; k += 4) {
            const float* p = in + 2 * (i + k);
            _mm_storeu_ps(out + i + k,
                          _mm_sqrt_ps(SumOfSquares(_mm_loadu_ps(p), _mm_loadu_ps(p + 4))));
        }
    complex_magnitude_generic(out + i, in + 2 * i, count - i);
}
