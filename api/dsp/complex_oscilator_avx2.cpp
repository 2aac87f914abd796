/*
 * Instantiates the avx2 member: eight lanes, unfused products, tone products in float, intrinsic
 * mix passes.
 */
#include "dsp/complex_oscilator_members.h"

#include <immintrin.h>

namespace complex_oscilator {
namespace {
#include "dsp/complex_oscilator_lanes.h"
#include "dsp/complex_oscilator_mix.h"
}  // namespace

VORLIK_OSCILATOR_DEFINE(avx2, 8, false, true, mix_passes_avx8<false>)

}  // namespace complex_oscilator
