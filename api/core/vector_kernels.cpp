#include "core/vector_kernels.h"

#include "core/cpu_features.h"
#include "core/vector_kernels_variants.h"

using namespace vector_kernel_variants;

// Constant-initialised, so even code running before library initialisation finds a kernel.
vector_kernel_table vector_kernels = {
    convert_iq24_to_iq32_generic, shift_right_int16_generic, complex_magnitude_generic,
    scale_real_generic,           scale_complex_generic,     convert_iq16_to_float_generic,
    negate_odd_int16_generic,     convert_iq32_to_float_generic,
};

vector_kernel_table vector_kernels_for(uint8_t f)
{
    // Each entry takes the first column that holds: AVX2, AVX, SSE3, SSE2, SSE, none.
    const bool avx2 = f & cpu_avx2, avx = f & cpu_avx, sse3 = f & cpu_sse3, sse2 = f & cpu_sse2,
               sse = f & cpu_sse, ssse3 = f & cpu_ssse3;
    vector_kernel_table t{};
    t.convert_iq24_to_iq32 = convert_iq24_to_iq32_generic;
    t.shift_right_int16 = avx2 ? shift_right_int16_avx2
                        : avx ? shift_right_int16_avx
                        : (sse3 || sse2) ? shift_right_int16_sse2
                                         : shift_right_int16_generic;
    t.complex_magnitude = (avx2 || avx) ? complex_magnitude_avx
                        : sse3 ? complex_magnitude_sse3
                        : (sse2 || sse) ? complex_magnitude_sse
                                        : complex_magnitude_generic;
    t.scale_real = (avx2 || avx) ? scale_real_avx
                 : (sse3 || sse2 || sse) ? scale_real_sse
                                         : scale_real_generic;
    t.scale_complex = (avx2 || avx) ? scale_complex_avx
                    : (sse3 || sse2 || sse) ? scale_complex_sse
                                            : scale_complex_generic;
    t.convert_iq16_to_float = (avx2 || avx) ? convert_iq16_to_float_avx
                            : (sse3 || sse2) ? convert_iq16_to_float_sse2
                                             : convert_iq16_to_float_generic;
    t.convert_iq32_to_float = (avx2 || avx) ? convert_iq32_to_float_avx
                            : (sse3 || sse2) ? convert_iq32_to_float_sse2
                                             : convert_iq32_to_float_generic;
    t.negate_odd_int16 = avx2 ? negate_odd_int16_avx2
                       : avx ? negate_odd_int16_avx
                       : ssse3 ? negate_odd_int16_ssse3
                               : negate_odd_int16_generic;
    return t;
}

void select_vector_kernels()
{
    detect_cpu_features();
    vector_kernels = vector_kernels_for(cpu_features);
}
