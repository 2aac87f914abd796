/*
 * Builds the texts of the recording panel's read-outs: elapsed time, byte sizes, percentages and a
 * block's local timestamp. It also builds the detail lines of the playback and recording error
 * boxes, chosen by the file handler's state number. Each function only formats its input and
 * returns a TmyString. The timestamp goes through the Win32 time conversions and falls back to "-"
 * when they fail.
 */
#include "ui/rec_readouts.h"

#include <windows.h>

#include <cstdio>

#include "core/app_helpers.h"

TmyString FormatPosition(uint64_t ms) {
  char text[48];
  // 3723004 ms gives 1 h, 2 min and 3 s, so "01:02:03"; leftover milliseconds are dropped.
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", (unsigned long long)(ms / 3600000),
                (unsigned long long)(ms % 3600000 / 60000), (unsigned long long)(ms % 60000 / 1000));
  return text;
}

TmyString FormatBytes(uint64_t count) { return FormatWithPrefix(int64_t(count), "B", 1024, 1, 0); }

TmyString FormatPercent(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d %%", value & 0xFF);
  return text;
}

int PreRecordPercent(uint64_t held, uint64_t capacity) {
  if (capacity == 0) return 0;
  // Rounded to 0 decimals: 1 held of 3 gives 33.33, so 33.
  return int(RoundDecimals(double(held) / double(capacity) * 100.0, 0));
}

TmyString BlockDateTimeText(uint64_t fileTime) {
  FILETIME utc, local;
  // FILETIME holds the 64-bit count as two 32-bit halves.
  utc.dwLowDateTime = DWORD(fileTime);
  utc.dwHighDateTime = DWORD(fileTime >> 32);
  SYSTEMTIME t;
  // A conversion failure yields "-" instead of a date.
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return "-";
  char date[32], time[32] = "";
  std::snprintf(date, sizeof date, "%04u/%02u/%02u  ", t.wYear, t.wMonth, t.wDay);
  // The time buffer starts empty, so if GetTimeFormatA fails the text is just the date part.
  GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &t, "HH':'mm':'ss", time, sizeof time);
  return TmyString(date) + time;
}

TmyString PlaybackErrorDetail(uint32_t state, uint32_t code) {
  switch (state) {
    case 1: return "Loop setting failure.";
    case 2: return "Records setting failure.";
    case 3: return "Cannot play the file.";
    case 4: return "Cannot create thread.";
    case 5: return TmyString("Reading failure, error = ") + FormatErrorCode(code) + ".";
    default: return "Unknown error.";
  }
}

TmyString RecordingErrorDetail(uint32_t state, uint32_t code) {
  switch (state) {
    case 1: return "The file cannot be opened. Check that the file path is correct.";
    case 2: return TmyString("Writing failure, error = ") + FormatErrorCode(code) + ".";
    case 3: return TmyString("Error = ") + FormatErrorCode(code) + ".";
    default: return "Unknown error.";
  }
}
