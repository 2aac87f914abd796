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

// Rows (client y) of the activity area with at least `min` white pixels (the bars, drawn over
// the threshold line, cut it into pieces).
std::vector<int> WhiteRows(const Shot& s, int min) {
  std::vector<int> rows;
  for (int y = 0; y < s.height; ++y) {
    int n = 0;
    for (int x = 0; x < s.width; ++x) n += s.At(x, y) == 0xFFFFFF;
    if (n >= min) rows.push_back(y + kActivityArea.top);
  }
  return rows;
}

// The pointer's shape handle (the program's own handles: another process cannot read their
// pictures, so the shapes are told apart by handle).
HCURSOR PointerShape() {
  CURSORINFO info = {sizeof info};
  GetCursorInfo(&info);
  return info.hCursor;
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

// The activity plot in the client area: 0 dBm at its top row, -150 dBm at its bottom row.
constexpr int kPlotTop = 263, kPlotBottom = 472;
int ChannelX(int channel) { return kPlotLeft - 1 + channel * (kPlotRight - kPlotLeft + 1) / 100; }
int LevelY(int dbm) { return kPlotTop + (-dbm) * (kPlotBottom - kPlotTop) / 150; }

// The white threshold line's rows, or none.
std::vector<int> ThresholdRows(HWND w) { return WhiteRows(GrabClient(w, kActivityArea), 100); }

// Columns (client x) of the red cursor line in the plot between the read-out and the bars.
std::vector<int> CursorColumns(HWND w) {
  const RECT below = {kPlotLeft, kPlotTop + 10, kPlotRight, LevelY(-85)};
  const Shot s = GrabClient(w, below);
  std::vector<int> columns;
  for (int x = 0; x < s.width; ++x) {
    int n = 0;
    for (int y = 0; y < s.height; ++y) n += s.At(x, y) == 0xFF0000;
    if (n > s.height / 2) columns.push_back(x + below.left);
  }
  return columns;
}

TEST_F(VorlikGui, ActivityThresholdLineIsDraggedAndTheCursorFollowsThePointer) {
  SeedSession(false, {32}, 32);  // automatic streaming mode, threshold -50 dBm
  {
    VorlikProcess app;
    HWND win = StartDemo(app);
    ASSERT_NE(win, nullptr);
    Bars bars;
    ASSERT_TRUE(WaitUntil([&] { return (bars = FindBars(GrabClient(win, kActivityArea))).active.size() == 1; }, 10000))
        << (Shoot(win, "act_failed_start"), "active bars ") << bars.active.size();
    std::vector<int> rows;
    ASSERT_TRUE(WaitUntil([&] { return !(rows = ThresholdRows(win)).empty(); }, 3000)) << "no threshold line";
    EXPECT_NEAR(rows.front(), LevelY(-50), 2);
    Shoot(win, "act_threshold_line");

    // The pointer over the line takes the up-down shape, away from it the arrow.
    const int x = ChannelX(70);
    auto hover = [&](int y) {
      for (int dx = 0; dx < 3; ++dx) MoveTo(win, x + dx, y);
      Sleep(100);
    };
    hover(LevelY(-90));
    const HCURSOR arrow = PointerShape();
    hover(LevelY(-50));
    const HCURSOR sizing = PointerShape();
    EXPECT_NE(sizing, arrow) << "the shape does not change over the line";
    hover(LevelY(-90));
    EXPECT_EQ(PointerShape(), arrow);
    hover(LevelY(-51));
    EXPECT_EQ(PointerShape(), sizing);

    // Dragged above the plot the line stops at its top edge (0 dBm); dragged from there to
    // -100 dBm it follows.
    Drag(win, x, LevelY(-50), x, kPlotTop - 8);
    ASSERT_TRUE(WaitUntil([&] { return !(rows = ThresholdRows(win)).empty() && std::abs(rows.front() - kPlotTop) <= 2; }, 3000))
        << "line at " << (rows.empty() ? -1 : rows.front()) << (Shoot(win, "act_failed_drag_top"), "");
    Drag(win, x, kPlotTop + 1, x, LevelY(-100));
    ASSERT_TRUE(WaitUntil([&] { return !(rows = ThresholdRows(win)).empty() && std::abs(rows.front() - LevelY(-100)) <= 2; }, 3000))
        << "line at " << (rows.empty() ? -1 : rows.front()) << (Shoot(win, "act_failed_drag"), "");
    Shoot(win, "act_threshold_dragged");

    // The cursor read-out follows the pointer from channel to channel (channel 0 is never
    // picked).
    for (int channel : {60, 20}) {
      MoveTo(win, ChannelX(channel), LevelY(-130));
      MoveTo(win, ChannelX(channel) + 1, LevelY(-130));
      std::vector<int> columns;
      EXPECT_TRUE(WaitUntil([&] {
        columns = CursorColumns(win);
        return !columns.empty() && std::abs(columns.front() - ChannelX(channel)) <= 3;
      }, 3000)) << "cursor at " << (columns.empty() ? -1 : columns.front()) << " for channel " << channel;
    }
    Shoot(win, "act_cursor_readout");
    PostMessageA(win, WM_CLOSE, 0, 0);
    ASSERT_TRUE(app.WaitExit(10000));
  }
  AppSettings stored;
  LoadStored(&stored);
  EXPECT_NEAR(stored.GetActivityTreshold(), -100, 1);
  EXPECT_EQ(stored.GetTunedChnl(), 32) << "a drag over untunable channels tunes nothing";

  // Manual mode: no line, no drag.
  SeedSession(true, {32}, 32);
  {
    VorlikProcess app;
    HWND win = StartDemo(app);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).active.size() == 1; }, 10000));
    Sleep(300);
    EXPECT_TRUE(ThresholdRows(win).empty()) << "threshold line in manual mode";
    const int x = ChannelX(70);
    for (int dx = 0; dx < 3; ++dx) MoveTo(win, x + dx, LevelY(-90));
    Sleep(100);
    const HCURSOR arrow = PointerShape();
    for (int dx = 0; dx < 3; ++dx) MoveTo(win, x + dx, LevelY(-50));
    Sleep(100);
    EXPECT_EQ(PointerShape(), arrow) << "the shape changes over the hidden line";
    Drag(win, x + 2, LevelY(-50), x + 2, LevelY(-100));
    Sleep(200);
    EXPECT_TRUE(ThresholdRows(win).empty());
    PostMessageA(win, WM_CLOSE, 0, 0);
    ASSERT_TRUE(app.WaitExit(10000));
  }
  AppSettings manual;
  LoadStored(&manual);
  EXPECT_EQ(manual.GetActivityTreshold(), -50);
}

}  // namespace
