#include "widgets/myNumEditMath.h"

#include <climits>
#include <cmath>

namespace tmy_numedit {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Wide = __int128;

int64_t Clamp(Wide v, int64_t minimum, int64_t maximum) {
  if (v > maximum) v = maximum;
  if (v < minimum) v = minimum;
  return int64_t(v);
}

// Products of steps, spacings and rows go far beyond 64 bits; beyond this bound they only
// need to keep their sign, and sums of two of them still fit in 128 bits.
constexpr Wide kWideBound = Wide(1) << 120;

Wide BoundedMul(Wide a, Wide b) {
  Wide r;
  if (__builtin_mul_overflow(a, b, &r) || r > kWideBound || r < -kWideBound)
    return (a < 0) != (b < 0) ? -kWideBound : kWideBound;
  return r;
}

}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

bool ParseInteger(const char* s, bool hexadecimal, int64_t* out) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  uint64_t v = 0;
  int digits = 0;
  if (hexadecimal) {
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && HexDigit(s[2]) >= 0) s += 2;
    for (int d; (d = HexDigit(*s)) >= 0; ++s)
      if (digits < 16) v = v << 4 | uint64_t(d), ++digits;
    if (!digits) return false;
    *out = int64_t(negative ? 0 - v : v);
    return true;
  }
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
    const uint64_t d = uint64_t(*s - '0');
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  if (!digits) return false;
  *out = negative ? (v > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(v)) : int64_t(v);
  return true;
}

int64_t LeadingDigitsStep(int64_t value, int keepDigits) {
  if (value == 0) return 1;
  uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  int e = -keepDigits;
  for (; magnitude >= 10; magnitude /= 10) ++e;
  int64_t step = 1;
  for (int i = 0; i < e && step <= INT64_MAX / 10; ++i) step *= 10;
  return step;
}

int64_t WheelTarget(int64_t value, int steps, int64_t step, bool snap) {
  // Near the ends of the range the first snapped notch steps beyond them before the notches
  // bring it back: the sum is formed in 128 bits and saturated once.
  Wide v = value;
  if (snap && step != 0) {
    v = (Wide(value) / step) * step;
    if (steps < 0 && value > 0 && v != value) v += step;
    if (steps > 0 && value < 0 && v != value) v -= step;
  }
  return Clamp(v + Wide(steps) * step, INT64_MIN, INT64_MAX);
}

TmyString FixedPointToText(int64_t value, int decimals) {
  uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  char buffer[128];
  int p = 127;
  buffer[p] = 0;
  // 20 integer digits, a point and a sign leave room for 100 decimals.
  if (decimals > 100) decimals = 100;
  for (int i = 0; i < decimals; ++i) {
    buffer[--p] = char('0' + magnitude % 10);
    magnitude /= 10;
  }
  if (decimals > 0) buffer[--p] = '.';
  do {
    buffer[--p] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) buffer[--p] = '-';
  return TmyString(buffer + p);
}

int64_t FixedPointFromText(const char* text, int decimals, NegativeLimit negativeLimit) {
  const char* s = text;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  // The number is its digits and the points that follow a digit (one point may lead); the
  // last point read is the decimal point, and those before it join digits.
  const char* point = nullptr;
  const char* end = s;
  if (*end == '.') point = end++;
  for (;; ++end) {
    if (*end >= '0' && *end <= '9') continue;
    if (*end == '.' && end != s && end[-1] >= '0' && end[-1] <= '9') {
      point = end;
      continue;
    }
    break;
  }
  const uint64_t limit = negative && negativeLimit == NegativeLimit::kInt64Min ? uint64_t(INT64_MAX) + 1
                                                                               : uint64_t(INT64_MAX);
  uint64_t v = 0;
  int fraction = 0;
  for (; s != end; ++s) {
    if (*s == '.') continue;
    if (point && s > point) {
      if (fraction >= decimals) continue;  // surplus decimals are cut
      ++fraction;
    }
    const uint64_t d = uint64_t(*s - '0');
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  // The point stands after the last digit read: missing decimals are zeros.
  for (int i = fraction; i < decimals; ++i) v = v > limit / 10 ? limit : v * 10;
  if (!negative) return int64_t(v);
  return v > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(v);
}

int64_t ScaleToInt64(double x, int decimals, Rounding rounding) {
  const double scaled = x * std::pow(10.0, decimals);
  const double whole = rounding == Rounding::kHalfUp ? std::floor(scaled + 0.5) : std::trunc(scaled);
  if (whole != whole) return 0;
  if (whole >= 9223372036854775807.0) return INT64_MAX;
  if (whole <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(whole);
}

int64_t ListRowValue(int64_t minimum, int64_t maximum, int64_t step, int64_t spacing, int row) {
  const Wide s = step > 0 ? step : 1;
  const Wide g = spacing > 0 ? spacing : 1;
  return Clamp(BoundedMul(BoundedMul((Wide(minimum) / g) / s + row, g), s), minimum, maximum);
}

uint64_t ListLastRow(uint64_t rows, int64_t minimum, int64_t maximum, int64_t step, int64_t spacing,
                     uint64_t maxRows) {
  const Wide s = step > 0 ? step : 1;
  const Wide g = spacing > 0 ? spacing : 1;
  const Wide base = (Wide(minimum) / g) * g;
  while (rows < maxRows && ((base + BoundedMul(BoundedMul(Wide(rows), g), s)) / s) * s < Wide(maximum))
    ++rows;
  return rows > maxRows ? maxRows : rows;
}

int ListRowOf(int64_t value, int64_t minimum, int64_t step, int64_t spacing) {
  const Wide s = step > 0 ? step : 1;
  const Wide g = spacing > 0 ? spacing : 1;
  const Wide row = ((Wide(value) - minimum) / s + g / 2) / g;
  if (row > INT32_MAX) return INT32_MAX;
  if (row < INT32_MIN) return INT32_MIN;
  return int(row);
}

}  // namespace tmy_numedit
