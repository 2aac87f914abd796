// The receiver-selection dialog in a real window: single choice, OK only with a tick, and the
// results of OK, Escape and the close box with the selection each leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "framework/tests/window_fixture.h"
#include "ui/recvrs_win.h"
#include "widgets/myButtons.h"
#include "widgets/myCheckBox.h"

namespace {

class RecvrsWinTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Each serial has eight characters, so copying nine bytes takes its terminating zero too.
    for (const char* serial : {"A1000001", "B2000002"}) {
      auto* info = new VORLIK_DEVICE_INFO{};
      std::memcpy(info->SerialNumber, serial, 9);
      receivers.Add(info);
    }
  }
  // Clicks the middle of a control with real mouse input at its screen position.
  void ClickControl(TmyControl* c) {
    POINT p = {c->GetWidth() / 2, c->GetHeight() / 2};
    c->ClientToScreen(&p, 0);
    ClickAt(p.x, p.y);
  }
  TmyTypeList<VORLIK_DEVICE_INFO> receivers;
};

// The close box gives -1 and Escape gives 2, both leaving the selection at 2, the number of
// receivers. Ticking the second box and pressing OK gives 1, with index 1 selected.
TEST_F(RecvrsWinTest, ResultAndSelectionOfEachWayOut) {
  struct Case {
    const char* what;
    std::function<void(RecvrsWin*)> act;
    int result, selected;
  } cases[] = {
      {"close box", [](RecvrsWin* d) { PostMessageA(d->GetHwnd(), WM_CLOSE, 0, 0); }, -1, 2},
      {"escape", [](RecvrsWin*) { Press(VK_ESCAPE); }, 2, 2},
      {"second ticked, then OK",
       [this](RecvrsWin* d) {
         ClickControl(d->GetCheckBox(1));
         // Lets the tick's messages be handled, so OK is enabled before it is clicked.
         PumpFor(200);
         ClickControl(d->GetOkButton());
       },
       1, 1},
  };
  for (const Case& k : cases) {
    auto* dialog = new RecvrsWin(window->GetHwnd(), &receivers);
    // OK starts disabled because no box is ticked yet.
    EXPECT_FALSE(dialog->GetOkButton()->IsEnabled()) << k.what;
    int result;
    {
      Watchdog dog(dialog, 30000);
      UINT_PTR timer = 0;
      // A timer procedure cannot capture, so the action reaches it through this static. ShowModal
      // runs its own message loop, and a one-shot thread timer is what gets the action into that
      // loop.
      static std::function<void()> action;
      action = [&] { k.act(dialog); };
      timer = SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        if (action) {
          // The action is moved out and cleared before it runs, so a timer message handled while
          // the action pumps cannot start it a second time.
          auto run = std::move(action);
          action = nullptr;
          run();
        }
      });
      result = dialog->ShowModal(window->GetHwnd());
      KillTimer(nullptr, timer);
    }
    EXPECT_EQ(result, k.result) << k.what;
    EXPECT_EQ(dialog->GetSelectedIndex(), k.selected) << k.what;
    delete dialog;
  }
}

TEST_F(RecvrsWinTest, OneBoxAtATimeAndOkFollowsTheTick) {
  auto* dialog = new RecvrsWin(window->GetHwnd(), &receivers);
  dialog->SetVisible(1);
  // The dialog is shown without a modal loop, and pumping lets it appear before clicks are aimed
  // at it.
  PumpFor(100);
  ClickControl(dialog->GetCheckBox(0));
  PumpFor(200);
  EXPECT_TRUE(dialog->GetOkButton()->IsEnabled());
  // Ticking the second box unticks the first, so only one receiver can be chosen.
  ClickControl(dialog->GetCheckBox(1));
  PumpFor(200);
  EXPECT_FALSE(dialog->GetCheckBox(0)->IsChecked());
  EXPECT_TRUE(dialog->GetCheckBox(1)->IsChecked());
  ClickControl(dialog->GetCheckBox(1));  // a click on the ticked box keeps it ticked
  PumpFor(200);
  EXPECT_TRUE(dialog->GetCheckBox(1)->IsChecked());
  EXPECT_EQ(dialog->GetSelectedIndex(), 1);
  delete dialog;
}

}  // namespace

#include "ui/win.h"

namespace {

TEST(PreRecordReadout, PercentOfTheRingWithAnEmptyRingAtZero) {
  struct Case {
    uint64_t held, capacity;
    const char* percent;
  } cases[] = {{0, 0, " / 0 %"},      {5, 0, " / 0 %"},        {0, 1000, " / 0 %"},
               {500, 1000, " / 50 %"}, {1000, 1000, " / 100 %"}, {1, 3, " / 33 %"}};
  for (const Case& c : cases) {
    // Only the tail is compared, since the percent follows the held amount, whose format is not
    // checked here. A zero capacity shows 0 %.
    const std::string text = Win::PreRecordText(c.held, c.capacity).CStr();
    ASSERT_GE(text.size(), std::strlen(c.percent));
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.percent)), c.percent) << c.held << "/" << c.capacity;
  }
}

}  // namespace
