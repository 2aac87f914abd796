/*
 * Implements the out-of-line members of the copy-on-write string handles (indexed access, number
 * parsing, printf formatting) and free helpers that build repeated-character strings or format and
 * append into caller arrays of 1024 or 256 characters. Members that write call MakeUnique first,
 * so a shared block is copied before any character changes.
 */
#include "foundation/myString.h"

#include <cstdio>

namespace tmy_detail {

// Allocation failure ends the process here, so string operations never carry on with a null block.
void OutOfMemory() {
  fputs("TmyString: out of memory\n", stderr);
  abort();
}

}  // namespace tmy_detail

// ---- TmyString -------------------------------------------------------------------------------

char* TmyString::At(uint32_t index) {
  static char scratch;
  // A shared block is copied first, so writes through the returned pointer touch only this
  // string's text.
  MakeUnique(0);
  // Indexes below Capacity, not Length, are accepted; anything beyond lands in the single static
  // scratch character.
  return index < Capacity() ? Writable() + index : &scratch;
}

const char* TmyString::At(uint32_t index) const {
  static char scratch;
  return index < Capacity() ? CStr() + index : &scratch;
}

int64_t TmyString::ToInt64(bool hexadecimal) const {
  long long v = 0;
  if (hexadecimal) {
    unsigned long long u = 0;
    // Hex is read unsigned and reinterpreted, so "ffffffffffffffff" gives -1.
    if (sscanf(CStr(), "%llx", &u) == 1) v = (long long)u;
  } else if (sscanf(CStr(), "%lld", &v) != 1) {
    v = 0;
  }
  return v;
}

double TmyString::ToDouble() const {
  double d = 0;
  if (sscanf(CStr(), "%lf", &d) != 1) d = 0;
  return d;
}

uint32_t TmyString::FormatV(const char* format, va_list args) {
  va_list measure;
  // A va_list can be consumed once: the copy measures, then args formats into the sized block.
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // On a formatting error the result is the empty text with length 0.
  if (n < 0) n = 0;
  // One more than n for the terminator: formatting 123 with "%d" gives n = 3 and asks for 4.
  MakeUnique(uint32_t(n) + 1);
  vsnprintf(Writable(), Capacity(), format, args);
  block_->length = uint32_t(n);
  return uint32_t(n);
}

uint32_t TmyString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t n = FormatV(format, args);
  va_end(args);
  return n;
}

// ---- TmyWString ------------------------------------------------------------------------------

// Reads the full 64-bit range, as the narrow twin does.
int64_t TmyWString::ToInt64(bool hexadecimal) const {
  long long v = 0;
  if (hexadecimal) {
    unsigned long long u = 0;
    if (swscanf(CStr(), L"%llx", &u) == 1) v = (long long)u;
  } else if (swscanf(CStr(), L"%lld", &v) != 1) {
    v = 0;
  }
  return v;
}

double TmyWString::ToDouble() const {
  double d = 0;
  if (swscanf(CStr(), L"%lf", &d) != 1) d = 0;
  return d;
}

// ---- free operations -------------------------------------------------------------------------

TmyString operator+(const char* text, const TmyString& s) { return TmyString(text) + s; }
TmyWString operator+(const wchar_t* text, const TmyWString& s) { return TmyWString(text) + s; }
TmyString StringOfChar(char c, uint32_t count) {
  TmyString r{int(count)};
  for (uint32_t i = 0; i < count; ++i) r += c;
  return r;
}

TmyWString WStringOfChar(wchar_t c, uint32_t count) {
  TmyWString r{int(count)};
  for (uint32_t i = 0; i < count; ++i) r += c;
  return r;
}

static int FormatInto(char* buffer, size_t size, const char* format, va_list args) {
  int n = vsnprintf(buffer, size, format, args);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  // vsnprintf reports the full length even when cut; with size 256 a 300-character result returns
  // 255, the characters stored.
  return n < int(size) ? n : int(size) - 1;  // cut, never overflow
}

int FormatBuffer(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatInto(buffer, 1024, format, args);
  va_end(args);
  return n;
}

int FormatBuffer256(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatInto(buffer, 256, format, args);
  va_end(args);
  return n;
}

int AppendBuffer(char* buffer, const char* text) {
  size_t used = strnlen(buffer, 1023);
  size_t n = strlen(text);
  // The array is taken as 1024 characters: with 1020 used and a 10-character text, 3 are copied
  // and 1023 is returned.
  if (n > 1023 - used) n = 1023 - used;
  memcpy(buffer + used, text, n);
  buffer[used + n] = 0;
  return int(used + n);
}
