// The recording options as the writer's open-mode bits: choices round-trip through the stored
// bits, and changing one option leaves the others' bits alone.
#include <gtest/gtest.h>

#include "ui/rec_modes.h"

namespace {

TEST(RecModes, StoredModesSelectTheIfExistsItem) {
  const struct {
    uint32_t modes;
    int index;
  } cases[] = {
      {0x6, 2},                 // the default: WAV, overwrite
      {0x8 | 0x4 | 0x2, 0},     // ask wins over overwrite, the list's order
      {0x10 | 0x1 | 0x20, 1},   // increment
      {0x2 | 0x20 | 0x200, 3},  // no if-exists bit: append
      {0, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(IfExistsIndex(c.modes), c.index) << std::hex << c.modes;
}

TEST(RecModes, IfExistsChoiceReplacesOnlyItsBits) {
  const uint32_t others = kModeWav | kModeSplit | kModeDateTime;
  for (int i = 0; i < kIfExistsCount; ++i) {
    // From every other choice, so a leftover bit of the previous one would show.
    for (int from = 0; from < kIfExistsCount; ++from) {
      const uint32_t modes = WithIfExists(WithIfExists(others, from), i);
      EXPECT_EQ(IfExistsIndex(modes), i) << from << "->" << i;
      EXPECT_EQ(modes & ~(kModeAsk | kModeIncrement | kModeOverwrite), others);
      EXPECT_EQ(modes & ~others, kIfExistsItems[i].tag);
    }
  }
  EXPECT_EQ(WithIfExists(others | kModeAsk | kModeOverwrite, -1), others);
}

TEST(RecModes, FileTypesAndTheirFormatBits) {
  const FileTypeRecord* types;
  ASSERT_EQ(GetFileTypes(&types), 2u);
  EXPECT_STREQ(types[0].description, "WAV files");
  EXPECT_STREQ(types[1].extensions, "ozb");
  EXPECT_EQ(FileTypeTag(types[0]), kModeWav);
  EXPECT_EQ(FileTypeTag(types[1]), kModeOzb);
  FileTypeRecord upper = {"WAV files", "WAV"};
  EXPECT_EQ(FileTypeTag(upper), kModeWav);

  const uint32_t others = kModeOverwrite | kModeSplit | kModeDateTime;
  EXPECT_EQ(WithFileType(others | kModeWav, 1), others | kModeOzb);
  EXPECT_EQ(WithFileType(others | kModeOzb, 0), others | kModeWav);
  EXPECT_EQ(WithFileType(others | kModeOzb | kModeWav, 0), others | kModeWav);
}

TEST(RecModes, SetOrClearBits) {
  uint32_t set = 0x21;
  SetOrClearBits(&set, 0x200, true);
  EXPECT_EQ(set, 0x221u);
  SetOrClearBits(&set, 0x21, false);
  EXPECT_EQ(set, 0x200u);
}

}  // namespace
