// The recording and playback panel of the real VORLIK.exe, driven as an operator would: the
// empty-name refusal, pause during recording and playback, the position read-out and the seek
// slider, the free-disk and pre-record read-outs, the file name tried for playback by Enter and
// by the "File" dialog, and the error boxes.
#include <chrono>
#include <cmath>

#include "vorlik_gui_common.h"

namespace {

// Milliseconds on the counter the program's audio is paced by (the tick count is Wine's server's
// and may lag it on a loaded machine).
DWORD CounterMs() {
  return DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count());
}

// Read-outs of the recording group (client coordinates): the position "elapsed / total", the
// slider (the free-disk read-out in its place while recording), the pre-record read-out.
constexpr RECT kTimeArea = {405, 199, 522, 214};
// Its elapsed time alone (the bytes beside it change more often than once a second).
constexpr RECT kElapsedArea = {405, 199, 459, 214};
constexpr RECT kSliderArea = {528, 199, 752, 214};
constexpr RECT kPreRecordArea = {440, 232, 545, 246};
// The caption of the Configuration page's tab.
constexpr RECT kConfigurationTabArea = {150, 12, 230, 30};

// Seconds of sound in a wave file from its header's rate, block size and data length.
double WaveSeconds(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::vector<unsigned char> head(4096);
  head.resize(fread(head.data(), 1, head.size(), f));
  fclose(f);
  uint32_t rate = 0, block = 0, data = 0;
  for (size_t i = 12; i + 8 <= head.size();) {
    uint32_t size;
    std::memcpy(&size, &head[i + 4], 4);
    if (std::memcmp(&head[i], "fmt ", 4) == 0 && i + 22 <= head.size()) {
      std::memcpy(&rate, &head[i + 12], 4);
      block = head[i + 20] | head[i + 21] << 8;
    }
    if (std::memcmp(&head[i], "data", 4) == 0) {
      data = size;
      break;
    }
    i += 8 + size + (size & 1);
  }
  return rate && block ? double(data) / block / rate : -1;
}

// Waits until a part of the window has changed `count` more times from `last`, looking every
// 20 ms; returns how many changes it saw (fewer only when the patience ran out). The recording
// read-out shows whole seconds of the writer's duration, so each change it makes while recording
// is one more second that the file holds.
int WaitForChanges(HWND win, RECT part, Shot& last, int count) {
  int seen = 0;
  WaitUntil([&] {
    const Shot now = GrabClient(win, part);
    if (now.Differences(last) > 0) {
      last = now;
      ++seen;
    }
    if (seen >= count) return true;
    Sleep(20);
    return false;
  }, kPatienceMs);
  return seen;
}

// A part of the window that stands still over a second and a half (what runs changes in that
// time), once a click is taken however late: false if it never does.
bool StandsStill(HWND win, RECT part) {
  return WaitUntil([&] {
    const Shot s = GrabClient(win, part);
    Sleep(1500);
    return GrabClient(win, part).Differences(s) == 0;
  }, kPatienceMs);
}

// Columns of the slider's middle row lit by its fill.
int SliderFill(HWND win) {
  const Shot s = GrabClient(win, kSliderArea);
  int lit = 0;
  for (int x = 0; x < s.width; ++x) lit += ((s.At(x, s.height / 2) >> 8) & 0xFF) > 150;
  return lit;
}

HWND WaitBars(HWND win) {
  return WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallestHeight > 0; }, kPatienceMs) ? win : nullptr;
}

// The error window's text, the window closed with Enter.
std::string TakeError(VorlikProcess& app) {
  HWND error = app.FindWindowStarting("Error", kPatienceMs);
  if (!error) return "(no error window)";
  const std::string text = ChildTexts(error);
  PressKey(VK_RETURN);
  WaitUntil([&] { return !IsWindow(error); }, kPatienceMs);
  return text;
}

TEST_F(VorlikGui, RecordingAndPlaybackPauseReadoutsAndSeek) {
  ClearSettings();
  for (const std::string& old : Recordings("pausetest")) DeleteFileA(old.c_str());
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  // Without stored settings the receiver starts powered, channel 1 active.
  ASSERT_NE(WaitBars(win), nullptr);

  // No name, no recording.
  ClickPlace(win, kRecordBtn);
  EXPECT_EQ(TakeError(app), "File name is not specified.");
  EXPECT_TRUE(Recordings("pausetest").empty());

  ClickPlace(win, kFileEdit);
  TypeText("pausetest");
  const Shot idleSlider = GrabClient(win, kSliderArea);
  const Shot idleTab = GrabClient(win, kConfigurationTabArea);
  ClickPlace(win, kRecordBtn);
  const DWORD started = CounterMs();
  ASSERT_TRUE(WaitUntil([] { return Recordings("pausetest").size() == 1; }, kPatienceMs));
  // While recording, the Configuration tab is disabled: a click on it leaves the Monitor page
  // with the running read-out in place.
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kConfigurationTabArea).Differences(idleTab) > 20; }, kPatienceMs))
      << "the Configuration tab looks enabled while recording";
  ClickPlace(win, kConfigurationTab);
  Sleep(600);
  Shot readout = GrabClient(win, kElapsedArea);
  // Two more whole seconds recorded before the pause.
  int secondsSeen = WaitForChanges(win, kElapsedArea, readout, 2);
  EXPECT_EQ(secondsSeen, 2) << "the recording read-out stands still";
  // The free-disk read-out stands where the slider was.
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kSliderArea).Differences(idleSlider) > 100; }, kPatienceMs))
      << "no free-disk read-out";
  Shoot(win, "recording_group");

  // Paused, the read-out and the recording stand still; resumed, they go on.
  ClickPlace(win, kPauseBtn);
  Sleep(500);
  EXPECT_TRUE(StandsStill(win, kTimeArea)) << "the paused recording moves on";
  // The pause was taken by the start of the still second and a half at the latest.
  const DWORD pausedBy = CounterMs() - 1500;
  readout = GrabClient(win, kElapsedArea);
  Sleep(1000);
  const DWORD resumedFrom = CounterMs();
  ClickPlace(win, kPauseBtn);
  const DWORD pauseMs = resumedFrom - pausedBy;  // paused at least this long
  // Four more whole seconds after the resume: a take that lost what came after it falls short.
  const int resumedSeen = WaitForChanges(win, kElapsedArea, readout, 4);
  EXPECT_EQ(resumedSeen, 4) << "the resumed recording stands still";
  secondsSeen += resumedSeen;
  ClickPlace(win, kStopBtn);
  const std::vector<std::string> takes = Recordings("pausetest");
  ASSERT_EQ(takes.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return FileWritten(takes[0]); }, kPatienceMs)) << "the take is not closed";
  const DWORD totalMs = CounterMs() - started;  // stopped by now at the latest
  const double seconds = WaveSeconds(takes[0]);
  // The pause is missing from the file: it holds no more than the time recorded, and at least
  // every second the read-out was seen to count (a slow machine counts fewer, never more).
  EXPECT_GE(seconds, double(secondsSeen));
  EXPECT_LE(seconds, (totalMs - pauseMs) / 1000.0 + 0.7) << "total " << totalMs << " ms, paused " << pauseMs;

  // Stopped, the tab opens the Configuration page again (it shows none of the recording group).
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kConfigurationTabArea).Differences(idleTab) == 0; }, kPatienceMs))
      << "the Configuration tab stays disabled";
  const Shot stoppedGroup = GrabClient(win, kTimeArea);
  ClickPlace(win, kConfigurationTab);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kTimeArea).Differences(stoppedGroup) > 100; }, kPatienceMs))
      << "the Configuration page does not open";
  ClickPlace(win, kMonitorTab);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kTimeArea).Differences(stoppedGroup) == 0; }, kPatienceMs));

  // The recording is open for playback: the slider fills while it plays, stands while paused,
  // and a click near its start seeks back.
  EXPECT_EQ(SliderFill(win), 0);
  ClickPlace(win, kPlayBtn);
  ASSERT_TRUE(WaitUntil([&] { return SliderFill(win) > 20; }, kPatienceMs)) << "the slider does not fill";
  EXPECT_GT(GrabClient(win, kConfigurationTabArea).Differences(idleTab), 20) << "the Configuration tab looks enabled while playing";
  ClickPlace(win, kPauseBtn);
  Sleep(400);
  EXPECT_TRUE(StandsStill(win, kSliderArea)) << "the paused playback moves on";
  const int held = SliderFill(win);
  ClickPlace(win, kPauseBtn);
  ASSERT_TRUE(WaitUntil([&] { return SliderFill(win) > held + 5; }, kPatienceMs)) << "the resumed playback stands still";
  // Past a third of the file, a click near the slider's start seeks back there.
  ASSERT_TRUE(WaitUntil([&] { return SliderFill(win) > 90; }, kPatienceMs));
  Shoot(win, "playback_group");
  Click(win, kSliderArea.left + 6, (kSliderArea.top + kSliderArea.bottom) / 2);
  Sleep(300);
  EXPECT_TRUE(WaitUntil([&] { return SliderFill(win) < 50; }, kPatienceMs)) << "no seek back";
  ClickPlace(win, kStopBtn);
  EXPECT_TRUE(WaitUntil([&] { return SliderFill(win) == 0; }, kPatienceMs)) << "the slider is not back at 0";
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));

  // The next start has the last file ready to play.
  VorlikProcess again;
  HWND second = StartDemo(again);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(WaitBars(second), nullptr);
  ClickPlace(second, kPlayBtn);
  EXPECT_TRUE(WaitUntil([&] { return SliderFill(second) > 20; }, kPatienceMs)) << "the last file is not ready to play";
  ClickPlace(second, kStopBtn);
  PostMessageA(second, WM_CLOSE, 0, 0);
  EXPECT_TRUE(again.WaitExit(10000));
}

TEST_F(VorlikGui, FileNameTriedForPlaybackByEnterAndTheFileDialog) {
  ClearSettings();
  for (const std::string& old : Recordings("dialogtest")) DeleteFileA(old.c_str());
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_NE(WaitBars(win), nullptr);

  // A folder that does not exist: the writer refuses, and the box says why.
  ClickPlace(win, kFileEdit);
  TypeText("Z:\\no\\such\\folder\\take");
  ClickPlace(win, kRecordBtn);
  EXPECT_EQ(TakeError(app),
            "Recording failed. The file cannot be opened. Check that the file path is correct.");

  // A real recording, then a name of no file confirmed by Enter: nothing is open to play.
  ClickPlace(win, kFileEdit);
  for (int i = 0; i < 40; ++i) PressKey(VK_BACK);
  TypeText("dialogtest");
  ClickPlace(win, kRecordBtn);
  // A loaded machine may open the file late: stop only once it is there.
  EXPECT_TRUE(WaitUntil([] { return Recordings("dialogtest").size() == 1; }, kPatienceMs))
      << "no recording started" << (Shoot(win, "failed_dialogtest"), "");
  Sleep(1000);
  ClickPlace(win, kStopBtn);
  const std::vector<std::string> takes = Recordings("dialogtest");
  ASSERT_EQ(takes.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return FileWritten(takes[0]); }, kPatienceMs)) << "the take is not closed";
  ClickPlace(win, kFileEdit);
  PressKey(VK_END);
  TypeText("x");
  PressKey(VK_RETURN);
  Sleep(300);
  ClickPlace(win, kPlayBtn);
  EXPECT_EQ(TakeError(app), "Unable to open the file.");

  // The "File" dialog names the recording again: it plays.
  ClickPlace(win, kFileBtn);
  HWND dialog = app.FindWindowStarting("Select File", kPatienceMs);
  ASSERT_NE(dialog, nullptr);
  Sleep(500);
  TypeText(takes[0].c_str());
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }, kPatienceMs));
  Sleep(300);
  ClickPlace(win, kPlayBtn);
  EXPECT_TRUE(WaitUntil([&] { return SliderFill(win) > 20; }, kPatienceMs)) << "the chosen file does not play";
  ClickPlace(win, kStopBtn);
  Sleep(300);

  // Options: a 2-s pre-record ring fills the pre-record read-out; dates shown if included.
  ClickPlace(win, kOptionsBtn);
  Sleep(300);
  const Shot emptyRing = GrabClient(win, kPreRecordArea);
  ClickPlace(win, kPrebufferEdit);
  PressKey(VK_END);
  for (int i = 0; i < 6; ++i) PressKey(VK_BACK);
  TypeText("2");
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kPreRecordArea).Differences(emptyRing) > 20; }, kPatienceMs))
      << "the pre-record read-out stays empty";
  ClickPlace(win, kShowDateTimeBox);
  Sleep(300);
  Shoot(win, "recording_options_open");

  // "Ask for overwrite" (two up from "Overwrite it"): recording over the chosen file asks first;
  // Cancel keeps the file, and the writer's refusal is reported.
  ChooseAskForOverwrite(win);
  WIN32_FILE_ATTRIBUTE_DATA kept;
  ASSERT_TRUE(GetFileAttributesExA(takes[0].c_str(), GetFileExInfoStandard, &kept));
  ClickPlace(win, {335, 256});  // the list stays open until a click elsewhere (on its label)
  Sleep(300);
  ClickPlace(win, kRecordBtn);
  HWND question = app.FindWindowStarting("VORLIK Sonobuoy", kPatienceMs);
  ASSERT_NE(question, nullptr);
  EXPECT_NE(ChildTexts(question).find("Specified file already exists.\nDo you want to overwrite it?"), std::string::npos)
      << ChildTexts(question);
  PressKey(VK_ESCAPE);
  EXPECT_EQ(TakeError(app), "Recording failed. The file cannot be opened. Check that the file path is correct.");
  WIN32_FILE_ATTRIBUTE_DATA after;
  ASSERT_TRUE(GetFileAttributesExA(takes[0].c_str(), GetFileExInfoStandard, &after));
  EXPECT_EQ(after.nFileSizeLow, kept.nFileSizeLow);
  EXPECT_EQ(CompareFileTime(&after.ftLastWriteTime, &kept.ftLastWriteTime), 0) << "the file was written";

  // The group belongs to the Monitor page: the Configuration page shows none of it.
  const Shot monitorGroup = GrabClient(win, kTimeArea);
  ClickPlace(win, kConfigurationTab);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kTimeArea).Differences(monitorGroup) > 100; }, kPatienceMs))
      << "the group shows on the Configuration page";
  ClickPlace(win, kMonitorTab);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kTimeArea).Differences(monitorGroup) == 0; }, kPatienceMs));

  // The service switch: Options clicked with F1, F2 and the left Alt held swaps the activity
  // bars for the wideband spectrum, and back.
  // (The click also toggles Options, as any click does: up, down, up, down again.)
  auto spectrumShown = [&] {
    const Shot s = GrabClient(win, kActivityArea);
    return std::count(s.bits.begin(), s.bits.end(), kAudioTrace) > 500;
  };
  ASSERT_TRUE(ToggleOptions(win)) << "Options does not close";
  ASSERT_FALSE(spectrumShown());
  // The switch reads the keys as the window takes the click, however late: they are held until
  // it shows.
  HoldKeys({VK_F1, VK_F2, VK_LMENU}, false);
  ClickPlace(win, kOptionsBtn);
  EXPECT_TRUE(WaitUntil(spectrumShown, kPatienceMs)) << "no wideband spectrum";
  HoldKeys({VK_LMENU, VK_F2, VK_F1}, true);
  Shoot(win, "service_spectrum");
  HoldKeys({VK_F1, VK_F2, VK_LMENU}, false);
  ClickPlace(win, kOptionsBtn);
  EXPECT_TRUE(WaitUntil([&] { return !spectrumShown(); }, kPatienceMs)) << "the activity display does not come back";
  HoldKeys({VK_LMENU, VK_F2, VK_F1}, true);
  EXPECT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallestHeight > 0; }, kPatienceMs));
  ASSERT_TRUE(ToggleOptions(win)) << "Options does not open";

  // Power off releases Options: the options panel is gone from over the activity display.
  const RECT formatRow = {kOzbBtn.x - 20, kOzbBtn.y - 4, kOzbBtn.x + 20, kOzbBtn.y + 4};
  const Shot open = GrabClient(win, formatRow);
  ClickPlace(win, kPowerBtn);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, formatRow).Differences(open) > 100; }, kPatienceMs))
      << "the options stay open without power";

  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored.LoadReceiver(&info);
  EXPECT_EQ(std::string(stored.GetFilePath().CStr()), takes[0]);
  EXPECT_EQ(stored.GetFileFilterIx(), 1);
  EXPECT_FLOAT_EQ(stored.GetPrebufLen(), 2.0f);
  EXPECT_EQ(stored.GetFileShowDateTimeOn(), 1);
  EXPECT_EQ(stored.GetRecFileOpenModes() & 0x1Cu, 0x8u);
}

// Pixels that changed in the left and in the right half of the position read-out over a second
// of playback, or more until either half changes.
std::pair<int, int> ReadoutChange(HWND win) {
  const int middle = (kTimeArea.left + kTimeArea.right) / 2;
  const RECT left = {kTimeArea.left, kTimeArea.top, middle, kTimeArea.bottom};
  const RECT right = {middle, kTimeArea.top, kTimeArea.right, kTimeArea.bottom};
  const Shot l0 = GrabClient(win, left), r0 = GrabClient(win, right);
  Sleep(1100);
  std::pair<int, int> changed;
  WaitUntil([&] {
    changed = {GrabClient(win, left).Differences(l0), GrabClient(win, right).Differences(r0)};
    return changed.first > 0 || changed.second > 0;
  }, kPatienceMs);
  return changed;
}

TEST_F(VorlikGui, OzbRecordingPlaysWithItsDateAndTimeWhenShown) {
  ClearSettings();
  for (const std::string& old : Recordings("datetest")) DeleteFileA(old.c_str());
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_NE(WaitBars(win), nullptr);
  ClickPlace(win, kOptionsBtn);
  Sleep(300);
  ClickPlace(win, kOzbBtn);
  ClickPlace(win, kShowDateTimeBox);
  ClickPlace(win, kOptionsBtn);
  Sleep(300);
  ClickPlace(win, kFileEdit);
  TypeText("datetest");
  ClickPlace(win, kRecordBtn);
  ASSERT_TRUE(WaitUntil([] { return Recordings("datetest").size() == 1; }, kPatienceMs)) << "no recording started";
  Sleep(3000);
  ClickPlace(win, kStopBtn);
  const std::vector<std::string> takes = Recordings("datetest");
  ASSERT_EQ(takes.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return FileWritten(takes[0]); }, kPatienceMs)) << "the take is not closed";
  EXPECT_EQ(takes[0].substr(takes[0].size() - 4), ".ozb");

  // Shown: the date stands on the left, the time of day runs on the right.
  ClickPlace(win, kPlayBtn);
  ASSERT_TRUE(WaitUntil([&] { return SliderFill(win) > 0; }, kPatienceMs)) << "no playback";
  Sleep(400);
  const std::pair<int, int> dated = ReadoutChange(win);
  Shoot(win, "playback_date_time");
  EXPECT_EQ(dated.first, 0) << "the date changes";
  EXPECT_GT(dated.second, 0) << "the time of day stands still";
  ClickPlace(win, kStopBtn);
  Sleep(300);

  // Not shown: the elapsed time runs on the left, the total stands on the right.
  ClickPlace(win, kOptionsBtn);
  Sleep(300);
  ClickPlace(win, kShowDateTimeBox);
  ClickPlace(win, kOptionsBtn);
  Sleep(300);
  ClickPlace(win, kPlayBtn);
  ASSERT_TRUE(WaitUntil([&] { return SliderFill(win) > 0; }, kPatienceMs)) << "no playback";
  Sleep(400);
  const std::pair<int, int> plain = ReadoutChange(win);
  EXPECT_GT(plain.first, 0) << "the elapsed time stands still";
  EXPECT_EQ(plain.second, 0) << "the total changes";
  ClickPlace(win, kStopBtn);

  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
}


// A 16-bit mono WAV file of a 1000 Hz tone, written here without olkwave.
bool WriteToneWave(const std::string& path, uint32_t rate, double seconds) {
  const uint32_t frames = uint32_t(rate * seconds), data = frames * 2;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  auto u32 = [f](uint32_t v) { fwrite(&v, 4, 1, f); };
  auto u16 = [f](uint16_t v) { fwrite(&v, 2, 1, f); };
  fwrite("RIFF", 1, 4, f);
  u32(36 + data);
  fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  fwrite("data", 1, 4, f);
  u32(data);
  for (uint32_t i = 0; i < frames; ++i)
    u16(uint16_t(int16_t(16000 * std::sin(6.283185307179586 * 1000.0 * i / rate))));
  return fclose(f) == 0;
}

// The audio spectrum's frequency axis follows a playback's rate as soon as the file's format is
// known, before its first spectrum (an 8000 Hz file needs a second for one), and goes back to
// the receiver's rate when the playback stops.
TEST_F(VorlikGui, AudioSpectrumRangeFollowsThePlaybackRateAtOnce) {
  ClearSettings();
  {
    // The live channel carries its 1 kHz tone: on the file's span its peak reads far from 1 kHz.
    AppSettings s;
    SetChannel32Session(s);
    s.SetPowerOn(1);
    s.Save(nullptr);
  }
  const std::string file = kTestDir + "\\rate8000.wav";
  ASSERT_TRUE(WriteToneWave(file, 8000, 4.0));
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_NE(WaitBars(win), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return std::fabs(AudioPeakHz(GrabClient(win, kAudioArea), 32000) - 1000) < 300; }, kPatienceMs))
      << "no live tone";
  // The axis under the spectrum: its labels run from 0 to half the rate.
  const RECT axis = {kAudioPlotLeft - 8, 178, kAudioPlotRight + 6, 192};
  ClickPlace(win, kFileEdit);
  TypeText(file.c_str());
  PressKey(VK_RETURN);
  Sleep(500);
  const Shot live = GrabClient(win, axis);
  ClickPlace(win, kPlayBtn);
  const DWORD clicked = GetTickCount();
  // When the axis is first seen at the file's rate, the file's first spectrum (a second of it
  // played) is not drawn yet: its tone is not at 1000 Hz of the new span. Timed against the
  // spectrum, not from the click, which a busy machine may take late.
  double peakThen = -1;
  const bool followed = WaitUntil([&] {
    if (GrabClient(win, axis).Differences(live) <= 30) return false;
    peakThen = AudioPeakHz(GrabClient(win, kAudioArea), 4000);
    return true;
  }, kPatienceMs);
  const DWORD took = GetTickCount() - clicked;
  Shoot(win, "playback_8000");
  EXPECT_TRUE(followed) << "the axis keeps the receiver's rate";
  EXPECT_GE(std::fabs(peakThen - 1000), 100) << "the axis followed only with the first spectrum, after " << took << " ms";
  // The tone shows at 1000 Hz of the 4000 Hz span.
  EXPECT_TRUE(WaitUntil([&] { return std::fabs(AudioPeakHz(GrabClient(win, kAudioArea), 4000) - 1000) < 100; }, kPatienceMs))
      << AudioPeakHz(GrabClient(win, kAudioArea), 4000);
  ClickPlace(win, kStopBtn);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, axis).Differences(live) == 0; }, kPatienceMs))
      << "the axis stays at the file's rate after the playback";
  PostMessageA(win, WM_CLOSE, 0, 0);
  EXPECT_TRUE(app.WaitExit(10000));
}

}  // namespace
