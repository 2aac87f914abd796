// Painting of a window's tree of windowless controls, read back from the screen, and the update
// regions that invalidation and moving leave on the window.
#include "framework/myLabel.h"
#include "window_fixture.h"

namespace {

// COLORREF holds 0x00BBGGRR, so red is in the low byte and blue in the third.
constexpr COLORREF kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kYellow = 0x00FFFF;
constexpr COLORREF kWhite = 0xFFFFFF;

// In window coordinates: a covers (20,20)-(80,60) and b covers (60,40)-(120,100), so they overlap
// at (60,40)-(80,60). t covers (70,50)-(90,70), across that overlap, and h covers
// (150,20)-(200,60).
struct Scene {
  SolidControl* a;  // opaque, first in the chain
  SolidControl* b;  // opaque, overlaps a
  SolidControl* t;  // transparent, over the overlap
  SolidControl* h;  // hidden
};

// The order of creation gives the chain order, with a first.
Scene BuildScene(TmyComponent* window) {
  Scene s;
  s.a = new SolidControl(window, 20, 20, 60, 40, kRed);
  s.b = new SolidControl(window, 60, 40, 60, 60, kGreen);
  s.t = new SolidControl(window, 70, 50, 20, 20, kBlue);
  s.t->SetTransparent(1);
  s.h = new SolidControl(window, 150, 20, 50, 40, kYellow);
  s.h->SetVisible(0);
  return s;
}

// Direct painting and painting through the back buffer must give the same pixels.
class PaintModes : public WindowTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter chooses direct or back-buffered painting before any control exists; the ASSERT
  // confirms the setter took effect.
  void SetUp() override {
    WindowTest::SetUp();
    window->SetDoubleBuffered(GetParam());
    ASSERT_EQ(window->IsDoubleBuffered(), GetParam() ? 1 : 0);
  }
};

// The overlap is checked only left of x=70, where t does not reach, and b below the overlap only
// from y=60. h must be neither on screen nor painted at all.
TEST_P(PaintModes, OpaqueChildrenInChainOrderThenTransparentOnes) {
  Scene s = BuildScene(window);
  window->Invalidate();
  Settle();
  ExpectColour({20, 20, 60, 40}, kRed, "a alone");
  ExpectColour({60, 40, 70, 60}, kRed, "overlap: the first child in the chain is on top");
  ExpectColour({60, 60, 70, 100}, kGreen, "b below the overlap");
  ExpectColour({90, 70, 120, 100}, kGreen, "b alone");
  ExpectColour({70, 50, 90, 70}, kBlue, "transparent child over both");
  ExpectColour({150, 20, 200, 60}, kFace, "hidden child");
  ExpectColour({0, 0, 240, 20}, kFace, "parent face");
  EXPECT_EQ(s.h->paints, 0);
}

// The panel covers (130,80)-(230,150) and its child covers (140,90)-(170,110). The child must stay
// green even though the panel fills itself white.
TEST_P(PaintModes, AControlPaintsAfterItsChildrenWithoutCoveringThem) {
  auto* panel = new SolidControl(window, 130, 80, 100, 70, kWhite);
  new SolidControl(panel, 10, 10, 30, 20, kGreen);
  window->Invalidate();
  Settle();
  ExpectColour({140, 90, 170, 110}, kGreen, "child");
  ExpectColour({170, 90, 230, 150}, kWhite, "panel around it");
}

// The corner (0,0)-(10,10) in a's coordinates is (20,20)-(30,30) in the window. b also gets a new
// colour, but nothing invalidates b, so it must stay green.
TEST_P(PaintModes, OnlyTheInvalidatedAreaIsRepainted) {
  Scene s = BuildScene(window);
  window->Invalidate();
  Settle();
  // The new colour reaches the screen only where the control was invalidated.
  s.a->colour = kWhite;
  s.b->colour = kWhite;
  RECT corner = {0, 0, 10, 10};
  s.a->InvalidateRect(&corner);
  Settle();
  ExpectColour({20, 20, 30, 30}, kWhite, "invalidated corner");
  ExpectColour({30, 20, 60, 40}, kRed, "rest of a");
  ExpectColour({90, 70, 120, 100}, kGreen, "b untouched");
}

INSTANTIATE_TEST_SUITE_P(Direct, PaintModes, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(BackBuffered, PaintModes, ::testing::Values(true));

using InvalidateTest = WindowTest;

// The panel covers (10,10)-(110,90), and its opaque child at (10,10) in panel coordinates is
// (20,20)-(50,40) in the window. The expected region is the panel less that box; the transparent
// and hidden children are not cut out.
TEST_F(InvalidateTest, InvalidateCutsOutOpaqueChildrenOnly) {
  auto* panel = new TmyControl(window, 10, 10, 100, 80);
  new TmyControl(panel, 10, 10, 30, 20);                      // opaque: cut out
  (new TmyControl(panel, 50, 10, 30, 20))->SetTransparent(1);  // transparent: kept
  (new TmyControl(panel, 10, 40, 30, 20))->SetVisible(0);      // hidden: kept
  Settle();
  // Settle paints everything first, and ValidateRect then empties the update region, so only the
  // next invalidation shows in it.
  ValidateRect(window->GetHwnd(), nullptr);
  panel->Invalidate();
  HRGN expected = CreateRectRgn(10, 10, 110, 90);
  HRGN cut = CreateRectRgn(20, 20, 50, 40);
  CombineRgn(expected, expected, cut, RGN_DIFF);
  HRGN actual = CreateRectRgn(0, 0, 0, 0);
  GetUpdateRgn(window->GetHwnd(), actual, FALSE);
  EXPECT_TRUE(EqualRgn(expected, actual));
  DeleteObject(expected);
  DeleteObject(cut);
  DeleteObject(actual);
}

// inner sits at (20,5) in the panel and the panel at (10,10) in the window, so inner's
// (1,2)-(11,12) arrives as (31,17)-(41,27). The region handle must then be back in inner's own
// coordinates.
TEST_F(InvalidateTest, RegionsTravelUpInTheirOwnCoordinatesAndComeBackUnchanged) {
  auto* panel = new TmyControl(window, 10, 10, 100, 80);
  auto* inner = new TmyControl(panel, 20, 5, 50, 50);
  Settle();
  ValidateRect(window->GetHwnd(), nullptr);
  HRGN region = CreateRectRgn(1, 2, 11, 12);
  inner->InvalidateRgn(region);
  RECT box;
  GetRgnBox(region, &box);
  EXPECT_EQ(box.left, 1);
  EXPECT_EQ(box.top, 2);
  EXPECT_TRUE(UpdateRegionIs(window->GetHwnd(), {31, 17, 41, 27}));

  // A hidden control invalidates nothing, nor does anything inside it.
  ValidateRect(window->GetHwnd(), nullptr);
  // Hiding the panel invalidates its old area, so the region is emptied again before the
  // invalidations inside it are checked.
  panel->SetVisible(0);
  ValidateRect(window->GetHwnd(), nullptr);
  inner->InvalidateRgn(region);
  inner->Invalidate();
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0);
  DeleteObject(region);
}

// With a 3-pixel frame, widening from 50 to 60 repaints from the old right edge less the frame
// (20+50-3=67) to the new edge at 80, over rows 20..60. Narrowing back gives the same band, and
// growing the height from 40 to 50 gives rows 57..70. The "same" case changes nothing, so OnResize
// is heard three times.
TEST_F(InvalidateTest, MovingAndResizingInvalidateOnlyWhatChanged) {
  struct Counter {
    int resized = 0, moved = 0;
    void Resize(TmyControl*) { ++resized; }
  } counter;
  auto* c = new TmyControl(window, 20, 20, 50, 40);
  c->SetFrameKind(3);  // frame width 3: the band along a moving edge is repainted too
  c->SetFrameWidth(3);
  ASSERT_EQ(c->FrameSize(), 3);
  c->OnResize.Bind<Counter, &Counter::Resize>(&counter);
  struct Case {
    const char* what;
    int x, y, w, h;
    RECT expected;
  } cases[] = {
      {"wider", 20, 20, 60, 40, {67, 20, 80, 60}},
      {"narrower", 20, 20, 50, 40, {67, 20, 80, 60}},
      {"taller", 20, 20, 50, 50, {20, 57, 70, 70}},
      {"same", 20, 20, 50, 50, {0, 0, 0, 0}},
  };
  for (const Case& k : cases) {
    Settle();
    ValidateRect(window->GetHwnd(), nullptr);
    c->SetBounds(k.x, k.y, k.w, k.h);
    EXPECT_TRUE(UpdateRegionIs(window->GetHwnd(), k.expected)) << k.what;
  }
  EXPECT_EQ(counter.resized, 3) << "no notification without a change";

  ValidateRect(window->GetHwnd(), nullptr);
  // The size is now 50x50, so the old place is (20,20)-(70,70) and the new one is
  // (100,30)-(150,80).
  c->SetPosition(100, 30);
  HRGN expected = CreateRectRgn(20, 20, 70, 70);
  HRGN now = CreateRectRgn(100, 30, 150, 80);
  CombineRgn(expected, expected, now, RGN_OR);
  HRGN actual = CreateRectRgn(0, 0, 0, 0);
  GetUpdateRgn(window->GetHwnd(), actual, FALSE);
  EXPECT_TRUE(EqualRgn(expected, actual)) << "moving repaints the old and the new place";
  DeleteObject(expected);
  DeleteObject(now);
  DeleteObject(actual);

  // A negative width is taken as 0.
  c->SetBounds(100, 30, -5, 10);
  EXPECT_EQ(c->GetWidth(), 0);
}

}  // namespace

namespace {

// Draws its frame in its own style and nothing else.
class Framed : public TmyControl {
 public:
  using TmyControl::TmyControl;
  void Paint(HDC dc) override {
    RECT r = {0, 0, GetWidth(), GetHeight()};
    FillRectColour(dc, &r, GetFaceColour());
    DrawFrame(dc, &r);
  }
};

using ControlPaintTest = WindowTest;

// With frame kind 6 and width 2, the outer pixel is a blank margin and the line ring is the second
// pixel. So x=11 is the enabled control's line and x=61 the disabled one's. Rows 15..25 keep clear
// of the blank corners.
TEST_F(ControlPaintTest, AFramesLineTakesTheDisabledTextColourWhileDisabled) {
  auto* enabled = new Framed(window, 10, 10, 40, 30);
  auto* disabled = new Framed(window, 60, 10, 40, 30);
  for (Framed* f : {enabled, disabled}) {
    f->SetFrameKind(6);  // a blank margin, then one line ring
    f->SetFrameWidth(2);
    f->SetTextColour(0x00FF00);
    f->SetDisabledTextColour(0x0000FF);
  }
  disabled->Enable(0);
  Settle();
  // The line ring lies one pixel inside; its corners are blank.
  ExpectColour({11, 15, 12, 25}, 0x00FF00, "enabled line");
  ExpectColour({61, 15, 62, 25}, 0x0000FF, "disabled line");
  ExpectColour({10, 15, 11, 25}, kFace, "margin in the parent's face colour");
}

// Created at 0x0, the label takes the size of its text. After frame kind 3, frame width 2 and the
// text-shadow value are set, the test expects 4 + 2 pixels beyond the text in each direction.
TEST_F(ControlPaintTest, AnAutosizedLabelIsAsLargeAsItsTextPlusItsFrame) {
  auto* label = new Tmy_Label("Channel", window, 5, 5, 0, 0);
  SIZE text;
  ASSERT_TRUE(label->GetTextExtent("Channel", &text));
  EXPECT_EQ(label->GetWidth(), text.cx);
  EXPECT_EQ(label->GetHeight(), text.cy);
  SIZE empty;
  label->GetTextExtent("", &empty);
  EXPECT_EQ(empty.cx, 0);
  EXPECT_EQ(empty.cy, text.cy) << "an empty text still measures one line";

  label->SetFrameKind(3);
  label->SetFrameWidth(2);
  label->SetStyleValue(kStyleTextShadow, 127);
  label->SetCaption("Channel 12", 1);
  label->GetTextExtent("Channel 12", &text);
  EXPECT_EQ(label->GetWidth(), text.cx + 4 + 2);
  EXPECT_EQ(label->GetHeight(), text.cy + 4 + 2);
  ValidateRect(window->GetHwnd(), nullptr);
  // Setting the caption it already has must neither resize the label nor invalidate anything.
  label->SetCaption("Channel 12", 1);
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0) << "the same caption changes nothing";
}

}  // namespace
