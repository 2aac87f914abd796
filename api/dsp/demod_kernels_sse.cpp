// SSE members of the demodulator kernels.
#include "dsp/demod_kernels_sse_body.h"

void fm_discriminator_sse(float* out, const complex_float* in, uint64_t n,
                          complex_float* previous, float scale)
{
    // The false instantiation deinterleaves with SSE shuffles only; n must be a multiple of 4.
    demod_sse::discriminate<false>(out, in, n, previous, scale);
}

void iq_level_sse(const void*, const complex_float* in, uint64_t n, float* peak, float* rms)
{
    // Here n must be a multiple of 8.
    demod_sse::level<false>(in, n, peak, rms);
}
