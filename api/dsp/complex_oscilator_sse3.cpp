/*
 * Instantiates the sse3 member: four lanes, unfused products, tone products in double, 128-bit mix
 * passes.
 */
#include "dsp/complex_oscilator_members.h"

#include <immintrin.h>

namespace complex_oscilator {
namespace {
#include "dsp/complex_oscilator_lanes.h"
#include "dsp/complex_oscilator_mix.h"
}  // namespace

VORLIK_OSCILATOR_DEFINE(sse3, 4, false, false, mix_passes_sse3)

}  // namespace complex_oscilator
