// Recording-file names: base [-$NNN] [-^NNN] extension, with an optional frequency part
// ("146.5MHz") and date-time part ("26-12-13_14'30'05") inside the base. No Win32 here; the
// caller makes paths absolute first. Both "\" and "/" end a folder.
#pragma once

#include <cstdint>
#include <string>

namespace olkwave {

constexpr size_t kMaxPath = 260;       // characters with the terminator
constexpr size_t kMaxExtension = 32;   // characters with the terminator

struct RecordingName {
  std::wstring base;       // full path without suffixes and extension
  std::wstring extension;  // with its dot, or empty
  int32_t recording = -1;  // -1 = none
  int32_t part = -1;       // -1 = none
};

struct LocalTime {
  uint32_t year, month, day, hour, minute, second;
};

// Splits an absolute path into base, numbers and extension. False when the extension is too
// long for its field.
bool ParseRecordingFileName(const std::wstring& absolutePath, RecordingName* out);

std::wstring FormatRecordingFileName(const std::wstring& extension, const std::wstring& base,
                                     int32_t recording, int32_t part);

// Frequency part of the last path component: start index, length with "MHz", value in Hz.
bool ParseFrequency(const std::wstring& path, size_t* start, size_t* length, uint64_t* hz);

// Date-time part of the last path component (17 characters) and its fields.
bool ParseDateTime(const std::wstring& path, size_t* start, LocalTime* fields);

// Local time fields to a UTC FILETIME value through the runtime library's local time.
uint64_t LocalTimeToFileTime(const LocalTime& t);

// Inserts, replaces or removes the frequency and date-time parts of a base as the Open flags
// say (0x80 both, 0x100 frequency, 0x200 date-time). Works on UTF-16 text, so characters
// outside the system code page survive.
std::wstring EditRecordingBase(const std::wstring& base, bool haveFrequency, uint64_t frequencyHz,
                               uint32_t flags, const LocalTime& when);

// Index of the last path component.
size_t FileNameStart(const std::wstring& path);

}  // namespace olkwave
