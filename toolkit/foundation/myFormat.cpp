/*
 * Formats numbers, sizes, frequencies, durations, mixed-radix values, byte dumps and IPv4
 * addresses as narrow TmyString text. Each wide variant builds the narrow text and then widens it
 * byte by byte. The file-local helpers build decimal fixed-point text from integer digits: Decimal
 * prints the integer, PointShift inserts the point, TrimZeros and TrimPoint remove trailing zeros
 * and then a bare point. This avoids floating point for frequencies and decimal sizes.
 */
#include "foundation/myFormat.h"

#include <cstdio>

namespace {

// Every text here is ASCII, so widening is a plain copy.
TmyWString Widen(const TmyString& s) {
  TmyWString w{int(s.Length())};
  // Each byte passes through unsigned char so a byte above 0x7F becomes a positive wchar_t.
  for (uint32_t i = 0; i < s.Length(); ++i) w += wchar_t(static_cast<unsigned char>(s.CStr()[i]));
  return w;
}

TmyString Decimal(uint64_t v) {
  char b[24];
  // 24 bytes hold the 20 digits of the largest uint64_t plus the null.
  snprintf(b, sizeof b, "%llu", (unsigned long long)v);
  return TmyString(b);
}

// Removes trailing zeros (never the first character), then a '.' left at the end.
void TrimZeros(TmyString& s, uint32_t limit) {
  while (limit-- > 0 && s.Length() > 1 && s.CStr()[s.Length() - 1] == '0') s.DeleteRight(1);
}
// Removes a trailing '.' when trimming has taken every digit after it.
void TrimPoint(TmyString& s) {
  if (s.Length() && s.CStr()[s.Length() - 1] == '.') s.DeleteRight(1);
}

// Digits with a '.' inserted `exponent` places from the right (zeros added in front as needed).
TmyString PointShift(TmyString digits, int exponent) {
  // Example: ("1500", 3) gives "1.500". ("5", 3) is first padded to "0005", which gives "0.005".
  if (exponent <= 0) return digits;
  while (digits.Length() <= uint32_t(exponent)) digits.InsertChar('0', 0);
  digits.InsertChar('.', digits.Length() - uint32_t(exponent));
  return digits;
}

}  // namespace

TmyString IntToString(int64_t value, uint32_t minDigits, uint32_t minWidth) {
  bool negative = value < 0;
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN, which has no positive
  // int64_t.
  uint64_t magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
  TmyString digits = Decimal(magnitude);
  while (digits.Length() < minDigits) digits.InsertChar('0', 0);
  if (negative) digits.InsertChar('-', 0);
  while (digits.Length() < minWidth) digits.InsertChar(' ', 0);
  return digits;
}
TmyWString IntToWString(int64_t value, uint32_t minDigits, uint32_t minWidth) {
  return Widen(IntToString(value, minDigits, minWidth));
}

TmyString HexToString(uint64_t value, uint32_t minDigits) {
  TmyString r;
  bool started = false;
  // Walks all 16 nibbles from the highest. A digit is written from the first nonzero nibble
  // onward, or once the position is within minDigits. Example: (0x1f, 4) gives "001f".
  for (int position = 16; position >= 1; --position) {
    uint32_t digit = uint32_t(value >> ((position - 1) * 4)) & 15;
    if (digit) started = true;
    if (started || uint32_t(position) <= minDigits) r += "0123456789abcdef"[digit];
  }
  // Zero with minDigits 0 writes no digit in the loop, so it is given as "0".
  if (r.Length() == 0) r = "0";
  return r;
}
TmyWString HexToWString(uint64_t value, uint32_t minDigits) {
  return Widen(HexToString(value, minDigits));
}

// The whole text is kept, however long (no fixed 16-character cut).
TmyString FloatToString(double value, uint32_t decimals, uint32_t optional) {
  // Only up to `optional` trailing zeros are trimmed, so `decimals` places stay. Example: (2.5, 1,
  // 2) prints "2.500" and gives "2.5". (2.0, 0, 2) prints "2.00", becomes "2." and then "2".
  uint32_t places = decimals + optional;
  if (places > 100) places = 100;
  TmyString r;
  r.Format("%.*f", int(places), value);
  if (places > 0) {
    TrimZeros(r, optional);
    TrimPoint(r);
  }
  return r;
}
TmyWString FloatToWString(double value, uint32_t decimals, uint32_t optional) {
  return Widen(FloatToString(value, decimals, optional));
}

TmyString FrequencyToString(int64_t hertz, bool trim, int e) {
  bool negative = hertz < 0;
  uint64_t v = negative ? 0 - uint64_t(hertz) : uint64_t(hertz);
  const char* unit;
  // An e of -1 picks the largest unit that the magnitude reaches. Example: 1,500,000 picks e=6,
  // gives "1.500000" and, when trimmed, "1.5 MHz". An unlisted e falls back to Hz with e=0.
  if (e == -1) {
    if (v >= 1000000000)
      unit = " GHz", e = 9;
    else if (v >= 1000000)
      unit = " MHz", e = 6;
    else if (v >= 1000)
      unit = " kHz", e = 3;
    else
      unit = " Hz", e = 0;
  } else if (e == 3) {
    unit = "kHz";
  } else if (e == 6) {
    unit = "MHz";
  } else if (e == 9) {
    unit = "GHz";
  } else {
    unit = "Hz", e = 0;
  }
  TmyString number = PointShift(Decimal(v), e);
  // Zeros are trimmed only after an inserted point. Otherwise "100" would become "1".
  if (trim && e > 0) TrimZeros(number, 0xFFFFFFFFu);
  TrimPoint(number);
  return TmyString(negative ? "-" : "") + number + unit;
}
TmyWString FrequencyToWString(int64_t hertz, bool trim, int unitExponent) {
  return Widen(FrequencyToString(hertz, trim, unitExponent));
}

TmyString SizeToString(uint64_t bytes, bool round, bool binaryUnits) {
  if (binaryUnits) {
    const char* unit = " B";
    uint64_t divisor = 1;
    if (bytes >= (1ull << 40))
      unit = " TB", divisor = 1ull << 40;
    else if (bytes >= (1ull << 30))
      unit = " GB", divisor = 1ull << 30;
    else if (bytes >= (1ull << 20))
      unit = " MB", divisor = 1ull << 20;
    else if (bytes >= 1024)
      unit = " kB", divisor = 1024;
    // Rounding adds half a unit, and the fraction is then cut at the point. Example: 1536 bytes
    // gives "2 kB" when rounded and "1.5 kB" otherwise.
    uint64_t v = round ? bytes + divisor / 2 : bytes;
    TmyString number = FloatToString(double(v) / double(divisor), 0, 30);
    if (round) {
      int point = number.IndexOf('.');
      if (point >= 0) number.DeleteRight(number.Length() - uint32_t(point));
    }
    TrimPoint(number);
    return number + unit;
  }
  const char* unit = " B";
  uint64_t divisor = 1;
  int exponent = 0;
  if (bytes >= 1000000000000ull)
    unit = " TB", divisor = 1000000000000ull, exponent = 12;
  else if (bytes >= 1000000000ull)
    unit = " GB", divisor = 1000000000ull, exponent = 9;
  else if (bytes >= 1000000ull)
    unit = " MB", divisor = 1000000ull, exponent = 6;
  else if (bytes >= 1000ull)
    unit = " kB", divisor = 1000ull, exponent = 3;
  // Example: 1500 bytes gives (1500+500)/1000 = "2 kB" when rounded. Unrounded, PointShift gives
  // "1.500", which trims to "1.5 kB".
  if (round) return Decimal((bytes + divisor / 2) / divisor) + unit;
  TmyString number = PointShift(Decimal(bytes), exponent);
  if (exponent > 0) TrimZeros(number, 0xFFFFFFFFu);
  TrimPoint(number);
  return number + unit;
}

// Units stop at GB. `truncate` drops the fraction, so 2,999,999 gives "2 MB".
TmyWString SizeToWString(uint64_t bytes, bool truncate) {
  const char* unit = " B";
  uint64_t divisor = 1;
  int exponent = 0;
  if (bytes >= 1000000000ull)
    unit = " GB", divisor = 1000000000ull, exponent = 9;
  else if (bytes >= 1000000ull)
    unit = " MB", divisor = 1000000ull, exponent = 6;
  else if (bytes >= 1000ull)
    unit = " kB", divisor = 1000ull, exponent = 3;
  if (truncate) return Widen(Decimal(bytes / divisor) + unit);
  TmyString number = PointShift(Decimal(bytes), exponent);
  if (exponent > 0) TrimZeros(number, 0xFFFFFFFFu);
  TrimPoint(number);
  return Widen(number + unit);
}

TmyString DurationToString(uint64_t value, bool withMilliseconds, bool withDays) {
  unsigned ms = unsigned(value % 1000), s = unsigned((value / 1000) % 60),
           m = unsigned((value / 60000) % 60);
  // Example: 90,061,001 ms gives h=25 and days=1, so the text is "1 day 1:01:01". Without days the
  // hours run past 24, as in "25:01:01".
  unsigned long long h = value / 3600000, days = h / 24;
  TmyString r;
  if (withDays && days >= 1) {
    const char* word = days == 1 ? "day" : "days";
    if (withMilliseconds)
      r.Format(" %llu %s %llu:%02u:%02u.%03u", days, word, h - 24 * days, m, s, ms);
    else
      r.Format("%llu %s %llu:%02u:%02u", days, word, h - 24 * days, m, s);
  } else if (withMilliseconds) {
    r.Format("%llu:%02u:%02u.%03u", h, m, s, ms);
  } else {
    r.Format("%llu:%02u:%02u", h, m, s);
  }
  return r;
}
TmyWString DurationToWString(uint64_t milliseconds, bool withMilliseconds) {
  return Widen(DurationToString(milliseconds, withMilliseconds, false));
}

// A radix run longer than 18 decimal (15 hexadecimal) digits is read only up to that length,
// so it always fits a 64-bit number.
TmyString FormatMixedRadix(int64_t value, const TmyString& pattern, bool hexadecimal) {
  auto isDigit = [&](char c) {
    return (c >= '0' && c <= '9') ||
           (hexadecimal && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  auto digits = [&](uint64_t v) { return hexadecimal ? HexToString(v, 0) : Decimal(v); };
  const char* p = pattern.CStr();
  int end = int(pattern.Length());
  TmyString result;
  uint64_t v = uint64_t(value);
  // Walks the pattern from the right. Literal text is copied as it is, and each digit run is a
  // radix: the value modulo the radix is printed and the value is divided by it. Example: 3725
  // with "60:60" gives "2:5". The remaining 1 is dropped because the pattern starts with a digit.
  while (end > 0) {
    int litStart = end;
    while (litStart > 0 && !isDigit(p[litStart - 1])) --litStart;
    result = TmyString(p + litStart, uint32_t(end - litStart)) + result;
    end = litStart;
    if (end == 0) break;
    int runStart = end;
    while (runStart > 0 && isDigit(p[runStart - 1])) --runStart;
    uint32_t runLength = uint32_t(end - runStart);
    uint32_t readLength = runLength > (hexadecimal ? 15u : 18u) ? (hexadecimal ? 15u : 18u) : runLength;
    uint64_t radix = uint64_t(TmyString(p + runStart, readLength).ToInt64(hexadecimal));
    // A radix of 0 stops the walk and returns the text built so far.
    if (radix == 0) return result;
    TmyString part = digits(v % radix);
    // A run starting with '0' pads its part to one digit fewer than the run's length.
    if (p[runStart] == '0')
      while (part.Length() + 1 < runLength) part.InsertChar('0', 0);
    result = part + result;
    v /= radix;
    end = runStart;
    // Once the value is used up, the runs and literals to the left are left out. Example: 30 with
    // "60:60" gives just "30".
    if (v == 0) return result;
  }
  // Any remainder is put in front only when the pattern starts with a literal. Example: 3725 with
  // "h:60" gives "62h:5".
  if (v > 0 && !(pattern.Length() && isDigit(p[0]))) result = digits(v) + result;
  return result;
}
TmyWString FormatMixedRadixW(int64_t value, const TmyString& pattern, bool hexadecimal) {
  return Widen(FormatMixedRadix(value, pattern, hexadecimal));
}

TmyString HexDump(const void* bytes, uint32_t count, uint32_t group) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  TmyString r{int(count * 3)};
  for (uint32_t i = 0; i < count; ++i) {
    r += "0123456789abcdef"[b[i] >> 4];
    r += "0123456789abcdef"[b[i] & 15];
    // A space follows every `group` bytes. A group of 0 adds none. Example: {0xAB, 0x01, 0xFF}
    // with a group of 2 gives "ab01 ff".
    if (group && (i + 1) % group == 0) r += ' ';
  }
  return r;
}
TmyWString HexDumpW(const void* bytes, uint32_t count, uint32_t group) {
  return Widen(HexDump(bytes, count, group));
}

TmyString IpToString(uint32_t a, bool lsbFirst) {
  TmyString r;
  if (lsbFirst)
    r.Format("%u.%u.%u.%u", a & 255, (a >> 8) & 255, (a >> 16) & 255, a >> 24);
  else
    r.Format("%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return r;
}
