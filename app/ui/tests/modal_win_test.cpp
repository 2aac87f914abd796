// The application's dialogs in real windows, driven with real input: the modal dialog base's
// closing protocol (owner disabled while open, enabled and focused after, the dialog freed),
// Enter and Escape, the button row, the message dialog, and the marker, settings and built-in
// test dialogs built on it. No dialog runs a loop of its own: every wait below is bounded, and
// the blocking error and note boxes are answered from a timer under a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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
#include "widgets/myStringGrid.h"

namespace {

constexpr int32_t kNoTemperatureReading = -16384;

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
    CloseLeftDialog();
    WindowTest::TearDown();
  }
  // A dialog a failed case left open goes before the fixture's checks.
  void CloseLeftDialog() {
    if (!dialog_) return;
    dialog_->OnDestroy.Clear();
    delete dialog_;
    dialog_ = nullptr;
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
    ASSERT_TRUE(PumpUntil([&] { return destroyed_; }, 30000)) << what << ": dialog still open";
    EXPECT_TRUE(IsWindowEnabled(window->GetHwnd())) << what;
    EXPECT_TRUE(PumpUntil([&] { return GetActiveWindow() == window->GetHwnd(); }, 30000)) << what;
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
  DWORD armedAt = 0, answeredAt = 0;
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

// Answers with Enter (real input); a box still there 10 s later is closed and reported, and so
// is any other modal loop still running 30 s after arming (the watchdog).
class BoxAnswerer {
 public:
  explicit BoxAnswerer(const char* caption) {
    answer_.caption = caption;
    answer_.armedAt = GetTickCount();
    pendingBox = &answer_;
    timer_ = SetTimer(nullptr, 0, 100, &Tick);
  }
  ~BoxAnswerer() {
    KillTimer(nullptr, timer_);
    pendingBox = nullptr;
  }
  const BoxAnswer& Result() const { return answer_; }

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    BoxAnswer* a = pendingBox;
    if (!a) return;
    HWND box = FindWindowA("TmyComponent", a->caption);
    if (!box || !IsWindowVisible(box)) {
      if (!a->seen && GetTickCount() - a->armedAt > 30000 && ModalWindowCount() > 0) {
        ADD_FAILURE() << "watchdog: a modal loop runs without the box \"" << a->caption << "\"";
        if (HWND other = TopModalPopup()) PostMessageA(other, WM_CLOSE, 0, 0);
      }
      return;
    }
    if (a->seen) {
      if (GetTickCount() - a->answeredAt > 10000) {
        ADD_FAILURE() << "the box \"" << a->caption << "\" did not close on Enter";
        PostMessageA(box, WM_CLOSE, 0, 0);
      }
      return;
    }
    a->seen = true;
    a->answeredAt = GetTickCount();
    a->texts = ChildWindowTexts(box);
    INPUT keys[2] = {};
    keys[0].type = keys[1].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = keys[1].ki.wVk = VK_RETURN;
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, keys, sizeof(INPUT));
  }
  BoxAnswer answer_;
  UINT_PTR timer_;
};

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
    EXPECT_TRUE(PumpUntil([&] { return d->edit->IsFocused() != 0; }, 30000)) << c.what;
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
  int widest = 0;
  {
    MsgWin one(window, "Warning", "The longest line of the three", -1);
    widest = one.GetTextLabel()->GetWidth();
    oneLineHeight = one.GetTextLabel()->GetHeight();
  }
  for (const Case& c : cases) {
    MsgWin* d = Show(new MsgWin(window, "Warning", "Line one\nThe longest line of the three\nLine three", -1));
    EXPECT_EQ(std::string(d->GetText().CStr()), "Warning");
    EXPECT_EQ(d->GetCancelButton(), nullptr);
    EXPECT_EQ(GetWindowLongA(d->GetHwnd(), GWL_STYLE) & WS_SYSMENU, 0) << "a message has no close box";
    EXPECT_EQ(d->GetOkButton()->GetLeft(), 27);
    TmyPanel* label = d->GetTextLabel();
    const int fw = d->GetFrameWidth();
    EXPECT_EQ(d->GetClientHeight(), label->GetHeight() + d->GetButtonBar()->GetHeight() + 6 * fw);
    EXPECT_GE(d->GetClientWidth(), label->GetWidth() + 6 * fw);
    EXPECT_GE(label->GetHeight(), 3 * oneLineHeight - 2) << "three lines measured";
    // Once shown and laid out, the text keeps its measured width with equal margins (a narrower
    // window would cut the longest line at both ends).
    PumpFor(100);
    RECT text;
    GetWindowRect(label->GetHwnd(), &text);
    MapWindowPoints(nullptr, d->GetHwnd(), reinterpret_cast<POINT*>(&text), 2);
    EXPECT_EQ(text.left, 3 * fw) << c.what;
    EXPECT_EQ(d->GetClientWidth() - text.right, 3 * fw) << c.what;
    EXPECT_EQ(text.right - text.left, widest) << c.what;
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

// ---- the marker dialog -------------------------------------------------------------------------

TEST_F(ModalWinTest, MarkerDialogRefusesAnEmptyLabelAndHandsBackTheAcceptedOne) {
  MarkerRecord record = {};
  record.index = 3;
  record.channel = 32;
  std::strcpy(record.label, "old");
  MarkerWin* d = Show(new MarkerWin(window, nullptr, &record));
  EXPECT_EQ(std::string(d->GetText().CStr()), "Place Marker");
  ASSERT_TRUE(PumpUntil([&] { return d->GetEdit()->IsFocused() != 0; }, 30000)) << "the label edit has the focus";
  EXPECT_EQ(std::string(d->GetEdit()->GetText().CStr()), "") << "the edit starts empty";
  // The edit reaches the right edge and stays clear of the button bar in the fixed 200 x 100.
  Tmy_Panel* contents = d->GetContentsPanel();
  EXPECT_EQ(d->GetEdit()->GetRight(), contents->GetWidth());
  EXPECT_LE(contents->GetTop() + d->GetEdit()->GetBottom(), d->GetButtonBar()->GetTop());
  GrabClient(d->GetHwnd()).WriteBmp("marker_dialog.bmp");
  {
    BoxAnswerer answerer("Error");
    Press(VK_RETURN);
    PumpUntil([&] { return answerer.Result().seen; }, 30000);
    EXPECT_TRUE(answerer.Result().seen);
    EXPECT_EQ(answerer.Result().texts, "Minimum length of the label is 1 character.");
  }
  ExpectOpen("empty label refused");
  EXPECT_EQ(accepted_, 0);
  EXPECT_TRUE(PumpUntil([&] { return d->GetEdit()->IsFocused() != 0; }, 30000)) << "focus back in the edit";
  // The owner reads the accepted record from the sender.
  d->OnClose.Bind(
      [](void* out, AbstractModalWin* sender) {
        *static_cast<MarkerRecord*>(out) = static_cast<MarkerWin*>(sender)->GetRecord();
      },
      0, &record);
  TypeFast("Buoy A");
  Press(VK_RETURN);
  ExpectClosed("accepted");
  EXPECT_STREQ(record.label, "Buoy A");
  EXPECT_EQ(record.index, 3u);
  EXPECT_EQ(record.channel, 32u);
}

// The owner may run messages between building the dialog and showing it (a focus loss in the
// owner, a box of its own): the label edit still gets the focus once the dialog is up.
TEST_F(ModalWinTest, MarkerDialogShownAfterMessagesRanStillFocusesItsEdit) {
  MarkerRecord record = {};
  record.channel = 40;
  auto* built = new MarkerWin(window, nullptr, &record);
  PumpFor(100);
  MarkerWin* d = Show(built);
  EXPECT_TRUE(PumpUntil([&] { return d->GetEdit()->IsFocused() != 0; }, 30000)) << "the label edit has no focus";
  EXPECT_EQ(GetFocus(), d->GetHwnd());
  PostMessageA(d->GetHwnd(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return destroyed_; }, 30000));
}

TEST_F(ModalWinTest, MarkerLabelKeepsAtMost255CharactersAndEscapeChangesNothing) {
  MarkerRecord record = {};
  record.channel = 7;
  MarkerRecord result = {};
  MarkerWin* d = Show(new MarkerWin(window, nullptr, &record));
  d->OnClose.Bind(
      [](void* out, AbstractModalWin* sender) {
        *static_cast<MarkerRecord*>(out) = static_cast<MarkerWin*>(sender)->GetRecord();
      },
      0, &result);
  ASSERT_TRUE(PumpUntil([&] { return d->GetEdit()->IsFocused() != 0; }, 30000));
  TypeFast(std::string(256, 'x'));
  EXPECT_EQ(d->GetEdit()->GetText().Length(), 255u);
  Press(VK_RETURN);
  ExpectClosed("255 characters");
  EXPECT_EQ(std::strlen(result.label), 255u);

  result = {};
  d = Show(new MarkerWin(window, nullptr, &record));
  d->OnClose.Bind([](void* out, AbstractModalWin*) { static_cast<MarkerRecord*>(out)->channel = 99; }, 0, &result);
  ASSERT_TRUE(PumpUntil([&] { return d->GetEdit()->IsFocused() != 0; }, 30000));
  TypeFast("typed");
  Press(VK_ESCAPE);
  ExpectClosed("Escape");
  EXPECT_EQ(result.channel, 0u) << "Escape accepted nothing";
}

// ---- the settings and built-in test dialogs, on a Manager without a receiver --------------------

class ReceiverlessDialogTest : public ModalWinTest {
 protected:
  void SetUp() override {
    ModalWinTest::SetUp();
    settings = new AppSettings();
    manager = new Manager(settings);
  }
  void TearDown() override {
    // The dialogs use the Manager, and the Manager's window holds a thunk the fixture counts.
    CloseLeftDialog();
    delete manager;
    delete settings;
    ModalWinTest::TearDown();
  }
  AppSettings* settings = nullptr;
  Manager* manager = nullptr;
};

TEST_F(ReceiverlessDialogTest, SettingsDialogHasOnlyCloseIgnoresEnterAndNotesUncompressedOnce) {
  ServerConfig* stored = settings->GetServerConfig();
  stored->compressed = 1;
  stored->format.payloadType = 0;  // G.711 PCMU
  SettWin* d = Show(new SettWin(window, manager, settings));
  EXPECT_EQ(d->GetOkButton(), nullptr);
  ASSERT_NE(d->GetCancelButton(), nullptr);
  EXPECT_EQ(std::string(d->GetCancelButton()->GetCaption().CStr()), "Close");
  EXPECT_TRUE(d->GetCompressedToggle()->IsDown());
  EXPECT_FALSE(d->GetSetButton()->IsEnabled()) << "the stored format is on screen";
  // No virtual sound card without a receiver's outputs: its line says so and On/Off are off.
  EXPECT_EQ(std::string(d->GetVscNameLabel()->GetCaption().CStr()), " not found.");
  EXPECT_FALSE(d->GetVscPanel()->IsEnabled());
  Press(VK_RETURN);
  ExpectOpen("Enter does nothing");

  struct Step {
    Tmy_Btn2* (SettWin::*toggle)() const;
    bool note, setEnabled;
  } steps[] = {
      {&SettWin::GetUncompressedToggle, true, true},   // leaving the compressed format: the note
      {&SettWin::GetUncompressedToggle, false, true},  // clicked again: no second note
      {&SettWin::GetCompressedToggle, false, false},   // back to the stored format: nothing to set
  };
  int i = 0;
  for (const Step& s : steps) {
    BoxAnswerer answerer("VORLIK Sonobuoy");
    ClickControl((d->*s.toggle)());
    PumpUntil([&] { return answerer.Result().seen; }, s.note ? 30000 : 600);
    EXPECT_EQ(answerer.Result().seen, s.note) << "step " << i;
    if (s.note) {
      EXPECT_EQ(answerer.Result().texts,
                "This RTP audio-format requires higher network processing.\nIf dropouts in "
                "audio-streaming occur, please reduce a number of the channel streams.");
    }
    PumpFor(100);
    EXPECT_EQ(d->GetSetButton()->IsEnabled() != 0, s.setEnabled) << "step " << i;
    // The note's own loop gives back the windows it disabled, but not the dialog's owner.
    EXPECT_FALSE(IsWindowEnabled(window->GetHwnd())) << "step " << i;
    EXPECT_TRUE(IsWindowEnabled(d->GetHwnd())) << "step " << i;
    ++i;
  }
  ClickControl(d->GetCancelButton());
  ExpectClosed("Close");
  EXPECT_EQ(stored->compressed, 1) << "closing applies nothing";
}

TEST_F(ReceiverlessDialogTest, BuiltInTestInDemoModeShowsTheNoteAndRunsNothing) {
  BitWin* d = Show(new BitWin(window, manager, settings, true, 35));
  EXPECT_EQ(std::string(d->GetRunButton()->GetCaption().CStr()), "Run test");
  EXPECT_EQ(std::string(d->GetCancelButton()->GetCaption().CStr()), "Close");
  EXPECT_TRUE(d->GetDemoPanel()->IsVisible());
  EXPECT_FALSE(d->GetTestPanel()->IsEnabled());
  EXPECT_FALSE(d->GetRunButton()->IsEnabled());
  EXPECT_TRUE(d->GetCancelButton()->IsEnabled());
  EXPECT_EQ(GetMenuState(GetSystemMenu(d->GetHwnd(), FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED, 0u);
  Press(VK_RETURN);
  ExpectOpen("Enter with Run test disabled");
  EXPECT_FALSE(manager->IsBuiltInTestRunning());
  EXPECT_EQ(settings->GetBitInfo()->testTime, 0u);
  Press(VK_ESCAPE);
  ExpectClosed("Escape");

  // Without the demo flag the note goes and the test panel is usable; a receiver with no
  // temperature readings still keeps "Run test" disabled.
  d = Show(new BitWin(window, manager, settings, false, 35));
  EXPECT_FALSE(d->GetDemoPanel()->IsVisible());
  EXPECT_TRUE(d->GetTestPanel()->IsEnabled());
  EXPECT_FALSE(d->GetRunButton()->IsEnabled());
  ClickControl(d->GetCancelButton());
  ExpectClosed("Close");
}

// The built-in test run from the dialog against the Manager on the simulated receiver, reached
// through the proxy of the application-core tests, which reports the temperatures it is given.
// The Manager's reports reach the dialog as the main window forwards them: posted messages.
class BuiltInTestRunTest : public ModalWinTest {
 protected:
  using InjectFn = void (*)(const VORLIK_DEVICE_STATE*);

  void SetUp() override {
    ModalWinTest::SetUp();
    settings = new AppSettings();
    manager = new Manager(settings);
    manager->SetLibraryNames("app_test_unplug.dll", "olkdsp.dll");
    ASSERT_TRUE(manager->Init()) << GetLastError();
    ASSERT_TRUE(manager->OpenReceiver(-1)) << GetLastError();
    manager->SetActiveChannelLimit(manager->GetDdcCount());
    settings->SetStreamingOn(0);
    settings->SetPowerOn(1);  // the services switch the receiver on
    ASSERT_TRUE(manager->StartServices()) << GetLastError();
    BOOL powered = FALSE;
    ASSERT_TRUE(manager->GetDevice()->GetPower(&powered) && powered);
    inject = reinterpret_cast<InjectFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("app_test_unplug.dll"), "InjectDeviceState")));
    ASSERT_NE(inject, nullptr);
    manager->OnDeviceState.Bind([](void* t, Manager*) { static_cast<BuiltInTestRunTest*>(t)->Forward(kMsgBitDeviceState); },
                                0, this);
    manager->OnBuiltInTestDone.Bind([](void* t, Manager*) { static_cast<BuiltInTestRunTest*>(t)->Forward(kMsgBitDone); },
                                    0, this);
  }
  void TearDown() override {
    dialogWindow = nullptr;
    CloseLeftDialog();
    if (inject) inject(nullptr);
    delete manager;
    delete settings;
    ModalWinTest::TearDown();
  }
  // On the Manager's thread: only the window handle is touched.
  void Forward(UINT message) {
    if (HWND w = dialogWindow.load()) PostMessageA(w, message, 0, 0);
  }
  void Temperatures(int32_t a, int32_t b, int32_t c) {
    VORLIK_DEVICE_STATE state{};
    state.Temperature[0] = a;
    state.Temperature[1] = b;
    state.Temperature[2] = c;
    inject(&state);
  }
  static std::string Cell(TmyStringGrid* grid, int row, int column) { return grid->GetCell(row, column).CStr(); }
  static bool CloseBoxGrayed(BitWin* d) {
    return (GetMenuState(GetSystemMenu(d->GetHwnd(), FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) != 0;
  }

  AppSettings* settings = nullptr;
  Manager* manager = nullptr;
  InjectFn inject = nullptr;
  std::atomic<HWND> dialogWindow{nullptr};
};

TEST_F(BuiltInTestRunTest, WarmReceiverRunsTheTestWithCloseHeldUntilItsResultsArrive) {
  Temperatures(36, 40, kNoTemperatureReading);
  BitWin* d = Show(new BitWin(window, manager, settings, false, 35));
  dialogWindow = d->GetHwnd();
  // Temperatures come with the next device-state report; one missing keeps "Run test" off.
  ASSERT_TRUE(PumpUntil([&] { return Cell(d->GetTemperatureGrid(), 1, 1) == "40 \xB0""C"; }, 30000));
  EXPECT_EQ(Cell(d->GetTemperatureGrid(), 0, 0), "RF (Max. 70 \xB0""C)");
  EXPECT_EQ(Cell(d->GetTemperatureGrid(), 2, 1), "-");
  EXPECT_FALSE(d->GetRunButton()->IsEnabled());
  Temperatures(35, 35, 35);
  ASSERT_TRUE(PumpUntil([&] { return d->GetRunButton()->IsEnabled() != 0; }, 30000)) << "35 degrees are enough";
  // Streaming switched on while the dialog is open blocks the test at the next report.
  settings->SetStreamingOn(1);
  EXPECT_TRUE(PumpUntil([&] { return !d->GetRunButton()->IsEnabled(); }, 30000));
  settings->SetStreamingOn(0);
  ASSERT_TRUE(PumpUntil([&] { return d->GetRunButton()->IsEnabled() != 0; }, 30000));

  ClickControl(d->GetRunButton());
  PumpFor(50);
  ASSERT_TRUE(manager->IsBuiltInTestRunning());
  EXPECT_EQ(Cell(d->GetBitGrid(), 0, 1), "Testing");
  EXPECT_EQ(Cell(d->GetAttenuatorGrid(), 0, 1), "Testing");
  EXPECT_EQ(Cell(d->GetAttenuatorGrid(), 2, 1), "Testing");
  EXPECT_EQ(Cell(d->GetBitGrid(), 1, 1), "-") << "the cleared record's time";
  EXPECT_FALSE(d->GetRunButton()->IsEnabled());
  EXPECT_FALSE(d->GetCancelButton()->IsEnabled());
  EXPECT_TRUE(CloseBoxGrayed(d));

  // The three steps take about 4.5 s; then the results and "Close" come back.
  ASSERT_TRUE(PumpUntil([&] { return !manager->IsBuiltInTestRunning() && d->GetCancelButton()->IsEnabled(); }, 60000));
  EXPECT_FALSE(CloseBoxGrayed(d));
  for (const std::string& result : {Cell(d->GetBitGrid(), 0, 1), Cell(d->GetAttenuatorGrid(), 0, 1),
                                   Cell(d->GetAttenuatorGrid(), 2, 1)})
    EXPECT_TRUE(result == "Passed" || result == "Failed") << result;
  const std::string time = Cell(d->GetBitGrid(), 1, 1);
  int y, mo, da, h, mi, se;
  EXPECT_EQ(std::sscanf(time.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &da, &h, &mi, &se), 6) << time;
  EXPECT_NE(settings->GetBitInfo()->testTime, 0u);
  EXPECT_TRUE(d->GetRunButton()->IsEnabled()) << "ready for the next test";
  PumpFor(100);
  GrabClient(d->GetHwnd()).WriteBmp("built_in_test_results.bmp");
  ClickControl(d->GetCancelButton());
  ExpectClosed("Close after the test");
}

TEST(BitRunAllowed, RealIdleAndWarmReceiverOnly) {
  constexpr int32_t kNone = -16384;
  const struct {
    const char* what;
    bool real;
    int32_t t[3];
    bool running, busy, streaming, allowed;
  } cases[] = {
      {"all at the minimum", true, {35, 35, 35}, false, false, false, true},
      {"one below", true, {36, 40, 34}, false, false, false, false},
      {"one missing", true, {36, 40, kNone}, false, false, false, false},
      {"demo receiver", false, {50, 50, 50}, false, false, false, false},
      {"test running", true, {50, 50, 50}, true, false, false, false},
      {"playing or recording", true, {50, 50, 50}, false, true, false, false},
      {"RTP streaming", true, {50, 50, 50}, false, false, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BitRunAllowed(c.real, c.t, 35, c.running, c.busy, c.streaming), c.allowed) << c.what;
  EXPECT_STREQ(Capitalize("Built-in Test").CStr(), "Built-in test");
}

}  // namespace
