// Instruction-set levels a benchmark can force the receiver library's selectors to: the
// cpu_features byte each selector reads, from the portable kernels up to AVX with FMA3.
#pragma once

#include <cstdint>

#include "core/cpu_features.h"

namespace bench {

struct level {
    const char* name;
    uint8_t features;
};

inline constexpr level levels[] = {
    {"generic", 0},
    {"sse", cpu_sse | cpu_sse2},
    {"sse3", cpu_sse | cpu_sse2 | cpu_sse3},
    {"avx", cpu_sse | cpu_sse2 | cpu_sse3 | cpu_avx},
    {"avx_fma3", cpu_sse | cpu_sse2 | cpu_sse3 | cpu_avx | cpu_fma3},
};

}  // namespace bench
