// Stands in front of VORLIKAPI.dll and forwards every receiver operation, except that after
// Unplug() the receiver reports itself as no longer connected, as an unplugged receiver does.
// Its enumerator lists two receivers that are not attached.
#include <windows.h>

#include "device/vorlik_api.h"
#include "manager/receiver_enumerator.h"

namespace {

volatile LONG g_unplugged = 0;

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
  FORWARD(void, SetCallback, (IVORLIKDeviceCallback * c), (c))
  FORWARD(IVORLIKDeviceCallback*, GetCallback, (), ())
  FORWARD(BOOL, Open, (const char* w), (w))
  FORWARD(BOOL, Close, (), ())
  FORWARD(BOOL, IsOpen, (), ())
  FORWARD(BOOL, GetDeviceInfo, (VORLIK_DEVICE_INFO * i), (i))
  FORWARD(BOOL, SetLED, (UINT32 m), (m))
  FORWARD(BOOL, GetLED, (UINT32 * m), (m))
  FORWARD(BOOL, SetPower, (BOOL on), (on))
  FORWARD(BOOL, GetPower, (BOOL * on), (on))
  FORWARD(BOOL, GetDeviceState, (VORLIK_DEVICE_STATE * s), (s))
  FORWARD(BOOL, SetBuiltInTest, (BOOL on), (on))
  FORWARD(BOOL, GetBuiltInTest, (BOOL * on), (on))
  FORWARD(BOOL, SetAttenuator, (UINT32 db), (db))
  FORWARD(BOOL, GetAttenuator, (UINT32 * db), (db))
  FORWARD(BOOL, SetPreamplifier, (BOOL on), (on))
  FORWARD(BOOL, GetPreamplifier, (BOOL * on), (on))
  FORWARD(BOOL, SetADCNoiseBlanker, (BOOL on), (on))
  FORWARD(BOOL, GetADCNoiseBlanker, (BOOL * on), (on))
  FORWARD(BOOL, SetADCNoiseBlankerThreshold, (UINT16 t), (t))
  FORWARD(BOOL, GetADCNoiseBlankerThreshold, (UINT16 * t), (t))
  FORWARD(BOOL, CreateDDC, (UINT32 * d), (d))
  FORWARD(BOOL, DeleteDDC, (UINT32 d), (d))
  FORWARD(BOOL, StartDDC, (UINT32 d, UINT32 n), (d, n))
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
  FORWARD(BOOL, GetSpectrumCompensation, (UINT32 c, float* db), (c, db))
  FORWARD(BOOL, GetVersion, (UINT64 * v), (v))
  FORWARD(BOOL, SetAudioSampleRate, (UINT32 i), (i))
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
  static HMODULE library = LoadLibraryA("VORLIKAPI.dll");
  auto create = library ? reinterpret_cast<VORLIK_CREATE_INSTANCE>(
                              reinterpret_cast<void*>(GetProcAddress(library, "CreateInstance")))
                        : nullptr;
  if (id == VORLIK_ID_DEVICE_ENUMERATOR && out) {
    *out = static_cast<IVORLIKDeviceEnumerator*>(new AbsentReceivers());
    return TRUE;
  }
  if (!create || !create(id, out)) return FALSE;
  if (id == VORLIK_ID_DEVICE) *out = static_cast<IVORLIKDevice*>(new UnplugProxy(static_cast<IVORLIKDevice*>(*out)));
  return TRUE;
}

extern "C" __declspec(dllexport) void Unplug() { InterlockedExchange(&g_unplugged, 1); }
