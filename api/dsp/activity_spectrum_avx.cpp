// AVX member of the activity spectrum: samples x 65536 (scale 2^-31), built with -mavx.
#include "dsp/activity_spectrum_body.h"

void fft_power_spectrum_avx(const fft_tables& t, float* work, complex_float* scratch,
                            const int16_t* samples)
{
    activity_body::power_spectrum<true>(t, work, scratch, samples);
}
