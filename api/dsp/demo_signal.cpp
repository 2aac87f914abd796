/*
 * Binds the shared FM signal body to the scalar member and keeps the table of members in order of
 * preference. select_demo_signal_kernel() sets the process-wide pointer from cpu_features, and
 * until it runs the pointer stays on the scalar member.
 */
#include "dsp/demo_signal.h"

#include "core/cpu_features.h"
#include "dsp/demo_signal_body.h"

void add_demo_fm_signal(demo_fm_state* state, uint32_t sample_rate, complex_float* x,
                        uint64_t count)
{
    demo_signal_body::add(state, sample_rate, x, count);
}

demo_signal_fn demo_signal_kernel = add_demo_fm_signal;

const demo_signal_member demo_signal_members[] = {
    {"avx", cpu_avx, add_demo_fm_signal_avx},
    {"scalar", 0, add_demo_fm_signal},
};
const unsigned demo_signal_member_count = sizeof demo_signal_members / sizeof demo_signal_members[0];

demo_signal_fn demo_signal_kernel_for(uint8_t features)
{
    // The first member whose required bits are all present wins, so the table's order is the
    // preference.
    for (const demo_signal_member& m : demo_signal_members)
        if ((features & m.needs) == m.needs)
            return m.fn;
    return add_demo_fm_signal;  // not reached: the scalar member needs nothing
}

void select_demo_signal_kernel()
{
    demo_signal_kernel = demo_signal_kernel_for(cpu_features);
}
