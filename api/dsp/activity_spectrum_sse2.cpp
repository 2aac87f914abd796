// SSE2 member of the activity spectrum: samples widened to the upper half of 32-bit lanes
// (x 65536, scale 2^-31).
#include "dsp/activity_spectrum_body.h"

void fft_power_spectrum_sse2(const fft_tables& t, float* work, complex_float* scratch,
                             const int16_t* samples)
{
    activity_body::power_spectrum<true>(t, work, scratch, samples);
}
