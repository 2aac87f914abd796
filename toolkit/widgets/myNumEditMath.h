// Arithmetic shared by the windowless number edits (Tmy_IntEdit, Tmy_FloatEdit) and the windowed
// ones (TmyIntEdit, TmyFloatEdit): saturating steps, integer and fixed-point text, the step that
// keeps a count of leading digits, and the rows of the drop-down value list. Where the two
// generations behave differently the caller chooses (the negative limit of fixed-point text, the
// rounding of a scaled double). No Win32 call: the native build tests it under the sanitizers.
#pragma once

#include <cstdint>

#include "foundation/myString.h"

namespace tmy_numedit {

int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingMul(int64_t a, int64_t b);

// Reads a number as "%I64d" or "%I64x" would: blanks, a sign, (hexadecimal: an optional 0x)
// and digits. Decimal text beyond the 64-bit range saturates; hexadecimal text keeps its first
// sixteen digits (the two's-complement form). False when no digit was read.
bool ParseInteger(const char* s, bool hexadecimal, int64_t* out);

// 10^(digits in |value| - 1 - keepDigits), at least 1; 1 for the value 0: the step that changes
// a value below its leading keepDigits + 1 digits.
int64_t LeadingDigitsStep(int64_t value, int keepDigits);

// The target of `steps` wheel notches of `step` from `value`, saturating. With snap the first
// notch lands on the nearest multiple of the step in the direction of the wheel.
int64_t WheelTarget(int64_t value, int steps, int64_t step, bool snap);

// Fixed point: the value counts units of 10^-decimals.
// Exactly `decimals` digits after the point (at most 100), at least one before it.
TmyString FixedPointToText(int64_t value, int decimals);
// How far a negative number saturates: to -INT64_MAX (the mirror of the positive limit) or to
// INT64_MIN.
enum class NegativeLimit { kMirror, kInt64Min };
// Sign, digits and points; the last point that follows a digit (or a leading one) is the decimal
// point, earlier ones only join digits ("1.2.3" reads as 12.3); the point of a text without one
// stands after the last digit read. Surplus decimals are cut, missing ones are zeros, and a number beyond the 64-bit range
// saturates. Text without digits reads 0.
int64_t FixedPointFromText(const char* text, int decimals, NegativeLimit negativeLimit);
// x x 10^decimals as an int64: rounded half up or truncated toward zero, saturating beyond the
// int64 range; NaN gives 0.
enum class Rounding { kHalfUp, kTowardZero };
int64_t ScaleToInt64(double x, int decimals, Rounding rounding);

// Value list: row i holds ((minimum / spacing) / step + i) x spacing x step, clamped to the
// limits (also without limits). `step` and `spacing` below 1 count as 1.
int64_t ListRowValue(int64_t minimum, int64_t maximum, int64_t step, int64_t spacing, int row);
// The last row: from `rows`, grown while its value still lies below the maximum, at most
// `maxRows` (the list keeps its rows in 32-bit pixel positions).
uint64_t ListLastRow(uint64_t rows, int64_t minimum, int64_t maximum, int64_t step, int64_t spacing,
                     uint64_t maxRows);
// The row nearest to `value`, saturated to the range of an int.
int ListRowOf(int64_t value, int64_t minimum, int64_t step, int64_t spacing);

}  // namespace tmy_numedit
