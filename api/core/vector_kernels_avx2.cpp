// AVX2 variants of the vector kernels: the integer kernels on 256-bit registers. Compiled with
// AVX2 and nothing later.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

void shift_right_int16_avx2(int16_t* data, uint64_t count, int8_t shift)
{
    const __m128i s = _mm_cvtsi32_si128(uint8_t(shift) > 15 ? 15 : uint8_t(shift));
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i* p = reinterpret_cast<__m256i*>(data + i);
        for (int k = 0; k < 2; ++k)
            _mm256_storeu_si256(p + k, _mm256_sra_epi16(_mm256_loadu_si256(p + k), s));
    }
    shift_right_int16_generic(data + i, count - i, shift);
}

void negate_odd_int16_avx2(int16_t* data, uint64_t count)
{
    const __m256i signs =
        _mm256_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i* p = reinterpret_cast<__m256i*>(data + i);
        for (int k = 0; k < 2; ++k)
            _mm256_storeu_si256(p + k, _mm256_sign_epi16(_mm256_loadu_si256(p + k), signs));
    }
    for (i += 1; i < count; i += 2)
        data[i] = int16_t(uint16_t(0u - uint16_t(data[i])));
}

}  // namespace vector_kernel_variants
