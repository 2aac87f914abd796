/*
 * Converts the time held in `low_` and `high_` to and from SYSTEMTIME through the Win32 calls, and
 * shifts it between UTC and local time. Each method that changes the value writes the new halves
 * only after its system call succeeds, so a failed call leaves the value as it was. The text
 * methods first turn the value into a SYSTEMTIME and then ask the user's default locale to format
 * it. The free functions read day and month names from that same locale.
 */
#include "foundation/myFileTime.h"

// `local` takes the wall-clock time; otherwise UTC is used. The BOOL returned is the result of
// FromSystemTime.
BOOL TmyFileTime::SetNow(bool local) {
  SYSTEMTIME st;
  if (local)
    GetLocalTime(&st);
  else
    GetSystemTime(&st);
  return FromSystemTime(st);
}

BOOL TmyFileTime::ToSystemTime(SYSTEMTIME* out) const {
  FILETIME ft = {low_, high_};
  return FileTimeToSystemTime(&ft, out);
}

// If SystemTimeToFileTime rejects the fields, FALSE is returned before either half is written.
BOOL TmyFileTime::FromSystemTime(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return FALSE;
  low_ = ft.dwLowDateTime;
  high_ = ft.dwHighDateTime;
  return TRUE;
}

// Reads the stored value as UTC and replaces it with local time. On failure the value is left
// unchanged; ToUtc does the reverse in the same way.
BOOL TmyFileTime::ToLocal() {
  FILETIME in = {low_, high_}, out;
  if (!FileTimeToLocalFileTime(&in, &out)) return FALSE;
  low_ = out.dwLowDateTime;
  high_ = out.dwHighDateTime;
  return TRUE;
}

BOOL TmyFileTime::ToUtc() {
  FILETIME in = {low_, high_}, out;
  if (!LocalFileTimeToFileTime(&in, &out)) return FALSE;
  low_ = out.dwLowDateTime;
  high_ = out.dwHighDateTime;
  return TRUE;
}

// Example: 86400 seconds adds 864,000,000,000 units to kEpoch2000, which gives 2000-01-02
// 00:00:00. The widening to int64_t happens before the multiply, so it cannot overflow 32 bits.
uint64_t TmyFileTime::SetSecondsSince2000(uint32_t seconds) {
  SetValue(int64_t(seconds) * HundredNsPerSecond() + kEpoch2000);
  return uint64_t(Value());
}

uint64_t TmyFileTime::SetSecondOfDay(uint32_t seconds) {
  // Integer division drops the time within the current day; the new seconds are then added to the
  // day's start. Example: 3600 gives 01:00:00 of the same day.
  SetValue(Value() / HundredNsPerDay() * HundredNsPerDay() + int64_t(seconds) * HundredNsPerSecond());
  return uint64_t(Value());
}

BOOL TmyFileTime::SetTimeOfDay(uint32_t hour, uint32_t minute, uint32_t second,
                               uint32_t millisecond) {
  SYSTEMTIME st;
  if (!ToSystemTime(&st)) return FALSE;
  // Any hour of 24 or more sets the last millisecond of the day, 23:59:59.999. Other out-of-range
  // fields make FromSystemTime fail.
  if (hour >= 24) {
    st.wHour = 23, st.wMinute = 59, st.wSecond = 59, st.wMilliseconds = 999;
  } else {
    st.wHour = WORD(hour), st.wMinute = WORD(minute), st.wSecond = WORD(second),
    st.wMilliseconds = WORD(millisecond);
  }
  return FromSystemTime(st);
}

TmyString TmyFileTime::FormatTime(const char* format) const {
  SYSTEMTIME st;
  if (!ToSystemTime(&st)) return TmyString();
  // With a null buffer and size 0, the first call returns the length needed, counting the
  // terminating null. The second call fills the buffer. Lengths above 0xFFFF are refused.
  int n = GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, format, nullptr, 0);
  if (n <= 0 || n > 0xFFFF) return TmyString();
  TmyString r(n);
  r.MakeUnique(uint32_t(n) + 1);
  int got = GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, format, r.At(0), n);
  if (got <= 0) return TmyString();
  *r.At(uint32_t(got)) = 0;
  r.UpdateLength();
  return r;
}

TmyString TmyFileTime::FormatDate(const char* format) const {
  SYSTEMTIME st;
  if (!ToSystemTime(&st)) return TmyString();
  int n = GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, format, nullptr, 0);
  if (n <= 0 || n > 0xFFFF) return TmyString();
  TmyString r(n);
  r.MakeUnique(uint32_t(n) + 1);
  int got = GetDateFormatA(LOCALE_USER_DEFAULT, 0, &st, format, r.At(0), n);
  if (got <= 0) return TmyString();
  *r.At(uint32_t(got)) = 0;
  r.UpdateLength();
  return r;
}

TmyFileTime FileTimeNow(bool local) {
  // Built from the two-halves constructor, so the default constructor's own clock read is skipped.
  // If SetNow fails, the result stays 0.
  TmyFileTime t(0, 0);
  t.SetNow(local);
  return t;
}

namespace {

TmyString LocaleText(LCTYPE type) {
  // Uses the same two-call pattern: the first call learns the length, the second call fills the
  // text.
  int n = GetLocaleInfoA(LOCALE_USER_DEFAULT, type, nullptr, 0);
  if (n <= 0) return TmyString();
  TmyString r(n);
  r.MakeUnique(uint32_t(n) + 1);
  if (GetLocaleInfoA(LOCALE_USER_DEFAULT, type, r.At(0), n) <= 0) return TmyString();
  r.UpdateLength();
  return r;
}

}  // namespace

// The index selects the full names too (days 0..6, months 0..11).
TmyString DayName(uint32_t index, bool abbreviated) {
  if (index > 6) return TmyString();
  // The locale name constants are consecutive, so adding the index picks that day's entry. An
  // index above 6 returns an empty string before any lookup.
  return LocaleText((abbreviated ? LOCALE_SABBREVDAYNAME1 : LOCALE_SDAYNAME1) + index);
}

TmyString MonthName(uint32_t index, bool abbreviated) {
  if (index > 11) return TmyString();
  return LocaleText((abbreviated ? LOCALE_SABBREVMONTHNAME1 : LOCALE_SMONTHNAME1) + index);
}
