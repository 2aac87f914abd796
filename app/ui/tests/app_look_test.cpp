// The application's control factory in a real window: the combo box and integer edit it makes,
// the quiet setter of an integer edit, and the application's scroll-bar look on the streaming
// page's row list.
#include <gtest/gtest.h>

#include "framework/tests/window_fixture.h"
#include "ui/app_look.h"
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
