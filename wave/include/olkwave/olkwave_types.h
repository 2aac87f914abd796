// Records shared by olkwave and its clients. Free of <windows.h> so that the format code also
// builds natively.
#pragma once

#include <cstdint>

// Packed 64-bit file sample format: bits 0-1 type (0 int, 1 float), 2-5 channels,
// 6-11 bits per sample, 12-41 sample rate, 42-63 reserved (0).
typedef uint64_t TOlkWaveFormat;

#pragma pack(push, 1)

// Format of the samples on the client's side; channel count and rate are the file's.
struct TOlkWaveSampleFormat {
  uint8_t isFloat;
  uint16_t bits;
};

struct TOlkWaveSegmentInfo {
  uint8_t kind;          // 255 when the file records none (WAV)
  uint64_t format;       // TOlkWaveFormat
  uint32_t parameter;
  uint64_t frames;
  uint64_t sampleBytes;
  uint64_t duration;     // 100 ns
  uint32_t infoMask;
  uint64_t startTime;    // FILETIME
};

#pragma pack(pop)

static_assert(sizeof(TOlkWaveSampleFormat) == 3, "sample format record is 3 bytes");
static_assert(sizeof(TOlkWaveSegmentInfo) == 49, "segment record is 49 bytes");

// The writer's current information items, kept per tenth of a second in the pre-record ring.
struct TOlkWaveBlockInfo {
  uint64_t time;
  uint8_t timeValid;
  uint64_t frequency;
  uint8_t frequencyPresent;
  uint8_t byte1, byte1Present;
  uint8_t byte2, byte2Present;
  uint8_t byte3, byte3Present;
  int8_t curve[32];
  uint8_t curvePresent;
  int16_t level;
  uint8_t levelPresent;
};

enum TOlkWaveInfoKind : uint32_t {
  InfoTime = 0,
  InfoFrequency = 1,
  InfoCurve = 2,
  InfoByte1 = 3,
  InfoByte2 = 4,
  InfoByte3 = 5,
  InfoLevel = 6,
};

// Writer Open flags.
enum : uint32_t {
  OLKWAVE_OPEN_OZB = 0x1,
  OLKWAVE_OPEN_WAV = 0x2,
  OLKWAVE_OPEN_OVERWRITE = 0x4,
  OLKWAVE_OPEN_ASK = 0x8,
  OLKWAVE_OPEN_INCREMENT = 0x10,
  OLKWAVE_OPEN_SPLIT = 0x20,
  OLKWAVE_OPEN_LOOP = 0x40,
  OLKWAVE_OPEN_FREQ_AND_DATE = 0x80,
  OLKWAVE_OPEN_FREQ = 0x100,
  OLKWAVE_OPEN_DATE = 0x200,
};

enum : uint32_t {
  OLKWAVE_CLSID_WRITER = 0x7601,
  OLKWAVE_CLSID_READER = 0x7602,
  OLKWAVE_CLSID_PLAYER = 0x7603,
};

// Writer event codes.
enum : uint32_t {
  OLKWAVE_WEV_ERROR = 1,
  OLKWAVE_WEV_STARTED = 2,
  OLKWAVE_WEV_STOPPED = 3,
  OLKWAVE_WEV_PAUSED = 4,
  OLKWAVE_WEV_RESUMED = 5,
  OLKWAVE_WEV_SIZE_LIMIT = 6,
  OLKWAVE_WEV_TIME_LIMIT = 7,
  OLKWAVE_WEV_FILE_OPENED = 8,
  OLKWAVE_WEV_DROPPED = 9,
  OLKWAVE_WEV_PROGRESS = 10,
  OLKWAVE_WEV_ASK_OVERWRITE = 11,
  OLKWAVE_WEV_PRERECORD_FLUSH = 15,
};

// Reader event codes.
enum : uint32_t {
  OLKWAVE_REV_ERROR = 1,
  OLKWAVE_REV_SEGMENT_STARTED = 2,
  OLKWAVE_REV_SEGMENT_STOPPED = 3,
  OLKWAVE_REV_PART = 8,
  OLKWAVE_REV_OPENED = 13,
  OLKWAVE_REV_CLOSED = 14,
};

// Player event codes.
enum : uint32_t {
  OLKWAVE_PEV_STARTED = 2,
  OLKWAVE_PEV_STOPPED = 3,
  OLKWAVE_PEV_PART = 8,
  OLKWAVE_PEV_SEGMENT = 16,
  OLKWAVE_PEV_FLAGS = 17,
};
