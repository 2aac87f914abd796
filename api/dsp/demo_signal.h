// Test signal of the simulated receiver's second-stage DDCs: an FM carrier at the channel
// centre, modulated by a 1000 Hz tone with 22500 Hz peak deviation, at 0.001 of full scale,
// added to the DDC's 312500 Hz blocks before the demodulator sees them.
#pragma once

#include <cstdint>

#include "dsp/demod_kernels.h"

// The carrier sits exactly at channel 32 of the plan; a DDC whose source centre plus offset
// is anything else gets no signal (its output stays noise).
constexpr int32_t demo_signal_frequency = 136000000;
inline bool demo_signal_enabled(int32_t source_centre, int32_t offset)
{
    return int64_t(source_centre) + offset == demo_signal_frequency;
}

// Phases carried from block to block (0 when the DDC is created; never reset afterwards).
struct demo_fm_state {
    float carrier_phase = 0.0f;  // radians, for the next sample
    float tone_phase = 0.0f;     // radians of the 1000 Hz modulating tone, for the next sample
};

// Adds count samples of the signal to x in place, continuing from the stored phases, at
// sample_rate samples per second. The two members give identical samples and phases.
using demo_signal_fn = void (*)(demo_fm_state* state, uint32_t sample_rate, complex_float* x,
                                uint64_t count);
void add_demo_fm_signal(demo_fm_state* state, uint32_t sample_rate, complex_float* x,
                        uint64_t count);
void add_demo_fm_signal_avx(demo_fm_state* state, uint32_t sample_rate, complex_float* x,
                            uint64_t count);

// The members in order of preference, each with the cpu_features bits it needs; the scalar
// member, last, needs none. Selection, tests and benchmarks walk the same table.
struct demo_signal_member {
    const char* name;
    uint8_t needs;
    demo_signal_fn fn;
};
extern const demo_signal_member demo_signal_members[];
extern const unsigned demo_signal_member_count;

// Process-wide member, written once at load by select_demo_signal_kernel(): the AVX encoding
// when cpu_features reports AVX, else the scalar one.
extern demo_signal_fn demo_signal_kernel;
// The first member of the table whose features are all present.
demo_signal_fn demo_signal_kernel_for(uint8_t features);
void select_demo_signal_kernel();
