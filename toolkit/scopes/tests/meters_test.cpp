// The S-meter, the bar slider and the lamp in a real window: read-out texts, the needle and the
// mark arc in the meter's bitmap, the slider's bar and clicks through real input, the lamp's
// light read back from the screen.
#include <cmath>

#include "scope_fixture.h"
#include "scopes/myBarSlider.h"
#include "scopes/myLed.h"
#include "scopes/mySMeter.h"

namespace {

constexpr COLORREF kBack = 0x000000, kText = 0x00C000;

// ---- S-meter ------------------------------------------------------------------------------------

TEST(SMeterTexts, LevelsToSUnitsMicrovoltsAndDbm) {
  // Each case pairs a level in dBm and the band flag with the expected S-unit text. The vhf cases
  // read 20 dB lower on the same scale: -93.4 dBm with vhf gives S9, as -73.4 dBm does without.
  // Levels below the S1 step (-130, -119) still read S1, and strong levels keep counting in tens
  // over S9 (-3 gives S9+70, 30 gives S9+100).
  struct SCase {
    float dbm;
    bool vhf;
    const char* text;
  } s[] = {{-73.4f, false, "S9"},   {-69.6f, false, "S9+10"},   {-118.4f, false, "S2"}, {-130, false, "S1"},
           {-119, false, "S1"},     {30, false, "S9+100"},      {-3, false, "S9+70"},   {-93.4f, true, "S9"},
           {-138.4f, true, "S2"},   {-70.0f, true, "S9+20"}};
  // The level is streamed after the check so that a failing case names its input.
  for (const SCase& c : s) EXPECT_STREQ(Tmy_SMeter::SUnitText(c.dbm, c.vhf).CStr(), c.text) << c.dbm;

  // Converts a voltage into the level that MicrovoltText takes: microvolts squared times 1e-12 is
  // volts squared, and times 20 is milliwatts across 50 ohms. For example, 1 µV gives
  // 10·log10(2e-11), about -107 dBm.
  auto dbmOf = [](double microvolts) { return float(10 * std::log10(microvolts * microvolts * 1e-12 * 20)); };
  // The cases cover each width of the read-out: two decimals below 1 µV, one decimal at 3.2 µV,
  // none at 20 and 250 µV, and millivolts with one decimal from 1260 µV. The last of these rounds
  // 1.26 mV to "1.3 mV".
  struct UCase {
    double microvolts;
    const char* text;
  } u[] = {{0.5, "0.50\xB5V"}, {3.2, "3.2\xB5V"}, {250, "250\xB5V"}, {1260, "1.3 mV"}, {20, "20\xB5V"}};
  // The conversion runs in float, so MicrovoltText has to round the recovered voltage back to the
  // texts shown, not truncate it.
  for (const UCase& c : u) EXPECT_STREQ(Tmy_SMeter::MicrovoltText(dbmOf(c.microvolts)).CStr(), c.text) << c.microvolts;

  // DbmText rounds to the nearest whole dBm: -37.4 gives -37, -37.6 gives -38, and 0.4 gives 0.
  EXPECT_STREQ(Tmy_SMeter::DbmText(-37.4f).CStr(), "-37 dBm");
  EXPECT_STREQ(Tmy_SMeter::DbmText(-37.6f).CStr(), "-38 dBm");
  EXPECT_STREQ(Tmy_SMeter::DbmText(0.4f).CStr(), "0 dBm");
}

// Places a 260×140 meter at (20, 20) with a scale from -140 to 0 dBm, and draws its needle in
// white. The grey test in NeedleColumns depends on that white needle.
class SMeterTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    meter = new Tmy_SMeter(window, 20, 20, 260, 140, -140, 0);
    meter->SetTextBackColour(kBack);
    meter->SetTextColour(kText);
    meter->SetShade(0);
    meter->SetNeedleColour(0xFFFFFF);
    window->Invalidate();
    // Settle lets the first paint finish, so every test starts from a drawn face.
    Settle();
  }
  // Columns of the needle on a row of the meter's working bitmap: the white needle is drawn
  // anti-aliased over black, so its pixels are greys; nothing else on the face is grey.
  std::vector<int> NeedleColumns(int row) {
    std::vector<int> columns;
    TmyBitmap32* b = meter->GetWorkingBitmap();
    for (int x = 0; x < b->GetWidth(); ++x) {
      uint32_t p = b->GetPixel(x, row);
      uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, bl = p & 0xFF;
      // Bitmap pixels are 0x00RRGGBB. The 0x40 threshold drops black and the faintest anti-aliased
      // fringe, and the equal-channel test keeps out the green read-out text.
      if (r > 0x40 && r == g && g == bl) columns.push_back(x);
    }
    return columns;
  }
  // PM_NOREMOVE only peeks, so the repaint request stays queued for Settle to dispatch.
  static bool ControlMessageWaiting() {
    MSG msg;
    return PeekMessageA(&msg, nullptr, WM_TMY_CONTROL, WM_TMY_CONTROL, PM_NOREMOVE) != 0;
  }

  Tmy_SMeter* meter = nullptr;
};

TEST_F(SMeterTest, NeedleFollowsTheValueAtBothEnds) {
  // A row near the bottom of the bitmap, where the tests expect the needle far off centre at
  // either end of the scale and within two columns of centre at mid-scale.
  const int row = meter->GetWorkingBitmap()->GetHeight() - 3, centre = meter->GetWorkingBitmap()->GetWidth() / 2;
  meter->SetValue(-500);  // clamped to the minimum
  EXPECT_EQ(meter->GetValue(), -140.f);
  Settle();
  std::vector<int> low = NeedleColumns(row);
  ASSERT_FALSE(low.empty());
  EXPECT_LT(low.back(), centre - 10);
  // -70 is halfway along -140..0, so the needle stands upright and crosses the row at the centre
  // column.
  meter->SetValue(-70);
  Settle();
  std::vector<int> mid = NeedleColumns(row);
  ASSERT_FALSE(mid.empty());
  EXPECT_NEAR(mid.front(), centre, 2);
  meter->SetValue(10);
  EXPECT_EQ(meter->GetValue(), 0.f);
  Settle();
  std::vector<int> high = NeedleColumns(row);
  ASSERT_FALSE(high.empty());
  EXPECT_GT(high.front(), centre + 10);
  // The face on screen is the working bitmap.
  Grab g = GrabClient(window->GetHwnd());
  // The meter sits at (20, 20) in the client area, so bitmap pixel (x, row) appears at (20+x,
  // 20+row). SwapRedBlue turns the bitmap's RGB order into the COLORREF order of the screen grab.
  for (int x : high)
    EXPECT_EQ(g.At(20 + x, 20 + row), SwapRedBlue(meter->GetWorkingBitmap()->GetPixel(x, row))) << x;
}

TEST_F(SMeterTest, ValueChangesPostOneRepaintRequestAndEqualValuesNone) {
  // Drains anything still queued from SetUp, so the next check sees only the message posted by
  // SetValue.
  Settle();
  meter->SetValue(-50);
  EXPECT_TRUE(ControlMessageWaiting());
  Settle();
  // Once Settle has dispatched the message, the queue holds nothing of that kind.
  EXPECT_FALSE(ControlMessageWaiting());
  meter->SetValue(-50);
  EXPECT_FALSE(ControlMessageWaiting()) << "the same value posts nothing";
}

TEST_F(SMeterTest, MarkArcEndsAtTheMark) {
  meter->SetMarkColour(0xFF8000);  // pixel 0x0080FF, a colour no label has
  meter->SetMark(-100);            // two sevenths of the scale
  Settle();
  TmyBitmap32* b = meter->GetWorkingBitmap();
  int first = b->GetWidth(), last = -1;
  for (int y = 0; y < b->GetHeight(); ++y)
    for (int x = 0; x < b->GetWidth(); ++x)
      if ((b->GetPixel(x, y) & 0xFFFFFF) == 0x0080FF) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
  ASSERT_GE(last, 0) << "the mark arc is drawn";
  const int centre = b->GetWidth() / 2;
  // The mark at -100 lies 40 units into the 140-unit scale. The fraction 40/140 minus 0.5 is about
  // -0.214, and doubling the half angle turns that into an angle left of vertical. With a half
  // angle of 1 rad, that is about -0.43 rad, and its sine is about -0.42.
  const double angle = (40.0 / 140 - 0.5) * 2 * meter->GetHalfAngle();
  // The arc is expected 3 pixels inside the outer radius, so its right end lies on that radius
  // projected onto the x axis.
  const int markColumn = centre + int((meter->GetOuterRadius() - 3) * std::sin(angle));
  // The arc starts at the scale minimum, well left of centre.
  EXPECT_LT(first, centre - 40);
  EXPECT_NEAR(last, markColumn, 2);
  meter->SetMark(-1000);
  EXPECT_EQ(meter->GetMark(), -140.f) << "raised to the minimum";
}

TEST_F(SMeterTest, DisabledMeterShowsTheFaceOnly) {
  meter->SetValue(-60);
  meter->SetLeftText("L");
  meter->SetDisabledTextColour(0x000080);
  Settle();
  TmyBitmap32* b = meter->GetWorkingBitmap();
  int lit = 0;
  // Counts grey needle pixels over the whole face; more than 50 shows that the needle is drawn
  // before the meter is disabled.
  for (int y = 0; y < b->GetHeight(); ++y) lit += int(NeedleColumns(y).size());
  EXPECT_GT(lit, 50) << "the needle while enabled";
  meter->Enable(0);
  Settle();
  int needle = 0, text = 0;
  for (int y = 0; y < b->GetHeight(); ++y) {
    needle += int(NeedleColumns(y).size());
    // Read-outs are drawn in kText, so a disabled face must hold no pixel of that colour. The
    // comparison uses SwapRedBlue because the bitmap stores RGB.
    for (int x = 0; x < b->GetWidth(); ++x) text += (b->GetPixel(x, y) & 0xFFFFFF) == SwapRedBlue(kText);
  }
  EXPECT_EQ(needle, 0);
  EXPECT_EQ(text, 0) << "scale in the disabled colour, no read-outs";
}

// A scale without extent and a face too small for its labels give finite geometry and paint.
TEST_F(SMeterTest, DegenerateRangeAndTinyFaceStayFinite) {
  // A zero-width scale, which divides by nothing in a naive mapping. The test only demands a
  // finite half angle and a scale marked up to date after the paint.
  meter->SetRange(-50, -50);
  meter->SetValue(-50);
  window->Invalidate();
  Settle();
  EXPECT_TRUE(std::isfinite(meter->GetHalfAngle()));
  EXPECT_TRUE(meter->IsScaleUpToDate());
  // A 6×6 face is too small for any label. It is placed to the right of the main meter so that the
  // two do not overlap.
  auto* tiny = new Tmy_SMeter(window, 300, 20, 6, 6, -140, 0);
  tiny->SetValue(-20);
  window->Invalidate();
  Settle();
  EXPECT_TRUE(tiny->IsScaleUpToDate());
  EXPECT_TRUE(std::isfinite(tiny->GetHalfAngle()));
}

TEST(Rainbow, RampEnds) {
  // RainbowColour returns 0x00RRGGBB and climbs through red, yellow, green and cyan at 0, 64, 128
  // and 192.
  EXPECT_EQ(RainbowColour(0), 0xFF0000u);
  EXPECT_EQ(RainbowColour(64), 0xFFFF00u);
  EXPECT_EQ(RainbowColour(128), 0x00FF00u);
  EXPECT_EQ(RainbowColour(192), 0x00FFFFu);
  // Past 192, each step lowers the green byte by 4 (1024 is 4 << 8). After 63 steps, at 255, the
  // result is 0x0003FF.
  EXPECT_EQ(RainbowColour(255), 0x00FFFFu - 63u * 1024u);
  // Inputs above 255 are held at the end of the ramp.
  EXPECT_EQ(RainbowColour(1000), RainbowColour(255));
}

// ---- bar slider -------------------------------------------------------------------------------

struct Positions {
  // Records every position that OnPositionChange reports, in order, so the tests can count the
  // callbacks.
  std::vector<uint64_t> seen;
  void Changed(TmyControl*, uint64_t p) { seen.push_back(p); }
};

class BarSliderTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // A 210×20 slider at (20, 40); the tests address rows 50–51, the middle of its height.
    slider = new BarSlider(window, 20, 40, 210, 20);
    slider->SetTextBackColour(kBack);
    slider->SetTextColour(kText);
    // The callback writes into positions, a member of the fixture, so it lives as long as the
    // slider.
    slider->OnPositionChange.Bind<Positions, &Positions::Changed>(&positions);
    window->Invalidate();
    Settle();
  }
  BarSlider* slider = nullptr;
  Positions positions;
};

TEST_F(BarSliderTest, BarUpToThePosition) {
  slider->SetMaximum(1000);
  // 206 is the slider's 210 pixels less 4 pixels of margin. The bar width does not depend on the
  // maximum.
  EXPECT_EQ(slider->GetBarWidth(), 206);
  slider->SetPosition(500);
  window->Invalidate();
  Settle();
  // The bar's end column inside the slider, measured from the slider's left edge: the margin on
  // each side plus the position scaled to pixels.
  const int end = 2 * BarSlider::kMargin + int(500 * slider->GetScale());
  // Both spans keep a few pixels clear of the bar's ends, so anti-aliasing or rounding at the edge
  // cannot fail the check.
  ExpectColour({20 + 6, 50, 20 + end - 3, 51}, kText, "bar");
  ExpectColour({20 + end + 2, 50, 20 + 200, 51}, kBack, "beyond the position");
  // -1 lands on maximum - 1, the last valid position.
  slider->SetPosition(-1);
  EXPECT_EQ(slider->GetPosition(), 999u) << "negative positions count back from the maximum";
  // Changing the maximum resets the position to 0, even though 999 is still inside the new range.
  slider->SetMaximum(2000);
  EXPECT_EQ(slider->GetPosition(), 0u);
}

TEST_F(BarSliderTest, ClicksChooseThePositionOnlyOnTheBar) {
  slider->SetMaximum(1000);
  // Column 2 + 103 is halfway along the 206-pixel bar, so the reported position is about 500 of
  // 1000.
  POINT p = At(slider, 2 + 103, 10);
  ClickAt(p.x, p.y);
  ASSERT_EQ(positions.seen.size(), 1u);
  EXPECT_NEAR(double(positions.seen[0]), 500, 5);
  EXPECT_EQ(slider->GetPosition(), positions.seen[0]);
  // Neither this click nor the click on the top row lands on the bar, so the count of reported
  // positions stays at one.
  p = At(slider, 1, 10);  // left of the bar
  ClickAt(p.x, p.y);
  p = At(slider, 100, 0);  // top row
  ClickAt(p.x, p.y);
  EXPECT_EQ(positions.seen.size(), 1u);
}

TEST_F(BarSliderTest, ClickWithoutARangeIsIgnored) {
  // No SetMaximum has been called here, so the click has no range to map into and must report
  // nothing.
  POINT p = At(slider, 60, 10);
  ClickAt(p.x, p.y);
  EXPECT_TRUE(positions.seen.empty());
  EXPECT_EQ(slider->GetPosition(), 0u);
}

// Segment ends are XOR marks on the top and bottom margins: a mark on the column next to the
// previous one is left out, a second mark on the same column cancels the first.
TEST_F(BarSliderTest, SegmentMarks) {
  slider->SetMaximum(1000);
  const double scale = slider->GetScale();
  const int m = BarSlider::kMargin;
  const uint64_t lengths[] = {100, 5, 300, 0};
  // Segments end at 100, 105, 405 and 405 again; the zero-length last segment puts a second mark
  // on the column of the third.
  slider->SetSegments(lengths, 4);
  window->Invalidate();
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  const int first = m + int(100 * scale), second = first + int(5 * scale), third = second + int(300 * scale);
  // Five units must scale to exactly one pixel, so that the second mark falls on the column next
  // to the first.
  ASSERT_EQ(second, first + 1);
  // The last row of the top margin and the first row of the bottom margin, in window coordinates.
  const int top = 40 + m - 1, bottom = 40 + 20 - m;
  EXPECT_EQ(g.At(20 + first + m, top), kText);
  EXPECT_EQ(g.At(20 + first + m, bottom), kText);
  EXPECT_EQ(g.At(20 + second + m, top), kBack) << "next to the previous mark";
  EXPECT_EQ(g.At(20 + third + m, top), kBack) << "drawn twice (length 0): cancelled";
  // With only two segments, the marks lie far apart, so the second one must show.
  const uint64_t apart[] = {100, 300};
  slider->SetSegments(apart, 2);
  Settle();
  g = GrabClient(window->GetHwnd());
  EXPECT_EQ(g.At(20 + m + int(100 * scale) + int(300 * scale) + m, top), kText);
}

// ---- lamp -------------------------------------------------------------------------------------

class LedTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // A 120×20 lamp with a label, at (30, 30).
    led = new Led("RTP streaming", window, 30, 30, 120, 20);
    led->SetTextBackColour(kBack);
    led->SetTextColour(kText);
    window->Invalidate();
    Settle();
  }
  Led* led = nullptr;
};

TEST_F(LedTest, LitLampGlowsDisabledLampIsAGreyDisc) {
  led->SetState(7);
  // A state of 7 reads back as 3.
  EXPECT_EQ(led->GetState(), 3u);
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  const int cx = 30 + 9, cy = 30 + 9;  // centre: outer radius + 1, height / 2 - 1
  // In a screen COLORREF, 0x0000FF is pure red.
  EXPECT_EQ(g.At(cx, cy), COLORREF(0x0000FF)) << "red disc";
  EXPECT_EQ(g.At(cx + 2, cy), COLORREF(0x0000FF));
  COLORREF glow = g.At(cx + 5, cy);
  EXPECT_NE(glow, kBack);
  EXPECT_NE(glow, COLORREF(0x0000FF));
  // A darker red has only its red byte set, so no green or blue reaches the glow pixel five pixels
  // from the centre.
  EXPECT_EQ(glow & 0xFFFF00, 0u) << "a darker red";

  led->Enable(0);
  Settle();
  g = GrabClient(window->GetHwnd());
  // A disabled lamp is a flat grey disc, whatever its state.
  EXPECT_EQ(g.At(cx, cy), COLORREF(0x606060));
  EXPECT_EQ(g.At(cx + 5, cy), kBack) << "no glow while disabled";
}

TEST_F(LedTest, SameStateDoesNotRepaintAndSharedColoursChange) {
  led->SetState(1);
  Settle();
  // Clears the pending update region, so that UpdateArea then measures only what the repeated
  // SetState invalidates.
  ValidateRect(window->GetHwnd(), nullptr);
  led->SetState(1);
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0);
  // State colours are read and set through the class, not through one lamp. The test restores
  // green at the end so that later tests see the old colour.
  const uint32_t green = Led::GetStateColour(1);
  // 0x0000FF is blue in the bitmap's RGB order and reads back as COLORREF 0xFF0000 at the lamp's
  // centre, (39, 39).
  led->SetStateColour(1, 0x0000FF);  // blue
  Settle();
  EXPECT_EQ(GrabClient(window->GetHwnd()).At(39, 39), COLORREF(0xFF0000));
  led->SetStateColour(1, green);
}

TEST_F(LedTest, ShortLampCentresOnRowFourAndCutsTheLight) {
  auto* small = new Led("", window, 200, 100, 30, 10);
  small->SetTextBackColour(kBack);
  small->SetState(3);
  window->Invalidate();
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  // A 10-pixel-high lamp centres on row 4 (height / 2 - 1), so rows 4 and 3 are both inside the
  // red disc.
  EXPECT_EQ(g.At(200 + 9, 100 + 4), COLORREF(0x0000FF));
  EXPECT_EQ(g.At(200 + 9, 100 + 3), COLORREF(0x0000FF));
}

}  // namespace
