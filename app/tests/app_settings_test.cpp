// Settings store on the test prefix's HKCU: defaults, round trip, versions, range checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/app_settings.h"
#include "core/server_password.h"
#include "device/vorlik_api.h"

namespace {

// The receiver's subkey is the product key plus the serial number that SetUp writes into info_.
const char kReceiverKey[] = "Software\\Ostrevan\\VORLIK Sonobuoy\\AB12CD34";

// The whole vendor tree is removed before and after each test, so every test starts like a first
// start and leaves nothing behind in HKCU.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan");
    std::memset(&info_, 0, sizeof(info_));
    std::strcpy(info_.SerialNumber, "AB12CD34");
  }
  void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan"); }

  // A failed ASSERT inside these helpers leaves only the helper, not the test. RegSetKeyValueA
  // creates the key when it is missing.
  static void SetDword(const char* key, const char* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof(value)), 0);
  }
  static void SetBinary(const char* key, const char* name, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key, name, REG_BINARY, data, size), 0);
  }
  // True when the value exists under the key, whatever its type.
  static bool Exists(const char* key, const char* name) {
    return RegGetValueA(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, nullptr, nullptr, nullptr) == 0;
  }

  VORLIK_DEVICE_INFO info_;
};

// Product values are read on construction and have their defaults here; receiver values get theirs
// only once LoadReceiver has run.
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
  // The stored default is the digest of the default password, made with the same hashing.
  HashServerPassword(digest, 20, "p38rkn");
  EXPECT_EQ(std::memcmp(config->passwordDigest, digest, 20), 0);
  EXPECT_TRUE(settings.GetAudioDumpPath().Length() == 0);  // the raw dump is off
  // LoadReceiver takes the receiver key from the device's serial number.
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

// The first object writes everything and is destroyed at the end of the block. The second reads
// product values on construction, and receiver values only after LoadReceiver.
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
    // -1 lies outside the threshold's range, so the default comes back on reading.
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
  // A window saved minimized comes back shown normally; the position is kept.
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
  // Receiver values live only under the receiver's subkey, not under the product key.
  EXPECT_TRUE(Exists(kReceiverKey, "TunedChnl"));
  EXPECT_FALSE(Exists("Software\\Ostrevan\\VORLIK Sonobuoy", "TunedChnl"));
}

// These values are clamped to the nearest end of their range instead of taking the default. From
// the cases: channel 1 to 99, volume up to 31, gain -20 to 50, sample rate up to 4, attenuation up
// to 21, and pre-buffer 0 to 100 tenths of a second.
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
    // The pre-buffer length is read in seconds and compared in tenths.
    if (!std::strcmp(c.name, "PrebufLen")) value = SecondsToTenths(settings.GetPrebufLen() + 0.01f);
    EXPECT_EQ(value, c.expected) << c.name << " stored " << int(c.stored);
  }
}

// The stored configuration is used only when its version value is exactly {1, 0}. A missing value
// and {1, 1} both give the default port 5000.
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
    // A name stored without a terminator is cut inside its field, to 39 characters.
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
    // The version and count without the table itself: the default table.
    AppSettings settings;
    settings.LoadReceiver(&info_);
    const StreamsConfigTable* t = settings.GetStreamsConfig();
    EXPECT_EQ(t->count, 99u);
    EXPECT_EQ(t->items[0].active, 1);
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

// Values a damaged or hand-edited registry holds: each falls back to its default, while the
// values the application itself writes at the edges of their ranges are kept.
TEST_F(SettingsTest, DamagedIntegersTakeTheirDefaults) {
  using Get = int (*)(AppSettings&);
  // Every getter is wrapped as a captureless lambda returning int, so one function-pointer type
  // fits all of them in the case table.
  const Get openModes = [](AppSettings& s) { return int(s.GetRecFileOpenModes()); };
  const Get maxSize = [](AppSettings& s) { return s.GetRecFileMaxSize(); };
  const Get tabs = [](AppSettings& s) { return s.GetTabsPnlHeight(); };
  const Get unit = [](AppSettings& s) { return s.GetSMeterUnit(); };
  const Get rms = [](AppSettings& s) { return s.GetSMeterMuVRms(); };
  const Get avg = [](AppSettings& s) { return s.GetSMeterAvgOn(); };
  const Get threshold = [](AppSettings& s) { return s.GetActivityTreshold(); };
  const Get filter = [](AppSettings& s) { return s.GetFileFilterIx(); };
  // product selects the product key instead of the receiver's subkey. Unlike the clamped values,
  // these fall back to their default when out of range. From the cases: file size 10 to 90000,
  // unit 0 to 2, the two switches 0 or 1, threshold -150 to 0, filter index 1 or 2; open modes
  // take the default when bits outside the accepted ones are set.
  struct Case {
    const char* name;
    bool product;
    DWORD stored;
    Get get;
    int expected;
  } cases[] = {
      {"RecFileOpenModes", false, 0xFFFFFFFE, openModes, 6},
      {"RecFileOpenModes", false, 0x40 | 0x2, openModes, 6},  // the writer's loop bit
      {"RecFileOpenModes", false, 0x23F, openModes, 0x23F},
      {"RecFileOpenModes", false, 0x1 | 0x8 | 0x20 | 0x200, openModes, 0x229},
      {"RecFileMaxSize", false, DWORD(-2048), maxSize, 2048},
      {"RecFileMaxSize", false, 9, maxSize, 2048},
      {"RecFileMaxSize", false, 90001, maxSize, 2048},
      {"RecFileMaxSize", false, 10, maxSize, 10},
      {"RecFileMaxSize", false, 90000, maxSize, 90000},
      {"TabsPnlHeight", true, DWORD(-300), tabs, 238},
      {"TabsPnlHeight", true, 0x7FFFFFFF, tabs, 238},
      {"TabsPnlHeight", true, 400, tabs, 400},
      {"SMeterUnit", false, 3, unit, 0},
      {"SMeterUnit", false, DWORD(-2), unit, 0},
      {"SMeterUnit", false, 2, unit, 2},
      {"SMeterMuVRms", false, 7, rms, 0},
      {"SMeterMuVRms", false, 1, rms, 1},
      {"SMeterAvgOn", false, 2, avg, 0},
      {"SMeterAvgOn", false, 1, avg, 1},
      {"ActivityTreshold", false, DWORD(-151), threshold, -50},
      {"ActivityTreshold", false, 1, threshold, -50},
      {"ActivityTreshold", false, 0x80000000, threshold, -50},
      {"ActivityTreshold", false, DWORD(-150), threshold, -150},
      {"ActivityTreshold", false, 0, threshold, 0},
      {"FileFilterIx", false, 0, filter, 1},
      {"FileFilterIx", false, 3, filter, 1},
      {"FileFilterIx", false, 2, filter, 2},
  };
  // Each case starts from an empty tree, so no earlier value remains.
  for (const Case& c : cases) {
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan");
    SetDword(c.product ? "Software\\Ostrevan\\VORLIK Sonobuoy" : kReceiverKey, c.name, c.stored);
    AppSettings settings;
    settings.LoadReceiver(&info_);
    EXPECT_EQ(c.get(settings), c.expected) << c.name << " stored 0x" << std::hex << c.stored;
  }
}

// The stored streams table with a matching version and count, but a value that cannot be read
// whole as the table: the default table, never a zero-filled or partly filled one.
TEST_F(SettingsTest, DamagedStreamsTableGivesTheDefaultTable) {
  // Row 0 made inactive and row 4 made active make the stored table differ from the default, so a
  // comparison tells which one was read. Its bytes are copied before the table is freed.
  StreamsConfigTable* defaults = NewDefaultStreamsTable(false);
  ASSERT_NE(defaults, nullptr);
  StreamsConfigTable* own = NewDefaultStreamsTable(false);
  ASSERT_NE(own, nullptr);
  own->items[0].active = 0;
  own->items[4].active = 1;
  std::strcpy(own->items[4].address, "10.1.2.3:7005");
  std::vector<uint8_t> table(reinterpret_cast<uint8_t*>(own), reinterpret_cast<uint8_t*>(own) + kStreamsTableSize);
  FreeListMessage(&own);
  // longer is the table plus one byte, huge is 16 MiB of zeros, and ten also serves as the source
  // of the zero-byte case.
  std::vector<uint8_t> ten(10, 0x51), longer(kStreamsTableSize + 1, 0), huge(16u << 20, 0);
  std::memcpy(longer.data(), table.data(), table.size());
  struct Case {
    const char* what;
    DWORD type;
    const std::vector<uint8_t>* data;  // null: no value at all
    bool stored;                       // the table above is what should be read
  } cases[] = {
      {"missing", REG_BINARY, nullptr, false},
      {"0 bytes", REG_BINARY, &ten, false},
      {"10 bytes", REG_BINARY, &ten, false},
      {"25,943 bytes", REG_BINARY, &longer, false},
      {"16 MB", REG_BINARY, &huge, false},
      {"a string of the table's size", REG_SZ, &table, false},
      {"the table", REG_BINARY, &table, true},
  };
  const uint8_t v11[2] = {1, 1};
  for (const Case& c : cases) {
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan");
    SetBinary(kReceiverKey, "StreamsConfigVer", v11, 2);
    SetDword(kReceiverKey, "StreamsConfigCnt", 99);
    if (c.data) {
      // The zero-byte case writes a value of size 0 from the buffer of ten.
      const DWORD size = std::strcmp(c.what, "0 bytes") == 0 ? 0 : DWORD(c.data->size());
      ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, kReceiverKey, "StreamsConfig", c.type, c.data->data(), size), 0)
          << c.what;
    }
    AppSettings settings;
    settings.LoadReceiver(&info_);
    const StreamsConfigTable* t = settings.GetStreamsConfig();
    ASSERT_NE(t, nullptr) << c.what;
    EXPECT_EQ(t->count, 99u) << c.what;
    // The whole table is compared byte for byte: the result must be either the stored table or the
    // default one, never a mix.
    const void* expected = c.stored ? static_cast<const void*>(table.data()) : defaults;
    EXPECT_EQ(std::memcmp(t, expected, kStreamsTableSize), 0)
        << c.what << ": row 0 active " << int(t->items[0].active) << ", address \"" << t->items[0].address << "\"";
  }
  FreeListMessage(&defaults);
}

// The value must be exactly 64 bytes: 63 or 65 give the default. With compressed set, the payload
// type must be one of the offered formats (0 or 8); with compressed clear, types 11 and 96 are
// kept as well.
TEST_F(SettingsTest, ServerConfigWithAFormatNotOfferedGivesTheDefault) {
  const uint8_t v10[2] = {1, 0};
  struct Case {
    uint8_t compressed, payloadType;
    DWORD size;
    uint16_t port;
  } cases[] = {{1, 8, 64, 7777},  {1, 0, 64, 7777},  {1, 99, 64, 5000}, {1, 255, 64, 5000},
               {1, 8, 63, 5000},  {1, 8, 65, 5000},  {0, 11, 64, 7777}, {0, 96, 64, 7777}};
  for (const Case& c : cases) {
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan");
    // 65 zeroed bytes, so the 65-byte case reads inside the array and its extra byte is 0.
    uint8_t bytes[65] = {};
    ServerConfig stored{};
    stored.port = 7777;
    stored.compressed = c.compressed;
    stored.format.payloadType = c.payloadType;
    std::strcpy(stored.format.name, "stored");
    std::memcpy(bytes, &stored, sizeof(stored));
    SetBinary("Software\\Ostrevan\\VORLIK Sonobuoy", "ServerConfig", bytes, c.size);
    SetBinary("Software\\Ostrevan\\VORLIK Sonobuoy", "ServerConfigVer", v10, 2);
    AppSettings settings;
    const ServerConfig* config = settings.GetServerConfig();
    EXPECT_EQ(config->port, c.port) << "payload type " << int(c.payloadType) << ", " << c.size << " bytes";
    EXPECT_EQ(config->format.payloadType, c.port == 5000 ? 0 : c.payloadType);
    EXPECT_STREQ(config->format.name, c.port == 5000 ? "G.711 PCMU" : "stored");
  }
}

// A stale streams count at product level is deleted on construction, while the product-level BW
// value stays until LoadReceiver deletes it.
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
