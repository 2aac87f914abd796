// Block operations of the lane members, written once over the lane count and the product
// style, and compiled per member under its own instruction set. Include inside an anonymous
// namespace after the member's target pragma.
//
// Fused: the recurrence's 2 cos * cos_next - cos_phase and the complex products round once.
// FloatTone: the tone adders multiply the single-precision amplitude by the float phasor
// (8-lane members) instead of forming the product in double.

template <unsigned L, bool Fused>
inline void step_lanes(lane_state<L>& s)
{
    for (unsigned i = 0; i < L; ++i) {
        const double c2 = Fused ? __builtin_fma(s.twice_cos_step, s.cos_next[i], -s.cos_phase[i])
                                : s.twice_cos_step * s.cos_next[i] - s.cos_phase[i];
        s.sin_phase[i] = (s.cos_phase[i] - c2) * s.sine_scale;
        s.cos_phase[i] = s.cos_next[i];
        s.cos_next[i] = c2;
    }
}

// Advances the phase by r < L samples: lane i takes over the phase of lane i + r, or of lane
// i + r - L one L-step later, so the phase always advances by exactly count.
template <unsigned L, bool Fused>
inline void advance_partial(lane_state<L>& s, unsigned r)
{
    lane_state<L> stepped = s;
    step_lanes<L, Fused>(stepped);
    const lane_state<L> old = s;
    for (unsigned i = 0; i < L; ++i) {
        const lane_state<L>& from = i + r < L ? old : stepped;
        const unsigned k = i + r < L ? i + r : i + r - L;
        s.cos_phase[i] = from.cos_phase[k];
        s.sin_phase[i] = from.sin_phase[k];
        s.cos_next[i] = from.cos_next[k];
    }
}

// Calls op(n, c, s, cd, sd) for n = 0 .. count - 1 with the float and double phasor of sample
// n, pass by pass, then leaves the state count samples on.
template <unsigned L, bool Fused, class Op>
inline void run_lanes(lane_state<L>& state, uint64_t count, Op op)
{
    lane_state<L>& s = state;
    uint64_t n = 0;
    for (; n + L <= count; n += L) {
        float c[L], sn[L];
        for (unsigned i = 0; i < L; ++i) {
            c[i] = float(s.cos_phase[i]);
            sn[i] = float(s.sin_phase[i]);
        }
        for (unsigned i = 0; i < L; ++i)
            op(n + i, c[i], sn[i], s.cos_phase[i], s.sin_phase[i]);
        step_lanes<L, Fused>(s);
    }
    if (n < count) {
        const unsigned r = unsigned(count - n);
        for (unsigned i = 0; i < r; ++i)
            op(n + i, float(s.cos_phase[i]), float(s.sin_phase[i]), s.cos_phase[i], s.sin_phase[i]);
        advance_partial<L, Fused>(s, r);
    }
}

template <bool Fused>
inline void complex_product(float re, float im, float c, float s, float* out)
{
    if (Fused) {
        out[0] = __builtin_fmaf(re, c, -(im * s));
        out[1] = __builtin_fmaf(im, c, re * s);
    } else {
        const float rc = re * c, is = im * s, ic = im * c, rs = re * s;
        out[0] = rc - is;
        out[1] = ic + rs;
    }
}

inline int16_t saturate16(int64_t v)
{
    return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

inline int32_t wrap32(int64_t v)
{
    return int32_t(uint32_t(uint64_t(v)));
}

// Products of the tone adders, rounded to the nearest integer.
template <bool FloatTone>
inline int64_t tone_value(float A, float c, double cd)
{
    if (FloatTone)
        return __builtin_llrintf(A * c);
    return __builtin_llrint(double(A) * cd);
}

template <unsigned L, bool Fused, bool FloatTone>
struct lane_ops {
    static void mix(lane_state<L>& st, float* out, const float* in, uint64_t count)
    {
        run_lanes<L, Fused>(st, count, [&](uint64_t n, float c, float s, double, double) {
            complex_product<Fused>(in[2 * n], in[2 * n + 1], c, s, out + 2 * n);
        });
    }
    static void real_to_complex(lane_state<L>& st, float* out, const float* in, uint64_t count)
    {
        run_lanes<L, Fused>(st, count, [&](uint64_t n, float c, float s, double, double) {
            const float x = in[n];
            out[2 * n] = x * c;
            out[2 * n + 1] = x * s;
        });
    }
    static void complex_to_real(lane_state<L>& st, float* out, const float* in, uint64_t count)
    {
        run_lanes<L, Fused>(st, count, [&](uint64_t n, float c, float s, double, double) {
            const float re = in[2 * n], im = in[2 * n + 1];
            out[n] = Fused ? __builtin_fmaf(re, c, -(im * s)) : re * c - im * s;
        });
    }
    // Saturating: the tone is packed to int16 with saturation and added with saturation.
    static void add_tone_16(lane_state<L>& st, int16_t* data, uint64_t count, float a)
    {
        const float A = a * 32767.0f;
        run_lanes<L, Fused>(st, count, [&](uint64_t n, float c, float s, double cd, double sd) {
            data[2 * n] = saturate16(data[2 * n] + saturate16(tone_value<FloatTone>(A, c, cd)));
            data[2 * n + 1] = saturate16(data[2 * n + 1] + saturate16(tone_value<FloatTone>(A, s, sd)));
        });
    }
    // Wrapping 32-bit addition.
    static void add_tone_32(lane_state<L>& st, int32_t* data, uint64_t count, float a)
    {
        const float A = a * 2147483648.0f;
        run_lanes<L, Fused>(st, count, [&](uint64_t n, float c, float s, double cd, double sd) {
            data[2 * n] = wrap32(int64_t(data[2 * n]) + wrap32(tone_value<FloatTone>(A, c, cd)));
            data[2 * n + 1] = wrap32(int64_t(data[2 * n + 1]) + wrap32(tone_value<FloatTone>(A, s, sd)));
        });
    }
};

// The member's six block operations over lane_ops; mix and mix_in_place run their whole
// passes through MixPasses (complex_oscilator_mix.h).
#define VORLIK_OSCILATOR_DEFINE(member, L, Fused, FloatTone, MixPasses)                                  \
    void member::mix(float* out, const float* in, uint64_t count)                             \
    {                                                                                         \
        if (bypassed(frequency)) return bypass_mix(out, in, count);                           \
        const uint64_t done = MixPasses(state, out, in, count);                               \
        lane_ops<L, Fused, FloatTone>::mix(state, out + 2 * done, in + 2 * done, count - done); \
    }                                                                                         \
    void member::mix_in_place(float* data, uint64_t count)                                    \
    {                                                                                         \
        if (bypassed(frequency)) return;                                                      \
        const uint64_t done = MixPasses(state, data, data, count);                            \
        lane_ops<L, Fused, FloatTone>::mix(state, data + 2 * done, data + 2 * done, count - done); \
    }                                                                                         \
    void member::real_to_complex(float* out, const float* in, uint64_t count)                 \
    {                                                                                         \
        if (bypassed(frequency)) return bypass_real_to_complex(out, in, count);               \
        lane_ops<L, Fused, FloatTone>::real_to_complex(state, out, in, count);                \
    }                                                                                         \
    void member::complex_to_real(float* out, const float* in, uint64_t count)                 \
    {                                                                                         \
        if (bypassed(frequency)) return bypass_complex_to_real(out, in, count);               \
        lane_ops<L, Fused, FloatTone>::complex_to_real(state, out, in, count);                \
    }                                                                                         \
    void member::add_tone_16(int16_t* data, uint64_t count, float a)                          \
    {                                                                                         \
        if (bypassed(frequency)) return bypass_add_tone_16(data, count, a);                   \
        lane_ops<L, Fused, FloatTone>::add_tone_16(state, data, count, a);                    \
    }                                                                                         \
    void member::add_tone_32(int32_t* data, uint64_t count, float a)                          \
    {                                                                                         \
        if (bypassed(frequency)) return bypass_add_tone_32(data, count, a);                   \
        lane_ops<L, Fused, FloatTone>::add_tone_32(state, data, count, a);                    \
    }
