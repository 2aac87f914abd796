// The real VORLIK.exe, driven as an operator would under Xvfb: start-up messages, demo mode,
// power, activity, tuning, the S-meter, audio spectrum and sound card, mute, streaming page,
// About, help, and the settings that persist to the next start.
#include <cwchar>

#include "vorlik_gui_common.h"

namespace {

// The documents folder of the prefix's user is the tests' own while they run: the shell's
// "Personal" folder in the registry, read by the program at every recording. Afterwards what
// the tests made there is removed and the user's setting is put back. Without it, no test runs.
class OwnDocuments : public ::testing::Environment {
 public:
  void SetUp() override {
    CreateDirectoryA(TestDocumentsFolder().c_str(), nullptr);
    const std::string folder = TestDocumentsFolder();
    for (Saved& v : saved_) {
      v.existed = Read(v, &v.type, &v.data);
      ASSERT_TRUE(Write(v, v.key == kUserShellFolders ? REG_EXPAND_SZ : REG_SZ, folder)) << v.key;
    }
    char documents[MAX_PATH] = "";
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, 0, documents), S_OK);
    ASSERT_EQ(std::string(documents), folder);
  }
  void TearDown() override {
    RemoveTree(TestDocumentsFolder());
    for (const Saved& v : saved_) {
      // A value that names this folder was left by a run that did not end: the default is the
      // user's own.
      if (v.existed && v.data != TestDocumentsFolder()) {
        Write(v, v.type, v.data);
      } else {
        HKEY key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, v.key, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
          RegDeleteValueA(key, "Personal");
          RegCloseKey(key);
        }
      }
    }
  }

 private:
  static constexpr const char* kUserShellFolders =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  struct Saved {
    const char* key;
    bool existed = false;
    DWORD type = REG_SZ;
    std::string data;
  };
  static bool Read(const Saved& v, DWORD* type, std::string* data) {
    char value[MAX_PATH * 2] = "";
    DWORD size = sizeof value - 1;
    if (RegGetValueA(HKEY_CURRENT_USER, v.key, "Personal", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                     RRF_NOEXPAND, type, value, &size) != ERROR_SUCCESS)
      return false;
    *data = value;
    return true;
  }
  static bool Write(const Saved& v, DWORD type, const std::string& data) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, v.key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return false;
    const LONG r = RegSetValueExA(key, "Personal", 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                                  DWORD(data.size() + 1));
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
  }
  static void RemoveTree(const std::string& folder) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = data.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveTree(path);
        else
          DeleteFileA(path.c_str());
      } while (FindNextFileA(find, &data));
      FindClose(find);
    }
    RemoveDirectoryA(folder.c_str());
  }
  Saved saved_[2] = {{kUserShellFolders, false, REG_SZ, ""},
                     {"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", false, REG_SZ, ""}};
};
::testing::Environment* const kOwnDocuments = ::testing::AddGlobalTestEnvironment(new OwnDocuments);

TEST_F(VorlikGui, EachMissingLibraryGivesItsMessageAndEndsTheApplication) {
  struct Case {
    const char* missing;
    const char* text;
  } cases[] = {{"VORLIKAPI.dll", "Unable to load VORLIKAPI.dll.\nApplication will be closed."},
               {"olkdsp.dll", "Unable to load olkdsp.dll.\nApplication will be closed."},
               {"olkwave.dll", "Unable to load olkwave.dll.\nApplication will be closed."}};
  for (const Case& c : cases) {
    const std::string dir = kTestDir + "/missing_" + c.missing;
    CreateDirectoryA(dir.c_str(), nullptr);
    for (const char* file : {"VORLIK.exe", "VORLIKAPI.dll", "olkdsp.dll", "olkwave.dll"}) {
      const std::string to = dir + "/" + file;
      if (std::strcmp(file, c.missing) == 0)
        DeleteFileA(to.c_str());
      else
        CopyFileA((kVorlikDir + "/" + file).c_str(), to.c_str(), FALSE);
    }
    VorlikProcess app;
    ASSERT_TRUE(app.Start(dir + "/VORLIK.exe")) << c.missing;
    HWND box = app.FindWindowStarting("VORLIK Sonobuoy", kPatienceMs);
    ASSERT_NE(box, nullptr) << c.missing;
    EXPECT_EQ(ChildTexts(box), c.text);
    EXPECT_TRUE(WaitUntil([&] { return ClickBoxButton(box, 0, 1); }, kPatienceMs)) << c.missing;
    EXPECT_TRUE(app.WaitExit(10000)) << c.missing;
  }
}

// The close box pressed while the receiver opens: the close waits in the input queue behind the
// start-up's last step, whose first act is to handle what is queued. The window is gone before
// the services would start; the application still ends, cleanly, each time. (The close box and
// not Alt+F4: under Xvfb the focus change after the question box can release a synthetic Alt
// between the two keys.)
TEST_F(VorlikGui, ClosedWhileTheReceiverOpensTheApplicationEnds) {
  for (int run = 0; run < 3; ++run) {
    ClearSettings();
    VorlikProcess app;
    ASSERT_TRUE(app.Start(kVorlikDir + "/VORLIK.exe"));
    HWND win = app.FindWindowStarting("Ostrevan VORLIK Sonobuoy", 20000);
    HWND question = app.FindWindowStarting("VORLIK Sonobuoy", 20000);
    ASSERT_NE(win, nullptr);
    ASSERT_NE(question, nullptr);
    const POINT closeBox = CloseBoxPoint(win);
    ASSERT_GE(closeBox.x, 0) << "run " << run;
    ASSERT_TRUE(WaitUntil([&] { return ClickBoxButton(question, 1, 3); }, kPatienceMs));  // Run in demo mode
    // The title names the receiver once it is open, before its settings are shown; read
    // without a message, which the busy window would answer only afterwards.
    // Polled closely: the click must arrive before that step runs.
    wchar_t title[256] = L"";
    const DWORD start = GetTickCount();
    while (!std::wcsstr(title, L"DEMO") && GetTickCount() - start < 10000) {
      InternalGetWindowText(win, title, 256);
      Sleep(1);
    }
    ASSERT_NE(std::wcsstr(title, L"DEMO"), nullptr) << "run " << run;
    SetCursorPos(closeBox.x, closeBox.y);
    INPUT press[2] = {};
    press[0].type = press[1].type = INPUT_MOUSE;
    press[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    press[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, press, sizeof(INPUT));
    EXPECT_TRUE(app.WaitExit(15000)) << "run " << run << ": the application runs on";
    EXPECT_EQ(app.ExitCode(), 0u) << "run " << run;
  }
}

TEST_F(VorlikGui, PlantedLibrariesBesideOrOnThePathAreNeverLoaded) {
  // The exception-report library may only come from the program's folder and the help control
  // only from the system folder: copies in the working folder or beside the program stay unused.
  const std::string work = kTestDir + "/planted_work";
  const std::string marker = kTestDir + "/planted_loaded.txt";
  CreateDirectoryA(work.c_str(), nullptr);
  DeleteFileA(marker.c_str());
  const std::string planted = kTestDir + "/planted_library.dll";
  ASSERT_TRUE(CopyFileA(planted.c_str(), (work + "/Umbrix.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileA(planted.c_str(), (work + "/hhctrl.ocx").c_str(), FALSE));
  ASSERT_TRUE(CopyFileA(planted.c_str(), (kVorlikDir + "/hhctrl.ocx").c_str(), FALSE));
  SetEnvironmentVariableA("VORLIK_PLANT_MARKER", marker.c_str());
  ClearSettings();
  {
    VorlikProcess app;
    ASSERT_TRUE(app.Start(kVorlikDir + "/VORLIK.exe", work));
    HWND question = app.FindWindowStarting("VORLIK Sonobuoy", 20000);
    ASSERT_NE(question, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ClickBoxButton(question, 2, 3); }, kPatienceMs));  // Cancel
    EXPECT_TRUE(app.WaitExit(10000));
  }
  DeleteFileA((kVorlikDir + "/hhctrl.ocx").c_str());
  SetEnvironmentVariableA("VORLIK_PLANT_MARKER", nullptr);
  EXPECT_EQ(GetFileAttributesA(marker.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(VorlikGui, DemoModePowerActivityTuningSoundAndSettingsThatPersist) {
  ClearSettings();
  {
    // A previous session left channel 32 active and tuned, full volume, the power off.
    AppSettings s;
    SetChannel32Session(s);
    s.SetVolume(31);
    s.SetPowerOn(0);
    s.Save(nullptr);
  }
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  const std::string title = WindowText(win);
  EXPECT_NE(title.find("-channels - DEMO"), std::string::npos) << title;
  Sleep(1000);
  Shoot(win, "demo_powered_off");
  const Shot meterOff = GrabClient(win, kSMeterArea);
  EXPECT_EQ(FindBars(GrabClient(win, kActivityArea)).tallestHeight, 0) << "bars while powered off";

  // Power on: the activity bars rise and move, channel 32 (the one active, so drawn apart)
  // highest.
  ClickPlace(win, kPowerBtn);
  Bars bars;
  ASSERT_TRUE(WaitUntil([&] { return (bars = FindBars(GrabClient(win, kActivityArea))).active.size() == 1; }, kPatienceMs))
      << "active bars " << bars.active.size() << (Shoot(win, "failed_power_on"), "");
  const Shot first = GrabClient(win, kActivityArea);
  Sleep(1500);
  Shot later;
  EXPECT_TRUE(WaitUntil([&] { return first.Differences(later = GrabClient(win, kActivityArea)) > 0; }, kPatienceMs))
      << "activity does not move";
  bars = FindBars(later);
  ASSERT_EQ(bars.active.size(), 1u);
  const double channel = double(bars.active[0] + kActivityArea.left - kPlotLeft) * 100.0 / (kPlotRight - kPlotLeft);
  EXPECT_NEAR(channel, 32.0, 0.6);
  EXPECT_NEAR(bars.tallest, bars.active[0], 2) << "tallest bar is not channel 32";
  Shoot(win, "demo_powered_activity");

  // The tuned channel: S-meter off its floor, audio spectrum peaking at 1 kHz (64 kHz rate).
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kSMeterArea).Differences(meterOff) > 100; }, kPatienceMs))
      << "S-meter did not move";
  double peak = -1;
  EXPECT_TRUE(WaitUntil([&] { return std::abs((peak = AudioPeakHz(GrabClient(win, kAudioArea), 32000)) - 1000) < 300; }, kPatienceMs))
      << "audio peak at " << peak << " Hz";
  Shoot(win, "monitor_page");

  // The sound card's output holds the tone: a second of it at least, however late it plays.
  Sleep(2000);
  EXPECT_TRUE(WaitUntil([] { return WithoutSilence(ReadCapture("sound_card.raw")).size() >= 64000; }, kPatienceMs));
  EXPECT_TRUE(KeepCapture("sound_card.raw", "vorlik_tone.raw"));

  // Record "take1": the file lands in the recordings folder and holds the tone (checked with
  // sox afterwards); then it is played back through the sound card.
  for (const std::string& old : Recordings("take1")) DeleteFileA(old.c_str());
  ClickPlace(win, kFileEdit);
  TypeText("take1");
  ClickPlace(win, kRecordBtn);
  // Timed from the file's start, so that the take holds its seconds however late it opens.
  ASSERT_TRUE(WaitUntil([] { return Recordings("take1").size() == 1; }, kPatienceMs)) << "no recording started";
  Sleep(1000);
  Shoot(win, "recording_panel");
  Sleep(1500);
  ClickPlace(win, kStopBtn);
  const std::vector<std::string> takes = Recordings("take1");
  ASSERT_EQ(takes.size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return FileWritten(takes[0]); }, kPatienceMs)) << "the take is not closed";
  EXPECT_NE(takes[0].find(".wav"), std::string::npos) << takes[0];
  EXPECT_TRUE(CopyFileA(takes[0].c_str(), CapturePath("vorlik_take1.wav").c_str(), FALSE));
  size_t played = ReadCapture("sound_card.raw").size();
  ClickPlace(win, kPlayBtn);
  Sleep(1500);
  // Playback at the file's rate reopens the sound card, which starts a new capture file.
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<int16_t> playback = ReadCapture("sound_card.raw");
    return LoudestSince(playback, playback.size() > played ? played : 0) > 3000;
  }, kPatienceMs)) << "playback is silent";
  Shoot(win, "playback");
  ClickPlace(win, kStopBtn);


  // Muting silences the output.
  // Once the click is taken, however late, the output goes on silent for a second and a half.
  ClickPlace(win, kMuteBtn);
  Sleep(800);
  int loudest = -1;
  EXPECT_TRUE(WaitUntil([&] {
    const size_t before = ReadCapture("sound_card.raw").size();
    Sleep(1500);
    const std::vector<int16_t> all = ReadCapture("sound_card.raw");
    loudest = all.size() > before ? LoudestSince(all, before) : -1;
    return loudest >= 0 && loudest < 50;
  }, kPatienceMs)) << "muted output still carries sound: " << loudest;

  // The streaming page: row 32 scrolled into view, sent to a local RTP receiver and enabled;
  // the receiver's packets are kept for the decoding check.
  RtpReceiver rtp;
  ASSERT_TRUE(rtp.Open());
  ClickPlace(win, kConfigurationTab);
  Sleep(300);
  Wheel(win, kRowsArea.x, kRowsArea.y, -40);  // two rows a notch: to the end of the rows
  Sleep(300);
  ClickPlace(win, {kRowStreamX, kRow32Y});  // the address is editable once the row streams
  ClickPlace(win, {kRowAddressX, kRow32Y});
  PressKey(VK_END);
  for (int i = 0; i < 24; ++i) PressKey(VK_BACK);
  TypeText(rtp.Destination().c_str());
  ClickPlace(win, kApplyBtn);
  ClickPlace(win, kEnableBtn);
  Sleep(500);
  Shoot(win, "streaming_page");
  // 67 packets are 4 s of the stream, over which a sender's pace error outgrows a stall; kept
  // however long they take to come.
  const size_t packets = rtp.Keep(kPatienceMs, CapturePath("vorlik_rtp_ch32_pt0.bin"), 67);
  EXPECT_GT(packets, 30u) << "RTP packets of channel 32";  // 8 kHz in 480-sample packets
  ClickPlace(win, kMonitorTab);

  // A marker at channel 32 from the activity display's menu: an empty label is refused, a
  // named one is drawn in the marker colour.
  const int channel32 = bars.active[0] + kActivityArea.left;
  auto markerPixels = [&] {
    const Shot s = GrabClient(win, kActivityArea);
    return int(std::count(s.bits.begin(), s.bits.end(), kMarkerColour));
  };
  EXPECT_EQ(markerPixels(), 0);
  HWND marker = OpenPlaceMarker(app, win, channel32, kActivityArea.top + 60);
  ASSERT_NE(marker, nullptr);
  PressKey(VK_RETURN);
  HWND refused = app.FindWindowStarting("Error", kPatienceMs);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ChildTexts(refused), "Minimum length of the label is 1 character.");
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(refused); }, kPatienceMs));
  Sleep(300);
  TypeText("Buoy A");
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(marker); }, kPatienceMs));
  EXPECT_TRUE(WaitUntil([&] { return markerPixels() > 20; }, kPatienceMs)) << "no marker drawn";
  Shoot(win, "activity_marker");

  // Close: the settings reach the registry.
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored.LoadReceiver(&info);
  EXPECT_EQ(stored.GetPowerOn(), 1);
  EXPECT_EQ(stored.GetMuteOn(), 1);
  EXPECT_EQ(stored.GetTunedChnl(), 32);
  EXPECT_EQ(stored.GetVolume(), 31);
  EXPECT_NE(stored.GetWinPlacement(), nullptr);

  // The next start restores them: powered at once, so the bars rise without a click.
  VorlikProcess again;
  HWND second = StartDemo(again);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return FindBars(GrabClient(second, kActivityArea)).active.size() == 1; }, kPatienceMs));
  PostMessageA(second, WM_CLOSE, 0, 0);
  EXPECT_TRUE(again.WaitExit(10000));
}

// Opens a menu of the bar by a click on its title and chooses an item with the keyboard:
// Down from the top (steps > 0) or Up from the bottom (steps < 0), then Enter.
void ChooseMenu(HWND win, int titleX, int steps) {
  // The menu bar lies just above the client area.
  Click(win, titleX, -GetSystemMetrics(SM_CYMENU) / 2);
  WaitForMenu(win);
  Sleep(300);
  for (int i = 0; i < (steps > 0 ? steps : -steps); ++i) PressKey(steps > 0 ? VK_DOWN : VK_UP);
  PressKey(VK_RETURN);
}

constexpr int kFileMenu = 13;
constexpr int kHelpMenu = 93;

// Lists and spin controls, measured in the fixed layout (client coordinates): the frame ring
// and drop shadow of the copy-destination list's drop button (Configuration page), of the
// channel list's and of the attenuator list's (its lower rows cut off by its panel); the
// bottom left corner, with the drop shadow of the list's own frame, of the copy-destination
// list and of the if-exists list (recording options); the volume edit's spin control and the
// settings dialog's gain spin control.
constexpr RECT kCopyDestDrop = {774, 37, 792, 53}, kChannelDrop = {246, 42, 264, 58};
constexpr RECT kCopyDestDropTop = {774, 37, 792, 45}, kAttenDropTop = {115, -56, 133, -48};
constexpr RECT kCopyDestCorner = {666, 48, 676, 53}, kIfExistsCorner = {378, 260, 388, 265};
constexpr RECT kVolumeSpin = {831, 197, 848, 212}, kGainSpin = {155, 24, 172, 39};

// A rectangle measured from the bottom edge where its y values are negative.
RECT FromBottom(HWND w, RECT r) {
  RECT client;
  GetClientRect(w, &client);
  if (r.top < 0) r.top += client.bottom, r.bottom += client.bottom;
  return r;
}

// Types a full path into an open file dialog (the focus starts in its name box) and confirms.
bool AnswerFileDialog(VorlikProcess& app, const char* title, const std::string& path) {
  HWND dialog = app.FindWindowStarting(title, kPatienceMs);
  if (!dialog) return false;
  Sleep(500);
  TypeText(Backslashed(path).c_str());
  PressKey(VK_RETURN);
  return WaitUntil([&] { return !IsWindow(dialog); }, kPatienceMs);
}

TEST_F(VorlikGui, StreamsConfigurationExportedAndImportedThroughTheFileDialogs) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(500);
  const std::string exported = kTestDir + "/exported_streams";
  DeleteFileA((exported + ".vorlik").c_str());
  ChooseMenu(win, kFileMenu, 1);  // Export
  ASSERT_TRUE(AnswerFileDialog(app, "Export Streams Configuration", exported));
  // The extension is added; the file is the Manager's format with its 99 rows.
  ASSERT_TRUE(WaitUntil([&] { return FileWritten(exported + ".vorlik"); }, kPatienceMs)) << "no file written";
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExA((exported + ".vorlik").c_str(), GetFileExInfoStandard, &data));
  EXPECT_GT(data.nFileSizeLow, 99u * 262u);

  // A file of another kind is refused with the message; the exported one is taken back.
  const std::string bogus = kTestDir + "/bogus.vorlik";
  if (FILE* f = fopen(bogus.c_str(), "wb")) {
    fputs("not a streams configuration", f);
    fclose(f);
  }
  ChooseMenu(win, kFileMenu, 2);  // Import
  ASSERT_TRUE(AnswerFileDialog(app, "Import Streams Configuration", bogus));
  HWND error = app.FindWindowStarting("Error", kPatienceMs);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(ChildTexts(error), "The file is corrupted or not supported.");
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(error); }, kPatienceMs));
  ChooseMenu(win, kFileMenu, 2);
  ASSERT_TRUE(AnswerFileDialog(app, "Import Streams Configuration", exported + ".vorlik"));
  EXPECT_EQ(app.FindWindowStarting("Error", 1500), nullptr);

  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored.LoadReceiver(&info);
  EXPECT_EQ(std::string(stored.GetExportDir().CStr()), Backslashed(kTestDir) + "\\") << "folder kept for the next dialog";
}
constexpr int kOptionsMenu = 48;

TEST_F(VorlikGui, BuiltInTestIsNotRunInDemoModeNotEvenByEnter) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(500);
  ChooseMenu(win, kOptionsMenu, 2);  // Built-in test
  HWND bit = app.FindWindowStarting("Built-in Test", kPatienceMs);
  ASSERT_NE(bit, nullptr);
  Sleep(300);
  GrabClient(bit).Save(kShotDir + "built_in_test_dialog.bmp");
  // "Run test" is disabled in demo mode; Enter must not run the test behind it.
  PressKey(VK_RETURN);
  Sleep(1500);
  EXPECT_TRUE(IsWindow(bit));
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(bit); }, kPatienceMs));
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored.LoadReceiver(&info);
  EXPECT_EQ(stored.GetBitInfo()->testTime, 0u) << "a test ran";
}

TEST_F(VorlikGui, SettingsDialogStoresTheAudioGain) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(500);
  ChooseMenu(win, kOptionsMenu, 1);  // Settings
  HWND settings = app.FindWindowStarting("Settings", kPatienceMs);
  ASSERT_NE(settings, nullptr);
  EXPECT_FALSE(IsWindowEnabled(win)) << "the main window stays usable under the dialog";
  Sleep(300);
  GrabClient(settings).Save(kShotDir + "settings_dialog.bmp");
  // A new gain typed into its edit takes effect at once and is stored at the close.
  Click(settings, 100, 33);
  PressKey(VK_END);
  for (int i = 0; i < 6; ++i) PressKey(VK_BACK);
  TypeText("6");
  PressKey(VK_RETURN);
  Sleep(300);
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(settings); }, kPatienceMs));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(win) != 0; }, kPatienceMs));
  PostMessageA(win, WM_CLOSE, 0, 0);
  EXPECT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored.LoadReceiver(&info);
  EXPECT_EQ(stored.GetAudioGain(), 6);
}

// The S-meter's text colour, and the lists and spin controls built outside the control factory:
// each carries the scheme of its kind, so its frame corners are those of a list or a spin
// control that the factory made (the copy-destination list, the volume edit's spin control).
TEST_F(VorlikGui, ListsAndSpinControlsCarryTheFactoryLook) {
  ClearSettings();
  {
    AppSettings s;
    SetChannel32Session(s);
    s.SetAtten(3);  // Atten down: its list usable
    s.Save(nullptr);
  }
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(1500);
  MoveTo(win, 600, 350);  // no control under the pointer
  // The page drawn, however late: then its controls are looked at.
  EXPECT_TRUE(WaitUntil([&] {
    const Shot meter = GrabClient(win, kSMeterArea);
    return std::count(meter.bits.begin(), meter.bits.end(), 0xAAAAFFu) > 30;
  }, kPatienceMs)) << "the S-meter's text is not 0xFFAAAA";
  Shoot(win, "look_monitor");
  const Shot attenDrop = GrabClient(win, FromBottom(win, kAttenDropTop));
  const Shot channelDrop = GrabClient(win, kChannelDrop);
  const Shot volumeSpin = GrabClient(win, kVolumeSpin);

  ClickPlace(win, kConfigurationTab);
  Sleep(500);
  MoveTo(win, 600, 350);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kCopyDestDropTop).Differences(attenDrop) == 0; }, kPatienceMs))
      << "the attenuator list's drop button";
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kCopyDestDrop).Differences(channelDrop) == 0; }, kPatienceMs))
      << "the channel list's drop button";
  Shoot(win, "look_configuration");
  const Shot copyCorner = GrabClient(win, kCopyDestCorner);

  ClickPlace(win, kMonitorTab);
  Sleep(300);
  ClickPlace(win, kOptionsBtn);
  Sleep(500);
  MoveTo(win, 600, 350);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(win, kIfExistsCorner).Differences(copyCorner) == 0; }, kPatienceMs))
      << "the if-exists list's frame";
  Shoot(win, "look_options");
  ClickPlace(win, kOptionsBtn);
  Sleep(300);

  ChooseMenu(win, kOptionsMenu, 1);  // Settings
  HWND settings = app.FindWindowStarting("Settings", kPatienceMs);
  ASSERT_NE(settings, nullptr);
  Sleep(500);
  EXPECT_TRUE(WaitUntil([&] { return GrabClient(settings, kGainSpin).Differences(volumeSpin) == 0; }, kPatienceMs))
      << "the gain edit's spin control";
  GrabClient(settings).Save(kShotDir + "look_settings.bmp");
  PressKey(VK_ESCAPE);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(settings); }, kPatienceMs));
  PostMessageA(win, WM_CLOSE, 0, 0);
  EXPECT_TRUE(app.WaitExit(10000));
}

TEST_F(VorlikGui, RecordingOptionsAndLoopAreStored) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(500);
  ClickPlace(win, kLoopBtn);
  Sleep(200);
  ClickPlace(win, kOptionsBtn);
  Sleep(500);
  for (Place p : {kSplitBtn, kOzbBtn, kInsertChannelBox}) {
    ClickPlace(win, p);
    Sleep(200);
  }
  ChooseAskForOverwrite(win);
  ClickPlace(win, {335, 256});  // the list stays open until a click elsewhere (on its label)
  Shoot(win, "recording_options");
  // Closed by its close box, so that the close comes after the clicks and keys however late
  // they are taken (a posted close goes before input).
  ASSERT_TRUE(ClickCloseBox(win));
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored.LoadReceiver(&info);
  // From the default WAV + overwrite: OZB instead of WAV, ask instead of overwrite, split added.
  EXPECT_EQ(stored.GetRecFileOpenModes(), 0x1u | 0x8u | 0x20u);
  EXPECT_EQ(stored.GetFileFilterIx(), 2);
  EXPECT_EQ(stored.GetRecFileInsertChnlOn(), 1);
  EXPECT_EQ(stored.GetLoopOn(), 1);
}

TEST_F(VorlikGui, AboutBoxAndHelpPresentAndMissing) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(500);

  ChooseMenu(win, kHelpMenu, -1);  // About
  HWND about = app.FindWindowStarting("About", kPatienceMs);
  ASSERT_NE(about, nullptr);
  const std::string text = ChildTexts(about);
  EXPECT_NE(text.find("VORLIK Sonobuoy 1.20\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-channels version\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Ostrevan"), std::string::npos) << text;
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(about); }, kPatienceMs));

  // The help file missing: the error message; present: the viewer and no message.
  const std::string chm = kVorlikDir + "/VORLIK.chm", aside = kVorlikDir + "/VORLIK.chm.aside";
  ASSERT_TRUE(MoveFileA(chm.c_str(), aside.c_str()));
  ChooseMenu(win, kHelpMenu, 1);  // Contents
  HWND error = app.FindWindowStarting("Error", kPatienceMs);
  MoveFileA(aside.c_str(), chm.c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(ChildTexts(error), "The help file is missing.\nThere will be no help facilities available.");
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(error); }, kPatienceMs));

  ChooseMenu(win, kHelpMenu, 1);
  EXPECT_NE(app.FindWindowStarting("VORLIK Sonobuoy Help", kPatienceMs), nullptr);
  EXPECT_EQ(app.FindWindowStarting("Error", 500), nullptr);
  Shoot(win, "help_opened");

  PostMessageA(win, WM_CLOSE, 0, 0);
  EXPECT_TRUE(app.WaitExit(10000));
}

}  // namespace
