// The string operations that need Win32: code pages, paths and dates.
#include <windows.h>

#include <initializer_list>

#include "foundation/myString.h"

// A count of -1 converts up to and including the wide terminator. The first call only measures,
// and the second writes into a buffer one unit larger than the measured size.
TmyString::TmyString(const wchar_t* text, uint32_t codePage, int count) : TmyStringBase(16) {
  if (!text) return;
  int bytes = WideCharToMultiByte(codePage, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return;
  MakeUnique(uint32_t(bytes) + 1);
  WideCharToMultiByte(codePage, 0, text, count, Writable(), bytes, nullptr, nullptr);
  UpdateLength();
}

int TmyString::ToWide(wchar_t* buffer, int size, uint32_t codePage) const {
  // Length()+1 converts the terminator too, and the -1 leaves it out of the result, so a null
  // buffer with size 0 gives the needed character count. A failed conversion gives -1.
  return MultiByteToWideChar(codePage, MB_PRECOMPOSED, CStr(), int(Length()) + 1, buffer, size) - 1;
}

// Converts through UTF-16: the source code page is decoded into a wide buffer, terminator
// included, and that buffer is then encoded into the target code page. Either step failing gives
// an empty string.
TmyString TmyString::Recode(uint32_t fromCodePage, uint32_t toCodePage) const {
  int units = MultiByteToWideChar(fromCodePage, 0, CStr(), int(Length()) + 1, nullptr, 0);
  if (units <= 0) return TmyString();
  TmyWString wide(units);
  wide.MakeUnique(uint32_t(units) + 1);
  MultiByteToWideChar(fromCodePage, 0, CStr(), int(Length()) + 1,
                      const_cast<wchar_t*>(wide.CStr()), units);
  int bytes = WideCharToMultiByte(toCodePage, WC_COMPOSITECHECK, wide.CStr(), units, nullptr, 0,
                                  nullptr, nullptr);
  if (bytes <= 0) return TmyString();
  TmyString out(bytes);
  out.MakeUnique(uint32_t(bytes) + 1);
  WideCharToMultiByte(toCodePage, WC_COMPOSITECHECK, wide.CStr(), units, out.Writable(), bytes,
                      nullptr, nullptr);
  out.UpdateLength();
  return out;
}

TmyString TmyString::LongPath() const {
  // The first call returns the buffer size the path needs, terminator included. The second returns
  // the length written without it, so a result of n or more, or 0, means it did not fit or failed.
  DWORD n = GetLongPathNameA(CStr(), nullptr, 0);
  if (n == 0) return TmyString();
  TmyString r{int(n)};
  r.MakeUnique(n + 1);
  DWORD got = GetLongPathNameA(CStr(), r.Writable(), n);
  if (got == 0 || got >= n) return TmyString();
  r.block_->length = got;
  return r;
}

TmyString TmyString::ShortPath() const {
  DWORD n = GetShortPathNameA(CStr(), nullptr, 0);
  if (n == 0) return TmyString();
  TmyString r{int(n)};
  r.MakeUnique(n + 1);
  DWORD got = GetShortPathNameA(CStr(), r.Writable(), n);
  if (got == 0 || got >= n) return TmyString();
  r.block_->length = got;
  return r;
}

// Reads a code of the form YYMDDNNN. Two digits give the year after 2000, a letter A..L gives the
// month 1..12, two digits give the day, and three digits give the number. For example "24C05123"
// is 5 March 2024 at midnight with number 123. It returns the seconds between that day and the
// FILETIME instant held in the constant (FILETIME counts 100 ns units), or -1 when the code is
// malformed.
int64_t TmyString::DateCodeToSeconds(uint32_t* number) const {
  if (Length() < 8) return -1;
  const char* d = CStr();
  for (int i : {0, 1, 3, 4, 5, 6, 7})
    if (!IsDigitAt(uint32_t(i))) return -1;
  if (d[2] < 'A' || d[2] > 'L') return -1;
  SYSTEMTIME st = {};
  st.wYear = WORD(2000 + (d[0] - '0') * 10 + (d[1] - '0'));
  st.wMonth = WORD(d[2] - 64);
  st.wDay = WORD((d[3] - '0') * 10 + (d[4] - '0'));
  FILETIME ft;
  // SystemTimeToFileTime rejects a day beyond the month, such as the 31st of April.
  if (!SystemTimeToFileTime(&st, &ft)) return -1;
  if (number) *number = uint32_t((d[5] - '0') * 100 + (d[6] - '0') * 10 + (d[7] - '0'));
  int64_t value = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (value - 125911584000000000LL) / 10000000LL;
}

TmyWString::TmyWString(const char* text, uint32_t codePage, int count) : TmyStringBase(0) {
  if (!text) return;
  // With MB_ERR_INVALID_CHARS, a byte sequence that is invalid in the code page makes the
  // conversion fail, leaving the string empty.
  const DWORD flags = MB_ERR_INVALID_CHARS | MB_PRECOMPOSED;
  int units = MultiByteToWideChar(codePage, flags, text, count, nullptr, 0);
  if (units <= 0) return;
  MakeUnique(uint32_t(units) + 1);
  if (MultiByteToWideChar(codePage, flags, text, count, Writable(), units) <= 0) return;
  UpdateLength();
}

TmyString TmyWString::ToNarrow() const { return TmyString(CStr(), CP_ACP, -1); }

// Formats into a fresh buffer of the exact size. The arguments are measured with a copy of the
// va_list because a va_list can be walked only once, and a negative measure (a bad format) gives
// an empty string.
uint32_t TmyWString::Format(const wchar_t* format, ...) {
  va_list args, measure;
  va_start(args, format);
  va_copy(measure, args);
  int n = _vscwprintf(format, measure);
  va_end(measure);
  if (n < 0) n = 0;
  MakeUnique(uint32_t(n) + 1);
  _vsnwprintf(Writable(), Capacity(), format, args);
  va_end(args);
  Writable()[n] = 0;
  block_->length = uint32_t(n);
  return uint32_t(n);
}

TmyWString TmyWString::LongPath() const {
  DWORD n = GetLongPathNameW(CStr(), nullptr, 0);
  if (n == 0) return TmyWString();
  TmyWString r{int(n)};
  DWORD got = GetLongPathNameW(CStr(), r.Writable(), n);
  if (got == 0 || got >= n) return TmyWString();
  r.block_->length = got;
  return r;
}

TmyWString TmyWString::ShortPath() const {
  DWORD n = GetShortPathNameW(CStr(), nullptr, 0);
  if (n == 0) return TmyWString();
  TmyWString r{int(n)};
  DWORD got = GetShortPathNameW(CStr(), r.Writable(), n);
  if (got == 0 || got >= n) return TmyWString();
  r.block_->length = got;
  return r;
}

TmyWString operator+(const char* narrow, const TmyWString& s) {
  // The narrow text is decoded with the ANSI code page before the wide strings are joined.
  return TmyWString(narrow, CP_ACP, -1) + s;
}

