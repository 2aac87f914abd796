// Modal loops: windows disabled and restored, results, the close box, closing through an
// ancestor, and the end of the program while a dialog is open. Every loop runs under a watchdog.
#include <functional>
#include <vector>

#include "window_fixture.h"

namespace {

// Steps run one per timer tick while a modal loop runs.
class Script {
 public:
  // Only one Script runs at a time: the constructor points the static active_ at this object and
  // starts a thread timer with no window, firing about every 40 ms. The steps therefore run only
  // when a message loop dispatches WM_TIMER, which includes the dialog's modal loop.
  explicit Script(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {
    active_ = this;
    id_ = SetTimer(nullptr, 0, 40, &Tick);
  }
  // The timer is killed before active_ is cleared, so no later tick reaches a destroyed Script.
  ~Script() {
    KillTimer(nullptr, id_);
    active_ = nullptr;
  }

 private:
  // The index is advanced before the step runs, so a step that pumps messages and re-enters Tick
  // cannot run itself twice. After the last step, ticks do nothing, so a step (or the watchdog)
  // must end the loop.
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    Script* s = active_;
    if (!s || s->next_ >= s->steps_.size()) return;
    s->steps_[s->next_++]();
  }
  static inline Script* active_ = nullptr;
  std::vector<std::function<void()>> steps_;
  size_t next_ = 0;
  UINT_PTR id_;
};

// Counts WM_CLOSE messages seen through a component's OnMessage. With swallow set, it rewrites the
// message to 0; the test relies on that to keep the fixture window alive after its close.
struct CloseCounter {
  int closes = 0;
  bool swallow = false;
  void See(TmyComponent*, UINT* message, WPARAM*, LPARAM*) {
    if (*message != WM_CLOSE) return;
    ++closes;
    if (swallow) *message = 0;
  }
};

class ModalTest : public WindowTest {
 protected:
  // A captioned popup with a system menu, so it has a close box. It is created without WS_VISIBLE;
  // the first test checks that ShowModal shows it.
  TmyComponent* NewDialog(HWND parent) {
    return new TmyComponent("dialog", WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 150, 150, 120, 80, parent);
  }
};

TEST_F(ModalTest, OtherWindowsAreDisabledWhileTheLoopRunsAndRestoredAfterIt) {
  auto* bystander = new TmyComponent("bystander", WS_POPUP | WS_VISIBLE, 0, 500, 100, 60, 40, nullptr);
  auto* disabledBefore = new TmyComponent("off", WS_POPUP | WS_VISIBLE, 0, 600, 100, 60, 40, nullptr);
  // Disabled before the loop, so the loop must not enable it again when it restores the others.
  EnableWindow(disabledBefore->GetHwnd(), FALSE);
  TmyComponent* dialog = NewDialog(window->GetHwnd());
  bool ownerOff = false, bystanderOff = false, shown = false;
  int stillRunning = 0;
  Script script({
      [&] {
        ownerOff = !IsWindowEnabled(window->GetHwnd());
        bystanderOff = !IsWindowEnabled(bystander->GetHwnd());
        shown = IsWindowVisible(dialog->GetHwnd()) != 0;
        dialog->EndModal(0);  // 0 does not end a loop
      },
      [&] {
        // Read after EndModal(0), to show the loop survived that call.
        stillRunning = dialog->IsInModalLoop();
        dialog->EndModal(7);
      },
  });
  // If no step ends the loop within 5000 ms, the watchdog ends it with -99 and records a failure.
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(nullptr), 7);
  EXPECT_TRUE(ownerOff);
  EXPECT_TRUE(bystanderOff);
  EXPECT_TRUE(shown);
  EXPECT_EQ(stillRunning, 1);
  EXPECT_TRUE(IsWindowEnabled(window->GetHwnd()));
  EXPECT_TRUE(IsWindowEnabled(bystander->GetHwnd()));
  EXPECT_FALSE(IsWindowEnabled(disabledBefore->GetHwnd())) << "was disabled before: stays so";
  EXPECT_FALSE(IsWindowVisible(dialog->GetHwnd())) << "hidden, not destroyed";
  // Inside the loop the owner is the dialog's parent, since ShowModal gets no owner here.
  EXPECT_EQ(ModalWindowCount(), 0u);
  delete dialog;
  delete bystander;
  delete disabledBefore;
}

// Here the dialog has no parent and the owner comes through ShowModal. The owner was disabled
// before the loop, so it stays disabled afterwards, and the test enables it again itself.
TEST_F(ModalTest, AnOwnerDisabledBeforeStaysDisabled) {
  TmyComponent* dialog = NewDialog(nullptr);
  EnableWindow(window->GetHwnd(), FALSE);
  Script script({[&] { dialog->EndModal(3); }});
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(window->GetHwnd()), 3);
  EXPECT_FALSE(IsWindowEnabled(window->GetHwnd()));
  EnableWindow(window->GetHwnd(), TRUE);
  delete dialog;
}

// The close box is imitated by posting WM_CLOSE. The loop returns -1, and the dialog is only
// hidden: OnDestroy never fires and the handle stays a window.
TEST_F(ModalTest, TheCloseBoxEndsTheLoopWithMinusOneAndKeepsTheDialog) {
  TmyComponent* dialog = NewDialog(window->GetHwnd());
  struct Gone {
    int count = 0;
    void Destroyed(TmyControl*) { ++count; }
  } gone;
  dialog->OnDestroy.Bind<Gone, &Gone::Destroyed>(&gone);
  Script script({[&] { PostMessageA(dialog->GetHwnd(), WM_CLOSE, 0, 0); }});
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(nullptr), -1);
  // Gives 50 ms for a destroy that might follow the loop to show up in gone.count.
  PumpFor(50);
  EXPECT_EQ(gone.count, 0);
  EXPECT_TRUE(IsWindow(dialog->GetHwnd()));
  EXPECT_FALSE(IsWindowVisible(dialog->GetHwnd()));
  delete dialog;
}

TEST_F(ModalTest, ClosingAnAncestorClosesTheDialogFirstAndLeavesNoStrayClose) {
  CloseCounter mainCloses, dialogCloses;
  mainCloses.swallow = true;  // the fixture window survives its close
  window->OnMessage.Bind<CloseCounter, &CloseCounter::See>(&mainCloses);
  TmyComponent* dialog = NewDialog(window->GetHwnd());
  dialog->OnMessage.Bind<CloseCounter, &CloseCounter::See>(&dialogCloses);
  int mainClosesDuringLoop = -1;
  // The first step closes the ancestor while the dialog's loop runs. The dialog must be closed
  // first, ending its loop with -1, before the ancestor hears its own close.
  Script script({[&] { PostMessageA(window->GetHwnd(), WM_CLOSE, 0, 0); },
                 [&] { mainClosesDuringLoop = mainCloses.closes; }});
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(nullptr), -1);
  EXPECT_EQ(mainCloses.closes, 0) << "the ancestor closes after the dialog";
  // The ancestor's close arrives only after the loop has returned; PumpUntil waits up to 30 s for
  // it on a slow machine.
  PumpFor(100);
  PumpUntil([&] { return mainCloses.closes >= 1; });
  EXPECT_EQ(mainCloses.closes, 1);
  EXPECT_EQ(dialogCloses.closes, 1) << "no stray close reaches the hidden dialog";
  EXPECT_TRUE(IsWindow(dialog->GetHwnd()));
  (void)mainClosesDuringLoop;
  window->OnMessage.Clear();
  delete dialog;
}

// PostQuitMessage(3) ends the loop with 0. The WM_QUIT must still be in the queue afterwards, with
// its code 3, for the outer loop below.
TEST_F(ModalTest, QuitDuringALoopEndsItAndReachesTheOuterLoop) {
  TmyComponent* dialog = NewDialog(window->GetHwnd());
  Script script({[&] { PostQuitMessage(3); }});
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(nullptr), 0);
  EXPECT_EQ(dialog->IsInModalLoop(), 0);
  MSG msg;
  bool quit = false;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit = true;
      EXPECT_EQ(msg.wParam, 3u);
    }
    DispatchMessageA(&msg);
  }
  EXPECT_TRUE(quit) << "WM_QUIT is passed on, not eaten";
  EXPECT_TRUE(IsWindowEnabled(window->GetHwnd()));
  delete dialog;
}

// The child runs no loop of its own, so its EndModal ends the loop of the dialog it sits in, with
// the child's result.
TEST_F(ModalTest, EndModalOfAChildWindowEndsItsDialog) {
  TmyComponent* dialog = NewDialog(window->GetHwnd());
  auto* child = new TmyComponent("child", WS_CHILD | WS_VISIBLE, 0, 0, 0, 20, 20, dialog->GetHwnd());
  Script script({[&] { child->EndModal(9); }});
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(nullptr), 9);
  window->EndModal(4);  // not in a loop, no windowed parent: nothing
  delete dialog;
}

}  // namespace

namespace {

// The bracket disables every other top-level window but leaves the given owner enabled and makes
// it the top modal popup. EndSystemDialog takes the returned record and enables them again.
TEST_F(ModalTest, ASystemDialogBracketDisablesTheOtherWindowsUntilItEnds) {
  auto* other = new TmyComponent("other", WS_POPUP | WS_VISIBLE, 0, 500, 100, 60, 40, nullptr);
  EXPECT_EQ(TopModalPopup(), nullptr);
  TmyDisabledWindows* record = BeginSystemDialog(window->GetHwnd());
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(IsWindowEnabled(other->GetHwnd()));
  EXPECT_TRUE(IsWindowEnabled(window->GetHwnd())) << "the owner stays enabled";
  EXPECT_EQ(TopModalPopup(), window->GetHwnd());
  EndSystemDialog(record);
  EXPECT_TRUE(IsWindowEnabled(other->GetHwnd()));
  EXPECT_EQ(ModalWindowCount(), 0u);
  // A null record: the test requires only that the call returns.
  EndSystemDialog(nullptr);
  delete other;
}

// A modal filter: for each window about to be disabled, it learns which component runs the loop,
// and it may clear *disable to leave that window enabled.
struct KeepEnabled {
  HWND keep = nullptr;
  TmyComponent* sender = nullptr;
  void Filter(TmyComponent* from, HWND window, int* disable) {
    sender = from;
    if (window == keep) *disable = 0;
  }
};

TEST_F(ModalTest, TheFilterCanKeepAWindowEnabled) {
  auto* tool = new TmyComponent("tool", WS_POPUP | WS_VISIBLE, 0, 500, 100, 60, 40, nullptr);
  KeepEnabled filter;
  filter.keep = tool->GetHwnd();
  // The filter is static on TmyComponent, so it is cleared after the loop to keep it out of later
  // tests.
  TmyComponent::OnModalFilter.Bind<KeepEnabled, &KeepEnabled::Filter>(&filter);
  TmyComponent* dialog = NewDialog(window->GetHwnd());
  bool toolEnabled = false;
  Script script({[&] {
    toolEnabled = IsWindowEnabled(tool->GetHwnd()) != 0;
    dialog->EndModal(2);
  }});
  Watchdog watchdog(dialog, 5000);
  EXPECT_EQ(dialog->ShowModal(nullptr), 2);
  TmyComponent::OnModalFilter.Clear();
  EXPECT_TRUE(toolEnabled);
  EXPECT_EQ(filter.sender, dialog);
  delete dialog;
  delete tool;
}

}  // namespace
