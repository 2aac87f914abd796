/*
 * Instantiates the avx2_fma3 member: eight lanes, fused products, tone products in float, fused
 * intrinsic mix passes.
 */
#include "dsp/complex_oscilator_members.h"

#include <immintrin.h>

namespace complex_oscilator {
namespace {
#include "dsp/complex_oscilator_lanes.h"
#include "dsp/complex_oscilator_mix.h"
}  // namespace

VORLIK_OSCILATOR_DEFINE(avx2_fma3, 8, true, true, mix_passes_avx8<true>)

}  // namespace complex_oscilator
