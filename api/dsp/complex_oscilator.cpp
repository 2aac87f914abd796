/*
 * Numerically controlled oscillators that mix, convert between real and complex, or add a tone to
 * interleaved I/Q buffers. Each member keeps a rotating phasor advanced by a second-order cosine
 * recurrence instead of calling sin and cos for every sample. set_frequency rebuilds the
 * recurrence constants and, unless asked to reset, carries the current phase over. When bypassed()
 * holds for the stored frequency, operations go to the bypass functions instead. create returns a
 * new object of the first member whose CPU features are present.
 */
#include "dsp/complex_oscilator.h"

#include "core/cpu_features.h"
#include "dsp/complex_oscilator_members.h"

#include <cmath>
#include <cstring>

namespace complex_oscilator {

namespace {

constexpr double pi = 3.14159265358979323846;

// Keeps the low 16 bits in two's complement, so 32767 + 1 becomes -32768.
inline int16_t wrap16(int64_t v)
{
    return int16_t(uint16_t(uint64_t(v)));
}

inline int32_t wrap32(int64_t v)
{
    return int32_t(uint32_t(uint64_t(v)));
}

}  // namespace

// --- bypass (frequency 0) --------------------------------------------------------------------

void bypass_mix(float* out, const float* in, uint64_t count)
{
    // memmove because out and in may overlap; count complex values are 2 x count floats.
    if (out != in && count)
        std::memmove(out, in, count * 2 * sizeof(float));
}

void bypass_real_to_complex(float* out, const float* in, uint64_t count)
{
    // Last sample first, so that out may start where in starts.
    for (uint64_t n = count; n-- > 0;) {
        const float x = in[n];
        out[2 * n] = x;
        out[2 * n + 1] = 0.0f;
    }
}

// Keeps the real parts only. Forward order works even when out equals in, since out[n] is written
// only after in[2n] has been read and n <= 2n.
void bypass_complex_to_real(float* out, const float* in, uint64_t count)
{
    for (uint64_t n = 0; n < count; ++n)
        out[n] = in[2 * n];
}

void bypass_add_tone_16(int16_t* data, uint64_t count, float a)
{
    // With no rotation, the tone is the constant a x 32767 added to the real parts only; the
    // imaginary parts stay unchanged.
    const int64_t t = int64_t(std::trunc(a * 32767.0f));
    for (uint64_t n = 0; n < count; ++n)
        data[2 * n] = wrap16(data[2 * n] + t);
}

void bypass_add_tone_32(int32_t* data, uint64_t count, float a)
{
    const int64_t t = int64_t(std::trunc(double(a) * 2147483648.0));
    for (uint64_t n = 0; n < count; ++n)
        data[2 * n] = wrap32(data[2 * n] + t);
}

// --- generic: one phase, double precision ------------------------------------------------------

generic::generic()
{
    // A default of 1/48 cycle per sample: one full turn every 48 samples.
    set_frequency(1.0 / 48.0, true);
}

void generic::set_frequency(double f, bool reset_phase)
{
    // The caller's value is stored as given, so bypassed() sees it even when the step is built
    // from 0.
    frequency = f;
    if (!std::isfinite(f)) f = 0.0;  // bypassed: a step built from it would poison the phase
    // atan2 recovers the current angle from the phasor, so a frequency change keeps the phase
    // continuous.
    const double phi = reset_phase ? 0.0 : std::atan2(sin_phase, cos_phase);
    const double w = 2.0 * pi * f;
    // The recurrence c(x + 2w) = 2 cos w c(x + w) - c(x) produces the cosines. Because cos x -
    // cos(x + 2w) = 2 sin(x + w) sin w, dividing by 2 sin w yields the matching sine.
    twice_cos_step = 2.0 * std::cos(w);
    cos_phase = std::cos(phi);
    sin_phase = std::sin(phi);
    cos_next = std::cos(w + phi);
    // At f = 0, sin w is 0, so the scale is set to 0 rather than dividing.
    sine_scale = f != 0.0 ? 1.0 / (2.0 * std::sin(w)) : 0.0;
}

namespace {

// Calls op(n, c, s) with the double phasor of each sample, then stores the advanced state.
template <class Op>
inline void run_generic(generic& g, uint64_t count, Op op)
{
    // The state is held in locals through the loop and stored back once, so the next call
    // continues where this one stopped.
    double cp = g.cos_phase, sp = g.sin_phase, cn = g.cos_next;
    const double tcs = g.twice_cos_step, scale = g.sine_scale;
    for (uint64_t n = 0; n < count; ++n) {
        // The phasor is used before it is stepped, so sample 0 of a call gets the phase that the
        // previous call left.
        op(n, cp, sp);
        const double c2 = tcs * cn - cp;
        sp = (cp - c2) * scale;
        cp = cn;
        cn = c2;
    }
    g.cos_phase = cp;
    g.sin_phase = sp;
    g.cos_next = cn;
}

}  // namespace

void generic::mix(float* out, const float* in, uint64_t count)
{
    if (bypassed(frequency))
        return bypass_mix(out, in, count);
    // Multiplies each sample by c + i s in double before rounding to float.
    run_generic(*this, count, [&](uint64_t n, double c, double s) {
        const double re = in[2 * n], im = in[2 * n + 1];
        out[2 * n] = float(re * c - im * s);
        out[2 * n + 1] = float(im * c + re * s);
    });
}

void generic::mix_in_place(float* data, uint64_t count)
{
    if (bypassed(frequency))
        return;
    // Reuses mix with out equal to in; each sample's two parts are read before either is written.
    mix(data, data, count);
}

void generic::real_to_complex(float* out, const float* in, uint64_t count)
{
    if (bypassed(frequency))
        return bypass_real_to_complex(out, in, count);
    run_generic(*this, count, [&](uint64_t n, double c, double s) {
        const double x = in[n];
        out[2 * n] = float(x * c);
        out[2 * n + 1] = float(x * s);
    });
}

void generic::complex_to_real(float* out, const float* in, uint64_t count)
{
    if (bypassed(frequency))
        return bypass_complex_to_real(out, in, count);
    run_generic(*this, count, [&](uint64_t n, double c, double s) {
        // Only the real part of the rotated sample is kept.
        out[n] = float(double(in[2 * n]) * c - double(in[2 * n + 1]) * s);
    });
}

void generic::add_tone_16(int16_t* data, uint64_t count, float a)
{
    if (bypassed(frequency))
        return bypass_add_tone_16(data, count, a);
    // A is formed in float as a x 32767.0f before it is widened to double.
    const double A = a * 32767.0f;
    run_generic(*this, count, [&](uint64_t n, double c, double s) {
        data[2 * n] = wrap16(data[2 * n] + int64_t(std::trunc(A * c)));
        data[2 * n + 1] = wrap16(data[2 * n + 1] + int64_t(std::trunc(A * s)));
    });
}

void generic::add_tone_32(int32_t* data, uint64_t count, float a)
{
    if (bypassed(frequency))
        return bypass_add_tone_32(data, count, a);
    const double A = a * 2147483648.0f;
    run_generic(*this, count, [&](uint64_t n, double c, double s) {
        // Unlike the 16-bit version, the sum is formed in double before truncation rather than
        // truncating the tone first.
        data[2 * n] = wrap32(int64_t(std::trunc(data[2 * n] + A * c)));
        data[2 * n + 1] = wrap32(int64_t(std::trunc(data[2 * n + 1] + A * s)));
    });
}

// --- lane state --------------------------------------------------------------------------------

template <unsigned Lanes>
void set_lane_frequency(lane_state<Lanes>& s, double& frequency, double f, bool reset_phase)
{
    frequency = f;
    if (!std::isfinite(f)) f = 0.0;  // bypassed: a step built from it would poison the phase
    const double phi = reset_phase ? 0.0 : std::atan2(s.sin_phase[0], s.cos_phase[0]);
    // An L-fold step that is a multiple of pi has no sine to divide by.
    const double built = std::fmod(Lanes * f, 0.5) == 0.0 ? f + 1e-12 : f;
    const double w = 2.0 * pi * built;
    const double lw = Lanes * w;
    s.twice_cos_step = 2.0 * std::cos(lw);
    // A second guard for an L-fold step that is still a multiple of pi, where the sine is zero.
    s.sine_scale = std::fmod(lw, pi) != 0.0 ? 1.0 / (2.0 * std::sin(lw)) : 0.0;
    // Lane i starts at phi + i w, and each step advances every lane by L w, so together the lanes
    // cover L consecutive samples.
    for (unsigned i = 0; i < Lanes; ++i) {
        s.cos_phase[i] = std::cos(phi + i * w);
        s.sin_phase[i] = std::sin(phi + i * w);
        s.cos_next[i] = std::cos(phi + lw + i * w);
    }
}

// Explicit instantiations, so the 4- and 8-lane members link against this definition.
template void set_lane_frequency<4>(lane_state<4>&, double&, double, bool);
template void set_lane_frequency<8>(lane_state<8>&, double&, double, bool);

lanes4::lanes4()
{
    set_frequency(1.0 / 48.0, true);
}

void lanes4::set_frequency(double f, bool reset_phase)
{
    set_lane_frequency(state, frequency, f, reset_phase);
}

lanes8::lanes8()
{
    set_frequency(1.0 / 48.0, true);
}

void lanes8::set_frequency(double f, bool reset_phase)
{
    set_lane_frequency(state, frequency, f, reset_phase);
}

// --- factory -----------------------------------------------------------------------------------

namespace {

template <class Member>
oscilator* make()
{
    return new Member;
}

}  // namespace

// Listed widest first; each entry names every feature bit its build needs.
const member members[] = {
    {"avx2_fma3", cpu_avx2 | cpu_fma3, make<avx2_fma3>},
    {"avx2", cpu_avx2, make<class avx2>},
    {"avx_fma3", cpu_avx | cpu_fma3, make<avx_fma3>},
    {"avx", cpu_avx, make<class avx>},
    {"sse3", cpu_sse3, make<class sse3>},
    {"generic", 0, make<generic>},
};
const unsigned member_count = sizeof members / sizeof members[0];

oscilator* create_for(uint8_t f)
{
    // The first member whose required bits are all present builds a new object; the generic entry
    // needs no bits.
    for (const member& m : members)
        if ((f & m.needs) == m.needs)
            return m.make();
    return nullptr;  // not reached: the generic member needs nothing
}

oscilator* create()
{
    // Reads cpu_features, which must already be set by the load-time selection in init_library.
    return create_for(cpu_features);
}

}  // namespace complex_oscilator
