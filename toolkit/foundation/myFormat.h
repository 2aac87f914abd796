// Number, frequency, size and time formatting.
#pragma once

#include <cstdint>

#include "foundation/myString.h"

TmyString IntToString(int64_t value, uint32_t minDigits, uint32_t minWidth);
TmyWString IntToWString(int64_t value, uint32_t minDigits, uint32_t minWidth);
TmyString HexToString(uint64_t value, uint32_t minDigits);
TmyWString HexToWString(uint64_t value, uint32_t minDigits);
// Fixed point with `decimals` digits after the point, of which up to `optional` trailing zeros
// are dropped.
TmyString FloatToString(double value, uint32_t decimals, uint32_t optional);
TmyWString FloatToWString(double value, uint32_t decimals, uint32_t optional);
// unitExponent -1 picks Hz, kHz, MHz or GHz by the value; 0/3/6/9 force a unit.
TmyString FrequencyToString(int64_t hertz, bool trim, int unitExponent);
TmyWString FrequencyToWString(int64_t hertz, bool trim, int unitExponent);
TmyString SizeToString(uint64_t bytes, bool round, bool binaryUnits);
TmyWString SizeToWString(uint64_t bytes, bool truncate);
TmyString DurationToString(uint64_t milliseconds, bool withMilliseconds, bool withDays);
TmyWString DurationToWString(uint64_t milliseconds, bool withMilliseconds);
// Pattern of literals and digit runs read from its end, e.g. "24:060:060" for h:mm:ss.
TmyString FormatMixedRadix(int64_t value, const TmyString& pattern, bool hexadecimal);
TmyWString FormatMixedRadixW(int64_t value, const TmyString& pattern, bool hexadecimal);
TmyString HexDump(const void* bytes, uint32_t count, uint32_t group);
TmyWString HexDumpW(const void* bytes, uint32_t count, uint32_t group);
// Dotted IPv4; with lsbFirst the least significant byte is written first.
TmyString IpToString(uint32_t address, bool lsbFirst);
