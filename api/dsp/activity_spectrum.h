// Channel activity from an ADC snapshot: the 65536-bin power spectrum of 131072 samples of the
// 200 MHz wideband ADC, the levels of the 99 sonobuoy channels, and the synthetic snapshot
// signal of the simulated receiver.
#pragma once

#include <cstdint>

#include "dsp/demod_kernels.h"

constexpr uint32_t activity_snapshot_length = 131072;  // 16-bit samples per snapshot
constexpr uint32_t activity_bins = 65536;              // 1525.88 Hz each

// Tables of the transform: bit-reverse order, twiddles and the scaled window.
struct fft_tables {
    uint32_t* bit_reverse;   // activity_bins entries: bit-reversed 16-bit index
    complex_float* twiddle;  // activity_bins entries: e^(-i pi k / 65536), computed in double
    float* window;           // activity_snapshot_length entries: Blackman, unit sum, x scale
};

// Builds tables whose window carries the sample scale `scale` (the member's); false (nothing
// held) when memory is short. fft_tables_free releases them.
bool fft_tables_build(fft_tables* t, double scale);
void fft_tables_free(fft_tables* t);

// The process-wide tables, shared by every receiver: the first acquire builds them with
// fft_sample_scale (0, or ERROR_OUTOFMEMORY 14 with nothing held), the last release frees them.
uint32_t fft_tables_acquire();
void fft_tables_release();
// Valid between an acquire and its release.
const fft_tables& fft_shared_tables();

// P[k] = |X[0]|^2 for k = 0 and 4 |X[k]|^2 for k = 1..65535, X the DFT of the 131072 windowed
// samples, written as floats to the first 65536 floats of work (room for 131072 floats);
// scratch holds 32768 complex values. Reads 131072 samples.
using fft_power_spectrum_fn = void (*)(const fft_tables& t, float* work, complex_float* scratch,
                                       const int16_t* samples);
void fft_power_spectrum_generic(const fft_tables& t, float* work, complex_float* scratch,
                                const int16_t* samples);
void fft_power_spectrum_sse(const fft_tables& t, float* work, complex_float* scratch,
                            const int16_t* samples);
void fft_power_spectrum_sse2(const fft_tables& t, float* work, complex_float* scratch,
                             const int16_t* samples);
void fft_power_spectrum_avx(const fft_tables& t, float* work, complex_float* scratch,
                            const int16_t* samples);

struct fft_kernel_member {
    const char* name;
    uint8_t required;  // cpu_features bits
    double sample_scale;  // 2^-15 for sign-extended samples, 2^-31 for samples x 65536
    fft_power_spectrum_fn kernel;
};
// Widest first (AVX, SSE2, SSE, generic).
extern const fft_kernel_member fft_kernel_members[4];
const fft_kernel_member& fft_kernel_for(uint8_t features);

// Chosen once at load by select_fft_kernel() from cpu_features.
extern fft_power_spectrum_fn fft_power_spectrum;
extern double fft_sample_scale;
void select_fft_kernel();

// Spectrum bins [lo, hi] of channel j (0-98) for the effective IF d (spectrum_if, or 100 MHz
// minus it when the band is inverted) and the receiver bandwidth; bins outside the spectrum
// are cut off. False when the channel covers no bin.
bool activity_channel_bins(uint32_t channel, int32_t d, int32_t bandwidth, uint32_t* lo,
                           uint32_t* hi);

// Levels in dB of the 99 channels from the power spectrum: compensation + 10 log10(bin sum x
// 0.5) (minus infinity for an empty sum); amplitudes 10^(dB/20) x sqrt(0.05).
void activity_levels(const float* power, int32_t d, int32_t bandwidth,
                     const float* compensation_db, float* level, float* amplitude);

// One snapshot (count >= 131072 samples; false otherwise): mirrors it in place when inverted
// (every second sample negated), computes the spectrum into work (131072 floats) and scratch
// (32768 complex) with the shared tables, then the 99 levels and amplitudes. amplitude may be
// work itself: the spectrum is no longer needed when the amplitudes are written.
bool evaluate_activity(int16_t* snapshot, uint32_t count, int32_t spectrum_if, bool inverted,
                       int32_t bandwidth, const float* compensation_db, float* work,
                       complex_float* scratch, float* level, float* amplitude);

// The simulated receiver's snapshot signal: the carrier of channel 32 (136 MHz) with 75 kHz FM
// by a 1000 Hz tone, as a 200 MHz ADC sees it, at 0.001 of 16-bit full scale.
void fill_test_snapshot(int16_t* out, uint32_t count);
