/*
 * Sets the smoother's coefficients and state and picks a member from the preference table at
 * creation. The block bodies are expanded here for the generic member, and the SSE member inherits
 * them.
 */
#include "dsp/iir_1.h"

#include <cmath>

#include "core/cpu_features.h"
#include "dsp/iir_1_body.h"

void iir_1<float>::iir::set_cutoff(double x)
{
    // Example x = 0.01: pole = exp(-0.0628), about 0.939, and gain is about 0.061.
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
    // Only the state is cleared; pole and gain stay.
    state = 0.0f;
}

IIR_1_DEFINE_MEMBER(iir_generic)

namespace {

template <class Member>
iir_1<float>::iir* make()
{
    return new Member;
}

}  // namespace

const iir_1<float>::member iir_1<float>::members[] = {
    {"iir_avx", cpu_avx, make<iir_avx>},
    {"iir_sse", cpu_sse, make<iir_sse>},
    {"iir_generic", 0, make<iir_generic>},
};
const unsigned iir_1<float>::member_count = sizeof members / sizeof members[0];

iir_1<float>::iir* iir_1<float>::create_for(double x, uint8_t features)
{
    for (const member& m : members) {
        // A member fits when every feature bit it needs is set. The first fit is taken.
        if ((features & m.needs) == m.needs) {
            iir* f = m.make();
            f->set_cutoff(x);
            return f;
        }
    }
    return nullptr;  // not reached: the generic member needs nothing
}

iir_1<float>::iir* iir_1<float>::create(double x)
{
    return create_for(x, cpu_features);
}
