// The hover monitor and the tooltip, driven by the real cursor.
#include "framework/myLabel.h"
#include "window_fixture.h"

namespace {

struct HoverCount {
  int count = 0;
  void Hovered(TmyControl*) { ++count; }
};

bool TipVisible() {
  TmyToolTip* tip = GetToolTip(false);
  return tip && IsWindowVisible(tip->GetHwnd());
}

// Pumps until the tooltip's visibility is as asked; the time it took, or -1 after the limit.
int WaitForTip(bool visible, DWORD limit) {
  DWORD start = GetTickCount();
  while (TipVisible() != visible) {
    if (GetTickCount() - start > limit) return -1;
    WindowTest::PumpFor(10);
  }
  return int(GetTickCount() - start);
}

using HoverTest = WindowTest;

TEST_F(HoverTest, HoverFiresOnceForARestingCursorAndNotForOneThatLeftEarly) {
  HoverCount a, b;
  auto* ca = new TmyControl(window, 10, 10, 60, 40);
  auto* cb = new TmyControl(window, 100, 10, 60, 40);
  ca->OnHover.Bind<HoverCount, &HoverCount::Hovered>(&a);
  cb->OnHover.Bind<HoverCount, &HoverCount::Hovered>(&b);
  POINT p = Screen(30, 30);
  MoveTo(p.x, p.y);
  PumpFor(1300);
  PumpUntil([&] { return a.count >= 1; });
  EXPECT_EQ(a.count, 1);
  p = Screen(120, 30);
  MoveTo(p.x, p.y);
  PumpFor(100);
  MoveTo(5, 5);  // off the window before the delay
  PumpFor(800);
  EXPECT_EQ(b.count, 0);
}

TEST_F(HoverTest, TheHintShowsAfterASecondAtTheCursorAndHidesAfterLeaving) {
  auto* c = new TmyControl(window, 20, 20, 80, 50);
  c->SetHint("Channel 7");
  int id = c->GetHintId();
  c->SetHint("Channel 7");
  EXPECT_EQ(c->GetHintId(), id) << "one entry per control";
  EXPECT_EQ(c->GetHint(), "Channel 7");
  POINT p = Screen(40, 40);
  MoveTo(p.x, p.y);
  EXPECT_FALSE(TipVisible());
  int waited = WaitForTip(true, 2500);
  ASSERT_GE(waited, 0) << "the hint never showed";
  EXPECT_GE(waited, 800) << "not before a full tick";
  TmyToolTip* tip = GetToolTip(false);
  RECT r;
  GetWindowRect(tip->GetHwnd(), &r);
  EXPECT_EQ(r.left, p.x) << "bottom-left corner at the cursor";
  EXPECT_EQ(r.bottom, p.y);
  EXPECT_EQ(tip->GetLabel()->GetCaption(), "Channel 7");
  EXPECT_GT(r.right - r.left, 20) << "sized to the text";

  // Leaving the control hides it within one tick.
  p = Screen(200, 120);
  MoveTo(p.x, p.y);
  int hidden = WaitForTip(false, 1500);
  EXPECT_GE(hidden, 0);
  EXPECT_EQ(tip->GetCurrentHint(), 0);
}

TEST_F(HoverTest, DestroyingTheControlWhoseHintShowsHidesItAtOnce) {
  auto* c = new TmyControl(window, 20, 20, 80, 50);
  auto* silent = new TmyControl(window, 120, 20, 80, 50);
  silent->SetHint("");
  c->SetHint("Gain");
  POINT p = Screen(40, 40);
  MoveTo(p.x, p.y);
  ASSERT_GE(WaitForTip(true, 2500), 0);
  delete c;
  EXPECT_FALSE(TipVisible());
  EXPECT_EQ(GetToolTip(false)->CurrentControl(), nullptr);
  // A control with an empty hint never shows the tooltip.
  p = Screen(140, 40);
  MoveTo(p.x, p.y);
  EXPECT_EQ(WaitForTip(true, 1500), -1);
}

TEST_F(HoverTest, ANewTextOrAnotherControlRestartsTheHint) {
  auto* a = new TmyControl(window, 20, 20, 60, 50);
  auto* b = new TmyControl(window, 100, 20, 60, 50);
  a->SetHint("Volume");
  b->SetHint("Squelch");
  POINT p = Screen(40, 40);
  MoveTo(p.x, p.y);
  ASSERT_GE(WaitForTip(true, 2500), 0);
  TmyToolTip* tip = GetToolTip(false);
  EXPECT_EQ(tip->GetLabel()->GetCaption(), "Volume");
  // A new text for the shown hint: hidden at once, shown again with the new text after a tick.
  a->SetHint("Volume 80 %");
  EXPECT_FALSE(TipVisible());
  ASSERT_GE(WaitForTip(true, 2500), 0);
  EXPECT_EQ(tip->GetLabel()->GetCaption(), "Volume 80 %");
  // Onto another control with a hint: hidden, and a full second before the other one shows.
  p = Screen(120, 40);
  MoveTo(p.x, p.y);
  EXPECT_FALSE(TipVisible());
  int waited = WaitForTip(true, 2500);
  EXPECT_GE(waited, 800);
  EXPECT_EQ(tip->GetLabel()->GetCaption(), "Squelch");
}

}  // namespace
