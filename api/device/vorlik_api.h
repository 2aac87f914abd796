// Public interface of the VORLIKAPI receiver library: records, the receiver interface and the
// callback interface. Clients bind the library with LoadLibraryA("VORLIKAPI.dll") and
// GetProcAddress("CreateInstance").
//
// Every receiver operation returns a BOOL and sets the calling thread's last error on every
// return (ERROR_SUCCESS included), except SetCallback, GetCallback and IsOpen, which leave it
// alone. The order of the operations is the binary interface: clients call them by position.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

constexpr UINT32 VORLIK_ID_DEVICE = 0x66F902;
constexpr UINT32 VORLIK_ID_DEVICE_ENUMERATOR = 0x66F901;
constexpr UINT32 VORLIK_ID_DEVICE_EX = 0x66F773;
constexpr UINT32 VORLIK_ID_DIAG_REPORT = 0xD1A63A7F;

constexpr BYTE VORLIK_BUS_PCIE = 0;
constexpr BYTE VORLIK_BUS_USB2 = 1;
constexpr BYTE VORLIK_BUS_USB3 = 2;
constexpr BYTE VORLIK_BUS_SIMULATED = 255;

#pragma pack(push, 1)

struct VORLIK_DEVICE_INFO {
    char DevicePath[260];
    BYTE BusType;
    char SerialNumber[9];
    UINT16 HWVersion;
    UINT16 FirmwareVersion[3];
    BYTE EEPROMVersion;
    UINT32 ChannelCount;
    UINT32 Flags;
};
static_assert(sizeof(VORLIK_DEVICE_INFO) == 287, "VORLIK_DEVICE_INFO is 287 bytes");
static_assert(offsetof(VORLIK_DEVICE_INFO, SerialNumber) == 261, "layout");
static_assert(offsetof(VORLIK_DEVICE_INFO, ChannelCount) == 279, "layout");

constexpr UINT32 VORLIK_STATE_HEALTH_FAULT = 0x1;

struct VORLIK_DEVICE_STATE {
    UINT32 Flags;
    INT32 Temperature[3];       // degrees Celsius; -16384 where not available
    UINT32 Status;
    UINT64 BytesTransferred;
    UINT64 BytesLost;
};
static_assert(sizeof(VORLIK_DEVICE_STATE) == 36, "VORLIK_DEVICE_STATE is 36 bytes");

struct VORLIK_ACTIVITY {
    float Level[99];            // dB, channels 1..99
    const INT16* Snapshot;
    UINT32 SnapshotLength;
};
// 64-bit build: the pointer takes 8 bytes, so SnapshotLength is at 404 and the record 408 bytes.
static_assert(offsetof(VORLIK_ACTIVITY, SnapshotLength) == 396 + sizeof(void*), "layout");

#pragma pack(pop)

class IVORLIKDevice;

// Implemented by the client; called on the library's own threads. The data passed is valid only
// for the duration of the call. A callback must not call back into receiver operations of the
// same interface (they are refused with ERROR_FUNCTION_FAILED).
class IVORLIKDeviceCallback {
public:
    virtual void DDCStreamCallback(IVORLIKDevice* device, UINT32 ddc, const float* iq, UINT32 count,
                                   float peak, float rms) = 0;
    virtual void AudioStreamCallback(IVORLIKDevice* device, UINT32 ddc, UINT32 type,
                                     const float* samples, UINT32 count) = 0;
    virtual void ChannelActivityCallback(IVORLIKDevice* device, const float* amplitude,
                                         const VORLIK_ACTIVITY* activity, UINT16 value) = 0;

protected:
    ~IVORLIKDeviceCallback() = default;
};

// The receiver interface; one object drives at most one open receiver. Released, never deleted.
class IVORLIKDevice {
public:
    virtual BOOL Release() = 0;
    virtual BOOL GetInterfaceVersion(UINT32* version) = 0;
    virtual void SetCallback(IVORLIKDeviceCallback* callback) = 0;
    virtual IVORLIKDeviceCallback* GetCallback() = 0;
    // which: null = simulated receiver; (const char*)-1 = first receiver found;
    // "\\?\..." = device interface path; anything else = serial number or path.
    virtual BOOL Open(const char* which) = 0;
    virtual BOOL Close() = 0;
    virtual BOOL IsOpen() = 0;
    virtual BOOL GetDeviceInfo(VORLIK_DEVICE_INFO* info) = 0;
    virtual BOOL IsDeviceConnected(BOOL* connected) = 0;
    virtual BOOL SetLED(UINT32 mode) = 0;
    virtual BOOL GetLED(UINT32* mode) = 0;
    virtual BOOL SetPower(BOOL on) = 0;
    virtual BOOL GetPower(BOOL* on) = 0;
    virtual BOOL GetDeviceState(VORLIK_DEVICE_STATE* state) = 0;
    virtual BOOL SetBuiltInTest(BOOL on) = 0;
    virtual BOOL GetBuiltInTest(BOOL* on) = 0;
    virtual BOOL SetAttenuator(UINT32 db) = 0;
    virtual BOOL GetAttenuator(UINT32* db) = 0;
    virtual BOOL SetPreamplifier(BOOL on) = 0;
    virtual BOOL GetPreamplifier(BOOL* on) = 0;
    virtual BOOL SetADCNoiseBlanker(BOOL on) = 0;
    virtual BOOL GetADCNoiseBlanker(BOOL* on) = 0;
    virtual BOOL SetADCNoiseBlankerThreshold(UINT16 threshold) = 0;
    virtual BOOL GetADCNoiseBlankerThreshold(UINT16* threshold) = 0;
    virtual BOOL CreateDDC(UINT32* ddc) = 0;
    virtual BOOL DeleteDDC(UINT32 ddc) = 0;
    virtual BOOL StartDDC(UINT32 ddc, UINT32 block_length) = 0;
    virtual BOOL StopDDC(UINT32 ddc) = 0;
    virtual BOOL SetChannel(UINT32 ddc, UINT32 channel) = 0;
    virtual BOOL GetChannel(UINT32 ddc, UINT32* channel, UINT32* frequency) = 0;
    virtual BOOL GetChannelFrequency(UINT32 channel, UINT32* frequency) = 0;
    virtual BOOL GetSignalLevel(UINT32 ddc, float* peak, float* rms) = 0;
    virtual BOOL StartAudio(UINT32 ddc, UINT32 block_length) = 0;
    virtual BOOL StopAudio(UINT32 ddc) = 0;
    virtual BOOL SetAudioFilter(UINT32 ddc, BOOL on) = 0;
    virtual BOOL GetAudioFilter(UINT32 ddc, BOOL* on) = 0;
    virtual BOOL SetAudioFilterParams(UINT32 ddc, UINT32 low_hz, UINT32 high_hz, double slope) = 0;
    virtual BOOL GetAudioFilterParams(UINT32 ddc, INT32* low_hz, INT32* high_hz, double* slope) = 0;
    virtual BOOL SetAudioFilterLength(UINT32 ddc, UINT32 length) = 0;
    virtual BOOL GetAudioFilterLength(UINT32 ddc, UINT32* length) = 0;
    virtual BOOL SetAudioGain(UINT32 ddc, double db) = 0;
    virtual BOOL GetAudioGain(UINT32 ddc, double* db) = 0;
    virtual BOOL SetVolume(UINT32 ddc, BYTE volume) = 0;
    virtual BOOL GetVolume(UINT32 ddc, BYTE* volume) = 0;
    virtual BOOL SetMute(UINT32 ddc, BOOL on) = 0;
    virtual BOOL GetMute(UINT32 ddc, BOOL* on) = 0;
    virtual BOOL SetBandwidth(INT32 hz) = 0;
    virtual BOOL GetBandwidth(INT32* hz) = 0;
    virtual BOOL StartChannelActivity(UINT16 interval_ms) = 0;
    virtual BOOL StopChannelActivity() = 0;
    virtual BOOL GetSpectrumCompensation(UINT32 channel, float* db) = 0;
    virtual BOOL GetVersion(UINT64* version) = 0;
    virtual BOOL SetAudioSampleRate(UINT32 index) = 0;
    virtual BOOL GetAudioSampleRate(UINT32* index, UINT32* hz) = 0;

protected:
    // The deleting destructor closes the table (with this compiler it takes two entries,
    // complete and deleting). Clients release the object; they never delete it.
    virtual ~IVORLIKDevice() = default;
};

// Operations before the destructor; the k-th declared operation is slot k (from 0) of the table.
constexpr int VORLIK_DEVICE_OPERATION_COUNT = 54;

// Lists the attached receivers (at most 32); created by CreateInstance with
// VORLIK_ID_DEVICE_ENUMERATOR, which has enumerated once before handing it out. It has no
// reference count: Release frees it at once (its result carries no meaning, and it and GetCount
// leave the last error alone).
class IVORLIKDeviceEnumerator {
public:
    virtual BOOL Release() = 0;
    // Lists the receivers afresh: a receiver another handle holds open is not listed.
    virtual BOOL Enumerate() = 0;
    virtual UINT32 GetCount() = 0;
    // Copies one record; an index past the count or a null record: ERROR_INVALID_PARAMETER.
    virtual BOOL GetDeviceInfo(UINT32 index, VORLIK_DEVICE_INFO* info) = 0;

protected:
    ~IVORLIKDeviceEnumerator() = default;
};

// Service commands for tools (not used by the application): created by CreateInstance with
// VORLIK_ID_DEVICE_EX; code 0 attaches an open IVORLIKDevice of this library (the buffer is the
// interface pointer, size 0), every other code runs one service operation of it. Clients
// delete it; the destructor gives back the reference that the attach took.
class IVORLIKDeviceEx {
public:
    // With this compiler the virtual destructor takes two entries (complete and deleting).
    virtual ~IVORLIKDeviceEx() = default;
    virtual BOOL Command(UINT32 code, void* buffer, UINT32 size) = 0;
};

// Plain-text report on the library and every receiver of the driver, for support requests:
// CreateInstance with VORLIK_ID_DIAG_REPORT hands out the one process-wide object. The text is
// the library's; give it back with FreeReport.
class IOLKDiagReport {
public:
    virtual char* CreateReport() = 0;
    virtual void FreeReport(char* text) = 0;

protected:
    virtual ~IOLKDiagReport() = default;
};

// The library's one object factory (exported undecorated).
typedef BOOL (*VORLIK_CREATE_INSTANCE)(UINT32 id, void** result);
