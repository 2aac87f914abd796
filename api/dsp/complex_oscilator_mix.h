// Whole passes of the lane members' mix in intrinsics: the same arithmetic as lane_ops::mix
// (phasor rounded to float, products and add/subtract in float, fused in the FMA members),
// with the state held in registers for the whole call. Include inside an anonymous namespace
// after the member's target pragma; only the member's own template is instantiated.
// Each returns the samples done, a multiple of the lane count; lane_ops finishes the rest.

// 4 lanes in two 128-bit halves (SSE3).
inline uint64_t mix_passes_sse3(lane_state<4>& st, float* out, const float* in, uint64_t count)
{
    __m128d cp0 = _mm_loadu_pd(st.cos_phase), cp1 = _mm_loadu_pd(st.cos_phase + 2);
    __m128d sp0 = _mm_loadu_pd(st.sin_phase), sp1 = _mm_loadu_pd(st.sin_phase + 2);
    __m128d cn0 = _mm_loadu_pd(st.cos_next), cn1 = _mm_loadu_pd(st.cos_next + 2);
    const __m128d tcs = _mm_set1_pd(st.twice_cos_step), scale = _mm_set1_pd(st.sine_scale);
    uint64_t n = 0;
    for (; n + 4 <= count; n += 4) {
        const __m128 cf = _mm_movelh_ps(_mm_cvtpd_ps(cp0), _mm_cvtpd_ps(cp1));
        const __m128 sf = _mm_movelh_ps(_mm_cvtpd_ps(sp0), _mm_cvtpd_ps(sp1));
        const __m128 a0 = _mm_loadu_ps(in + 2 * n), a1 = _mm_loadu_ps(in + 2 * n + 4);
        const __m128 w0 = _mm_shuffle_ps(a0, a0, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 w1 = _mm_shuffle_ps(a1, a1, _MM_SHUFFLE(2, 3, 0, 1));
        _mm_storeu_ps(out + 2 * n, _mm_addsub_ps(_mm_mul_ps(a0, _mm_unpacklo_ps(cf, cf)),
                                                 _mm_mul_ps(w0, _mm_unpacklo_ps(sf, sf))));
        _mm_storeu_ps(out + 2 * n + 4, _mm_addsub_ps(_mm_mul_ps(a1, _mm_unpackhi_ps(cf, cf)),
                                                     _mm_mul_ps(w1, _mm_unpackhi_ps(sf, sf))));
        const __m128d c20 = _mm_sub_pd(_mm_mul_pd(tcs, cn0), cp0);
        const __m128d c21 = _mm_sub_pd(_mm_mul_pd(tcs, cn1), cp1);
        sp0 = _mm_mul_pd(_mm_sub_pd(cp0, c20), scale);
        sp1 = _mm_mul_pd(_mm_sub_pd(cp1, c21), scale);
        cp0 = cn0;
        cp1 = cn1;
        cn0 = c20;
        cn1 = c21;
    }
    _mm_storeu_pd(st.cos_phase, cp0);
    _mm_storeu_pd(st.cos_phase + 2, cp1);
    _mm_storeu_pd(st.sin_phase, sp0);
    _mm_storeu_pd(st.sin_phase + 2, sp1);
    _mm_storeu_pd(st.cos_next, cn0);
    _mm_storeu_pd(st.cos_next + 2, cn1);
    return n;
}

// One step of four lanes held in a 256-bit register.
template <bool Fused>
inline void step4(__m256d& cp, __m256d& sp, __m256d& cn, __m256d tcs, __m256d scale)
{
    const __m256d c2 = Fused ? _mm256_fmsub_pd(tcs, cn, cp) : _mm256_sub_pd(_mm256_mul_pd(tcs, cn), cp);
    sp = _mm256_mul_pd(_mm256_sub_pd(cp, c2), scale);
    cp = cn;
    cn = c2;
}

// Four complex samples times the phasors (c, s) of four lanes.
template <bool Fused>
inline __m256 rotate4(__m256 a, __m256d cp, __m256d sp)
{
    // Both halves hold all four phasors; each half then picks its two (one shuffle fewer per
    // phasor than unpacking each half on its own).
    const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m128 cf = _mm256_cvtpd_ps(cp), sf = _mm256_cvtpd_ps(sp);
    const __m256 c = _mm256_permutevar_ps(_mm256_set_m128(cf, cf), pairs);
    const __m256 s = _mm256_permutevar_ps(_mm256_set_m128(sf, sf), pairs);
    const __m256 swapped = _mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 t = _mm256_mul_ps(swapped, s);  // (im s, re s)
    return Fused ? _mm256_fmaddsub_ps(a, c, t) : _mm256_addsub_ps(_mm256_mul_ps(a, c), t);
}

template <bool Fused>
inline uint64_t mix_passes_avx4(lane_state<4>& st, float* out, const float* in, uint64_t count)
{
    __m256d cp = _mm256_loadu_pd(st.cos_phase), sp = _mm256_loadu_pd(st.sin_phase),
            cn = _mm256_loadu_pd(st.cos_next);
    const __m256d tcs = _mm256_set1_pd(st.twice_cos_step), scale = _mm256_set1_pd(st.sine_scale);
    uint64_t n = 0;
    for (; n + 4 <= count; n += 4) {
        const __m256 a = _mm256_loadu_ps(in + 2 * n);
        _mm256_storeu_ps(out + 2 * n, rotate4<Fused>(a, cp, sp));
        step4<Fused>(cp, sp, cn, tcs, scale);
    }
    _mm256_storeu_pd(st.cos_phase, cp);
    _mm256_storeu_pd(st.sin_phase, sp);
    _mm256_storeu_pd(st.cos_next, cn);
    return n;
}

// rotate4 for the AVX2 members: each phasor is spread to its (I, Q) pair by one lane-crossing
// permute instead of two unpacks and an insert (the shuffle unit is what limits the mix).
template <bool Fused>
inline __m256 rotate4_avx2(__m256 a, __m256d cp, __m256d sp)
{
    const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256 c = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(cp)), pairs);
    const __m256 s = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(sp)), pairs);
    const __m256 swapped = _mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 t = _mm256_mul_ps(swapped, s);  // (im s, re s)
    return Fused ? _mm256_fmaddsub_ps(a, c, t) : _mm256_addsub_ps(_mm256_mul_ps(a, c), t);
}

// Eight lanes in two 256-bit registers (AVX2 members only).
template <bool Fused>
inline uint64_t mix_passes_avx8(lane_state<8>& st, float* out, const float* in, uint64_t count)
{
    __m256d cp0 = _mm256_loadu_pd(st.cos_phase), cp1 = _mm256_loadu_pd(st.cos_phase + 4);
    __m256d sp0 = _mm256_loadu_pd(st.sin_phase), sp1 = _mm256_loadu_pd(st.sin_phase + 4);
    __m256d cn0 = _mm256_loadu_pd(st.cos_next), cn1 = _mm256_loadu_pd(st.cos_next + 4);
    const __m256d tcs = _mm256_set1_pd(st.twice_cos_step), scale = _mm256_set1_pd(st.sine_scale);
    uint64_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const __m256 a0 = _mm256_loadu_ps(in + 2 * n), a1 = _mm256_loadu_ps(in + 2 * n + 8);
        _mm256_storeu_ps(out + 2 * n, rotate4_avx2<Fused>(a0, cp0, sp0));
        _mm256_storeu_ps(out + 2 * n + 8, rotate4_avx2<Fused>(a1, cp1, sp1));
        step4<Fused>(cp0, sp0, cn0, tcs, scale);
        step4<Fused>(cp1, sp1, cn1, tcs, scale);
    }
    _mm256_storeu_pd(st.cos_phase, cp0);
    _mm256_storeu_pd(st.cos_phase + 4, cp1);
    _mm256_storeu_pd(st.sin_phase, sp0);
    _mm256_storeu_pd(st.sin_phase + 4, sp1);
    _mm256_storeu_pd(st.cos_next, cn0);
    _mm256_storeu_pd(st.cos_next + 4, cn1);
    return n;
}
