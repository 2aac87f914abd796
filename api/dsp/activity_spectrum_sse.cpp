// SSE member of the activity spectrum: sign-extended samples (scale 2^-15).
#include "dsp/activity_spectrum_body.h"

void fft_power_spectrum_sse(const fft_tables& t, float* work, complex_float* scratch,
                            const int16_t* samples)
{
    activity_body::power_spectrum<false>(t, work, scratch, samples);
}
