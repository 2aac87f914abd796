#include "dsp/iir_1.h"

#include <cmath>

#include "core/cpu_features.h"
#include "dsp/iir_1_body.h"

void iir_1<float>::iir::set_cutoff(double x)
{
    pole = static_cast<float>(std::exp((x * -2.0) * 3.141592653589793));
    gain = 1.0f - pole;
}

float iir_1<float>::iir::get_state(float* out)
{
    *out = state;
    return state;
}

void iir_1<float>::iir::reset()
{
    state = 0.0f;
}

IIR_1_DEFINE_MEMBER(iir_generic)

iir_1<float>::iir* iir_1<float>::create_for(double x, uint8_t features)
{
    iir* f;
    if (features & cpu_avx)
        f = new iir_avx;
    else if (features & cpu_sse)
        f = new iir_sse;
    else
        f = new iir_generic;
    f->set_cutoff(x);
    return f;
}

iir_1<float>::iir* iir_1<float>::create(double x)
{
    return create_for(x, cpu_features);
}
