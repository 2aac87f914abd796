// Instruction-set variants of the vector kernels, listed once so that selection, tests and
// benchmarks walk the same table.
#pragma once

#include "core/vector_kernels.h"

#include <cstdint>

namespace vector_kernel_variants {

void convert_iq24_to_iq32_generic(int32_t* out, const uint8_t* in, uint64_t count);

void shift_right_int16_generic(int16_t* data, uint64_t count, int8_t shift);
void shift_right_int16_sse2(int16_t* data, uint64_t count, int8_t shift);
void shift_right_int16_avx(int16_t* data, uint64_t count, int8_t shift);
void shift_right_int16_avx2(int16_t* data, uint64_t count, int8_t shift);

void complex_magnitude_generic(float* out, const float* in, uint64_t count);
void complex_magnitude_sse(float* out, const float* in, uint64_t count);
void complex_magnitude_sse3(float* out, const float* in, uint64_t count);
void complex_magnitude_avx(float* out, const float* in, uint64_t count);

void scale_real_generic(float* data, uint64_t count, float factor);
void scale_real_sse(float* data, uint64_t count, float factor);
void scale_real_avx(float* data, uint64_t count, float factor);

void scale_complex_generic(float* data, uint64_t count, float factor);
void scale_complex_sse(float* data, uint64_t count, float factor);
void scale_complex_avx(float* data, uint64_t count, float factor);

void convert_iq16_to_float_generic(float* out, const int16_t* in, uint64_t count);
void convert_iq16_to_float_sse2(float* out, const int16_t* in, uint64_t count);
void convert_iq16_to_float_avx(float* out, const int16_t* in, uint64_t count);

void negate_odd_int16_generic(int16_t* data, uint64_t count);
void negate_odd_int16_ssse3(int16_t* data, uint64_t count);
void negate_odd_int16_avx(int16_t* data, uint64_t count);
void negate_odd_int16_avx2(int16_t* data, uint64_t count);

void convert_iq32_to_float_generic(float* out, const int32_t* in, uint64_t count);
void convert_iq32_to_float_sse2(float* out, const int32_t* in, uint64_t count);
void convert_iq32_to_float_avx(float* out, const int32_t* in, uint64_t count);

// The members of one kernel in order of preference, each with the cpu_features bits it needs;
// the generic member, last, needs none. Selection takes the first member the processor can
// run; tests and benchmarks walk the same lists.
template <class Fn>
struct kernel_member {
    const char* name;
    uint8_t needs;
    Fn fn;
};

template <class Fn, unsigned N>
struct kernel_members {
    kernel_member<Fn> rows[N];
    Fn pick(uint8_t features) const
    {
        for (const kernel_member<Fn>& m : rows)
            if ((features & m.needs) == m.needs)
                return m.fn;
        return rows[N - 1].fn;
    }
};

using shift_fn = void (*)(int16_t*, uint64_t, int8_t);
using magnitude_fn = void (*)(float*, const float*, uint64_t);
using scale_fn = void (*)(float*, uint64_t, float);
using iq16_fn = void (*)(float*, const int16_t*, uint64_t);
using negate_fn = void (*)(int16_t*, uint64_t);
using iq32_fn = void (*)(float*, const int32_t*, uint64_t);

extern const kernel_members<shift_fn, 4> shift_right_int16_members;
extern const kernel_members<magnitude_fn, 4> complex_magnitude_members;
extern const kernel_members<scale_fn, 3> scale_real_members;
extern const kernel_members<scale_fn, 3> scale_complex_members;
extern const kernel_members<iq16_fn, 3> convert_iq16_to_float_members;
extern const kernel_members<negate_fn, 4> negate_odd_int16_members;
extern const kernel_members<iq32_fn, 3> convert_iq32_to_float_members;

// Scalar steps shared by every variant for the elements a vector pass does not cover, so that
// every variant processes exactly count elements.
inline bool scale_is_identity(float factor)
{
    return factor == 1.0f || factor != factor;
}

}  // namespace vector_kernel_variants
