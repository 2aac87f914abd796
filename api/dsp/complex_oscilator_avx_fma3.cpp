/*
 * Instantiates the avx_fma3 member: four lanes, fused products, tone products in double, fused
 * 256-bit mix passes.
 */
#include "dsp/complex_oscilator_members.h"

#include <immintrin.h>

namespace complex_oscilator {
namespace {
#include "dsp/complex_oscilator_lanes.h"
#include "dsp/complex_oscilator_mix.h"
}  // namespace

VORLIK_OSCILATOR_DEFINE(avx_fma3, 4, true, false, mix_passes_avx4<true>)

}  // namespace complex_oscilator
