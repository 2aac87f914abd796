// The demo FM signal in AVX encoding: the same arithmetic, built with -mavx.
#include "dsp/demo_signal_body.h"

void add_demo_fm_signal_avx(demo_fm_state* state, uint32_t sample_rate, complex_float* x,
                            uint64_t count)
{
    demo_signal_body::add(state, sample_rate, x, count);
}
