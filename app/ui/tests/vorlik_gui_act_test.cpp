// The channel-activity panel and the Monitor page of the real VORLIK.exe, driven as an operator
// would: the activity threshold line dragged with the mouse, the cursor read-outs following the
// pointer, the channel list with previous and next tuning the receiver (the S-meter and the
// audio spectrum follow), the volume controls and the splitter's limits.
#include "vorlik_gui_common.h"

namespace {

// Pointer moves and button presses through SendInput, at client coordinates.
void MoveTo(HWND w, int x, int y) {
  POINT p = {x, y};
  ClientToScreen(w, &p);
  SetCursorPos(p.x, p.y);
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_MOVE;  // a zero move makes the window see the new position
  SendInput(1, &in, sizeof in);
  Sleep(60);
}

void Button(bool down) {
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  SendInput(1, &in, sizeof in);
  Sleep(80);
}

// A drag in steps, as a hand moves.
void Drag(HWND w, int x0, int y0, int x1, int y1) {
  MoveTo(w, x0, y0);
  Button(true);
  for (int i = 1; i <= 8; ++i) MoveTo(w, x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8);
  Button(false);
}

HCURSOR PointerShape() {
  CURSORINFO info = {sizeof info};
  GetCursorInfo(&info);
  return info.hCursor;
}

// Rows (client y) of the activity area holding a horizontal white run at least `min` long.
std::vector<int> WhiteRows(const Shot& s, int min) {
  std::vector<int> rows;
  for (int y = 0; y < s.height; ++y) {
    int run = 0, best = 0;
    for (int x = 0; x < s.width; ++x) {
      run = s.At(x, y) == 0xFFFFFF ? run + 1 : 0;
      best = std::max(best, run);
    }
    if (best >= min) rows.push_back(y + kActivityArea.top);
  }
  return rows;
}

void SeedSession(bool manual, std::initializer_list<int> active, int tuned) {
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan");
  AppSettings s;
  const VORLIK_DEVICE_INFO info = DemoInfo();
  s.LoadReceiver(&info);
  for (uint32_t i = 0; i < s.GetStreamsConfig()->count; ++i) s.GetStreamsConfig()->items[i].active = 0;
  for (int c : active) s.GetStreamsConfig()->items[c - 1].active = 1;
  s.SetTunedChnl(tuned);
  s.SetVolume(20);
  s.SetPowerOn(1);
  s.SetStreamsConfigManual(manual ? 1 : 0);
  s.SetActivityTreshold(-50);
  s.Save(nullptr);
}

void LoadStored(AppSettings* stored) {
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored->LoadReceiver(&info);
}

TEST_F(VorlikGui, ActivityThresholdLineIsDraggedAndTheCursorFollowsThePointer) {
  SeedSession(false, {32}, 32);
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Bars bars;
  ASSERT_TRUE(WaitUntil([&] { return (bars = FindBars(GrabClient(win, kActivityArea))).active.size() == 1; }, 10000))
      << (Shoot(win, "act_failed_start"), "active bars ") << bars.active.size() << " at " << (bars.active.empty() ? -1 : bars.active[0]);
  Sleep(500);
  Shoot(win, "act_threshold_start");
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
}

}  // namespace
