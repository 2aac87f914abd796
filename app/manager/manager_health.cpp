// Manager: the receiver's health check (over-temperature, temperatures ready for the test) and
// the built-in test, which measures the receiver's internal test signal in the wideband
// spectrum in three configurations and stores the results in BitInfo.
#include <atomic>
#include <cmath>

#include "core/app_helpers.h"
#include "manager/manager.h"

namespace {

constexpr int32_t kMinTestTemperature = 35;  // degrees Celsius
// The test signal is searched in this part of the ADC spectrum's bin scale.
constexpr double kTestBandLow = 47000000.0, kTestBandHigh = 57000000.0;
constexpr double kAdcBinScale = 100000000.0;
constexpr uint32_t kTestMeanWindowMs = 1000;

struct TestStepSettings {
  uint32_t attenuator;
  BOOL preamplifier;
  uint8_t passBit;
};
constexpr TestStepSettings kTestSteps[3] = {{0, FALSE, 1}, {21, FALSE, 2}, {0, TRUE, 4}};

std::atomic<void (*)(UINT, WPARAM)> g_sendHook{nullptr};
std::atomic<void (*)()> g_checkHook{nullptr};
std::atomic<void (*)(bool)> g_lookHook{nullptr};

}  // namespace

void Manager::SetSendToSelfHook(void (*hook)(UINT message, WPARAM wParam)) { g_sendHook = hook; }

LRESULT Manager::SendToSelf(UINT message, WPARAM wParam, LPARAM lParam) {
  if (auto hook = g_sendHook.load()) hook(message, wParam);
  return SendMessageA(GetHandle(), message, wParam, lParam);
}

void Manager::SetDeviceStateCheckHook(void (*hook)()) { g_checkHook = hook; }

void Manager::SetWentOffLookHook(void (*hook)(bool ended)) { g_lookHook = hook; }

void Manager::OnDeviceStateTimer() {
  CheckDeviceState();
  if (auto hook = g_checkHook.load()) hook();
}

// On power-on, then every second on the Manager thread.
void Manager::CheckDeviceState() {
  if (!device_) return;
  // Taken before the receiver is read: a finding made while the receiver is closed, opened or
  // switched belongs to the session before, whose look does nothing.
  const uint32_t session = receiverSession_;
  const BOOL read = device_->GetDeviceState(&deviceState_);
  if (read && (deviceState_.Flags & VORLIK_STATE_HEALTH_FAULT)) {
    // The receiver switched itself off: the power-off and its event run on the GUI thread.
    SendToSelf(kMsgOverTemperature, 0, session);
    return;
  }
  // Off while it should be on, with no fault to read (the driver also switches off when it cannot
  // read the receiver's health): the same power-off, without the over-temperature warning. An
  // unplugged receiver reads off too, but that is a disconnect, which the connected check
  // reports; the power setting stays as the user left it. Connected is asked after the power:
  // the driver takes a pulled receiver to level 0 just before it marks it gone. A pulled
  // receiver also stops answering before its removal arrives, so that it reads off while still
  // connected for a while: the power-off waits for a second look, once the connected check has
  // had time to see it gone.
  BOOL powered = TRUE;
  if (settings_->GetPowerOn() != 0 && device_->GetPower(&powered) && !powered) {
    const DWORD thread = threadId_;
    if (IsReceiverConnected() && thread) PostThreadMessageA(thread, kMsgWentOffLook, 0, session);
    return;
  }
  if (!read) return;
  BOOL ready = TRUE;
  for (int32_t t : deviceState_.Temperature) {
    if (t == kNoTemperature || t < kMinTestTemperature) {
      ready = FALSE;
      break;
    }
  }
  temperaturesReady_ = ready;
  OnDeviceState(this);
}

void Manager::NewReceiverSession() {
  if (++receiverSession_ == 0) ++receiverSession_;
}

// On the Manager thread, for each check that found the receiver off while connected. Found off
// again before the look, it keeps the time of the first finding; a finding of a later session
// starts the look afresh.
void Manager::ArmWentOffLook(uint32_t session) {
  if (session == wentOffLookSession_ && timerIds_[kTimerWentOffLook]) return;
  wentOffLookSession_ = StartTimer(kTimerWentOffLook) ? session : 0;
}

// One connected-check period after the receiver was found off while connected.
void Manager::LookAgainAtWentOff(uint32_t session) {
  const auto hook = g_lookHook.load();
  if (hook) hook(false);
  LookAgainAtWentOffNow(session);
  if (hook) hook(true);
}

void Manager::LookAgainAtWentOffNow(uint32_t session) {
  // The receiver it was found off in has been closed, another opened or its power switched
  // since: that receiver's own checks find it off if it is.
  if (session != receiverSession_) return;
  BOOL powered = TRUE;
  if (!device_ || settings_->GetPowerOn() == 0 || !device_->GetPower(&powered) || powered) return;
  if (IsReceiverConnected()) SendToSelf(kMsgOverTemperature, kReceiverWentOff, session);
}

LRESULT Manager::HandleOverTemperature(WPARAM kind, LPARAM session) {
  // A report answered while the application closes the receiver has nothing left to switch off.
  if (!IsReceiverOpen()) return 0;
  // Nor has one of a receiver closed (or switched) since it was found off or hot: the receivers
  // are opened, closed and switched on this thread, so the session here is the current one. An
  // over-temperature report that names no session (0, never a session) is the receiver's now.
  if ((kind == kReceiverWentOff || session != 0) && static_cast<uint32_t>(session) != receiverSession_) return 0;
  // A poll already queued behind the first report finds the receiver off and does nothing.
  BOOL powered = FALSE;
  const BOOL read = device_->GetPower(&powered);
  if (read && !powered && settings_->GetPowerOn() == 0) return 0;
  if (kind == kReceiverWentOff) {
    // The report is old by now: the receiver was switched on again since it was sent (a user's
    // power-off under way when it was read), or it has been unplugged (a disconnect).
    if ((read && powered) || !IsReceiverConnected()) return 0;
    LogMessage("Receiver switched itself off: power switched off.");
    SetPower(FALSE);
    return 0;
  }
  LogMessage("Receiver over-temperature: power switched off.");
  SetPower(FALSE);
  OnOverTemperature(this);
  return 0;
}

BOOL Manager::StartBuiltInTest() {
  if (!device_) return FALSE;
  device_->GetAttenuator(&savedAttenuator_);
  device_->GetPreamplifier(&savedPreamplifier_);
  if (!device_->SetBuiltInTest(TRUE)) {
    LogMessage("Setting built-in test failed (%s)", FormatErrorCode(GetLastError()).CStr());
    return FALSE;
  }
  LockData();
  testFrequencyMean_.SetWindow(kTestMeanWindowMs);
  testLevelMean_.SetWindow(kTestMeanWindowMs);
  UnlockData();
  testStep_ = 0;
  *settings_->GetBitInfo() = BitInfo{};
  BuiltInTestStep();
  return TRUE;
}

void Manager::BuiltInTestStep() {
  const int32_t step = (testStep_ + 1) % 4;
  testStep_ = step;
  if (step != 0) {
    // A refused setting is measured anyway; the levels say what happened.
    SetAttenuator(kTestSteps[step - 1].attenuator);
    SetPreamplifier(kTestSteps[step - 1].preamplifier);
    PostTimerRequest(kTimerTestStart);
    return;
  }
  device_->SetBuiltInTest(FALSE);
  SetAttenuator(savedAttenuator_);
  SetPreamplifier(savedPreamplifier_);
  OnBuiltInTestDone(this);
}

// Timer 6: half a second after a step's settings, measure for a second (timer 7), then
// evaluate and go on.
void Manager::OnTestTimer(uint32_t kind) {
  if (testStep_ == 0) return;
  if (kind == kTimerTestStart) {
    LockData();
    testFrequencyMean_.Reset();
    testLevelMean_.Reset();
    testMeasuring_ = true;
    UnlockData();
    PostTimerRequest(kTimerTestEnd);
    return;
  }
  LockData();
  testMeasuring_ = false;
  UnlockData();
  UpdateBitInfo();
  BuiltInTestStep();
}

bool MeasureTestSignal(const float* values, uint32_t count, double* frequency, double* level) {
  if (!values || count < 2) return false;
  const double hz = kAdcBinScale / count;
  const uint32_t lo = uint32_t(RoundDecimals(kTestBandLow / hz, 0));
  uint32_t hi = uint32_t(RoundDecimals(kTestBandHigh / hz, 0));
  if (lo >= count) return false;
  if (hi > count) hi = count;
  uint32_t peakIndex = lo;
  float peak = values[lo];
  for (uint32_t i = lo + 1; i < hi; ++i)
    if (values[i] > peak) {
      peak = values[i];
      peakIndex = i;
    }
  *level = peak;
  if (peakIndex > 0 && peakIndex < count - 2) {
    // The power of the peak bin and its two neighbours.
    double sum = 0;
    for (uint32_t i = peakIndex - 1; i <= peakIndex + 1; ++i) {
      const double v = DbmToVolts(values[i]);
      sum += v * v;
    }
    *level = VoltsToDbm(std::sqrt(sum));
  }
  *frequency = std::trunc(RoundDecimals(peakIndex * hz, 0)) + kAdcBinScale;
  return true;
}

bool TestLevelPasses(float level) { return std::fabs(level - kTestNominalLevel) <= kTestTolerance; }

void Manager::MeasureTestTone(const float* values, uint32_t count) {
  double frequency, level;
  if (!MeasureTestSignal(values, count, &frequency, &level)) return;
  testFrequencyMean_.Add(frequency);
  testLevelMean_.Add(level);
}

void Manager::UpdateBitInfo() {
  BitInfo* info = settings_->GetBitInfo();
  LockData();
  const float level = float(testLevelMean_.GetMean());
  const double frequency = testFrequencyMean_.GetMean();
  UnlockData();
  const int32_t step = testStep_;
  if (step < 1 || step > 3) return;
  const uint8_t bit = kTestSteps[step - 1].passBit;
  if (step == 1) {
    info->testTime = GetSystemTime64();
    info->frequency = uint32_t(frequency);
    info->level = level;
  }
  if (TestLevelPasses(level))
    info->passed |= bit;
  else
    info->passed &= uint8_t(~bit);
}
