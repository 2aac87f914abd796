/*
 * Checks the numeric-edit math helpers against tables of worked cases: integer parsing, the
 * mouse-wheel step and target, fixed-point text in both directions, scaling doubles to integers,
 * and mapping between list rows and values. Each test fills a local struct array and loops over
 * it, printing the input on failure so a broken row can be found. The Wheel table and CheckWheels
 * are shared by the stepping test and the test near the 64-bit limits. Throughout, results are
 * expected to saturate at INT64_MIN or INT64_MAX rather than wrap.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "widgets/myNumEditMath.h"

using namespace tmy_numedit;

namespace {

// A wheel turn of `steps` notches from `value`: where it lands.
struct Wheel {
  int64_t value;
  int steps;
  int64_t step;
  // With snap the first notch lands on a multiple of step in the turn's direction (17 up gives 20,
  // down gives 10), and a value already on a multiple moves a whole step (20 up gives 30); without
  // snap the target is value + steps × step.
  bool snap;
  int64_t target;
};

// Taking the array by reference lets N be deduced, so each table is passed without a separate
// length.
template <size_t N>
void CheckWheels(const Wheel (&wheels)[N]) {
  for (const Wheel& w : wheels)
    EXPECT_EQ(WheelTarget(w.value, w.steps, w.step, w.snap), w.target) << w.value << " " << w.steps;
}

}  // namespace

TEST(NumEditMath, ParseIntegerReadsLikeScanf) {
  struct Case {
    const char* text;
    bool hex;
    bool read;
    int64_t value;
  } cases[] = {
      {" \t-42x", false, true, -42},
      {"+7", false, true, 7},
      {"99999999999999999999", false, true, INT64_MAX},
      {"-99999999999999999999", false, true, INT64_MIN},
      {"-9223372036854775808", false, true, INT64_MIN},
      {"abc", false, false, 0},
      {"-", false, false, 0},
      {"0xff", true, true, 255},
      {"0x", true, true, 0},  // the 0 is the number, "x" ends it
      {"-1", true, true, -1},
      {"1ffffffffffffffff", true, true, int64_t(0x1fffffffffffffffull)},  // first sixteen digits
      {"g", true, false, 0},
  };
  // Decimal input saturates on overflow, while hex input stops after sixteen digits and keeps what
  // it read.
  for (const Case& c : cases) {
    // The sentinel 12345 shows that a failed read leaves the output untouched.
    int64_t v = 12345;
    EXPECT_EQ(ParseInteger(c.text, c.hex, &v), c.read) << c.text;
    EXPECT_EQ(v, c.read ? c.value : 12345) << c.text;
  }
}

TEST(NumEditMath, StepsKeepLeadingDigitsAndSaturate) {
  struct Case {
    int64_t value;
    int keep;
    int64_t step;
  } steps[] = {{12345, 2, 100}, {1500, 1, 100}, {999, 1, 10}, {5, 1, 1},        {-12345, 2, 100},
               {0, 3, 1},       {0, -2, 1},     {7, -2, 100}, {INT64_MIN, 0, 1000000000000000000}};
  // The cases fit a step of 10 to the power (digit count − keep − 1), at least 1, taken on the
  // magnitude: 12345 has 5 digits, so keep 2 gives 10², and INT64_MIN with 19 digits and keep 0
  // gives 10¹⁸.
  for (const Case& c : steps) EXPECT_EQ(LeadingDigitsStep(c.value, c.keep), c.step) << c.value;

  const Wheel wheels[] = {
      {17, 1, 10, true, 20},
      {17, -1, 10, true, 10},
      {-17, 1, 10, true, -10},
      {-17, -1, 10, true, -20},
      {20, 1, 10, true, 30},
      {17, 1, 10, false, 27},
      {17, -3, 10, false, -13},
      {INT64_MAX - 1, 1, 10, false, INT64_MAX},
      {INT64_MIN + 1, -2, 10, false, INT64_MIN},
      {0, 30000, INT64_MAX / 2, false, INT64_MAX},
  };
  CheckWheels(wheels);
}

TEST(NumEditMath, FixedPointText) {
  struct Case {
    int64_t value;
    int decimals;
    const char* text;
  } cases[] = {{12345, 2, "123.45"}, {5, 2, "0.05"},  {-5, 2, "-0.05"}, {0, 2, "0.00"},
               {42, 0, "42"},        {-42, 0, "-42"}, {INT64_MIN, 2, "-92233720368547758.08"}};
  // A value with fewer digits than decimals gets a leading "0." and zero padding, so 5 with 2
  // decimals reads "0.05".
  for (const Case& c : cases) EXPECT_STREQ(FixedPointToText(c.value, c.decimals).CStr(), c.text);
  // Decimals past the buffer's room stop at 100.
  EXPECT_EQ(FixedPointToText(1, 500).Length(), 102u);
}

TEST(NumEditMath, FixedPointReadingDiffersOnlyInTheNegativeLimit) {
  struct Case {
    const char* text;
    int decimals;
    // mirror holds the result under NegativeLimit::kMirror, which floors negatives at -INT64_MAX;
    // int64Min holds it under kInt64Min, which lets INT64_MIN through.
    int64_t mirror, int64Min;
  } cases[] = {
      {"1.5", 2, 150, 150},
      {"1.257", 2, 125, 125},
      {".5", 2, 50, 50},
      {"-2", 2, -200, -200},
      {"123.", 2, 12300, 12300},
      {"12abc", 2, 1200, 1200},
      // The last point is the decimal point; earlier ones only join digits.
      {"1.2.3", 2, 1230, 1230},
      {"12.3.456", 2, 12345, 12345},
      {".5.3", 2, 530, 530},
      {"1..2", 2, 100, 100},
      {"", 2, 0, 0},
      {"-", 2, 0, 0},
      {"+3", 0, 3, 3},
      {"999999999999999999999", 0, INT64_MAX, INT64_MAX},
      {"-9223372036854775807", 0, -INT64_MAX, -INT64_MAX},
      {"-9223372036854775808", 0, -INT64_MAX, INT64_MIN},
      {"-99999999999999999999.5", 0, -INT64_MAX, INT64_MIN},
      {"-922337203685477580.8", 1, -INT64_MAX, INT64_MIN},
      {"-92233720368547759", 2, -INT64_MAX, INT64_MIN},  // saturates while scaling
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FixedPointFromText(c.text, c.decimals, NegativeLimit::kMirror), c.mirror) << c.text;
    EXPECT_EQ(FixedPointFromText(c.text, c.decimals, NegativeLimit::kInt64Min), c.int64Min) << c.text;
  }
}

TEST(NumEditMath, ScalingRoundsHalfUpOrTruncates) {
  struct Case {
    double x;
    int decimals;
    // halfUp rounds halves toward positive infinity (-2.5 gives -2), towardZero truncates;
    // out-of-range values saturate and NaN gives 0.
    int64_t halfUp, towardZero;
  } cases[] = {
      {2.5, 0, 3, 2},
      {-2.5, 0, -2, -2},
      {-1.5, 0, -1, -1},
      {-1.6, 0, -2, -1},
      {0.29, 2, 29, 28},  // 0.29 x 100 lies just below 29
      {1.005, 3, 1005, 1004},
      {1e300, 0, INT64_MAX, INT64_MAX},
      {-1e300, 2, INT64_MIN, INT64_MIN},
      {9.3e18, 0, INT64_MAX, INT64_MAX},
      {std::nan(""), 2, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleToInt64(c.x, c.decimals, Rounding::kHalfUp), c.halfUp) << c.x;
    EXPECT_EQ(ScaleToInt64(c.x, c.decimals, Rounding::kTowardZero), c.towardZero) << c.x;
  }
}

TEST(NumEditMath, ValueListRows) {
  // Range -7..23 in steps of 2, spacing 5: rows start at ((-7 / 5) / 2) x 10 = 0 and go by 10,
  // clamped to the limits.
  struct Row {
    int row;
    int64_t value;
  } rows[] = {{0, 0}, {1, 10}, {2, 20}, {3, 23}, {-1, -7}};
  for (const Row& r : rows) EXPECT_EQ(ListRowValue(-7, 23, 2, 5, r.row), r.value) << r.row;
  // A step or spacing below 1 counts as 1.
  EXPECT_EQ(ListRowValue(0, 100, 0, -3, 4), 4);
  // Worked: INT64_MIN / 100000000 truncates to -92233720368, and times 100000000 that is
  // -9223372036800000000 for row 0; row 1 adds one spacing.
  EXPECT_EQ(ListRowValue(INT64_MIN, INT64_MAX, 1, 100000000, 1), -9223372036700000000);

  // The last row grows until its value reaches the maximum, and stops at the cap.
  EXPECT_EQ(ListLastRow(0, -7, 23, 2, 5, 1000), 3u);
  // The first argument is a row the result does not fall below (3 stays 3), yet the cap still
  // wins, as the 5000 case with cap 1000 shows.
  EXPECT_EQ(ListLastRow(3, -7, 23, 2, 5, 1000), 3u);
  EXPECT_EQ(ListLastRow(0, 0, 0, 1, 1, 1000), 0u);
  // Over the full 64-bit range the rows never reach the maximum, so the cap ends the count.
  EXPECT_EQ(ListLastRow(0, INT64_MIN, INT64_MAX, 1, 1, 1u << 20), 1u << 20);
  EXPECT_EQ(ListLastRow(5000, 0, 10, 1, 1, 1000), 1000u);

  struct Nearest {
    int64_t value;
    int row;
  } nearest[] = {{-7, 0}, {0, 1}, {5, 1}, {13, 2}, {23, 3}};
  for (const Nearest& n : nearest) EXPECT_EQ(ListRowOf(n.value, -7, 2, 5), n.row) << n.value;
}

// Near the ends of the 64-bit range every step saturates instead of wrapping (the sanitizers
// report any signed overflow on the way).
TEST(NumEditMath, ArithmeticSaturatesNearTheInt64Limits) {
  const Wheel wheels[] = {
      // The snap's first notch moves a whole step away from zero before the notch is added.
      {-9100000000000000000, 1, 1000000000000000000, true, -9000000000000000000},
      {9100000000000000000, -1, 1000000000000000000, true, 9000000000000000000},
      {-9100000000000000000, 3, 1000000000000000000, true, -7000000000000000000},
      {INT64_MIN, 1, 1000000000000000000, true, -9000000000000000000},
      {INT64_MAX, -1, 1000000000000000000, true, 9000000000000000000},
      {INT64_MIN, -1, 1000000000000000000, true, INT64_MIN},
      {INT64_MAX, 1, 1000000000000000000, true, INT64_MAX},
      {INT64_MIN, -32768, INT64_MAX, true, INT64_MIN},
      {INT64_MAX, 32767, INT64_MAX, true, INT64_MAX},
  };
  CheckWheels(wheels);

  struct Row {
    int64_t minimum, maximum, step, spacing;
    int row;
    int64_t value;
  } rows[] = {
      {0, INT64_MAX, INT64_MAX, INT64_MAX, 4, INT64_MAX},
      {0, INT64_MAX, INT64_MAX, INT64_MAX, 0x7fffffff, INT64_MAX},
      {INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX, -0x7fffffff - 1, INT64_MIN},
      {INT64_MIN, INT64_MAX, 1000000000000000000, 100000000, 2, INT64_MAX},
      {INT64_MIN, 0, 3, INT64_MAX, 1, 0},
  };
  // step × spacing here is far past int64, so row values must saturate at the limits.
  for (const Row& r : rows)
    EXPECT_EQ(ListRowValue(r.minimum, r.maximum, r.step, r.spacing, r.row), r.value) << r.row;
  EXPECT_EQ(ListLastRow(0, 0, INT64_MAX, INT64_MAX, INT64_MAX, 1000), 1u);
  // As with the small range, a starting row above the computed last row is kept.
  EXPECT_EQ(ListLastRow(5, 0, INT64_MAX, INT64_MAX, INT64_MAX, 1000), 5u);

  struct Nearest {
    int64_t value, minimum, step, spacing;
    int row;
  } nearest[] = {
      {INT64_MAX, 0, 1, INT64_MAX, 1},
      {INT64_MAX, INT64_MIN, 1, INT64_MAX, 2},
      {INT64_MAX, INT64_MIN, 1, 1, 0x7fffffff},      // beyond the rows an int can count
      {INT64_MIN, INT64_MAX, 1, 1, -0x7fffffff - 1},
      {INT64_MAX - 1, 0, INT64_MAX, INT64_MAX, 0},
  };
  // The spacing is streamed too, since several rows share one value.
  for (const Nearest& n : nearest)
    EXPECT_EQ(ListRowOf(n.value, n.minimum, n.step, n.spacing), n.row) << n.value << " " << n.spacing;
}
