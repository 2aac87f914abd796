// Lane-wise arctangent of the vector discriminators, written once over GCC vector types and
// instantiated per width (4 lanes in the SSE files, 8 in the AVX file). Internal to them.
//
// The arctangent is the single-precision Cephes one (range reduction at tan(3pi/8) and
// tan(pi/8), then a degree-9 odd polynomial), extended to atan2 by quadrant.
#pragma once

#include <cstdint>

// Internal linkage: each including file is built with its own instruction-set flags, and
// the linker must never pick one file's copy for another.
namespace demod_atan {
namespace {

// result = atan2(y, x) within the polynomial's accuracy, in [-pi, pi]; x < 0 with y = 0 (of
// either sign) gives +pi.
template <typename V, typename I>
inline V atan2(V x, V y)
{
    const V zero = V{} + 0.0f;
    const V pi = zero + 3.14159265f, pi_2 = zero + 1.57079633f, pi_4 = zero + 0.785398163f;
    const I x_zero = x == zero, y_zero = y == zero;
    const I x_neg = x < zero, y_neg = y < zero, y_pos = y > zero;

    const V q = y / (x + (x_zero ? pi_2 : zero));
    const V a = q < zero ? -q : q;
    const I big = a > 2.4142137f, mid = a > 0.41421357f;
    const V z = big ? -1.0f / (a + 1.0e-35f) : (mid ? (a - 1.0f) / (a + 1.0f) : a);
    const V offset = big ? pi_2 : (mid ? pi_4 : zero);
    const V w = z * z;
    const V p = ((0.080537446f * w - 0.13877685f) * w + 0.19977711f) * w - 0.33332950f;
    V t = offset + (p * w * z + z);
    t = q < zero ? -t : t;
    t = (x_zero | y_zero) ? zero : t;

    const V on_axis = y_pos ? pi_2 : (y_neg ? -pi_2 : zero);
    const V left = y_neg ? -pi : pi;
    return t + (x_zero ? on_axis : (x_neg ? left : zero));
}

}  // namespace
}  // namespace demod_atan
