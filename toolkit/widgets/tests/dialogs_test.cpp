// Message box, help window and memo: modal loops under watchdogs, real clicks and keys sent from
// inside the loops, and the memo's text and scrolling.
#include <functional>
#include <string>

#include "widget_fixture.h"
#include "widgets/myHelpWindow.h"
#include "widgets/myMemo.h"
#include "widgets/myMsgBox.h"
#include "widgets/myScrollBar.h"

namespace {

// Runs an action from the message loop after a delay (inside a modal loop when one runs).
class Later {
 public:
  // Stores the action in the static slot and starts a windowless thread timer, so Fire runs from
  // whatever loop pumps messages, a modal one included; a newer Later replaces an older one's
  // pending action.
  Later(UINT ms, std::function<void()> action) {
    action_ = std::move(action);
    id_ = SetTimer(nullptr, 0, ms, &Fire);
  }
  // Kills the timer and drops the action, so an action that never fired cannot run after the
  // locals it captured are gone.
  ~Later() {
    KillTimer(nullptr, id_);
    action_ = nullptr;
  }

 private:
  // Kills its timer first so it fires once, and empties the slot before running, so an action that
  // creates another Later keeps the new action.
  static void CALLBACK Fire(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (action_) {
      auto run = std::move(action_);
      action_ = nullptr;
      run();
    }
  }
  static inline std::function<void()> action_;
  UINT_PTR id_;
};

// Move, press and release go in one SendInput call, so they arrive in order as one click.
void SendClick(POINT p) {
  INPUT in[3] = {};
  for (auto& i : in) i.type = INPUT_MOUSE;
  // Absolute positions use 0–65535 across the screen, with a half-pixel added for rounding: x 960
  // on a 1920-wide screen gives (960·65536 + 32768) / 1920 = 32785.
  in[0].mi.dx = LONG((p.x * 65536 + 32768) / GetSystemMetrics(SM_CXSCREEN));
  in[0].mi.dy = LONG((p.y * 65536 + 32768) / GetSystemMetrics(SM_CYSCREEN));
  in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(3, in, sizeof in[0]);
}

// Key down then key up, each with the scan code that matches the virtual key.
void SendKey(WORD vk) {
  INPUT in[2] = {};
  for (auto& i : in) {
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = vk;
    i.ki.wScan = WORD(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
  }
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof in[0]);
}

using MsgBoxTest = WidgetTest;

TEST_F(MsgBoxTest, ButtonCountIsOneToFour) {
  struct Case {
    int asked, made;
  };
  // The count is clamped to 1–4: 0 gives 1 and 7 gives 4; every button starts with the caption "
  // OK ", and an index equal to the count gives nullptr.
  for (Case k : {Case{0, 1}, Case{2, 2}, Case{7, 4}}) {
    auto* box = new TmyMsgBox(window->GetHwnd(), k.asked, "Question");
    EXPECT_EQ(box->GetButtonCount(), k.made);
    EXPECT_EQ(box->GetButton(k.made - 1)->GetCaption(), " OK ");
    EXPECT_EQ(box->GetButton(k.made), nullptr);
    delete box;
  }
}

// The click is sent from inside the modal loop that SetText runs, and SetText returns the index of
// the clicked button.
TEST_F(MsgBoxTest, ClickedButtonIsReturnedAndTheOwnerIsDisabledMeanwhile) {
  auto* box = new TmyMsgBox(window->GetHwnd(), 3, "Question");
  box->SetButton(0, "Yes");
  box->SetButton(1, "No");
  box->SetButton(2, "Cancel");
  // −1 tells an action that never ran apart from a disabled owner (0).
  int ownerEnabledInside = -1;
  Later click(300, [&] {
    ownerEnabledInside = IsWindowEnabled(window->GetHwnd());
    SendClick(Centre(box->GetButton(1)));
  });
  int result;
  {
    Watchdog dog(box, 4000);
    result = box->SetText("Go?", 0);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(ownerEnabledInside, 0);
  // The owner is enabled again once the loop ends.
  EXPECT_TRUE(IsWindowEnabled(window->GetHwnd()));
  // The short text made the box widen for its buttons: equal gaps, the rest split at the ends.
  const int bw = box->GetButton(0)->GetWidth();
  EXPECT_EQ(box->GetButton(1)->GetWidth(), bw);
  EXPECT_EQ(box->GetButton(2)->GetHeight(), box->GetButton(0)->GetHeight());
  const int gap = box->GetButton(1)->GetLeft() - box->GetButton(0)->GetRight();
  EXPECT_EQ(box->GetButton(2)->GetLeft() - box->GetButton(1)->GetRight(), gap);
  const int left = box->GetButton(0)->GetLeft(), right = box->GetClientWidth() - box->GetButton(2)->GetRight();
  // An odd leftover gives the two ends widths that differ by one pixel.
  EXPECT_LE(std::abs(left - right), 1);
  EXPECT_EQ(box->GetTextPanel()->GetWidth(), box->GetClientWidth());
  // Centred over the owner.
  RECT owner, mine;
  GetWindowRect(window->GetHwnd(), &owner);
  GetWindowRect(box->GetHwnd(), &mine);
  // Doubled centres are compared, so a tolerance of 2 means one pixel.
  EXPECT_LE(std::abs((owner.left + owner.right) - (mine.left + mine.right)), 2);
  delete box;
}

TEST_F(MsgBoxTest, CloseBoxReturnsMinusTwoAndMappedKeysPressButtons) {
  struct Case {
    const char* what;
    std::function<void(TmyMsgBox*)> setup;
    std::function<void(TmyMsgBox*)> act;
    int result;
  };
  // WM_CLOSE gives −2, and a key mapped to a button returns that button's index.
  const Case cases[] = {
      {"close", [](TmyMsgBox*) {}, [](TmyMsgBox* b) { PostMessageA(b->GetHwnd(), WM_CLOSE, 0, 0); }, -2},
      {"enter", [](TmyMsgBox* b) { b->SetKeyButton(VK_RETURN, 0); }, [](TmyMsgBox*) { SendKey(VK_RETURN); }, 0},
      {"space", [](TmyMsgBox* b) { b->SetKeyButton(VK_SPACE, 1); }, [](TmyMsgBox*) { SendKey(VK_SPACE); }, 1},
      {"escape", [](TmyMsgBox* b) { b->SetEscapeButton(1); }, [](TmyMsgBox*) { SendKey(VK_ESCAPE); }, 1},
  };
  for (const Case& k : cases) {
    auto* box = new TmyMsgBox(window->GetHwnd(), 2, "Question");
    k.setup(box);
    // The action captures k and box by reference; both outlive SetText, and the timer is cancelled
    // at the end of each pass.
    Later act(300, [&] { k.act(box); });
    Watchdog dog(box, 4000);
    EXPECT_EQ(box->SetText("Sure?", 1), k.result) << k.what;
    delete box;
  }
}

// Escape is mapped to button 5 of a two-button box, so pressing it must do nothing and the box
// stays open until closed by hand.
TEST_F(MsgBoxTest, KeyMappedToAMissingButtonIsIgnored) {
  auto* box = new TmyMsgBox(window->GetHwnd(), 2, "Question");
  box->SetKeyButton(VK_ESCAPE, 5);
  bool stillOpen = false;
  Later escape(300, [&] {
    SendKey(VK_ESCAPE);
    // Give the key time to arrive, then close the box by hand.
    SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR id, DWORD) {
      KillTimer(nullptr, id);
      if (HWND top = TopModalPopup()) PostMessageA(top, WM_CLOSE, 0, 0);
    });
  });
  int result;
  {
    Watchdog dog(box, 4000);
    result = box->SetText("Sure?", 1);
  }
  // −2 is the close-box result, so the box was still open when the WM_CLOSE arrived.
  stillOpen = result == -2;
  EXPECT_TRUE(stillOpen);
  delete box;
}

class HelpTest : public WidgetTest {
 protected:
  // Builds n lines, each ending in CR LF.
  static std::string Lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\r\n";
    return s;
  }
};

TEST_F(HelpTest, ShowsItsTextInTheMemoScrollsAndClosesByButtonKeyOrCloseBox) {
  auto* help = new TmyHelpWindow(window->GetHwnd());
  EXPECT_FALSE(IsWindowVisible(help->GetHwnd()));
  const std::string text = Lines(60);
  help->ShowText(text.c_str());
  Settle();
  EXPECT_TRUE(IsWindowVisible(help->GetHwnd()));
  TmyMemo* memo = help->GetMemo();
  EXPECT_EQ(std::string(memo->GetText().CStr()), text);
  // The final CR LF starts an empty 61st line.
  EXPECT_EQ(memo->GetLineCount(), 61);
  EXPECT_TRUE(memo->IsReadOnly());
  {
    // The text is on the screen, through the memo's back buffer.
    Grab g = GrabClient(memo->GetHwnd());
    // The rightmost 16 pixels hold the scroll bar, which is the memo's right margin.
    RECT text = {0, 0, g.width - 16, g.height};
    const int area = (text.right - text.left) * (text.bottom - text.top);
    EXPECT_GT(area - g.Count(text, memo->GetTextBackColour()), 100);
    EXPECT_GT(g.Count(text, memo->GetTextColour()), 100);
  }
  TmyScrollBar* bar = memo->GetScrollBar();
  ASSERT_NE(bar, nullptr);
  // The bar's range counts lines, and the page is a part of it.
  EXPECT_EQ(bar->GetMaximum(), 61);
  EXPECT_GT(bar->GetPageSize(), 5);
  EXPECT_LT(bar->GetPageSize(), 61);
  EXPECT_EQ(bar->GetLeft() + bar->GetWidth(), memo->GetClientWidth()) << "at the right edge";

  // The scroll bar scrolls the text, and the text's scrolling moves the bar.
  bar->SetPosition(int64_t(10));
  EXPECT_EQ(memo->GetFirstVisibleLine(), 10);
  // One wheel notch up moves the text one line up.
  SendMessageA(memo->GetHwnd(), WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
  EXPECT_EQ(memo->GetFirstVisibleLine(), 9);
  // EN_VSCROLL in the high word, control id 0 in the low word; the memo's handler must move the
  // bar to the text's new first line.
  SendMessageA(memo->GetHwnd(), WM_COMMAND, WPARAM(EN_VSCROLL) << 16, LPARAM(memo->GetHwnd()));
  EXPECT_EQ(bar->GetPosition(), 9);

  // The button stays centred in the bottom strip.
  TmyPanel* strip = help->GetButtonPanel();
  Tmy_Btn2* close = help->GetCloseButton();
  help->SetSize(360, 420);
  Settle();
  // Both positions use integer division, so odd leftovers round down.
  EXPECT_EQ(close->GetLeft(), (strip->GetWidth() - close->GetWidth()) / 2);
  EXPECT_EQ(close->GetTop(), (strip->GetHeight() - close->GetHeight()) / 2);

  ClickOn(close);
  EXPECT_FALSE(IsWindowVisible(help->GetHwnd()));
  help->ShowText("again");
  Settle();
  EXPECT_TRUE(IsWindowVisible(help->GetHwnd()));
  memo->SetFocus();
  Press(VK_ESCAPE);
  EXPECT_FALSE(IsWindowVisible(help->GetHwnd()));
  help->ShowText("third");
  // The close box hides the window without destroying it, and the memo keeps the last text.
  SendMessageA(help->GetHwnd(), WM_CLOSE, 0, 0);
  PumpFor(30);
  EXPECT_TRUE(IsWindow(help->GetHwnd())) << "the close box only hides it";
  EXPECT_FALSE(IsWindowVisible(help->GetHwnd()));
  EXPECT_EQ(std::string(memo->GetText().CStr()), "third");
  delete help;
}

// A help window owned by a modal dialog must close without ending that dialog's modal loop.
TEST_F(HelpTest, ClosingHelpLeavesTheDialogThatShowedItRunning) {
  auto* dialog = new TmyComponent("dialog", WS_POPUP, 0, 300, 300, 200, 100, window->GetHwnd());
  TmyHelpWindow* help = nullptr;
  int dialogStillModal = -1;
  Later show(200, [&] {
    help = new TmyHelpWindow(dialog->GetHwnd());
    help->ShowText("help");
    help->GetCloseButton()->Click();
    SendMessageA(help->GetHwnd(), WM_CLOSE, 0, 0);
    // A modal result of 0 means nothing has ended the dialog yet.
    dialogStillModal = dialog->IsInModalLoop() && dialog->GetModalResult() == 0;
    // The result 5 given here must be what ShowModal returns.
    dialog->EndModal(5);
  });
  int result;
  {
    Watchdog dog(dialog, 4000);
    result = dialog->ShowModal(window->GetHwnd());
  }
  EXPECT_EQ(dialogStillModal, 1);
  EXPECT_EQ(result, 5);
  delete help;
  delete dialog;
}

using MemoTest = WidgetTest;

TEST_F(MemoTest, LinesAreAddedReadAndReplaced) {
  auto* memo = new TmyMemo(window->GetHwnd(), 10, 10, 200, 100, WS_CHILD | WS_VISIBLE | ES_MULTILINE);
  Counter changes;
  memo->OnChange.Bind<Counter, &Counter::Fire>(&changes);
  memo->AddLine("a");
  memo->AddLine("b");
  EXPECT_EQ(std::string(memo->GetText().CStr()), "a\r\nb\r\n");
  EXPECT_GT(changes.count, 0);
  EXPECT_EQ(std::string(memo->GetLine(1).CStr()), "b");
  memo->ReplaceLine(0, "alpha");
  memo->AppendRaw("tail");
  EXPECT_EQ(std::string(memo->GetText().CStr()), "alpha\r\nb\r\ntail");
  char buffer[8] = "xxxxxxx";
  // A buffer size of 1 copies nothing and leaves the buffer as it was.
  EXPECT_EQ(memo->GetLineRaw(0, buffer, 1), 0);
  EXPECT_STREQ(buffer, "xxxxxxx");
  // Three characters are copied and the buffer reads "alp".
  EXPECT_EQ(memo->GetLineRaw(0, buffer, 3), 3);
  EXPECT_STREQ(buffer, "alp");
  int column = -1, line = -1;
  memo->SetCaret(1, 1);
  memo->GetCaret(&column, &line);
  EXPECT_EQ(line, 1);
  EXPECT_EQ(column, 1);
  memo->Clear();
  EXPECT_EQ(memo->GetTextLength(), 0);
}

TEST_F(MemoTest, ScrollBarOnAndOffLeavesNoBarAndNoMargin) {
  auto* memo = new TmyMemo(window->GetHwnd(), 10, 10, 200, 100, WS_CHILD | WS_VISIBLE | ES_MULTILINE);
  // Turning the bar on reserves a 16-pixel right margin, and the bar is no tab stop.
  memo->SetScrollBar(1, 0x0000FF);
  ASSERT_NE(memo->GetScrollBar(), nullptr);
  EXPECT_EQ(memo->GetRightMargin(), 16);
  EXPECT_EQ(memo->GetScrollBar()->GetTextColour(), COLORREF(0x0000FF));
  EXPECT_FALSE(memo->GetScrollBar()->GetWindowStyle() & WS_TABSTOP);
  memo->SetScrollBar(1, 0x00FF00);  // a second call only recolours
  EXPECT_EQ(memo->GetScrollBar()->GetTextColour(), COLORREF(0x00FF00));
  // Turning it off removes both the bar and the margin.
  memo->SetScrollBar(0, COLORREF(-1));
  EXPECT_EQ(memo->GetScrollBar(), nullptr);
  EXPECT_EQ(memo->GetRightMargin(), 0);
}

}  // namespace
