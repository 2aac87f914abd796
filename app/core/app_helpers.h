// Small helpers of the application core and its windows: the debug log line, buffers and
// handles, number and version helpers, the texts of test results, times, levels, temperatures
// and IPv4 addresses, the packed network address and the file-dialog filter helpers.
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <cstdint>

#include "foundation/myString.h"

struct VORLIK_DEVICE_INFO;

constexpr char kAppTitle[] = "VORLIK Sonobuoy";

// --- log line: "[time] {VORLIK Sonobuoy} text\r\n" to the debugger output, at most 1,008 bytes
constexpr uint32_t kLogLineSize = 1008;
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats first, then logs the result as plain text (a '%' in it is printed as it is).
void LogMessageF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line goes to this sink in place of OutputDebugStringA while one is set (tests).
using LogSink = void (*)(const char* line);
void SetLogSink(LogSink sink);
// Current local time as "%d-%02d-%02d %02d:%02d:%02d"; the buffer holds at least 32 bytes.
void FormatLocalTime(char* buffer, uint32_t size);

// --- buffers and handles
bool AllocBuffer(void** out, uint32_t* size, bool zero);
void FreeBuffer(void** buffer);
inline void SafeFree(void** buffer) { FreeBuffer(buffer); }
template <class T>
void SafeDelete(T*& p) {
  delete p;
  p = nullptr;
}
template <class T>
void SafeDeleteArray(T*& p) {
  delete[] p;
  p = nullptr;
}
void CloseHandleAndClear(HANDLE* handle);  // INVALID_HANDLE_VALUE afterwards
void FreeLibraryAndClear(HMODULE* module);

// --- numbers
double RoundDecimals(double x, uint32_t decimals);  // half away from zero
uint16_t MakeVersionWord(uint16_t version);          // 0x0101 -> bytes {1, 1}
bool VersionBytesEqual(const uint8_t a[2], const uint8_t b[2]);
TmyString FormatErrorCode(uint32_t code);  // "0x%04X"
inline uint8_t BitsToBytes(uint16_t bits) { return static_cast<uint8_t>(bits >> 3); }
inline int32_t SecondsToTenths(float seconds) { return static_cast<int32_t>(seconds * 10); }
inline float TenthsToSeconds(int32_t tenths) { return static_cast<float>(tenths / 10.0); }
constexpr uint32_t kShortTextSize = 100;
void FormatShortText(char (&out)[kShortTextSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline uint32_t ChannelNumber(uint32_t index) { return index + 1; }
inline float SqrtFloat(float x) { return __builtin_sqrtf(x); }
double VoltsToDbm(double volts);  // RMS volts at 50 ohm
double DbmToVolts(double dbm);
uint64_t GetSystemTime64();
TmyString SerialText(const VORLIK_DEVICE_INFO* info);  // the first 8 serial characters
inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
void AddArrays(float* a, const float* b, uint32_t n);

inline int64_t HundredNsPerMinute() { return 60LL * 10000000LL; }
inline int64_t HundredNsPerHour() { return 60 * HundredNsPerMinute(); }

// --- texts
#pragma pack(push, 1)
struct BitInfo {
  uint8_t passed;      // bit 0 test 1, bit 1 test 2, bit 2 test 3
  uint64_t testTime;   // FILETIME (UTC); 0 = not tested
  uint32_t frequency;  // Hz
  float level;         // dB
};
// IPv4 address packed as the settings store it: octets 1-2 in bytes 0-1, octets 3-4 in 6-7.
struct Pack_NetAddr {
  uint8_t bytes[8];
};
#pragma pack(pop)
static_assert(sizeof(BitInfo) == 17, "BitInfo is 17 bytes");

TmyString BitResultText(const BitInfo* info, int test);
TmyString FormatBitResult(const BitInfo* info, bool time);
TmyString FormatFileTime(uint64_t fileTime, bool local);
TmyString FormatDb(float value, int decimals);
// The value scaled by the base while its magnitude is 1000 or more (up to T), then a blank, the
// prefix and the unit; with useG the number is printed by %g and decimals are ignored.
TmyString FormatWithPrefix(int64_t value, const TmyString& unit, uint32_t base, int decimals, int useG);
TmyString FormatHz(int64_t hz, int decimals, int useG);  // base 1000, unit "Hz"
TmyString FormatHzDefault(int64_t hz);                     // no decimals
TmyString FormatDbm(int16_t value);                        // "-37 dBm"
constexpr int kNoTemperature = -16384;
TmyString FormatTemperature(int value);
TmyString FormatIPv4(const Pack_NetAddr* address);
// Static records reused by the next call (GUI thread only).
const uint8_t* UnpackNetAddr(const Pack_NetAddr* address);  // four octets, then bytes 2-5
const Pack_NetAddr* CopyNetAddr(const uint8_t* record);

// --- file dialogs
struct FileTypeRecord {
  char description[100];
  char extensions[204];  // "wav" or "wav;dat;"
};
// Writes "description (*.a;*.b)\0*.a;*.b\0" into buffer; returns the bytes written, or 0 (and
// writes nothing) when the entry does not fit in size bytes.
int AddFilterEntry(char* buffer, uint32_t size, const FileTypeRecord* record);
// Every entry, then one more zero byte; the dialog's filter and index are set. An entry that
// does not fit ends the list there.
OPENFILENAMEA* BuildFileFilter(OPENFILENAMEA* ofn, char* buffer, uint32_t size,
                               const FileTypeRecord* list, uint32_t count, uint32_t index);
void InitOpenFileDialog(OPENFILENAMEA* ofn, HWND owner, const char* title, const char* folder,
                        char* fileName);
void InitSaveFileDialog(OPENFILENAMEA* ofn, HWND owner, const char* title, const char* folder,
                        char* fileName);
TmyString SetFileExtension(TmyString name, TmyString extension, const FileTypeRecord* list,
                           uint32_t count);
