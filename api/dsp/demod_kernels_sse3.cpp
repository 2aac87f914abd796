// SSE3 members of the demodulator kernels: horizontal adds and subtracts (built with -msse3).
#include "dsp/demod_kernels_sse_body.h"

void fm_discriminator_sse3(float* out, const complex_float* in, uint64_t n,
                           complex_float* previous, float scale)
{
    demod_sse::discriminate<true>(out, in, n, previous, scale);
}

void iq_level_sse3(const void*, const complex_float* in, uint64_t n, float* peak, float* rms)
{
    demod_sse::level<true>(in, n, peak, rms);
}
