// Windows of the class "TmyComponent": message dispatch, private messages, sizing, text, cursor
// and back buffer.
#include "../../tests/test_support.h"
#include "framework/myBitmap.h"
#include "window_fixture.h"

namespace {

// Records the last private user message and input-method text so tests can see what reached the
// overrides.
class Recording : public TmyComponent {
 public:
  using TmyComponent::TmyComponent;
  // n arrives as an offset, so WM_USER + 78 is seen as 78.
  void UserMessage(uint32_t n, WPARAM wParam, LPARAM) override {
    lastUser = n;
    lastWParam = wParam;
  }
  void ImeText(const TmyWString& text) override { imeLength = int(text.Length()); }
  // All ones means no user message has arrived yet.
  uint32_t lastUser = 0xFFFFFFFF;
  WPARAM lastWParam = 0;
  // -1 means ImeText was never called, which keeps it apart from a genuine empty text.
  int imeLength = -1;
};

// Counts control messages delivered to a windowless control.
class MessageTarget : public TmyControl {
 public:
  using TmyControl::TmyControl;
  void ControlMessage(uint32_t n, WPARAM wParam) override {
    lastN = n;
    lastWParam = wParam;
    ++calls;
  }
  uint32_t lastN = 0;
  WPARAM lastWParam = 0;
  int calls = 0;
};

using ComponentTest = WindowTest;

TEST_F(ComponentTest, TheWindowLeadsBackToItsComponentAndForeignWindowsToNone) {
  // Each component's handle maps back to that component, while null and a STATIC window created
  // outside the framework both map to nothing.
  EXPECT_EQ(ComponentFromHwnd(window->GetHwnd()), window);
  EXPECT_EQ(ComponentFromHwnd(nullptr), nullptr);
  HWND foreign = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ComponentFromHwnd(foreign), nullptr);
  DestroyWindow(foreign);
  // 64-bit: the procedure is a pointer-sized thunk address.
  EXPECT_NE(GetWindowLongPtrA(window->GetHwnd(), GWLP_WNDPROC), 0);
}

// The hook rewrites the message in place: setting it to 0 stops dispatch, and the wParam it leaves
// becomes SendMessage's result.
TEST_F(ComponentTest, TheMessageHookCanSwallowAMessageWithItsOwnResult) {
  struct Hook {
    void See(TmyComponent*, UINT* message, WPARAM* wParam, LPARAM*) {
      if (*message == WM_USER + 77) {
        *message = 0;
        *wParam = 5;
      }
    }
  } hook;
  auto* w = new Recording("hooked", WS_CHILD | WS_VISIBLE, 0, 0, 0, 20, 20, window->GetHwnd());
  w->OnMessage.Bind<Hook, &Hook::See>(&hook);
  // The 5 written by the hook comes back as the result, and the override never runs.
  EXPECT_EQ(SendMessageA(w->GetHwnd(), WM_USER + 77, 0, 0), 5);
  EXPECT_EQ(w->lastUser, 0xFFFFFFFFu) << "swallowed: no further processing";
  // Any other message passes the hook untouched and reaches UserMessage.
  SendMessageA(w->GetHwnd(), WM_USER + 78, 9, 0);
  EXPECT_EQ(w->lastUser, 78u);
  EXPECT_EQ(w->lastWParam, 9u);
}

// 16384 is the highest accepted number. PostUserMessage returns 0 for 16385 and nothing is
// delivered.
TEST_F(ComponentTest, UserMessagesUpToTheLimitArePosted) {
  auto* w = new Recording("user", WS_CHILD | WS_VISIBLE, 0, 0, 0, 20, 20, window->GetHwnd());
  EXPECT_NE(w->PostUserMessage(16384, 3, 0), 0);
  Pump();
  EXPECT_EQ(w->lastUser, 16384u);
  w->lastUser = 0;
  EXPECT_EQ(w->PostUserMessage(16385, 3, 0), 0);
  Pump();
  EXPECT_EQ(w->lastUser, 0u);
}

// Tracing is on so that the rejected post leaves its "No control message" text in the captured
// debug output.
TEST_F(ComponentTest, ControlMessagesReachOnlyControlsInsideTheWindow) {
  DebugCapture debug;
  TracingOn tracing;
  window->SetTraceFlagsDeep(1);
  // The target sits inside an intermediate windowless control, so delivery must search the control
  // tree below the window.
  auto* target = new MessageTarget(new TmyControl(window, 0, 0, 50, 50), 1, 1, 5, 5);
  target->PostControlMessage(target, 4, 0x1234);
  Pump();
  EXPECT_EQ(target->calls, 1);
  EXPECT_EQ(target->lastN, 4u);
  EXPECT_EQ(target->lastWParam, WPARAM(0x1234));
  // A parentless control is not inside the window, so posting to it must not call its override.
  MessageTarget stranger(nullptr, 0, 0, 1, 1);
  window->PostComponentMessage(&stranger, 1, 0);
  Pump();
  EXPECT_EQ(stranger.calls, 0);
  EXPECT_TRUE(debug.Contains("No control message"));
  // Resets the trace flags so later tests are not flooded with tracing.
  window->SetTraceFlagsDeep(0);
}

TEST_F(ComponentTest, PrivateMessagesSyncVisibilityAndReactivate) {
  auto* w = new TmyComponent("sync", WS_CHILD | WS_VISIBLE, 0, 0, 0, 20, 20, window->GetHwnd());
  // With wParam 0 this message only sets the hidden state bit. The window itself stays visible.
  SendMessageA(w->GetHwnd(), WM_TMY_SHOWSYNC, 0, 0);
  EXPECT_TRUE(w->TestState(kStateHidden));
  EXPECT_TRUE(IsWindowVisible(w->GetHwnd())) << "no window call was made";
  // The lParam names the window to activate, and the message returns 0.
  EXPECT_EQ(SendMessageA(window->GetHwnd(), WM_TMY_REACTIVATE, 0, LPARAM(window->GetHwnd())), 0);
  EXPECT_EQ(GetActiveWindow(), window->GetHwnd());
  // Hiding through the window brings the bit in line.
  w->SetVisible(1);
  // Hiding and showing through Win32 directly must update the hidden bit, after pumping, in both
  // directions.
  ShowWindow(w->GetHwnd(), SW_HIDE);
  Pump();
  EXPECT_TRUE(w->TestState(kStateHidden));
  ShowWindow(w->GetHwnd(), SW_SHOW);
  Pump();
  EXPECT_FALSE(w->TestState(kStateHidden));
}

// A parentless popup owns its component, so WM_CLOSE destroys the window, fires OnDestroy once and
// frees the component without a delete here.
TEST_F(ComponentTest, ClosingAPlainWindowDeletesItsComponent) {
  struct Gone {
    int count = 0;
    void Destroyed(TmyControl*) { ++count; }
  } gone;
  auto* w = new TmyComponent("plain", WS_POPUP | WS_VISIBLE, 0, 400, 400, 50, 50, nullptr);
  w->OnDestroy.Bind<Gone, &Gone::Destroyed>(&gone);
  HWND h = w->GetHwnd();
  SendMessageA(h, WM_CLOSE, 0, 0);
  EXPECT_EQ(gone.count, 1);
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(ComponentTest, MinusOneTwiceCentresTheWindowOnTheScreen) {
  // Both coordinates -1 centre on the full-screen area; on a 1920-pixel width that is (1920 - 100)
  // / 2 = 910.
  auto* centred = new TmyComponent("c", WS_POPUP, 0, -1, -1, 100, 60, nullptr);
  EXPECT_EQ(centred->GetLeft(), (GetSystemMetrics(SM_CXFULLSCREEN) - 100) / 2);
  EXPECT_EQ(centred->GetTop(), (GetSystemMetrics(SM_CYFULLSCREEN) - 60) / 2);
  EXPECT_TRUE(centred->TestState(kStateHidden)) << "created without WS_VISIBLE";
  // A single -1 is taken literally as a position.
  auto* left = new TmyComponent("l", WS_POPUP, 0, -1, 0, 100, 60, nullptr);
  EXPECT_EQ(left->GetLeft(), -1);
  delete centred;
  delete left;
}

// With a 4-pixel frame, widening by 20 invalidates from the old frame strip at kWidth - 4 out to
// the new edge, so the frame is redrawn where it moves.
TEST_F(ComponentTest, GrowingAWindowInvalidatesTheNewBandAndTheFrameAlongTheEdge) {
  window->SetFrameKind(3);
  window->SetFrameWidth(4);
  Settle();
  // Clearing the update region first means only the resize's own invalidation is measured.
  ValidateRect(window->GetHwnd(), nullptr);
  window->SetClientSize(kWidth + 20, kHeight);
  EXPECT_TRUE(UpdateRegionIs(window->GetHwnd(), {kWidth - 4, 0, kWidth + 20, kHeight}));
  EXPECT_EQ(window->GetClientWidth(), kWidth + 20);

  // Once double buffering is on, the back buffer follows later client-size changes.
  window->SetDoubleBuffered(1);
  window->SetClientSize(kWidth, kHeight + 10);
  ASSERT_NE(window->GetBackBuffer(), nullptr);
  EXPECT_EQ(window->GetBackBuffer()->GetWidth(), kWidth);
  EXPECT_EQ(window->GetBackBuffer()->GetHeight(), kHeight + 10);
}

TEST_F(ComponentTest, TextAndInputMethodText) {
  window->SetText("Receiver");
  EXPECT_EQ(window->GetText(), "Receiver");
  EXPECT_EQ(window->GetTextLength(), 8);
  // No composition under way: the input method reports no text (or an error code), which
  // becomes empty text, never a negative length.
  auto* w = new Recording("ime", WS_CHILD | WS_VISIBLE, 0, 0, 0, 20, 20, window->GetHwnd());
  // GCS_COMPSTR with no composition under way must yield length 0, not -1.
  SendMessageA(w->GetHwnd(), WM_IME_COMPOSITION, 0, GCS_COMPSTR);
  EXPECT_EQ(w->imeLength, 0);
}

// The panel spans 20..120 by 20..100 and inner spans 30..60 by 30..60. So (35, 35) is over inner,
// which defers to the panel's cross, and (200, 140) is over the window alone.
TEST_F(ComponentTest, TheCursorComesFromTheControlUnderIt) {
  HCURSOR cross = LoadCursorA(nullptr, IDC_CROSS);
  auto* panel = new TmyControl(window, 20, 20, 100, 80);
  panel->SetCursor(cross);
  auto* inner = new TmyControl(panel, 10, 10, 30, 30);
  inner->SetCursor(nullptr);  // asks its parent
  POINT p = Screen(35, 35);
  MoveTo(p.x, p.y);
  EXPECT_EQ(GetCursor(), cross);
  p = Screen(200, 140);
  MoveTo(p.x, p.y);
  EXPECT_EQ(GetCursor(), window->GetCursor());
}

}  // namespace

namespace {

// Attach subclasses an existing STATIC window, so its procedure is no longer the default one.
// Deleting the component also destroys the adopted window.
TEST_F(ComponentTest, AnAdoptedSystemWindowPaintsItselfInItsComponentsColours) {
  HWND text = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 20, 20, 80, 40, window->GetHwnd(),
                              nullptr, nullptr, nullptr);
  auto* adopter = new TmyComponent("", WS_CHILD, 0, 0, 0, 1, 1, window->GetHwnd());
  adopter->Attach(text);
  EXPECT_EQ(ComponentFromHwnd(text), adopter);
  EXPECT_NE(adopter->GetPreviousWndProc(), DefWindowProcA);
  adopter->SetTextBackColour(0x00C000);
  InvalidateRect(text, nullptr, TRUE);
  Settle();
  // The sampled rectangle lies inside the static's 20..100 by 20..60 area, away from its edges.
  ExpectColour({30, 30, 90, 50}, 0x00C000, "the static control's background");
  delete adopter;
  EXPECT_FALSE(IsWindow(text));
}

}  // namespace

namespace {

class Commanded : public TmyComponent {
 public:
  using TmyComponent::TmyComponent;
  // Returns wParam + 1 so the result shows which Command handled it.
  int Command(WPARAM wParam) override { return int(wParam) + 1; }
};

TEST_F(ComponentTest, CommandsGoToTheChildWindowsComponentAndContextMenusKeepTheirSign) {
  auto* child = new Commanded("cmd", WS_CHILD | WS_VISIBLE, 0, 0, 0, 20, 20, window->GetHwnd());
  // WM_COMMAND sent to the parent is routed to the component owning the lParam window: 41 becomes
  // 42.
  EXPECT_EQ(SendMessageA(window->GetHwnd(), WM_COMMAND, 41, LPARAM(child->GetHwnd())), 42);

  struct Menu {
    int x = 0, y = 0;
    void At(TmyComponent*, int px, int py) { x = px, y = py; }
  } menu;
  window->OnContextMenu.Bind<Menu, &Menu::At>(&menu);
  // The coordinates are read as signed 16-bit values, so -5 stays -5 rather than 65531.
  SendMessageA(window->GetHwnd(), WM_CONTEXTMENU, WPARAM(window->GetHwnd()), MAKELPARAM(-5, 7));
  EXPECT_EQ(menu.x, -5) << "screen coordinates left of the primary monitor are negative";
  EXPECT_EQ(menu.y, 7);
  POINT p = Screen(33, 44);
  MoveTo(p.x, p.y);
  // (-1, -1) marks a keyboard request, and it is replaced by the cursor position.
  SendMessageA(window->GetHwnd(), WM_CONTEXTMENU, WPARAM(window->GetHwnd()), MAKELPARAM(-1, -1));
  EXPECT_EQ(menu.x, p.x) << "a keyboard request opens at the cursor";
  EXPECT_EQ(menu.y, p.y);
}

// One step inside a modal loop.
struct ReactivateStep {
  // KillTimer with a null window and the callback's id makes this a one-shot step.
  static void CALLBACK Tick(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    // A window that appears while the dialog is modal takes the activation; the dialog takes it
    // back.
    self->late = new TmyComponent("late", WS_POPUP | WS_VISIBLE, 0, 600, 300, 60, 40, nullptr);
    SetActiveWindow(self->late->GetHwnd());
    // Pumping for 50 ms gives the modal dialog time to take the activation back from the late
    // window.
    WindowTest::PumpFor(50);
    self->active = GetActiveWindow();
    // Ends the modal loop, and ShowModal returns this 1.
    self->dialog->EndModal(1);
  }
  // The thread timer callback carries no user pointer, so the step is reached through this static.
  static inline ReactivateStep* self = nullptr;
  TmyComponent* window;
  TmyComponent* dialog;
  HWND active;
  TmyComponent* late;
};

TEST_F(ComponentTest, ActivationIsTrackedAndAnotherWindowHandsItBackToTheModalOne) {
  EXPECT_EQ(Application->GetActiveComponent(), window);
  auto* dialog = new TmyComponent("dialog", WS_POPUP | WS_CAPTION, 0, 150, 150, 100, 60, window->GetHwnd());
  ReactivateStep step{window, dialog, nullptr, nullptr};
  ReactivateStep::self = &step;
  // A thread timer with no window fires from whatever loop pumps messages, here the dialog's modal
  // loop.
  SetTimer(nullptr, 0, 40, &ReactivateStep::Tick);
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(nullptr), 1);
  EXPECT_EQ(step.active, dialog->GetHwnd()) << "the dialog takes the activation back";
  delete step.late;
  delete dialog;
}

TEST_F(ComponentTest, MinimisingChangesNeitherTheSizeNorTheLayout) {
  auto* docked = new TmyControl(window, 0, 0, 10, 30);
  docked->SetAlign(kDockTop);
  Settle();
  ValidateRect(window->GetHwnd(), nullptr);
  // A minimise reports a 0 x 0 client area, which must not resize the window, shrink the docked
  // child or queue any repaint.
  SendMessageA(window->GetHwnd(), WM_SIZE, SIZE_MINIMIZED, MAKELPARAM(0, 0));
  EXPECT_EQ(window->GetClientWidth(), kWidth);
  EXPECT_EQ(docked->GetWidth(), kWidth);
  EXPECT_EQ(UpdateArea(window->GetHwnd()), 0);
}

}  // namespace
