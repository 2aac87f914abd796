/*
 * Splits recording paths into base, recording number, part number and extension, and builds them
 * again. The numbers are written as "-$NNN" and "-^NNN" suffixes, and a suffix is removed only
 * when its digits form a number. Inside the last path component it also finds, parses, inserts or
 * removes a frequency part ending in "MHz" and a 17-character date-time part. EditRecordingBase
 * uses the finders to learn where the old parts are before writing new ones. LocalTimeToFileTime
 * turns parsed fields into a UTC FILETIME.
 */
#include "core/recording_names.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace olkwave {

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Strips a "-<marker>digits" suffix; the number is left -1 when the name has none. A marker
// without digits is part of the name: read as 0 it would be written back as another name.
void TakeNumber(std::wstring* name, wchar_t marker, int32_t* number) {
  // Example: "rec-$012" with marker '$' leaves "rec" and sets 12.
  if (name->size() <= 2) return;
  size_t i = name->size();
  while (i > 0 && IsDigit((*name)[i - 1])) --i;
  // i is the first digit; the marker sits before it, preceded by "-".
  if (i < 2 || (*name)[i - 1] != marker || (*name)[i - 2] != L'-') return;
  if (i - 2 == 0) return;  // nothing would be left of the name
  const size_t digits = name->size() - i;
  // At most 9 digits, so the value cannot overflow int32_t.
  if (digits == 0 || digits > 9) return;  // not a number this library wrote
  int32_t value = 0;
  for (size_t k = i; k < name->size(); ++k) value = value * 10 + ((*name)[k] - L'0');
  *number = value;
  name->resize(i - 2);
}

std::wstring Widen(const char* s) {
  std::wstring w;
  // Each byte becomes one wide character by value, which keeps the ASCII produced by snprintf
  // intact.
  for (; *s; ++s) w.push_back(wchar_t(static_cast<unsigned char>(*s)));
  return w;
}

std::wstring FormatNumber(int32_t n) {
  char buf[16];
  // At least three digits: 7 gives "007" and 1234 gives "1234".
  snprintf(buf, sizeof buf, "%03d", n);
  return Widen(buf);
}

}  // namespace

size_t FileNameStart(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? 0 : slash + 1;
}

bool ParseRecordingFileName(const std::wstring& absolutePath, RecordingName* out) {
  *out = RecordingName();
  const size_t nameStart = FileNameStart(absolutePath);
  std::wstring name = absolutePath.substr(nameStart);
  const size_t dot = name.find_last_of(L'.');
  // The dot is searched only in the last component, so dots in folder names are ignored. A leading
  // dot, as in ".wav", stays part of the base.
  if (dot != std::wstring::npos && dot > 0) {
    out->extension = name.substr(dot);
    // kMaxExtension counts the terminator, so at most 31 characters are accepted.
    if (out->extension.size() >= kMaxExtension) return false;
    name.resize(dot);
  }
  // The part suffix comes last in a name, so it is taken first: "a-$003-^002" gives part 2, then
  // recording 3.
  TakeNumber(&name, L'^', &out->part);
  TakeNumber(&name, L'$', &out->recording);
  out->base = absolutePath.substr(0, nameStart) + name;
  return true;
}

std::wstring FormatRecordingFileName(const std::wstring& extension, const std::wstring& base,
                                     int32_t recording, int32_t part) {
  std::wstring name = base;
  if (recording >= 0) name += L"-$" + FormatNumber(recording);
  // Part 0 is never written, while recording 0 is written as "-$000".
  if (part >= 1) name += L"-^" + FormatNumber(part);
  return name + extension;
}

bool ParseFrequency(const std::wstring& path, size_t* start, size_t* length, uint64_t* hz) {
  const size_t nameStart = FileNameStart(path);
  const size_t mhz = path.find(L"MHz", nameStart);
  if (mhz == std::wstring::npos) return false;
  size_t i = mhz;
  while (i > nameStart && (IsDigit(path[i - 1]) || path[i - 1] == L'.')) --i;
  if (i == mhz) return false;
  if (start) *start = i;
  if (length) *length = mhz + 3 - i;
  if (hz) {
    std::string number;
    for (size_t k = i; k < mhz; ++k) number.push_back(char(path[k]));
    // The 0.01 keeps values such as 146.7 from becoming 146699999.
    const double value = strtod(number.c_str(), nullptr) * 1000000.0 + 0.01;
    *hz = value > 0 && value < 1.8e19 ? uint64_t(value) : 0;
  }
  return true;
}

bool ParseDateTime(const std::wstring& path, size_t* start, LocalTime* fields) {
  // Pattern: d=any digit, or a digit range given by its highest first digit.
  static const char kPattern[] = "dd-1d-3d_2d'5d'5d";
  const size_t nameStart = FileNameStart(path);
  // The first match from the name start wins. A pattern digit bounds only the first digit of its
  // field, so months start 0 or 1 and hours 0 to 2.
  for (size_t p = nameStart; p + 17 <= path.size(); ++p) {
    bool match = true;
    for (size_t k = 0; k < 17 && match; ++k) {
      const wchar_t c = path[p + k];
      const char want = kPattern[k];
      if (want == 'd') match = IsDigit(c);
      else if (want >= '0' && want <= '9') match = c >= L'0' && c <= wchar_t(want);
      else match = c == wchar_t(want);
    }
    if (!match) continue;
    if (start) *start = p;
    if (fields) {
      auto two = [&](size_t k) { return uint32_t((path[p + k] - L'0') * 10 + (path[p + k + 1] - L'0')); };
      const uint32_t yy = two(0);
      // Two-digit years below 90 are read as 20yy and the rest as 19yy.
      fields->year = yy < 90 ? 2000 + yy : 1900 + yy;
      fields->month = two(3);
      fields->day = two(6);
      fields->hour = two(9);
      fields->minute = two(12);
      fields->second = two(15);
    }
    return true;
  }
  return false;
}

uint64_t LocalTimeToFileTime(const LocalTime& t) {
  struct tm tmv = {};
  tmv.tm_year = int(t.year) - 1900;
  tmv.tm_mon = int(t.month) - 1;
  tmv.tm_mday = int(t.day);
  tmv.tm_hour = int(t.hour);
  tmv.tm_min = int(t.minute);
  tmv.tm_sec = int(t.second);
  tmv.tm_isdst = -1;  // the date decides daylight saving time
  const time_t secs = mktime(&tmv);
  // mktime failure gives 0.
  if (secs == time_t(-1)) return 0;
  // Shifts seconds from the time_t epoch to the FILETIME epoch, then scales them to 100 ns units.
  return (uint64_t(int64_t(secs)) + 11644473600ull) * 10000000ull;
}

std::wstring EditRecordingBase(const std::wstring& base, bool haveFrequency, uint64_t frequencyHz,
                               uint32_t flags, const LocalTime& when) {
  std::wstring text = base;

  // Frequency part.
  {
    size_t start = 0, length = 0;
    // Any old frequency part is always cut out. It is written again, at the same place or at the
    // end, only when asked for; otherwise one space or '-' before it goes too.
    const bool found = ParseFrequency(text, &start, &length, nullptr);
    std::wstring before = found ? text.substr(0, start) : text;
    const std::wstring after = found ? text.substr(start + length) : std::wstring();
    // 0x180 is 0x80 or 0x100: both parts, or the frequency alone.
    if (haveFrequency && (flags & 0x180)) {
      char buf[64];
      snprintf(buf, sizeof buf, "%.6f", double(frequencyHz) / 1e6);
      std::string f = buf;
      while (!f.empty() && f.back() == '0') f.pop_back();
      if (!f.empty() && f.back() == '.') f.pop_back();
      f += "MHz";
      if (before.empty() || (before.back() != L' ' && before.back() != L'-')) before += L'-';
      before += Widen(f.c_str());
    } else if (found && start > FileNameStart(text) &&
               (before.back() == L' ' || before.back() == L'-')) {
      before.pop_back();
    }
    text = before + after;
  }

  // Date-time part.
  {
    size_t start = 0;
    // The date-time search runs on the text with the frequency part already edited.
    const bool found = ParseDateTime(text, &start, nullptr);
    std::wstring before = found ? text.substr(0, start) : text;
    const std::wstring after = found ? text.substr(start + 17) : std::wstring();
    // 0x280 is 0x80 or 0x200: both parts, or the date-time alone.
    if (flags & 0x280) {
      char buf[64];
      // Years from 2000 count from 2000 and earlier ones from 1900; each field is taken modulo 100
      // to keep two digits.
      const uint32_t yy = when.year >= 2000 ? when.year - 2000 : when.year - 1900;
      snprintf(buf, sizeof buf, "%02u-%02u-%02u_%02u'%02u'%02u", yy % 100, when.month % 100,
               when.day % 100, when.hour % 100, when.minute % 100, when.second % 100);
      if (before.empty() || (before.back() != L' ' && before.back() != L'_')) before += L'_';
      before += Widen(buf);
    } else if (found && start > FileNameStart(text) &&
               (before.back() == L'_' || before.back() == L' ')) {
      before.pop_back();
    }
    text = before + after;
  }
  return text;
}

}  // namespace olkwave
