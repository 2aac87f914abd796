// The application's control factory in a real window: the combo box and integer edit it makes,
// the drop-button look of their buttons, the quiet setter of an integer edit, and the
// application's scroll-bar look on the streaming page's row list.
#include <gtest/gtest.h>

#include "framework/myDraw.h"
#include "framework/tests/window_fixture.h"
#include "ui/app_look.h"
#include "ui/rec_controls.h"
#include "ui/stream_rows.h"
#include "widgets/myNumEdit.h"
#include "widgets/myPanel.h"
#include "widgets/myScrollBar.h"
#include "widgets/mySelection.h"

namespace {

class AppLookTest : public WindowTest {
 public:
  void Changed(TmyControl*) { ++changes; }
  int changes = 0;
};

}  // namespace

TEST_F(AppLookTest, ComboBoxAndIntEditTakeTheApplicationsSizes) {
  Tmy_ComboBox* box = nullptr;
  CreateAppComboBox(&box, window, 10, 20, 120);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->GetHeight(), window->GetTextHeight() + 6);
  EXPECT_EQ(box->GetFrameWidth(), 3);
  EXPECT_EQ(box->GetFrameKind(), 12);
  Tmy_Btn2* drop = box->GetDropButton();
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(drop->GetLeft(), 130) << "the square drop button stands right of the box";
  EXPECT_EQ(drop->GetTop(), 20);
  EXPECT_EQ(drop->GetWidth(), box->GetHeight());

  Tmy_IntEdit* edit = nullptr;
  CreateAppIntEdit(&edit, window, 10, 60, 65, -150, -150, 0);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->GetHeight(), EditHeight(window));
  EXPECT_EQ(edit->GetValue(), -150);
  EXPECT_EQ(edit->GetAlignment() & 0x0F, 0x02u) << "right-aligned";
  EXPECT_NE(edit->GetSpin(), nullptr) << "with its value list";
}

// A stored setting shown in an edit must not be stored back by the edit's change handler.
TEST_F(AppLookTest, QuietValuesAreClampedAndFireNothing) {
  Tmy_IntEdit* edit = nullptr;
  CreateAppIntEdit(&edit, window, 10, 20, 65, 0, -150, 0);
  edit->OnValueChange.Bind<AppLookTest, &AppLookTest::Changed>(this);
  SetIntEditValueQuietly(edit, -40);
  EXPECT_EQ(edit->GetValue(), -40);
  SetIntEditValueQuietly(edit, 25);
  EXPECT_EQ(edit->GetValue(), 0) << "clamped to the maximum";
  SetIntEditValueQuietly(edit, -1000);
  EXPECT_EQ(edit->GetValue(), -150) << "clamped to the minimum";
  EXPECT_EQ(changes, 0);
  // The handler is still bound afterwards.
  edit->SetValue(-20);
  EXPECT_EQ(changes, 1);
}

// The row list's bar looks like the activity panel's: no frame, 15 pixels wide, the thumb in the
// scroll-thumb scheme (a one-pixel line frame on the window's face colour).
TEST_F(AppLookTest, TheRowListsScrollBarHasTheApplicationsLook) {
  ScrollListPanel list(window);
  window->Arrange();
  Tmy_ScrollBar* bar = list.GetScrollBar();
  EXPECT_EQ(bar->GetFrameWidth(), 0);
  EXPECT_EQ(bar->GetWidth(), 15);
  TmyControl* thumb = bar->GetFirstChild();
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->GetFrameWidth(), 1);
  EXPECT_EQ(thumb->GetFrameKind(), 6);
  EXPECT_EQ(thumb->GetFaceColour(), COLORREF(0x340707));
}

// The combo boxes' drop buttons and the number edits' spin controls share one look of their own:
// the button's colours inside a line ring that starts at the left edge, with a black drop shadow;
// plain buttons keep their blank margin.
TEST_F(AppLookTest, DropAndSpinButtonsHaveTheDropButtonLook) {
  // The application's window look: its font (the buttons' sizes follow the text height) and
  // the animated look, in which buttons paint their frame kind.
  window->SetAnimated(1);
  window->SetFont(MakeFont(-11, "Arial", false, false, false, false, 0, DEFAULT_CHARSET, 0));
  Tmy_ComboBox* box = nullptr;
  CreateAppComboBox(&box, window, 10, 10, 60);
  Tmy_IntEdit* edit = nullptr;
  CreateAppIntEdit(&edit, window, 10, 50, 40, 5, 0, 10);
  Tmy_FloatEdit* floatEdit = nullptr;
  CreateAppFloatEdit(&floatEdit, window, 10, 90, 40, 1, 5, 0, 100, "s");
  Tmy_Btn2* plain = nullptr;
  CreateAppButton(&plain, window, "", 150, 10, 30);
  plain->SetSize(30, box->GetDropButton()->GetHeight());
  const struct {
    const char* name;
    TmyControl* button;
  } cases[] = {{"combo box", box->GetDropButton()}, {"integer edit", edit->GetSpin()},
               {"float edit", floatEdit->GetSpin()}};
  Settle();
  const Grab grab = GrabClient(window->GetHwnd());
  auto blackIn = [&](TmyControl* c) {
    const RECT r = {c->GetLeft(), c->GetTop(), c->GetRight(), c->GetBottom()};
    return grab.Count(r, RGB(0, 0, 0));
  };
  // The ring's left column runs along the control's own left edge, in the text colour.
  auto leftEdgeMiddle = [&](TmyControl* c) { return grab.At(c->GetLeft(), c->GetTop() + c->GetHeight() / 2); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.button, nullptr);
    EXPECT_EQ(c.button->GetFrameWidth(), 3);
    EXPECT_EQ(c.button->GetFrameKind(), 13);
    EXPECT_EQ(c.button->GetFaceColour(), COLORREF(0x701010));
    EXPECT_GT(blackIn(c.button), 0) << "the drop shadow is painted";
    EXPECT_EQ(leftEdgeMiddle(c.button), COLORREF(0xFFD9D9)) << "the line ring";
  }
  EXPECT_EQ(plain->GetFrameWidth(), 2) << "plain buttons keep their own look";
  EXPECT_EQ(plain->GetFrameKind(), 8);
  EXPECT_NE(leftEdgeMiddle(plain), COLORREF(0xFFD9D9));
}
