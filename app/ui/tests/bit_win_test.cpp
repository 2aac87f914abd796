// The built-in test's result colours: greyed without a real receiver, green or red only for a
// stored result while no test runs.
#include <gtest/gtest.h>

#include "core/app_helpers.h"
#include "ui/bit_win.h"

namespace {

TEST(BitResultColour, ByReceiverRunStateAndStoredResult) {
  constexpr COLORREF kText = 0xFFCCCC, kGrey = 0xAA5555, kGreen = 0x00FF00, kRed = 0x0000FF;
  BitInfo tested{};
  tested.passed = 0x1 | 0x4;  // attenuator failed
  tested.testTime = 133000000000000000ull;
  BitInfo never{};
  never.passed = 0x7;  // bits without a time are no result
  const struct {
    const char* what;
    const BitInfo* info;
    uint8_t mask;
    bool real, running;
    COLORREF colour;
  } cases[] = {
      {"passed", &tested, 0x1, true, false, kGreen},
      {"failed", &tested, 0x2, true, false, kRed},
      {"preamplifier passed", &tested, 0x4, true, false, kGreen},
      {"running hides the old result", &tested, 0x1, true, true, kText},
      {"never tested", &never, 0x1, true, false, kText},
      {"demo receiver", &tested, 0x1, false, false, kGrey},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BitResultColour(c.info, c.mask, c.real, c.running, kText, kGrey), c.colour) << c.what;
}

}  // namespace
