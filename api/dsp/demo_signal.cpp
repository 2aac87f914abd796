#include "dsp/demo_signal.h"

#include "core/cpu_features.h"
#include "dsp/demo_signal_body.h"

void add_demo_fm_signal(demo_fm_state* state, uint32_t sample_rate, complex_float* x,
                        uint64_t count)
{
    demo_signal_body::add(state, sample_rate, x, count);
}

demo_signal_fn demo_signal_kernel = add_demo_fm_signal;

demo_signal_fn demo_signal_kernel_for(uint8_t features)
{
    return (features & cpu_avx) ? add_demo_fm_signal_avx : add_demo_fm_signal;
}

void select_demo_signal_kernel()
{
    demo_signal_kernel = demo_signal_kernel_for(cpu_features);
}
