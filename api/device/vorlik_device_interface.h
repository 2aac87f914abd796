// Implementation of IVORLIKDevice: one object drives at most one open receiver. Every receiver
// operation runs in the call frame: refused at once on the interface's own worker threads
// (ERROR_FUNCTION_FAILED), then device_lock, then ERROR_INVALID_HANDLE without a receiver,
// then the receiver's power-state sync, then the operation's own checks and work.
#pragma once

#include "core/rw_lock.h"
#include "core/thread_creator.h"
#include "device/vorlik_api.h"

#include <windows.h>

#include <cstdint>

class vorlik_device;
class vorlik_ddc2;

class vorlik_device_interface : public IVORLIKDevice, public thread_creator {
public:
    vorlik_device_interface();

    BOOL Release() override;
    BOOL GetInterfaceVersion(UINT32* version) override;
    void SetCallback(IVORLIKDeviceCallback* callback) override;
    IVORLIKDeviceCallback* GetCallback() override;
    BOOL Open(const char* which) override;
    BOOL Close() override;
    BOOL IsOpen() override;
    BOOL GetDeviceInfo(VORLIK_DEVICE_INFO* info) override;
    BOOL IsDeviceConnected(BOOL* connected) override;
    BOOL SetLED(UINT32 mode) override;
    BOOL GetLED(UINT32* mode) override;
    BOOL SetPower(BOOL on) override;
    BOOL GetPower(BOOL* on) override;
    BOOL GetDeviceState(VORLIK_DEVICE_STATE* state) override;
    BOOL SetBuiltInTest(BOOL on) override;
    BOOL GetBuiltInTest(BOOL* on) override;
    BOOL SetAttenuator(UINT32 db) override;
    BOOL GetAttenuator(UINT32* db) override;
    BOOL SetPreamplifier(BOOL on) override;
    BOOL GetPreamplifier(BOOL* on) override;
    BOOL SetADCNoiseBlanker(BOOL on) override;
    BOOL GetADCNoiseBlanker(BOOL* on) override;
    BOOL SetADCNoiseBlankerThreshold(UINT16 threshold) override;
    BOOL GetADCNoiseBlankerThreshold(UINT16* threshold) override;
    BOOL CreateDDC(UINT32* ddc) override;
    BOOL DeleteDDC(UINT32 ddc) override;
    BOOL StartDDC(UINT32 ddc, UINT32 block_length) override;
    BOOL StopDDC(UINT32 ddc) override;
    BOOL SetChannel(UINT32 ddc, UINT32 channel) override;
    BOOL GetChannel(UINT32 ddc, UINT32* channel, UINT32* frequency) override;
    BOOL GetChannelFrequency(UINT32 channel, UINT32* frequency) override;
    BOOL GetSignalLevel(UINT32 ddc, float* peak, float* rms) override;
    BOOL StartAudio(UINT32 ddc, UINT32 block_length) override;
    BOOL StopAudio(UINT32 ddc) override;
    BOOL SetAudioFilter(UINT32 ddc, BOOL on) override;
    BOOL GetAudioFilter(UINT32 ddc, BOOL* on) override;
    BOOL SetAudioFilterParams(UINT32 ddc, UINT32 low_hz, UINT32 high_hz, double slope) override;
    BOOL GetAudioFilterParams(UINT32 ddc, INT32* low_hz, INT32* high_hz, double* slope) override;
    BOOL SetAudioFilterLength(UINT32 ddc, UINT32 length) override;
    BOOL GetAudioFilterLength(UINT32 ddc, UINT32* length) override;
    BOOL SetAudioGain(UINT32 ddc, double db) override;
    BOOL GetAudioGain(UINT32 ddc, double* db) override;
    BOOL SetVolume(UINT32 ddc, BYTE volume) override;
    BOOL GetVolume(UINT32 ddc, BYTE* volume) override;
    BOOL SetMute(UINT32 ddc, BOOL on) override;
    BOOL GetMute(UINT32 ddc, BOOL* on) override;
    BOOL SetBandwidth(INT32 hz) override;
    BOOL GetBandwidth(INT32* hz) override;
    BOOL StartChannelActivity(UINT16 interval_ms) override;
    BOOL StopChannelActivity() override;
    BOOL GetSpectrumCompensation(UINT32 channel, float* db) override;
    BOOL GetVersion(UINT64* version) override;
    BOOL SetAudioSampleRate(UINT32 index) override;
    BOOL GetAudioSampleRate(UINT32* index, UINT32* hz) override;

    // Callback fan-out, called on worker threads.
    void notify_ddc_stream(vorlik_ddc2* ddc, const float* iq, UINT32 count, float peak, float rms);
    void notify_audio_stream(vorlik_ddc2* ddc, UINT32 type, const float* samples, UINT32 count);
    void notify_channel_activity(const float* amplitude, const VORLIK_ACTIVITY* activity, UINT16 value);

    // References held by the client and by attached service interfaces.
    void add_ref() { InterlockedIncrement(&ref_count); }
    LONG references() const { return ref_count; }

    // Runs a service operation in the interface's call frame (the service-command interface).
    BOOL service(uint32_t (*operation)(vorlik_device& receiver, void* context), void* context);
    // Adds a reference when `candidate` is a live interface of this library (its reference count
    // not yet at 0); false for any other pointer.
    static bool add_ref_if_live(const void* candidate);

    // The open receiver (for tests and the service interface); null when closed.
    vorlik_device* open_device() const { return device; }

protected:
    ~vorlik_device_interface() override;

    // Builds the receiver object Open asks for (the simulated one for null). Sets *error when
    // it yields nothing.
    virtual vorlik_device* create_receiver(const char* which, uint32_t* error);

private:
    bool on_own_thread() { return thread_creator::current() == static_cast<thread_creator*>(this); }
    template <class Operation> BOOL frame(Operation&& operation);
    template <class Operation> BOOL ddc_frame(UINT32 index, Operation&& operation);
    template <class Value, class Apply>
    BOOL set_apply_restore(Value vorlik_device::*field, Value value, Apply apply);

    IVORLIKDeviceCallback* callback = nullptr;
    vorlik_device* device = nullptr;
    CRITICAL_SECTION device_lock;
    vorlik_device* published_device = nullptr;
    CRITICAL_SECTION compensation_lock;
    rw_lock callback_lock;
    // Changed atomically: the client and the service interfaces may release from any thread.
    volatile LONG ref_count = 1;
};
