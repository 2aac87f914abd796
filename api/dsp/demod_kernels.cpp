// Portable members of the demodulator kernels, the table of members and their selection.
#include "dsp/demod_kernels.h"

#include <cmath>

#include "core/cpu_features.h"

void fm_discriminator_generic(float* out, const complex_float* in, uint64_t n,
                              complex_float* previous, float scale)
{
    float pr = previous->real(), pi = previous->imag();
    for (uint64_t i = 0; i < n; ++i) {
        const float re = in[i].real(), im = in[i].imag();
        // x and y are the real and imaginary parts of in[i] times the conjugate of the previous
        // sample, so atan2 gives the phase step per sample.
        const float x = re * pr + im * pi;
        // + 0.0f turns a -0 into +0, so a step of exactly pi reads +pi as in the vector members.
        const float y = (im * pr - re * pi) + 0.0f;
        out[i] = std::atan2(y, x) * scale;
        pr = re;
        pi = im;
    }
    // With n = 0 the previous sample stays as it was, so the next block continues from it.
    if (n > 0)
        *previous = in[n - 1];
}

void iq_level_generic(const void*, const complex_float* in, uint64_t n, float* peak, float* rms)
{
    float largest = 0.0f, sum = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        // Compares squared magnitudes and takes a single square root at the end.
        const float m = in[i].real() * in[i].real() + in[i].imag() * in[i].imag();
        sum += m;
        if (m > largest)
            largest = m;
    }
    *peak = std::sqrt(largest);
    *rms = n ? std::sqrt(sum / static_cast<float>(static_cast<int32_t>(n))) : 0.0f;
}

// Ordered from most to least demanding; the numbers are each member's lane widths.
const demod_kernel_set demod_kernel_sets[demod_kernel_set_count] = {
    {"avx", cpu_avx, 8, 16, fm_discriminator_avx, iq_level_avx},
    {"sse3", cpu_sse3, 4, 8, fm_discriminator_sse3, iq_level_sse3},
    {"sse", cpu_sse, 4, 8, fm_discriminator_sse, iq_level_sse},
    {"generic", 0, 1, 1, fm_discriminator_generic, iq_level_generic},
};

const demod_kernel_set& demod_kernels_for(uint8_t features)
{
    for (const demod_kernel_set& k : demod_kernel_sets)
        if ((features & k.required) == k.required)
            return k;
    return demod_kernel_sets[demod_kernel_set_count - 1];  // not reached: generic needs nothing
}

// Until select_demod_kernels() runs, both pointers use the portable members.
fm_discriminator_fn fm_discriminator = fm_discriminator_generic;
iq_level_fn iq_level = iq_level_generic;

void select_demod_kernels()
{
    const demod_kernel_set& k = demod_kernels_for(cpu_features);
    fm_discriminator = k.discriminator;
    iq_level = k.level;
}
