// AVX2 variants of the vector kernels: the integer kernels on 256-bit registers. Compiled with
// AVX2 and nothing later.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

namespace {
#include "core/vector_kernels_body.h"
}  // namespace

void shift_right_int16_avx2(int16_t* data, uint64_t count, int8_t shift)
{
    shift_right_int16_body<ymm>(data, count, shift);
}

void negate_odd_int16_avx2(int16_t* data, uint64_t count)
{
    negate_odd_int16_body<ymm>(data, count);
}

}  // namespace vector_kernel_variants
