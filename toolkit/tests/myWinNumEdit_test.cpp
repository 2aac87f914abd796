#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "framework/myBitmap.h"
#include "widgets/myButtons.h"
#include "widgets/myDigitSelector.h"
#include "widgets/myPanel.h"
#include "widgets/mySelection.h"
#include "widgets/myWinNumEdit.h"
#include "window_fixture.h"

namespace {

struct Changes {
  int count = 0;
  void Fire(TmyControl*) { ++count; }
};

int ChildCount(TmyControl* parent) {
  int n = 0;
  for (TmyControl* c = parent->GetFirstChild(); c; c = c->GetNextSibling()) ++n;
  return n;
}

class NumEditTest : public WindowTest {
 protected:
  TmyIntEdit* MakeEdit(int mode, int64_t value, int64_t min, int64_t max, int spin = 0) {
    auto* e = new TmyIntEdit(window->GetHwnd(), 10, 10, 100, 22, mode, value, min, max, 1, spin);
    e->OnChange.Bind<Changes, &Changes::Fire>(&changes);
    return e;
  }
  // Gives the edit the keyboard focus with a real click and selects its text.
  void FocusByClick(TmyIntEdit* e) {
    // The first click on a window that is not yet active may only activate it.
    for (int attempt = 0; attempt < 2 && ::GetFocus() != e->GetHwnd(); ++attempt) {
      POINT p = {5, e->GetClientHeight() / 2};
      ClientToScreen(e->GetHwnd(), &p);
      ClickAt(p.x, p.y);
    }
    ASSERT_EQ(::GetFocus(), e->GetHwnd());
  }
  static void SelectAll(TmyIntEdit* e) { e->SetSelection(0, 1000); }
  void Type(const char* keys) {
    for (const char* k = keys; *k; ++k) Press(*k == '-' ? VK_OEM_MINUS : WORD(*k));
  }
  Changes changes;
};

}  // namespace

TEST_F(NumEditTest, TypedTextIsFilteredAndCommittedByEnterOrDroppedByEscape) {
  TmyIntEdit* e = MakeEdit(0, 0, 0, 0);
  changes.count = 0;
  FocusByClick(e);
  e->SetSelection(0, -1);
  e->SetText("");
  Type("-1X2 3");  // letters and blanks are refused, a leading minus passes
  EXPECT_STREQ(e->GetText().CStr(), "-123");
  EXPECT_EQ(e->GetValue(), 0);  // nothing committed yet
  e->SetSelection(2, -1);
  Type("-");  // not at the start
  e->SetSelection(0, -1);
  Type("-");  // at the start, but the text already has one
  EXPECT_STREQ(e->GetText().CStr(), "-123");
  e->SetSelection(0, 1);
  Type("-");  // the existing minus is selected: replaced
  EXPECT_STREQ(e->GetText().CStr(), "-123");
  Press(VK_RETURN);
  EXPECT_EQ(e->GetValue(), -123);
  EXPECT_EQ(changes.count, 1);
  EXPECT_NE(::GetFocus(), e->GetHwnd());  // Enter moves the focus on

  FocusByClick(e);
  SelectAll(e);
  Type("77");
  Press(VK_ESCAPE);
  EXPECT_EQ(e->GetValue(), -123);
  EXPECT_STREQ(e->GetText().CStr(), "-123");
  EXPECT_EQ(changes.count, 1);
  EXPECT_NE(::GetFocus(), e->GetHwnd());
}

TEST_F(NumEditTest, FocusLossAppliesOrRestoresTheText) {
  TmyIntEdit* e = MakeEdit(0, 5, 0, 100);
  auto* other = MakeEdit(0, 0, 0, 0);
  other->SetPosition(10, 60);
  FocusByClick(e);
  SelectAll(e);
  Type("500");
  changes.count = 0;
  FocusByClick(other);
  EXPECT_EQ(e->GetValue(), 100);  // committed and clamped
  EXPECT_STREQ(e->GetText().CStr(), "100");

  e->SetApplyOnExit(0);
  FocusByClick(e);
  SelectAll(e);
  Type("42");
  changes.count = 0;
  FocusByClick(other);
  EXPECT_EQ(e->GetValue(), 100);
  EXPECT_STREQ(e->GetText().CStr(), "100");
  EXPECT_EQ(changes.count, 1);  // the restore still reports a change
}

TEST_F(NumEditTest, HexadecimalModesShowTheTwosComplementAndRefuseMinus) {
  TmyIntEdit* e = MakeEdit(1, 255, 0, 0);
  EXPECT_STREQ(e->GetText().CStr(), "ff");
  EXPECT_STREQ(e->GetFrameText().CStr(), "h");
  e->SetDisplayMode(2);
  EXPECT_STREQ(e->GetText().CStr(), "FF");
  e->SetValue(-1);
  EXPECT_STREQ(e->GetText().CStr(), "FFFFFFFFFFFFFFFF");
  e->SetDisplayMode(1);
  EXPECT_STREQ(e->GetText().CStr(), "ffffffffffffffff");
  FocusByClick(e);
  e->SetText("");
  Type("-AB");  // unshifted: lower case
  EXPECT_STREQ(e->GetText().CStr(), "ab");
  Press(VK_RETURN);
  EXPECT_EQ(e->GetValue(), 0xAB);
  e->SetDisplayMode(0);
  EXPECT_STREQ(e->GetText().CStr(), "171");
  EXPECT_STREQ(e->GetFrameText().CStr(), "");
}

TEST_F(NumEditTest, LimitsAndAZeroStep) {
  TmyIntEdit* e = MakeEdit(0, 3, 0, 5);
  changes.count = 0;
  e->SetMin(10);
  EXPECT_EQ(e->GetMax(), 10);
  EXPECT_EQ(e->GetValue(), 10);
  EXPECT_EQ(changes.count, 1);
  e->SetMax(-4);
  EXPECT_EQ(e->GetMin(), -4);
  EXPECT_EQ(e->GetValue(), -4);

  // A step of 0 (or below) would divide by zero when snapping: it is refused.
  TmyIntEdit* s = MakeEdit(0, 17, 0, 0);
  s->SetStep(10);
  s->SetStep(0);
  s->SetStep(-3);
  EXPECT_EQ(s->GetStep(), 10);
  s->SetSnap(0, 1);
  EXPECT_EQ(s->GetValue(), 10);

  // Without limits nothing is clamped.
  TmyIntEdit* free = MakeEdit(0, 0, 0, 0);
  free->SetValue(INT64_MIN);
  EXPECT_EQ(free->GetValue(), INT64_MIN);
}

TEST_F(NumEditTest, WheelSteps) {
  struct Case {
    int64_t value, min, max, step;
    int autoDigits, snap, notches;
    int64_t expected;
    bool fires;
  } cases[] = {
      {5, 0, 10, 1, 0, 0, 1, 6, true},
      {10, 0, 10, 1, 0, 0, 1, 10, false},  // at the maximum: nothing
      {0, 0, 10, 1, 0, 0, -1, 0, false},   // at the minimum: nothing
      {8, 0, 10, 5, 0, 0, 1, 10, true},    // clamped
      {12345, 0, 0, 1, 2, 0, 1, 12445, true},
      {1500, 0, 0, 1, 1, 0, 1, 1600, true},
      {1500, 0, 0, 1, 1, 0, -1, 1400, true},
      {1000, 0, 0, 1, 1, 0, -1, 990, true},  // the step is taken from 999
      {17, 0, 0, 10, 0, 1, 1, 20, true},
      {17, 0, 0, 10, 0, 1, -1, 10, true},
      {-17, 0, 0, 10, 0, 1, 1, -10, true},
      {-17, 0, 0, 10, 0, 1, -1, -20, true},
      {INT64_MAX - 1, 0, 0, 10, 0, 0, 1, INT64_MAX, true},  // saturates, no wrap
  };
  for (const Case& c : cases) {
    TmyIntEdit* e = MakeEdit(0, c.value, c.min, c.max);
    e->SetStep(c.step);
    e->SetAutoStepDigits(c.autoDigits);
    e->SetSnap(c.snap, 0);
    changes.count = 0;
    e->MouseWheel(uint32_t(c.notches) << 16, nullptr);
    EXPECT_EQ(e->GetValue(), c.expected) << "from " << c.value << " by " << c.notches;
    EXPECT_EQ(changes.count > 0, c.fires) << "from " << c.value << " by " << c.notches;
    delete e;
  }

  // A real wheel notch over the focused edit.
  TmyIntEdit* e = MakeEdit(0, 5, 0, 0);
  FocusByClick(e);
  Wheel(WHEEL_DELTA);
  EXPECT_EQ(e->GetValue(), 6);
  Wheel(-2 * WHEEL_DELTA);
  EXPECT_EQ(e->GetValue(), 4);
}

TEST_F(NumEditTest, SpinArrowsAndGripStepTheEdit) {
  TmyIntEdit* e = MakeEdit(0, 5, 0, 0, TmyIntEdit::kSpinNarrow);
  TmyUpDown* spin = e->GetSpin();
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(::GetParent(spin->GetHwnd()), window->GetHwnd());
  EXPECT_EQ(spin->GetLeft(), e->GetRight());
  EXPECT_EQ(spin->GetTop(), e->GetTop());
  EXPECT_EQ(spin->GetHeight(), e->GetHeight());
  EXPECT_LT(spin->GetWidth(), spin->GetHeight());

  // A real click on each arrow (the press steps once; released before the repeat starts).
  POINT up = {spin->GetWidth() / 2, 2}, down = {spin->GetWidth() / 2, spin->GetHeight() - 3};
  ClientToScreen(spin->GetHwnd(), &up);
  ClientToScreen(spin->GetHwnd(), &down);
  ClickAt(up.x, up.y);
  EXPECT_EQ(e->GetValue(), 6);
  ClickAt(down.x, down.y);
  ClickAt(down.x, down.y);
  EXPECT_EQ(e->GetValue(), 4);

  // Moving the edit takes the companion along.
  e->SetPosition(30, 70);
  EXPECT_EQ(spin->GetLeft(), e->GetRight());
  EXPECT_EQ(spin->GetTop(), 70);

  // Grip: 3 pixels per step, remainders kept with their sign.
  int steps = 0;
  struct Steps {
    int* total;
    void Fire(TmyControl*, int n) { *total += n; }
  } counter{&steps};
  spin->OnStep.Bind<Steps, &Steps::Fire>(&counter);
  spin->SetPixelsPerStep(3);
  spin->DragStart(nullptr, 0, 0, 100);
  spin->DragMove(nullptr, 0, 0, 93);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(spin->GetDragRest(), 1);
  spin->DragMove(nullptr, 0, 0, 91);
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(e->GetValue(), 7);
  spin->DragEnd(nullptr, 0, 0, 91);
  spin->DragMove(nullptr, 0, 0, 50);  // the grip is up: no more steps
  EXPECT_EQ(steps, 3);
  spin->Step(0);
  EXPECT_EQ(steps, 3);
}

TEST_F(NumEditTest, UpDownLayout) {
  auto* v = new TmyUpDown(window->GetHwnd(), 5, 5, 10, 30, 0, 1);
  v->SetFrameWidth(0);
  v->GetDragButton()->SetFrameWidth(1);
  v->SetSize(10, 30);
  v->SetSize(10, 31);
  v->SetSize(10, 30);
  ASSERT_EQ(v->GetDragButton()->FrameSize(), 1);
  EXPECT_EQ(v->GetUpButton()->GetHeight(), 14);
  EXPECT_EQ(v->GetDragButton()->GetHeight(), 2);
  EXPECT_EQ(v->GetDownButton()->GetTop(), 16);

  auto* h = new TmyUpDown(window->GetHwnd(), 5, 50, 60, 20, 0, 1);
  h->SetFrameWidth(0);
  EXPECT_EQ(h->GetUpButton()->GetWidth(), 20);
  EXPECT_EQ(h->GetDownButton()->GetLeft(), 40);
  EXPECT_EQ(h->GetDragButton()->GetWidth(), 20);
}

TEST_F(NumEditTest, DeletingTheEditDeletesItsCompanions) {
  const int before = ChildCount(window);
  TmyIntEdit* e = MakeEdit(0, 5, 0, 0, TmyIntEdit::kSpinWide);
  HWND spinWindow = e->GetSpin()->GetHwnd();
  EXPECT_EQ(e->GetSpin()->GetWidth(), 3 * e->GetHeight());
  EXPECT_EQ(ChildCount(window), before + 2);
  e->SetSpinKind(TmyIntEdit::kSpinList);  // the old companion goes
  EXPECT_FALSE(IsWindow(spinWindow));
  ASSERT_NE(e->GetDropButton(), nullptr);
  EXPECT_EQ(e->GetDropButton()->GetWidth(), e->GetHeight());
  EXPECT_EQ(ChildCount(window), before + 2);
  delete e;
  EXPECT_EQ(ChildCount(window), before);

  e = MakeEdit(0, 5, 0, 0, TmyIntEdit::kSpinNarrow);
  spinWindow = e->GetSpin()->GetHwnd();
  delete e;
  EXPECT_FALSE(IsWindow(spinWindow));
  EXPECT_EQ(ChildCount(window), before);
}

TEST_F(NumEditTest, DropButtonOpensTheValueList) {
  TmyIntEdit* e = MakeEdit(0, 40, 0, 100, TmyIntEdit::kSpinList);
  e->SetStep(10);
  Tmy_Btn2* b = e->GetDropButton();
  ClickClient(b->GetLeft() + b->GetWidth() / 2, b->GetTop() + b->GetHeight() / 2);
  TmyFloatingSelection* list = e->GetValueList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(e->GetListSpacing(), 1);
  EXPECT_EQ(list->GetCount(), 11);
  EXPECT_EQ(list->GetSelected(), 4);
  EXPECT_EQ(e->ListRowValue(0), 0);
  EXPECT_EQ(e->ListRowValue(7), 70);
  EXPECT_EQ(e->ListRowValue(20), 100);  // clamped
  SendMessageA(list->GetHwnd(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return e->GetValueList() == nullptr; }));

  // Without limits the list holds one row, 0.
  TmyIntEdit* free = MakeEdit(0, 0, 0, 0, TmyIntEdit::kSpinList);
  free->ShowValueList(free->GetDropButton());
  ASSERT_NE(free->GetValueList(), nullptr);
  EXPECT_EQ(free->GetValueList()->GetCount(), 1);
  delete free;  // an open list goes with the edit
}

// Over a range of about 1e18 the list keeps a limited number of rows, and without limits it
// holds one: a value beyond the last row (or before the first) opens the list on the row at
// that end, with the selection inside the list.
TEST_F(NumEditTest, ValueListOfAHugeRangeOpensOnARowItHolds) {
  struct Case {
    int64_t value, min, max;
    bool many;  // rows: many, else one
    bool last;  // the list opens on its last row, else on its first
  } cases[] = {{INT64_MAX, 0, INT64_MAX, true, true},
               {INT64_MAX - 5, INT64_MIN, INT64_MAX, true, true},
               {INT64_MIN, INT64_MIN, INT64_MAX, true, false},
               {INT64_MAX, 0, 0, false, true},
               {INT64_MIN, 0, 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " in " << c.min << ".." << c.max);
    TmyIntEdit* e = MakeEdit(0, c.value, c.min, c.max, TmyIntEdit::kSpinList);
    e->ShowValueList(e->GetDropButton());
    TmyFloatingSelection* list = e->GetValueList();
    ASSERT_NE(list, nullptr);
    if (c.many)
      EXPECT_GT(list->GetCount(), 1000);
    else
      EXPECT_EQ(list->GetCount(), 1);
    EXPECT_EQ(list->GetSelected(), c.last ? list->GetCount() - 1 : 0);
    EXPECT_GE(list->GetSelectionY(), 0);
    EXPECT_LT(list->GetSelectionY(), list->GetHeight());
    EXPECT_EQ(list->GetScroll(), c.last ? std::max(list->GetMaxScroll(), 0) : 0);
    delete e;
  }
}

TEST_F(NumEditTest, FloatEditReadsAndWritesFixedPoint) {
  auto* f = new TmyFloatEdit(window->GetHwnd(), 10, 10, 100, 22, 2, 12345, 0, 0);
  EXPECT_STREQ(f->GetText().CStr(), "123.45");
  struct {
    int64_t value;
    const char* text;
  } shown[] = {{5, "0.05"}, {-5, "-0.05"}, {0, "0.00"}, {INT64_MIN, "-92233720368547758.08"}};
  for (const auto& s : shown) EXPECT_STREQ(f->ValueToText(s.value).CStr(), s.text);
  struct {
    const char* text;
    int64_t value;
  } read[] = {{"12.5", 1250}, {"12.345", 1234}, {"123", 12300}, {"123.", 12300},
              {"-0.5", -50},  {"", 0},          {".5", 50},     {"1.2.3", 1230},
              {"99999999999999999999", INT64_MAX},
              {"-99999999999999999999", INT64_MIN}};
  for (const auto& r : read) EXPECT_EQ(f->TextToValue(r.text), r.value) << r.text;

  f->SetFloat(0.29);
  EXPECT_EQ(f->GetValue(), 28);  // 28.999... truncated
  f->SetFloat(-0.016);
  EXPECT_EQ(f->GetValue(), -1);  // toward zero, not to the nearest
  f->SetFloat(-1.5);
  EXPECT_EQ(f->GetValue(), -150);
  EXPECT_DOUBLE_EQ(f->GetFloat(), -1.5);
  f->SetValue(12345);
  f->SetDecimals(3);
  EXPECT_EQ(f->GetValue(), 12345);
  EXPECT_STREQ(f->GetText().CStr(), "12.345");

  // Typed through the filter: the point passes.
  FocusByClick(f);
  SelectAll(f);
  Type("7");
  Press(VK_OEM_PERIOD);
  Type("25");
  Press(VK_RETURN);
  EXPECT_EQ(f->GetValue(), 7250);  // three decimals now
}

TEST_F(NumEditTest, DeletingTheEditTakesItsOpenListAlong) {
  TmyIntEdit* e = MakeEdit(0, 5, 0, 100, TmyIntEdit::kSpinList);
  e->ShowValueList(e->GetDropButton());
  ASSERT_NE(e->GetValueList(), nullptr);
  const HWND list = e->GetValueList()->GetHwnd();
  delete e;
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(list); }));
}

class DigitSelectorTest : public NumEditTest {
 protected:
  void TearDown() override {
    Key(VK_SHIFT, true);
    PumpFor(150);
    NumEditTest::TearDown();
  }
  // Holds Shift over the edit until its digit selector opens; false when it never does.
  bool OpenOn(TmyIntEdit* e) {
    Settle();
    e->SetFocus();
    POINT c = {e->GetWidth() / 2, e->GetHeight() / 2};
    ClientToScreen(e->GetHwnd(), &c);
    MoveTo(c.x, c.y);
    HoldKey(VK_SHIFT);
    // Wine takes the modifier state of a SendInput pointer move from the X server, where no key
    // is held, so the move that should open the selector is posted, with Shift held again
    // whenever a late echo of the earlier move released it.
    const POINT inEdit = {e->GetWidth() / 2 + 3, e->GetHeight() / 2};
    return PumpUntil([&] {
      if (e->GetDigitSelector()) return true;
      HoldKey(VK_SHIFT);
      PostMessageA(e->GetHwnd(), WM_MOUSEMOVE, MK_SHIFT, MAKELPARAM(inEdit.x, inEdit.y));
      PumpFor(30);
      return e->GetDigitSelector() != nullptr;
    }, 30000);
  }
};

// Spin kind 4: Shift over the edit opens the selector, which stays open while Shift is held and
// closes when it is released.
TEST_F(DigitSelectorTest, ShiftOverTheEditOpensTheSelectorUntilShiftIsReleased) {
  TmyIntEdit* e = MakeEdit(0, 1234, 0, 99999, TmyIntEdit::kSpinDigits);
  ASSERT_TRUE(OpenOn(e)) << "Shift over the edit opened no digit selector";
  TmyFloatingSelection2* s = e->GetDigitSelector();
  EXPECT_TRUE(IsWindowVisible(s->GetHwnd()));
  EXPECT_EQ(s->GetValue(), 1234);
  EXPECT_EQ(s->GetDigitCount(), 5);
  // Longer than the close countdown (15 ticks of 50 ms): Shift held, the cursor over it.
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < 1200) HoldKey(VK_SHIFT);
  EXPECT_EQ(e->GetDigitSelector(), s) << "closed while Shift was held";
  Key(VK_SHIFT, true);
  EXPECT_TRUE(PumpUntil([&] { return e->GetDigitSelector() == nullptr; }, 30000));
}

// Enter, Escape and a closed value list move the focus to the nearest ancestor that is a Tab
// stop, starting with the edit's parent, or to the top-most ancestor when none is.
TEST_F(NumEditTest, FocusMovesToTheNearestTabStopAncestorOrTheTopMost) {
  struct Chain {
    const char* name;
    bool outerTabStop, innerTabStop;
    int expected;  // 0 the window, 1 the outer panel, 2 the inner panel
  } chains[] = {
      {"inner panel a Tab stop", true, true, 2},
      {"only the outer panel a Tab stop", true, false, 1},
      {"no Tab stop", false, false, 0},
  };
  enum Way { kEnter, kEscape, kListClosed };
  for (const Chain& c : chains) {
    for (Way way : {kEnter, kEscape, kListClosed}) {
      SCOPED_TRACE(testing::Message() << c.name << ", way " << int(way));
      auto* outer = new TmyPanel("", window->GetHwnd(), 0, 0, 220, 140, WS_CHILD | WS_VISIBLE, 0);
      auto* inner = new TmyPanel("", outer->GetHwnd(), 5, 5, 200, 120, WS_CHILD | WS_VISIBLE, 0);
      outer->SetState(kStateTabStop, c.outerTabStop);
      inner->SetState(kStateTabStop, c.innerTabStop);
      auto* e = new TmyIntEdit(inner->GetHwnd(), 10, 10, 80, 22, 0, 5, 0, 100, 1, TmyIntEdit::kSpinList);
      const HWND expected[] = {window->GetHwnd(), outer->GetHwnd(), inner->GetHwnd()};
      Settle();
      FocusByClick(e);
      if (way == kEnter) {
        Press(VK_RETURN);
      } else if (way == kEscape) {
        Press(VK_ESCAPE);
      } else {
        e->ShowValueList(e->GetDropButton());
        ASSERT_NE(e->GetValueList(), nullptr);
        SendMessageA(e->GetValueList()->GetHwnd(), WM_CLOSE, 0, 0);
        EXPECT_TRUE(PumpUntil([&] { return e->GetValueList() == nullptr; }));
      }
      EXPECT_EQ(::GetFocus(), expected[c.expected]);
      delete outer;
      Settle();
    }
  }
}

// The selector of a windowed edit lays its drums out around the edit's decimal point and leaves
// the edit's frame text (the unit) its room at the right, where it writes the unit.
TEST_F(NumEditTest, DigitSelectorTakesThePointAndTheUnitOfTheEdit) {
  auto* f = new TmyFloatEdit(window->GetHwnd(), 10, 10, 160, 26, 2, 1250, 0, 99999);
  f->SetFrameTextRaw("Hz");
  Settle();
  ASSERT_GT(f->GetFrameTextWidth(), 2) << "the frame text's room";
  RECT format = {}, client = {};
  SendMessageA(f->GetHwnd(), EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  ::GetClientRect(f->GetHwnd(), &client);
  POINT o = {0, 0};
  f->ClientToScreen(&o, 0);
  auto* s = new TmyFloatingSelection2(f, o.x, o.y - f->GetHeight() / 2, f->GetWidth(), 2 * f->GetHeight());
  const HWND selector = s->GetHwnd();
  f->RunDigitSelector(s);
  EXPECT_EQ(s->GetPointIndex(), 2);
  EXPECT_STREQ(s->GetUnit().CStr(), "Hz");
  EXPECT_EQ(s->GetUnitWidth(), f->GetFrameTextWidth());
  EXPECT_EQ(s->GetRightMargin(), client.right - format.right);
  ASSERT_NE(s->GetBitmap(), nullptr);
  const int bw = s->GetBitmap()->GetWidth(), bh = s->GetBitmap()->GetHeight();
  // The units' drum ends where the unit's room and the margin begin.
  const int lowDigitWidth = s->DigitX(0) - s->DigitX(1);
  EXPECT_EQ(s->DigitX(0) + lowDigitWidth, bw - s->GetUnitWidth() - s->GetRightMargin());
  Settle();

  // In the unit's room the drums draw nothing: above the band each row is one colour; in the
  // band the unit's letters are drawn.
  const Grab g = GrabClient(selector);
  const int left = 1 + bw - s->GetUnitWidth(), right = 1 + bw;
  const int bandTop = 1 + (bh - s->GetDigitHeight()) / 2;
  int inkAbove = 0, inkInBand = 0;
  for (int y = 2; y < bandTop - 1; ++y)
    for (int x = left; x < right; ++x) inkAbove += g.At(x, y) != g.At(left, y);
  for (int y = bandTop; y < bandTop + s->GetDigitHeight(); ++y)
    for (int x = left; x < right; ++x) inkInBand += g.At(x, y) != g.At(left, y);
  EXPECT_EQ(inkAbove, 0);
  EXPECT_GT(inkInBand, 5);
  if (IsWindow(selector)) SendMessageA(selector, WM_CLOSE, 0, 0);
  PumpFor(20);
}
