/*
 * Maps the recording panel's choices onto bits of the writer's open-mode word. The offered file
 * types become the OZB or WAV format bit, and the if-exists combo index becomes the ask, increment
 * or overwrite bit, or none of them for append. Each With… function first clears its whole group
 * of bits, so the word it returns carries at most one choice of that group.
 */
#include "ui/rec_modes.h"

#include <strings.h>

#include "core/app_settings.h"

namespace {
// The position in this array is the index that WithFileType takes.
const FileTypeRecord kFileTypes[] = {{"WAV files", "wav"}, {"OZB files", "ozb"}};
// The settings check stored values against these.
static_assert(sizeof kFileTypes / sizeof kFileTypes[0] == kRecFileTypeCount, "file types");
// The mask must equal the union of every mode bit, so adding a bit here without adding it to the
// mask fails to compile.
static_assert((kModeOzb | kModeWav | kModeOverwrite | kModeAsk | kModeIncrement | kModeSplit |
               kModeDateTime) == kRecFileOpenModesMask,
              "recording modes");
}  // namespace

uint32_t GetFileTypes(const FileTypeRecord** first) {
  *first = kFileTypes;
  return sizeof kFileTypes / sizeof kFileTypes[0];
}

void SetOrClearBits(uint32_t* set, uint32_t mask, bool flag) {
  if (flag)
    *set |= mask;
  else
    *set &= ~mask;
}

// Items are tried in list order, and the bitless append item matches whenever it is reached. Modes
// 0x18 give 0 (ask comes first); modes 0x2 give 3 (append).
int IfExistsIndex(uint32_t modes) {
  for (int i = 0; i < kIfExistsCount; ++i)
    if ((kIfExistsItems[i].tag & modes) != 0 || kIfExistsItems[i].tag == 0) return i;
  return 0;
}

// All if-exists bits are cleared first; index 3 then adds 0, and -1 leaves them all cleared.
uint32_t WithIfExists(uint32_t modes, int index) {
  for (const IfExistsItem& item : kIfExistsItems) modes &= ~item.tag;
  if (index >= 0 && index < kIfExistsCount) modes |= kIfExistsItems[index].tag;
  return modes;
}

uint32_t FileTypeTag(const FileTypeRecord& type) {
  return strcasecmp(type.extensions, "wav") == 0 ? kModeWav : kModeOzb;
}

uint32_t WithFileType(uint32_t modes, uint32_t index) {
  const FileTypeRecord* types;
  const uint32_t count = GetFileTypes(&types);
  // For index 1 ("wav"), the OZB bit is cleared and the WAV bit is set.
  for (uint32_t i = 0; i < count; ++i) SetOrClearBits(&modes, FileTypeTag(types[i]), i == index);
  return modes;
}
