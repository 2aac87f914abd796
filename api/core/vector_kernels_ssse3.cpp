// SSSE3 variant of the vector kernels: sign flips of every odd element with psignw. Compiled
// with SSSE3 and nothing later.
#include "core/vector_kernels_variants.h"

#include <immintrin.h>

namespace vector_kernel_variants {

void negate_odd_int16_ssse3(int16_t* data, uint64_t count)
{
    const __m128i signs = _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1);
    uint64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m128i* p = reinterpret_cast<__m128i*>(data + i);
        for (int k = 0; k < 4; ++k)
            _mm_storeu_si128(p + k, _mm_sign_epi16(_mm_loadu_si128(p + k), signs));
    }
    // Odd positions, as the vector passes negate them.
    for (i += 1; i < count; i += 2)
        data[i] = int16_t(uint16_t(0u - uint16_t(data[i])));
}

}  // namespace vector_kernel_variants
