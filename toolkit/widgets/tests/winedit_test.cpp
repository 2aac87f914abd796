// Windowed edit: the adopted system EDIT window (its procedure is the component's thunk),
// typing through real input with the change notification, the frame and frame text laid out in
// the non-client area, the default non-client sizing, and the text painted by the toolkit while
// the edit has no focus.
#include "edit_support.h"
#include "widgets/myWinEdit.h"

namespace {

struct Messages {
  int posted = 0;
  void Seen(TmyComponent*, UINT* message, WPARAM*, LPARAM*) {
    if (*message == TmyEdit::kSetFrameTextWidth) ++posted;
  }
};

class WinEditTest : public EditFixture {
 protected:
  TmyEdit* Make(DWORD extra = 0) {
    auto* e = new TmyEdit(window->GetHwnd(), 20, 20, 140, 26, WS_CHILD | WS_VISIBLE | WS_DLGFRAME | ES_AUTOHSCROLL | extra);
    e->OnChange.Bind<Counter, &Counter::Fire>(&changes);
    return e;
  }
  Counter changes;
};

TEST_F(WinEditTest, AdoptsASystemEditAndReportsEveryChange) {
  TmyEdit* e = Make();
  ASSERT_NE(e->GetHwnd(), nullptr);
  char cls[16] = {};
  GetClassNameA(e->GetHwnd(), cls, sizeof cls);
  EXPECT_STREQ(cls, "Edit");
  // The window procedure is the component's thunk, which finds the component again.
  EXPECT_EQ(ComponentFromHwnd(e->GetHwnd()), e);
  EXPECT_EQ(e->GetParent(), window);
  EXPECT_GT(e->GetFrameWidth(), 0);  // the system frame's width
  EXPECT_EQ(e->GetFrameKind(), 3);
  Settle();
  POINT c = Centre(e);
  ClickAt(c.x, c.y);
  EXPECT_EQ(GetFocus(), e->GetHwnd());
  Type("ab1");
  EXPECT_EQ(e->GetText(), "ab1");
  EXPECT_EQ(changes.count, 3);
  e->SetSelection(1, 3);
  int end = 0;
  EXPECT_EQ(e->GetSelection(&end), 1);
  EXPECT_EQ(end, 3);
  Press(VK_BACK);
  EXPECT_EQ(e->GetText(), "a");
  e->SetReadOnly(1);
  EXPECT_EQ(e->IsReadOnly(), 1);
  Type("z");
  EXPECT_EQ(e->GetText(), "a");
  e->SetLimitText(5);
  EXPECT_EQ(e->GetLimitText(), 5);
}

TEST_F(WinEditTest, FrameTextIsLaidOutOnceInsideTheFrame) {
  TmyEdit* e = Make();
  Messages seen;
  e->OnMessage.Bind<Messages, &Messages::Seen>(&seen);
  Settle();
  RECT before;
  ::GetClientRect(e->GetHwnd(), &before);
  e->SetFrameText("Hz");
  Settle();
  SIZE size;
  e->GetTextExtent("Hz", &size);
  EXPECT_EQ(e->GetFrameTextWidth(), size.cx + 2);
  EXPECT_EQ(seen.posted, 1);
  RECT after;
  ::GetClientRect(e->GetHwnd(), &after);
  EXPECT_EQ(after.right, before.right - (size.cx + 2));
  EXPECT_EQ(after.bottom, before.bottom);
  RECT inner;
  e->GetInnerRect(&inner);
  EXPECT_EQ(inner.right - inner.left, after.right + size.cx + 2 - 2 * e->FrameSize());

  // Without the valid-rectangles flag the sizing is the system's: the frame text is not taken off.
  RECT proposed = {0, 0, 140, 26};
  SendMessageA(e->GetHwnd(), WM_NCCALCSIZE, 0, reinterpret_cast<LPARAM>(&proposed));
  EXPECT_GE(proposed.right, 137);
}

TEST_F(WinEditTest, TheToolkitPaintsTheTextWhileTheEditHasNoFocus) {
  TmyEdit* e = Make();
  e->SetTextBackColour(RGB(0, 0, 120));
  e->SetTextColour(RGB(255, 255, 0));
  e->SetText("WWW");
  Settle();
  ASSERT_NE(GetFocus(), e->GetHwnd());
  Grab g = GrabClient(e->GetHwnd());
  const RECT all = {0, 0, g.width, g.height};
  EXPECT_GT(g.Count(all, RGB(0, 0, 120)), g.width * g.height / 2);
  EXPECT_GT(g.Count(all, RGB(255, 255, 0)), 10);
  // The password character replaces the text in the toolkit's paint as well.
  e->SetPasswordChar('*');
  EXPECT_EQ(e->GetPasswordChar(), '*');
  e->SetText("W");
  Settle();
  Grab masked = GrabClient(e->GetHwnd());
  EXPECT_LT(masked.Count(all, RGB(255, 255, 0)), g.Count(all, RGB(255, 255, 0)));
}

}  // namespace
