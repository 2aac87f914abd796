// The application's dialogs in real windows, driven with real input: the modal dialog base's
// closing protocol (owner disabled while open, enabled and focused after, the dialog freed),
// Enter and Escape, the button row, the message dialog, and the marker, settings and built-in
// test dialogs built on it. No dialog runs a loop of its own: every wait below is bounded, and
// the blocking error and note boxes are answered from a timer under a watchdog.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/app_helpers.h"
#include "core/app_settings.h"
#include "framework/myLabel.h"
#include "framework/tests/window_fixture.h"
#include "manager/manager.h"
#include "ui/app_look.h"
#include "ui/bit_win.h"
#include "ui/marker_win.h"
#include "ui/msg_win.h"
#include "ui/sett_win.h"
#include "widgets/myButtons.h"
#include "widgets/myEdit.h"
#include "widgets/myPanel.h"

namespace {

// The smallest dialog on the base: an edit as its initial control; OK accepts.
class ProbeDialog : public AbstractModalWin {
 public:
  ProbeDialog(TmyComponent* parent, int32_t buttons, DWORD style)
      : AbstractModalWin(parent, "Probe", buttons, style, 0, 200, 100) {
    Init();
  }
  void CreateContents() override {
    CreateButtons();
    edit = CreateAppEdit(GetContentsPanel(), 0, 0, 80, 0);
    SetInitialControl(edit);
  }
  void OnOk(TmyControl* sender) override {
    ++oks;
    lastSender = sender;
    if (sender) Close();
  }
  Tmy_Edit* edit = nullptr;
  int oks = 0;
  TmyControl* lastSender = reinterpret_cast<TmyControl*>(1);
};

class ModalWinTest : public WindowTest {
 protected:
  void TearDown() override {
    // A dialog a failed case left open goes before the fixture's checks.
    if (dialog_) {
      dialog_->OnDestroy.Clear();
      delete dialog_;
      dialog_ = nullptr;
    }
    WindowTest::TearDown();
  }

  // The owner's side of the protocol: keep the dialog, learn of its end, disable, show, focus.
  template <class D>
  D* Show(D* dialog) {
    dialog_ = dialog;
    destroyed_ = false;
    accepted_ = 0;
    dialog->OnDestroy.Bind(
        [](void* self, TmyControl*) {
          auto* t = static_cast<ModalWinTest*>(self);
          t->destroyed_ = true;
          t->dialog_ = nullptr;
        },
        0, this);
    dialog->OnClose.Bind(
        [](void* self, AbstractModalWin*) { ++static_cast<ModalWinTest*>(self)->accepted_; }, 0, this);
    window->Enable(0);
    dialog->SetVisible(1);
    dialog->SetFocus();
    PumpFor(100);
    return dialog;
  }

  // Waits (bounded) for the dialog to go; then the owner must be enabled and have the focus.
  void ExpectClosed(const char* what) {
    ASSERT_TRUE(PumpUntil([&] { return destroyed_; }, 2000)) << what << ": dialog still open";
    EXPECT_TRUE(IsWindowEnabled(window->GetHwnd())) << what;
    EXPECT_TRUE(PumpUntil([&] { return GetActiveWindow() == window->GetHwnd(); }, 1000)) << what;
    EXPECT_EQ(GetFocus(), window->GetHwnd()) << what;
  }

  void ExpectOpen(const char* what) {
    PumpFor(150);
    EXPECT_FALSE(destroyed_) << what;
    EXPECT_FALSE(IsWindowEnabled(window->GetHwnd())) << what << ": owner enabled while the dialog is open";
  }

  static void ClickControl(TmyControl* c) {
    POINT p = {c->GetWidth() / 2, c->GetHeight() / 2};
    c->ClientToScreen(&p, 0);
    ClickAt(p.x, p.y);
  }

  // The close box of a captioned window, at the right end of its caption bar.
  static void ClickCloseBox(HWND w) {
    RECT r;
    GetWindowRect(w, &r);
    const int frame = GetSystemMetrics(SM_CYFIXEDFRAME);
    MoveTo(r.right - frame - GetSystemMetrics(SM_CXSIZE) / 2 - 1, r.top + frame + GetSystemMetrics(SM_CYCAPTION) / 2);
    // Down and up in one batch: the system tracks a pressed close box in a loop of its own,
    // which would never see an up sent after it started.
    INPUT click[2] = {ButtonInput(MOUSEEVENTF_LEFTDOWN), ButtonInput(MOUSEEVENTF_LEFTUP)};
    SendInput(2, click, sizeof(INPUT));
    PumpFor(50);
  }

  // Every key of the text in one input batch (fast for long texts).
  static void TypeFast(const std::string& text) {
    std::vector<INPUT> inputs;
    for (char ch : text) {
      const SHORT vk = VkKeyScanA(ch);
      for (bool up : {false, true}) {
        INPUT in = {};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = WORD(vk & 0xFF);
        in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        if (vk & 0x100) {
          INPUT shift = {};
          shift.type = INPUT_KEYBOARD;
          shift.ki.wVk = VK_SHIFT;
          shift.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
          if (!up) inputs.push_back(shift);
          inputs.push_back(in);
          if (up) inputs.push_back(shift);
        } else {
          inputs.push_back(in);
        }
      }
    }
    SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT));
    PumpFor(200 + DWORD(text.size()));
  }

  AbstractModalWin* dialog_ = nullptr;
  bool destroyed_ = false;
  int accepted_ = 0;
};

// A blocking box the code under test runs in its own loop: a timer finds it by caption, keeps its
// texts and answers it with Enter; a watchdog ends the wait when no box comes.
struct BoxAnswer {
  const char* caption;
  std::string texts;
  bool seen = false;
};
BoxAnswer* pendingBox = nullptr;

std::string ChildWindowTexts(HWND w) {
  std::string texts;
  for (HWND c = GetWindow(w, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    char text[512] = "";
    GetWindowTextA(c, text, sizeof text);
    texts += text;
  }
  return texts;
}

UINT_PTR ArmBoxAnswer(BoxAnswer* answer) {
  pendingBox = answer;
  return SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR, DWORD) {
    if (!pendingBox || pendingBox->seen) return;
    HWND box = FindWindowA("TmyComponent", pendingBox->caption);
    if (!box || !IsWindowVisible(box)) return;
    pendingBox->seen = true;
    pendingBox->texts = ChildWindowTexts(box);
    PostMessageA(box, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageA(box, WM_KEYUP, VK_RETURN, 0);
  });
}

// ---- the base ----------------------------------------------------------------------------------

TEST_F(ModalWinTest, EveryWayOutEnablesAndFocusesTheOwnerAndFreesTheDialog) {
  struct Case {
    const char* what;
    std::function<void(ProbeDialog*)> act;
    int accepted;
  } cases[] = {
      {"Escape", [](ProbeDialog*) { Press(VK_ESCAPE); }, 0},
      {"Cancel", [](ProbeDialog* d) { ClickControl(d->GetCancelButton()); }, 0},
      {"close box", [](ProbeDialog* d) { ClickCloseBox(d->GetHwnd()); }, 0},
      {"OK", [](ProbeDialog* d) { ClickControl(d->GetOkButton()); }, 1},
      {"Enter", [](ProbeDialog*) { Press(VK_RETURN); }, 1},
  };
  for (const Case& c : cases) {
    ProbeDialog* d = Show(new ProbeDialog(window, AbstractModalWin::kOkButton | AbstractModalWin::kCancelButton,
                                          AbstractModalWin::kDialogStyle));
    const HWND hwnd = d->GetHwnd();
    ExpectOpen(c.what);
    // The initial control has the focus once the dialog is up.
    EXPECT_TRUE(PumpUntil([&] { return d->edit->IsFocused() != 0; }, 1000)) << c.what;
    c.act(d);
    ExpectClosed(c.what);
    EXPECT_FALSE(IsWindow(hwnd)) << c.what;
    EXPECT_EQ(accepted_, c.accepted) << c.what << ": OnClose fires only when accepted";
  }
}

TEST_F(ModalWinTest, EnterWithoutOkCallsOkWithNoSenderAndKeepsTheDialog) {
  ProbeDialog* d = Show(new ProbeDialog(window, AbstractModalWin::kCancelButton, AbstractModalWin::kDialogStyle));
  EXPECT_EQ(d->GetOkButton(), nullptr);
  Press(VK_RETURN);
  ExpectOpen("Enter without OK");
  EXPECT_EQ(d->oks, 1);
  EXPECT_EQ(d->lastSender, nullptr);
  EXPECT_EQ(accepted_, 0);
  Press(VK_ESCAPE);
  ExpectClosed("Escape");
}

TEST_F(ModalWinTest, ButtonRowPlacesOneOrTwoButtonsAndStaysCentred) {
  struct Case {
    int32_t buttons;
    int okX, cancelX;  // -1: no such button
  } cases[] = {{0, -1, -1}, {1, 27, -1}, {2, -1, 27}, {3, 0, 55}};
  for (const Case& c : cases) {
    auto* d = new ProbeDialog(window, c.buttons, AbstractModalWin::kDialogStyle);
    Tmy_Panel* bar = d->GetButtonBar();
    // Even without buttons the bar keeps its height at the bottom of the client area.
    EXPECT_EQ(bar->GetHeight(), ButtonHeight(d)) << c.buttons;
    EXPECT_EQ(bar->GetBottom(), d->GetClientHeight() - d->GetFrameWidth()) << c.buttons;
    EXPECT_EQ(d->GetOkButton() ? d->GetOkButton()->GetLeft() : -1, c.okX) << c.buttons;
    EXPECT_EQ(d->GetCancelButton() ? d->GetCancelButton()->GetLeft() : -1, c.cancelX) << c.buttons;
    Tmy_Panel* row = d->GetButtonRow();
    EXPECT_NEAR(row->GetLeft(), (bar->GetWidth() - row->GetWidth()) / 2, 1) << c.buttons;
    // A resize keeps the row centred and centres the dialog on the monitor again.
    d->SetSize(320, 160);
    PumpFor(50);
    EXPECT_NEAR(row->GetLeft(), (bar->GetWidth() - row->GetWidth()) / 2, 1) << c.buttons;
    RECT r, work;
    GetWindowRect(d->GetHwnd(), &r);
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_NEAR((r.left + r.right) / 2, (work.left + work.right) / 2, 1) << c.buttons;
    EXPECT_NEAR((r.top + r.bottom) / 2, (work.top + work.bottom) / 2, 1) << c.buttons;
    delete d;
  }
}

TEST_F(ModalWinTest, DeletingAnOpenDialogFiresItsDestroyEventAtOnce) {
  ProbeDialog* d = Show(new ProbeDialog(window, 3, AbstractModalWin::kDialogStyle));
  const HWND hwnd = d->GetHwnd();
  delete d;
  EXPECT_TRUE(destroyed_);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(accepted_, 0);
  window->Enable(1);
}

// ---- the message dialog ------------------------------------------------------------------------

TEST_F(ModalWinTest, MessageDialogGrowsToItsTextSitsOverItsOwnerAndClosesEveryWay) {
  struct Case {
    const char* what;
    std::function<void(MsgWin*)> act;
  } cases[] = {
      {"OK", [](MsgWin* d) { ClickControl(d->GetOkButton()); }},
      {"Enter", [](MsgWin*) { Press(VK_RETURN); }},
      {"Escape without a Cancel button", [](MsgWin*) { Press(VK_ESCAPE); }},
  };
  int oneLineHeight = 0;
  for (const Case& c : cases) {
    MsgWin* d = Show(new MsgWin(window, "Warning", "Line one\nLine two\nLine three", -1));
    EXPECT_EQ(std::string(d->GetText().CStr()), "Warning");
    EXPECT_EQ(d->GetCancelButton(), nullptr);
    EXPECT_EQ(GetWindowLongA(d->GetHwnd(), GWL_STYLE) & WS_SYSMENU, 0) << "a message has no close box";
    EXPECT_EQ(d->GetOkButton()->GetLeft(), 27);
    TmyPanel* label = d->GetTextLabel();
    const int fw = d->GetFrameWidth();
    EXPECT_EQ(d->GetClientHeight(), label->GetHeight() + d->GetButtonBar()->GetHeight() + 6 * fw);
    EXPECT_GE(d->GetClientWidth(), label->GetWidth() + 6 * fw);
    if (!oneLineHeight) {
      MsgWin one(window, "Warning", "Line one", -1);
      oneLineHeight = one.GetTextLabel()->GetHeight();
    }
    EXPECT_GE(label->GetHeight(), 3 * oneLineHeight - 2) << "three lines measured";
    RECT owner, r;
    GetWindowRect(window->GetHwnd(), &owner);
    GetWindowRect(d->GetHwnd(), &r);
    EXPECT_NEAR((r.left + r.right) / 2, (owner.left + owner.right) / 2, 1) << "centred over its owner";
    EXPECT_NEAR((r.top + r.bottom) / 2, (owner.top + owner.bottom) / 2, 1) << "centred over its owner";
    ExpectOpen(c.what);
    c.act(d);
    ExpectClosed(c.what);
  }
}

}  // namespace
