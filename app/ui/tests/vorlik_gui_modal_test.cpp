// The real VORLIK.exe's messages that arrive while it runs: the over-temperature warning (the
// receiver switched off, an open dialog replaced by the warning, the warning kept when it comes
// while the overwrite question waits) and the lost receiver (window hidden, the topmost notice,
// the application closed with its settings saved).
#include "vorlik_gui_common.h"

#include "olkwave/olkwave_types.h"

namespace {

constexpr UINT kOverTemperatureReport = 34479;  // the Manager's own health report
constexpr UINT kReceiverLost = 34668;            // the main window's disconnect message
constexpr int kFileTitleX = 13, kOptionsTitleX = 48, kHelpTitleX = 93;
constexpr char kWarningText[] =
    "WARNING: The receiver's temperature is too high.\nThe receiver has been turned off to prevent "
    "damage.\n\nPlease wait a moment and then turn the receiver on again.\nIf the problem persists, "
    "please ensure that the receiver's fan\nand free air flow around the receiver are not obstructed.";

// Opens a menu of the bar by a click on its title and chooses an item with the keyboard: Down
// from the top (steps > 0) or Up from the bottom (steps < 0), then Enter.
void ChooseItem(HWND win, int titleX, int steps) {
  Click(win, titleX, -GetSystemMetrics(SM_CYMENU) / 2);
  WaitForMenu(win);
  Sleep(300);
  for (int i = 0; i < (steps > 0 ? steps : -steps); ++i) PressKey(steps > 0 ? VK_DOWN : VK_UP);
  PressKey(VK_RETURN);
}
void OpenOptionsItem(HWND win, int steps) { ChooseItem(win, kOptionsTitleX, steps); }

// Top-level windows of the process with this class and exact caption (hidden ones included).
std::vector<HWND> WindowsOf(DWORD pid, const char* className, const char* caption) {
  struct Search {
    DWORD pid;
    const char *className, *caption;
    std::vector<HWND> found;
  } search = {pid, className, caption, {}};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        char name[64] = "";
        GetClassNameA(w, name, sizeof name);
        if (owner == s->pid && std::strcmp(name, s->className) == 0 && WindowText(w) == s->caption)
          s->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void ClickChild(HWND parent, const char* className) {
  HWND child = FindWindowExA(parent, nullptr, className, nullptr);
  ASSERT_NE(child, nullptr) << className;
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  Click(parent, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

AppSettings* StoredDemoSettings(AppSettings* stored) {
  const VORLIK_DEVICE_INFO info = DemoInfo();
  stored->LoadReceiver(&info);
  return stored;
}

TEST_F(VorlikGui, OverTemperatureTurnsTheReceiverOffAndItsWarningReplacesAnOpenDialog) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  // A fresh demo session starts powered: the activity bars move.
  EXPECT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallest >= 0; }, kPatienceMs));
  OpenOptionsItem(win, 1);  // Settings
  HWND settings = app.FindWindowStarting("Settings", kPatienceMs);
  ASSERT_NE(settings, nullptr);

  // The report reaches the Manager's hidden window as its own health check sends it.
  std::vector<HWND> hidden = WindowsOf(app.ProcessId(), "TmyComponent", "");
  ASSERT_FALSE(hidden.empty());
  for (HWND w : hidden) PostMessageA(w, kOverTemperatureReport, 0, 0);

  HWND warning = app.FindWindowStarting("Warning", kPatienceMs);
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(ChildTexts(warning), kWarningText);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(settings); }, kPatienceMs)) << "the settings dialog closes first";
  EXPECT_FALSE(IsWindowEnabled(win)) << "the main window waits for the warning";
  EXPECT_EQ(GetWindowLongA(warning, GWL_STYLE) & WS_SYSMENU, 0) << "no close box";
  Sleep(300);
  GrabClient(warning).Save(kShotDir + "over_temperature_warning.bmp");
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(warning); }, kPatienceMs));
  EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(win) != 0; }, kPatienceMs));
  EXPECT_TRUE(WaitUntil([&] { return GetForegroundWindow() == win; }, kPatienceMs)) << "the main window is active again";
  // The receiver stays off: the bars go and do not come back.
  EXPECT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallest < 0; }, kPatienceMs));
  Sleep(1500);
  EXPECT_LT(FindBars(GrabClient(win, kActivityArea)).tallest, 0);
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  EXPECT_EQ(StoredDemoSettings(&stored)->GetPowerOn(), 0) << "switched off by the warning";
}

// Over-temperature while the overwrite question of a recording waits: the receiver is switched off
// from inside the question's message loop. Once the operator answers yes, the window left open is
// the warning that says why the receiver went off, not an error about the file path, and the
// earlier recording is left as it was.
TEST_F(VorlikGui, OverTemperatureWhileTheOverwriteQuestionWaitsLeavesItsWarning) {
  ClearSettings();
  {
    AppSettings s;
    SetChannel32Session(s);
    s.SetPowerOn(1);
    s.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_ASK);
    s.Save(nullptr);
  }
  for (const std::string& old : Recordings("hottake")) DeleteFileA(old.c_str());
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallest >= 0; }, kPatienceMs));
  // An earlier recording under the name, then a recording over it: the question comes.
  ClickPlace(win, kFileEdit);
  TypeText("hottake");
  ClickPlace(win, kRecordBtn);
  ASSERT_TRUE(WaitUntil([] { return Recordings("hottake").size() == 1; }, kPatienceMs));
  Sleep(800);
  ClickPlace(win, kStopBtn);
  const std::string take = Recordings("hottake")[0];
  // Complete before it is measured, however late the stop is taken.
  ASSERT_TRUE(WaitUntil([&] { return FileWritten(take); }, kPatienceMs)) << "the take is not closed";
  WIN32_FILE_ATTRIBUTE_DATA kept;
  ASSERT_TRUE(GetFileAttributesExA(take.c_str(), GetFileExInfoStandard, &kept));
  ClickPlace(win, kRecordBtn);
  HWND question = app.FindWindowStarting("VORLIK Sonobuoy", kPatienceMs);
  ASSERT_NE(question, nullptr);
  ASSERT_NE(ChildTexts(question).find("Do you want to overwrite it?"), std::string::npos) << ChildTexts(question);

  // The health report reaches the Manager while the question waits.
  for (HWND w : WindowsOf(app.ProcessId(), "TmyComponent", "")) PostMessageA(w, kOverTemperatureReport, 0, 0);
  HWND warning = app.FindWindowStarting("Warning", kPatienceMs);
  ASSERT_NE(warning, nullptr);
  Sleep(500);  // the question, topmost, drawn again over the warning
  ASSERT_TRUE(WaitUntil([&] { return ClickBoxButton(question, 0, 3); }, kPatienceMs));  // Yes
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(question); }, kPatienceMs));

  HWND error = app.FindWindowStarting("Error", 3000);
  EXPECT_EQ(error, nullptr) << ChildTexts(error);
  ASSERT_TRUE(IsWindow(warning)) << "the warning was closed";
  EXPECT_TRUE(IsWindowVisible(warning));
  EXPECT_EQ(ChildTexts(warning), kWarningText);
  WIN32_FILE_ATTRIBUTE_DATA after;
  ASSERT_TRUE(GetFileAttributesExA(take.c_str(), GetFileExInfoStandard, &after));
  EXPECT_EQ(after.nFileSizeLow, kept.nFileSizeLow);
  EXPECT_EQ(CompareFileTime(&after.ftLastWriteTime, &kept.ftLastWriteTime), 0) << "the file was written";
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  for (const std::string& old : Recordings("hottake")) DeleteFileA(old.c_str());
}

TEST_F(VorlikGui, LostReceiverHidesTheWindowShowsTheNoticeAndClosesWithSettingsSaved) {
  ClearSettings();
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(1000);
  PostMessageA(win, kReceiverLost, 0, 0);
  HWND notice = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (HWND w : WindowsOf(app.ProcessId(), "#32770", "Ostrevan VORLIK Sonobuoy"))
          if (IsWindowVisible(w)) notice = w;
        return notice != nullptr;
      },
      kPatienceMs));
  EXPECT_FALSE(IsWindowVisible(win)) << "the main window is hidden first";
  EXPECT_NE(ChildTexts(notice).find("VORLIK Sonobuoy application has been closed.\nReceiver is no longer connected."),
            std::string::npos)
      << ChildTexts(notice);
  EXPECT_EQ(GetWindow(notice, GW_OWNER), nullptr) << "no owner";
  EXPECT_TRUE(app.Running()) << "the application waits for the operator";
  ClickChild(notice, "Button");
  ASSERT_TRUE(app.WaitExit(10000)) << "the application closes after the notice";
  AppSettings stored;
  StoredDemoSettings(&stored);
  // Cleared before the start, the placement is written only by the save on closing.
  EXPECT_NE(stored.GetWinPlacement(), nullptr) << "the settings are saved on the way out";
  EXPECT_EQ(stored.GetPowerOn(), 1);
}

// A power change the receiver refuses (a copy of the program whose receiver library stands in
// front of the real one and refuses power-on): the window says why, and the Power button shows
// the power as it is, so the next click asks for power-on again and is refused again.
TEST_F(VorlikGui, RefusedPowerChangeIsReportedAndTheButtonShowsThePowerAsItIs) {
  ClearSettings();
  {
    AppSettings s;
    SetChannel32Session(s);
    s.SetPowerOn(0);
    s.Save(nullptr);
  }
  const std::string dir = kTestDir + "/refused_power";
  CreateDirectoryA(dir.c_str(), nullptr);
  for (const char* file : {"VORLIK.exe", "olkdsp.dll", "olkwave.dll"})
    ASSERT_TRUE(CopyFileA((kVorlikDir + "/" + file).c_str(), (dir + "/" + file).c_str(), FALSE)) << file;
  ASSERT_TRUE(CopyFileA((kVorlikDir + "/VORLIKAPI.dll").c_str(), (dir + "/VORLIKAPI_real.dll").c_str(), FALSE));
  ASSERT_TRUE(CopyFileA((kTestDir + "/app_test_unplug.dll").c_str(), (dir + "/VORLIKAPI.dll").c_str(), FALSE));
  SetEnvironmentVariableA("UNPLUG_PROXY_TARGET", "VORLIKAPI_real.dll");
  SetEnvironmentVariableA("UNPLUG_PROXY_REFUSE_POWER_ON", "1");
  VorlikProcess app;
  const bool started = app.Start(dir + "/VORLIK.exe");
  SetEnvironmentVariableA("UNPLUG_PROXY_TARGET", nullptr);
  SetEnvironmentVariableA("UNPLUG_PROXY_REFUSE_POWER_ON", nullptr);
  ASSERT_TRUE(started);
  HWND question = app.FindWindowStarting("VORLIK Sonobuoy", kPatienceMs);
  ASSERT_NE(question, nullptr);
  // The Power button is drawn disabled while the question is up (no receiver is open yet): a
  // click is taken only once it looks otherwise.
  HWND owner = GetWindow(question, GW_OWNER);
  ASSERT_NE(owner, nullptr);
  RECT client;
  GetClientRect(owner, &client);
  const RECT powerArea = {client.right + kPowerBtn.x - 20, client.bottom + kPowerBtn.y - 6,
                          client.right + kPowerBtn.x + 20, client.bottom + kPowerBtn.y + 6};
  // Taken once drawn: its caption shows along the middle row (its shading runs top to bottom).
  Shot powerDisabled;
  ASSERT_TRUE(WaitUntil([&] {
    powerDisabled = GrabClient(owner, powerArea);
    int caption = 0;
    for (int x = 0; x < powerDisabled.width; ++x)
      caption += powerDisabled.At(x, powerDisabled.height / 2) != powerDisabled.At(0, powerDisabled.height / 2);
    return caption > 5;
  }, kPatienceMs)) << "the Power button is drawn";
  ASSERT_TRUE(WaitUntil([&] { return ClickBoxButton(question, 1, 3); }, kPatienceMs));  // demo mode
  HWND win = app.FindWindowStarting("Ostrevan VORLIK Sonobuoy ", kPatienceMs);
  ASSERT_NE(win, nullptr);
  ASSERT_EQ(win, owner);
  for (int click = 1; click <= 2; ++click) {
    SCOPED_TRACE(click);
    ASSERT_TRUE(WaitUntil([&] { return GrabClient(win, powerArea).Differences(powerDisabled) > 20; }, kPatienceMs))
        << "the Power button is enabled";
    ASSERT_TRUE(WaitUntil([&] { return PlaceTakesClicks(win, kPowerBtn); }, kPatienceMs)) << "the Power button is ready";
    ClickPlace(win, kPowerBtn);
    HWND error = app.FindWindowStarting("Error", kPatienceMs);
    ASSERT_NE(error, nullptr) << "the refusal is reported";
    EXPECT_EQ(ChildTexts(error), "Switching the receiver power failed. Error = 0x0015.");
    if (click == 1) GrabClient(error).Save(kShotDir + "refused_power.bmp");
    PressKey(VK_RETURN);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(error); }, kPatienceMs));
  }
  EXPECT_LT(FindBars(GrabClient(win, kActivityArea)).tallest, 0) << "the receiver stays off";
  PostMessageA(win, WM_CLOSE, 0, 0);
  ASSERT_TRUE(app.WaitExit(10000));
  AppSettings stored;
  EXPECT_EQ(StoredDemoSettings(&stored)->GetPowerOn(), 0);
}

TEST_F(VorlikGui, MenuCommandsFollowThePowerAndTheRecording) {
  ClearSettings();
  {
    // Channel 32 active, so that a recording can start; powered.
    AppSettings s;
    SetChannel32Session(s);
    s.SetPowerOn(1);
    s.Save(nullptr);
  }
  for (const std::string& old : Recordings("menutake")) DeleteFileA(old.c_str());
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallest >= 0; }, kPatienceMs));
  // A command that must not run: its window does not come; a menu left open is closed.
  auto expectNoWindow = [&](int titleX, int steps, const char* caption) {
    ChooseItem(win, titleX, steps);
    HWND w = app.FindWindowStarting(caption, 800);
    EXPECT_EQ(w, nullptr) << caption;
    if (w) PostMessageA(w, WM_CLOSE, 0, 0);
    PressKey(VK_ESCAPE);
    PressKey(VK_ESCAPE);
    Sleep(200);
  };
  auto expectWindow = [&](int titleX, int steps, const char* caption) {
    ChooseItem(win, titleX, steps);
    HWND w = app.FindWindowStarting(caption, kPatienceMs);
    EXPECT_NE(w, nullptr) << caption;
    if (!w) return;
    PressKey(VK_ESCAPE);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(w); }, kPatienceMs)) << caption;
    Sleep(200);
  };

  // While recording the streams configuration is neither exported nor imported; the settings
  // stay available.
  ClickPlace(win, kFileEdit);
  TypeText("menutake");
  ClickPlace(win, kRecordBtn);
  // The commands follow the recording once it runs, however late that is.
  ASSERT_TRUE(WaitUntil([] { return Recordings("menutake").size() == 1; }, kPatienceMs)) << "no recording started";
  Sleep(1000);
  expectNoWindow(kFileTitleX, 1, "Export Streams Configuration");
  expectNoWindow(kFileTitleX, 2, "Import Streams Configuration");
  expectWindow(kOptionsTitleX, 1, "Settings");
  ClickPlace(win, kStopBtn);
  Sleep(500);
  expectWindow(kFileTitleX, 1, "Export Streams Configuration");
  // The closed settings dialog left its place free: it opens again.
  expectWindow(kOptionsTitleX, 1, "Settings");

  // Without power: no settings, built-in test, export or import; About and Exit remain.
  ClickPlace(win, kPowerBtn);
  // The commands follow the power once it is off (the bars gone), however late that is.
  ASSERT_TRUE(WaitUntil([&] { return FindBars(GrabClient(win, kActivityArea)).tallest < 0; }, kPatienceMs)) << "still powered";
  Sleep(1000);
  expectNoWindow(kOptionsTitleX, 1, "Settings");
  expectNoWindow(kOptionsTitleX, 2, "Built-in Test");
  expectNoWindow(kFileTitleX, 1, "Export Streams Configuration");
  expectNoWindow(kFileTitleX, 2, "Import Streams Configuration");
  ChooseItem(win, kHelpTitleX, -1);  // About
  HWND about = app.FindWindowStarting("About", kPatienceMs);
  ASSERT_NE(about, nullptr);
  PressKey(VK_RETURN);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(about); }, kPatienceMs));
  ChooseItem(win, kFileTitleX, -1);  // Exit
  EXPECT_TRUE(app.WaitExit(10000));
  for (const std::string& take : Recordings("menutake")) DeleteFileA(take.c_str());
}

}  // namespace
