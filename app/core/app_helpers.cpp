/*
 * Implements the core's small helpers. Log text is formatted, prefixed with the local time and the
 * title, then sent to the test sink or to the debugger. Allocation and handle wrappers clear what
 * they release. Unit and number conversions and the texts for test results, times, levels and
 * frequencies follow. The packed network address is reordered both ways. For the common file
 * dialog, BuildPatterns feeds AddFilterEntry, and BuildFileFilter joins its entries into a filter
 * list that ends in two zero bytes.
 */
#include "core/app_helpers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/vorlik_api.h"

namespace {
LogSink g_logSink = nullptr;
}

void SetLogSink(LogSink sink) { g_logSink = sink; }

void FormatLocalTime(char* buffer, uint32_t size) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::snprintf(buffer, size, "%d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
}

namespace {

void WriteLogLine(const char* text) {
  char time[32];
  FormatLocalTime(time, sizeof(time));
  char line[kLogLineSize];
  // snprintf returns the length the whole line would need, so n at or above the buffer size means
  // the line was cut; the next step then puts \r\n and the terminator in the last three bytes.
  const int n = std::snprintf(line, sizeof(line), "[%s] {%s} %s\r\n", time, kAppTitle, text);
  // A text that does not fit is cut; the line still ends with its line break.
  if (n >= static_cast<int>(sizeof(line))) std::memcpy(line + sizeof(line) - 3, "\r\n", 3);
  if (g_logSink)
    g_logSink(line);
  else
    OutputDebugStringA(line);
}

}  // namespace

void LogMessage(const char* format, ...) {
  char text[kLogLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  WriteLogLine(text);
}

void LogMessageF(const char* format, ...) {
  char text[kLogLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  LogMessage("%s", text);
}

bool AllocBuffer(void** out, uint32_t* size, bool zero) {
  *out = zero ? std::calloc(1, *size ? *size : 1) : std::malloc(*size ? *size : 1);
  // On failure the reported size is 0 next to the null pointer.
  if (!*out) *size = 0;
  return *out != nullptr;
}

void FreeBuffer(void** buffer) {
  std::free(*buffer);
  *buffer = nullptr;
}

void CloseHandleAndClear(HANDLE* handle) {
  // Null and INVALID_HANDLE_VALUE both count as no handle; either way the handle ends as
  // INVALID_HANDLE_VALUE, even one that was null.
  if (*handle != INVALID_HANDLE_VALUE && *handle) CloseHandle(*handle);
  *handle = INVALID_HANDLE_VALUE;
}

void FreeLibraryAndClear(HMODULE* module) {
  if (*module) FreeLibrary(*module);
  *module = nullptr;
}

double RoundDecimals(double x, uint32_t decimals) {
  const double b = std::pow(10.0, decimals);
  // Adding half a unit of the last kept decimal before truncating rounds half away from zero: with
  // 0 decimals, 2.5 gives trunc(3.0) = 3 and -2.5 gives -3.
  return x > 0 ? std::trunc((x + 0.5 / b) * b) / b : std::trunc((x - 0.5 / b) * b) / b;
}

// Swaps the two bytes: 0x0203 becomes 0x0302, which little-endian memory holds as {02, 03}.
uint16_t MakeVersionWord(uint16_t version) { return static_cast<uint16_t>(version << 8 | version >> 8); }

bool VersionBytesEqual(const uint8_t a[2], const uint8_t b[2]) { return a[0] == b[0] && a[1] == b[1]; }

TmyString FormatErrorCode(uint32_t code) {
  TmyString s;
  s.Format("0x%04X", code);
  return s;
}

void FormatShortText(char (&out)[kShortTextSize], const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(out, kShortTextSize, format, args);
  va_end(args);
}

// Power into 50 ohm is V squared over 50 watts, times 1000 for milliwatts; 1 V gives 20 mW, about
// 13.0 dBm.
double VoltsToDbm(double volts) { return 10.0 * std::log10(volts * volts / 50.0 * 1000.0); }

// The inverse: 10^(dBm/10) mW times 0.05 (50 ohm / 1000) is V squared, so 0 dBm gives sqrt(0.05),
// about 0.224 V.
double DbmToVolts(double dbm) { return std::sqrt(std::pow(10.0, dbm / 10.0) * 0.05); }

uint64_t GetSystemTime64() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The joined halves count 100-ns intervals since 1601 (UTC), the form used by BitInfo::testTime
  // and FormatFileTime.
  return uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

TmyString SerialText(const VORLIK_DEVICE_INFO* info) {
  // The limit of 8 stops at the field's end when the serial fills all eight characters with no
  // terminator.
  return TmyString(info->SerialNumber, static_cast<uint32_t>(strnlen(info->SerialNumber, 8)));
}

void AddArrays(float* a, const float* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) a[i] += b[i];
}

TmyString BitResultText(const BitInfo* info, int test) {
  if (info->testTime == 0) return "Not tested";
  // Test 1 reads bit 0 and test 2 reads bit 1; any other value, not only 3, reads bit 2.
  const int bit = test == 1 ? 0 : test == 2 ? 1 : 2;
  return (info->passed >> bit & 1) ? "Passed" : "Failed";
}

TmyString FormatBitResult(const BitInfo* info, bool time) {
  if (info->testTime == 0) return "-";
  if (time) return FormatFileTime(info->testTime, true);
  return FormatHz(info->frequency, 6, 0) + " @ " + FormatDb(info->level, 2);
}

TmyString FormatFileTime(uint64_t fileTime, bool local) {
  FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  if (local) {
    FILETIME localTime;
    // If the local conversion fails, the UTC time is printed.
    if (FileTimeToLocalFileTime(&ft, &localTime)) ft = localTime;
  }
  // Zero-initialised, so a failed conversion prints zeros.
  SYSTEMTIME t{};
  FileTimeToSystemTime(&ft, &t);
  TmyString s;
  s.Format("%d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return s;
}

TmyString FormatDb(float value, int decimals) {
  char format[32];
  std::snprintf(format, sizeof(format), "%%.%df dB", decimals);
  TmyString s;
  s.Format(format, value);
  return s;
}

TmyString FormatWithPrefix(int64_t value, const TmyString& unit, uint32_t base, int decimals, int useG) {
  static const char* const kPrefixes[] = {"", "k", "M", "G", "T"};
  double x = static_cast<double>(value);
  // n counts the divisions and indexes kPrefixes, stopping at 4 ("T"); 1,500,000 Hz at base 1000
  // becomes 1.5 after two divisions and takes "M".
  int n = 0;
  // The threshold is 1000 whatever the base, so 1000..1023 bytes already read as 0.98 kB.
  while (std::fabs(x) >= 1000 && n < 4) {
    x /= static_cast<double>(base);
    ++n;
  }
  char unitText[kShortTextSize];
  FormatShortText(unitText, "%s%s", kPrefixes[n], unit.CStr());
  char text[kShortTextSize];
  // Unscaled values print as whole numbers without a prefix; decimals and useG are ignored here.
  if (n == 0) {
    FormatShortText(text, "%.0f %s", x, unitText);
    return TmyString(text);
  }
  char format[kShortTextSize];
  if (useG)
    FormatShortText(format, "%%g %s", unitText);
  else
    FormatShortText(format, "%%.%df %s", decimals, unitText);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  FormatShortText(text, format, x);
#pragma GCC diagnostic pop
  return TmyString(text);
}

TmyString FormatHz(int64_t hz, int decimals, int useG) { return FormatWithPrefix(hz, "Hz", 1000, decimals, useG); }

TmyString FormatHzDefault(int64_t hz) { return FormatHz(hz, 0, 0); }

TmyString FormatDbm(int16_t value) {
  TmyString s;
  s.Format("%d dBm", value);
  return s;
}

TmyString FormatTemperature(int value) {
  if (value == kNoTemperature) return "-";
  TmyString s;
  s.Format("%d \xB0" "C", value);
  return s;
}

const uint8_t* UnpackNetAddr(const Pack_NetAddr* address) {
  static uint8_t record[8];
  const uint8_t* b = address->bytes;
  // Stored bytes 6-7 move to positions 2-3, so the four octets come first and stored bytes 2-5
  // follow.
  const uint8_t unpacked[8] = {b[0], b[1], b[6], b[7], b[2], b[3], b[4], b[5]};
  std::memcpy(record, unpacked, sizeof(record));
  return record;
}

const Pack_NetAddr* CopyNetAddr(const uint8_t* record) {
  static Pack_NetAddr packed;
  // This order undoes UnpackNetAddr's, so CopyNetAddr(UnpackNetAddr(a)) gives back a's bytes.
  const uint8_t bytes[8] = {record[0], record[1], record[4], record[5],
                            record[6], record[7], record[2], record[3]};
  std::memcpy(packed.bytes, bytes, sizeof(bytes));
  return &packed;
}

TmyString FormatIPv4(const Pack_NetAddr* address) {
  const uint8_t* o = UnpackNetAddr(address);
  TmyString s;
  s.Format("%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  return s;
}

namespace {

// "*.a;*.b" from "a" or "a;b;", bounded by size; false when it does not fit.
bool BuildPatterns(char* out, size_t size, const char* extensions) {
  // Bounding by the field size keeps the scan inside the record when extensions fills all 204
  // bytes with no terminator.
  const size_t listLength = strnlen(extensions, sizeof(FileTypeRecord::extensions));
  size_t n = 0, start = 0;
  out[0] = 0;
  while (start < listLength) {
    size_t end = start;
    while (end < listLength && extensions[end] != ';') ++end;
    // Empty pieces, such as the one after the last ';' in "wav;dat;", are skipped, so that text
    // gives "*.wav;*.dat".
    if (end > start) {
      const int w = std::snprintf(out + n, size - n, "%s*.%.*s", n ? ";" : "",
                                  static_cast<int>(end - start), extensions + start);
      // A negative or too-large result means the pattern would be cut, and the whole list is
      // refused.
      if (w < 0 || static_cast<size_t>(w) >= size - n) return false;
      n += static_cast<size_t>(w);
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

int AddFilterEntry(char* buffer, uint32_t size, const FileTypeRecord* record) {
  char patterns[sizeof(FileTypeRecord::extensions) * 3];
  if (!BuildPatterns(patterns, sizeof(patterns), record->extensions)) return 0;
  const size_t description = strnlen(record->description, sizeof(record->description));
  const size_t patternLength = std::strlen(patterns);
  // description " (" patterns ")" \0 patterns \0
  const size_t total = description + 2 + patternLength + 1 + 1 + patternLength + 1;
  // "Wave" with "*.wav" needs 4 + 2 + 5 + 1 + 1 + 5 + 1 = 19 bytes.
  if (total > size) return 0;
  char* p = buffer;
  std::memcpy(p, record->description, description);
  p += description;
  // sprintf's count leaves out its terminator; the +1 steps past it, so that zero byte separates
  // the shown text from the patterns.
  p += std::sprintf(p, " (%s)", patterns) + 1;
  std::memcpy(p, patterns, patternLength + 1);
  return static_cast<int>(total);
}

OPENFILENAMEA* BuildFileFilter(OPENFILENAMEA* ofn, char* buffer, uint32_t size,
                               const FileTypeRecord* list, uint32_t count, uint32_t index) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < count && size > 0; ++i) {
    // One byte of the room is always held back for the list's closing zero, which is written after
    // the loop.
    const int n = AddFilterEntry(buffer + used, size - 1 - used, &list[i]);
    if (n == 0) break;
    used += static_cast<uint32_t>(n);
  }
  // This zero follows the last entry's own terminator and ends the list; with no entries the
  // buffer holds only this byte.
  if (size > 0) buffer[used] = 0;
  ofn->lpstrFilter = buffer;
  ofn->nFilterIndex = index;
  return ofn;
}

namespace {

void InitFileDialog(OPENFILENAMEA* ofn, HWND owner, const char* title, const char* folder,
                    char* fileName, DWORD flags) {
  // Zeroing first leaves every field not set here empty, lpstrFilter among them, which
  // BuildFileFilter fills.
  std::memset(ofn, 0, sizeof(*ofn));
  ofn->lStructSize = sizeof(*ofn);
  ofn->hwndOwner = owner;
  ofn->lpstrTitle = title;
  ofn->lpstrInitialDir = folder;
  ofn->lpstrFile = fileName;
  // The dialog may write up to MAX_PATH characters, so fileName must hold that many.
  ofn->nMaxFile = MAX_PATH;
  ofn->Flags = flags;
}

}  // namespace

void InitOpenFileDialog(OPENFILENAMEA* ofn, HWND owner, const char* title, const char* folder,
                        char* fileName) {
  // Opening differs from saving only by OFN_HIDEREADONLY in place of OFN_OVERWRITEPROMPT;
  // OFN_NOCHANGEDIR leaves the process's current directory unchanged.
  InitFileDialog(ofn, owner, title, folder, fileName,
                 OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN);
}

void InitSaveFileDialog(OPENFILENAMEA* ofn, HWND owner, const char* title, const char* folder,
                        char* fileName) {
  InitFileDialog(ofn, owner, title, folder, fileName,
                 OFN_OVERWRITEPROMPT | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN);
}

TmyString SetFileExtension(TmyString name, TmyString extension, const FileTypeRecord* list,
                           uint32_t count) {
  const TmyString current = name.FileExt();
  for (uint32_t i = 0; i < count; ++i) {
    // The old extension is removed only when it is non-empty and equals a record's whole
    // extensions text; otherwise the new extension is added after it.
    if (current.Length() > 0 && current == list[i].extensions) {
      name = name.WithoutExt();
      break;
    }
  }
  return name + "." + extension;
}
