// Check box clicks (held still, slow, released outside; windowed and windowless parents) and
// splitter drags with their limits.
#include "widget_fixture.h"
#include "widgets/myCheckBox.h"
#include "widgets/mySplitter.h"

namespace {

// Fixture whose boxes all report OnChange to one shared counter, so a test can count the toggles
// across every box it makes.
class CheckBoxTest : public WidgetTest {
 protected:
  // Creates a 100x20 box at (x, y) in the parent's coordinates and binds its OnChange to changes
  // before any input can reach it.
  TCheckBox* Make(TmyControl* parent, int x, int y) {
    auto* box = new TCheckBox(parent, "Option", x, y, 100, 20);
    box->OnChange.Bind<Counter, &Counter::Fire>(&changes);
    return box;
  }
  Counter changes;
};

TEST_F(CheckBoxTest, ClickWithThePointerHeldStillToggles) {
  // Point (30, 30) lies inside the box made below at x 10–110, y 20–40, so the pointer is over the
  // box without any later move.
  MoveTo(Screen(30, 30).x, Screen(30, 30).y);
  // The move is handled here, before the box exists, so the box never gets a move event before the
  // clicks.
  PumpFor(50);
  // The box appears under a pointer that does not move before the click.
  auto* box = Make(window, 10, 20);
  Settle();
  Down();
  Up();
  EXPECT_TRUE(box->IsChecked());
  EXPECT_EQ(changes.count, 1);
  Down();
  Up();
  EXPECT_FALSE(box->IsChecked());
  EXPECT_EQ(changes.count, 2);
}

// The same slow click is tried on a box whose parent is the window and on one inside a windowless
// TmyControl panel at (40, 50).
TEST_F(CheckBoxTest, SlowClickTogglesAlsoInsideAWindowlessParent) {
  auto* panel = new TmyControl(window, 40, 50, 150, 60);
  TCheckBox* boxes[2] = {Make(window, 10, 10), Make(panel, 20, 20)};
  Settle();
  for (TCheckBox* box : boxes) {
    POINT p = At(box, 5, 10);
    MoveTo(p.x, p.y);
    Down();
    PumpFor(300);  // several hover checks while the button is held
    // The hot state must survive the held button, or the release would not count as a click on the
    // box.
    EXPECT_TRUE(box->IsHot());
    Up();
    // The streamed text names the parent of the box that failed.
    EXPECT_TRUE(box->IsChecked()) << (box->GetParent() == window ? "window parent" : "windowless parent");
  }
  // One change per box, so neither click fired twice.
  EXPECT_EQ(changes.count, 2);
}

TEST_F(CheckBoxTest, ReleaseAfterThePointerLeftDoesNotToggle) {
  auto* box = Make(window, 10, 10);
  Settle();
  POINT p = At(box, 5, 10);
  MoveTo(p.x, p.y);
  Down();
  // From box point (5, 10) this lands at box x 155, past the 100-pixel width, while the button is
  // still held.
  MoveTo(p.x + 150, p.y + 80);
  // Waits for both states to clear rather than for a fixed time.
  PumpUntil([&] { return !box->IsHot() && !box->HasHoverTimer(); });
  EXPECT_FALSE(box->IsHot());
  EXPECT_FALSE(box->HasHoverTimer());
  Up();
  EXPECT_FALSE(box->IsChecked());
  EXPECT_EQ(changes.count, 0);
  // Every later entry starts a new hover check.
  MoveTo(p.x, p.y);
  // Checked right after the move, so the timer must start on entry and not on a later check.
  EXPECT_TRUE(box->HasHoverTimer());
}

// SetChecked maps any nonzero value to 1, and OnChange fires only for user toggles, so changes
// stays 0 here.
TEST_F(CheckBoxTest, SetCheckedNormalisesAndRepaintsOnlyOnAChange) {
  auto* box = Make(window, 10, 10);
  Settle();
  box->SetChecked(5);
  EXPECT_EQ(box->IsChecked(), 1);
  // A positive update area means the state change invalidated part of the window.
  EXPECT_GT(UpdateArea(window->GetHwnd()), 0);
  // Painting here empties the update area, so the zero below measures only the second SetChecked.
  Settle();
  box->SetChecked(1);
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0);
  EXPECT_EQ(changes.count, 0);
}

TEST_F(CheckBoxTest, BoxSitsAtItsSideCentredVerticallyWithTheMark) {
  auto* box = Make(window, 10, 10);
  box->SetFrameKind(0);
  box->SetFaceColour(0x303030);
  box->SetTextBackColour(0xFFFFFF);
  box->SetTextColour(0x0000FF);
  RECT r = box->BoxRect();
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, 13);
  // The 13-pixel square is centred in the 20-pixel height: (20 − 13) / 2 = 3, so rows 3 to 16.
  EXPECT_EQ(r.top, 3);
  EXPECT_EQ(r.bottom, 16);
  // With frame kind 0 exactly the 13x13 square, and nothing else, shows the text back colour
  // 0xFFFFFF.
  EXPECT_EQ(CountColour(box, 0xFFFFFF), 13 * 13);
  box->SetChecked(1);
  // The check mark replaces white pixels inside the square, so the lost count is the mark's size.
  int mark = 13 * 13 - CountColour(box, 0xFFFFFF);
  EXPECT_GT(mark, 12);
  box->SetBoxSide(1);
  // Side 1 puts the square at the right edge: 100 − 13 = 87.
  EXPECT_EQ(box->BoxRect().left, 100 - 13);
  Settle();
  Grab g = GrabClient(window->GetHwnd());
  // In window coordinates the box starts at (10, 10); x 11 is now face colour, while x 98 falls in
  // the square's columns 87–99.
  EXPECT_EQ(g.At(10 + 1, 10 + 4), COLORREF(0x303030));
  EXPECT_EQ(g.At(10 + 100 - 12, 10 + 4), COLORREF(0xFFFFFF));
}

class SplitterTest : public WidgetTest {
 protected:
  // A top panel of the given height, the splitter, and a fill control under them.
  void Build(int height, int thickness = 4) {
    // Created in this order, the top panel docks first, the splitter under it and the fill control
    // takes the rest, which is what the tests read back.
    top = new TmyControl(window, 0, 0, 240, height);
    top->SetAlign(kDockTop);
    splitter = new Tmy_Splitter(window, kDockTop, thickness);
    fill = new TmyControl(window, 0, 0, 10, 10);
    fill->SetAlign(kDockFill);
    splitter->OnSplit.Bind<Counter, &Counter::Fire>(&splits);
    Settle();
  }
  // One press, one move of dy and one release, so one drag gives one OnSplit.
  void DragSplitter(int dy) {
    POINT p = Centre(splitter);
    MoveTo(p.x, p.y);
    Down();
    MoveTo(p.x, p.y + dy);
    Up();
  }
  TmyControl* top = nullptr;
  Tmy_Splitter* splitter = nullptr;
  TmyControl* fill = nullptr;
  Counter splits;
};

TEST_F(SplitterTest, DragKeepsTheMinimumSizeOrCollapses) {
  struct Case {
    int collapsible;
    int dy;
    int height;
  };
  // From height 100: −90 asks for 10 and is raised to the minimum 20; −91 asks for 9 and collapses
  // to 0 only when collapsible; +30 gives 130.
  for (Case k : {Case{0, -90, 20}, Case{1, -90, 20}, Case{1, -91, 0}, Case{0, 30, 130}}) {
    Build(100);
    splitter->SetCollapsible(k.collapsible);
    DragSplitter(k.dy);
    EXPECT_EQ(top->GetHeight(), k.height) << "collapsible " << k.collapsible << ", moved " << k.dy;
    EXPECT_EQ(splitter->GetTop(), k.height) << "the layout moved the splitter along";
    // The fill control starts below the 4-pixel splitter.
    EXPECT_EQ(fill->GetTop(), k.height + 4);
    // Every drag fires OnSplit once, clamped or not.
    EXPECT_EQ(splits.count, 1);
    splits.count = 0;
    // Each case removes its three controls so the next Build starts from the same empty window.
    delete fill;
    delete splitter;
    delete top;
  }
}

TEST_F(SplitterTest, MinimumRoomLimitsTheGrowth) {
  // Dragging 40 would leave the fill 20; a minimum room of 50 stops the top at 160 − 10 − 50 =
  // 100.
  Build(90, 10);  // the fill control gets 160 - 100 = 60
  splitter->SetMinRemain(50);
  DragSplitter(40);
  EXPECT_EQ(top->GetHeight(), 100);
  EXPECT_EQ(fill->GetHeight(), 50);
}

// A splitter with no control beside it to resize: moves and drags must change nothing.
TEST_F(SplitterTest, NothingHappensWithoutATargetOrAPress) {
  auto* lone = new Tmy_Splitter(window, kDockLeft, 6);
  EXPECT_EQ(lone->GetCursor(), LoadCursorA(nullptr, IDC_SIZEWE));
  // A move with the button flag but no prior press must not start a drag.
  lone->MouseMove(MK_LBUTTON, 3, 3);  // no press yet: no anchor
  Settle();
  POINT p = Centre(lone);
  MoveTo(p.x, p.y);
  Down();
  MoveTo(p.x + 30, p.y);
  Up();
  EXPECT_EQ(lone->GetLeft(), 0);
  // Turning it into a top splitter exchanges its sides and its cursor.
  lone->SetAlign(kDockTop);
  // The thickness 6 moves from the width to the height.
  EXPECT_EQ(lone->GetHeight(), 6);
  EXPECT_EQ(lone->GetCursor(), LoadCursorA(nullptr, IDC_SIZENS));
}

}  // namespace
