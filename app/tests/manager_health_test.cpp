// Receiver health and the built-in test: temperatures read through the unplug proxy's injected
// device state, the over-temperature power-off, the test's three steps on the simulated
// receiver, and the measurement and pass rule on synthetic spectra.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "manager/file_handler.h"
#include "manager_harness.h"
#include "sound_support.h"

namespace {

using InjectFn = void (*)(const VORLIK_DEVICE_STATE*);
using ToneFn = void (*)(const double*);

class ManagerHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.CreateManager();
    m()->SetLibraryNames("app_test_unplug.dll", "olkdsp.dll");
    ASSERT_TRUE(m()->Init()) << GetLastError();
    ASSERT_TRUE(m()->OpenReceiver(-1)) << GetLastError();
    m()->SetActiveChannelLimit(m()->GetDdcCount());
    h_.settings()->GetStreamsConfig()->items[31].active = 1;
    ASSERT_TRUE(m()->StartServices()) << GetLastError();
    inject_ = reinterpret_cast<InjectFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("app_test_unplug.dll"), "InjectDeviceState")));
    ASSERT_NE(inject_, nullptr);
  }
  void TearDown() override {
    if (inject_) inject_(nullptr);
    if (ToneFn tone = Tone()) tone(nullptr);
    h_.DestroyManager();
  }
  void Inject(uint32_t flags, int32_t t0, int32_t t1, int32_t t2) {
    VORLIK_DEVICE_STATE s{};
    s.Flags = flags;
    s.Temperature[0] = t0;
    s.Temperature[1] = t1;
    s.Temperature[2] = t2;
    inject_(&s);
  }
  static ToneFn Tone() {
    return reinterpret_cast<ToneFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("app_test_unplug.dll"), "InjectTestTone")));
  }
  // The level (dB) the test measures for a tone of this amplitude, with the test switch on.
  double CalibrateTone(double amplitude, double* frequency) {
    const double a[3] = {amplitude, amplitude, amplitude};
    Tone()(a);
    m()->UpdateSpectrumCompensation();
    EXPECT_TRUE(m()->GetDevice()->SetBuiltInTest(TRUE));
    EventRecorder& ev = h_.events();
    const size_t spectra = ev.Count("AdcSpectrum");
    EXPECT_TRUE(h_.PumpUntil([&] { return ev.Count("AdcSpectrum") > spectra + 3; }, 30000));
    double level = 0;
    m()->LockData();
    MeasureTestSignal(m()->GetAdcSpectrum()->GetMeanValues(), m()->GetAdcSpectrum()->GetBinCount(),
                      frequency, &level);
    m()->UnlockData();
    EXPECT_TRUE(m()->GetDevice()->SetBuiltInTest(FALSE));
    return level;
  }
  // Runs the whole test with the tone at these levels in steps 1, 2 and 3; the passed bits.
  uint8_t RunWithLevels(const double levels[3], double amplitude0, double level0) {
    double a[3];
    for (int i = 0; i < 3; ++i) a[i] = amplitude0 * std::pow(10.0, (levels[i] - level0) / 20.0);
    Tone()(a);
    EventRecorder& ev = h_.events();
    const size_t done = ev.Count("BuiltInTestDone");
    EXPECT_TRUE(m()->StartBuiltInTest());
    EXPECT_TRUE(h_.PumpUntil([&] { return ev.Count("BuiltInTestDone") > done; }, 30000));
    return h_.settings()->GetBitInfo()->passed;
  }

  Manager* m() { return h_.manager(); }
  ManagerHarness h_;
  InjectFn inject_ = nullptr;
};

TEST_F(ManagerHealth, TemperaturesReadyOnlyWhenAllThreeReadAtLeast35) {
  struct Case {
    int32_t t[3];
    BOOL ready;
  } cases[] = {
      {{35, 36, 40}, TRUE},      {{35, 35, 34}, FALSE},     {{-16384, 40, 40}, FALSE},
      {{40, 40, -16384}, FALSE}, {{34, 90, 90}, FALSE},     {{35, 35, 35}, TRUE},
  };
  for (const Case& c : cases) {
    Inject(0, c.t[0], c.t[1], c.t[2]);
    m()->CheckDeviceState();
    EXPECT_EQ(m()->AreTemperaturesReady(), c.ready) << c.t[0] << " " << c.t[1] << " " << c.t[2];
  }
}

TEST_F(ManagerHealth, OverTemperaturePowersOffOnceAndReportsIt) {
  EventRecorder& ev = h_.events();
  ev.Clear();
  Inject(VORLIK_STATE_HEALTH_FAULT, 80, 80, 80);
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("OverTemperature") > 0; }, 30000));
  h_.Pump(2500);  // further polls would come every second while powered
  EXPECT_EQ(ev.Count("OverTemperature"), 1u);
  const auto power = ev.Events("PowerChanged");
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0].a, 0);
  EXPECT_EQ(power[0].thread, GetCurrentThreadId());  // the power-off ran on the GUI thread
  BOOL on = TRUE;
  ASSERT_TRUE(m()->GetDevice()->GetPower(&on));
  EXPECT_FALSE(on);
  EXPECT_EQ(h_.settings()->GetPowerOn(), 0);
}

// Over-temperature during a recording: the power-off closes the file whole and reports it.
TEST_F(ManagerHealth, OverTemperatureEndsARecordingWhole) {
  EventRecorder& ev = h_.events();
  h_.settings()->SetTunedChnl(32);
  h_.settings()->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  h_.settings()->SetRecFileInsertChnlOn(0);
  const char* dir = std::getenv("APP_CAPTURE_DIR");
  const std::string path = std::string("Z:") + (dir ? dir : "/tmp") + "/over_temperature.wav";
  ASSERT_TRUE(m()->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  // A second of audio taken, however long a loaded machine takes for it.
  ASSERT_TRUE(h_.PumpUntil([&] { return m()->GetFileHandler()->GetWriter()->GetDuration() >= 10000000; }, 30000));
  ev.Clear();
  Inject(VORLIK_STATE_HEALTH_FAULT, 80, 80, 80);
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("OverTemperature") > 0; }, 30000));
  ASSERT_EQ(ev.Count("PowerChanged"), 1u);
  EXPECT_EQ(ev.Events("PowerChanged")[0].a, 0);
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
  EXPECT_FALSE(m()->GetFileHandler()->IsRecording());
  TOlkWaveSegmentInfo info{};
  ASSERT_TRUE(m()->GetFileHandler()->GetFileInfo(&info));
  EXPECT_GE(info.duration, 8000000u);
}

// Over-temperature while the overwrite question of a starting recording waits (the box's own
// message loop runs the power-off): when the operator then answers yes, no recording starts on
// the switched-off receiver, the earlier file is left as it was and the start ends without an
// error of its own; the receiver powers on again afterwards, and a recording then works.
TEST_F(ManagerHealth, OverTemperatureWhileTheOverwriteQuestionWaits) {
  Watchdog watchdog(60000);
  EventRecorder& ev = h_.events();
  AppSettings* s = h_.settings();
  s->SetTunedChnl(32);
  s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_ASK);
  s->SetRecFileInsertChnlOn(0);
  const std::string path = CapturePath("asked_when_hot.wav");
  const std::string earlier = "an earlier recording";
  {
    std::ofstream existing(path, std::ios::binary);
    existing << earlier;
  }
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("AudioSpectrum") > 3; }, 30000));
  struct Operator {
    void Ask(Manager*, BOOL* answer) {
      ++asked;
      hot = whileAsked();
      *answer = TRUE;
    }
    std::function<bool()> whileAsked;
    int asked = 0;
    bool hot = false;
  } op;
  op.whileAsked = [&] {
    Inject(VORLIK_STATE_HEALTH_FAULT, 80, 80, 80);
    // The box's message loop, while the Manager thread's next poll reports the fault.
    return h_.PumpUntil([&] { return ev.Count("OverTemperature") > 0; }, 30000);
  };
  m()->OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
  ev.Clear();
  EXPECT_FALSE(m()->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  ASSERT_EQ(op.asked, 1);
  ASSERT_TRUE(op.hot);
  FileHandler* files = m()->GetFileHandler();
  EXPECT_FALSE(files->IsRecording());
  EXPECT_TRUE(files->IsStopped());
  EXPECT_TRUE(h_.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  EXPECT_EQ(ev.Count("RecordingStarted"), 0u);
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
  EXPECT_EQ(files->GetRecordingErrorState(), 0u);
  {
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), earlier);
  }
  BOOL on = TRUE;
  ASSERT_TRUE(m()->GetDevice()->GetPower(&on));
  EXPECT_FALSE(on);

  // Cooled down: power on works, the channels run again, and a recording starts and ends whole.
  inject_(nullptr);
  ev.Clear();
  EXPECT_TRUE(m()->SetPower(TRUE)) << GetLastError();
  ASSERT_EQ(ev.Count("PowerChanged"), 1u);
  EXPECT_EQ(ev.Events("PowerChanged")[0].a, 1);
  EXPECT_GE(m()->GetTunedDdc(), 0);
  EXPECT_TRUE(h_.PumpUntil([&] { return ev.Count("AudioSpectrum") > 5; }, 30000));
  s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  ASSERT_TRUE(m()->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  EXPECT_TRUE(files->IsRecording());
  // A second of audio taken, however long a loaded machine takes for it.
  EXPECT_TRUE(h_.PumpUntil([&] { return files->GetWriter()->GetDuration() >= 10000000; }, 30000));
  files->Stop(TRUE);
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
  TOlkWaveSegmentInfo info{};
  ASSERT_TRUE(files->GetFileInfo(&info));
  EXPECT_GE(info.duration, 8000000u);
}

// The application's exit while the Manager thread waits inside its over-temperature report to
// the GUI thread: the exit answers it on its way and ends; a Manager on its way out warns of
// nothing.
HANDLE g_reportSent = nullptr;
Manager* g_exiting = nullptr;

TEST_F(ManagerHealth, ExitAnswersTheHealthReportThatWaitsForTheGuiThread) {
  Watchdog watchdog(60000);
  g_reportSent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_exiting = m();
  // The report goes out once the exit has told the Manager thread to end, so that it waits for
  // the GUI thread while that thread waits for the Manager thread.
  Manager::SetSendToSelfHook([](UINT message, WPARAM) {
    if (message != kMsgOverTemperature) return;
    SetEvent(g_reportSent);
    while (g_exiting->GetThreadId() != 0) Sleep(1);
  });
  Inject(VORLIK_STATE_HEALTH_FAULT, 80, 80, 80);
  // Nothing pumps here: the Manager thread's report waits for this thread.
  const DWORD reached = WaitForSingleObject(g_reportSent, 10000);
  if (reached == WAIT_OBJECT_0) {
    h_.DestroyManager();
    inject_ = nullptr;  // gone with the library
  }
  Manager::SetSendToSelfHook(nullptr);
  CloseHandle(g_reportSent);
  ASSERT_EQ(reached, WAIT_OBJECT_0);
  EXPECT_EQ(h_.manager(), nullptr);
  EXPECT_EQ(h_.events().Count("OverTemperature"), 0u);
}

// The three steps on the simulated receiver: 1.5 s each, results stored, the receiver's
// attenuator, preamplifier and test switch restored.
TEST_F(ManagerHealth, BuiltInTestRunsItsThreeStepsAndRestoresTheReceiver) {
  ASSERT_TRUE(m()->SetPreamplifier(TRUE));
  BitInfo* info = h_.settings()->GetBitInfo();
  info->passed = 7;  // an earlier test's bits are cleared by the new one
  EventRecorder& ev = h_.events();
  ev.Clear();
  // Timed on the counter: the tick count is Wine's server's and may lag it on a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m()->StartBuiltInTest());
  EXPECT_EQ(m()->GetBuiltInTestStep(), 1);
  ASSERT_TRUE(h_.PumpUntil([&] { return ev.Count("BuiltInTestDone") > 0; }, 30000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 4400);
  // How long it ran on the Manager thread's own clock: its 50-ms level timer, whose ticks a
  // starved thread skips just as it delays the test's steps.
  const size_t ticks = ev.Count("SignalLevel");
  EXPECT_LE(ticks * 50, 7000u) << took << " ms on this thread's clock";
  EXPECT_FALSE(m()->IsBuiltInTestRunning());

  std::vector<double> attenuators;
  for (const RecordedEvent& e : ev.Events("AttenuatorChanged")) attenuators.push_back(e.a);
  EXPECT_EQ(attenuators, (std::vector<double>{0, 21, 0, 0}));
  UINT32 db = 99;
  BOOL preamp = FALSE, test = TRUE;
  ASSERT_TRUE(m()->GetDevice()->GetAttenuator(&db));
  ASSERT_TRUE(m()->GetDevice()->GetPreamplifier(&preamp));
  ASSERT_TRUE(m()->GetDevice()->GetBuiltInTest(&test));
  EXPECT_EQ(db, 0u);
  EXPECT_TRUE(preamp);
  EXPECT_FALSE(test);

  // Step 1 recorded when, where and how strong; the simulated receiver has no test signal, so
  // what it measured is its noise, which fails every step.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t now64 = uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
  EXPECT_GT(info->testTime, now64 - 10ull * 10000000ull);
  EXPECT_LE(info->testTime, now64);
  EXPECT_GE(info->frequency, 147000000u);
  EXPECT_LE(info->frequency, 157000000u);
  EXPECT_LT(info->level, -40.0f);
  EXPECT_EQ(info->passed, 0);
}

// The receiver's test signal played by the proxy: at the nominal level every step passes, and a
// table of levels per step gives each step's verdict.
TEST_F(ManagerHealth, InjectedTestSignalPassesAndFailsPerStep) {
  ASSERT_NE(Tone(), nullptr);
  const double amplitude0 = 1000;
  double frequency = 0;
  const double level0 = CalibrateTone(amplitude0, &frequency);
  EXPECT_NEAR(frequency, 152000000.0, 2000.0);
  ASSERT_GT(level0, -70.0);  // the tone stands far above the simulated receiver's noise

  const double nominal[3] = {-34, -34, -34};
  EXPECT_EQ(RunWithLevels(nominal, amplitude0, level0), 7);
  const BitInfo* info = h_.settings()->GetBitInfo();
  EXPECT_NEAR(info->level, -34.0, 0.3);
  EXPECT_NEAR(double(info->frequency), frequency, 2000.0);

  // Each step once inside and once outside its window (3 dB around -34 dB).
  struct Case {
    double levels[3];
    uint8_t passed;
  } cases[] = {
      {{-37.5, -36.5, -30.5}, 2},  // below, inside, above
      {{-31.5, -30.5, -37.6}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RunWithLevels(c.levels, amplitude0, level0), c.passed)
        << c.levels[0] << " " << c.levels[1] << " " << c.levels[2];
}

TEST(BuiltInTestMeasure, PassRuleAtTheToleranceEdges) {
  struct Case {
    float level;
    bool pass;
  } cases[] = {{-34.0f, true}, {-37.0f, true}, {-37.1f, false}, {-31.0f, true},
               {-30.9f, false}, {-60.0f, false}, {NAN, false}};
  for (const Case& c : cases) EXPECT_EQ(TestLevelPasses(c.level), c.pass) << c.level;
}

TEST(BuiltInTestMeasure, StrongestBinOfTheBandWithItsNeighbours) {
  const uint32_t bins = 65536;  // 100 MHz over 65536 bins
  const double hz = 100000000.0 / bins;
  const uint32_t lo = uint32_t(std::lround(47000000.0 / hz));
  std::vector<float> spectrum(bins, -120.0f);
  spectrum[100] = -10.0f;  // outside the band: ignored
  double frequency = 0, level = 0;

  // A tone in the band: three bins of -40 dB sum to -40 + 10 log10(3).
  const uint32_t k = lo + 3000;
  spectrum[k - 1] = spectrum[k] = spectrum[k + 1] = -40.0f;
  spectrum[k] = -39.0f;
  ASSERT_TRUE(MeasureTestSignal(spectrum.data(), bins, &frequency, &level));
  EXPECT_NEAR(level, 10 * std::log10(2 * std::pow(10.0, -4.0) + std::pow(10.0, -3.9)), 1e-4);
  EXPECT_EQ(frequency, std::trunc(std::round(k * hz)) + 100000000.0);

  // The first of equal maxima wins; at the band's first bin the frequency is about 147 MHz.
  std::fill(spectrum.begin(), spectrum.end(), -120.0f);
  spectrum[lo] = spectrum[lo + 50] = -20.0f;
  ASSERT_TRUE(MeasureTestSignal(spectrum.data(), bins, &frequency, &level));
  EXPECT_NEAR(frequency, 147000000.0, hz);
}

}  // namespace

namespace {

// The Manager on the simulated USB receiver through the real driver on the simulated kernel
// (hwsim\VORLIKAPI.dll), with the receiver's fault knobs. Run in a process of its own: the
// simulated kernel's threads stay until the process ends.
class ManagerOnDriver : public ::testing::Test {
 protected:
  using KnobFn = int (*)(const char*, unsigned);
  void SetUp() override {
    library_ = LoadLibraryA("hwsim\\VORLIKAPI.dll");
    ASSERT_NE(library_, nullptr);
    knob_ = reinterpret_cast<KnobFn>(reinterpret_cast<void*>(GetProcAddress(library_, "hwsim_knob")));
    ASSERT_NE(knob_, nullptr);
    h_.CreateManager();
    m()->SetLibraryNames("hwsim\\VORLIKAPI.dll", "olkdsp.dll");
    ASSERT_TRUE(m()->Init()) << GetLastError();
    ASSERT_TRUE(m()->EnumerateReceivers());
    for (uint32_t i = 0; i < m()->GetReceivers().Count(); ++i) {
      const std::string serial = m()->GetReceivers()[i]->SerialNumber;
      if (serial == "25A11001") usb_ = int32_t(i);
      if (serial == "25B21002") pcie_ = int32_t(i);
    }
    ASSERT_GE(usb_, 0);
    ASSERT_GE(pcie_, 0);
    ASSERT_TRUE(m()->OpenReceiver(usb_)) << GetLastError();
    m()->SetActiveChannelLimit(m()->GetDdcCount());
    AppSettings* s = h_.settings();
    for (uint32_t i = 24; i < 32; ++i) s->GetStreamsConfig()->items[i].active = 1;
    s->SetTunedChnl(32);
    s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
    s->SetRecFileInsertChnlOn(0);
    ASSERT_TRUE(m()->StartServices()) << GetLastError();
  }
  void TearDown() override {
    h_.DestroyManager();
    if (knob_) {
      knob_("unplug", 0);  // a receiver pulled by the test is plugged in again
      knob_("temperatures", 41);
      knob_("fail_status", 0);
      knob_("health_period_ms", 2000);
    }
    if (library_) FreeLibrary(library_);
  }
  Manager* m() { return h_.manager(); }
  // Pumps until done() holds. The test's watchdog is the only bound: on a loaded machine the
  // simulated driver has taken from a fraction of a second to tens of seconds for a step.
  bool PumpUntil(const std::function<bool()>& done) { return h_.PumpUntil(done, INFINITE); }
  // The receiver was switched off once: one power change, to off, PowerOn 0 stored, the
  // receiver off.
  void ExpectSwitchedOffOnce() {
    const auto power = h_.events().Events("PowerChanged");
    EXPECT_EQ(power.size(), 1u);
    for (const RecordedEvent& e : power) EXPECT_EQ(e.a, 0);
    EXPECT_EQ(h_.settings()->GetPowerOn(), 0);
    BOOL on = TRUE;
    ASSERT_TRUE(m()->GetDevice()->GetPower(&on));
    EXPECT_FALSE(on);
  }
  ManagerHarness h_;
  HMODULE library_ = nullptr;
  KnobFn knob_ = nullptr;
  // Switches the receiver on, then has the driver switch it off; returns once a check has found
  // it off while connected (the Manager thread held there when holdFinding). Needs LookSeams.
  void SwitchOnThenOffUntilFound(bool holdFinding);
  int32_t usb_ = -1;   // the simulated USB receiver, the one with the fault knobs
  int32_t pcie_ = -1;  // the simulated PCI Express card
};

// The driver's health monitor switches the receiver off (15 hot readings, or at once when the
// status request fails); the Manager powers off, closes the recording whole and warns once for
// the over-temperature.
TEST_F(ManagerOnDriver, ReceiverSwitchedOffByTheDriverIsPoweredOffWithTheRecordingClosed) {
  Watchdog watchdog(240000);
  struct Case {
    const char* name;
    const char* knob;
    unsigned value;
    size_t warnings;
  } cases[] = {
      {"over temperature", "temperatures", 80, 1},
      {"failed status request", "fail_status", 1, 0},
  };
  EventRecorder& ev = h_.events();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m()->SetPower(TRUE)) << GetLastError();
    ASSERT_EQ(h_.settings()->GetPowerOn(), 1);
    const std::string path = CapturePath((std::string("driver_off_") + c.knob + ".wav").c_str());
    ev.Clear();  // the case before left its recording's progress
    ASSERT_TRUE(m()->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
    // Until the writer has taken audio of this recording (its first progress names none).
    PumpUntil([&] {
      const auto progress = ev.Events("RecordingProgress");
      return !progress.empty() && progress.back().a > 0;
    });
    ev.Clear();
    // Read often from the next reading on, so that the count runs out in a fraction of a second.
    ASSERT_EQ(knob_("health_period_ms", 20), 1);
    ASSERT_EQ(knob_(c.knob, c.value), 1);
    PumpUntil([&] { return ev.Count("PowerChanged") > 0 && ev.Count("FileStopped") > 0; });
    h_.Pump(2500);  // further polls come every second while the Manager thinks it is powered
    EXPECT_EQ(ev.Count("OverTemperature"), c.warnings);
    ExpectSwitchedOffOnce();
    EXPECT_TRUE(m()->GetFileHandler()->IsStopped());
    EXPECT_EQ(ev.Count("RecordingError"), 0u);
    EXPECT_GT(ClosedWavDataBytes(path), 0) << "the recording is closed whole";
    knob_(c.knob, c.knob == std::string("temperatures") ? 41 : 0);
    knob_("health_period_ms", 2000);
  }
}

// Unplugging a powered receiver during a recording: the driver takes it to level 0 on its way
// out and the library follows, but a receiver that is gone is a disconnect, not a switch-off.
// One disconnect, the recording closed whole, no power-off, and PowerOn stays 1, so that the
// settings saved on the way out start the next run with the receiver on. A device-state check
// that comes after the disconnect (as the thread's timer may) finds nothing to do either.
TEST_F(ManagerOnDriver, AnUnpluggedReceiverIsDisconnectedAndKeepsItsPowerSetting) {
  Watchdog watchdog(120000);
  EventRecorder& ev = h_.events();
  ASSERT_TRUE(m()->SetPower(TRUE)) << GetLastError();
  const std::string path = CapturePath("driver_unplugged.wav");
  ASSERT_TRUE(m()->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  PumpUntil([&] { return ev.Count("RecordingProgress") > 3; });
  ev.Clear();
  ASSERT_EQ(knob_("unplug", 1), 1);
  PumpUntil([&] { return ev.Count("ReceiverDisconnected") > 0; });
  BOOL on = TRUE;
  ASSERT_TRUE(m()->GetDevice()->GetPower(&on));
  EXPECT_FALSE(on) << "the library follows the driver of a pulled receiver to level 0";
  m()->CheckDeviceState();
  h_.Pump(2500);  // the thread's own checks came every second while it thought the receiver on
  EXPECT_EQ(ev.Count("ReceiverDisconnected"), 1u);
  EXPECT_EQ(ev.Count("PowerChanged"), 0u);
  EXPECT_EQ(ev.Count("OverTemperature"), 0u);
  EXPECT_EQ(h_.settings()->GetPowerOn(), 1);
  EXPECT_TRUE(m()->GetFileHandler()->IsStopped());
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
  EXPECT_GT(ClosedWavDataBytes(path), 0) << "the recording is closed whole";
}

// A report that the receiver went off, held on its way while the user switches the receiver
// off and on again, is answered with the receiver on: it does nothing. The report is real (the
// driver switches the receiver off when its status request fails); the seam holds it on the
// Manager thread until the power-off and power-on have passed.
HANDLE g_reportHeld = nullptr;
HANDLE g_releaseReport = nullptr;
std::atomic<int> g_reportsSeen{0};

TEST_F(ManagerOnDriver, AWentOffReportAnsweredAfterAPowerOnLeavesTheReceiverOn) {
  Watchdog watchdog(240000);
  EventRecorder& ev = h_.events();
  ASSERT_TRUE(m()->SetPower(TRUE)) << GetLastError();
  g_reportHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_releaseReport = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_reportsSeen = 0;
  Manager::SetSendToSelfHook([](UINT message, WPARAM) {
    if (message != kMsgOverTemperature || g_reportsSeen++ != 0) return;
    SetEvent(g_reportHeld);
    WaitForSingleObject(g_releaseReport, INFINITE);
  });
  struct Unhook {
    ~Unhook() {
      SetEvent(g_releaseReport);
      Manager::SetSendToSelfHook(nullptr);
      CloseHandle(g_reportHeld);
      CloseHandle(g_releaseReport);
    }
  } unhook;
  ASSERT_EQ(knob_("health_period_ms", 20), 1);
  ASSERT_EQ(knob_("fail_status", 1), 1);
  // Nothing pumps here: the report waits in the seam, not for this thread.
  ASSERT_EQ(WaitForSingleObject(g_reportHeld, INFINITE), WAIT_OBJECT_0);
  knob_("fail_status", 0);
  knob_("health_period_ms", 2000);
  ev.Clear();
  ASSERT_TRUE(m()->SetPower(FALSE)) << GetLastError();
  ASSERT_TRUE(m()->SetPower(TRUE)) << GetLastError();
  ASSERT_EQ(ev.Count("PowerChanged"), 2u);
  const DWORD managerThread = m()->GetThreadId();
  auto checksOnTheManagerThread = [&] {
    size_t n = 0;
    for (const RecordedEvent& e : ev.Events("DeviceState")) n += e.thread == managerThread;
    return n;
  };
  const size_t checks = checksOnTheManagerThread();
  SetEvent(g_releaseReport);
  // The Manager thread checks again only once its report has been answered (or the answer
  // switched the receiver off).
  PumpUntil([&] { return checksOnTheManagerThread() > checks || ev.Count("PowerChanged") > 2; });
  EXPECT_EQ(g_reportsSeen, 1);
  EXPECT_EQ(ev.Count("PowerChanged"), 2u) << "the answer switched the receiver off again";
  EXPECT_EQ(h_.settings()->GetPowerOn(), 1);
  BOOL on = FALSE;
  ASSERT_TRUE(m()->GetDevice()->GetPower(&on));
  EXPECT_TRUE(on);
  EXPECT_GE(m()->GetTunedDdc(), 0);
}

// A receiver found off while still connected is switched off only after a second look. The
// checks are ordered by the check seam: the one after the first stalls the receiver's status
// request (the driver then switches it off) and waits until the receiver reads off, so that
// the next check is the first to find it off while connected, and arms the look.
int (*g_knob)(const char*, unsigned) = nullptr;
Manager* g_checked = nullptr;
enum : int { kIdle, kStallStatus, kFoundOff, kAfterFinding };
std::atomic<int> g_checkStep{kIdle};
std::atomic<int64_t> g_foundAtMs{0};   // when the first check found the receiver off
std::atomic<int> g_checksAfterFinding{0};
std::atomic<bool> g_holdFinding{false};  // the Manager thread waits after the finding
HANDLE g_found = nullptr;                // set after the finding
HANDLE g_releaseFinding = nullptr;
std::atomic<int> g_offReports{0};
std::atomic<int> g_reportsOutsideALook{0};
std::atomic<int64_t> g_reportAtMs{0};
std::atomic<bool> g_inLook{false};
std::atomic<int> g_looksEnded{0};
std::atomic<int64_t> g_pullAtMs{-1};  // after the finding; -1: no pull
HANDLE g_pullLanded = nullptr;        // set once the library sees the receiver gone

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OnDeviceStateCheck() {
  switch (g_checkStep) {
    case kStallStatus: {
      g_knob("health_period_ms", 20);
      g_knob("fail_status", 1);
      IVORLIKDevice* device = g_checked->GetDevice();
      for (BOOL on = TRUE; device->GetPower(&on) && on;) Sleep(1);
      g_checkStep = kFoundOff;
      return;
    }
    case kFoundOff:
      g_foundAtMs = NowMs();
      g_checkStep = kAfterFinding;
      SetEvent(g_found);
      // The look this check asked for is started only once the thread goes on.
      if (g_holdFinding) WaitForSingleObject(g_releaseFinding, INFINITE);
      return;
    case kAfterFinding:
      ++g_checksAfterFinding;
      return;
    default:
      return;
  }
}

void OnWentOffLook(bool ended) {
  g_inLook = !ended;
  if (ended) {
    ++g_looksEnded;
    return;
  }
  // A look that comes after the pull's time waits until the removal has reached the library:
  // how long the system takes to deliver a removal is not what is measured here, only that
  // the look comes after the pull.
  const int64_t pullAt = g_pullAtMs;
  if (pullAt >= 0 && NowMs() - g_foundAtMs >= pullAt) WaitForSingleObject(g_pullLanded, INFINITE);
}

// The seams of the look's tests, installed for one test.
struct LookSeams {
  LookSeams(Manager* manager, int (*knob)(const char*, unsigned)) {
    g_knob = knob;
    g_checked = manager;
    g_checkStep = kIdle;
    g_pullAtMs = -1;
    // Made once and never closed: a seam may still be on its way to a wait when a test ends.
    for (HANDLE* e : {&g_found, &g_releaseFinding, &g_pullLanded})
      if (!*e) *e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Manager::SetSendToSelfHook([](UINT message, WPARAM) {
      if (message != kMsgOverTemperature) return;
      if (g_offReports++ == 0) g_reportAtMs = NowMs();
      if (!g_inLook) ++g_reportsOutsideALook;
    });
    Manager::SetDeviceStateCheckHook(&OnDeviceStateCheck);
    Manager::SetWentOffLookHook(&OnWentOffLook);
  }
  ~LookSeams() {
    g_checkStep = kIdle;
    g_holdFinding = false;
    SetEvent(g_releaseFinding);
    SetEvent(g_pullLanded);
    Manager::SetDeviceStateCheckHook(nullptr);
    Manager::SetWentOffLookHook(nullptr);
    Manager::SetSendToSelfHook(nullptr);
  }
};

void ManagerOnDriver::SwitchOnThenOffUntilFound(bool holdFinding) {
  knob_("fail_status", 0);
  knob_("health_period_ms", 2000);
  ASSERT_TRUE(m()->SetPower(TRUE)) << GetLastError();
  h_.events().Clear();
  g_offReports = 0;
  g_reportsOutsideALook = 0;
  g_looksEnded = 0;
  g_checksAfterFinding = 0;
  g_holdFinding = holdFinding;
  ResetEvent(g_found);
  ResetEvent(g_releaseFinding);
  ResetEvent(g_pullLanded);
  g_checkStep = kStallStatus;
  PumpUntil([] { return WaitForSingleObject(g_found, 0) == WAIT_OBJECT_0; });
}

// The look is at least about a connected-check period after the first finding. A receiver
// that switched itself off while connected is switched off, once; one pulled 300 ms after it
// was found off (it stopped answering before its removal arrived) keeps its power setting.
TEST_F(ManagerOnDriver, AReceiverFoundOffIsSwitchedOffOnlyWhenItIsStillConnectedALookLater) {
  Watchdog watchdog(240000);
  LookSeams seams(m(), knob_);
  struct Case {
    const char* name;
    int64_t pullAtMs;      // after the first finding; -1: not pulled
    int reports;           // went-off reports sent to the GUI thread
    size_t powerChanges;   // each one a power-off
    int powerOn;           // stored for the next start
    size_t disconnects;
  } cases[] = {
      {"switched itself off while connected", -1, 1, 1, 0, 0},
      {"stopped answering, then pulled", 300, 0, 0, 1, 1},  // last: the receiver stays pulled
  };
  EventRecorder& ev = h_.events();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_pullAtMs = c.pullAtMs;
    ASSERT_NO_FATAL_FAILURE(SwitchOnThenOffUntilFound(false));
    if (c.pullAtMs >= 0) {
      // Pulled from this thread while the Manager thread runs on.
      PumpUntil([&] { return NowMs() - g_foundAtMs >= c.pullAtMs; });
      ASSERT_EQ(knob_("unplug", 1), 1);
      PumpUntil([&] {
        BOOL connected = TRUE;
        return !m()->GetDevice()->IsDeviceConnected(&connected) || !connected;
      });
      SetEvent(g_pullLanded);
    }
    PumpUntil([&] {
      return (g_looksEnded > 0 || g_reportsOutsideALook > 0) &&
             ev.Count(c.pullAtMs >= 0 ? "ReceiverDisconnected" : "PowerChanged") > 0;
    });
    h_.Pump(1500);  // a second look would come within this, and a second report
    EXPECT_EQ(g_reportsOutsideALook, 0) << "a report without the look";
    EXPECT_EQ(g_offReports, c.reports);
    if (g_offReports > 0) {
      EXPECT_GE(g_reportAtMs - g_foundAtMs, 450) << "the look came too soon after the finding";
    }
    const auto power = ev.Events("PowerChanged");
    EXPECT_EQ(power.size(), c.powerChanges);
    for (const RecordedEvent& e : power) EXPECT_EQ(e.a, 0);
    EXPECT_EQ(h_.settings()->GetPowerOn(), c.powerOn);
    EXPECT_EQ(ev.Count("ReceiverDisconnected"), c.disconnects);
    EXPECT_EQ(ev.Count("OverTemperature"), 0u);
    BOOL connected = FALSE;
    EXPECT_EQ(m()->GetDevice()->IsDeviceConnected(&connected) && connected, c.pullAtMs < 0);
  }
}

// A look armed for one receiver on one Manager thread ends with them. The finding is held on
// the Manager thread while the thread is restarted or the receiver closed and another one (or
// the same one) opened, before the look's timer starts: no report for the receiver opened
// after, which is off and stored as on until the user's power-on; a later real switch-off is
// reported once.
TEST_F(ManagerOnDriver, ALookEndsWithItsThreadAndItsReceiver) {
  Watchdog watchdog(240000);
  LookSeams seams(m(), knob_);
  enum Change { kRestart, kReopen, kOpenOther };
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"the receiver closed and opened again", kReopen},
      {"the other receiver opened", kOpenOther},
      {"a second start of the services", kRestart},
  };
  EventRecorder& ev = h_.events();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SwitchOnThenOffUntilFound(true));
    g_checkStep = kIdle;
    knob_("fail_status", 0);
    knob_("health_period_ms", 2000);
    if (c.change == kRestart) {
      m()->StopThread();  // the held thread ends once released
      SetEvent(g_releaseFinding);
      ASSERT_TRUE(m()->StartServices()) << GetLastError();
    } else {
      m()->CloseReceiver();
      ASSERT_TRUE(m()->OpenReceiver(c.change == kReopen ? usb_ : pcie_)) << GetLastError();
      ASSERT_EQ(h_.settings()->GetPowerOn(), 1) << "the receiver's stored power setting";
      ev.Clear();
      SetEvent(g_releaseFinding);
      // The look armed before: it finds the receiver opened since unpowered.
      PumpUntil([] { return g_looksEnded > 0; });
      EXPECT_EQ(g_offReports, 0) << "the receiver opened after the finding was reported off";
      EXPECT_EQ(ev.Count("PowerChanged"), 0u);
      EXPECT_EQ(h_.settings()->GetPowerOn(), 1);
      if (c.change == kOpenOther) {
        ASSERT_TRUE(m()->OpenReceiver(usb_)) << GetLastError();
      }
    }
    // A later real switch-off. Where no look comes, the checks go on finding it off.
    ASSERT_NO_FATAL_FAILURE(SwitchOnThenOffUntilFound(false));
    PumpUntil([] {
      return g_looksEnded > 0 || g_reportsOutsideALook > 0 || g_checksAfterFinding >= 3;
    });
    h_.Pump(1500);  // a second look would come within this, and a second report
    EXPECT_EQ(g_reportsOutsideALook, 0) << "a report without the look";
    EXPECT_EQ(g_offReports, 1) << g_checksAfterFinding << " checks after the finding";
    ExpectSwitchedOffOnce();
  }
}

// A health report held on its way to the GUI thread (the Manager thread waits in the send seam)
// while the receiver is closed and opened again, the other receiver is opened, or the user
// switches it off and on, belongs to the receiver session it was found in: the receiver open
// when it is answered keeps its power and its stored setting, and no warning comes. Answered in
// its own session, it switches the receiver off once.
std::atomic<WPARAM> g_heldKind{0};
std::atomic<int> g_reportsOfTheKind{0};
std::atomic<int> g_reportsAnswered{0};  // on the GUI thread, each one counted once it returned

LRESULT CALLBACK CountAnsweredReports(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION && reinterpret_cast<const CWPRETSTRUCT*>(lParam)->message == kMsgOverTemperature)
    ++g_reportsAnswered;
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(ManagerOnDriver, AHeldHealthReportActsOnlyInTheReceiverSessionItWasFoundIn) {
  Watchdog watchdog(240000);
  enum Change { kNone, kReopen, kOpenOther, kOffOn };
  struct Case {
    const char* name;
    WPARAM kind;  // 0: the health fault (over-temperature); kReceiverWentOff: off with no fault
    Change change;
  } cases[] = {
      {"over-temperature, the receiver closed and opened again", 0, kReopen},
      {"over-temperature, the other receiver opened", 0, kOpenOther},
      {"over-temperature, the user's off and on", 0, kOffOn},
      {"over-temperature, answered in its session", 0, kNone},
      {"went off, the receiver closed and opened again", kReceiverWentOff, kReopen},
      {"went off, the other receiver opened", kReceiverWentOff, kOpenOther},
      {"went off, answered in its session", kReceiverWentOff, kNone},
  };
  g_reportHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_releaseReport = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HHOOK answered = SetWindowsHookExA(WH_CALLWNDPROCRET, &CountAnsweredReports, nullptr, GetCurrentThreadId());
  Manager::SetSendToSelfHook([](UINT message, WPARAM kind) {
    if (message != kMsgOverTemperature || kind != g_heldKind || g_reportsOfTheKind++ != 0) return;
    SetEvent(g_reportHeld);
    WaitForSingleObject(g_releaseReport, INFINITE);
  });
  struct Unhook {
    HHOOK answered;
    ~Unhook() {
      SetEvent(g_releaseReport);
      Manager::SetSendToSelfHook(nullptr);
      if (answered) UnhookWindowsHookEx(answered);
      CloseHandle(g_reportHeld);
      CloseHandle(g_releaseReport);
    }
  } unhook{answered};
  ASSERT_NE(answered, nullptr) << GetLastError();
  EventRecorder& ev = h_.events();
  bool usbOpen = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!usbOpen) {
      ASSERT_TRUE(m()->OpenReceiver(usb_)) << GetLastError();
    }
    usbOpen = true;
    ASSERT_TRUE(m()->SetPower(TRUE)) << GetLastError();
    ResetEvent(g_reportHeld);
    ResetEvent(g_releaseReport);
    g_heldKind = c.kind;
    g_reportsOfTheKind = 0;
    // The driver switches the receiver off: 15 hot readings, or a failed status request.
    ASSERT_EQ(knob_("health_period_ms", 20), 1);
    ASSERT_EQ(c.kind == 0 ? knob_("temperatures", 80) : knob_("fail_status", 1), 1);
    // Nothing pumps here: the report waits in the seam, not for this thread.
    ASSERT_EQ(WaitForSingleObject(g_reportHeld, INFINITE), WAIT_OBJECT_0);
    knob_("temperatures", 41);  // cooled down
    knob_("fail_status", 0);
    knob_("health_period_ms", 2000);
    switch (c.change) {
      case kNone:
        break;
      case kReopen:
      case kOpenOther:
        m()->CloseReceiver();
        ASSERT_TRUE(m()->OpenReceiver(c.change == kReopen ? usb_ : pcie_)) << GetLastError();
        usbOpen = c.change == kReopen;
        ASSERT_EQ(h_.settings()->GetPowerOn(), 1) << "the receiver's stored power setting";
        break;
      case kOffOn:
        ASSERT_TRUE(m()->SetPower(FALSE)) << GetLastError();
        ASSERT_TRUE(m()->SetPower(TRUE)) << GetLastError();
        break;
    }
    ev.Clear();
    const int answeredBefore = g_reportsAnswered;
    SetEvent(g_releaseReport);
    PumpUntil([&] { return g_reportsAnswered > answeredBefore; });
    if (c.change == kNone) {
      EXPECT_EQ(ev.Count("OverTemperature"), c.kind == 0 ? 1u : 0u);
      ExpectSwitchedOffOnce();
      continue;
    }
    EXPECT_EQ(ev.Count("PowerChanged"), 0u) << "the receiver open now was switched off";
    EXPECT_EQ(ev.Count("OverTemperature"), 0u);
    EXPECT_EQ(h_.settings()->GetPowerOn(), 1);
    BOOL on = !(c.change == kOffOn);
    ASSERT_TRUE(m()->GetDevice()->GetPower(&on));
    EXPECT_EQ(on != 0, c.change == kOffOn) << "switched on by the user, or opened unpowered";
  }
}

}  // namespace
