// The members of the oscillator family, listed for the factory, tests and benchmarks.
//   generic: one phase, products in double rounded once to float.
//   lane members (4 lanes: sse3, avx, avx_fma3; 8 lanes: avx2, avx2_fma3): lane i carries the
//   phase of sample i of the next pass and every lane steps by L samples; the phasor is
//   rounded to float and the products are single precision (fused in the FMA members).
#pragma once

#include "dsp/complex_oscilator.h"

#include <cmath>

namespace complex_oscilator {

class generic : public oscilator {
public:
    generic();
    void set_frequency(double f, bool reset_phase) override;
    void real_to_complex(float* out, const float* in, uint64_t count) override;
    void mix(float* out, const float* in, uint64_t count) override;
    void mix_in_place(float* data, uint64_t count) override;
    void complex_to_real(float* out, const float* in, uint64_t count) override;
    void add_tone_16(int16_t* data, uint64_t count, float a) override;
    void add_tone_32(int32_t* data, uint64_t count, float a) override;

    double twice_cos_step;  // 2 cos(w), w = 2 pi f
    double sine_scale;      // 1 / (2 sin(w)), or 0
    double cos_phase;       // cos(theta), theta the phase of the next sample
    double sin_phase;
    double cos_next;        // cos(theta + w)
};

template <unsigned Lanes>
struct lane_state {
    double twice_cos_step;  // 2 cos(L w)
    double sine_scale;      // 1 / (2 sin(L w)), or 0
    double cos_phase[Lanes];  // cos(theta + i w)
    double sin_phase[Lanes];
    double cos_next[Lanes];   // cos(theta + L w + i w)
};

// Builds a lane state for f (from f + 1e-12 where the L-fold step would be a multiple of pi);
// the phase continues from lane 0 unless reset.
template <unsigned Lanes>
void set_lane_frequency(lane_state<Lanes>& s, double& frequency, double f, bool reset_phase);

// 4-lane and 8-lane roots hold the state and set the frequency; the FMA members reuse both.
// Defined out of line, in the portable file: an inline copy built into a member's file would
// carry that member's instruction set, and the linker may hand it to every member.
class lanes4 : public oscilator {
public:
    lanes4();
    void set_frequency(double f, bool reset_phase) override;
    lane_state<4> state;
};

class lanes8 : public oscilator {
public:
    lanes8();
    void set_frequency(double f, bool reset_phase) override;
    lane_state<8> state;
};

// Frequency 0, or not a finite number: the oscillator is bypassed and its phase stands still.
inline bool bypassed(double frequency)
{
    return frequency == 0.0 || !std::isfinite(frequency);
}

// The bypass of every member at frequency 0: mix copies, real_to_complex writes (x, 0),
// complex_to_real the real part, the tone adders add the truncated amplitude to I only.
void bypass_mix(float* out, const float* in, uint64_t count);
void bypass_real_to_complex(float* out, const float* in, uint64_t count);
void bypass_complex_to_real(float* out, const float* in, uint64_t count);
void bypass_add_tone_16(int16_t* data, uint64_t count, float a);
void bypass_add_tone_32(int32_t* data, uint64_t count, float a);

// One block-operation set per member.
#define VORLIK_OSCILATOR_MEMBER(name, base)                                          \
    class name : public base {                                                       \
    public:                                                                          \
        void real_to_complex(float* out, const float* in, uint64_t count) override;  \
        void mix(float* out, const float* in, uint64_t count) override;              \
        void mix_in_place(float* data, uint64_t count) override;                     \
        void complex_to_real(float* out, const float* in, uint64_t count) override;  \
        void add_tone_16(int16_t* data, uint64_t count, float a) override;           \
        void add_tone_32(int32_t* data, uint64_t count, float a) override;           \
    };

VORLIK_OSCILATOR_MEMBER(sse3, lanes4)
VORLIK_OSCILATOR_MEMBER(avx, lanes4)
VORLIK_OSCILATOR_MEMBER(avx_fma3, avx)
VORLIK_OSCILATOR_MEMBER(avx2, lanes8)
VORLIK_OSCILATOR_MEMBER(avx2_fma3, avx2)

#undef VORLIK_OSCILATOR_MEMBER

// The family's table, in order of preference: the factory takes the first member whose
// features the processor has; tests and benchmarks walk the same table.
struct member {
    const char* name;
    uint8_t needs;  // cpu_features bits
    oscilator* (*make)();
};
extern const member members[];
extern const unsigned member_count;

}  // namespace complex_oscilator
