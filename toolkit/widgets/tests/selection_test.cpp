// Drop-down list, combo box and digit selector: where the pop-up opens, its size, picking by
// mouse, wheel and keys, closing by a click outside, carries and limits of the digit drums.
#include "edit_support.h"
#include "foundation/myFormat.h"
#include "widgets/myDigitSelector.h"
#include "widgets/myNumEdit.h"
#include "widgets/mySelection.h"

namespace {

struct Picks {
  std::vector<int> rows;
  void Select(TmyControl*, int row) { rows.push_back(row); }
};

class SelectionTest : public EditFixture {
 protected:
  Tmy_ComboBox* MakeCombo(int items) {
    auto* c = new Tmy_ComboBox(window, 20, 20, 120, 22);
    for (int i = 0; i < items; ++i) c->AddItem(TmyString("item ") + IntToString(i, 0, 0));
    c->OnChange.Bind<Counter, &Counter::Fire>(&changes);
    return c;
  }
  // A list opened under the fixture's top-left corner.
  TmyFloatingSelection* MakeList(int count, int selected, int height = 200) {
    POINT p = Screen(20, 20);
    auto* list = new TmyFloatingSelection(window, p.x, p.y, 100, height, count);
    list->OnSelect.Bind<Picks, &Picks::Select>(&picks);
    list->Popup(selected, 0x42);
    return list;
  }
  void CloseList(TmyFloatingSelection* list) {
    SendMessageA(list->GetHwnd(), WM_CLOSE, 0, 0);
    Pump();
  }
  Counter changes;
  Picks picks;
};

TEST_F(SelectionTest, ListSizesToItsRowsAndCentresTheSelection) {
  auto* few = MakeList(5, 1);
  const int f = few->FrameSize();
  EXPECT_EQ(few->GetHeight(), 4 * few->GetRowHeight() + few->GetSelectedRowHeight() + 2 * f);
  EXPECT_GE(few->GetSelectedRowHeight(), few->GetRowHeight());
  CloseList(few);

  auto* tiny = MakeList(100, 0, 10);
  EXPECT_EQ(tiny->GetHeight(), tiny->GetSelectedRowHeight() + 2 * tiny->GetRowHeight() + 2 * f + 4);
  EXPECT_EQ(tiny->GetScroll(), 0);
  CloseList(tiny);

  auto* many = MakeList(100, 50);
  const int h = many->GetRowHeight();
  RECT client;
  many->GetClientRect(&client);
  EXPECT_EQ(many->GetScroll(), 50 * h - (client.bottom - client.top - many->GetSelectedRowHeight()) / 2);
  EXPECT_EQ(many->GetSelectionY(), 50 * h - many->GetScroll());
  // The selected row is painted in red.
  Settle();
  Grab g = GrabClient(many->GetHwnd());
  EXPECT_GT(g.Count({0, 0, g.width, g.height}, RGB(255, 0, 0)), 5);
  CloseList(many);
}

TEST_F(SelectionTest, AListNearTheBottomOpensAboveItsOwner) {
  auto* owner = new TmyControl(window, 0, 0, 50, 30);
  POINT p = {200, GetSystemMetrics(SM_CYSCREEN) - 40};
  auto* list = new TmyFloatingSelection(owner, p.x, p.y, 100, 200, 50);
  list->Popup(10, 0x41);
  RECT r;
  GetWindowRect(list->GetHwnd(), &r);
  EXPECT_EQ(r.bottom, p.y - 30);
  CloseList(list);
}

TEST_F(SelectionTest, WheelNotchesCoastAndModifiersGoFurther) {
  auto* combo = MakeCombo(200);
  combo->SetItemIndex(100);
  Settle();
  combo->DropDown();
  TmyFloatingSelection* list = combo->GetDropDown();
  ASSERT_NE(list, nullptr);
  POINT c = {0, 0};
  list->ClientToScreen(&c, 1);
  MoveTo(c.x + 20, c.y + 20);
  // A notch coasts one row on: the selection stays centred while the rows move.
  Wheel(-120);
  PumpFor(list->GetRowHeight() * 15 + 200);
  EXPECT_EQ(list->GetSelected(), 101);
  EXPECT_EQ(list->GetVelocity(), 0);
  // With Alt held the notch counts three: the rows coast further, each reported on the way.
  const int before = changes.count;
  Key(VK_MENU, false);
  PumpFor(20);
  Wheel(-120);
  Key(VK_MENU, true);
  PumpFor(list->GetRowHeight() * 80 + 300);
  EXPECT_GT(list->GetSelected(), 104);
  EXPECT_EQ(changes.count - before, list->GetSelected() - 101);
  EXPECT_EQ(combo->GetItemIndex(), list->GetSelected());
  SendMessageA(list->GetHwnd(), WM_CLOSE, 0, 0);
  Pump();
  EXPECT_EQ(combo->GetDropDown(), nullptr);
}

// Page Down and Page Up are one wheel turn of ten steps: away from the centre the selection moves
// one row, as a notch does, instead of walking ten rows.
TEST_F(SelectionTest, PageKeysAreOneWheelTurnOfTenSteps) {
  auto* combo = MakeCombo(100);
  combo->SetItemIndex(0);
  Settle();
  combo->DropDown();
  TmyFloatingSelection* list = combo->GetDropDown();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetScroll(), 0);
  const int before = changes.count;
  Press(VK_NEXT);
  PumpUntil([&] { return list->GetSelected() == 1; });
  EXPECT_EQ(list->GetSelected(), 1);
  EXPECT_EQ(list->GetVelocity(), 0);
  EXPECT_EQ(combo->GetItemIndex(), 1);
  EXPECT_EQ(changes.count - before, 1);
  Press(VK_PRIOR);
  PumpUntil([&] { return list->GetSelected() == 0; });
  EXPECT_EQ(list->GetSelected(), 0);
  EXPECT_EQ(list->GetScroll(), 0);
  CloseList(list);
}

TEST_F(SelectionTest, ComboOpensBelowPicksByClickAndClosesOnAClickOutside) {
  auto* combo = MakeCombo(5);
  combo->SetText("none of them");
  EXPECT_EQ(changes.count, 0);
  Settle();
  ClickOn(combo->GetDropButton());
  TmyFloatingSelection* list = combo->GetDropDown();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSelected(), -1);
  EXPECT_EQ(list->GetCount(), 5);
  RECT r, box = ScreenRect(combo);
  GetWindowRect(list->GetHwnd(), &r);
  EXPECT_EQ(r.left, box.left);
  EXPECT_EQ(r.top, box.bottom);
  EXPECT_EQ(r.right - r.left, box.right - box.left);
  // A click on row 2 sets the text to item 2; the list stays open.
  const int h = list->GetRowHeight();
  ClickAt(r.left + 10, r.top + 2 * h + list->FrameSize() + h / 2 - list->GetScroll());
  EXPECT_EQ(combo->GetItemIndex(), 2);
  EXPECT_EQ(combo->GetText(), "item 2");
  EXPECT_EQ(changes.count, 1);
  ASSERT_EQ(combo->GetDropDown(), list);
  // The Up key reaches the list through the focused combo box.
  Press(VK_UP);
  PumpUntil([&] { return combo->GetItemIndex() == 1; });
  EXPECT_EQ(combo->GetItemIndex(), 1);
  // A click outside closes the list.
  PumpFor(600);
  ClickClient(200, 140);
  PumpUntil([&] { return combo->GetDropDown() == nullptr; });
  EXPECT_EQ(combo->GetDropDown(), nullptr);
  // Reopened, the list selects the item equal to the text; a double click closes it.
  combo->DropDown();
  list = combo->GetDropDown();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSelected(), 1);
  GetWindowRect(list->GetHwnd(), &r);
  POINT row = {r.left + 10, r.top + 3 * h + list->FrameSize() + h / 2 - list->GetScroll()};
  ClickAt(row.x, row.y);
  ClickAt(row.x, row.y);
  PumpUntil([&] { return combo->GetDropDown() == nullptr; });
  EXPECT_EQ(combo->GetDropDown(), nullptr);
  EXPECT_EQ(combo->GetText(), "item 3");
}

TEST_F(SelectionTest, AQuickDragKeepsTheRowsMovingAfterTheRelease) {
  auto* combo = MakeCombo(300);
  combo->SetItemIndex(150);
  Settle();
  combo->DropDown();
  TmyFloatingSelection* list = combo->GetDropDown();
  ASSERT_NE(list, nullptr);
  RECT r;
  GetWindowRect(list->GetHwnd(), &r);
  const int x = r.left + 20;
  MoveTo(x, r.bottom - 10);
  Down();
  // The moves and the release go in at once: pumping between them would make the drag as slow
  // as a loaded machine pumps, and a slow drag rightly coasts no further.
  std::vector<INPUT> drag;
  for (int y = r.bottom - 30; y > r.top + 10; y -= 30) drag.push_back(MoveInput(x, y));
  drag.push_back(ButtonInput(MOUSEEVENTF_LEFTUP));
  SendInput(UINT(drag.size()), drag.data(), sizeof(INPUT));
  PumpFor(20);
  const int released = list->GetSelected();
  EXPECT_GT(released, 150);
  EXPECT_GT(list->GetVelocity(), 0);
  PumpUntil([&] { return list->GetSelected() > released; });
  EXPECT_GT(list->GetSelected(), released);
  EXPECT_EQ(combo->GetItemIndex(), list->GetSelected());
  SendMessageA(list->GetHwnd(), WM_CLOSE, 0, 0);
  Pump();
}

TEST_F(SelectionTest, ComboTextIndexAndClear) {
  auto* combo = MakeCombo(3);
  combo->SetItemIndex(7);  // past the end: the last item
  EXPECT_EQ(combo->GetItemIndex(), 2);
  EXPECT_EQ(combo->GetText(), "item 2");
  EXPECT_EQ(changes.count, 1);
  combo->SetItemIndex(2);
  EXPECT_EQ(changes.count, 1);
  combo->SetText("free text");
  EXPECT_EQ(changes.count, 1);
  EXPECT_EQ(combo->GetItemIndex(), 2);
  combo->Clear();
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(combo->GetItemCount(), 0);
  EXPECT_EQ(combo->GetText(), "");
  // The drop button stays beside the box.
  combo->SetBounds(30, 50, 90, 26);
  EXPECT_EQ(combo->GetDropButton()->GetLeft(), 120);
  EXPECT_EQ(combo->GetDropButton()->GetTop(), 50);
  EXPECT_EQ(combo->GetDropButton()->GetHeight(), 26);
  combo->Enable(0);
  EXPECT_FALSE(combo->GetDropButton()->IsEnabled());
}

// The text keeps its place inside a wide frame: a left-aligned text starts one pixel in from the
// frame's inside, and every alignment shows the whole text, none of it under the frame.
TEST_F(SelectionTest, ComboTextStaysInsideAWideFrame) {
  constexpr COLORREF kBack = RGB(16, 16, 112), kInk = RGB(255, 204, 204), kLine = RGB(0, 200, 0);
  auto make = [&](int y, int frameKind, uint32_t alignment) {
    auto* c = new Tmy_ComboBox(window, 20, y, 150, 24);
    c->SetFaceColour(RGB(52, 7, 7));
    c->SetTextBackColour(kBack);
    c->SetTextColour(kInk);
    c->SetStyleValue(kStyleTextShadow, 0);
    c->SetStyleValue(kStyleLineColour, int32_t(kLine));
    c->SetFrameWidth(frameKind ? 3 : 0);
    c->SetFrameKind(frameKind);
    c->SetAlignment(alignment);
    c->SetText("VORLIK Test");
    return c;
  };
  // Columns and number of the pixels that are neither background nor frame inside r.
  struct Ink {
    int left = 1 << 20, right = -1, count = 0;
  };
  auto ink = [&](const Grab& g, const RECT& r) {
    Ink k;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        const COLORREF c = g.At(x, y);
        if (c == kBack || c == kLine) continue;
        ++k.count;
        if (x < k.left) k.left = x;
        if (x > k.right) k.right = x;
      }
    return k;
  };
  const struct {
    uint32_t alignment;
    int shift;  // of the framed text against the frameless one
  } cases[] = {{0x41, 3}, {0x42, -3}, {0x44, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.alignment);
    Tmy_ComboBox* bare = make(20, 0, k.alignment);
    Tmy_ComboBox* framed = make(60, 12, k.alignment);
    ASSERT_EQ(framed->FrameSize(), 3);
    Settle();
    const Grab g = GrabClient(window->GetHwnd());
    const Ink plain = ink(g, InWindow(bare, {0, 0, 150, 24}));
    const int bareLeft = InWindow(bare, {0, 0, 1, 1}).left;
    const int framedLeft = InWindow(framed, {0, 0, 1, 1}).left;
    const Ink in = ink(g, InWindow(framed, {3, 3, 147, 21}));
    ASSERT_GT(plain.count, 40);
    // All the text the frameless box shows is inside the frame: none of it is under the frame.
    EXPECT_EQ(in.count, plain.count);
    EXPECT_GE(in.left - framedLeft, 4);
    EXPECT_EQ(in.left - framedLeft, plain.left - bareLeft + k.shift);
    EXPECT_EQ(in.right - in.left, plain.right - plain.left);
    delete bare;
    delete framed;
  }
}

// ---- digit selector -------------------------------------------------------------------------------

class DigitTest : public EditFixture {
 protected:
  void TearDown() override {
    Key(VK_SHIFT, true);
    PumpFor(150);
    EditFixture::TearDown();
  }
  // An edit of spin kind 4 under the cursor with Shift held: its selector opens.
  TmyFloatingSelection2* Open(int64_t value, int64_t minimum, int64_t maximum) {
    edit = new Tmy_IntEdit(window, 20, 40, 140, 24, 0, value, minimum, maximum, 1,
                           Tmy_IntEdit::kSpinDigits);
    edit->OnValueChange.Bind<Counter, &Counter::Fire>(&changes);
    OpenOn(edit);
    return edit->GetDigitSelector();
  }
  void OpenOn(Tmy_IntEdit* e) {
    Settle();
    e->SetFocus();
    POINT c = Centre(e);
    MoveTo(c.x, c.y);
    HoldShift();
    // Wine takes the modifier state of a SendInput pointer move from the X server, where no key
    // is held, so this one move is posted. A late echo of the earlier move can still release
    // Shift before the posted move is handled: then Shift is held and the move posted again.
    ScreenToClient(window->GetHwnd(), &c);
    PumpUntil([&] {
      if (e->GetDigitSelector()) return true;
      HoldShift();
      PostMessageA(window->GetHwnd(), WM_MOUSEMOVE, MK_SHIFT, MAKELPARAM(c.x + 3, c.y));
      PumpFor(30);
      return e->GetDigitSelector() != nullptr;
    }, 2000);
  }
  static void HoldShift() { HoldKey(VK_SHIFT); }
  // Moves the cursor over a digit column and waits until the selector has seen it there.
  void Hover(TmyFloatingSelection2* s, int column) {
    RECT r;
    GetWindowRect(s->GetHwnd(), &r);
    MoveTo(r.left + 1 + s->DigitX(column) + 3, r.top + s->GetHeight() / 2);
    PumpUntil([&] { return s->GetHoveredDigit() == column; });
    HoldShift();
  }
  Tmy_IntEdit* edit = nullptr;
  Counter changes;
};

TEST_F(DigitTest, WheelRollsADigitWithCarryAndSpringsBackAtTheLimit) {
  auto* s = Open(1234, 0, 99999);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(IsWindowVisible(s->GetHwnd()));
  EXPECT_EQ(s->GetDigitCount(), 5);
  // The drums show the value: the thousands at 1, the units at 4.
  EXPECT_EQ(s->GetOffset(3), 1 * s->GetDigitHeight());
  EXPECT_EQ(s->GetOffset(0), 4 * s->GetDigitHeight());
  Hover(s, 1);
  EXPECT_EQ(s->GetHoveredDigit(), 1);
  // Every roll reaches the edit at once.
  Wheel(120);
  EXPECT_EQ(s->GetValue(), 1244);
  EXPECT_EQ(edit->GetValue(), 1244);
  // Past 9 the tens carry into the hundreds.
  s->SetValue(1294);
  Wheel(120);
  EXPECT_EQ(s->GetValue(), 1304);
  EXPECT_EQ(edit->GetValue(), 1304);
  EXPECT_EQ(s->GetOffset(1), 0);
  EXPECT_EQ(s->GetOffset(2), 3 * s->GetDigitHeight());
  // A borrow: 1300 down by one ten.
  s->SetValue(1300);
  Wheel(-120);
  EXPECT_EQ(s->GetValue(), 1290);
  // A roll beyond the maximum springs back.
  s->SetValue(99994);
  Wheel(120);
  EXPECT_EQ(s->GetValue(), 99994);
  EXPECT_EQ(s->GetOffset(1), 9 * s->GetDigitHeight());
  // Releasing Shift closes it at once.
  Key(VK_SHIFT, true);
  PumpFor(150);
  EXPECT_EQ(edit->GetDigitSelector(), nullptr);
}

TEST_F(DigitTest, DraggingADrumReadsTheNearestDigitsAndSnapsAfterTheRelease) {
  auto* s = Open(500, 0, 999);
  ASSERT_NE(s, nullptr);
  Hover(s, 0);
  ASSERT_EQ(s->GetHoveredDigit(), 0);
  const int H = s->GetDigitHeight();
  POINT p;
  GetCursorPos(&p);
  Down();
  HoldShift();
  MoveTo(p.x, p.y - H - H / 3);
  HoldShift();
  // Rolled up by one and a third digits: the value reads the nearest digit already.
  EXPECT_EQ(s->GetValue(), 501);
  EXPECT_NE(s->GetOffset(0) % H, 0);
  Up();
  HoldShift();
  PumpFor(400);
  ASSERT_EQ(edit->GetDigitSelector(), s);
  EXPECT_EQ(s->GetOffset(0) % H, 0);
  EXPECT_EQ(edit->GetValue(), 501);
}

TEST_F(DigitTest, AMaximumOfZeroGivesOneColumn) {
  auto* s = Open(0, -5, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetDigitCount(), 1);
}

TEST_F(DigitTest, AFloatEditShowsItsPoint) {
  edit = new Tmy_FloatEdit(window, 20, 40, 140, 24, 2, 1250, 0, 99999);
  edit->SetSpinKind(Tmy_IntEdit::kSpinDigits);
  OpenOn(edit);
  TmyFloatingSelection2* s = edit->GetDigitSelector();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetPointIndex(), 2);
  // The column left of the point stands a point width further left.
  EXPECT_GT(s->DigitX(1) - s->DigitX(2), s->DigitX(0) - s->DigitX(1));
}

TEST_F(SelectionTest, DeletingTheComboBoxTakesItsOpenListAlong) {
  Tmy_ComboBox* combo = MakeCombo(3);
  combo->DropDown();
  ASSERT_NE(combo->GetDropDown(), nullptr);
  const HWND list = combo->GetDropDown()->GetHwnd();
  delete combo;
  Pump();
  EXPECT_FALSE(IsWindow(list));
}

}  // namespace

