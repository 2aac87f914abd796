#include "dsp/fir_kernel_set.h"

#include "dsp/fir_filter.h"

void select_fir_kernel_set()
{
    // Only the portable set exists so far.
    active_fir_selector = select_fir_kernel;
    active_fir_selector_complex = select_fir_kernel_complex;
}
