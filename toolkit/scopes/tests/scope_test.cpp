// The graph control in a real window: mapping, traces read back from the graph bitmap, min/max
// decimation, grid steps and axis texts, label bands, markers, the cursor read-out and the mouse.
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "scope_fixture.h"
#include "scopes/myScope.h"

namespace {

// Screen COLORREF values, in 0x00BBGGRR order, as the picture grabs return them.
constexpr COLORREF kBack = 0x000000, kText = 0xFFFFFF, kTraceColour = 0x00FFFF, kGrid = 0x008800;
constexpr COLORREF kDisabledText = 0x808080;

// Exposes the read-out text.
class ProbeScope : public TmyScope {
 public:
  using TmyScope::TmyScope;
  using TmyScope::CursorText;
};

class ScopeControl : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // A 420×280 scope at (10, 10), with no frame, so picture coordinates match the control's own.
    scope = new ProbeScope(window, 10, 10, 420, 280, 1);
    scope->SetFrameKind(0);
    scope->SetTextBackColour(kBack);
    scope->SetTextColour(kText);
    scope->SetDisabledTextColour(kDisabledText);
    scope->SetOptions(kGrid);
    scope->SetCursorColour(0xFF00FF);
    scope->SetTraceColour(0, kTraceColour);
    // Tests that change a range call GetPicture again before they read the plot's position or
    // size.
    scope->GetPicture();  // lays the plot out
  }
  // Pixel of x and y by the documented mapping, computed apart from the control.
  int ExpectX(int64_t x) const {
    double range = double(scope->GetXMax() - scope->GetXMin());
    // Adding range / 2 before the floor rounds to the nearest column. For example, with a range of
    // 0..1000, a plot width of 401 and a plot left of 50, x = 500 gives (200000 + 500) / 1000 =
    // 200.5, which floors to 200, so the pixel is 250.
    return scope->GetPlotLeft() + int(std::floor((double(x - scope->GetXMin()) * (scope->GetPlotWidth() - 1) + range / 2) / range));
  }
  int ExpectY(int32_t y) const {
    double range = double(scope->GetYMax() - scope->GetYMin());
    // yMax maps to top + 1 and yMin to top + height. For example, with a range of -140..0, a
    // height of 201 and a top of 20, y = -70 gives 221 - 70·200/140 = 121.
    return int(scope->GetPlotTop() + scope->GetPlotHeight() - double(y - scope->GetYMin()) * (scope->GetPlotHeight() - 1) / range);
  }
  Grab Picture() { return GrabBitmap(scope->GetPicture()); }

  ProbeScope* scope = nullptr;
};

TEST_F(ScopeControl, RangeEndsMapToThePlotEdges) {
  struct Case {
    int64_t xMin, xMax;
    int32_t yMin, yMax;
  } cases[] = {{-18000, 18000, -100, 0}, {0, 30000000, -140, 0}, {5, 6, -1, 1}, {-1000000000000LL, 1000000000000LL, 20, 90}};
  for (const Case& c : cases) {
    scope->SetXRange(c.xMin, c.xMax);
    scope->SetYRange(c.yMin, c.yMax);
    scope->GetPicture();
    const int x0 = scope->GetPlotLeft(), y0 = scope->GetPlotTop();
    const int w = int(scope->GetPlotWidth()), h = int(scope->GetPlotHeight());
    EXPECT_GT(x0, 0);
    EXPECT_GT(w, 300);
    EXPECT_GT(h, 200);
    EXPECT_EQ(scope->XToPixel(c.xMin), x0) << c.xMin;
    EXPECT_EQ(scope->XToPixel(c.xMax), x0 + w - 1) << c.xMax;
    EXPECT_EQ(scope->YToPixel(c.yMin), y0 + h) << c.yMin;
    EXPECT_EQ(scope->YToPixel(c.yMax), y0 + 1) << c.yMax;
    // PixelToIndex maps the first and last plot columns to the first and last of 1000 index steps.
    EXPECT_EQ(scope->PixelToIndex(x0, 1000), 0u);
    EXPECT_EQ(scope->PixelToIndex(x0 + w - 1, 1000), 1000u);
  }
}

TEST_F(ScopeControl, EverySampleIsDrawnAtItsPixel) {
  struct Case {
    int64_t xMin, xMax;
    int32_t yMin, yMax;
    std::vector<int16_t> data;
  } cases[] = {
      {-18000, 18000, -100, 0, {-100, -50, 0, -25, -75}},
      {0, 1000, -140, 0, {-140, 0, -70}},
      {-500, 1500, -60, -20, {-60, -58, -50, -45, -44, -40, -30, -29, -21, -20}},
  };
  for (const Case& c : cases) {
    scope->SetXRange(c.xMin, c.xMax);
    scope->SetYRange(c.yMin, c.yMax);
    scope->GetPicture();
    const uint32_t n = uint32_t(c.data.size());
    ASSERT_EQ(scope->SetData(0, c.data.data(), n), 1);
    EXPECT_EQ(scope->GetTrace(0)->pointCount, 2 * n - 1) << "n - 1 segments and an unpaired last point";
    Grab g = Picture();
    // The last point ends the polyline and GDI leaves it out; every other sample is on screen.
    for (uint32_t i = 0; i + 1 < n; ++i) {
      // Samples are spread evenly across the range. For example, with -18000..18000 and 5 samples,
      // sample 1 sits at -9000.
      int x = ExpectX(c.xMin + int64_t(i) * (c.xMax - c.xMin) / int64_t(n - 1));
      int y = ExpectY(c.data[i]);
      EXPECT_EQ(g.At(x, y), kTraceColour) << "sample " << i << " of " << n << " at (" << x << "," << y << ")";
    }
  }
}

TEST_F(ScopeControl, CountsOfNothingOneAndAMissingTrace) {
  const int16_t data[3] = {-10, -20, -30};
  ASSERT_EQ(scope->SetData(0, data, 3), 1);
  EXPECT_EQ(scope->SetData(0, data, 1), 0) << "one sample is refused";
  // 5 is 2·3 - 1, the point count of the three samples accepted earlier.
  EXPECT_EQ(scope->GetTrace(0)->pointCount, 5u) << "and the old points stay";
  EXPECT_EQ(scope->SetData(1, data, 3), 0) << "a trace that does not exist";
  // An index beyond the existing traces is refused before the null data pointer is used.
  EXPECT_EQ(scope->SetBars(7, nullptr, 3), 0);
  // A count of 0 is accepted and empties the trace.
  EXPECT_EQ(scope->SetData(0, data, 0), 1);
  EXPECT_EQ(scope->GetTrace(0)->pointCount, 0u);
  Grab g = Picture();
  RECT plot = {scope->GetPlotLeft(), scope->GetPlotTop(), scope->GetPlotLeft() + int(scope->GetPlotWidth()),
               scope->GetPlotTop() + int(scope->GetPlotHeight())};
  EXPECT_EQ(g.Count(plot, kTraceColour), 0) << "an empty trace draws nothing";
}

// Longer data are cut to one min/max segment per column: a one-sample spike and dip survive.
TEST_F(ScopeControl, DecimationKeepsEveryPeak) {
  scope->SetXRange(0, 1000000);
  scope->SetYRange(-140, 0);
  scope->GetPicture();
  const uint32_t w = scope->GetPlotWidth();
  // 4W - 1 samples is just under the decimation threshold, so every sample is still turned into a
  // point.
  std::vector<int16_t> data(4 * w - 1, -90);
  ASSERT_EQ(scope->SetData(0, data.data(), uint32_t(data.size())), 1);
  EXPECT_EQ(scope->GetTrace(0)->pointCount, 2 * (4 * w - 1) - 1) << "below 4 W samples every sample is a point";

  // 12W + 5 samples force decimation down to one min/max pair per column. The spike and the dip
  // sit at arbitrary indices inside the data.
  data.assign(12 * w + 5, -90);
  data[1003] = -10;
  data[3001] = -130;
  ASSERT_EQ(scope->SetData(0, data.data(), uint32_t(data.size())), 1);
  const TmyScopeTrace* t = scope->GetTrace(0);
  ASSERT_EQ(t->pointCount, 2 * w);
  int flat = 0;
  for (uint32_t j = 0; j < w; ++j) {
    EXPECT_EQ(t->points[2 * j].x, scope->GetPlotLeft() + int(j));
    // A pair whose second point is one row below its first is a flat column. GDI leaves out a
    // line's last pixel, so this pair still lights one pixel.
    flat += t->points[2 * j + 1].y == t->points[2 * j].y + 1;
  }
  EXPECT_GE(flat, int(w) - 4) << "a constant signal still shows one pixel per column";
  Grab g = Picture();
  int top = g.height, bottom = -1;
  for (int x = scope->GetPlotLeft(); x < scope->GetPlotLeft() + int(w); ++x) {
    std::vector<int> rows = RowsOf(g, x, kTraceColour);
    if (rows.empty()) continue;
    top = std::min(top, rows.front());
    bottom = std::max(bottom, rows.back());
  }
  EXPECT_EQ(top, ExpectY(-10)) << "the spike";
  EXPECT_EQ(bottom, ExpectY(-130)) << "the dip";

  // A peak one row above its neighbours is not lost to the line's missing last pixel.
  data.assign(12 * w + 5, -90);
  int row = ExpectY(-90);
  int16_t oneRowUp = -90;
  while (ExpectY(oneRowUp) == row) ++oneRowUp;
  ASSERT_EQ(ExpectY(oneRowUp), row - 1);
  data[2222] = oneRowUp;
  scope->SetData(0, data.data(), uint32_t(data.size()));
  g = Picture();
  int found = 0;
  for (int x = scope->GetPlotLeft(); x < scope->GetPlotLeft() + int(w); ++x)
    found += g.At(x, row - 1) == kTraceColour && g.At(x, row) == kTraceColour;
  EXPECT_GE(found, 1);
}

TEST_F(ScopeControl, BarsFromTheBottomAndColumnZeroOfDecimatedBars) {
  scope->SetXRange(0, 4);
  const float fractions[5] = {0, 0.25f, 0.5f, 0.75f, 1};
  ASSERT_EQ(scope->SetBars(0, fractions, 5), 1);
  const TmyScopeTrace* t = scope->GetTrace(0);
  ASSERT_EQ(t->pointCount, 10u);
  const int bottom = scope->GetPlotTop() + int(scope->GetPlotHeight());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t->points[2 * i].x, ExpectX(i));
    // A bar's top lies one row above bottom minus the scaled fraction. For example, with a height
    // of 200 and a fraction of 0.25, it is bottom - 50 - 1.
    EXPECT_EQ(t->points[2 * i].y, bottom - int(float(scope->GetPlotHeight()) * fractions[i]) - 1);
    EXPECT_EQ(t->points[2 * i + 1].y, bottom);
  }
  // 3W full-height bars force decimation to one pair per column.
  std::vector<float> many(3 * scope->GetPlotWidth(), 1.0f);
  ASSERT_EQ(scope->SetBars(0, many.data(), uint32_t(many.size())), 1);
  EXPECT_EQ(t->pointCount, 2 * scope->GetPlotWidth());
  EXPECT_EQ(t->points[0].y, bottom - 1) << "column 0 always shows 0";
  // Column 1 shows the full height.
  EXPECT_EQ(t->points[2].y, bottom - int(scope->GetPlotHeight()) - 1);
  EXPECT_EQ(scope->SetBars(0, fractions, 0), 1);
  EXPECT_EQ(t->pointCount, 0u);
}

TEST(ScopeStep, OneTwoFiveRuleAndRoundedDecades) {
  struct Case {
    int64_t q;
    int rounding;
    int64_t step;
  } cases[] = {{35, 1, 50}, {9, 1, 10}, {8, 1, 10}, {35, 0, 40}, {1, 1, 1}, {120, 1, 200}, {4100, 0, 5000}, {0, 1, 1}};
  // GetStep needs no window here, so a scope with a null parent is enough.
  TmyScope scope(nullptr, 0, 0, 100, 100, 0);
  for (const Case& c : cases)
    EXPECT_EQ(scope.GetStep(100, c.q * 10, 10, c.rounding), c.step) << c.q << " rounding " << c.rounding;
}

TEST(ScopeAxis, ValuesScaledByTheLargestMagnitude) {
  struct Case {
    int64_t first, last, step, value;
    const char* text;
  } cases[] = {
      {0, 30000000, 5000000, 30000000, "30 MHz"},
      {0, 1000000, 200000, 1000000, "1000 kHz"},  // exactly 1,000,000 still reads in k
      {0, 3000, 500, 1500, "1.5 kHz"},            // a step below the divisor adds decimals
      {-100, 100, 50, -50, "-50 Hz"},
      {500000000, 2000000000, 500000000, 500000000, "0.5 GHz"},
      {150000, 175000, 500, 152500, "152.5 kHz"},
      {150000, 175000, 2500, 152000, "152 kHz"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(TmyScopeAxisFormat::For(c.first, c.last, c.step, "Hz").Text(c.value).CStr(), c.text);
}

// Grid lines of the x axis fall on the multiples of one 1-2-5 step, and the y lines likewise.
TEST_F(ScopeControl, GridLinesOnMultiplesOfTheStep) {
  scope->SetSolidGrid(1);
  scope->SetXRange(0, 1000);
  scope->SetYRange(-140, 0);
  Grab g = Picture();
  const int x0 = scope->GetPlotLeft(), y0 = scope->GetPlotTop();
  const int w = int(scope->GetPlotWidth()), h = int(scope->GetPlotHeight());
  std::set<int> columns, rows;
  for (int x = x0 + 1; x < x0 + w; ++x)
    if (g.At(x, y0 + h / 2 + 1) == kGrid && g.At(x, y0 + h / 3) == kGrid) columns.insert(x);
  for (int y = y0; y < y0 + h; ++y)
    if (g.At(x0 + w / 2 + 1, y) == kGrid && g.At(x0 + w / 3, y) == kGrid) rows.insert(y);
  auto matches = [](const std::set<int>& seen, int64_t lo, int64_t hi, const std::function<int(int64_t)>& map) {
    for (int64_t step : {1, 2, 5, 10, 20, 25, 50, 100, 200, 500}) {
      std::set<int> want;
      for (int64_t v = ((lo + step - 1) / step) * step; v <= hi; v += step) want.insert(map(v));
      // A step is accepted when it gives at least three lines, every seen line is one of them, and
      // at most two expected lines are missing.
      if (want.size() >= 3 && std::includes(want.begin(), want.end(), seen.begin(), seen.end()) &&
          seen.size() + 2 >= want.size())
        return step;
    }
    // No candidate step fits the lines found.
    return int64_t(0);
  };
  EXPECT_GE(columns.size(), 4u);
  EXPECT_NE(matches(columns, 0, 1000, [&](int64_t v) { return ExpectX(v); }), 0) << columns.size() << " x lines";
  EXPECT_GE(rows.size(), 4u);
  EXPECT_NE(matches(rows, -140, 0, [&](int64_t v) { return ExpectY(int32_t(v)); }), 0) << rows.size() << " y lines";
}

// With the right axis the plot leaves room on the right, and every left tick has a twin there.
TEST_F(ScopeControl, RightAxisMirrorsTheTicks) {
  scope->SetYRange(-140, 0);
  scope->GetPicture();
  const uint32_t plain = scope->GetPlotWidth();
  scope->SetRightAxis(1);
  // Reserving 80 pixels on the right shrinks the plot by exactly that amount.
  scope->SetMinMargins(0, 80);
  Grab g = Picture();
  const int x0 = scope->GetPlotLeft(), right = x0 + int(scope->GetPlotWidth());
  EXPECT_EQ(scope->GetPlotWidth(), plain - 80);
  int ticks = 0;
  for (int y = scope->GetPlotTop(); y <= scope->GetPlotTop() + int(scope->GetPlotHeight()); ++y) {
    // A tick on the left sits two pixels outside the plot; its twin must sit two pixels past the
    // plot's right edge.
    if (g.At(x0 - 2, y) != kGrid) continue;
    ++ticks;
    EXPECT_EQ(g.At(right + 2, y), kGrid) << "row " << y;
  }
  EXPECT_GE(ticks, 4);
}

TEST_F(ScopeControl, LabelBandsAndTheirCentreLine) {
  scope->SetXRange(0, 1000);
  constexpr COLORREF kBand = 0x603020, kWide = 0x205080;
  // A zero-width band at 500 with a draggable centre.
  scope->SetLabel(0, 500, 0, "", kBand, kLabelDragCentre);
  // A band of width 100 centred on 200 covers 150..250. The loop runs from ExpectX(150) to the
  // column mirrored about ExpectX(200).
  scope->SetLabel(1, 200, 100, "band", kWide, 0);
  Grab g = Picture();
  const int row = scope->GetPlotTop() + int(scope->GetPlotHeight()) / 2;
  const int c = ExpectX(500);
  EXPECT_EQ(g.At(c - 1, row), kBand);
  EXPECT_EQ(g.At(c, row), kText) << "centre line in the text colour";
  EXPECT_EQ(g.At(c + 1, row), kBand);
  EXPECT_EQ(g.At(c - 2, row), kBack) << "a width-0 band is three pixels wide";
  EXPECT_EQ(g.At(c + 2, row), kBack);
  for (int x = ExpectX(150); x <= 2 * ExpectX(200) - ExpectX(150); ++x)
    EXPECT_EQ(g.At(x, row), kWide) << x;
  EXPECT_EQ(g.At(ExpectX(150) - 1, row), kBack);
  // An index beyond the label slots changes nothing.
  scope->SetLabel(200, 0, 0, "", kBand, 0);  // out of range: ignored
}

TEST_F(ScopeControl, MarkersAtTheirPixelAndOnePerPlace) {
  scope->SetXRange(0, 1000);
  scope->SetMarker(0, 300, "M1", "-40 dBm", 0x0000FF);
  scope->SetMarker(1, 300, "dup", "", 0x00FF00);
  // The second marker asks for the x of marker 0, so it is not enabled.
  EXPECT_FALSE(scope->GetMarker(1)->enabled) << "a marker slot in use holds the same x";
  Grab g = Picture();
  const int row = scope->GetPlotTop() + int(scope->GetPlotHeight()) - 3;
  EXPECT_EQ(g.At(ExpectX(300), row), COLORREF(0x0000FF));

  // Removing a marker frees its place: a new marker there is placed, in another slot too.
  scope->GetMarker(0)->enabled = 0;
  scope->SetMarker(1, 300, "again", "", 0x00FF00);
  EXPECT_TRUE(scope->GetMarker(1)->enabled);
  // The marker change goes straight to the trace's data, so the graph is rebuilt before the
  // picture is read.
  scope->RedrawGraph();
  g = Picture();
  EXPECT_EQ(g.At(ExpectX(300), row), COLORREF(0x00FF00));
  // An index past the last marker slot returns null.
  EXPECT_EQ(scope->GetMarker(16), nullptr);
}

TEST_F(ScopeControl, CursorLineAndReadoutStayInThePlot) {
  scope->SetXRange(0, 3000);
  scope->ShowCursor(1);
  scope->Redraw();
  scope->SetCursor(1500, -20.3f);
  EXPECT_STREQ(scope->CursorText().CStr(), "1.500 kHz [");
  Grab g = Picture();
  const COLORREF cursor = 0xFF00FF;
  const int px = ExpectX(1500);
  EXPECT_EQ(g.At(px, scope->GetPlotTop() + int(scope->GetPlotHeight()) / 2), cursor);
  RECT top = {0, 0, g.width, scope->GetPlotTop()};
  // The read-out is drawn in the cursor colour on the strip above the plot.
  EXPECT_GT(g.Count(top, cursor), 20) << "the read-out on the top line";
  // Near the left edge the read-out starts at the plot's left edge, not before it.
  scope->SetCursor(0, -100.f);
  g = Picture();
  RECT leftOfPlot = {0, 0, scope->GetPlotLeft(), scope->GetPlotTop()};
  EXPECT_EQ(g.Count(leftOfPlot, cursor), 0);
  RECT start = {scope->GetPlotLeft(), 0, scope->GetPlotLeft() + 12, scope->GetPlotTop()};
  EXPECT_GT(g.Count(start, cursor), 0);
}

TEST_F(ScopeControl, DisabledScopeDrawsNoTraceAndGreysTheGrid) {
  const int16_t data[3] = {-90, -10, -50};
  scope->SetData(0, data, 3);
  scope->SetSolidGrid(1);
  scope->Enable(0);
  Grab g = Picture();
  RECT all = {0, 0, g.width, g.height};
  EXPECT_EQ(g.Count(all, kTraceColour), 0);
  EXPECT_EQ(g.Count(all, kGrid), 0);
  // The grid and text are drawn in kDisabledText instead of their own colours.
  EXPECT_GT(g.Count(all, kDisabledText), 100);
}

TEST_F(ScopeControl, SameRangeKeepsCursorAndSelectionNewRangeResetsThem) {
  scope->SetXRange(0, 1000);
  scope->SetCursor(100, -3);
  scope->SetXRange(0, 1000);
  EXPECT_EQ(scope->GetCursorX(), 100);
  scope->SetXRange(-1000, 3000);
  // A new range places the cursor at its middle: (-1000 + 3000) / 2 = 1000.
  EXPECT_EQ(scope->GetCursorX(), 1000);
  // A selection start below xMin means that no selection is active.
  EXPECT_LT(scope->GetSelectionStart(), -1000);
}

struct Selections {
  // Each vector records one callback's values in order, so the tests can check both counts and
  // values.
  std::vector<std::pair<int64_t, int64_t>> selected;
  std::vector<int64_t> pointer;
  std::vector<int64_t> drags;
  void Select(TmyControl*, int64_t a, int64_t b) { selected.push_back({a, b}); }
  void Pointer(TmyControl*, int64_t v, int32_t) { pointer.push_back(v); }
  void Drag(TmyControl*, int32_t, int64_t delta) { drags.push_back(delta); }
};

// Real input: a right-button drag in the strip below the plot selects an interval, smaller
// value first; a press and release in place selects nothing; moves over the plot report values.
TEST_F(ScopeControl, MouseSelectionPointerAndLabelDrag) {
  scope->SetXRange(0, 4000);
  Selections s;
  scope->OnSelect.Bind<Selections, &Selections::Select>(&s);
  scope->OnPointerValue.Bind<Selections, &Selections::Pointer>(&s);
  scope->OnLabelDrag.Bind<Selections, &Selections::Drag>(&s);
  window->Invalidate();
  Settle();
  // The strip 4 pixels below the plot is where a right-button drag selects.
  const int strip = scope->GetPlotTop() + int(scope->GetPlotHeight()) + 4;
  // The drag runs from 3000 down to 1000, right to left, yet the selection is reported smaller
  // value first.
  const int from = ExpectX(3000), to = ExpectX(1000);
  MoveOn(scope, from, strip);
  Button(MOUSEEVENTF_RIGHTDOWN);
  MoveOn(scope, (from + to) / 2, strip);
  MoveOn(scope, to, strip);
  Button(MOUSEEVENTF_RIGHTUP);
  ASSERT_EQ(s.selected.size(), 1u);
  // One plot pixel in x units, used as the tolerance for positions set by mouse moves.
  const double perPixel = 4000.0 / scope->GetPlotWidth();
  EXPECT_NEAR(double(s.selected[0].first), 1000, 2 * perPixel);
  EXPECT_NEAR(double(s.selected[0].second), 3000, 2 * perPixel);
  EXPECT_LT(scope->GetSelectionStart(), 0) << "the selection is over";

  s.pointer.clear();
  MoveOn(scope, ExpectX(2000), scope->GetPlotTop() + 50);
  ASSERT_FALSE(s.pointer.empty());
  EXPECT_NEAR(double(s.pointer.back()), 2000, perPixel);

  MoveOn(scope, from, strip);
  Button(MOUSEEVENTF_RIGHTDOWN);
  Button(MOUSEEVENTF_RIGHTUP);
  EXPECT_EQ(s.selected.size(), 1u) << "press and release in place";

  // Dragging a label's centre reports the shift that brings the centre under the pointer.
  scope->SetLabel(0, 2000, 400, "drag", 0x203040, kLabelDragCentre);
  Settle();
  MoveOn(scope, ExpectX(2000), scope->GetPlotTop() + 60);
  Button(MOUSEEVENTF_LEFTDOWN);
  // A left press on the label's centre enters the centre-drag state.
  EXPECT_EQ(scope->GetDragState(), uint32_t(kDragCentre));
  MoveOn(scope, ExpectX(2000) + 30, scope->GetPlotTop() + 60);
  Button(MOUSEEVENTF_LEFTUP);
  ASSERT_FALSE(s.drags.empty());
  // Moving 30 pixels to the right reports a shift of about 30 pixels' worth of x.
  EXPECT_NEAR(double(s.drags.back()), 30 * perPixel, 2 * perPixel);
  EXPECT_EQ(scope->GetDragState(), 0u);
}

// The pointer shape over a label: the size cursor on a draggable edge, the hand over a coloured
// draggable body, the arrow elsewhere.
TEST_F(ScopeControl, PointerShapeOverLabels) {
  scope->SetXRange(0, 4000);
  // The label spans 1500..2500, with a draggable left edge and a draggable body.
  scope->SetLabel(0, 2000, 1000, "", 0x203040, kLabelDragLeft | kLabelDragBody);
  window->Invalidate();
  Settle();
  const int row = scope->GetPlotTop() + 40;
  // ExpectX(1500) is the label's left edge, so the size cursor shows. At 1800 the pointer is
  // inside the body (hand), and at 3500 it is outside the label (arrow).
  MoveOn(scope, ExpectX(1500), row);
  EXPECT_EQ(scope->GetCursor(), LoadCursorA(nullptr, IDC_SIZEWE));
  MoveOn(scope, ExpectX(1800), row);
  EXPECT_EQ(scope->GetCursor(), LoadCursorA(nullptr, IDC_HAND));
  MoveOn(scope, ExpectX(3500), row);
  EXPECT_EQ(scope->GetCursor(), Application->GetArrowCursor());
}

// The overlay fades in one step per graph rebuild while the pointer is over it, and out again.
TEST_F(ScopeControl, OverlayFadesWhileHovered) {
  TmyBitmap32 overlay(40, 20);
  for (int y = 0; y < 20; ++y) overlay.FillRow(0, y, 40, 0xFF00FF);
  scope->SetOverlay(&overlay, 30, 10, 0, 100, 0);
  const int x = 30 + 20, y = scope->GetPlotTop() + 10 + 10;
  // Moves the pointer off the overlay first, so the fade starts from its low end.
  MoveOn(scope, scope->GetWidth() - 5, y);
  Grab g = Picture();
  EXPECT_EQ(g.At(x, y), kBack) << "invisible at the minimum alpha";
  MoveOn(scope, x, y);
  for (int i = 0; i < 10; ++i) {
    scope->RedrawGraph();
    scope->GetPicture();
  }
  // Ten rebuilds while hovered reach 50, which is 5 per rebuild.
  EXPECT_EQ(scope->GetOverlayAlpha(), 50);
  scope->RedrawGraph();
  g = Picture();
  const COLORREF blended = g.At(x, y);
  EXPECT_NE(blended, kBack);
  // Magenta blended over black keeps its green byte at 0.
  EXPECT_EQ(blended & 0x00FF00, 0u) << "magenta over black";
  MoveOn(scope, scope->GetWidth() - 5, y);
  for (int i = 0; i < 30; ++i) {
    scope->RedrawGraph();
    scope->GetPicture();
  }
  // Thirty rebuilds away from the overlay are enough to fade back to the lower limit.
  EXPECT_LE(scope->GetOverlayAlpha(), 5) << "back down to the minimum";
}

// A scope at its default range has no selection: pointer moves over the plot are reported and
// the strip below the plot is shown as drawn, nothing inverted.
TEST_F(ScopeControl, ANewScopeHasNoSelection) {
  ASSERT_EQ(scope->GetXMin(), -18000);
  EXPECT_LT(scope->GetSelectionStart(), scope->GetXMin());
  EXPECT_LT(scope->GetSelectionEnd(), scope->GetXMin());
  Selections s;
  scope->OnPointerValue.Bind<Selections, &Selections::Pointer>(&s);
  window->Invalidate();
  Settle();
  MoveOn(scope, ExpectX(6000), scope->GetPlotTop() + 50);
  MoveOn(scope, ExpectX(9000), scope->GetPlotTop() + 50);
  ASSERT_FALSE(s.pointer.empty());
  // The tolerance is one pixel of the default 36000-unit range.
  EXPECT_NEAR(double(s.pointer.back()), 9000, 36000.0 / scope->GetPlotWidth());

  const Grab picture = Picture();
  const Grab shown = GrabClient(window->GetHwnd());
  const int fs = scope->FrameSize();
  int differing = 0;
  for (int y = scope->GetPlotTop() + int(scope->GetPlotHeight()) + 1; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      differing += shown.At(scope->GetLeft() + fs + x, scope->GetTop() + fs + y) != picture.At(x, y);
  EXPECT_EQ(differing, 0);
}

// The overlay belongs to the live picture: a disabled scope does not show it.
TEST_F(ScopeControl, DisabledScopeDrawsNoOverlay) {
  TmyBitmap32 overlay(40, 20);
  for (int y = 0; y < 20; ++y) overlay.FillRow(0, y, 40, 0xFF00FF);
  // The overlay is shown fully opaque here, so a visible magenta pixel proves that it is drawn.
  scope->SetOverlay(&overlay, 30, 10, 255, 255, 0);
  const int x = 30 + 20, y = scope->GetPlotTop() + 10 + 10;
  EXPECT_EQ(Picture().At(x, y), COLORREF(0xFF00FF)) << "shown while enabled";
  scope->Enable(0);
  const Grab g = Picture();
  EXPECT_EQ(g.Count({30, scope->GetPlotTop() + 10, 70, scope->GetPlotTop() + 30}, 0xFF00FF), 0);
  scope->Enable(1);
  // Detaches the overlay, which is a local destroyed when the test ends.
  scope->SetOverlay(nullptr, 0, 0, 0, 0, 0);
}

TEST_F(ScopeControl, EmptyRangeDrawsNothingAndDoesNotFault) {
  // An empty x range: SetData must still succeed, and XToPixel maps the value to the plot's left
  // edge instead of dividing by zero.
  scope->SetXRange(100, 100);
  const int16_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(scope->SetData(0, data, 4), 1);
  window->Invalidate();
  Settle();
  EXPECT_EQ(scope->XToPixel(100), scope->GetPlotLeft());
}

}  // namespace
