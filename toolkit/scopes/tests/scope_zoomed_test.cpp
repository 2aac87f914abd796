// The zoomed scope: zoom and scroll positions against the visible range both ways, the data
// window, the two data forms and rendering into a bitmap.
#include <algorithm>
#include <cmath>

#include "scope_fixture.h"
#include "scopes/myScopeZoomed.h"

namespace {

// The tests find the trace by scanning a grabbed bitmap for kTraceColour, so it has to differ from
// the background kBack and from the white text.
constexpr COLORREF kBack = 0x000000, kTraceColour = 0x00FFFF;

// Each test gets a new single-trace TmyScopeZoomed in the fixture's window. SetUp invalidates and
// settles the window, so the first paint is over before a test reads positions or grabs pixels.
class ZoomedTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    scope = new TmyScopeZoomed(window, 10, 10, 420, 280, 1);
    scope->SetFrameKind(0);
    scope->SetTextBackColour(kBack);
    scope->SetTextColour(0xFFFFFF);
    scope->SetTraceColour(0, kTraceColour);
    window->Invalidate();
    Settle();
  }
  int64_t W() const { return scope->GetPlotWidth(); }
  // The share of the x range one plot pixel covers at the current zoom; the position checks use it
  // as their tolerance. A 400-pixel plot at zoom 2 over 0..30000000 gives 30000000 / 400 / 2 =
  // 37500.
  double Pixel() const { return double(scope->GetXMax() - scope->GetXMin()) / double(W()) / scope->GetZoomX(); }
  Grab Picture() { return GrabBitmap(scope->GetPicture()); }
  bool Hidden(TmyControl* c) const { return c->TestState(kStateHidden) != 0; }

  TmyScopeZoomed* scope = nullptr;
};

// The qualified TmyScope calls read the y range that is shown, as distinct from any bounds the
// zoomed class keeps itself.
TEST_F(ZoomedTest, StartsOnTheWholeRangeWithBothBarsHidden) {
  EXPECT_EQ(scope->GetViewXMin(), 0);
  EXPECT_EQ(scope->GetViewXMax(), 30000000);
  EXPECT_EQ(scope->TmyScope::GetYMin(), -140);
  EXPECT_EQ(scope->TmyScope::GetYMax(), 0);
  EXPECT_TRUE(Hidden(scope->GetHorizontalBar()));
  EXPECT_TRUE(Hidden(scope->GetVerticalBar()));
  EXPECT_EQ(scope->GetPositionFraction(), 0.5);
}

// Position -> view and view centre -> position.
struct ViewChanges {
  int count = 0;
  // Bound to OnViewChange, so the test can see that a zoom change fires the event.
  void Changed(TmyControl*) { ++count; }
};

// At zoom 2 the bar spans 2 W with a page of W, so position p starts the view at p / (2 W) of the
// range. W / 2 gives 7500000..22500000, and W gives the right half.
TEST_F(ZoomedTest, HorizontalZoomAndScrollMapToTheFullRange) {
  ViewChanges changes;
  scope->OnViewChange.Bind<ViewChanges, &ViewChanges::Changed>(&changes);
  scope->SetZoomX(2);
  EXPECT_GT(changes.count, 0);
  EXPECT_FALSE(Hidden(scope->GetHorizontalBar()));
  Tmy_ScrollBar* bar = scope->GetHorizontalBar();
  EXPECT_EQ(bar->GetMaximum(), 2 * W());
  EXPECT_EQ(bar->GetPageSize(), W());
  scope->SetHScrollPosition(int32_t(W() / 2));
  EXPECT_NEAR(double(scope->GetViewXMin()), 7500000, Pixel());
  EXPECT_NEAR(double(scope->GetViewXMax()), 22500000, Pixel());
  scope->SetHScrollPosition(int32_t(W()));
  EXPECT_NEAR(double(scope->GetViewXMin()), 15000000, Pixel());
  EXPECT_EQ(scope->GetViewXMax(), 30000000);
  scope->SetHScrollPosition(int32_t(5 * W()));  // clamped by the bar
  EXPECT_EQ(scope->GetViewXMax(), 30000000);

  // At zoom 8 the view spans 3750000, and each centre lies at least half a span from either end,
  // so CentreOn has no clamping to do.
  scope->SetZoomX(8);
  for (int64_t x : {int64_t(4000000), int64_t(15000000), int64_t(21234567)}) {
    scope->CentreOn(x);
    EXPECT_NEAR(double(scope->GetViewXMin() + scope->GetViewXMax()) / 2, double(x), 2 * Pixel()) << x;
    EXPECT_NEAR(double(scope->GetViewXMax() - scope->GetViewXMin()), 30000000.0 / 8, 2 * Pixel());
  }
  // The view follows the bar's position as the user drags it too.
  bar->SetPosition(0);
  EXPECT_EQ(scope->GetViewXMin(), 0);

  // A zoom below 1 is raised to 1, which hides the bar and brings back the whole range.
  scope->SetZoomX(0.5f);
  EXPECT_EQ(scope->GetZoomX(), 1.f) << "below 1 is 1";
  EXPECT_TRUE(Hidden(scope->GetHorizontalBar()));
  EXPECT_EQ(scope->GetViewXMin(), 0);
  EXPECT_EQ(scope->GetViewXMax(), 30000000);
}

// Zoom 2 halves the 140-wide y range. Position 0 shows the top (-70..0) and the bar's maximum
// minus its page shows the bottom (-140..-70).
TEST_F(ZoomedTest, VerticalZoomShowsTheTopFirstAndNeverGoesBelowOne) {
  scope->SetZoomY(2);
  EXPECT_FALSE(Hidden(scope->GetVerticalBar()));
  scope->SetVScrollPosition(0);
  EXPECT_EQ(scope->TmyScope::GetYMin(), -70);
  EXPECT_EQ(scope->TmyScope::GetYMax(), 0);
  Tmy_ScrollBar* bar = scope->GetVerticalBar();
  scope->SetVScrollPosition(int32_t(bar->GetMaximum() - bar->GetPageSize()));
  EXPECT_EQ(scope->TmyScope::GetYMin(), -140);
  EXPECT_EQ(scope->TmyScope::GetYMax(), -70);

  // A zoom below 1 would show more than the full range and divide by zero in the y range.
  scope->SetZoomY(0.5f);
  EXPECT_EQ(scope->GetZoomY(), 1.f);
  EXPECT_TRUE(Hidden(scope->GetVerticalBar()));
  EXPECT_EQ(scope->TmyScope::GetYMin(), -140);
  EXPECT_EQ(scope->TmyScope::GetYMax(), 0);
  scope->SetYRange(-120, -20);
  EXPECT_EQ(scope->TmyScope::GetYMin(), -120);
  EXPECT_EQ(scope->TmyScope::GetYMax(), -20);
}

// The cases fit (centre - span/2 - min) / (max - min - span). For 400/200 the window starts at
// 300, and 300 / 800 = 0.375. When the window is as wide as the range the fraction is 0.5. A
// centre and span of 0 stand for the whole range: centre 500, span 1000.
TEST_F(ZoomedTest, DataWindowPositionFraction) {
  struct Case {
    int64_t centre, span;
    double fraction;
  } cases[] = {{0, 0, 0.5}, {250, 500, 0.0}, {750, 500, 1.0}, {500, 1000, 0.5}, {400, 200, 0.375}};
  for (const Case& c : cases) {
    scope->SetRange(0, 1000, c.centre, c.span);
    EXPECT_DOUBLE_EQ(scope->GetPositionFraction(), c.fraction) << c.centre << "/" << c.span;
  }
  scope->SetRange(0, 1000, 0, 0);
  EXPECT_EQ(scope->GetCentre(), 500);
  EXPECT_EQ(scope->GetSpan(), 1000);
}

// Float data describe the data window: the left half of the range fills the left half of the
// plot, the right half the right half.
TEST_F(ZoomedTest, FloatDataLandInTheirWindow) {
  std::vector<float> data(11, -70.f);
  const int x0 = scope->GetPlotLeft();
  // Centre 250 and span 500 make the window 0..500, the left half. The 11 values give 2 * 11 - 1 =
  // 21 points, from the plot's left edge to about its middle.
  scope->SetRange(0, 1000, 250, 500);
  ASSERT_EQ(scope->PaintGraph(0, data.data(), 11), 1);
  const TmyScopeTrace* t = scope->GetTrace(0);
  ASSERT_EQ(t->pointCount, 21u);
  EXPECT_EQ(t->points[0].x, x0);
  EXPECT_NEAR(t->points[20].x, x0 + W() / 2 - 1, 1);
  scope->SetRange(0, 1000, 750, 500);
  ASSERT_EQ(scope->PaintGraph(0, data.data(), 11), 1);
  EXPECT_NEAR(t->points[0].x, x0 + W() - W() / 2, 1);
  EXPECT_NEAR(t->points[20].x, x0 + W() - 1, 1);
  // Fewer than two values, or trace 3, draw nothing and return 0.
  EXPECT_EQ(scope->PaintGraph(0, data.data(), 1), 0);
  EXPECT_EQ(scope->PaintGraph(3, data.data(), 11), 0);
}

// A 131072-point spectrum is cut to columns; its one-bin peak reaches its column's top.
TEST_F(ZoomedTest, ReducedSpectrumKeepsItsPeakInItsColumn) {
  // So many values become two points per plot column. The scan keeps the highest trace pixel over
  // all columns, which has to be the peak at 98304 / 131072 = 0.75 of the width.
  std::vector<float> spectrum(131072, -120.f);
  const uint32_t peak = 98304;  // three quarters of the range
  spectrum[peak] = -20.f;
  ASSERT_EQ(scope->PaintGraph(0, spectrum.data(), uint32_t(spectrum.size())), 1);
  EXPECT_EQ(scope->GetTrace(0)->pointCount, 2 * uint32_t(W()));
  Grab g = Picture();
  int column = -1, top = g.height;
  for (int x = scope->GetPlotLeft(); x < scope->GetPlotLeft() + int(W()); ++x) {
    std::vector<int> rows = RowsOf(g, x, kTraceColour);
    if (!rows.empty() && rows.front() < top) top = rows.front(), column = x;
  }
  EXPECT_EQ(top, scope->YToPixelFloat(-20.f));
  EXPECT_NEAR(column, scope->GetPlotLeft() + 0.75 * W(), 1.5);
}

// The same spike with zoom 2 scrolled to the right half shows in the middle of the plot.
TEST_F(ZoomedTest, ZoomedInt16DataFollowTheScroll) {
  // Zoom 2 at position W shows samples 300..600, so sample 450 falls in the middle. The assert
  // keeps 601 below 4 * W * zoom, so each sample gets its own points.
  std::vector<int16_t> data(601, -100);
  data[450] = -10;
  scope->SetZoomX(2);
  scope->SetHScrollPosition(int32_t(W()));
  ASSERT_GT(4.0 * W() * 2, 601.0);
  ASSERT_EQ(scope->SetData(0, data.data(), 601), 1);
  EXPECT_EQ(scope->GetTrace(0)->pointCount, 2 * 601u - 1);
  Grab g = Picture();
  int column = -1, top = g.height;
  for (int x = scope->GetPlotLeft(); x < scope->GetPlotLeft() + int(W()); ++x) {
    std::vector<int> rows = RowsOf(g, x, kTraceColour);
    if (!rows.empty() && rows.front() < top) top = rows.front(), column = x;
  }
  EXPECT_NEAR(column, scope->GetPlotLeft() + W() / 2, 2);
  EXPECT_NEAR(top, scope->YToPixel(-10), 1);

  // 8 W + 1 samples reach 4 * W * 2, so the trace falls back to two points per column.
  std::vector<int16_t> many(size_t(8 * W() + 1), -100);
  ASSERT_EQ(scope->SetData(0, many.data(), uint32_t(many.size())), 1);
  EXPECT_EQ(scope->GetTrace(0)->pointCount, 2 * uint32_t(W())) << "4 x W x zoom samples or more: columns";
}

// RenderToBitmap draws the unzoomed graph into a 300x200 bitmap, then leaves the zoom, scroll
// position and view as they were. More than 200 of the 300 columns lit shows the whole trace was
// drawn.
TEST_F(ZoomedTest, RenderToBitmapDrawsTheWholeGraphAndRestoresTheView) {
  std::vector<int16_t> data(301, -60);
  scope->SetData(0, data.data(), 301);
  scope->SetZoomX(4);
  scope->SetHScrollPosition(100);
  const int64_t viewMin = scope->GetViewXMin();
  TmyBitmap32 picture(300, 200);
  ASSERT_TRUE(scope->RenderToBitmap(&picture));
  EXPECT_EQ(scope->GetZoomX(), 4.f);
  EXPECT_EQ(scope->GetHScrollPosition(), 100);
  EXPECT_EQ(scope->GetViewXMin(), viewMin);
  Grab g = GrabBitmap(&picture);
  int lit = 0;
  for (int x = 0; x < g.width; ++x) lit += !RowsOf(g, x, kTraceColour).empty();
  EXPECT_GT(lit, 200) << "the trace across the unzoomed plot";
}

}  // namespace
