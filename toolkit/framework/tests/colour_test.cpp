// Colour arithmetic and rectangle placement against values worked out by hand.
#include "framework/myColour.h"

#include <gtest/gtest.h>

namespace {

// Same field order as a Win32 RECT. For AlignRectIn, right and bottom hold the inner size, not
// edges.
struct Rect {
  int left, top, right, bottom;
};

// Each ShadeColour and MixColours expectation is worked out per channel in the case's own comment
// or from its inputs; for example, 0x80 shaded by 128 gives 0x80 + (128 * 0x7F >> 8) = 0xBF.
TEST(Colour, ArithmeticTable) {
  // The got values are computed when the array is initialised, so every call runs before any
  // comparison is made.
  struct Case {
    const char* what;
    uint32_t got, expected;
  } cases[] = {
      {"shade grey up", ShadeColour(0x808080, 128), 0xBFBFBF},
      {"shade grey down", ShadeColour(0x808080, -128), 0x404040},
      {"shade keeps top byte", ShadeColour(0xFF808080, 128), 0xFFBFBFBF},
      {"shade 0 is darkening by 0", ShadeColour(0x123456, 0), 0x123456},
      {"shade full up", ShadeColour(0x00FF10, 256), 0xFFFFFF},
      {"shade full down", ShadeColour(0x00FF10, -256), 0x000000},
      // Only the low 16 bits count: 0x10080 is 128.
      {"shade amount is 16-bit", ShadeColour(0x808080, 0x10080), 0xBFBFBF},
      // Per channel: 0x10 + (100 * 0xEF >> 8) = 16 + 93, 0x80 + (100 * 0x7F >> 8) = 128 + 49.
      {"shade channels apart", ShadeColour(0x10FF80, 100), 0x6DFFB1},
      {"shade out of range saturates", ShadeColour(0x808080, 1000), 0xFFFFFF},
      // 0.5 * 127 = 63.5 rounds to 64; -0.5 * 128 = -64.
      {"factor up rounds", ShadeColourByFactor(0x808080, 0.5), 0xC0C0C0},
      {"factor down", ShadeColourByFactor(0x808080, -0.5), 0x404040},
      {"factor keeps top byte", ShadeColourByFactor(0x01000000, 0.0), 0x01000000},
      // 0 + (128 * 255 >> 8) = 127; 255 + (128 * -255 >> 8) = 255 - 128 (arithmetic shift).
      {"mix halfway", MixColours(0x00FF00, 0xFF00FF, 128), 0x7F7F7F},
      {"mix keeps a's top byte", MixColours(0x11000000, 0x22FFFFFF, 256), 0x11FFFFFF},
      {"mix by factor", MixColoursByFactor(0x000000, 0x0A0A0A, 0.25), 0x030303},
      {"swap red and blue", SwapRedBlue(0xFF123456), 0x563412},
      {"brightness", ColourBrightness(0xFF0102FF), 0x102u},
  };
  // The label is streamed into the failure so a mismatch names its case rather than an index.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Outer spans 10..110 by 20..60. For a 30 x 10 size, right gives 110 - 30 = 80, bottom gives 60 -
// 10 = 50, centre gives 10 + (100 - 30) / 2 = 45 and middle gives 20 + (40 - 10) / 2 = 35.
TEST(Colour, AlignRectInPlacesTheSize) {
  const Rect outer = {10, 20, 110, 60};  // 100 x 40
  struct Case {
    uint32_t flags;
    int left, top;
  } cases[] = {
      {0, 0, 0},
      {kAlignLeft | kAlignTop, 10, 20},
      {kAlignRight | kAlignBottom, 80, 50},
      {kAlignCentre | kAlignMiddle, 45, 35},
      {kAlignCentre, 45, 0},
      {kAlignMiddle | kAlignRight, 80, 35},
  };
  // An axis with no flag keeps the inner rectangle's starting 0, which is why flags 0 and
  // kAlignCentre alone expect top 0.
  for (const auto& c : cases) {
    Rect inner = {0, 0, 30, 10};
    AlignRectIn(&outer, c.flags, &inner);
    EXPECT_EQ(inner.left, c.left) << std::hex << c.flags;
    EXPECT_EQ(inner.top, c.top) << std::hex << c.flags;
    // The size fields come back unchanged for every flag combination.
    EXPECT_EQ(inner.right, 30);
    EXPECT_EQ(inner.bottom, 10);
  }
  Rect r = {1, 2, 3, 4};
  // Growing by 2 gives {-1, 0, 5, 6}, and the offset of 10, -1 then gives {9, -1, 15, 5}.
  InflateRectBy(&r, 2);
  OffsetRectBy(&r, 10, -1);
  EXPECT_EQ(r.left, 9);
  EXPECT_EQ(r.top, -1);
  EXPECT_EQ(r.right, 15);
  EXPECT_EQ(r.bottom, 5);
}

}  // namespace
