// The channel-activity panel and the Monitor page of the real VORLIK.exe, driven as an operator
// would: the activity threshold line dragged with the mouse, the cursor read-outs following the
// pointer, the channel list with previous and next tuning the receiver (the S-meter and the
// audio spectrum follow), the volume controls and the splitter's limits.
#include "vorlik_gui_common.h"

#include <tlhelp32.h>

#include <cmath>
#include <utility>

namespace {

// A drag in steps, as a hand moves.
void Drag(HWND w, int x0, int y0, int x1, int y1) {
  MoveTo(w, x0, y0);
  PressButton(true);
  for (int i = 1; i <= 8; ++i) MoveTo(w, x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8);
  PressButton(false);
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
  CURSORINFO info = {};
  info.cbSize = sizeof info;
  GetCursorInfo(&info);
  return info.hCursor;
}

// The "RTP streaming" lamp's light at the right end of the tab row: its pixels of a colour.
int LampPixels(HWND w, uint32_t colour) {
  const Shot s = GrabClient(w, {826, 12, 848, 30});
  return int(std::count(s.bits.begin(), s.bits.end(), colour));
}

void SeedSession(bool manual, std::initializer_list<int> active, int tuned, bool streaming = false) {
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
  s.SetStreamingOn(streaming ? 1 : 0);
  s.Save(nullptr);
}

void LoadStored(AppSettings* stored) {
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored->LoadReceiver(&info);
}

// The activity plot in the client area: 0 dBm at its top row, -150 dBm at its bottom row.
constexpr Place kAttenBtn = {38, -52}, kPreampBtn = {162, -52};

// The Atten and Preamp buttons with the attenuation list between them.
RECT ReceiverPanel(HWND w) {
  RECT client;
  GetClientRect(w, &client);
  return {kAttenBtn.x - 30, client.bottom + kAttenBtn.y - 8, kPreampBtn.x + 25, client.bottom + kAttenBtn.y + 8};
}

// The middle of a receiver-panel button's face (the buttons are 55 pixels wide).
RECT ButtonFace(HWND w, Place p) {
  RECT client;
  GetClientRect(w, &client);
  return {p.x - 20, client.bottom + p.y - 8, p.x + 20, client.bottom + p.y + 8};
}

// A click on a receiver-panel button, taken once the button itself shows it: the attenuation
// list beside it may still be repainting from the click before. (The button shows the press
// before the release is taken: a close after it comes by the close box, as input, since a posted
// close goes before input.)
bool ClickReceiverPanel(HWND w, Place p) {
  const Shot before = GrabClient(w, ButtonFace(w, p));
  ClickPlace(w, p);
  return WaitUntil([&] { return GrabClient(w, ButtonFace(w, p)).Differences(before) > 20; }, kPatienceMs);
}

// The white threshold line's rows, or none.
std::vector<int> ThresholdRows(HWND w) { return WhiteRows(GrabClient(w, kActivityArea), 100); }

using ::CursorColumns;
// The activity plot between the read-out and the bars.
std::vector<int> CursorColumns(HWND w) { return CursorColumns(w, {kPlotLeft, kPlotTop + 10, kPlotRight, LevelY(-85)}, 0.5); }

TEST_F(VorlikGui, ActivityThresholdLineIsDraggedAndTheCursorFollowsThePointer) {
  SeedSession(false, {32}, 32);  // automatic streaming mode, threshold -50 dBm
  {
    VorlikProcess app;
    HWND win = StartDemo(app);
    ASSERT_NE(win, nullptr);
    // The automatic mode picks the active channels itself from its first tick: any bars will do.
    ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallestHeight > 0; }, kPatienceMs))
        << (Shoot(win, "act_failed_start"), "no bars");
    std::vector<int> rows;
    ASSERT_TRUE(WaitUntil([&] { return !(rows = ThresholdRows(win)).empty(); }, kPatienceMs))
        << (Shoot(win, "act_failed_line"), "no threshold line");
    EXPECT_NEAR(rows.front(), LevelY(-50), 2);
    EXPECT_TRUE(WaitUntil([&] { return LampPixels(win, 0xFF0000) > 10; }, kPatienceMs)) << "streaming off: the lamp is red";
    Shoot(win, "act_threshold_line");

    // The pointer over the line takes the up-down shape, away from it the arrow.
    const int x = ChannelX(70);
    auto hover = [&](int y) {
      for (int dx = 0; dx < 3; ++dx) MoveTo(win, x + dx, y);
      Sleep(100);
    };
    // Each shape is waited for: the window sets it once it takes the move, however late. The
    // arrow is learnt once the plot's cursor shows the window took the move there.
    auto cursorAt = [&](int column) {
      return WaitUntil([&] {
        const std::vector<int> columns = CursorColumns(win);
        return !columns.empty() && std::abs(columns.front() - column) <= 3;
      }, kPatienceMs);
    };
    hover(LevelY(-90));
    ASSERT_TRUE(cursorAt(x)) << "the plot's cursor does not follow the pointer";
    const HCURSOR arrow = PointerShape();
    hover(LevelY(-50));
    HCURSOR sizing = arrow;
    EXPECT_TRUE(WaitUntil([&] { return (sizing = PointerShape()) != arrow; }, kPatienceMs))
        << "the shape does not change over the line";
    hover(LevelY(-90));
    EXPECT_TRUE(WaitUntil([&] { return PointerShape() == arrow; }, kPatienceMs));
    hover(LevelY(-51));
    EXPECT_TRUE(WaitUntil([&] { return PointerShape() == sizing; }, kPatienceMs));

    // Dragged above the plot the line stops at its top edge (0 dBm); dragged from there to
    // -100 dBm it follows.
    Drag(win, x, LevelY(-50), x, kPlotTop - 8);
    ASSERT_TRUE(WaitUntil([&] { return !(rows = ThresholdRows(win)).empty() && std::abs(rows.front() - kPlotTop) <= 2; }, kPatienceMs))
        << "line at " << (rows.empty() ? -1 : rows.front()) << (Shoot(win, "act_failed_drag_top"), "");
    Drag(win, x, kPlotTop + 1, x, LevelY(-100));
    ASSERT_TRUE(WaitUntil([&] { return !(rows = ThresholdRows(win)).empty() && std::abs(rows.front() - LevelY(-100)) <= 2; }, kPatienceMs))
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
      }, kPatienceMs)) << "cursor at " << (columns.empty() ? -1 : columns.front()) << " for channel " << channel;
    }
    Shoot(win, "act_cursor_readout");

    // The receiver panel: Atten down takes the list's first step (3 dB), Preamp down.
    EXPECT_TRUE(ClickReceiverPanel(win, kAttenBtn)) << "Atten";
    EXPECT_TRUE(ClickReceiverPanel(win, kPreampBtn)) << "Preamp";
    ASSERT_TRUE(ClickCloseBox(win));
    ASSERT_TRUE(app.WaitExit(10000));
  }
  AppSettings stored;
  LoadStored(&stored);
  EXPECT_NEAR(stored.GetActivityTreshold(), -100, 1);
  EXPECT_EQ(stored.GetAtten(), 3);
  EXPECT_EQ(stored.GetPreampOn(), 1);

  // Manual mode: no line, no drag.
  SeedSession(true, {32}, 32);
  {
    VorlikProcess app;
    HWND win = StartDemo(app);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).active.size() == 1; }, kPatienceMs));
    Sleep(300);
    EXPECT_TRUE(ThresholdRows(win).empty()) << "threshold line in manual mode";
    // Each shape is read once the plot's cursor shows the window took the move: over the hidden
    // line at another channel than the arrow's.
    auto hoverAt = [&](int channel, int y) {
      const int at = ChannelX(channel);
      for (int dx = 0; dx < 3; ++dx) MoveTo(win, at + dx, y);
      return WaitUntil([&] {
        const std::vector<int> columns = CursorColumns(win);
        return !columns.empty() && std::abs(columns.front() - at) <= 3;
      }, kPatienceMs);
    };
    const int x = ChannelX(70) + 2;
    ASSERT_TRUE(hoverAt(70, LevelY(-90))) << "the plot's cursor does not follow the pointer";
    const HCURSOR arrow = PointerShape();
    ASSERT_TRUE(hoverAt(60, LevelY(-50))) << "the plot's cursor does not follow the pointer";
    EXPECT_EQ(PointerShape(), arrow) << "the shape changes over the hidden line";
    Drag(win, x, LevelY(-50), x, LevelY(-100));
    Sleep(200);
    EXPECT_TRUE(ThresholdRows(win).empty());
    PostMessageA(win, WM_CLOSE, 0, 0);
    ASSERT_TRUE(app.WaitExit(10000));
  }
  AppSettings manual;
  LoadStored(&manual);
  EXPECT_EQ(manual.GetActivityTreshold(), -50);
}

// Every thread of the program but its window's held for a while: no activity block reaches
// the window meanwhile.
class OtherThreadsHeld {
 public:
  OtherThreadsHeld(DWORD pid, DWORD keep) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 t = {};
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snapshot, &t); more; more = Thread32Next(snapshot, &t)) {
      if (t.th32OwnerProcessID != pid || t.th32ThreadID == keep) continue;
      HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID);
      if (thread && SuspendThread(thread) != DWORD(-1))
        held_.push_back(thread);
      else if (thread)
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
  }
  ~OtherThreadsHeld() {
    for (HANDLE thread : held_) {
      ResumeThread(thread);
      CloseHandle(thread);
    }
  }
  size_t Count() const { return held_.size(); }

 private:
  std::vector<HANDLE> held_;
};

// A new value in the Configuration page's threshold edit moves the line at once, not with the
// next activity block: the value is confirmed with Enter while every other thread of the
// program is held, so only the window's own handling can move the line. (A held thread may
// hold a lock the window needs; such a try is repeated.)
TEST_F(VorlikGui, ThresholdEditMovesTheLineAtOnce) {
  SeedSession(false, {32}, 32);  // automatic streaming mode, threshold -50 dBm
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !ThresholdRows(win).empty(); }, kPatienceMs)) << "no threshold line";
  ClickPlace(win, kConfigurationTab);
  Sleep(400);
  const DWORD guiThread = GetWindowThreadProcessId(win, nullptr);
  auto lineAt = [&](int dbm) {
    const std::vector<int> rows = ThresholdRows(win);
    return !rows.empty() && std::abs(rows.front() - LevelY(dbm)) <= 2;
  };
  int atOnce = 0, tries = 0, last = -50;
  for (; tries < 8 && atOnce < 2; ++tries) {
    const int dbm = last == -10 ? -25 : -10;
    ClickPlace(win, kThresholdEdit);
    PressKey(VK_END);
    for (int i = 0; i < 5; ++i) PressKey(VK_BACK);
    TypeText(std::to_string(dbm).c_str());
    Sleep(100);
    bool sent = false, moved = false;
    {
      OtherThreadsHeld held(app.ProcessId(), guiThread);
      ASSERT_GT(held.Count(), 0u);
      DWORD_PTR answer = 0;
      // The window still answers, and shows the old line: then the new value is confirmed.
      // (With the others held, only the window can move the line: the time it takes is no
      // measure, only that it moves.)
      if (SendMessageTimeoutA(win, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer) && WaitUntil([&] { return lineAt(last); }, 5000)) {
        PressKey(VK_RETURN);
        sent = true;
        moved = WaitUntil([&] { return lineAt(dbm); }, 10000);
      }
    }
    if (!sent) PressKey(VK_RETURN);  // the window could not take it while the others were held
    ASSERT_TRUE(WaitUntil([&] { return lineAt(dbm); }, kPatienceMs))
        << (Shoot(win, "act_failed_threshold_edit"), "the line did not move to ") << dbm;
    atOnce += moved;
    last = dbm;
  }
  EXPECT_GE(atOnce, 2) << "in " << tries << " changes the line moved only with new activity";
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  LoadStored(&stored);
  EXPECT_EQ(stored.GetActivityTreshold(), last);
}

// The attenuator panel (Atten, its list and Preamp) rests while a file plays: clicks on it
// reach neither the receiver nor the settings; once the playback stops it works again.
TEST_F(VorlikGui, AttenuatorPanelRestsWhileAFilePlays) {
  SeedSession(true, {32}, 32);
  for (const std::string& old : Recordings("attenplay")) DeleteFileA(old.c_str());
  {
    VorlikProcess app;
    HWND win = StartDemo(app);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).active.size() == 1; }, kPatienceMs));
    ClickPlace(win, kFileEdit);
    TypeText("attenplay");
    ClickPlace(win, kRecordBtn);
    ASSERT_TRUE(WaitUntil([] { return Recordings("attenplay").size() == 1; }, kPatienceMs));
    Sleep(1500);
    ClickPlace(win, kStopBtn);
    ASSERT_TRUE(WaitUntil([] { return FileWritten(Recordings("attenplay")[0]); }, kPatienceMs)) << "the take is not closed";
    const RECT panel = ReceiverPanel(win);
    const Shot idle = GrabClient(win, panel);
    ClickPlace(win, kLoopBtn);  // the short take plays on until stopped
    ClickPlace(win, kPlayBtn);
    EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, panel).Differences(idle) > 20; }, kPatienceMs))
        << (Shoot(win, "act_failed_atten_playing"), "the attenuator panel looks usable while playing");
    ClickPlace(win, kAttenBtn);
    ClickPlace(win, kPreampBtn);
    Sleep(300);
    ClickPlace(win, kStopBtn);
    EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, panel).Differences(idle) == 0; }, kPatienceMs))
        << "the attenuator panel looks changed after the playback";
    EXPECT_TRUE(ClickReceiverPanel(win, kPreampBtn)) << "Preamp after the playback";
    ASSERT_TRUE(ClickCloseBox(win));
    ASSERT_TRUE(app.WaitExit(10000));
  }
  AppSettings stored;
  LoadStored(&stored);
  EXPECT_EQ(stored.GetAtten(), 0) << "Atten reached the receiver while a file played";
  EXPECT_EQ(stored.GetPreampOn(), 1) << "Preamp did not work after the playback";
}

// The Monitor page's channel row, volume box and the splitter under the tabs panel.
constexpr Place kChannelDrop = {254, 49}, kPrevChannel = {272, 49}, kNextChannel = {291, 49};
constexpr Place kChannelListFirst = {150, 70};  // the first entry of the opened list
constexpr Place kVolumeLeft = {777, 222}, kVolumeRight = {895, 222};
constexpr int kSplitterTop = 243;
// The S-meter's button bar.
constexpr Place kUnitS = {88, 224}, kUnitUv = {136, 224}, kPeakBtn = {184, 224};

// The tuned channel from its label (0x928282) behind its bar, above the bars; -1 when none shows.
int TunedChannelShown(HWND w) {
  const RECT band = {kPlotLeft, LevelY(-30), kPlotRight, LevelY(-30) + 1};
  const Shot s = GrabClient(w, band);
  int first = -1, last = -1;
  for (int x = 0; x < s.width; ++x)
    if (s.At(x, 0) == 0x828292) {
      if (first < 0) first = x;
      last = x;
    }
  if (first < 0) return -1;
  const double centre = band.left + (first + last) / 2.0;
  return int(std::lround((centre - (kPlotLeft - 1)) * 100.0 / (kPlotRight - kPlotLeft + 1)));
}

// Where the S-meter's needle crosses a row of the dial: the brightest pixel there.
int NeedleX(HWND w) {
  const RECT row = {kSMeterArea.left + 10, 150, kSMeterArea.right - 10, 151};
  const Shot s = GrabClient(w, row);
  int best = -1, brightest = -1;
  for (int x = 0; x < s.width; ++x) {
    const uint32_t p = s.At(x, 0);
    const int v = int((p >> 16) & 0xFF) + int((p >> 8) & 0xFF) + int(p & 0xFF);
    if (v > brightest) brightest = v, best = x;
  }
  return best + row.left;
}

// Text of the S-meter's S-unit read-out at the dial's top left (bright on the dark face).
int SUnitReadout(HWND w) {
  const Shot s = GrabClient(w, {kSMeterArea.left + 2, 63, kSMeterArea.left + 62, 76});
  return int(std::count_if(s.bits.begin(), s.bits.end(), [](uint32_t p) { return (p >> 16) > 0x90; }));
}

// Top rows of the splitter and of the separator above the receiver panel (their frame's top
// colour above their faces).
std::pair<int, int> SplitterAndSeparator(HWND w) {
  const RECT column = {460, 0, 461, 554};
  const Shot s = GrabClient(w, column);
  int splitter = -1, separator = -1;
  for (int y = 200; y + 1 < s.height; ++y) {
    if (s.At(0, y) != 0x6D7498) continue;
    if (s.At(0, y + 1) == 0x0E1B56 && splitter < 0) splitter = y;
    if (s.At(0, y + 1) == 0x091034) separator = y;
  }
  return {splitter, separator};
}

TEST_F(VorlikGui, ChannelListPreviousAndNextTuneAndTheMeterFollows) {
  SeedSession(true, {32, 40, 50}, 32, true);
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).active.size() == 3; }, kPatienceMs))
      << (Shoot(win, "act_failed_channels"), "three active bars");
  ASSERT_TRUE(WaitUntil([&] { return TunedChannelShown(win) == 32; }, kPatienceMs)) << TunedChannelShown(win);
  EXPECT_TRUE(WaitUntil([&] { return LampPixels(win, 0x00FF00) > 10; }, kPatienceMs)) << "streaming on: the lamp is green";
  EXPECT_EQ(LampPixels(win, 0xFF0000), 0);
  // Only channel 32 carries the simulated signal: the needle stands well right of where it
  // rests on the other channels.
  Sleep(1500);
  const int signal = NeedleX(win);
  auto tunedTo = [&](Place button, int channel, bool carriesSignal) {
    ClickPlace(win, button);
    EXPECT_TRUE(WaitUntil([&] { return TunedChannelShown(win) == channel; }, kPatienceMs))
        << "tuned " << TunedChannelShown(win) << " instead of " << channel;
    int needle = -1;
    EXPECT_TRUE(WaitUntil([&] {
      needle = NeedleX(win);
      return carriesSignal ? std::abs(needle - signal) < 12 : needle < signal - 20;
    }, kPatienceMs)) << "needle at " << needle << " (signal at " << signal << ") on channel " << channel;
  };
  tunedTo(kPrevChannel, 50, false);  // from the first to the last
  Shoot(win, "act_channel_50");
  tunedTo(kNextChannel, 32, true);   // from the last to the first
  tunedTo(kNextChannel, 40, false);

  // The channel list: the first entry tunes channel 32 again, and the audio spectrum shows
  // its 1 kHz tone.
  ClickPlace(win, kChannelDrop);
  Sleep(400);
  Shoot(win, "act_channel_list");
  ClickPlace(win, kChannelListFirst);
  // The list stays open for another choice until Escape (or a click outside it) closes it.
  PressKey(VK_ESCAPE);
  Sleep(200);
  EXPECT_TRUE(WaitUntil([&] { return TunedChannelShown(win) == 32; }, kPatienceMs)) << TunedChannelShown(win);
  double peak = -1;
  EXPECT_TRUE(WaitUntil([&] { return std::abs((peak = AudioPeakHz(GrabClient(win, kAudioArea), 32000)) - 1000) < 300; }, kPatienceMs))
      << "audio peak at " << peak << " Hz";
  EXPECT_TRUE(WaitUntil([&] { return std::abs(NeedleX(win) - signal) < 12; }, kPatienceMs)) << NeedleX(win);

  // The audio spectrum's cursor follows the pointer over its plot.
  const RECT audioPlot = {kAudioPlotLeft, 45, kAudioPlotRight, 170};
  for (int hertz : {1000, 20000}) {
    const int x = kAudioPlotLeft + int(double(hertz) / 32000 * (kAudioPlotRight - kAudioPlotLeft));
    MoveTo(win, x, 100);
    MoveTo(win, x + 1, 100);
    std::vector<int> columns;
    EXPECT_TRUE(WaitUntil([&] {
      columns = CursorColumns(win, audioPlot, 0.3);
      return !columns.empty() && std::abs(columns.front() - x) <= 3;
    }, kPatienceMs)) << "audio cursor at " << (columns.empty() ? -1 : columns.front()) << " for " << hertz << " Hz";
  }

  // The S-meter's units: microvolts with the peak detector (its S-unit read-out goes), then S
  // (always RMS: the S-unit read-out is back, the stored detector kept), then microvolts again
  // (the peak detector back).
  ClickPlace(win, kUnitUv);
  ClickPlace(win, kPeakBtn);
  EXPECT_TRUE(WaitUntil([&] { return SUnitReadout(win) == 0; }, kPatienceMs)) << "S-unit read-out with the peak detector";
  ClickPlace(win, kUnitS);
  EXPECT_TRUE(WaitUntil([&] { return SUnitReadout(win) > 10; }, kPatienceMs)) << "no S-unit read-out in S";
  ClickPlace(win, kUnitUv);
  EXPECT_TRUE(WaitUntil([&] { return SUnitReadout(win) == 0; }, kPatienceMs)) << "microvolts lost the stored peak detector";

  // A left click on a bar tunes its channel when it is in the list; elsewhere it changes no
  // tuning.
  for (const auto& step : {std::pair<int, int>{50, 50}, {60, 50}, {32, 32}}) {
    Click(win, ChannelX(step.first), LevelY(-120));
    Sleep(300);
    EXPECT_TRUE(WaitUntil([&] { return TunedChannelShown(win) == step.second; }, kPatienceMs))
        << "click on " << step.first << ": tuned " << TunedChannelShown(win);
  }

  // A marker placed at channel 40 from the menu, then removed through the same menu.
  auto markerPixels = [&] {
    const Shot shot = GrabClient(win, kActivityArea);
    return int(std::count(shot.bits.begin(), shot.bits.end(), kMarkerColour));
  };
  HWND marker = OpenPlaceMarker(app, win, ChannelX(40), LevelY(-120));  // at channel 40
  ASSERT_NE(marker, nullptr);
  TypeText("B");
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return markerPixels() > 20; }, kPatienceMs)) << "no marker drawn";
  Click(win, ChannelX(40), LevelY(-120), true);
  WaitForMenu(win);
  Sleep(300);
  PressKey(VK_DOWN);
  PressKey(VK_DOWN);
  PressKey(VK_RETURN);  // Remove marker at channel 40
  EXPECT_TRUE(WaitUntil([&] { return markerPixels() == 0; }, kPatienceMs)) << "marker not removed";

  // Volume: the slider's right arrow steps up to the top (31, not beyond) and its left arrow
  // one down; the stored volume follows.
  for (int i = 0; i < 14; ++i) ClickPlace(win, kVolumeRight);
  ClickPlace(win, kVolumeLeft);

  // The wideband spectrum in the activity panel's place (the service switch: Options clicked
  // with F1, F2 and the left Alt held; Options opens first, so that the switch closes it): its
  // cursor follows the pointer, and its range reaches up to the attenuation once Atten is down.
  // The switch reads the keys as the window takes the click, however late: they are held until
  // the spectrum shows.
  auto serviceSwitch = [&] {
    HoldKeys({VK_F1, VK_F2, VK_LMENU}, false);
    ClickPlace(win, kOptionsBtn);
    const bool shown = WaitUntil([&] {
      const Shot s = GrabClient(win, kActivityArea);
      return std::count(s.bits.begin(), s.bits.end(), kAudioTrace) > 500;
    }, kPatienceMs);
    HoldKeys({VK_LMENU, VK_F2, VK_F1}, true);
    return shown;
  };
  ASSERT_TRUE(ToggleOptions(win)) << "Options does not open";
  ASSERT_TRUE(serviceSwitch()) << (Shoot(win, "act_failed_switch"), "no wideband spectrum");
  const RECT spectrumPlot = {kPlotLeft + 2, kPlotTop + 10, kPlotRight - 2, LevelY(-60)};
  for (int x : {300, 700}) {
    MoveTo(win, x, LevelY(-30));
    MoveTo(win, x + 1, LevelY(-30));
    std::vector<int> columns;
    EXPECT_TRUE(WaitUntil([&] {
      columns = CursorColumns(win, spectrumPlot, 0.5);
      return !columns.empty() && std::abs(columns.front() - (x + 1)) <= 3;
    }, kPatienceMs)) << "wideband cursor at " << (columns.empty() ? -1 : columns.front()) << " for x " << x + 1;
  }
  const RECT yAxis = {0, kPlotTop - 8, kPlotLeft - 2, kPlotBottom};
  const Shot axis0 = GrabClient(win, yAxis);
  ClickPlace(win, kAttenBtn);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, yAxis).Differences(axis0) > 50; }, kPatienceMs))
      << "the wideband range did not follow the attenuation";
  Shoot(win, "act_wideband_spectrum");

  // The splitter: dragged up, the tabs panel keeps its minimum height; dragged far down, the
  // activity panel keeps 100 pixels.
  const std::pair<int, int> start = SplitterAndSeparator(win);
  EXPECT_EQ(start.first, kSplitterTop);
  Drag(win, 460, kSplitterTop + 2, 460, kSplitterTop - 100);
  Sleep(300);
  EXPECT_EQ(SplitterAndSeparator(win).first, kSplitterTop) << "the tabs panel shrank below its minimum";
  Drag(win, 460, kSplitterTop + 2, 460, 540);
  // The drag's moves may be taken one by one after a stall: its end is waited for.
  std::pair<int, int> moved;
  EXPECT_TRUE(WaitUntil([&] {
    moved = SplitterAndSeparator(win);
    return moved.first > kSplitterTop && moved.second - (moved.first + 5) == 100;
  }, kPatienceMs));
  EXPECT_EQ(moved.second - (moved.first + 5), 100) << "activity panel between " << moved.first << " and " << moved.second;
  Shoot(win, "act_splitter_down");

  // By the close box, after the drag's release however late it is taken.
  ASSERT_TRUE(ClickCloseBox(win));
  ASSERT_TRUE(app.WaitExit(10000));

  AppSettings stored;
  LoadStored(&stored);
  EXPECT_EQ(stored.GetTunedChnl(), 32);
  EXPECT_EQ(stored.GetVolume(), 30);
  EXPECT_EQ(stored.GetAtten(), 3);
  EXPECT_EQ(stored.GetTabsPnlHeight(), 238 + (start.second - start.first - 5) - 100);
  EXPECT_EQ(stored.GetSMeterUnit(), 2);
  EXPECT_EQ(stored.GetSMeterMuVRms(), 0);
}

}  // namespace
