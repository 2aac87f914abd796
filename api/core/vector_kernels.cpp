/*
 * Holds the process-wide kernel table and, per kernel, a list of variants tagged with the feature
 * bit each needs, ordered from the widest instruction set down to a generic member needing none.
 * vector_kernels_for builds a whole table from a feature byte by asking each list's pick, and
 * select_vector_kernels detects the processor's features and then overwrites the table in one
 * assignment. The 24-bit to 32-bit conversion has only its generic variant and no list.
 */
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

namespace vector_kernel_variants {

// Each SSE member runs on SSE2 processors too: the x86-64 baseline has both.
const kernel_members<shift_fn, 4> shift_right_int16_members = {{
    {"avx2", cpu_avx2, shift_right_int16_avx2},
    {"avx", cpu_avx, shift_right_int16_avx},
    {"sse2", cpu_sse2, shift_right_int16_sse2},
    {"generic", 0, shift_right_int16_generic},
}};
// Complex magnitude has no AVX2 member; its AVX variant works on floats only.
const kernel_members<magnitude_fn, 4> complex_magnitude_members = {{
    {"avx", cpu_avx, complex_magnitude_avx},
    {"sse3", cpu_sse3, complex_magnitude_sse3},
    {"sse", cpu_sse, complex_magnitude_sse},
    {"generic", 0, complex_magnitude_generic},
}};
const kernel_members<scale_fn, 3> scale_real_members = {{
    {"avx", cpu_avx, scale_real_avx},
    {"sse", cpu_sse, scale_real_sse},
    {"generic", 0, scale_real_generic},
}};
const kernel_members<scale_fn, 3> scale_complex_members = {{
    {"avx", cpu_avx, scale_complex_avx},
    {"sse", cpu_sse, scale_complex_sse},
    {"generic", 0, scale_complex_generic},
}};
const kernel_members<iq16_fn, 3> convert_iq16_to_float_members = {{
    {"avx", cpu_avx, convert_iq16_to_float_avx},
    {"sse2", cpu_sse2, convert_iq16_to_float_sse2},
    {"generic", 0, convert_iq16_to_float_generic},
}};
// The sign flip uses _mm_sign_epi16, which first appears in SSSE3, so there is no SSE2 member.
const kernel_members<negate_fn, 4> negate_odd_int16_members = {{
    {"avx2", cpu_avx2, negate_odd_int16_avx2},
    {"avx", cpu_avx, negate_odd_int16_avx},
    {"ssse3", cpu_ssse3, negate_odd_int16_ssse3},
    {"generic", 0, negate_odd_int16_generic},
}};
const kernel_members<iq32_fn, 3> convert_iq32_to_float_members = {{
    {"avx", cpu_avx, convert_iq32_to_float_avx},
    {"sse2", cpu_sse2, convert_iq32_to_float_sse2},
    {"generic", 0, convert_iq32_to_float_generic},
}};

}  // namespace vector_kernel_variants

// f is a feature byte in the form of cpu_features.
vector_kernel_table vector_kernels_for(uint8_t f)
{
    vector_kernel_table t{};
    // Only a generic variant exists, so it is set directly.
    t.convert_iq24_to_iq32 = convert_iq24_to_iq32_generic;
    t.shift_right_int16 = shift_right_int16_members.pick(f);
    t.complex_magnitude = complex_magnitude_members.pick(f);
    t.scale_real = scale_real_members.pick(f);
    t.scale_complex = scale_complex_members.pick(f);
    t.convert_iq16_to_float = convert_iq16_to_float_members.pick(f);
    t.negate_odd_int16 = negate_odd_int16_members.pick(f);
    t.convert_iq32_to_float = convert_iq32_to_float_members.pick(f);
    return t;
}

void select_vector_kernels()
{
    detect_cpu_features();
    // Code that runs before this keeps using the generic variants from the static table.
    vector_kernels = vector_kernels_for(cpu_features);
}
