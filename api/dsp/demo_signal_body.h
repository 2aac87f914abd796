// Body of the demo FM signal, compiled once per member (demo_signal.cpp; demo_signal_avx.cpp
// with -mavx). Both files are built with -ffp-contract=off so the members stay identical.
#pragma once

#include <cmath>

#include "dsp/demo_signal.h"

#ifdef _WIN32
// The runtime DLL's own sinf and cosf, through its import table: MinGW's static math library
// would put x87 versions in their place, about eight times slower (44 against 6 ns a call
// under Wine), and the signal takes three calls per sample.
extern "C" float(__cdecl* __imp_sinf)(float);
extern "C" float(__cdecl* __imp_cosf)(float);
#endif

// Internal linkage: each including file is built with its own instruction-set flags, and
// the linker must never pick one file's copy for another.
namespace demo_signal_body {
namespace {

constexpr double two_pi = 6.283185307179586;

// The C runtime's single-precision sine and cosine.
#ifdef _WIN32
inline float runtime_sinf(float x) { return __imp_sinf(x); }
inline float runtime_cosf(float x) { return __imp_cosf(x); }
#else
inline float runtime_sinf(float x) { return std::sin(x); }
inline float runtime_cosf(float x) { return std::cos(x); }
#endif

// Phases wrap from above only: the carrier phase falls below 0 in the negative half of the
// tone and rises again, staying within a few tens of radians.
inline float wrap(float phase)
{
    return double(phase) >= two_pi ? static_cast<float>(double(phase) - two_pi) : phase;
}

inline void add(demo_fm_state* state, uint32_t sample_rate, complex_float* x, uint64_t count)
{
    const float a = static_cast<float>(two_pi / double(sample_rate));  // 1 Hz in rad/sample
    const float dt = a * 1000.0f;
    float carrier = state->carrier_phase, tone = state->tone_phase;
    float* s = reinterpret_cast<float*>(x);
    for (uint64_t i = 0; i < count; ++i) {
        const float f = runtime_sinf(tone) * 22500.0f;  // instantaneous offset, Hz
        s[2 * i] += runtime_cosf(carrier) * 0.001f;
        s[2 * i + 1] += runtime_sinf(carrier) * 0.001f;
        tone = wrap(tone + dt);
        carrier = wrap(carrier + f * a);
    }
    state->carrier_phase = carrier;
    state->tone_phase = tone;
}

}  // namespace
}  // namespace demo_signal_body
