// The application's scopes in a real window: the cursor read out as a sonobuoy channel, per-trace
// pens, the channel-activity bars (fed with the simulated receiver's own levels), the peak
// helpers, and the frequency and value texts.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/app_helpers.h"
#include "core/cpu_features.h"
#include "dsp/activity_spectrum.h"
#include "dsp/noise_generator.h"
#include "scopes/libscopes.h"
#include "scopes/scope_peaks.h"
#include "scopes/tests/scope_fixture.h"

namespace {

// Exercises the scope library inside a real window provided by the ScopeTest fixture. It checks
// the number-to-text formatters, the cursor read-out against a channel frequency table, per-trace
// pens, activity bars drawn from per-channel levels, and the peak-search helpers. AppScopeTest
// fills a 99-entry channel table and builds activity scopes whose plot width is fixed to the
// pixel, so bar columns can be located with XToPixel. Drawn pixels are checked by grabbing the
// painted bitmap and counting rows of the bar colour. The receiver test must acquire the FFT
// tables before evaluating levels and release them afterwards.
constexpr COLORREF kBack = 0x000000, kBar = 0x00FFFF;

// Values below one base step print with no decimals ("999 Hz", "0 B"). The base picks the divisor,
// yet 1000 at base 1024 is still expected as "1.0 kB". useG drops trailing zeros ("162.25 MHz").
// The prefix stops at T, so 2e15 Hz gives 2000 THz and INT64_MIN gives -9223372 THz.
TEST(ValueTexts, PrefixesUnitsAndDecimals) {
  struct Case {
    int64_t value;
    const char* unit;
    uint32_t base;
    int decimals, useG;
    const char* text;
  } cases[] = {
      {136000000, "Hz", 1000, 3, 0, "136.000 MHz"}, {999, "Hz", 1000, 3, 0, "999 Hz"},
      {1000, "Hz", 1000, 3, 0, "1.000 kHz"},        {-2500, "Hz", 1000, 1, 0, "-2.5 kHz"},
      {0, "B", 1024, 1, 0, "0 B"},                  {1536, "B", 1024, 1, 0, "1.5 kB"},
      {1048576, "B", 1024, 1, 0, "1.0 MB"},         {1000, "B", 1024, 1, 0, "1.0 kB"},
      {136000000, "Hz", 1000, 3, 1, "136 MHz"},     {162250000, "Hz", 1000, 3, 1, "162.25 MHz"},
      {2000000000000000LL, "Hz", 1000, 0, 0, "2000 THz"},
      {INT64_MIN, "Hz", 1000, 0, 0, "-9223372 THz"},
  };
  // Streaming the value tags a failure with the case that caused it.
  for (const Case& c : cases)
    EXPECT_STREQ(FormatWithPrefix(c.value, c.unit, c.base, c.decimals, c.useG).CStr(), c.text) << c.value;
  EXPECT_STREQ(FormatHz(162250000, 3, 0).CStr(), "162.250 MHz");
  EXPECT_STREQ(FormatHzDefault(147000000).CStr(), "147 MHz");
  EXPECT_STREQ(FormatDbm(-37).CStr(), "-37 dBm");
  EXPECT_STREQ(FormatDbm(-31).CStr(), "-31 dBm");
  TmyString text;
  // The final flag selects whether the word "Channel" leads the text.
  EXPECT_STREQ(FormatChannelText(text, 12, 162250000, true).CStr(), "Channel 12 - 162.250 MHz");
  EXPECT_STREQ(FormatChannelText(text, 99, 173500000, false).CStr(), "99 - 173.500 MHz");
  // Channel numbers are 1-based and indexes 0-based, so channel 1 maps to index 0.
  EXPECT_EQ(ChannelIndex(1), 0u);
}

// Lifts the protected CursorText into public view and inherits every LibScope constructor, so a
// test can read the cursor text directly.
class ProbeLibScope : public LibScope {
 public:
  using LibScope::CursorText;
  using LibScope::LibScope;
};

// Fixture whose table gives channel k+1 a frequency 375 kHz above channel k, starting at 136 MHz.
class AppScopeTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // Channel 1 is 136.000 MHz and channel 99 is 136000000 + 375000 × 98 = 172.750 MHz.
    for (int k = 0; k < 99; ++k) table[k] = 136000000 + 375000 * k;
  }
  // Trace pixels of a column.
  static int BarHeight(const Grab& g, int x) { return int(RowsOf(g, x, kBar).size()); }
  // An activity scope whose plot is exactly `plot` pixels wide, on the channel indexes.
  ActivityScope* MakeActivity(uint32_t plot, uint32_t traces = 1) {
    // plot + 60 is only a first guess; the frame and texts take an unknown margin that is
    // corrected below.
    auto* scope = new ActivityScope(window, 10, 10, int(plot) + 60, 220, traces);
    scope->SetFrameKind(0);
    scope->SetTextBackColour(kBack);
    scope->SetTextColour(0xFFFFFF);
    // The x range covers the channel indexes 0..98, one x step per channel.
    scope->SetRange(0, 98, 0, 0);
    for (uint32_t i = 0; i < traces; ++i) scope->SetTraceColour(i, kBar);
    scope->GetPicture();
    // The first GetPicture lays out the plot. The width is then moved by the error and laid out
    // again. For example, asking for 197 and getting a 190-pixel plot grows the window by 7.
    scope->SetSize(scope->GetWidth() + int(plot) - int(scope->GetPlotWidth()), scope->GetHeight());
    scope->GetPicture();
    EXPECT_EQ(scope->GetPlotWidth(), plot);
    return scope;
  }
  // Handed to SetChannelTable by pointer. The cursor test writes table[11] after the call and
  // expects the new frequency, so the scope reads the array in place.
  int32_t table[99];
};

TEST_F(AppScopeTest, CursorReadOutNamesTheChannel) {
  auto* scope = new ProbeLibScope(window, 10, 10, 300, 200, 1);
  scope->SetXRange(1, 99);
  scope->SetCursor(12, -60);
  // Without a table, only the bracket part of the text remains.
  EXPECT_STREQ(scope->CursorText().CStr(), " [") << "no table: the x value is not shown";
  scope->SetChannelTable(table);
  table[11] = 162250000;
  // Cursor x 12 reads table[11], the entry just rewritten to 162.25 MHz.
  EXPECT_STREQ(scope->CursorText().CStr(), "Channel 12 - 162.250 MHz [");
  // Positions that name no channel of the table are not read out as one (nor read past it).
  for (int64_t x : {int64_t(0), int64_t(100), int64_t(-5)}) {
    scope->SetCursor(x, -60);
    EXPECT_STREQ(scope->CursorText().CStr(), " [") << x;
  }
  // The second argument limits the table to 20 channels, so x 21 falls outside it.
  scope->SetChannelTable(table, 20);
  scope->SetCursor(21, -60);
  EXPECT_STREQ(scope->CursorText().CStr(), " [");
}

TEST_F(AppScopeTest, EachTraceHasAPenOfItsOwnWidth) {
  auto* scope = new LibScope(window, 10, 10, 300, 200, 2);
  auto width = [&](uint32_t i) {
    EXTLOGPEN pen = {};
    GetObjectA(scope->GetTracePen(i), sizeof pen, &pen);
    return pen.elpWidth;
  };
  EXPECT_EQ(width(0), 1u);
  // Zero and negative widths both leave the pen at width 1.
  scope->SetTraceWidth(0, 0);
  EXPECT_EQ(width(0), 1u);
  scope->SetTraceWidth(0, -3);
  EXPECT_EQ(width(0), 1u);
  scope->SetTraceWidth(1, 5);
  EXPECT_EQ(width(1), 5u);
  scope->SetTraceColour(1, 0x123456);
  EXPECT_EQ(width(1), 1u) << "a new colour resets the width";
  // AddTrace returns the new trace count.
  EXPECT_EQ(scope->AddTrace(), 3u);
  scope->SetTraceWidth(2, 4);
  // After trace 0 is deleted, the width-4 pen of the old trace 2 is found at index 1, and index 2
  // has no pen.
  EXPECT_EQ(scope->DeleteTrace(0), 1);
  EXPECT_EQ(width(1), 4u) << "pens stay index for index with the traces";
  EXPECT_EQ(scope->GetTracePen(2), nullptr);
}

// Each channel takes two points, so 99 channels need 198 pixels. A 197-pixel plot accepts 10
// channels (20 points) but rejects 99.
TEST_F(AppScopeTest, ActivityNeedsTwoPixelsPerChannel) {
  std::vector<float> levels(99, -60.f);
  ActivityScope* narrow = MakeActivity(197, 2);
  ASSERT_EQ(narrow->SetActivity(1, levels.data(), 10), 1);
  EXPECT_EQ(narrow->GetTrace(1)->pointCount, 20u);
  // A rejected call returns 0 and empties every trace, not just the one named.
  EXPECT_EQ(narrow->SetActivity(0, levels.data(), 99), 0);
  EXPECT_EQ(narrow->GetTrace(1)->pointCount, 0u) << "every trace is emptied";
  delete narrow;
  ActivityScope* wide = MakeActivity(198);
  EXPECT_EQ(wide->SetActivity(0, levels.data(), 99), 1);
  EXPECT_EQ(wide->GetTrace(0)->pointCount, 198u);
  // A zero count is accepted and leaves the trace empty.
  EXPECT_EQ(wide->SetActivity(0, levels.data(), 0), 1);
  EXPECT_EQ(wide->GetTrace(0)->pointCount, 0u);
  EXPECT_EQ(wide->SetActivity(4, levels.data(), 9), 0) << "a trace that does not exist";
}

// The simulated receiver's snapshot (its test carrier on channel 32 in noise) through the
// receiver library's own level computation: channel 32 stands highest on the scope.
TEST_F(AppScopeTest, DemoLevelsShowChannel32Highest) {
  // CPU detection and kernel selection come before fft_tables_acquire, which returns 0 on success.
  detect_cpu_features();
  select_fft_kernel();
  ASSERT_EQ(fft_tables_acquire(), 0u);
  std::vector<int16_t> snapshot(activity_snapshot_length), carrier(activity_snapshot_length);
  std::unique_ptr<noise_generator::ng> noise(noise_generator::create_for(cpu_features, 77));
  noise->fill_int16(snapshot.data(), activity_snapshot_length, 8);
  fill_test_snapshot(carrier.data(), activity_snapshot_length);
  // Adding as uint16_t wraps instead of overflowing signed arithmetic; the sum is cast back to
  // int16_t.
  for (uint32_t n = 0; n < activity_snapshot_length; ++n)
    snapshot[n] = int16_t(uint16_t(snapshot[n]) + uint16_t(carrier[n]));
  // Buffers are 32-byte aligned with _mm_malloc and must be freed with _mm_free.
  auto* work = static_cast<float*>(_mm_malloc(sizeof(float) * activity_snapshot_length, 32));
  auto* scratch = static_cast<complex_float*>(_mm_malloc(sizeof(complex_float) * activity_bins / 2, 32));
  std::vector<float> compensation(99, 0.f), levels(99), amplitude(99);
  bool ok = evaluate_activity(snapshot.data(), activity_snapshot_length, 45250000, true, 250000,
                              compensation.data(), work, scratch, levels.data(), amplitude.data());
  _mm_free(work);
  _mm_free(scratch);
  fft_tables_release();
  ASSERT_TRUE(ok);

  ActivityScope* scope = MakeActivity(300);
  scope->SetYRange(-140, 0);
  scope->GetPicture();
  ASSERT_EQ(scope->SetActivity(0, levels.data(), 99), 1);
  Grab g = GrabBitmap(scope->GetPicture());
  int best = -1, bestHeight = 0, second = 0;
  for (int i = 0; i < 99; ++i) {
    int h = BarHeight(g, scope->XToPixel(i));
    // The comma expression passes the old best height down to second before the best is replaced.
    if (h > bestHeight) second = bestHeight, bestHeight = h, best = i;
    else second = std::max(second, h);
  }
  EXPECT_EQ(best + 1, 32) << "channel number of the highest bar";
  // The highest bar must clear every other bar by more than 10 pixels.
  EXPECT_GT(bestHeight, second + 10);
  // The bar's top is the level's row.
  const int bottom = scope->GetPlotTop() + int(scope->GetPlotHeight());
  // The y range spans 140 dB over the plot height. A bar's height is (level + 140) / perPixel; for
  // example, -70 dB on a 140-row plot gives 70 rows.
  const double perPixel = 140.0 / scope->GetPlotHeight();
  EXPECT_NEAR(bestHeight, (levels[31] + 140) / perPixel, 1.5);
  EXPECT_EQ(RowsOf(g, scope->XToPixel(31), kBar).back(), bottom);
}

TEST_F(AppScopeTest, ActivityBarsAtTheirChannelsAndEdgeLevels) {
  ActivityScope* scope = MakeActivity(300);
  scope->SetYRange(-100, 0);
  scope->SetTraceWidth(0, 1);
  // -100 is the bottom of the y range, so these channels draw no bar.
  std::vector<float> levels(99, -100.f);  // at the minimum: empty
  levels[0] = -50;
  levels[98] = 40;  // above the maximum: cut at the plot's top
  levels[50] = -std::numeric_limits<float>::infinity();  // a channel without power
  levels[51] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(scope->SetActivity(0, levels.data(), 99), 1);
  Grab g = GrabBitmap(scope->GetPicture());
  const int bottom = scope->GetPlotTop() + int(scope->GetPlotHeight());
  EXPECT_EQ(scope->XToPixel(0), scope->GetPlotLeft()) << "the first channel at the range's start";
  EXPECT_EQ(scope->XToPixel(98), scope->GetPlotLeft() + 299) << "the last at its end";
  // -50 lies halfway between -100 and 0, so the bar fills about half the plot height.
  EXPECT_NEAR(BarHeight(g, scope->XToPixel(0)), scope->GetPlotHeight() / 2, 2);
  std::vector<int> top = RowsOf(g, scope->XToPixel(98), kBar);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top.front(), scope->GetPlotTop());
  EXPECT_EQ(top.back(), bottom);
  // A level at the minimum, minus infinity and NaN all draw nothing.
  for (int i : {1, 50, 51, 97}) EXPECT_EQ(BarHeight(g, scope->XToPixel(i)), 0) << i;

  // A wider pen makes wider bars.
  scope->SetTraceWidth(0, 3);
  levels.assign(99, -100.f);
  levels[3] = -20;
  scope->SetActivity(0, levels.data(), 99);
  g = GrabBitmap(scope->GetPicture());
  const int c = scope->XToPixel(3);
  int lit = 0;
  // Seven columns around the channel are scanned; a width-3 pen must light exactly three of them.
  for (int dx = -3; dx <= 3; ++dx) lit += BarHeight(g, c + dx) > 0;
  EXPECT_EQ(lit, 3);

  // One channel has no spacing to divide by: it sits at the start.
  ASSERT_EQ(scope->SetActivity(0, levels.data() + 3, 1), 1);
  // With a single channel, x spacing is not used and the point is placed at the plot's left edge.
  EXPECT_EQ(scope->GetTrace(0)->points[0].x, scope->GetPlotLeft());
}

// The bar half-width keeps the first and last bars whole inside the plot; bars in between stay
// at their channels.
TEST_F(AppScopeTest, BarHalfWidthKeepsTheEdgeBarsWhole) {
  ActivityScope* scope = MakeActivity(300);
  scope->SetYRange(-100, 0);
  scope->SetTraceWidth(0, 5);
  std::vector<float> levels(99, -100.f);  // only the first, a middle and the last bar show
  levels[0] = levels[49] = levels[98] = -20.f;
  const int left = scope->GetPlotLeft(), right = left + 299;
  auto litColumns = [&](int from, int to) {
    const Grab g = GrabBitmap(scope->GetPicture());
    int lit = 0;
    for (int x = from; x <= to; ++x) lit += BarHeight(g, x) > 0;
    return lit;
  };
  EXPECT_EQ(scope->GetBarHalfWidth(), 0);
  ASSERT_EQ(scope->SetActivity(0, levels.data(), 99), 1);
  EXPECT_EQ(scope->GetTrace(0)->points[0].x, left);
  // A width-5 bar centred on the left edge has part of its width outside the plot.
  EXPECT_LT(litColumns(left, left + 8), 5) << "without a half-width the first bar is cut";

  scope->SetBarHalfWidth(2);
  ASSERT_EQ(scope->SetActivity(0, levels.data(), 99), 1);
  const TmyScopeTrace* t = scope->GetTrace(0);
  // Points come in pairs per channel, so channel i starts at points[2 * i]. A half-width of 2
  // moves the edge bars in by 2, so left..left+4 holds the whole first bar.
  EXPECT_EQ(t->points[0].x, left + 2);
  EXPECT_EQ(t->points[1].x, left + 2);
  EXPECT_EQ(t->points[2 * 98].x, right - 2);
  EXPECT_EQ(t->points[2 * 49].x, scope->XToPixel(49)) << "a middle bar stays at its channel";
  EXPECT_EQ(litColumns(left, left + 8), 5) << "the first bar whole";
  EXPECT_EQ(litColumns(right - 8, right), 5) << "the last bar whole";

  // A negative half-width is stored as 0.
  scope->SetBarHalfWidth(-4);
  EXPECT_EQ(scope->GetBarHalfWidth(), 0);
}

// Levels arrive on the receiver library's thread while the window paints: the copy into the
// trace and the paint take turns, and the last levels are what the scope shows.
TEST_F(AppScopeTest, ActivityFromAnotherThreadWhilePainting) {
  ActivityScope* scope = MakeActivity(300);
  scope->SetYRange(-100, 0);
  std::atomic<bool> done{false};
  // The feeder rewrites levels 400 times, with shifting values between -100 and -1, while the main
  // thread paints. It then sends one final set where only channel 20 stands.
  std::thread feeder([&] {
    std::vector<float> levels(99);
    for (int round = 0; round < 400; ++round) {
      for (int i = 0; i < 99; ++i) levels[i] = float(-100 + (i * 7 + round) % 100);
      scope->SetActivity(0, levels.data(), 99);
    }
    levels.assign(99, -100.f);
    levels[20] = -10;
    scope->SetActivity(0, levels.data(), 99);
    // The atomic flag lets the paint loop see the end without a data race.
    done = true;
  });
  while (!done) {
    scope->GetPicture();
    Pump();
  }
  feeder.join();
  // Settle runs after the join, so the last SetActivity has been delivered before the bitmap is
  // grabbed.
  Settle();
  Grab g = GrabBitmap(scope->GetPicture());
  for (int i = 0; i < 99; ++i)
    EXPECT_EQ(BarHeight(g, scope->XToPixel(i)) > 0, i == 20) << i;
}

TEST_F(AppScopeTest, PeakNearAFrequency) {
  auto* scope = new LibScope(window, 10, 10, 300, 200, 1);
  // 100 values across x 100..1100 gives 10 x units per bin. For example, frequency 500 is bin (500
  // - 100) / 10 = 40.
  scope->SetXRange(100, 1100);
  scope->GetPicture();
  std::vector<float> values(100, -200.f);
  values[40] = -30;
  values[47] = -10;
  struct Case {
    uint64_t frequency;
    uint32_t window;
    bool moved;
    float level;
  } cases[] = {
      {500, 5, true, -30},     // bin 40, bins 38..42
      {550, 5, true, -10},     // bin 45, bins 43..47
      {550, 3, true, -150},    // bins 44..46: nothing above the floor
      {110, 9, true, -150},    // bin 1: the window's first steps fall before bin 0
      {1100, 5, false, 0},     // exactly at the range's end: bin 100
      {50, 5, false, 0},       // below the range
  };
  for (const Case& c : cases) {
    // Cursor x -1 marks "not moved", so cases that leave the cursor alone can be told apart.
    scope->SetCursor(-1, 99.f);
    LibScopePeakAt(scope, c.frequency, values.data(), 100, c.window);
    if (c.moved) {
      EXPECT_EQ(scope->GetCursorX(), int64_t(c.frequency));
      EXPECT_EQ(scope->GetCursorLevel(), c.level) << c.frequency;
    } else {
      EXPECT_EQ(scope->GetCursorX(), -1) << c.frequency;
    }
  }
  scope->SetCursor(-1, 99.f);
  // A null value array leaves the cursor where it was.
  TmyScopePeakAt(scope, 500, nullptr, 100, 5);
  EXPECT_EQ(scope->GetCursorX(), -1) << "no values";
  TmyScopePeakAt(scope, 500, values.data(), 100, 5);
  EXPECT_EQ(scope->GetCursorLevel(), -30.f);

  // The window is the number of values per plot pixel, rounded up, times 1.4, then truncated. For
  // example, 2w + 1 values give 3 per pixel, which gives 4.2, which gives 4.
  const uint32_t w = scope->GetPlotWidth();
  EXPECT_EQ(LibScopePeakWindow(scope, 3 * w), 4u);      // 3 x 1.4 = 4.2
  EXPECT_EQ(LibScopePeakWindow(scope, 2 * w + 1), 4u);  // ceil 3
  EXPECT_EQ(TmyScopePeakWindow(scope, 5 * w), 7u);
  EXPECT_EQ(TmyScopePeakWindow(scope, w / 2), 1u);      // ceil 1 x 1.4
}

}  // namespace
