// The activity panel's marker menu in the real VORLIK.exe: it opens on the right button's press,
// and once it is closed the window hands the pointer to whatever lies under it again.
#include "vorlik_gui_common.h"

namespace {

// A shown pop-up menu of any process, or null.
HWND OpenMenu() {
  HWND menu = FindWindowA("#32768", nullptr);
  return menu && IsWindowVisible(menu) ? menu : nullptr;
}

TEST_F(VorlikGui, MarkerMenuOpensOnTheRightPressAndLeavesNoCapture) {
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan");
  {
    AppSettings s;
    const VORLIK_DEVICE_INFO info = DemoInfo();
    s.LoadReceiver(&info);
    for (uint32_t i = 0; i < s.GetStreamsConfig()->count; ++i) s.GetStreamsConfig()->items[i].active = 0;
    s.GetStreamsConfig()->items[31].active = 1;
    s.SetTunedChnl(32);
    s.SetPowerOn(1);
    s.SetStreamsConfigManual(1);
    s.Save(nullptr);
  }
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !FindBars(GrabClient(win, kActivityArea)).active.empty(); }, kPatienceMs));

  // The press alone opens the menu; the release, off the menu, goes to the menu's own loop (the
  // window never sees it), and Escape closes the menu.
  MoveTo(win, ChannelX(40), LevelY(-120));
  PressButton(true, true);
  const bool openedOnPress = WaitUntil([] { return OpenMenu() != nullptr; }, kPatienceMs);
  EXPECT_TRUE(openedOnPress) << "no menu while the right button is held";
  if (openedOnPress) Shoot(win, "actdev_marker_menu");
  MoveTo(win, ChannelX(40) - 40, LevelY(-120) - 40);
  PressButton(false, true);
  EXPECT_NE(OpenMenu(), nullptr) << "the release closed the menu";
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(WaitUntil([] { return OpenMenu() == nullptr; }, kPatienceMs)) << "the menu stayed open";

  // The activity scope no longer holds the pointer: the audio spectrum's cursor follows it.
  const RECT audioPlot = {kAudioPlotLeft, 45, kAudioPlotRight, 170};
  for (int x : {kAudioPlotLeft + 120, kAudioPlotLeft + 400}) {
    MoveTo(win, x, 100);
    MoveTo(win, x + 1, 100);
    std::vector<int> columns;
    EXPECT_TRUE(WaitUntil([&] {
      columns = CursorColumns(win, audioPlot, 0.3);
      return !columns.empty() && std::abs(columns.front() - x) <= 3;
    }, kPatienceMs)) << "audio cursor at " << (columns.empty() ? -1 : columns.front()) << " for x " << x;
  }
  // And the activity scope's own cursor still follows the pointer over its plot.
  MoveTo(win, ChannelX(60), LevelY(-120));
  MoveTo(win, ChannelX(60) + 1, LevelY(-120));
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<int> c = CursorColumns(win, {kPlotLeft, kPlotTop + 10, kPlotRight, LevelY(-85)}, 0.5);
    return !c.empty() && std::abs(c.front() - ChannelX(60)) <= 5;
  }, kPatienceMs)) << "activity cursor not at channel 60";
}

}  // namespace
