// Settings store on the test prefix's HKCU: defaults, round trip, versions, range checks.
#include <gtest/gtest.h>

#include <cstring>

#include "core/app_settings.h"
#include "core/server_password.h"
#include "device/vorlik_api.h"

namespace {

const char kReceiverKey[] = "Software\\Ostrevan\\VORLIK Sonobuoy\\AB12CD34";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan");
    std::memset(&info_, 0, sizeof(info_));
    std::strcpy(info_.SerialNumber, "AB12CD34");
  }
  void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan"); }

  static void SetDword(const char* key, const char* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof(value)), 0);
  }
  static void SetBinary(const char* key, const char* name, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key, name, REG_BINARY, data, size), 0);
  }
  static bool Exists(const char* key, const char* name) {
    return RegGetValueA(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, nullptr, nullptr, nullptr) == 0;
  }

  VORLIK_DEVICE_INFO info_;
};

TEST_F(SettingsTest, FirstStartGivesDefaults) {
  AppSettings settings;
  EXPECT_EQ(settings.GetWinPlacement(), nullptr);
  EXPECT_EQ(settings.GetTabsPnlHeight(), 238);
  const ServerConfig* config = settings.GetServerConfig();
  EXPECT_EQ(config->port, 5000);
  EXPECT_EQ(config->compressed, 1);
  EXPECT_EQ(config->format.payloadType, 0);
  EXPECT_STREQ(config->format.name, "G.711 PCMU");
  uint8_t digest[20];
  HashServerPassword(digest, 20, "p38rkn");
  EXPECT_EQ(std::memcmp(config->passwordDigest, digest, 20), 0);
  EXPECT_TRUE(settings.GetAudioDumpPath().Length() == 0);  // the raw dump is off
  settings.LoadReceiver(&info_);
  EXPECT_STREQ(settings.GetReceiverKey().CStr(), "AB12CD34");
  EXPECT_EQ(settings.GetPowerOn(), 1);
  EXPECT_EQ(settings.GetTunedChnl(), 1);
  EXPECT_EQ(settings.GetVolume(), 20);
  EXPECT_EQ(settings.GetAudioSampleRate(), 1);
  EXPECT_EQ(settings.GetStreamsConfigManual(), 1);
  EXPECT_EQ(settings.GetActivityTreshold(), -50);
  EXPECT_EQ(settings.GetRecFileOpenModes(), 6u);
  EXPECT_EQ(settings.GetRecFileMaxSize(), 2048);
  EXPECT_EQ(settings.GetFileFilterIx(), 1);
  ASSERT_NE(settings.GetStreamsConfig(), nullptr);
  EXPECT_EQ(settings.GetStreamsConfig()->items[0].active, 1);
}

TEST_F(SettingsTest, EverythingSavedReadsBackUnderTheReceiverKey) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  placement.showCmd = SW_SHOWMINIMIZED;
  placement.rcNormalPosition = {10, 20, 800, 600};
  {
    AppSettings settings;
    settings.LoadReceiver(&info_);
    settings.SetTunedChnl(32);
    settings.SetVolume(7);
    settings.SetAudioGain(-12);
    settings.SetAudioSampleRate(3);
    settings.SetPrebufLen(2.5f);
    settings.SetFilePath("c:\\rec\\a.wav");
    settings.SetStreamingOn(1);
    settings.SetActivityTreshold(-1);  // stored as 0xFFFFFFFF: reads back as its default
    settings.GetStreamsConfig()->items[31].active = 1;
    std::strcpy(settings.GetStreamsConfig()->items[31].address, "10.0.0.32:7000");
    settings.GetBitInfo()->frequency = 162250000;
    settings.GetServerConfig()->port = 6001;
    settings.SetAudioDumpPath("c:\\dump.raw");
    settings.Save(&placement);
  }
  AppSettings settings;
  ASSERT_NE(settings.GetWinPlacement(), nullptr);
  EXPECT_EQ(settings.GetWinPlacement()->showCmd, UINT(SW_SHOWNORMAL));
  EXPECT_EQ(settings.GetWinPlacement()->rcNormalPosition.right, 800);
  EXPECT_EQ(settings.GetServerConfig()->port, 6001);
  EXPECT_STREQ(settings.GetAudioDumpPath().CStr(), "c:\\dump.raw");
  settings.LoadReceiver(&info_);
  EXPECT_EQ(settings.GetTunedChnl(), 32);
  EXPECT_EQ(settings.GetVolume(), 7);
  EXPECT_EQ(settings.GetAudioGain(), -12);
  EXPECT_EQ(settings.GetAudioSampleRate(), 3);
  EXPECT_FLOAT_EQ(settings.GetPrebufLen(), 2.5f);
  EXPECT_STREQ(settings.GetFilePath().CStr(), "c:\\rec\\a.wav");
  EXPECT_EQ(settings.GetStreamingOn(), 1);
  EXPECT_EQ(settings.GetActivityTreshold(), -50);
  EXPECT_EQ(settings.GetStreamsConfig()->items[31].active, 1);
  EXPECT_STREQ(settings.GetStreamsConfig()->items[31].address, "10.0.0.32:7000");
  EXPECT_EQ(settings.GetBitInfo()->frequency, 162250000u);
  EXPECT_TRUE(Exists(kReceiverKey, "TunedChnl"));
  EXPECT_FALSE(Exists("Software\\Ostrevan\\VORLIK Sonobuoy", "TunedChnl"));
}

TEST_F(SettingsTest, OutOfRangeValuesAreClampedOnLoad) {
  struct Case {
    const char* name;
    DWORD stored;
    int expected;
  } cases[] = {
      {"TunedChnl", 0, 1},       {"TunedChnl", 250, 99},      {"Volume", 300, 31},
      {"AudioGain", 90, 50},     {"AudioGain", DWORD(-400), -20}, {"AudioSampleRate", 9, 4},
      {"Atten", 60, 21},         {"PrebufLen", 5000, 100},    {"PrebufLen", DWORD(-7), 0},
  };
  for (const Case& c : cases) {
    SetDword(kReceiverKey, c.name, c.stored);
    AppSettings settings;
    settings.LoadReceiver(&info_);
    int value = 0;
    if (!std::strcmp(c.name, "TunedChnl")) value = settings.GetTunedChnl();
    if (!std::strcmp(c.name, "Volume")) value = settings.GetVolume();
    if (!std::strcmp(c.name, "AudioGain")) value = settings.GetAudioGain();
    if (!std::strcmp(c.name, "AudioSampleRate")) value = settings.GetAudioSampleRate();
    if (!std::strcmp(c.name, "Atten")) value = settings.GetAtten();
    if (!std::strcmp(c.name, "PrebufLen")) value = SecondsToTenths(settings.GetPrebufLen() + 0.01f);
    EXPECT_EQ(value, c.expected) << c.name << " stored " << int(c.stored);
  }
}

TEST_F(SettingsTest, StructuredValuesNeedTheirVersion) {
  ServerConfig stored{};
  stored.port = 7777;
  std::memset(stored.format.name, 'n', sizeof(stored.format.name));  // no terminator
  SetBinary("Software\\Ostrevan\\VORLIK Sonobuoy", "ServerConfig", &stored, sizeof(stored));
  {
    AppSettings settings;  // version value missing
    EXPECT_EQ(settings.GetServerConfig()->port, 5000);
  }
  const uint8_t v11[2] = {1, 1}, v10[2] = {1, 0};
  SetBinary("Software\\Ostrevan\\VORLIK Sonobuoy", "ServerConfigVer", v11, 2);
  {
    AppSettings settings;
    EXPECT_EQ(settings.GetServerConfig()->port, 5000);
  }
  SetBinary("Software\\Ostrevan\\VORLIK Sonobuoy", "ServerConfigVer", v10, 2);
  {
    AppSettings settings;
    EXPECT_EQ(settings.GetServerConfig()->port, 7777);
    EXPECT_EQ(std::strlen(settings.GetServerConfig()->format.name), 39u);
  }
  // Streams table: version {1, 1} and count 99 needed; count 99 without the table gives empty rows.
  SetBinary(kReceiverKey, "StreamsConfigVer", v11, 2);
  SetDword(kReceiverKey, "StreamsConfigCnt", 98);
  {
    AppSettings settings;
    settings.LoadReceiver(&info_);
    EXPECT_EQ(settings.GetStreamsConfig()->items[0].active, 1);  // default table
  }
  SetDword(kReceiverKey, "StreamsConfigCnt", 99);
  {
    AppSettings settings;
    settings.LoadReceiver(&info_);
    const StreamsConfigTable* t = settings.GetStreamsConfig();
    EXPECT_EQ(t->count, 99u);
    EXPECT_EQ(t->items[0].active, 0);
    EXPECT_STREQ(t->items[0].address, "");
  }
  // A stored table whose addresses fill their fields is cut inside them.
  StreamsConfigTable* table = NewDefaultStreamsTable(false);
  std::memset(table->items[3].address, '7', kStreamAddressSize);
  SetBinary(kReceiverKey, "StreamsConfig", table, kStreamsTableSize);
  FreeListMessage(&table);
  AppSettings settings;
  settings.LoadReceiver(&info_);
  EXPECT_EQ(std::strlen(settings.GetStreamsConfig()->items[3].address), kStreamAddressSize - 1);
}

TEST_F(SettingsTest, StaleProductValuesAreDeleted) {
  SetDword("Software\\Ostrevan\\VORLIK Sonobuoy", "StreamsConfigCnt", 99);
  SetDword("Software\\Ostrevan\\VORLIK Sonobuoy", "BW", 5);
  AppSettings settings;
  EXPECT_FALSE(Exists("Software\\Ostrevan\\VORLIK Sonobuoy", "StreamsConfigCnt"));
  EXPECT_TRUE(Exists("Software\\Ostrevan\\VORLIK Sonobuoy", "BW"));
  settings.LoadReceiver(&info_);
  EXPECT_FALSE(Exists("Software\\Ostrevan\\VORLIK Sonobuoy", "BW"));
}

}  // namespace
