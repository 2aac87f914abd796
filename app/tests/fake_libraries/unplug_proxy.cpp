// Stands in front of VORLIKAPI.dll and forwards every receiver operation, except that after
// Unplug() the receiver reports itself as no longer connected, as an unplugged receiver does.
// Its enumerator lists two receivers that are not attached. InjectDeviceState replaces the
// receiver's state readings (health flag and temperatures) until it is called with null.
// InjectTestTone plays the receiver's internal test signal: while the test switch is on, a tone
// is added to every ADC snapshot, at one amplitude per test configuration (attenuator 0,
// attenuator 21 dB, preamplifier on), and the spectrum compensation reads 0 dB.
// RefuseRateChange(TRUE) makes the receiver refuse a new audio rate, as it does while busy;
// RefuseDdcStart(TRUE) makes it refuse to start a DDC.
// In place of VORLIKAPI.dll beside a copy of the program: the environment variable
// UNPLUG_PROXY_TARGET names the library it forwards to (then the enumerator is that library's
// too), and UNPLUG_PROXY_REFUSE_POWER_ON=1 makes the receiver refuse to switch on.
#include <windows.h>

#include <cmath>
#include <vector>

#include "device/vorlik_api.h"
#include "manager/receiver_enumerator.h"

namespace {

volatile LONG g_unplugged = 0;
volatile LONG g_refuseRate = 0;
volatile LONG g_refuseDdcStart = 0;
CRITICAL_SECTION* StateLock() {
  static CRITICAL_SECTION lock;
  static LONG once = [] {
    InitializeCriticalSection(&lock);
    return 0L;
  }();
  (void)once;
  return &lock;
}
bool RefusesPowerOn() {
  char value[4] = "";
  return GetEnvironmentVariableA("UNPLUG_PROXY_REFUSE_POWER_ON", value, sizeof value) == 1 && value[0] == '1';
}
bool g_stateInjected = false;
VORLIK_DEVICE_STATE g_injectedState{};

// The test tone: bin 34078 of the 131072-point snapshot spectrum (52 MHz, 152 MHz displayed).
constexpr double kToneCycles = 34078.0;
volatile LONG g_testOn = 0, g_attenuator = 0, g_preamplifier = 0;
double g_toneAmplitude[3] = {};  // attenuator 0, attenuator 21, preamplifier on
bool g_toneInjected = false;

double ToneAmplitudeNow() {
  EnterCriticalSection(StateLock());
  double a = 0;
  if (g_toneInjected && g_testOn)
    a = g_preamplifier ? g_toneAmplitude[2] : g_attenuator ? g_toneAmplitude[1] : g_toneAmplitude[0];
  LeaveCriticalSection(StateLock());
  return a;
}

// Forwards the receiver's callbacks, adding the test tone to the ADC snapshots.
class CallbackTap final : public IVORLIKDeviceCallback {
 public:
  IVORLIKDeviceCallback* inner = nullptr;
  void DDCStreamCallback(IVORLIKDevice* d, UINT32 ddc, const float* iq, UINT32 n, float p, float r) override {
    inner->DDCStreamCallback(d, ddc, iq, n, p, r);
  }
  void AudioStreamCallback(IVORLIKDevice* d, UINT32 ddc, UINT32 type, const float* s, UINT32 n) override {
    inner->AudioStreamCallback(d, ddc, type, s, n);
  }
  void ChannelActivityCallback(IVORLIKDevice* d, const float* amplitude, const VORLIK_ACTIVITY* activity,
                               UINT16 value) override {
    const double a = ToneAmplitudeNow();
    if (a <= 0 || !activity || !activity->Snapshot) {
      inner->ChannelActivityCallback(d, amplitude, activity, value);
      return;
    }
    snapshot_.assign(activity->Snapshot, activity->Snapshot + activity->SnapshotLength);
    const double step = 6.283185307179586 * kToneCycles / 131072.0;
    for (size_t i = 0; i < snapshot_.size(); ++i) {
      const double v = snapshot_[i] + a * std::sin(step * double(i));
      snapshot_[i] = INT16(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    VORLIK_ACTIVITY copy = *activity;
    copy.Snapshot = snapshot_.data();
    inner->ChannelActivityCallback(d, amplitude, &copy, value);
  }

 private:
  std::vector<INT16> snapshot_;  // the activity callback runs on one thread
};
CallbackTap g_tap;

class UnplugProxy final : public IVORLIKDevice {
 public:
  explicit UnplugProxy(IVORLIKDevice* inner) : d_(inner) {}
  BOOL Release() override {
    const BOOL r = d_->Release();
    delete this;
    return r;
  }
  BOOL IsDeviceConnected(BOOL* connected) override {
    if (g_unplugged) {
      if (connected) *connected = FALSE;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    return d_->IsDeviceConnected(connected);
  }
#define FORWARD(ret, name, params, args) \
  ret name params override { return d_->name args; }
  FORWARD(BOOL, GetInterfaceVersion, (UINT32 * v), (v))
  IVORLIKDeviceCallback* GetCallback() override {
    IVORLIKDeviceCallback* c = d_->GetCallback();
    return c == &g_tap ? g_tap.inner : c;
  }
  FORWARD(BOOL, Open, (const char* w), (w))
  FORWARD(BOOL, Close, (), ())
  FORWARD(BOOL, IsOpen, (), ())
  FORWARD(BOOL, GetDeviceInfo, (VORLIK_DEVICE_INFO * i), (i))
  FORWARD(BOOL, SetLED, (UINT32 m), (m))
  FORWARD(BOOL, GetLED, (UINT32 * m), (m))
  BOOL SetPower(BOOL on) override {
    if (on && RefusesPowerOn()) {
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
    return d_->SetPower(on);
  }
  FORWARD(BOOL, GetPower, (BOOL * on), (on))
  BOOL GetDeviceState(VORLIK_DEVICE_STATE* s) override {
    if (!d_->GetDeviceState(s)) return FALSE;
    EnterCriticalSection(StateLock());
    if (g_stateInjected) {
      s->Flags = g_injectedState.Flags;
      for (int i = 0; i < 3; ++i) s->Temperature[i] = g_injectedState.Temperature[i];
    }
    LeaveCriticalSection(StateLock());
    return TRUE;
  }
  BOOL SetBuiltInTest(BOOL on) override {
    if (!d_->SetBuiltInTest(on)) return FALSE;
    InterlockedExchange(&g_testOn, on ? 1 : 0);
    return TRUE;
  }
  BOOL SetAttenuator(UINT32 db) override {
    if (!d_->SetAttenuator(db)) return FALSE;
    InterlockedExchange(&g_attenuator, LONG(db));
    return TRUE;
  }
  BOOL SetPreamplifier(BOOL on) override {
    if (!d_->SetPreamplifier(on)) return FALSE;
    InterlockedExchange(&g_preamplifier, on ? 1 : 0);
    return TRUE;
  }
  BOOL GetSpectrumCompensation(UINT32 c, float* db) override {
    if (!d_->GetSpectrumCompensation(c, db)) return FALSE;
    EnterCriticalSection(StateLock());
    if (g_toneInjected && db) *db = 0;
    LeaveCriticalSection(StateLock());
    return TRUE;
  }
  void SetCallback(IVORLIKDeviceCallback* c) override {
    g_tap.inner = c;
    d_->SetCallback(c ? &g_tap : nullptr);
  }
  FORWARD(BOOL, GetBuiltInTest, (BOOL * on), (on))
  FORWARD(BOOL, GetAttenuator, (UINT32 * db), (db))
  FORWARD(BOOL, GetPreamplifier, (BOOL * on), (on))
  FORWARD(BOOL, SetADCNoiseBlanker, (BOOL on), (on))
  FORWARD(BOOL, GetADCNoiseBlanker, (BOOL * on), (on))
  FORWARD(BOOL, SetADCNoiseBlankerThreshold, (UINT16 t), (t))
  FORWARD(BOOL, GetADCNoiseBlankerThreshold, (UINT16 * t), (t))
  FORWARD(BOOL, CreateDDC, (UINT32 * d), (d))
  FORWARD(BOOL, DeleteDDC, (UINT32 d), (d))
  BOOL StartDDC(UINT32 d, UINT32 n) override {
    if (g_refuseDdcStart) {
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
    return d_->StartDDC(d, n);
  }
  FORWARD(BOOL, StopDDC, (UINT32 d), (d))
  FORWARD(BOOL, SetChannel, (UINT32 d, UINT32 c), (d, c))
  FORWARD(BOOL, GetChannel, (UINT32 d, UINT32 * c, UINT32 * f), (d, c, f))
  FORWARD(BOOL, GetChannelFrequency, (UINT32 c, UINT32 * f), (c, f))
  FORWARD(BOOL, GetSignalLevel, (UINT32 d, float* p, float* r), (d, p, r))
  FORWARD(BOOL, StartAudio, (UINT32 d, UINT32 n), (d, n))
  FORWARD(BOOL, StopAudio, (UINT32 d), (d))
  FORWARD(BOOL, SetAudioFilter, (UINT32 d, BOOL on), (d, on))
  FORWARD(BOOL, GetAudioFilter, (UINT32 d, BOOL * on), (d, on))
  FORWARD(BOOL, SetAudioFilterParams, (UINT32 d, UINT32 l, UINT32 h, double s), (d, l, h, s))
  FORWARD(BOOL, GetAudioFilterParams, (UINT32 d, INT32 * l, INT32 * h, double* s), (d, l, h, s))
  FORWARD(BOOL, SetAudioFilterLength, (UINT32 d, UINT32 n), (d, n))
  FORWARD(BOOL, GetAudioFilterLength, (UINT32 d, UINT32 * n), (d, n))
  FORWARD(BOOL, SetAudioGain, (UINT32 d, double db), (d, db))
  FORWARD(BOOL, GetAudioGain, (UINT32 d, double* db), (d, db))
  FORWARD(BOOL, SetVolume, (UINT32 d, BYTE v), (d, v))
  FORWARD(BOOL, GetVolume, (UINT32 d, BYTE * v), (d, v))
  FORWARD(BOOL, SetMute, (UINT32 d, BOOL on), (d, on))
  FORWARD(BOOL, GetMute, (UINT32 d, BOOL * on), (d, on))
  FORWARD(BOOL, SetBandwidth, (INT32 hz), (hz))
  FORWARD(BOOL, GetBandwidth, (INT32 * hz), (hz))
  FORWARD(BOOL, StartChannelActivity, (UINT16 ms), (ms))
  FORWARD(BOOL, StopChannelActivity, (), ())
  FORWARD(BOOL, GetVersion, (UINT64 * v), (v))
  BOOL SetAudioSampleRate(UINT32 i) override {
    if (g_refuseRate) {
      SetLastError(ERROR_BUSY);
      return FALSE;
    }
    return d_->SetAudioSampleRate(i);
  }
  FORWARD(BOOL, GetAudioSampleRate, (UINT32 * i, UINT32* hz), (i, hz))
#undef FORWARD

 private:
  IVORLIKDevice* d_;
};

class AbsentReceivers final : public IVORLIKDeviceEnumerator {
 public:
  BOOL Release() override {
    delete this;
    return TRUE;
  }
  BOOL Enumerate() override { return TRUE; }
  UINT32 GetCount() override { return 2; }
  BOOL GetDeviceInfo(UINT32 index, VORLIK_DEVICE_INFO* info) override {
    if (index >= 2 || !info) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    ZeroMemory(info, sizeof(*info));
    wsprintfA(info->DevicePath, "\\\\?\\usb#vid_0000&pid_0000#absent%u#{00000000-0000-0000-0000-000000000000}", index);
    wsprintfA(info->SerialNumber, "ABSENT%02u", index);
    info->ChannelCount = 32;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
};

}  // namespace

extern "C" __declspec(dllexport) BOOL CreateInstance(UINT32 id, void** out) {
  static char target[MAX_PATH] = "";
  static const bool targeted = [] {
    const DWORD n = GetEnvironmentVariableA("UNPLUG_PROXY_TARGET", target, sizeof target);
    return n > 0 && n < sizeof target;
  }();
  static HMODULE library = LoadLibraryA(targeted ? target : "VORLIKAPI.dll");
  auto create = library ? reinterpret_cast<VORLIK_CREATE_INSTANCE>(
                              reinterpret_cast<void*>(GetProcAddress(library, "CreateInstance")))
                        : nullptr;
  if (id == VORLIK_ID_DEVICE_ENUMERATOR && out && !targeted) {
    *out = static_cast<IVORLIKDeviceEnumerator*>(new AbsentReceivers());
    return TRUE;
  }
  if (!create || !create(id, out)) return FALSE;
  if (id == VORLIK_ID_DEVICE) *out = static_cast<IVORLIKDevice*>(new UnplugProxy(static_cast<IVORLIKDevice*>(*out)));
  return TRUE;
}

extern "C" __declspec(dllexport) void Unplug() { InterlockedExchange(&g_unplugged, 1); }

extern "C" __declspec(dllexport) void RefuseRateChange(BOOL refuse) {
  InterlockedExchange(&g_refuseRate, refuse ? 1 : 0);
}
extern "C" __declspec(dllexport) void RefuseDdcStart(BOOL refuse) {
  InterlockedExchange(&g_refuseDdcStart, refuse ? 1 : 0);
}

extern "C" __declspec(dllexport) void InjectDeviceState(const VORLIK_DEVICE_STATE* state) {
  EnterCriticalSection(StateLock());
  g_stateInjected = state != nullptr;
  if (state) g_injectedState = *state;
  LeaveCriticalSection(StateLock());
}

// amplitudes: the tone's peak in ADC units for the three test configurations; null stops it.
extern "C" __declspec(dllexport) void InjectTestTone(const double* amplitudes) {
  EnterCriticalSection(StateLock());
  g_toneInjected = amplitudes != nullptr;
  for (int i = 0; i < 3; ++i) g_toneAmplitude[i] = amplitudes ? amplitudes[i] : 0;
  LeaveCriticalSection(StateLock());
}
