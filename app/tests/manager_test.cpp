// The Manager on the simulated receiver under Wine: start-up codes, receiver control, the tuned
// channel's audio on the sound card (read back from the ALSA capture; check_captures.py checks
// the kept capture with numpy), spectra, events and their threads, timers, disconnection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/streams_config_file.h"
#include "core/server_password.h"
#include "manager/file_handler.h"
#include "manager_harness.h"
#include "sound_support.h"

namespace {

class SoundEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { UseCaptureSoundDevices(); }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new SoundEnvironment);

uint32_t PeakBin(const float* values, uint32_t first, uint32_t count) {
  uint32_t best = first;
  for (uint32_t i = first; i < count; ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

TEST(ManagerStartup, EachMissingOrRefusingLibraryGivesItsCode) {
  struct Case {
    const char* receiver;
    const char* dsp;
    DWORD code;
  } cases[] = {
      {"no_such_library.dll", "olkdsp.dll", 9991000},
      {"app_test_no_factory.dll", "olkdsp.dll", 9991001},
      {"app_test_refusing_factory.dll", "olkdsp.dll", 9991002},
      {"VORLIKAPI.dll", "no_such_library.dll", 9991010},
      {"VORLIKAPI.dll", "app_test_no_factory.dll", 9991011},
      {"VORLIKAPI.dll", "app_test_refusing_factory.dll", 9991012},
  };
  for (const Case& c : cases) {
    ManagerHarness h;
    h.CreateManager();
    h.manager()->SetLibraryNames(c.receiver, c.dsp);
    SetLastError(0);
    EXPECT_FALSE(h.manager()->Init()) << c.receiver << " " << c.dsp;
    EXPECT_EQ(GetLastError(), c.code) << c.receiver << " " << c.dsp;
    // The destructor releases what was created so far.
  }
  ManagerHarness h;
  h.CreateManager();
  EXPECT_TRUE(h.manager()->Init());
  EXPECT_FALSE(h.manager()->IsAudioDumpOpen());  // off unless a path is set
}

TEST(ManagerReceiver, OnlyTheSimulatedIndexOpensTheSimulatedReceiver) {
  ManagerHarness h;
  h.CreateManager();
  ASSERT_TRUE(h.manager()->Init());
  h.manager()->EnumerateReceivers();
  const int32_t past = static_cast<int32_t>(h.manager()->GetReceivers().Count());
  for (int32_t index : {past, past + 5, -2}) {
    EXPECT_FALSE(h.manager()->OpenReceiver(index)) << index;
    EXPECT_FALSE(h.manager()->IsReceiverOpen()) << index;
  }
  ASSERT_TRUE(h.manager()->OpenReceiver(-1));
  EXPECT_TRUE(h.manager()->IsReceiverOpen());
  EXPECT_EQ(h.manager()->GetDdcCount(), 32u);
  for (uint32_t d = 0; d < 32; ++d) EXPECT_FALSE(h.manager()->IsDdcMapped(d)) << d;
  EXPECT_EQ(h.manager()->GetTunedDdc(), -1);
  ASSERT_NE(h.manager()->GetChannelFrequencies(), nullptr);
  EXPECT_EQ(h.manager()->GetChannelFrequencies()->items[31], 136000000u);
  // The virtual sound card of the tests is found, so a stored VscOn stays on.
  EXPECT_TRUE(h.manager()->GetSecondaryOutput()->IsDeviceFound());
  h.settings()->SetVscOn(1);
  h.settings()->Save(nullptr);
  ASSERT_TRUE(h.manager()->OpenReceiver(-1));
  EXPECT_EQ(h.settings()->GetVscOn(), 1);
}

TEST(ManagerReceiver, ListedReceiverIsOpenedByItsPathOnly) {
  ManagerHarness h;
  h.CreateManager();
  h.manager()->SetLibraryNames("app_test_unplug.dll", "olkdsp.dll");
  ASSERT_TRUE(h.manager()->Init());
  ASSERT_TRUE(h.manager()->EnumerateReceivers());
  ASSERT_EQ(h.manager()->GetReceivers().Count(), 2u);
  EXPECT_STREQ(h.manager()->GetReceivers()[1]->SerialNumber, "ABSENT01");
  // Listed but not attached: opening fails rather than falling back to the simulated receiver.
  EXPECT_FALSE(h.manager()->OpenReceiver(1));
  EXPECT_FALSE(h.manager()->IsReceiverOpen());
  EXPECT_FALSE(h.manager()->OpenReceiver(2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(h.manager()->IsReceiverOpen());
}

// A running Manager on the simulated receiver with channels 1 and 32 active and 32 tuned.
class ManagerRunning : public ::testing::Test {
 protected:
  void StartWithChannel32(const char* receiverLibrary = "VORLIKAPI.dll") {
    h_.CreateManager();
    h_.manager()->SetLibraryNames(receiverLibrary, "olkdsp.dll");
    ASSERT_TRUE(h_.manager()->Init()) << GetLastError();
    ASSERT_TRUE(h_.manager()->OpenReceiver(-1)) << GetLastError();
    h_.manager()->SetActiveChannelLimit(h_.manager()->GetDdcCount());
    AppSettings* s = h_.settings();
    s->GetStreamsConfig()->items[31].active = 1;
    s->SetTunedChnl(32);
    s->SetVolume(31);
    ASSERT_TRUE(h_.manager()->StartServices()) << GetLastError();
  }
  Manager* m() { return h_.manager(); }
  ManagerHarness h_;
};

TEST_F(ManagerRunning, TunedChannelToneReachesTheSoundCardAndTheSpectra) {
  const std::string dump = CapturePath("listening_path.f32");
  ClearProductKey();
  {
    AppSettings first;
    first.SetAudioDumpPath(dump.c_str());
    first.Save(nullptr);
  }
  StartWithChannel32();
  EXPECT_TRUE(m()->IsAudioDumpOpen());
  EXPECT_GE(m()->GetTunedDdc(), 0);
  EXPECT_TRUE(m()->IsPrimaryOutputAvailable());
  EventRecorder& ev = h_.events();
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("AudioSpectrum") > 20 && ev.Count("AdcSpectrum") > 3; }, 30000))
      << ev.Count("AudioSpectrum") << " " << ev.Count("AdcSpectrum");
  h_.Pump(1000);
  // Half a second of the tone played and ten levels, however late the threads ran.
  ASSERT_TRUE(h_.PumpUntil([&] {
    return ev.Count("SignalLevel") >= 10 && CaptureSamples("sound_card.raw") > 32000 &&
           WithoutSilence(ReadCapture("sound_card.raw")).size() > 32000;
  }, 30000));

  // Start-up applied the stored gain, rate (64 kHz) and power.
  EXPECT_EQ(ev.Count("PowerChanged"), 1u);
  ASSERT_GE(ev.Count("AudioSampleRateChanged"), 1u);
  EXPECT_EQ(ev.Events("AudioSampleRateChanged")[0].a, 1);
  EXPECT_EQ(m()->GetAudioRate(), 64000u);

  // Audio spectrum: 1 kHz at 64 kHz over 8192 points is bin 128.
  m()->LockData();
  const uint32_t audioPeak = PeakBin(m()->GetAudioSpectrum()->GetMeanValues(), 2, m()->GetSpectrumSize(1));
  // Wideband: bin j reads 100 MHz + j x 100 MHz / 65536, so the demo carrier at 136 MHz is bin 23593.
  const uint32_t adcPeak = PeakBin(m()->GetAdcSpectrum()->GetMeanValues(), 1000, m()->GetSpectrumSize(0));
  m()->UnlockData();
  EXPECT_EQ(audioPeak, 128u);
  EXPECT_NEAR(double(adcPeak), 23593.0, 80.0);  // within its FM deviation
  for (const RecordedEvent& e : ev.Events("AdcSpectrum")) EXPECT_NE(e.thread, GetCurrentThreadId());

  // Signal level: on the Manager thread, every 50 ms.
  const std::vector<RecordedEvent> levels = ev.Events("SignalLevel");
  ASSERT_GE(levels.size(), 10u);
  for (const RecordedEvent& e : levels) ASSERT_EQ(e.thread, m()->GetThreadId());
  // A late thread skips ticks and never bunches them: on average never faster than the period,
  // and the shortest gap between two shows it however loaded the machine.
  const double period = double(levels.back().tick - levels.front().tick) / double(levels.size() - 1);
  EXPECT_GE(period, 45.0);
  DWORD shortest = MAXDWORD;
  for (size_t i = 1; i < levels.size(); ++i) shortest = std::min(shortest, levels[i].tick - levels[i - 1].tick);
  EXPECT_LE(shortest, 75u) << "mean period " << period;
  EXPECT_GT(levels.back().b, -100.0);  // the carrier's level, not silence

  const std::vector<int16_t> played = ReadCapture("sound_card.raw");
  ASSERT_GT(WithoutSilence(played).size(), 32000u);
  EXPECT_TRUE(KeepCapture("sound_card.raw", "manager_tone.raw"));
  // The level of the steady tone: RMS of the last half second played.
  auto level = [](const std::vector<int16_t>& samples) {
    const std::vector<int16_t> tone = WithoutSilence(samples);
    const size_t n = std::min<size_t>(tone.size(), 32000);
    double sum = 0;
    for (size_t i = tone.size() - n; i < tone.size(); ++i) sum += double(tone[i]) * tone[i];
    return n ? std::sqrt(sum / double(n)) : 0.0;
  };
  const double loud = level(played);
  EXPECT_GT(loud, 700.0);

  // Mute silences the sound card; volume 10 scales it by (10/31)^3.
  auto tailAfterChange = [&](void (*change)(AppSettings*)) {
    change(h_.settings());
    m()->UpdateOutputVolume();
    const size_t before = CaptureSamples("sound_card.raw");
    h_.Pump(1200);
    // Half a second past what was queued, however late the device's thread ran.
    h_.PumpUntil([&] { return CaptureSamples("sound_card.raw") >= before + 64000; }, 30000);
    std::vector<int16_t> all = ReadCapture("sound_card.raw");
    // Skip what was already queued on the device at the old volume.
    const size_t from = std::min(all.size(), before + 32000);
    return std::vector<int16_t>(all.begin() + long(from), all.end());
  };
  const std::vector<int16_t> muted = tailAfterChange([](AppSettings* s) { s->SetMuteOn(1); });
  ASSERT_GT(muted.size(), 10000u);
  EXPECT_TRUE(std::all_of(muted.begin(), muted.end(), [](int16_t v) { return v == 0; }));
  const std::vector<int16_t> quiet = tailAfterChange([](AppSettings* s) {
    s->SetMuteOn(0);
    s->SetVolume(10);
  });
  const double scale = std::pow(10.0 / 31.0, 3);
  EXPECT_NEAR(level(quiet) / loud, scale, 0.15 * scale);

  h_.DestroyManager();
  std::ifstream in(dump, std::ios::binary | std::ios::ate);
  const auto dumped = static_cast<long long>(in.tellg());
  EXPECT_GT(dumped, 64000LL);
  EXPECT_EQ(dumped % 4, 0);
}

TEST_F(ManagerRunning, ShutdownStopsTheReceiverThenTheThread) {
  StartWithChannel32();
  EventRecorder& ev = h_.events();
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("SignalLevel") > 2; }, 30000));
  m()->Shutdown();
  EXPECT_FALSE(m()->IsReceiverOpen());
  ASSERT_FALSE(ev.Events("PowerChanged").empty());
  EXPECT_EQ(ev.Events("PowerChanged").back().a, 0);  // switched off before closing
  EXPECT_EQ(m()->GetThreadId(), 0u);
  m()->WaitThreads();  // returns: the thread has ended
  const size_t levels = ev.Count("SignalLevel");
  const size_t spectra = ev.Count("AudioSpectrum");
  h_.Pump(300);
  EXPECT_EQ(ev.Count("SignalLevel"), levels);
  EXPECT_EQ(ev.Count("AudioSpectrum"), spectra);
}

TEST_F(ManagerRunning, StreamsConfigurationIsAppliedWithinTheChannelLimit) {
  StartWithChannel32();
  EventRecorder& ev = h_.events();
  StreamsConfigTable* rows = NewDefaultStreamsTable(false);
  for (uint32_t i = 0; i < 40; ++i) rows->items[i].active = 1;
  BOOL changed = FALSE;
  EXPECT_EQ(m()->ApplyStreamsConfig(&changed, rows), kApplyDone);
  EXPECT_TRUE(changed);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(rows->items[i].active, i < 32 ? 1 : 0) << i;
  for (uint32_t d = 0; d < 32; ++d) EXPECT_TRUE(m()->IsDdcMapped(d)) << d;
  EXPECT_EQ(ev.Count("StreamsConfigApplied"), 1u);

  // A stream flag alone starts or stops nothing.
  std::vector<int32_t> map(32);
  for (uint32_t d = 0; d < 32; ++d) map[d] = m()->GetChannelOfDdc(d);
  rows->items[5].streamEnabled = 1;
  EXPECT_EQ(m()->ApplyStreamsConfig(&changed, rows), kApplyDone);
  for (uint32_t d = 0; d < 32; ++d) EXPECT_EQ(m()->GetChannelOfDdc(d), map[d]) << d;
  EXPECT_EQ(h_.settings()->GetStreamsConfig()->items[5].streamEnabled, 1);

  // Another row count changes nothing.
  rows->count = 98;
  EXPECT_EQ(m()->ApplyStreamsConfig(&changed, rows), kApplyCountDiffers);
  EXPECT_FALSE(changed);
  rows->count = 99;

  // Import: a file that applies is TRUE; one whose rows cannot all get a DDC is FALSE.
  for (uint32_t i = 0; i < 99; ++i) rows->items[i].active = i >= 60 && i < 70;
  ASSERT_TRUE(m()->ExportStreamsConfig("manager_streams.vorlik", rows));
  EXPECT_TRUE(m()->ImportStreamsConfig("manager_streams.vorlik"));
  EXPECT_GE(m()->FindDdcOfChannel(65), 0);
  EXPECT_EQ(m()->FindDdcOfChannel(3), -1);
  for (uint32_t i = 0; i < 99; ++i) rows->items[i].active = i < 40;
  ASSERT_TRUE(m()->ExportStreamsConfig("manager_streams.vorlik", rows));
  m()->SetActiveChannelLimit(40);
  EXPECT_FALSE(m()->ImportStreamsConfig("manager_streams.vorlik"));
  EXPECT_FALSE(m()->ImportStreamsConfig("no_such_file.vorlik"));
  FreeListMessage(&rows);
}

// A table within the limit that moves channels always applies, whatever the rows' order: with
// every DDC busy on channels 40-71, channel 5 comes in while channel 71 goes out, and the stored
// table restarts whole at the next power-on.
TEST_F(ManagerRunning, StreamsTableMovingChannelsAppliesWithinTheLimit) {
  StartWithChannel32();
  EventRecorder& ev = h_.events();
  const uint32_t ddcs = m()->GetDdcCount();
  ASSERT_EQ(ddcs, 32u);
  StreamsConfigTable* rows = NewDefaultStreamsTable(false);
  struct Case {
    uint32_t lowOn;  // a channel index below the busy ones, or 99 for none
    uint32_t first, last;
  } cases[] = {{99, 39, 70}, {4, 39, 69}, {0, 40, 70}, {99, 67, 98}, {31, 0, 30}};
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < 99; ++i) rows->items[i].active = (i >= c.first && i <= c.last) || i == c.lowOn;
    BOOL changed = FALSE;
    ASSERT_EQ(m()->ApplyStreamsConfig(&changed, rows), kApplyDone) << c.lowOn << " " << c.first;
    EXPECT_TRUE(changed);
    uint32_t active = 0;
    for (uint32_t i = 0; i < 99; ++i) {
      const bool on = (i >= c.first && i <= c.last) || i == c.lowOn;
      EXPECT_EQ(m()->FindDdcOfChannel(i) >= 0, on) << "channel index " << i << " of " << c.first;
      active += h_.settings()->GetStreamsConfig()->items[i].active != 0;
    }
    EXPECT_EQ(active, ddcs);
  }
  // The stored table restarts every channel at power-on, and the channel activity runs again.
  ASSERT_TRUE(m()->SetPower(FALSE));
  ASSERT_TRUE(m()->SetPower(TRUE));
  for (uint32_t i = 0; i < 99; ++i) EXPECT_EQ(m()->FindDdcOfChannel(i) >= 0, i <= 31) << i;
  const size_t seen = ev.Count("ChannelActivity");
  EXPECT_TRUE(h_.PumpUntil([&] { return ev.Count("ChannelActivity") > seen + 5; }, 30000));

  // Powered off with every DDC kept for channels 40-71, the stored table now names 0-31: at
  // power-on the rows going inactive release their DDCs before the active rows ask for them.
  for (uint32_t i = 0; i < 99; ++i) rows->items[i].active = i >= 40 && i <= 71;
  BOOL changed = FALSE;
  ASSERT_EQ(m()->ApplyStreamsConfig(&changed, rows), kApplyDone);
  ASSERT_TRUE(m()->SetPower(FALSE));
  for (uint32_t i = 0; i < 99; ++i) h_.settings()->GetStreamsConfig()->items[i].active = i <= 31;
  EXPECT_TRUE(m()->SetPower(TRUE)) << GetLastError();
  for (uint32_t i = 0; i < 99; ++i) EXPECT_EQ(m()->FindDdcOfChannel(i) >= 0, i <= 31) << i;
  FreeListMessage(&rows);
}

TEST_F(ManagerRunning, ReceiverControlsFireTheirEvents) {
  StartWithChannel32();
  EventRecorder& ev = h_.events();
  EXPECT_TRUE(m()->SetAttenuator(9));
  EXPECT_TRUE(m()->SetPreamplifier(TRUE));
  EXPECT_TRUE(m()->SetAudioGain(6));
  ASSERT_EQ(ev.Count("AttenuatorChanged"), 1u);
  EXPECT_EQ(ev.Events("AttenuatorChanged")[0].a, 9);
  EXPECT_EQ(ev.Events("AudioGainChanged").back().a, 6);
  ev.Clear();
  // The same rate, not forced, changes nothing; an index past the table is refused.
  EXPECT_TRUE(m()->SetAudioSampleRate(1, FALSE));
  EXPECT_FALSE(m()->SetAudioSampleRate(5, FALSE));
  EXPECT_EQ(ev.Count("AudioSampleRateChanged"), 0u);
  EXPECT_TRUE(m()->SetAudioSampleRate(0, FALSE));
  EXPECT_EQ(m()->GetAudioRate(), 48000u);
  EXPECT_GE(m()->GetTunedDdc(), 0);  // the channels were restarted at the new rate
  m()->SetTunedChannel(1);
  EXPECT_EQ(ev.Events("TunedChannelChanged").back().a, 1);
  EXPECT_TRUE(m()->SetPower(FALSE));
  EXPECT_EQ(ev.Events("PowerChanged").back().a, 0);
  EXPECT_EQ(h_.settings()->GetPowerOn(), 0);
}

TEST_F(ManagerRunning, CallbacksRefuseWhatIsNotTheirs) {
  StartWithChannel32();
  EventRecorder& ev = h_.events();
  std::vector<float> samples(3200, 0.25f);
  m()->AudioStreamCallback(nullptr, 1000, 1, samples.data(), 3200);  // no such DDC
  m()->AudioStreamCallback(nullptr, 0xFFFFFFFFu, 1, samples.data(), 3200);
  std::vector<int16_t> snapshot(131072, 100);
  VORLIK_ACTIVITY activity{};
  activity.Snapshot = snapshot.data();
  activity.SnapshotLength = 4096;  // shorter than the spectrum
  m()->StopAllDdcs();
  ev.Clear();
  m()->ChannelActivityCallback(nullptr, activity.Level, &activity, 0);
  EXPECT_EQ(ev.Count("ChannelActivity"), 1u);
  EXPECT_EQ(ev.Count("AdcSpectrum"), 0u);
  activity.SnapshotLength = 131072;
  m()->ChannelActivityCallback(nullptr, activity.Level, &activity, 0);
  EXPECT_EQ(ev.Count("AdcSpectrum"), 1u);
}

TEST_F(ManagerRunning, TimersKilledFromTheGuiThreadStop) {
  StartWithChannel32();
  EventRecorder& ev = h_.events();
  EXPECT_NE(m()->GetTimerId(kTimerConnected), 0u);
  m()->SetStreamsConfigManual(FALSE);
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("StreamsConfigTick") > 0; }, 30000));
  EXPECT_EQ(ev.Events("StreamsConfigTick")[0].thread, m()->GetThreadId());
  m()->SetStreamsConfigManual(TRUE);  // from the GUI thread
  const size_t ticks = ev.Count("StreamsConfigTick");
  h_.Pump(1500);
  EXPECT_EQ(ev.Count("StreamsConfigTick"), ticks);
  EXPECT_EQ(ev.Count("StreamsConfigManualChanged"), 2u);
  // Power off from the GUI thread stops the device-state polling as well.
  EXPECT_NE(m()->GetTimerId(kTimerDeviceState), 0u);
  ASSERT_TRUE(m()->SetPower(FALSE));
  EXPECT_TRUE(h_.PumpUntil([&] { return m()->GetTimerId(kTimerDeviceState) == 0; }, 30000));
}

TEST(ManagerServerConfig, OnlyAKnownFormatChangeIsStored) {
  ManagerHarness h;
  h.CreateManager();
  ServerConfig* stored = h.settings()->GetServerConfig();  // port 5000, PCMU compressed
  struct Case {
    uint16_t port;
    uint8_t compressed, payload;
    uint16_t code;
    BOOL changed;
    uint16_t storedPort;
  } cases[] = {
      {6000, 1, 0, 0, TRUE, 6000},   // same format, another port: the port alone is kept
      {6001, 1, 3, 5, FALSE, 6000},  // unknown compressed format: refused
      {6002, 1, 8, 0, TRUE, 6002},   // PCMA: stored whole
      {6003, 0, 99, 0, TRUE, 6003},  // linear PCM needs no table entry
  };
  for (const Case& c : cases) {
    ServerConfig record = *stored;
    record.port = c.port;
    record.compressed = c.compressed;
    record.format.payloadType = c.payload;
    std::strcpy(record.format.name, "x");
    BOOL changed = 2;
    EXPECT_EQ(h.manager()->ApplyServerConfig(&changed, &record), c.code) << c.port;
    EXPECT_EQ(changed, c.changed) << c.port;
    EXPECT_EQ(stored->port, c.storedPort) << c.port;
    if (c.code == 5) {  // the refused record gets the stored format back
      EXPECT_EQ(record.format.payloadType, stored->format.payloadType);
      EXPECT_EQ(record.compressed, stored->compressed);
      EXPECT_STREQ(record.format.name, stored->format.name);
    } else {
      EXPECT_EQ(record.format.name[0], 0) << c.port;  // the name never identifies a format
    }
  }
}

// A new password alone takes effect: the digest is stored even though the format is the same.
TEST(ManagerServerConfig, PasswordChangeAloneIsStored) {
  ManagerHarness h;
  h.CreateManager();
  ServerConfig* stored = h.settings()->GetServerConfig();
  ServerConfig record = *stored;
  ASSERT_TRUE(HashServerPassword(record.passwordDigest, 20, "another password"));
  BOOL changed = FALSE;
  EXPECT_EQ(h.manager()->ApplyServerConfig(&changed, &record), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(std::memcmp(stored->passwordDigest, record.passwordDigest, 20), 0);
  changed = TRUE;
  EXPECT_EQ(h.manager()->ApplyServerConfig(&changed, &record), 0);
  EXPECT_FALSE(changed);  // nothing new
}

TEST(ManagerThread, WithoutAnOpenReceiverNoConnectedCheckRuns) {
  ManagerHarness h;
  h.CreateManager();
  ASSERT_TRUE(h.manager()->Init());
  HANDLE thread = nullptr;
  ASSERT_TRUE(h.manager()->StartThread(&thread));
  // The thread sets its timers as it takes its requests; a connected check would have been
  // requested before them.
  EXPECT_TRUE(h.PumpUntil([&] {
    return h.manager()->GetTimerId(kTimerSignalLevel) != 0 && h.manager()->GetTimerId(kTimerPreRecord) != 0;
  }, 30000));
  h.Pump(120);
  EXPECT_EQ(h.manager()->GetTimerId(kTimerConnected), 0u);
  EXPECT_EQ(h.manager()->GetTimerId(kTimerStreamsTick), 0u);  // manual by default
  h.manager()->StopThread();
  EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

// A rate the receiver refuses: FALSE with its error and no event, and the channels stopped for
// the change run on at the rate they had. A rate taken whose channels do not start again is no
// success either.
TEST_F(ManagerRunning, RefusedRateLeavesTheChannelsRunning) {
  StartWithChannel32("app_test_unplug.dll");
  EventRecorder& ev = h_.events();
  auto proxy = [](const char* name) {
    return reinterpret_cast<void (*)(BOOL)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("app_test_unplug.dll"), name)));
  };
  auto refuse = proxy("RefuseRateChange");
  auto refuseStart = proxy("RefuseDdcStart");
  ASSERT_NE(refuse, nullptr);
  ASSERT_NE(refuseStart, nullptr);
  const uint32_t index = m()->GetSampleRateIndex();
  refuse(TRUE);
  ev.Clear();
  EXPECT_FALSE(m()->SetAudioSampleRate(index == 0 ? 1 : 0, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  refuse(FALSE);
  EXPECT_EQ(ev.Count("AudioSampleRateChanged"), 0u);
  EXPECT_EQ(m()->GetSampleRateIndex(), index);
  const size_t spectra = ev.Count("AudioSpectrum"), activity = ev.Count("ChannelActivity");
  EXPECT_TRUE(h_.PumpUntil([&] {
    return ev.Count("AudioSpectrum") > spectra + 5 && ev.Count("ChannelActivity") > activity + 5;
  }, 30000));
  EXPECT_EQ(m()->GetAudioRate(), Manager::SampleRateFromIndex(index));

  refuseStart(TRUE);
  EXPECT_FALSE(m()->SetAudioSampleRate(index == 0 ? 1 : 0, FALSE));
  refuseStart(FALSE);
  EXPECT_EQ(ev.Count("AudioSampleRateChanged"), 0u);
}

// A row whose DDC the receiver refuses to start is not stored as active: the same table applied
// again tries again and answers what happened, and applies once the receiver takes it.
TEST_F(ManagerRunning, RefusedDdcStartIsNotStoredAsApplied) {
  StartWithChannel32("app_test_unplug.dll");
  auto refuseStart = reinterpret_cast<void (*)(BOOL)>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("app_test_unplug.dll"), "RefuseDdcStart")));
  ASSERT_NE(refuseStart, nullptr);
  StreamsConfigTable* rows = NewDefaultStreamsTable(false);
  rows->items[31].active = 1;
  rows->items[4].active = 1;
  rows->items[4].streamEnabled = 1;
  BOOL changed = FALSE;
  refuseStart(TRUE);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(m()->ApplyStreamsConfig(&changed, rows), kApplyRowFailed) << "attempt " << attempt;
    EXPECT_EQ(h_.settings()->GetStreamsConfig()->items[4].active, 0) << "attempt " << attempt;
    EXPECT_EQ(m()->FindDdcOfChannel(4), -1) << "attempt " << attempt;
  }
  EXPECT_GE(m()->FindDdcOfChannel(31), 0) << "the running channel keeps its DDC";
  EXPECT_EQ(h_.settings()->GetStreamsConfig()->items[4].streamEnabled, 1) << "the rest of the row is kept";
  refuseStart(FALSE);
  EXPECT_EQ(m()->ApplyStreamsConfig(&changed, rows), kApplyDone);
  EXPECT_EQ(h_.settings()->GetStreamsConfig()->items[4].active, 1);
  const int32_t ddc = m()->FindDdcOfChannel(4);
  ASSERT_GE(ddc, 0);
  EXPECT_FALSE(m()->GetDevice()->StartDDC(uint32_t(ddc), kDdcBlockLength));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY)) << "the DDC runs";
  FreeListMessage(&rows);
}

TEST_F(ManagerRunning, UnpluggedReceiverIsReportedOnce) {
  StartWithChannel32("app_test_unplug.dll");
  EventRecorder& ev = h_.events();
  h_.Pump(600);
  EXPECT_EQ(ev.Count("ReceiverDisconnected"), 0u);
  auto unplug = reinterpret_cast<void (*)()>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("app_test_unplug.dll"), "Unplug")));
  ASSERT_NE(unplug, nullptr);
  unplug();
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("ReceiverDisconnected") > 0; }, 30000));
  h_.Pump(1100);
  ASSERT_EQ(ev.Count("ReceiverDisconnected"), 1u);
  EXPECT_EQ(ev.Events("ReceiverDisconnected")[0].thread, m()->GetThreadId());
  const std::vector<std::string> log = h_.LogLines();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("} Receiver disconnected.\r\n") != std::string::npos;
  }));
}

// At the disconnect the recording is closed whole before the event reports it, so the file on
// disk is complete while the window's notice waits for the operator.
TEST_F(ManagerRunning, DisconnectClosesTheRecordingBeforeItIsReported) {
  StartWithChannel32("app_test_unplug.dll");
  EventRecorder& ev = h_.events();
  AppSettings* s = h_.settings();
  s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  s->SetRecFileInsertChnlOn(0);
  struct Probe {
    void Seen(Manager* m) {
      bytes = ClosedWavDataBytes(path);
      stopped = m->GetFileHandler()->IsStopped();
      seen = true;
    }
    std::string path;
    std::atomic<int64_t> bytes{-2};
    std::atomic<bool> stopped{false}, seen{false};
  } probe;
  probe.path = CapturePath("disconnected.wav");
  ASSERT_TRUE(m()->StartRecording(std::wstring(probe.path.begin(), probe.path.end()).c_str()));
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("RecordingProgress") > 3; }, 10000));
  m()->OnReceiverDisconnected.Bind<Probe, &Probe::Seen>(&probe);
  auto unplug = reinterpret_cast<void (*)()>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("app_test_unplug.dll"), "Unplug")));
  ASSERT_NE(unplug, nullptr);
  unplug();
  ASSERT_TRUE(h_.PumpUntil([&] { return probe.seen.load(); }, 30000));
  EXPECT_TRUE(probe.stopped);
  EXPECT_GT(probe.bytes, 0) << "the file on disk is complete when the disconnect is reported";
  EXPECT_TRUE(h_.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
}

// Run alone with a HOME whose default ALSA device cannot be opened.
TEST(NoSoundDevice, ReceiverRunsWithoutTheSoundCard) {
  ManagerHarness h;
  h.CreateManager();
  ASSERT_TRUE(h.manager()->Init());
  ASSERT_TRUE(h.manager()->OpenReceiver(-1));
  h.manager()->SetActiveChannelLimit(h.manager()->GetDdcCount());
  // Without a virtual sound card a stored VscOn is switched off when a receiver is opened.
  EXPECT_FALSE(h.manager()->GetSecondaryOutput()->IsDeviceFound());
  h.settings()->SetVscOn(1);
  h.settings()->Save(nullptr);
  ASSERT_TRUE(h.manager()->OpenReceiver(-1));
  EXPECT_EQ(h.settings()->GetVscOn(), 0);
  h.settings()->GetStreamsConfig()->items[31].active = 1;
  h.settings()->SetTunedChnl(32);
  ASSERT_TRUE(h.manager()->StartServices()) << GetLastError();
  EXPECT_FALSE(h.manager()->IsPrimaryOutputAvailable());
  EXPECT_TRUE(h.PumpUntil([&] { return h.events().Count("AudioSpectrum") > 3; }, 30000));
  const std::vector<std::string> log = h.LogLines();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.find("Sound card output unavailable") != std::string::npos;
  }));
}

}  // namespace
