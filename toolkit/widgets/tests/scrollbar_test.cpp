// Scroll bars: the range rules, thumb placement, arrow, track and thumb input through SendInput,
// and 64-bit and empty ranges.
#include <cstdint>
#include <string>

#include "widget_fixture.h"
#include "widgets/myScrollBar.h"

namespace {

class ScrollBarTest : public WidgetTest {
 protected:
  // A vertical bar 16 wide and 156 high without frames: arrows 16, track 124.
  Tmy_ScrollBar* MakeBar(bool vertical = true, int length = 156) {
    auto* bar = vertical ? new Tmy_ScrollBar(window, true, 10, 0, 16, length, 0)
                         : new Tmy_ScrollBar(window, false, 0, 10, length, 16, 0);
    bar->SetFrameKind(0);
    for (TmyControl* c = bar->GetFirstChild(); c; c = c->GetNextSibling()) c->SetFrameKind(0);
    bar->Layout();
    return bar;
  }
};

TEST_F(ScrollBarTest, SetRangeClampsPageAndPosition) {
  struct Case {
    int64_t min, max, page, pos;
    int64_t wantMax, wantPage, wantPos;
  };
  const Case cases[] = {
      {0, 100, 10, 95, 100, 10, 90},
      {50, 10, 5, 7, 50, 0, 50},
      {0, 100, 200, 30, 100, 100, 0},
      {-100, -20, 10, -200, -20, 10, -100},
      {0, 100, -5, 100, 100, 0, 100},  // a negative page counts as none
      {INT64_MIN / 2, INT64_MAX / 2, INT64_MAX / 4, INT64_MAX, INT64_MAX / 2, INT64_MAX / 4,
       INT64_MAX / 2 - INT64_MAX / 4},
  };
  auto* bar = MakeBar();
  for (const Case& k : cases) {
    bar->SetRange(k.min, k.max, k.page, k.pos, 0, 0);
    EXPECT_EQ(bar->GetMaximum(), k.wantMax);
    EXPECT_EQ(bar->GetPageSize(), k.wantPage);
    EXPECT_EQ(bar->GetPosition(), k.wantPos) << k.min << ".." << k.max << " page " << k.page;
  }
}

TEST_F(ScrollBarTest, ThumbLengthAndPlaceFollowTheRange) {
  struct Case {
    int64_t min, max, page, pos;
    int top, length;
  };
  // Track 124 pixels from y = 16; thumb = 124 * page / range, offset rounded to the pixel.
  const Case cases[] = {
      {0, 100, 10, 0, 16, 12},
      {0, 100, 10, 45, 16 + 56, 12},
      {0, 100, 10, 90, 16 + 112, 12},
      {0, 100, 1, 50, 16 + 60, 5},  // never below the minimum thumb
      {0, INT64_MAX, INT64_MAX / 2, INT64_MAX / 4, 16 + 31, 61},
      {INT64_MIN, 0, 1, INT64_MIN / 2, 16 + 60, 5},
  };
  auto* bar = MakeBar();
  for (const Case& k : cases) {
    bar->SetRange(k.min, k.max, k.page, k.pos, 0, 0);
    EXPECT_EQ(bar->GetThumb()->GetTop(), k.top) << k.pos;
    EXPECT_EQ(bar->GetThumb()->GetHeight(), k.length) << k.pos;
  }
}

TEST_F(ScrollBarTest, NothingToScrollHidesTheThumbAndDisablesTheArrows) {
  auto* bar = MakeBar();
  for (int disable = 0; disable < 2; ++disable) {
    if (disable)
      bar->Enable(0);
    else
      bar->SetRange(0, 50, 50, 0, 0, 0);
    EXPECT_FALSE(bar->GetThumb()->IsVisible());
    EXPECT_FALSE(bar->GetFirstArrow()->IsEnabled());
    EXPECT_FALSE(bar->GetSecondArrow()->IsEnabled());
    bar->Enable(1);
    bar->SetRange(0, 100, 10, 0, 0, 0);
    EXPECT_TRUE(bar->GetThumb()->IsVisible());
    EXPECT_TRUE(bar->GetSecondArrow()->IsEnabled());
  }
  // Empty ranges: nothing to divide by, nothing to show.
  bar->SetRange(0, 0, 0, 0, 0, 0);
  bar->SetPageSize(0);
  EXPECT_EQ(bar->GetPosition(), 0);
  EXPECT_FALSE(bar->GetThumb()->IsVisible());
}

TEST_F(ScrollBarTest, ShortBarGetsAMinimumThumb) {
  auto* bar = MakeBar(true, 20);
  bar->SetRange(0, 100, 10, 50, 0, 0);
  EXPECT_EQ(bar->GetThumb()->GetHeight(), 5);
}

TEST_F(ScrollBarTest, PageSizeBeyondTheRoomMovesThePosition) {
  Counter changes;
  auto* bar = MakeBar();
  bar->SetRange(0, 100, 10, 80, 0, 0);
  bar->OnChange.Bind<Counter, &Counter::Fire>(&changes);
  bar->SetPageSize(30);
  EXPECT_EQ(bar->GetPosition(), 70);
  EXPECT_EQ(changes.count, 1);
  bar->SetPageSize(20);  // fits: the position stays
  EXPECT_EQ(bar->GetPosition(), 70);
  EXPECT_EQ(changes.count, 1);
}

// A new page that fits becomes the page step of a track press; one that does not fit moves the
// position and leaves the page step as it was.
TEST_F(ScrollBarTest, TrackPressPagesByTheNewPage) {
  auto* bar = MakeBar(false, 216);
  struct Case {
    int64_t position, page;  // before the new page
    int64_t newPage, afterPress;
  } cases[] = {
      {0, 10, 30, 30},
      {0, 30, 5, 5},
      {80, 10, 30, 70 - 10},  // the position moves to 70; the press pages back by the old 10
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.newPage);
    bar->SetRange(0, 100, k.page, k.position, 0, 0);
    bar->SetPageSize(k.newPage);
    Settle();
    // A short press on the track beyond the thumb, towards the far end or the near end.
    const bool forward = k.afterPress > bar->GetPosition();
    POINT p = At(bar, forward ? bar->GetWidth() - 20 : 20, 8);
    MoveTo(p.x, p.y);
    Down();
    Up();
    EXPECT_EQ(bar->GetPosition(), k.afterPress);
  }
}

TEST_F(ScrollBarTest, ArrowStepsAreMadeFinerByShiftAndCtrl) {
  struct Case {
    std::vector<WORD> keys;
    int64_t step;
  };
  const Case cases[] = {{{}, 1000}, {{VK_SHIFT}, 100}, {{VK_CONTROL}, 10}, {{VK_SHIFT, VK_CONTROL}, 1}};
  Counter scrolls;
  auto* bar = MakeBar();
  bar->SetRange(0, 100000, 10, 50000, 0, 0);
  bar->SetLineStep(1000);
  bar->OnScroll.Bind<Counter, &Counter::Fire>(&scrolls);
  Settle();
  // The pointer is placed before the keys go down: a pointer move resynchronises the modifiers
  // with the X server's keyboard under Wine.
  auto clickWith = [&](TmyControl* arrow, const std::vector<WORD>& keys) {
    POINT c = Centre(arrow);
    MoveTo(c.x, c.y);
    for (WORD key : keys) Key(key, false);
    PumpFor(20);
    Down();
    Up();
    for (WORD key : keys) Key(key, true);
    PumpFor(20);
  };
  for (const Case& k : cases) {
    int64_t before = bar->GetPosition();
    clickWith(bar->GetSecondArrow(), k.keys);
    EXPECT_EQ(bar->GetPosition() - before, k.step);
    clickWith(bar->GetFirstArrow(), k.keys);
    EXPECT_EQ(bar->GetPosition(), before);
  }
  EXPECT_EQ(scrolls.count, 8);
}

TEST_F(ScrollBarTest, ReversedBarStartsAtTheBottomAndItsUpArrowIncreases) {
  auto* bar = MakeBar();
  bar->SetReversed(1);
  bar->SetRange(0, 100, 10, 0, 0, 0);
  EXPECT_EQ(bar->GetThumb()->GetBottom(), 140);
  Settle();
  ClickOn(bar->GetFirstArrow());
  EXPECT_EQ(bar->GetPosition(), 1);
}

TEST_F(ScrollBarTest, ThumbDragMovesThePositionByThePixelsAndScrollsOnRelease) {
  Counter scrolls;
  auto* bar = MakeBar();
  bar->SetRange(0, 1000, 100, 0, 0, 0);
  bar->OnScroll.Bind<Counter, &Counter::Fire>(&scrolls);
  Settle();
  POINT grab = Centre(bar->GetThumb());
  Drag(grab, {grab.x, grab.y + 40}, 4);
  // The thumb ends under the pointer, within a pixel's worth of range.
  RECT thumb = ScreenRect(bar->GetThumb());
  EXPECT_NEAR((thumb.top + thumb.bottom) / 2, grab.y + 40, 2);
  EXPECT_GT(bar->GetPosition(), 180);
  EXPECT_EQ(scrolls.count, 1);
  EXPECT_FALSE(bar->IsScrolling());
  // Dragging far past the end stops at maximum - page.
  grab = Centre(bar->GetThumb());
  Drag(grab, {grab.x, grab.y + 400}, 4);
  EXPECT_EQ(bar->GetPosition(), 900);
}

TEST_F(ScrollBarTest, HeldTrackPagesTowardsThePointerAndStops) {
  auto* bar = MakeBar(false, 216);
  bar->SetRange(0, 100, 10, 0, 0, 0);
  Settle();
  POINT target = At(bar, 150, 8);
  MoveTo(target.x, target.y);
  Down();
  EXPECT_EQ(bar->GetPosition(), 10);  // one page at once
  EXPECT_TRUE(bar->GetParent()->GetCaptureChild() == bar);
  // Pages every 100 ms after the first 500 ms until the thumb reaches the pointer (about 1 s).
  DWORD start = GetTickCount();
  RECT thumb = ScreenRect(bar->GetThumb());
  while (GetTickCount() - start < 4000 && !(thumb.left <= target.x && thumb.right > target.x)) {
    PumpFor(20);
    thumb = ScreenRect(bar->GetThumb());
  }
  PumpFor(300);  // held on: no further page past the pointer
  Up();
  thumb = ScreenRect(bar->GetThumb());
  EXPECT_LE(thumb.left, target.x);
  EXPECT_GT(thumb.right, target.x);
  int64_t settled = bar->GetPosition();
  PumpFor(300);
  EXPECT_EQ(bar->GetPosition(), settled);
}

TEST_F(ScrollBarTest, LimitsBandIsPaintedOnTheTrack) {
  auto* bar = MakeBar();
  bar->SetAnimated(1);
  bar->SetFaceColour(0x101010);
  bar->SetTextColour(0x00FFFF);
  bar->SetRange(0, 100, 10, 90, 0, 0);
  int lines = CountColour(bar, 0x00FFFF);
  bar->SetLimits(20, 40);
  int banded = CountColour(bar, 0x00FFFF);
  EXPECT_GT(banded, lines + 20);  // 124 * 20 / 100 rows of band
  bar->SetLimits(-5, 500);        // clamped into the range
  EXPECT_EQ(bar->GetLowLimit(), 0);
  EXPECT_EQ(bar->GetHighLimit(), 100);
}

TEST_F(ScrollBarTest, WindowedBarRoundsItsDragToTheLineStep) {
  auto* bar = new TmyScrollBar(window->GetHwnd(), true, 10, 0, 16, 156, 0);
  bar->SetFrameKind(0);
  Counter changes;
  bar->OnChange.Bind<Counter, &Counter::Fire>(&changes);
  bar->SetRange(0, 1000, 100, 0);
  EXPECT_EQ(changes.count, 0);
  bar->SetLineStep(50);
  Settle();
  POINT grab = Centre(bar->GetThumb());
  Drag(grab, {grab.x, grab.y + 23}, 3);
  EXPECT_GT(bar->GetPosition(), 0);
  EXPECT_EQ(bar->GetPosition() % 50, 0);
  int before = changes.count;
  EXPECT_GT(before, 0);
  bar->SetLineStep(0);  // no step: no rounding, and nothing to divide by
  grab = Centre(bar->GetThumb());
  Drag(grab, {grab.x, grab.y - 7}, 1);
  EXPECT_GT(changes.count, before);
  // Page steps are one page each.
  bar->SetPosition(int64_t(0));
  POINT below = At(bar, 8, 130);
  MoveTo(below.x, below.y);
  Down();
  Up();
  EXPECT_EQ(bar->GetPosition(), 100);
}

TEST_F(ScrollBarTest, WindowedDragRoundsUpwardsDragsLikeDownwardOnes) {
  auto* bar = new TmyScrollBar(window->GetHwnd(), true, 10, 0, 16, 156, 0);
  bar->SetFrameKind(0);
  bar->SetRange(0, 1000, 100, 500);
  bar->SetLineStep(50);
  Settle();
  // About 8 units a pixel: 4 pixels up is -32, the nearest step is -50.
  POINT grab = Centre(bar->GetThumb());
  Drag(grab, {grab.x, grab.y - 4}, 1);
  EXPECT_EQ(bar->GetPosition(), 450);
  grab = Centre(bar->GetThumb());
  Drag(grab, {grab.x, grab.y + 4}, 1);
  EXPECT_EQ(bar->GetPosition(), 500);
}

TEST_F(ScrollBarTest, ThumbGrabbedWhereThePressLandsAfterTheThumbMovedUnderThePointer) {
  auto* bar = MakeBar();
  bar->SetRange(0, 1000, 100, 100, 0, 0);
  Settle();
  POINT p = Centre(bar->GetThumb());
  MoveTo(p.x, p.y);  // the pointer rests on the thumb
  bar->SetPosition(int64_t(130));  // the thumb moves a few pixels under the still pointer
  Settle();
  RECT thumb = ScreenRect(bar->GetThumb());
  ASSERT_TRUE(PtInRect(&thumb, p));
  Down();
  MoveTo(p.x, p.y + 1);
  Up();
  EXPECT_GT(bar->GetPosition(), 130) << "a move down never scrolls up";
  EXPECT_LT(bar->GetPosition(), 150);
}

TEST_F(ScrollBarTest, ArrowsFollowTheThicknessOfAnAlignedBar) {
  auto* bar = new Tmy_ScrollBar(window, true, 0, 0, 16, 0, kDockRight);
  bar->SetFrameKind(0);
  EXPECT_EQ(bar->GetHeight(), 160);
  EXPECT_EQ(bar->GetFirstArrow()->GetHeight(), 16);
  EXPECT_EQ(bar->GetSecondArrow()->GetTop(), 144);
  EXPECT_EQ(bar->GetSecondArrow()->GetWidth(), 16);
  EXPECT_TRUE(bar->GetThumb()->IsVisible());
}

// A new frame width or kind changes the client area: the thumb is refitted across it in either
// direction, and keeps its place along the bar.
TEST_F(ScrollBarTest, FrameChangesRefitTheThumbAcross) {
  for (bool vertical : {true, false}) {
    for (bool byWidth : {true, false}) {
      SCOPED_TRACE(std::string(vertical ? "vertical" : "horizontal") + (byWidth ? " width" : " kind"));
      auto* bar = MakeBar(vertical);
      bar->SetRange(0, 100, 10, 45, 0, 0);
      Tmy_Btn2* thumb = bar->GetThumb();
      const int along = vertical ? thumb->GetTop() : thumb->GetLeft();
      if (byWidth) {
        bar->SetFrameKind(1);
        bar->SetFrameWidth(3);
      } else {
        bar->SetFrameWidth(3);
        bar->SetFrameKind(1);
      }
      RECT c;
      bar->GetClientRect(&c);
      ASSERT_GT(c.left, 0);  // the frame takes room
      if (vertical) {
        EXPECT_EQ(thumb->GetLeft(), c.left);
        EXPECT_EQ(thumb->GetWidth(), c.right - c.left);
      } else {
        EXPECT_EQ(thumb->GetTop(), c.top);
        EXPECT_EQ(thumb->GetHeight(), c.bottom - c.top);
      }
      EXPECT_NEAR(vertical ? thumb->GetTop() : thumb->GetLeft(), along, 6);
      delete bar;
    }
  }
}

}  // namespace
