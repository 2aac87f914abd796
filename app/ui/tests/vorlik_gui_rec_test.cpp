// The recording and playback panel of the real VORLIK.exe, driven as an operator would: the
// position read-out and slider, pause, the free-disk read-out, the pre-record read-out, the
// file name tried for playback, the "File" dialog and the error boxes.
#include "vorlik_gui_common.h"

namespace {

TEST_F(VorlikGui, RecordingPanelLayout) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  // Without stored settings the receiver starts powered.
  ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallestHeight > 0; }, 15000));
  Sleep(500);
  Shoot(win, "rec_on");
  ClickPlace(win, kOptionsBtn);
  Sleep(500);
  Shoot(win, "rec_options");
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
}

}  // namespace
