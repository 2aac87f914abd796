#include "simd/fir_kernel_set.h"

#include "core/cpu_features.h"
#include "simd/fir_kernel_sets.h"

namespace {

constexpr uint8_t feature_sse = 0x02;
constexpr uint8_t feature_avx = 0x20;   // usable: the OS saves the wide registers
constexpr uint8_t feature_fma3 = 0x80;  // reported only together with usable AVX

bool kernel_set_chosen = false;

}  // namespace

fir_selector_pair fir_kernel_set_for(uint8_t features)
{
    if ((features & feature_avx) && (features & feature_fma3))
        return {select_fir_kernel_avx_fma3, select_fir_kernel_complex_avx_fma3};
    if (features & feature_avx)
        return {select_fir_kernel_avx, select_fir_kernel_complex_avx};
    if (features & feature_sse)
        return {select_fir_kernel_sse, select_fir_kernel_complex_sse};
    return {select_fir_kernel, select_fir_kernel_complex};
}

void select_fir_kernel_set()
{
    // The set is fixed for the life of the process: filters keep the kernels they were given.
    if (kernel_set_chosen)
        return;
    kernel_set_chosen = true;
    const fir_selector_pair pair = fir_kernel_set_for(cpu_features);
    active_fir_selector = pair.real;
    active_fir_selector_complex = pair.complex;
}
