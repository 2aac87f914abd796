// What the tests of the real VORLIK.exe share: where its controls are in the fixed layout, the
// colours its displays draw in, readers of screenshots, an RTP receiver and the fixture that starts
// a demo session.
#pragma once

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <winsock2.h>

#include "core/app_settings.h"
#include "device/vorlik_api.h"
#include "sound_support.h"
#include "vorlik_driver.h"

inline const std::string kVorlikDir = std::string("Z:") + VORLIK_DIR;
inline const std::string kTestDir = std::string("Z:") + VORLIK_TEST_DIR;
inline const std::string kShotDir = kTestDir + "/screenshots/";

// Places in the main window's client area (fixed font and window size), measured from its
// right (negative x) or bottom (negative y) edge where the layout anchors them there.
struct Place {
  int x, y;
};
constexpr Place kPowerBtn = {-40, -52};
constexpr Place kConfigurationTab = {190, 21};
constexpr Place kMonitorTab = {45, 21};
constexpr Place kMuteBtn = {872, 202};
// The recording group under the audio spectrum: transport row, then the file row.
constexpr Place kPlayBtn = {325, 206};
constexpr Place kPauseBtn = {341, 206};
constexpr Place kStopBtn = {357, 206};
constexpr Place kRecordBtn = {373, 206};
constexpr Place kLoopBtn = {389, 206};
constexpr Place kSeekSlider = {640, 206};
constexpr Place kFileBtn = {346, 222};
constexpr Place kFileEdit = {560, 222};
constexpr Place kOptionsBtn = {745, 222};
// The options panel below the group, while it shows.
constexpr Place kPrebufferEdit = {397, 239};
constexpr Place kIfExistsCombo = {450, 256};
constexpr Place kSplitBtn = {416, 275};
constexpr Place kOzbBtn = {498, 292};
constexpr Place kInsertChannelBox = {745, 239};
constexpr Place kShowDateTimeBox = {745, 275};
// The streaming page: the rows; channel 32's row (the first column's last but one) once the rows
// are scrolled to the end, its address edit and Stream button; the strip under the rows and the
// adapter lists above them.
constexpr Place kRowsArea = {300, 120};
constexpr int kRowAddressX = 210, kRowStreamX = 128, kRow32Y = 194;
constexpr Place kManualBtn = {38, 228};
constexpr Place kApplyBtn = {95, 228};
constexpr Place kAutoBtn = {160, 228};
constexpr Place kThresholdEdit = {268, 228};
constexpr Place kEnableBtn = {881, 228};
constexpr Place kAdapterCombo = {220, 43};
constexpr Place kMulticastCombo = {505, 43};
constexpr Place kCopyAddressBtn = {620, 43};
constexpr Place kCopyDestCombo = {720, 43};
constexpr RECT kSMeterArea = {18, 62, 297, 212};
constexpr RECT kAudioArea = {335, 38, 910, 200};
// Inside the plot's axis lines, which have the colour of the bars of all channels.
constexpr RECT kActivityArea = {40, 250, 905, 470};

// Colours of the screen (0xRRGGBB): activity bars of active and of all channels, audio trace.
constexpr uint32_t kActiveBar = 0xCCCCFF;
constexpr uint32_t kRawBar = 0x5555AA;
constexpr uint32_t kAudioTrace = 0xF4F2A4;
constexpr uint32_t kMarkerColour = 0xAAAAFF;
// Shorter vertical runs of a bar colour are grid dashes.
constexpr int kMinBar = 12;
// The activity plot's horizontal extent in the client area: channel 0 to channel 100.
constexpr int kPlotLeft = 31, kPlotRight = 916;
// The audio spectrum plot in the client area: 0 Hz to half the audio rate.
constexpr int kAudioPlotLeft = 327, kAudioPlotRight = 910;

inline std::string Backslashed(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The program puts recordings named without a folder under the documents folder, which in Wine's
// prefix is the user's home. While the tests run, the prefix's user has this folder of the tests'
// own as documents folder instead (OwnDocuments), so the tests never look into the user's.
inline std::string TestDocumentsFolder() { return Backslashed(kTestDir) + "\\documents"; }

// Recordings named without a folder go here.
inline std::string RecordingsFolder() { return TestDocumentsFolder() + "\\Ostrevan\\VORLIK"; }

// The recordings whose names start with the prefix.
inline std::vector<std::string> Recordings(const char* prefix) {
  std::vector<std::string> found;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((RecordingsFolder() + "\\" + prefix + "*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  do found.push_back(RecordingsFolder() + "\\" + data.cFileName);
  while (FindNextFileA(find, &data));
  FindClose(find);
  return found;
}

inline int LoudestSince(const std::vector<int16_t>& samples, size_t from) {
  int loudest = 0;
  for (size_t i = from; i < samples.size(); ++i) loudest = std::max(loudest, std::abs(int(samples[i])));
  return loudest;
}

// A UDP socket on 127.0.0.1 that keeps what arrives in the records of the RTP check:
// {double seconds, u16 length, packet}, the time it took the packet; a record without a packet is
// a time it found nothing waiting, so that a packet taken after it arrived after it.
class RtpReceiver {
 public:
  bool Open() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    int size = sizeof address;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    DWORD timeout = 100;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return true;
  }
  ~RtpReceiver() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    WSACleanup();
  }
  std::string Destination() const { return "127.0.0.1:" + std::to_string(port_); }
  // Keeps what arrives until `enough` packets are in or `ms` pass.
  size_t Keep(DWORD ms, const std::string& path, size_t enough = SIZE_MAX) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    // What queued up before now would arrive as a burst: only the stream as it runs counts.
    char packet[2048];
    while (recv(socket_, packet, sizeof packet, 0) > 0) {
    }
    LARGE_INTEGER frequency, t0, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t0);
    auto seconds = [&] {
      QueryPerformanceCounter(&now);
      return double(now.QuadPart - t0.QuadPart) / double(frequency.QuadPart);
    };
    auto record = [&](double t, int length) {
      const uint16_t size = uint16_t(length);
      fwrite(&t, sizeof t, 1, f);
      fwrite(&size, sizeof size, 1, f);
      fwrite(packet, 1, size_t(length), f);
    };
    size_t n = 0;
    for (DWORD start = GetTickCount(); n < enough && GetTickCount() - start < ms;) {
      const double looked = seconds();
      fd_set waiting;
      FD_ZERO(&waiting);
      FD_SET(socket_, &waiting);
      timeval now_only = {0, 0};
      if (select(0, &waiting, nullptr, nullptr, &now_only) == 0) record(looked, 0);
      const int got = recv(socket_, packet, sizeof packet, 0);
      if (got <= 0) continue;
      record(seconds(), got);
      ++n;
    }
    fclose(f);
    return n;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

inline VORLIK_DEVICE_INFO DemoInfo() {
  VORLIK_DEVICE_INFO info = {};
  std::memcpy(info.SerialNumber, "DEMO  ", 7);
  return info;
}

inline void ClickPlace(HWND w, Place p) {
  RECT c;
  GetClientRect(w, &c);
  Click(w, p.x < 0 ? c.right + p.x : p.x, p.y < 0 ? c.bottom + p.y : p.y);
}

// Options clicked, and taken: its panel's format row, over the activity display while Options is
// down, shows or goes. The service switch reads the keys held when the window takes a click, so
// a plain click must be taken before they go down.
inline bool ToggleOptions(HWND w) {
  const RECT row = {kOzbBtn.x - 20, kOzbBtn.y - 4, kOzbBtn.x + 20, kOzbBtn.y + 4};
  const Shot before = GrabClient(w, row);
  ClickPlace(w, kOptionsBtn);
  return WaitUntil([&] { return GrabClient(w, row).Differences(before) > 100; }, kPatienceMs);
}

// A click at the place would reach an enabled control of the window: no box left over it (a
// closing start-up question) and the window no longer disabled by one.
inline bool PlaceTakesClicks(HWND w, Place p) {
  RECT c;
  GetClientRect(w, &c);
  POINT at = {p.x < 0 ? c.right + p.x : p.x, p.y < 0 ? c.bottom + p.y : p.y};
  ClientToScreen(w, &at);
  HWND hit = WindowFromPoint(at);
  return hit && (hit == w || IsChild(w, hit)) && IsWindowEnabled(w) && IsWindowEnabled(hit);
}

// The window's close box, in screen coordinates, found by asking the window what lies along its
// caption (it answers while a question box runs over it).
inline POINT CloseBoxPoint(HWND win) {
  RECT r;
  GetWindowRect(win, &r);
  for (int y = r.top + 2; y < r.top + 40; y += 2)
    for (int x = r.right - 2; x > r.right - 80; --x) {
      DWORD_PTR hit = 0;
      if (SendMessageTimeoutA(win, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_ABORTIFHUNG, 2000, &hit) &&
          hit == HTCLOSE)
        return {x - 3, y};
    }
  return {-1, -1};
}

// A click on the window's close box; false when none is found.
inline bool ClickCloseBox(HWND win) {
  const POINT at = CloseBoxPoint(win);
  if (at.x < 0) return false;
  SetCursorPos(at.x, at.y);
  Sleep(30);
  INPUT press[2] = {};
  press[0].type = press[1].type = INPUT_MOUSE;
  press[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  press[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, press, sizeof(INPUT));
  return true;
}

// ---- steps several cases take --------------------------------------------------------------

// Keys pressed (or released) one after another and left so.
inline void HoldKeys(std::initializer_list<WORD> keys, bool up) {
  for (WORD key : keys) {
    INPUT in = {};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = key;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    SendInput(1, &in, sizeof in);
    Sleep(50);
  }
}

// Settings an earlier session left: the simulated receiver with only channel 32 active and
// tuned. The caller adds its own values and saves them.
inline void SetChannel32Session(AppSettings& s) {
  const VORLIK_DEVICE_INFO info = DemoInfo();
  s.LoadReceiver(&info);
  s.GetStreamsConfig()->items[0].active = 0;
  s.GetStreamsConfig()->items[31].active = 1;
  s.SetTunedChnl(32);
}

// "Place marker" chosen from the activity display's menu opened at (x, y): the "Place Marker"
// dialog once it is up, or null.
inline HWND OpenPlaceMarker(VorlikProcess& app, HWND win, int x, int y) {
  Click(win, x, y, true);
  if (!WaitForMenu(win)) return nullptr;
  Sleep(300);
  PressKey(VK_DOWN);
  PressKey(VK_RETURN);
  HWND marker = app.FindWindowStarting("Place Marker", kPatienceMs);
  if (marker) Sleep(300);
  return marker;
}

// The recording group's if-exists list moved from "Overwrite it" two up, to "Ask for overwrite".
inline void ChooseAskForOverwrite(HWND win) {
  ClickPlace(win, kIfExistsCombo);
  Sleep(300);
  PressKey(VK_UP);
  PressKey(VK_UP);
  PressKey(VK_RETURN);
  Sleep(300);
}

// Pointer moves and button presses through SendInput, at client coordinates.
inline void MoveTo(HWND w, int x, int y) {
  POINT p = {x, y};
  ClientToScreen(w, &p);
  SetCursorPos(p.x, p.y);
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_MOVE;  // a zero move makes the window see the new position
  SendInput(1, &in, sizeof in);
  Sleep(60);
}

inline void PressButton(bool down, bool right = false) {
  INPUT in = {};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = right ? (down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP)
                        : (down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
  SendInput(1, &in, sizeof in);
  Sleep(80);
}

// The activity plot's vertical extent in the client area (0 dBm to -150 dBm), and where a
// channel and a level are drawn in it.
constexpr int kPlotTop = 263, kPlotBottom = 472;
inline int ChannelX(int channel) { return kPlotLeft - 1 + channel * (kPlotRight - kPlotLeft + 1) / 100; }
inline int LevelY(int dbm) { return kPlotTop + (-dbm) * (kPlotBottom - kPlotTop) / 150; }

// Columns (client x) of a red cursor line: at least `share` of the part's rows red.
inline std::vector<int> CursorColumns(HWND w, RECT part, double share) {
  const Shot s = GrabClient(w, part);
  std::vector<int> columns;
  for (int x = 0; x < s.width; ++x) {
    int n = 0;
    for (int y = 0; y < s.height; ++y) n += s.At(x, y) == 0xFF0000;
    if (n > s.height * share) columns.push_back(x + part.left);
  }
  return columns;
}

// Column of the tallest bar, and the columns of the active channels' bars, left to right.
struct Bars {
  int tallest = -1, tallestHeight = 0;
  std::vector<int> active;
};

// Bars are several pixels wide: a bar's column is the middle of its run of columns.
inline Bars FindBars(const Shot& s) {
  Bars b;
  std::vector<int> height(size_t(s.width), 0);
  int barStart = -1, barEnd = -10;
  for (int x = 0; x < s.width; ++x) {
    int run = 0, activeRun = 0;
    bool active = false;
    for (int y = 0; y < s.height; ++y) {
      const uint32_t p = s.At(x, y);
      run = (p == kActiveBar || p == kRawBar) ? run + 1 : 0;
      activeRun = p == kActiveBar ? activeRun + 1 : 0;
      if (run > height[size_t(x)] && run >= kMinBar) height[size_t(x)] = run;
      active |= activeRun >= 12;
    }
    if (active) {
      if (x - barEnd > 2) {
        if (barStart >= 0) b.active.push_back((barStart + barEnd) / 2);
        barStart = x;
      }
      barEnd = x;
    }
    if (height[size_t(x)] > b.tallestHeight) {
      b.tallestHeight = height[size_t(x)];
      b.tallest = x;
    }
  }
  if (barStart >= 0) b.active.push_back((barStart + barEnd) / 2);
  // The tallest bar's middle: its neighbouring columns within a few pixels of its height.
  if (b.tallest >= 0) {
    int left = b.tallest, right = b.tallest;
    while (left > 0 && height[size_t(left - 1)] >= b.tallestHeight - 3) --left;
    while (right + 1 < s.width && height[size_t(right + 1)] >= b.tallestHeight - 3) ++right;
    b.tallest = (left + right) / 2;
  }
  return b;
}

// Frequency of the audio spectrum's highest point; the plot spans 0..rate/2.
inline double AudioPeakHz(const Shot& s, double halfRate) {
  int peakX = -1, peakY = s.height;
  for (int x = 0; x < s.width; ++x)
    for (int y = 0; y < s.height; ++y)
      if (s.At(x, y) == kAudioTrace && y < peakY) peakY = y, peakX = x;
  if (peakX < 0) return -1;
  return double(peakX + kAudioArea.left - kAudioPlotLeft) / (kAudioPlotRight - kAudioPlotLeft) * halfRate;
}

class VorlikGui : public ::testing::Test {
 protected:
  void SetUp() override {
    UseCaptureSoundDevices();
    CreateDirectoryA(kShotDir.c_str(), nullptr);
  }
  static void ClearSettings() { RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan"); }

  // Starts VORLIK, answers the no-receiver question with "Run in demo mode" and returns the
  // main window once its title names the simulated receiver.
  HWND StartDemo(VorlikProcess& app) {
    EXPECT_TRUE(app.Start(kVorlikDir + "/VORLIK.exe"));
    HWND question = app.FindWindowStarting("VORLIK Sonobuoy", kPatienceMs);
    if (!question) return nullptr;
    EXPECT_NE(ChildTexts(question).find("No receiver has been found."), std::string::npos);
    // The box takes the click once its buttons are drawn.
    if (!WaitUntil([&] { return ClickBoxButton(question, 1, 3); }, kPatienceMs)) return nullptr;
    return app.FindWindowStarting("Ostrevan VORLIK Sonobuoy ", kPatienceMs);
  }

  void Shoot(HWND w, const char* name) { GrabClient(w).Save(kShotDir + name + ".bmp"); }
};
