// TmyFileTime: a FILETIME (100-ns units since 1601-01-01) with conversions and texts.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myString.h"

// A FILETIME counts 100-ns units, so one second is 10,000,000 units.
inline int64_t HundredNsPerSecond() { return 10000000LL; }
// 10,000,000 × 86,400 gives 864,000,000,000 units per day.
inline int64_t HundredNsPerDay() { return HundredNsPerSecond() * 60 * 60 * 24; }

class TmyFileTime {
 public:
  // 2000-01-01 00:00:00, the epoch of the seconds count.
  static constexpr int64_t kEpoch2000 = 125911584000000000LL;

  // The default constructor reads the local clock. FileTimeNow avoids this by starting from (0,
  // 0).
  TmyFileTime() { SetNow(true); }
  TmyFileTime(uint32_t low, uint32_t high) : low_(low), high_(high) {}

  // Joins the halves into one count. Values of 2^63 or more become negative.
  int64_t Value() const { return int64_t((uint64_t(high_) << 32) | low_); }
  void SetValue(int64_t v) {
    low_ = uint32_t(uint64_t(v));
    high_ = uint32_t(uint64_t(v) >> 32);
  }
  uint32_t Low() const { return low_; }
  uint32_t High() const { return high_; }

  BOOL SetNow(bool local);
  BOOL ToSystemTime(SYSTEMTIME* out) const;
  BOOL FromSystemTime(const SYSTEMTIME& st);
  bool Equals(uint32_t low, uint32_t high) const { return low == low_ && high == high_; }
  // TruncateToDay(false) returns the value unchanged, so this compares the whole 64-bit count and
  // not only the day.
  bool Equals(const TmyFileTime& other) const { return other.TruncateToDay(false) == Value(); }
  BOOL ToLocal();
  BOOL ToUtc();
  // With the flag set: the start of the value's day; clear: the value itself.
  int64_t TruncateToDay(bool flag) const {
    // Example: a value of 1.5 days' units minus 0.5 days' units gives the start of that day. Days
    // are counted from the 1601 epoch.
    return flag ? Value() - Value() % HundredNsPerDay() : Value();
  }
  // Values before 2000 give negative seconds. The division truncates toward zero.
  int64_t SecondsSince2000() const { return (Value() - kEpoch2000) / HundredNsPerSecond(); }
  uint64_t SetSecondsSince2000(uint32_t seconds);
  int64_t SecondOfDay() const { return (Value() % HundredNsPerDay()) / HundredNsPerSecond(); }
  uint64_t SetSecondOfDay(uint32_t seconds);
  BOOL SetTimeOfDay(uint32_t hour, uint32_t minute, uint32_t second, uint32_t millisecond);
  TmyString FormatTime(const char* format) const;
  TmyString FormatDate(const char* format) const;

 private:
  // These are the low and high halves of the FILETIME count. Every conversion reads and writes
  // them as a pair.
  uint32_t low_ = 0;
  uint32_t high_ = 0;
};

TmyFileTime FileTimeNow(bool local);
// Index 0 = Monday / January.
TmyString DayName(uint32_t index, bool abbreviated);
TmyString MonthName(uint32_t index, bool abbreviated);
