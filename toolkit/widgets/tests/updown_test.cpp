// Up-down control: arrow spins with repeat, drag steps with their remainder, the cursor wrap at
// the monitor's edge, and the wheel steps that reach the buddy or the parent.
#include "widget_fixture.h"
#include "widgets/myUpDown.h"

namespace {

struct Spins {
  std::vector<int> steps;
  int total = 0;
  void Spin(TmyControl*, int n) {
    steps.push_back(n);
    total += n;
  }
};

struct WheelLog {
  int total = 0;
  TmyControl* sender = nullptr;
  void Got(TmyControl* s, int steps, uint32_t, int* pass) {
    total += steps;
    sender = s;
    *pass = 0;
  }
};

class UpDownTest : public WidgetTest {
 protected:
  Tmy_UpDown* Make(int dragHandle) {
    auto* ud = new Tmy_UpDown(window, 20, 20, 20, 60, 0, dragHandle);
    ud->OnSpin.Bind<Spins, &Spins::Spin>(&spins);
    return ud;
  }
  Spins spins;
};

TEST_F(UpDownTest, LayoutSplitsTheHeightAroundTheHandle) {
  auto* ud = Make(1);
  ud->SetFrameKind(0);
  ud->GetDragHandle()->SetFrameKind(0);
  ud->SetSize(20, 60);
  ud->SetFrameWidth(0);
  // gap = max(2 x 0, 3) - 1 = 2; half = 29.
  EXPECT_EQ(ud->GetUpButton()->GetHeight(), 29);
  EXPECT_EQ(ud->GetDownButton()->GetTop(), 31);
  EXPECT_EQ(ud->GetDragHandle()->GetTop(), 29);
  EXPECT_EQ(ud->GetDragHandle()->GetHeight(), 2);
  auto* wide = new Tmy_UpDown(window, 100, 20, 60, 20, 0, 0);
  wide->SetFrameKind(0);
  wide->Resized();
  EXPECT_EQ(wide->GetUpButton()->GetWidth(), 30);
  EXPECT_EQ(wide->GetDownButton()->GetLeft(), 30);
}

TEST_F(UpDownTest, HeldArrowsSpinAndTheParentGetsTheWheelSteps) {
  WheelLog wheel;
  window->OnMouseWheel.Bind<WheelLog, &WheelLog::Got>(&wheel);
  auto* ud = Make(0);
  Settle();
  POINT up = Centre(ud->GetUpButton());
  MoveTo(up.x, up.y);
  Down();
  EXPECT_EQ(spins.total, 1);
  PumpFor(200);
  EXPECT_EQ(spins.total, 1);
  PumpFor(500);
  Up();
  EXPECT_GT(spins.total, 5);
  EXPECT_EQ(wheel.total, spins.total);
  EXPECT_EQ(wheel.sender, ud);

  // With a buddy the steps go there instead.
  auto* buddy = new TmyControl(window, 100, 100, 10, 10);
  WheelLog buddyWheel;
  buddy->OnMouseWheel.Bind<WheelLog, &WheelLog::Got>(&buddyWheel);
  ud->SetBuddy(buddy);
  int before = wheel.total;
  ClickOn(ud->GetDownButton());
  EXPECT_EQ(buddyWheel.total, -1);
  EXPECT_EQ(wheel.total, before);
}

TEST_F(UpDownTest, DisablingTheControlStopsAHeldArrow) {
  auto* ud = Make(0);
  Settle();
  POINT up = Centre(ud->GetUpButton());
  MoveTo(up.x, up.y);
  Down();
  PumpUntil([&] { return spins.total > 2; });
  ASSERT_GT(spins.total, 2);
  ud->Enable(0);  // the arrows are disabled through their parent
  int atDisable = spins.total;
  PumpFor(200);
  EXPECT_EQ(spins.total, atDisable);
  Up();
}

TEST_F(UpDownTest, DragStepsKeepTheirRemainder) {
  auto* ud = Make(1);
  ud->SetDragStep(4);
  Settle();
  POINT p = Centre(ud->GetDragHandle());
  MoveTo(p.x, p.y);
  Down();
  EXPECT_TRUE(ud->GetDragHandle()->IsDown());
  struct Move {
    int dy;
    int spin;  // total so far
  };
  // Up 10: +2 (2 kept); up 2: +1; down 3: nothing (-3 kept); down 1: -1.
  int y = p.y;
  for (Move m : {Move{-10, 2}, Move{-2, 3}, Move{3, 3}, Move{1, 2}}) {
    y += m.dy;
    MoveTo(p.x, y);
    EXPECT_EQ(spins.total, m.spin) << "after a move of " << m.dy;
  }
  Up();
  EXPECT_FALSE(ud->GetDragHandle()->IsDown());
  MoveTo(p.x, p.y - 30);  // no drag without the press
  EXPECT_EQ(spins.total, 2);
}

TEST_F(UpDownTest, DragPastTheTopOfTheMonitorWrapsTheCursor) {
  auto* ud = Make(1);
  ud->SetDragStep(1);
  Settle();
  POINT p = Centre(ud->GetDragHandle());
  MoveTo(p.x, p.y);
  Down();
  MoveTo(p.x, 0);
  POINT cursor;
  GetCursorPos(&cursor);
  const int bottom = GetSystemMetrics(SM_CYSCREEN) - 1;
  EXPECT_EQ(cursor.y, bottom);
  EXPECT_EQ(spins.total, p.y);
  MoveTo(p.x, bottom - 10);  // the jump itself gave no steps: only these 10
  EXPECT_EQ(spins.total, p.y + 10);
  Up();
}

}  // namespace
