// Bodies of the one-pole smoother's block operations, compiled once per member (iir_1.cpp for
// the generic member, iir_1_avx.cpp with -mavx). Internal to those two files.
#pragma once

#include <cstdint>

// Internal linkage: each including file is built with its own instruction-set flags, and
// the linker must never pick one file's copy for another.
namespace iir_1_body {
namespace {

// One step in single precision without fused multiply-add: each product rounded, then the sum
// (the files that include this are built with -ffp-contract=off and without FMA code).
inline float step(float v, float y, float gain, float pole)
{
    return v * gain + y * pole;
}

// Extremes of the input: a value that is not a number never replaces an extreme.
inline void track(float v, float& lo, float& hi)
{
    if (v < lo)
        lo = v;
    else if (v > hi)
        hi = v;
}

// kind: 0 = update the state only, 1 = write y, 2 = subtract y from out.
template <int kind, bool minmax>
inline void run(float& state, float gain, float pole, float* out, const float* in, uint64_t n,
                float* min, float* max)
{
    float y = state;
    float lo = 0.0f, hi = 0.0f;
    if (minmax) {
        lo = in[0];
        hi = in[0];
    }
    uint64_t i = 0;
    auto one = [&](uint64_t k) {
        const float v = in[k];
        if (minmax && k > 0)
            track(v, lo, hi);
        y = step(v, y, gain, pole);
        if (kind == 1)
            out[k] = y;
        else if (kind == 2)
            out[k] -= y;
    };
    for (; i + 4 <= n; i += 4) {
        one(i);
        one(i + 1);
        one(i + 2);
        one(i + 3);
    }
    for (; i < n; ++i)
        one(i);
    state = y;
    if (minmax) {
        *min = lo;
        *max = hi;
    }
}

}  // namespace
}  // namespace iir_1_body

#define IIR_1_DEFINE_MEMBER(cls)                                                               \
    void iir_1<float>::cls::run_minmax(const float* x, uint64_t n, float* min, float* max)    \
    {                                                                                          \
        iir_1_body::run<0, true>(state, gain, pole, nullptr, x, n, min, max);                  \
    }                                                                                          \
    void iir_1<float>::cls::run(const float* x, uint64_t n)                                    \
    {                                                                                          \
        iir_1_body::run<0, false>(state, gain, pole, nullptr, x, n, nullptr, nullptr);         \
    }                                                                                          \
    void iir_1<float>::cls::filter_minmax(float* out, const float* in, uint64_t n, float* min, \
                                          float* max)                                          \
    {                                                                                          \
        iir_1_body::run<1, true>(state, gain, pole, out, in, n, min, max);                     \
    }                                                                                          \
    void iir_1<float>::cls::filter(float* out, const float* in, uint64_t n)                    \
    {                                                                                          \
        iir_1_body::run<1, false>(state, gain, pole, out, in, n, nullptr, nullptr);            \
    }                                                                                          \
    void iir_1<float>::cls::remove_minmax(float* out, const float* in, uint64_t n, float* min, \
                                          float* max)                                          \
    {                                                                                          \
        iir_1_body::run<2, true>(state, gain, pole, out, in, n, min, max);                     \
    }                                                                                          \
    void iir_1<float>::cls::remove(float* out, const float* in, uint64_t n)                    \
    {                                                                                          \
        iir_1_body::run<2, false>(state, gain, pole, out, in, n, nullptr, nullptr);            \
    }
