#include "dsp/vorlik_ddc2.h"

#include "dsp/vorlik_ddc1.h"

vorlik_ddc2::vorlik_ddc2(vorlik_ddc1* src, uint32_t ddc_index)
    : vorlik_ddc(src->get_device(), 0), source(src), index(ddc_index)
{
    sample_rate = 312500;
    bandwidth = 250000;
    sample_width = 32;
}
