// Body of the demo FM signal, compiled once per member (demo_signal.cpp; demo_signal_avx.cpp
// with -mavx). Both files are built with -ffp-contract=off so the members stay identical.
#pragma once

#include <cmath>

#include "dsp/demo_signal.h"

// Internal linkage: each including file is built with its own instruction-set flags, and
// the linker must never pick one file's copy for another.
namespace demo_signal_body {
namespace {

constexpr double two_pi = 6.283185307179586;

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
        const float f = std::sin(tone) * 22500.0f;  // instantaneous offset, Hz
        s[2 * i] += std::cos(carrier) * 0.001f;
        s[2 * i + 1] += std::sin(carrier) * 0.001f;
        tone = wrap(tone + dt);
        carrier = wrap(carrier + f * a);
    }
    state->carrier_phase = carrier;
    state->tone_phase = tone;
}

}  // namespace
}  // namespace demo_signal_body
