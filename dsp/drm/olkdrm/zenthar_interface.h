// What olkdrm expects of the outside digital-radio decoder library zenthar.dll: four C exports.
// The library is not part of this project; the tests stand a test double in its place.
#pragma once

#include <stdint.h>

extern "C" {
// Prepares the decoder; 0 when ready, else an error code that the bridge reports.
typedef uint32_t (*ZentharStartFn)(void);
// The folder (ANSI, ending in a backslash) where the decoder keeps its data; 0 accepts it.
typedef uint32_t (*ZentharOpenFolderFn)(const char* folder);
// Decodes one block: header = reset flag, option A, option B; 8192 int16 IF samples at
// 48000 Hz. Writes up to 19200 stereo frames and sets *frames; fills the 4568-byte status
// record. Returns 0 on success.
typedef uint32_t (*ZentharDecodeFn)(const uint8_t* header, const int16_t* samples,
                                    uint32_t count, int16_t* frames_out, int32_t* frames,
                                    uint8_t* status_record);
typedef void (*ZentharStopFn)(void);
}

#define ZENTHAR_START "ZentharStart"
#define ZENTHAR_OPEN_FOLDER "ZentharOpenFolder"
#define ZENTHAR_DECODE "ZentharDecode"
#define ZENTHAR_STOP "ZentharStop"
