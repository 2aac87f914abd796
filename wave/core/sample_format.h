// Sample formats, exact frame/time arithmetic, the conversion table and the stored forms of
// the information items. No Win32 here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "olkwave/olkwave_types.h"

namespace olkwave {

// Win32 error codes used by the pure code (same values as <winerror.h>).
enum : uint32_t {
  kErrSuccess = 0,
  kErrInvalidHandle = 6,
  kErrBadFormat = 11,
  kErrOutOfMemory = 14,
  kErrNotReady = 21,
  kErrNotSupported = 50,
  kErrInvalidParameter = 87,
  kErrDiskFull = 112,
  kErrBusy = 170,
  kErrCanNotComplete = 1003,
  kErrCancelled = 1223,
  kErrInvalidIndex = 1413,
  kErrIndexAbsent = 1611,
};

enum SampleKind : int { kInt16 = 0, kInt24 = 1, kInt32 = 2, kFloat32 = 3 };

inline uint32_t FormatType(TOlkWaveFormat w) { return uint32_t(w & 3); }
inline uint32_t FormatChannels(TOlkWaveFormat w) { return uint32_t((w >> 2) & 0xF); }
inline uint32_t FormatBits(TOlkWaveFormat w) { return uint32_t((w >> 6) & 0x3F); }
inline uint32_t FormatRate(TOlkWaveFormat w) { return uint32_t((w >> 12) & 0x3FFFFFFF); }
inline uint32_t FormatFrameBytes(TOlkWaveFormat w) { return FormatChannels(w) * FormatBits(w) / 8; }

TOlkWaveFormat MakeFormat(bool isFloat, uint32_t channels, uint32_t bits, uint32_t rate);

bool IsValidFileFormat(TOlkWaveFormat w);
bool IsValidWriterSampleFormat(const TOlkWaveSampleFormat& f);
bool IsValidReaderSampleFormat(const TOlkWaveSampleFormat& f);

int KindOf(TOlkWaveFormat w);
int KindOf(const TOlkWaveSampleFormat& f);
uint32_t KindBytes(int kind);

// Duration of a frame count, exact in 64-bit integers; and its inverse (frame at a time).
uint64_t SamplesToTime100ns(uint32_t rate, uint64_t frames);
uint64_t Time100nsToSamples(uint32_t rate, uint64_t time);

// Converts frames from one sample kind to another; safe in place over one buffer.
typedef void (*SampleConverter)(void* dst, const void* src, size_t frames);
typedef void (*FrameCopy)(void* dst, const void* src, size_t frames);

struct ConverterEntry {
  SampleConverter convert;
  uint32_t srcFrameBytes;
  uint32_t dstFrameBytes;
};

// channels 1 or 2, kinds 0-3; null for anything else.
const ConverterEntry* FindConverter(uint32_t channels, int srcKind, int dstKind);
// Frame sizes 2, 3, 4, 6 and 8 bytes; null for others.
FrameCopy FindFrameCopy(uint32_t frameBytes);

// Stored forms of InfoCurve points (units of 0.5, saturated) and InfoLevel (tenths of a dB).
int8_t CurvePointToStored(float value);
int16_t LevelToStored(float dB);

uint32_t InfoItemSize(uint32_t kind);  // 0 for kinds above 6

}  // namespace olkwave
