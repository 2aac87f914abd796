// The recording options as bits of the writer's open modes: file types, what to do with an
// existing file, splitting.
#pragma once

#include <cstdint>

#include "core/app_helpers.h"

// The types the recording panel offers, in the file dialog's filter order (the stored filter
// index is 1-based); the writer's third format is not offered.
uint32_t GetFileTypes(const FileTypeRecord** first);

void SetOrClearBits(uint32_t* set, uint32_t mask, bool flag);

enum : uint32_t {
  kModeOzb = 0x1,
  kModeWav = 0x2,
  kModeOverwrite = 0x4,
  kModeAsk = 0x8,
  kModeIncrement = 0x10,
  kModeSplit = 0x20,
  kModeDateTime = 0x200,
};

// The if-exists choices in the order the combo box lists them; "Append record" has no bit.
struct IfExistsItem {
  const char* text;
  uint32_t tag;
};
constexpr IfExistsItem kIfExistsItems[] = {{"Ask for overwrite", kModeAsk},
                                           {"Increment its name", kModeIncrement},
                                           {"Overwrite it", kModeOverwrite},
                                           {"Append record", 0}};
constexpr int kIfExistsCount = 4;

// The item shown for stored modes: the first whose bit is set, or the bitless append.
int IfExistsIndex(uint32_t modes);
// Modes with the if-exists bits replaced by the chosen item's (an index out of range clears them).
uint32_t WithIfExists(uint32_t modes, int index);
// Modes with the format bits replaced by those of file type `index` (WAV by its extension).
uint32_t WithFileType(uint32_t modes, uint32_t index);
// The format bit a file type stands for: WAV for "wav" in any case, else OZB.
uint32_t FileTypeTag(const FileTypeRecord& type);
