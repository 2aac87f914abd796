// Numerically controlled oscillator: multiplies blocks by e^(j theta), theta advancing by
// 2 pi f per sample (f in cycles per sample). The phasor comes from a double-precision
// second-order cosine recurrence (the sine derived from two cosines), with no per-sample
// trigonometry and no re-normalisation: only set_frequency rebuilds the state.
//
// Complex buffers are (re, im) float pairs; counts are in samples. Every block operation
// advances the phase by count samples, so consecutive calls continue one another. At frequency
// 0 the oscillator is bypassed and its phase does not advance.
#pragma once

#include <cstdint>

namespace complex_oscilator {

class oscilator {
public:
    // With reset_phase false the phase of the next sample continues; true restarts it at 0.
    virtual void set_frequency(double f, bool reset_phase) = 0;
    // out[n] = in[n] x e^(j theta n), real input.
    virtual void real_to_complex(float* out, const float* in, uint64_t count) = 0;
    // out[n] = in[n] x e^(j theta n); out and in distinct (in place: mix_in_place).
    virtual void mix(float* out, const float* in, uint64_t count) = 0;
    virtual void mix_in_place(float* data, uint64_t count) = 0;
    // out[n] = real part of in[n] x e^(j theta n).
    virtual void complex_to_real(float* out, const float* in, uint64_t count) = 0;
    // Adds a tone of amplitude a x 32767 to int16 (I, Q) pairs.
    virtual void add_tone_16(int16_t* data, uint64_t count, float a) = 0;
    // Adds a tone of amplitude a x 2^31 to int32 (I, Q) pairs.
    virtual void add_tone_32(int32_t* data, uint64_t count, float a) = 0;
    virtual ~oscilator() = default;

    // Cycles per sample, as last set (1/48 after construction).
    double frequency = 1.0 / 48.0;
};

// Member by cpu_features, first that holds: AVX2 and FMA3 -> avx2_fma3; AVX2 -> avx2; AVX and
// FMA3 -> avx_fma3; AVX -> avx; SSE3 -> sse3; else generic. Owned by the caller; throws
// std::bad_alloc.
oscilator* create();
oscilator* create_for(uint8_t features);

}  // namespace complex_oscilator
