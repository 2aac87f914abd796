// Integer and floating-point edits: texts to values and back, typed and pasted through real
// input, limits, steps and snapping, the wheel, the up-down, the drop-down value list and the
// focus rules.
#include <algorithm>
#include <climits>

#include "edit_support.h"
#include "widgets/myButtons.h"
#include "widgets/myNumEdit.h"
#include "widgets/mySelection.h"
#include "widgets/myUpDown.h"

namespace {

struct ValueLog {
  int count = 0;
  void Fire(TmyControl*) { ++count; }
};

struct UnitFormat {
  void Format(TmyControl*, int64_t, TmyString* text) { *text = *text + " kHz"; }
};

class NumEditTest : public EditFixture {
 protected:
  Tmy_IntEdit* MakeInt(int mode, int64_t value, int64_t minimum, int64_t maximum, int spin = 0) {
    auto* e = new Tmy_IntEdit(panel, 20, 20, 100, 22, mode, value, minimum, maximum, 1, spin);
    e->OnValueChange.Bind<ValueLog, &ValueLog::Fire>(&values);
    return e;
  }
  void SetUp() override {
    EditFixture::SetUp();
    panel = new TmyControl(window, 0, 0, kWidth, kHeight);
  }
  TmyControl* panel = nullptr;
  ValueLog values;
};

TEST(FloatText, TextsReadAsScaledValues) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"1.5", 150},   {"1.257", 125}, {".5", 50},    {"-2", -200},   {"12", 1200},
      {"+3.1", 310},  {"1.", 100},    {"", 0},       {"abc", 0},     {"1.2.3", 1230},
      // Characters after the number do not move the point.
      {"12abc", 1200}, {"-0.05x", -5},
      // Beyond the 64-bit range the value saturates.
      {"999999999999999999999", INT64_MAX}, {"-99999999999999999999.5", -INT64_MAX},
  };
  TmyControl root(nullptr, 0, 0, 10, 10);
  Tmy_FloatEdit e(&root, 0, 0, 80, 20, 2, 0, 0, 0);
  for (const Case& c : cases) EXPECT_EQ(e.TextToValue(c.text), c.value) << c.text;
}

TEST(FloatText, ValuesShowTheirDecimals) {
  struct Case {
    int decimals;
    int64_t value;
    const char* text;
  } cases[] = {
      {2, 12345, "123.45"}, {2, 5, "0.05"}, {2, -5, "-0.05"}, {2, 0, "0.00"},
      {0, 42, "42"},        {3, INT64_MIN, "-9223372036854775.808"},
  };
  TmyControl root(nullptr, 0, 0, 10, 10);
  Tmy_FloatEdit e(&root, 0, 0, 80, 20, 2, 0, 0, 0);
  for (const Case& c : cases) {
    e.SetDecimals(c.decimals);
    EXPECT_EQ(e.ValueToText(c.value), c.text) << c.value;
  }
  // SetFloat rounds halves up.
  e.SetDecimals(0);
  e.SetFloat(2.5);
  EXPECT_EQ(e.GetValue(), 3);
  e.SetFloat(-2.5);
  EXPECT_EQ(e.GetValue(), -2);
  e.SetDecimals(2);
  e.SetFloat(1e300);
  EXPECT_EQ(e.GetValue(), INT64_MAX);
  EXPECT_EQ(e.GetText(), "92233720368547758.07");
}

TEST_F(NumEditTest, TypedAndPastedTextsBecomeValues) {
  struct Case {
    int mode;        // display mode; 9 = floating point with 2 decimals
    int64_t minimum, maximum, start;
    const char* typed;   // typed through the keyboard; "^" pastes the clipboard text instead
    const char* pasted;
    int64_t value;
    const char* text;
  } cases[] = {
      {0, 0, 0, 3, "12x\r", nullptr, 12, "12"},
      {0, -10, 0, 3, "50\r", nullptr, 0, "0"},
      {0, -10, 0, 3, "-5\r", nullptr, -5, "-5"},
      {0, 0, 0, 3, "1 2\r", nullptr, 12, "12"},
      {1, 0, 0, 0, "agf\r", nullptr, 0xaf, "af"},
      {2, 0, 0, 0, "ff\r", nullptr, 255, "FF"},
      {0, 0, 0, 7, "99\x1b", nullptr, 7, "7"},
      {0, 0, 0, 7, "^\r", "12abc", 12, "12"},
      {0, 0, 0, 7, "^\r", "abc", 7, "7"},
      {9, 0, 0, 0, "1.2.5\r", nullptr, 125, "1.25"},
      {9, 0, 0, 0, "^\r", "12abc", 1200, "12.00"},
      {9, 0, 100000, 0, "^\r", "123456789", 100000, "1000.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Tmy_IntEdit* e = c.mode == 9 ? new Tmy_FloatEdit(panel, 20, 20, 100, 22, 2, c.start, c.minimum, c.maximum)
                                 : MakeInt(c.mode, c.start, c.minimum, c.maximum);
    Settle();
    e->SetFocus();
    if (c.pasted) SetClipboard(c.pasted);
    for (const char* p = c.typed; *p; ++p) {
      if (*p == '^')
        Chord(VK_CONTROL, 'V');
      else if (*p == '\r')
        Press(VK_RETURN);
      else if (*p == '\x1b')
        Press(VK_ESCAPE);
      else
        Type(std::string(1, *p).c_str());
    }
    EXPECT_EQ(e->GetValue(), c.value);
    EXPECT_EQ(e->GetText(), c.text);
    // Enter and Escape move the focus to the parent.
    EXPECT_FALSE(e->IsFocused());
    EXPECT_TRUE(panel->IsFocused());
    delete e;
  }
}

TEST_F(NumEditTest, LimitsStepsAndSnapping) {
  auto* e = MakeInt(0, 0, 0, 0);
  e->SetValue(INT64_MAX);
  EXPECT_EQ(e->GetValue(), INT64_MAX);  // no limits
  e->SetValue(0);
  e->SetMin(5);
  EXPECT_EQ(e->GetMax(), 5);
  EXPECT_EQ(e->GetValue(), 5);
  e->SetMin(0);
  e->SetMax(0);
  // A precision keeps the leading digits; value snap cuts the rest.
  e->SetPrecision(2);
  e->SetSnap(0, 1);
  e->SetValue(12345);
  EXPECT_EQ(e->GetValue(), 12300);
  EXPECT_EQ(e->GetStep(), 100);
  EXPECT_EQ(e->GetText(), "12300");
  // A step of 0 or less is refused.
  e->SetPrecision(0);
  e->SetSnap(0, 0);
  e->SetStep(0);
  e->SetStep(-3);
  EXPECT_EQ(e->GetStep(), 100);
  e->SetListStep(-1);
  e->SetValue(7);
  EXPECT_EQ(e->GetValue(), 7);
}

TEST_F(NumEditTest, TheWheelStepsFromTheSnappedValue) {
  auto* e = MakeInt(0, 1234, 0, 0);
  e->SetStep(100);
  e->SetSnap(1, 0);
  Settle();
  e->SetFocus();
  MoveTo(Centre(e).x, Centre(e).y);
  struct Case {
    int64_t start;
    int delta;
    int64_t value;
  } cases[] = {{1234, 120, 1300}, {1234, -120, 1200}, {-1234, 120, -1200}, {-1234, -120, -1300}, {1300, 240, 1500}};
  for (const Case& c : cases) {
    e->SetValue(c.start);
    Wheel(c.delta);
    EXPECT_EQ(e->GetValue(), c.value) << c.start << " " << c.delta;
  }
  // At the maximum, turning up changes and fires nothing.
  e->SetMax(1500);
  int before = values.count;
  Wheel(120);
  EXPECT_EQ(e->GetValue(), 1500);
  EXPECT_EQ(values.count, before);
  // With a precision, turning down from 1000 uses the step of 999.
  e->SetMax(0);
  e->SetSnap(0, 0);
  e->SetPrecision(1);
  e->SetValue(1000);
  Wheel(-120);
  EXPECT_EQ(e->GetValue(), 990);
  // Typed text is committed before the step.
  e->SetPrecision(0);
  e->SetStep(1);
  e->SetSelection(0, 10);
  Type("40");
  Wheel(120);
  EXPECT_EQ(e->GetValue(), 41);
}

TEST_F(NumEditTest, UpDownSpinsTheValueAndFollowsTheEdit) {
  auto* e = MakeInt(0, 10, 0, 20, Tmy_IntEdit::kSpinUpDown);
  Tmy_UpDown* ud = e->GetUpDown();
  ASSERT_NE(ud, nullptr);
  EXPECT_EQ(ud->GetLeft(), e->GetRight());
  Settle();
  ClickOn(ud->GetUpButton());
  EXPECT_EQ(e->GetValue(), 11);
  ClickOn(ud->GetDownButton());
  ClickOn(ud->GetDownButton());
  EXPECT_EQ(e->GetValue(), 9);
  e->SetBounds(30, 40, 80, 30);
  EXPECT_EQ(ud->GetLeft(), 110);
  EXPECT_EQ(ud->GetTop(), 40);
  EXPECT_EQ(ud->GetHeight(), 30);
  e->Enable(0);
  EXPECT_FALSE(ud->IsEnabled());
  // Another spin kind replaces the up-down; deleting the edit deletes its button.
  e->SetSpinKind(Tmy_IntEdit::kSpinList);
  EXPECT_EQ(e->GetUpDown(), nullptr);
  ASSERT_NE(e->GetListButton(), nullptr);
  TmyControl* button = e->GetListButton();
  delete e;
  for (TmyControl* c = panel->GetFirstChild(); c; c = c->GetNextSibling()) EXPECT_NE(c, button);
}

TEST_F(NumEditTest, ValueListOpensBelowAndPicksAnEntry) {
  auto* e = MakeInt(0, 17, 0, 5000, Tmy_IntEdit::kSpinList);
  UnitFormat unit;
  e->OnFormat.Bind<UnitFormat, &UnitFormat::Format>(&unit);
  e->SetValue(18);
  EXPECT_EQ(e->GetText(), "18 kHz");
  Settle();
  ClickOn(e->GetListButton());
  TmyFloatingSelection* list = e->GetValueList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(e->GetListStep(), 5);
  EXPECT_EQ(list->GetCount(), 1001);
  EXPECT_EQ(list->GetSelected(), 4);  // 18 is nearest to 20
  EXPECT_EQ(e->ListEntryValue(3), 15);
  EXPECT_EQ(e->ListEntryValue(1000), 5000);
  TmyString row;
  list->OnItemText(list, 3, &row);
  EXPECT_EQ(row, "15 kHz");
  // The list lies right below the edit, as wide as it.
  RECT r;
  GetWindowRect(list->GetHwnd(), &r);
  RECT edit = ScreenRect(e);
  EXPECT_EQ(r.left, edit.left);
  EXPECT_EQ(r.top, edit.bottom);
  EXPECT_EQ(r.right - r.left, edit.right - edit.left);
  EXPECT_TRUE(IsWindowVisible(list->GetHwnd()));
  // The Down key reaches the list through the edit and selects the next entry.
  Press(VK_DOWN);
  PumpUntil([&] { return e->GetValue() == 25; });
  EXPECT_EQ(e->GetValue(), 25);
  // A click on a row picks its entry; the list stays open.
  const int h = list->GetRowHeight();
  ClickAt(r.left + 10, r.top + 3 * h - list->GetScroll() + list->FrameSize() + h / 2);
  EXPECT_EQ(e->GetValue(), 15);
  ASSERT_EQ(e->GetValueList(), list);
  // A click outside closes it.
  PumpFor(600);
  ClickAt(edit.left - 15, edit.top + 60);
  PumpUntil([&] { return e->GetValueList() == nullptr; });
  EXPECT_EQ(e->GetValueList(), nullptr);
  EXPECT_EQ(e->GetValue(), 15);
}

// Over a range of about 2e18 the list keeps a bounded number of rows, and without limits it
// holds one. A value whose row lies beyond the last row the list holds (or before the first)
// opens the list on the row at that end, with the selection inside the list.
TEST_F(NumEditTest, ValueListsOfHugeRangesStayBounded) {
  constexpr int64_t kE18 = 1000000000000000000;
  struct Case {
    int64_t value, minimum, maximum;
    int entries;
    bool last;  // the list opens on its last row, else on its first
  } cases[] = {{0, -kE18, kE18, (1 << 20) + 1, true},
               {kE18, -kE18, kE18, (1 << 20) + 1, true},
               {-kE18, -kE18, kE18, (1 << 20) + 1, false},
               {INT64_MAX, 0, INT64_MAX, (1 << 20) + 1, true},
               {0, 0, 0, 1, false},
               {INT64_MAX, 0, 0, 1, true},
               {INT64_MIN, 0, 0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " in " << c.minimum << ".." << c.maximum);
    auto* e = MakeInt(0, c.value, c.minimum, c.maximum, Tmy_IntEdit::kSpinList);
    ASSERT_EQ(e->GetValue(), c.value);
    e->ShowValueList(e->GetListButton());
    TmyFloatingSelection* list = e->GetValueList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetCount(), c.entries);
    // The rows still fit the list's pixel arithmetic.
    if (c.entries > 1) {
      EXPECT_GT(list->GetMaxScroll(), (c.entries - 20) * list->GetRowHeight());
    }
    EXPECT_EQ(list->GetSelected(), c.last ? c.entries - 1 : 0);
    EXPECT_GE(list->GetSelectionY(), 0);
    EXPECT_LT(list->GetSelectionY(), list->GetHeight());
    EXPECT_EQ(list->GetScroll(), c.last ? std::max(list->GetMaxScroll(), 0) : 0);
    Settle();
    SendMessageA(list->GetHwnd(), WM_CLOSE, 0, 0);
    Pump();
    EXPECT_EQ(e->GetValueList(), nullptr);
    delete e;
  }
}

TEST_F(NumEditTest, FocusLossCommitsOrRestores) {
  auto* e = MakeInt(0, 5, 0, 0);
  auto* other = MakeInt(0, 0, 0, 0);
  other->SetPosition(20, 60);
  Settle();
  e->SetFocus();
  Type("8");
  other->SetFocus();
  EXPECT_EQ(e->GetValue(), 8);
  e->SetCommitOnFocusLoss(0);
  e->SetFocus();
  Type("9");
  int before = values.count;
  other->SetFocus();
  EXPECT_EQ(e->GetValue(), 8);
  EXPECT_EQ(e->GetText(), "8");
  EXPECT_EQ(values.count, before + 1);  // restored, and reported as a change
}

// An open list calls back into its edit: deleting the edit deletes the list with it.
TEST_F(NumEditTest, DeletingTheEditTakesItsOpenListAlong) {
  auto* e = MakeInt(0, 5, 0, 100, Tmy_IntEdit::kSpinList);
  e->ShowValueList(e->GetListButton());
  ASSERT_NE(e->GetValueList(), nullptr);
  const HWND list = e->GetValueList()->GetHwnd();
  delete e;
  Pump();
  EXPECT_FALSE(IsWindow(list));
}

}  // namespace
