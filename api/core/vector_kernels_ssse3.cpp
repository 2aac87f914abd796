// SSSE3 variant of the vector kernels: sign flips of every odd element with psignw. Compiled
// with SSSE3 and nothing later.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

namespace {
#include "core/vector_kernels_body.h"
}  // namespace

void negate_odd_int16_ssse3(int16_t* data, uint64_t count)
{
    negate_odd_int16_body<xmm>(data, count);
}

}  // namespace vector_kernel_variants
