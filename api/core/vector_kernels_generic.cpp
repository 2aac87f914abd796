// Portable variants of the vector kernels. The in-place conversions move bytes with memcpy:
// their input and output share memory under different element types.
#include "core/vector_kernels_variants.h"

#include <cmath>
#include <cstring>

namespace vector_kernel_variants {

void convert_iq24_to_iq32_generic(int32_t* out, const uint8_t* in, uint64_t count)
{
    // Last pair first: an 8-byte output never overtakes the 6-byte inputs still unread.
    for (uint64_t i = count; i-- > 0;) {
        const uint8_t* p = in + 6 * i;
        const uint32_t I = uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24;
        const uint32_t Q = uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 24;
        const int32_t pair[2] = {int32_t(I), int32_t(Q)};
        std::memcpy(out + 2 * i, pair, sizeof pair);
    }
}

void shift_right_int16_generic(int16_t* data, uint64_t count, int8_t shift)
{
    const unsigned s = uint8_t(shift) > 15 ? 15 : uint8_t(shift);
    for (uint64_t i = 0; i < count; ++i)
        data[i] = int16_t(data[i] >> s);
}

void complex_magnitude_generic(float* out, const float* in, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        const float re = in[2 * i], im = in[2 * i + 1];
        out[i] = std::sqrt(re * re + im * im);
    }
}

void scale_real_generic(float* data, uint64_t count, float factor)
{
    if (scale_is_identity(factor))
        return;
    for (uint64_t i = 0; i < count; ++i)
        data[i] *= factor;
}

void scale_complex_generic(float* data, uint64_t count, float factor)
{
    scale_real_generic(data, 2 * count, factor);
}

void convert_iq16_to_float_generic(float* out, const int16_t* in, uint64_t count)
{
    // Last pair first: the 8-byte outputs never overtake the 4-byte inputs still unread.
    for (uint64_t i = count; i-- > 0;) {
        int16_t v[2];
        std::memcpy(v, in + 2 * i, sizeof v);
        const float f[2] = {float(v[0]) * 65536.0f, float(v[1]) * 65536.0f};
        std::memcpy(out + 2 * i, f, sizeof f);
    }
}

void negate_odd_int16_generic(int16_t* data, uint64_t count)
{
    // Negates the even positions: the mirrored block up to an overall sign (-32768 stays).
    for (uint64_t i = 0; i < count; i += 2)
        data[i] = int16_t(uint16_t(0u - uint16_t(data[i])));
}

void convert_iq32_to_float_generic(float* out, const int32_t* in, uint64_t count)
{
    for (uint64_t i = 0; i < 2 * count; ++i) {
        int32_t v;
        std::memcpy(&v, in + i, sizeof v);
        const float f = float(v);
        std::memcpy(out + i, &f, sizeof f);
    }
}

}  // namespace vector_kernel_variants
