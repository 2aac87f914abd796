// Block kernels of the demodulator: FM discriminator and I/Q level, with their instruction-set
// members and the process-wide pointers chosen once at load by select_demod_kernels().
//
// Contract of the vector members: n a multiple of the member's pass (4, 8 or 16 samples, see
// the table), buffers 32-byte aligned. The demodulator's blocks are multiples of 64 samples.
#pragma once

#include <complex>
#include <cstdint>

using complex_float = std::complex<float>;

// out[i] = scale * arg(in[i] * conj(in[i - 1])), in[-1] = *previous; afterwards *previous =
// in[n - 1]. A phase step of exactly pi gives +pi, whatever the sign of the zero imaginary part.
using fm_discriminator_fn = void (*)(float* out, const complex_float* in, uint64_t n,
                                     complex_float* previous, float scale);
// peak = sqrt(max |in[i]|^2), rms = sqrt(sum |in[i]|^2 / n); the owner is not read.
using iq_level_fn = void (*)(const void* owner, const complex_float* in, uint64_t n, float* peak,
                             float* rms);

void fm_discriminator_generic(float* out, const complex_float* in, uint64_t n,
                              complex_float* previous, float scale);
void fm_discriminator_sse(float* out, const complex_float* in, uint64_t n,
                          complex_float* previous, float scale);
void fm_discriminator_sse3(float* out, const complex_float* in, uint64_t n,
                           complex_float* previous, float scale);
void fm_discriminator_avx(float* out, const complex_float* in, uint64_t n,
                          complex_float* previous, float scale);

void iq_level_generic(const void* owner, const complex_float* in, uint64_t n, float* peak,
                      float* rms);
void iq_level_sse(const void* owner, const complex_float* in, uint64_t n, float* peak,
                  float* rms);
void iq_level_sse3(const void* owner, const complex_float* in, uint64_t n, float* peak,
                   float* rms);
void iq_level_avx(const void* owner, const complex_float* in, uint64_t n, float* peak,
                  float* rms);

struct demod_kernel_set {
    const char* name;
    uint8_t required;        // cpu_features bits the member needs
    uint32_t discriminator_pass;  // samples per pass (n must be a multiple)
    uint32_t level_pass;
    fm_discriminator_fn discriminator;
    iq_level_fn level;
};

// Widest first; the last entry (generic) needs nothing. Selection, tests and benchmarks walk
// this one table.
constexpr unsigned demod_kernel_set_count = 4;
extern const demod_kernel_set demod_kernel_sets[demod_kernel_set_count];

// First member of the table whose features are all present.
const demod_kernel_set& demod_kernels_for(uint8_t features);

// Process-wide pointers, written once by select_demod_kernels() at library load.
extern fm_discriminator_fn fm_discriminator;
extern iq_level_fn iq_level;
void select_demod_kernels();
