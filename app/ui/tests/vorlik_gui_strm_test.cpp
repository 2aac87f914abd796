// The RTP streaming page of the real VORLIK.exe, driven as an operator would: automatic channel
// choice by the activity threshold, with the chosen channel's stream arriving at a UDP socket of
// the test; the network adapter list with its stored choice; the copy of a multicast address
// into the rows.
#include <cstdio>

#include "vorlik_gui_common.h"

namespace {

std::string RowAddress(AppSettings& s, uint32_t channel) {
  return s.GetStreamsConfig()->items[channel - 1].address;
}

Pack_NetAddr Packed(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t record[8] = {a, b, c, d, 0, 0, 0, 0};
  return *CopyNetAddr(record);
}

std::string Octets(const Pack_NetAddr* address) { return FormatIPv4(address).CStr(); }

// Wine takes the IP helper beside VORLIK.exe while this exists (the program's own folder has
// none, so it falls back to Wine's there).
constexpr char kIpHelperOverride[] = "Software\\Wine\\AppDefaults\\VORLIK.exe\\DllOverrides";
struct NativeIpHelper {
  NativeIpHelper() {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kIpHelperOverride, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExA(key, "iphlpapi", 0, REG_SZ, reinterpret_cast<const BYTE*>("native,builtin"), 15);
    RegCloseKey(key);
  }
  ~NativeIpHelper() { RegDeleteKeyA(HKEY_CURRENT_USER, kIpHelperOverride); }
};

class VorlikStreamingGui : public VorlikGui {
 protected:
  // Seeds the demo receiver's settings: power on, no channel active, then `edit` adds its part.
  template <class Edit>
  static void Seed(Edit edit) {
    ClearSettings();
    AppSettings s;
    const VORLIK_DEVICE_INFO info = DemoInfo();
    s.LoadReceiver(&info);
    s.SetPowerOn(1);
    StreamsConfigTable* table = s.GetStreamsConfig();
    for (uint32_t i = 0; i < table->count; ++i) table->items[i].active = table->items[i].streamEnabled = 0;
    edit(s);
    s.Save(nullptr);
  }
  static void Load(AppSettings* s) {
    const VORLIK_DEVICE_INFO info = DemoInfo();
    s->LoadReceiver(&info);
  }
  // Picks an item of a drop-down list by moving from its current one (the list takes each item
  // as it moves), then closes the list.
  static void PickInList(HWND win, Place list, int moves) {
    ClickPlace(win, list);
    Sleep(300);
    for (int i = 0; i < std::abs(moves); ++i) PressKey(moves < 0 ? VK_UP : VK_DOWN);
    PressKey(VK_ESCAPE);
    Sleep(300);
  }
  // Clicks the Configuration tab until its page shows (the multicast list's drop button): a click
  // that comes while the window still finishes its start-up may go unanswered.
  static bool ShowConfiguration(HWND win) {
    constexpr uint32_t kDropButton = 0xD9D9FF;
    for (int attempt = 0; attempt < 10; ++attempt) {
      ClickPlace(win, kConfigurationTab);
      if (WaitUntil([&] { return GrabClient(win).At(568, 44) == kDropButton; }, kPatienceMs / 10)) return true;
    }
    return false;
  }
  // Once SocketCom has listed the adapters, the adapter list shows a name (text pixels inside it).
  static bool WaitForAdapterName(HWND win) {
    constexpr uint32_t kComboText = 0xCCCCFF;
    const RECT inside = {kAdapterCombo.x - 120, kAdapterCombo.y - 3, kAdapterCombo.x + 110, kAdapterCombo.y + 6};
    return WaitUntil([&] {
      const Shot s = GrabClient(win, inside);
      return std::count(s.bits.begin(), s.bits.end(), kComboText) > 20;
    }, kPatienceMs);
  }
  static void Close(VorlikProcess& app, HWND win) {
    PostMessageA(win, WM_CLOSE, 0, 0);
    ASSERT_TRUE(app.WaitExit(10000));
  }
};

// Auto mode: with the threshold between the demo's noise (about -77 dBm) and its carrier on
// channel 32 (about -62 dBm), channel 32 alone becomes active, streams (streaming is on) and its
// packets reach the test's socket; the tone in them is decoded afterwards (vorlik_rtp_auto_check).
TEST_F(VorlikStreamingGui, AutoModeActivatesTheLoudChannelAndStreamsIt) {
  RtpReceiver rtp;
  ASSERT_TRUE(rtp.Open());
  Seed([&](AppSettings& s) {
    std::snprintf(s.GetStreamsConfig()->items[31].address, kStreamAddressSize, "%s", rtp.Destination().c_str());
    s.SetStreamingOn(1);
    s.SetStreamsConfigManual(1);
  });
  VorlikProcess app;
  HWND win = StartDemo(app);
  ASSERT_NE(win, nullptr);
  Sleep(1500);
  EXPECT_EQ(FindBars(GrabClient(win, kActivityArea)).active.size(), 0u) << "no channel active yet";
  ClickPlace(win, kConfigurationTab);
  Sleep(300);
  // No network adapter here: "Copy address" has no address to copy and leaves the rows alone
  // (channel 32 keeps the test's destination, or nothing would arrive below).
  ClickPlace(win, kCopyAddressBtn);
  ClickPlace(win, kAutoBtn);
  Sleep(300);
  ClickPlace(win, kThresholdEdit);
  PressKey(VK_END);
  for (int i = 0; i < 8; ++i) PressKey(VK_BACK);
  TypeText("-70");
  PressKey(VK_RETURN);
  Bars bars;
  ASSERT_TRUE(WaitUntil([&] { return (bars = FindBars(GrabClient(win, kActivityArea))).active.size() == 1; }, kPatienceMs))
      << "active bars " << bars.active.size() << (Shoot(win, "failed_auto"), "");
  const double channel = double(bars.active[0] + kActivityArea.left - kPlotLeft) * 100.0 / (kPlotRight - kPlotLeft);
  EXPECT_NEAR(channel, 32.0, 0.6);
  // 67 packets are 4 s of the stream, over which a sender's pace error outgrows a stall; kept
  // however long they take to come.
  const size_t packets = rtp.Keep(kPatienceMs, CapturePath("vorlik_rtp_auto_ch32.bin"), 67);
  EXPECT_GT(packets, 30u) << "RTP packets of channel 32";
  Wheel(win, kRowsArea.x, kRowsArea.y, -40);
  Sleep(300);
  Shoot(win, "streaming_page_auto");
  Sleep(1500);
  EXPECT_EQ(FindBars(GrabClient(win, kActivityArea)).active.size(), 1u) << "the choice holds";
  Close(app, win);

  AppSettings s;
  Load(&s);
  EXPECT_EQ(s.GetStreamsConfigManual(), 0);
  EXPECT_EQ(s.GetActivityTreshold(), -70);
  for (uint32_t i = 0; i < kChannelCount; ++i) {
    EXPECT_EQ(s.GetStreamsConfig()->items[i].active, i == 31 ? 1 : 0) << "channel " << i + 1;
    EXPECT_EQ(s.GetStreamsConfig()->items[i].streamEnabled, i == 31 ? 1 : 0) << "channel " << i + 1;
  }
  EXPECT_EQ(RowAddress(s, 32), rtp.Destination());
}

// The adapter list of a copy of VORLIK.exe that finds three multicast adapters (a stand-in IP
// helper beside it). The stored adapter is found again even where two adapters share its name,
// and its own groups are offered; the operator's adapter and address choices are stored, and
// "Copy address" writes the address into all rows, or the active streaming ones, keeping ports.
TEST_F(VorlikStreamingGui, AdapterListShowsAndStoresTheChoiceAndCopiesTheAddress) {
  const std::string dir = kTestDir + "/adapters";
  CreateDirectoryA(dir.c_str(), nullptr);
  for (const char* file : {"VORLIK.exe", "VORLIKAPI.dll", "olkdsp.dll", "olkwave.dll"})
    ASSERT_TRUE(CopyFileA((kVorlikDir + "/" + file).c_str(), (dir + "/" + file).c_str(), FALSE)) << file;
  ASSERT_TRUE(CopyFileA((kTestDir + "/fake_iphlpapi/iphlpapi.dll").c_str(), (dir + "/iphlpapi.dll").c_str(), FALSE));
  NativeIpHelper nativeIpHelper;
  auto start = [&](VorlikProcess& app) -> HWND {
    EXPECT_TRUE(app.Start(dir + "/VORLIK.exe"));
    HWND question = app.FindWindowStarting("VORLIK Sonobuoy", kPatienceMs);
    if (!question) return nullptr;
    if (!WaitUntil([&] { return ClickBoxButton(question, 1, 3); }, kPatienceMs)) return nullptr;
    return app.FindWindowStarting("Ostrevan VORLIK Sonobuoy ", kPatienceMs);
  };

  // The stored adapter is the second of two named alike; its stored address is none of its groups.
  Seed([](AppSettings& s) {
    s.SetNetAdapter("Second Test Adapter");
    s.SetNetAdapterAddr(Packed(10, 0, 0, 1));
    StreamConfigRow* rows = s.GetStreamsConfig()->items;
    rows[0].active = rows[0].streamEnabled = 1;
    rows[2].active = 1;
  });
  {
    VorlikProcess app;
    HWND win = start(app);
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(ShowConfiguration(win)) << (Shoot(win, "failed_configuration"), "");
    // The adapters are listed once the streams are up.
    EXPECT_TRUE(WaitForAdapterName(win)) << (Shoot(win, "failed_adapters"), "");
    Shoot(win, "streaming_adapters");
    Close(app, win);
  }
  {
    AppSettings s;
  Load(&s);
    EXPECT_STREQ(s.GetNetAdapter().CStr(), "Second Test Adapter");
    EXPECT_EQ(Octets(s.GetNetAdapterAddr()), "224.0.0.9") << "the first group of the adapter chosen";
  }

  VorlikProcess app;
  HWND win = start(app);
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(ShowConfiguration(win));
  ASSERT_TRUE(WaitForAdapterName(win));
  PickInList(win, kAdapterCombo, -2);    // "VORLIK Test Adapter": 239.192.0.7 offered first
  PickInList(win, kMulticastCombo, 1);   // 224.0.0.5
  ClickPlace(win, kCopyAddressBtn);      // to all channels
  PickInList(win, kCopyDestCombo, 1);    // to active channels
  PickInList(win, kMulticastCombo, -1);  // 239.192.0.7
  ClickPlace(win, kCopyAddressBtn);      // channel 1 only: channel 3 is active but not streaming
  Sleep(300);
  ClickPlace(win, kApplyBtn);
  Sleep(500);
  Shoot(win, "streaming_copy_address");
  // Closed by its close box, so that the close comes after the clicks however late they are
  // taken (a posted close goes before input).
  ASSERT_TRUE(ClickCloseBox(win));
  ASSERT_TRUE(app.WaitExit(10000));

  AppSettings s;
  Load(&s);
  EXPECT_STREQ(s.GetNetAdapter().CStr(), "VORLIK Test Adapter");
  EXPECT_EQ(Octets(s.GetNetAdapterAddr()), "239.192.0.7");
  EXPECT_EQ(s.GetNetAdapterAddrCopyDest(), 1);
  EXPECT_EQ(RowAddress(s, 1), "239.192.0.7:5001");
  EXPECT_EQ(RowAddress(s, 3), "224.0.0.5:5003");
  EXPECT_EQ(RowAddress(s, 50), "224.0.0.5:5050");
  EXPECT_EQ(RowAddress(s, 99), "224.0.0.5:5099");
}

}  // namespace
