// Texts of the recording panel's read-outs and error boxes.
#pragma once

#include <cstdint>

#include "foundation/myString.h"

// "hh:mm:ss" of milliseconds; the hours run on past 24.
TmyString FormatPosition(uint64_t ms);
// A byte count with a binary prefix and one decimal ("1.5 MB").
TmyString FormatBytes(uint64_t count);
// "n %" of the value's low byte.
TmyString FormatPercent(int value);
// How full the pre-record ring is, in whole percent; an empty ring (capacity 0) is 0 %.
int PreRecordPercent(uint64_t held, uint64_t capacity);
// The block's local date and time ("2026/12/14  15:04:05") from its FILETIME.
TmyString BlockDateTimeText(uint64_t fileTime);
// The second part of the playback and recording error boxes for the FileHandler's state.
TmyString PlaybackErrorDetail(uint32_t state, uint32_t code);
TmyString RecordingErrorDetail(uint32_t state, uint32_t code);
