/* Public C interface of the VORLIKAPI receiver library, for clients written in C.
 *
 * Two ways in:
 *  - CreateInstance, as the application binds the library: LoadLibraryA("VORLIKAPI.dll"),
 *    GetProcAddress("CreateInstance"), then CreateInstance(VORLIK_ID_DEVICE, &device). In C the
 *    receiver interface is a struct whose first member points to its table of operations:
 *    device->lpVtbl->Open(device, NULL). A C callback object is built the same way.
 *  - the flat exports below, which take the handle OpenDevice returns (2048..2111).
 *
 * Every operation returns a BOOL (or a handle) and sets the calling thread's last error on every
 * return, ERROR_SUCCESS included; FreeDeviceList, SetCallback, GetCallback and IsOpen leave it
 * alone. Callbacks run on the library's own threads; receiver operations called there on the same
 * receiver are refused with ERROR_FUNCTION_FAILED, CloseDevice of the calling receiver included.
 *
 * Compiled as C++ this header takes the class declarations of vorlik_api.h instead of the C
 * structs, so both kinds of client share the records and the flat prototypes. */
#ifndef VORLIK_CAPI_H
#define VORLIK_CAPI_H

#include <windows.h>

#ifdef __cplusplus
#include "vorlik_api.h"
#else

#include <stddef.h>

#define VORLIK_ID_DEVICE 0x66F902u
#define VORLIK_ID_DEVICE_ENUMERATOR 0x66F901u
#define VORLIK_ID_DEVICE_EX 0x66F773u
#define VORLIK_ID_DIAG_REPORT 0xD1A63A7Fu

#define VORLIK_BUS_PCIE 0
#define VORLIK_BUS_USB2 1
#define VORLIK_BUS_USB3 2
#define VORLIK_BUS_SIMULATED 255

#define VORLIK_STATE_HEALTH_FAULT 0x1u

#pragma pack(push, 1)

typedef struct VORLIK_DEVICE_INFO {
    char DevicePath[260];
    BYTE BusType;
    char SerialNumber[9];
    UINT16 HWVersion;
    UINT16 FirmwareVersion[3];
    BYTE EEPROMVersion;
    UINT32 ChannelCount;
    UINT32 Flags;
} VORLIK_DEVICE_INFO;

typedef struct VORLIK_DEVICE_STATE {
    UINT32 Flags;
    INT32 Temperature[3];       /* degrees Celsius; -16384 where not available */
    UINT32 Status;
    UINT64 BytesTransferred;
    UINT64 BytesLost;
} VORLIK_DEVICE_STATE;

typedef struct VORLIK_ACTIVITY {
    float Level[99];            /* dB, channels 1..99 */
    const INT16* Snapshot;
    UINT32 SnapshotLength;
} VORLIK_ACTIVITY;

#pragma pack(pop)

_Static_assert(sizeof(VORLIK_DEVICE_INFO) == 287, "VORLIK_DEVICE_INFO is 287 bytes");
_Static_assert(offsetof(VORLIK_DEVICE_INFO, ChannelCount) == 279, "VORLIK_DEVICE_INFO layout");
_Static_assert(sizeof(VORLIK_DEVICE_STATE) == 36, "VORLIK_DEVICE_STATE is 36 bytes");
_Static_assert(offsetof(VORLIK_ACTIVITY, SnapshotLength) == 396 + sizeof(void*),
               "VORLIK_ACTIVITY layout");

typedef struct IVORLIKDevice IVORLIKDevice;
typedef struct IVORLIKDeviceCallback IVORLIKDeviceCallback;

/* Implemented by the client: three operations, called with the callback object first. */
typedef struct IVORLIKDeviceCallbackVtbl {
    void (*DDCStreamCallback)(IVORLIKDeviceCallback* self, IVORLIKDevice* device, UINT32 ddc,
                              const float* iq, UINT32 count, float peak, float rms);
    void (*AudioStreamCallback)(IVORLIKDeviceCallback* self, IVORLIKDevice* device, UINT32 ddc,
                                UINT32 type, const float* samples, UINT32 count);
    void (*ChannelActivityCallback)(IVORLIKDeviceCallback* self, IVORLIKDevice* device,
                                    const float* amplitude, const VORLIK_ACTIVITY* activity,
                                    UINT16 value);
} IVORLIKDeviceCallbackVtbl;

struct IVORLIKDeviceCallback {
    const IVORLIKDeviceCallbackVtbl* lpVtbl;
};

/* The receiver interface; the order of the operations is the binary interface. */
typedef struct IVORLIKDeviceVtbl {
    BOOL (*Release)(IVORLIKDevice* self);
    BOOL (*GetInterfaceVersion)(IVORLIKDevice* self, UINT32* version);
    void (*SetCallback)(IVORLIKDevice* self, IVORLIKDeviceCallback* callback);
    IVORLIKDeviceCallback* (*GetCallback)(IVORLIKDevice* self);
    /* which: NULL = simulated receiver; (const char*)-1 = first receiver found;
     * "\\?\..." = device interface path; anything else = serial number or path. */
    BOOL (*Open)(IVORLIKDevice* self, const char* which);
    BOOL (*Close)(IVORLIKDevice* self);
    BOOL (*IsOpen)(IVORLIKDevice* self);
    BOOL (*GetDeviceInfo)(IVORLIKDevice* self, VORLIK_DEVICE_INFO* info);
    BOOL (*IsDeviceConnected)(IVORLIKDevice* self, BOOL* connected);
    BOOL (*SetLED)(IVORLIKDevice* self, UINT32 mode);
    BOOL (*GetLED)(IVORLIKDevice* self, UINT32* mode);
    BOOL (*SetPower)(IVORLIKDevice* self, BOOL on);
    BOOL (*GetPower)(IVORLIKDevice* self, BOOL* on);
    BOOL (*GetDeviceState)(IVORLIKDevice* self, VORLIK_DEVICE_STATE* state);
    BOOL (*SetBuiltInTest)(IVORLIKDevice* self, BOOL on);
    BOOL (*GetBuiltInTest)(IVORLIKDevice* self, BOOL* on);
    BOOL (*SetAttenuator)(IVORLIKDevice* self, UINT32 db);
    BOOL (*GetAttenuator)(IVORLIKDevice* self, UINT32* db);
    BOOL (*SetPreamplifier)(IVORLIKDevice* self, BOOL on);
    BOOL (*GetPreamplifier)(IVORLIKDevice* self, BOOL* on);
    BOOL (*SetADCNoiseBlanker)(IVORLIKDevice* self, BOOL on);
    BOOL (*GetADCNoiseBlanker)(IVORLIKDevice* self, BOOL* on);
    BOOL (*SetADCNoiseBlankerThreshold)(IVORLIKDevice* self, UINT16 threshold);
    BOOL (*GetADCNoiseBlankerThreshold)(IVORLIKDevice* self, UINT16* threshold);
    BOOL (*CreateDDC)(IVORLIKDevice* self, UINT32* ddc);
    BOOL (*DeleteDDC)(IVORLIKDevice* self, UINT32 ddc);
    BOOL (*StartDDC)(IVORLIKDevice* self, UINT32 ddc, UINT32 block_length);
    BOOL (*StopDDC)(IVORLIKDevice* self, UINT32 ddc);
    BOOL (*SetChannel)(IVORLIKDevice* self, UINT32 ddc, UINT32 channel);
    BOOL (*GetChannel)(IVORLIKDevice* self, UINT32 ddc, UINT32* channel, UINT32* frequency);
    BOOL (*GetChannelFrequency)(IVORLIKDevice* self, UINT32 channel, UINT32* frequency);
    BOOL (*GetSignalLevel)(IVORLIKDevice* self, UINT32 ddc, float* peak, float* rms);
    BOOL (*StartAudio)(IVORLIKDevice* self, UINT32 ddc, UINT32 block_length);
    BOOL (*StopAudio)(IVORLIKDevice* self, UINT32 ddc);
    BOOL (*SetAudioFilter)(IVORLIKDevice* self, UINT32 ddc, BOOL on);
    BOOL (*GetAudioFilter)(IVORLIKDevice* self, UINT32 ddc, BOOL* on);
    BOOL (*SetAudioFilterParams)(IVORLIKDevice* self, UINT32 ddc, UINT32 low_hz, UINT32 high_hz,
                                 double slope);
    BOOL (*GetAudioFilterParams)(IVORLIKDevice* self, UINT32 ddc, INT32* low_hz, INT32* high_hz,
                                 double* slope);
    BOOL (*SetAudioFilterLength)(IVORLIKDevice* self, UINT32 ddc, UINT32 length);
    BOOL (*GetAudioFilterLength)(IVORLIKDevice* self, UINT32 ddc, UINT32* length);
    BOOL (*SetAudioGain)(IVORLIKDevice* self, UINT32 ddc, double db);
    BOOL (*GetAudioGain)(IVORLIKDevice* self, UINT32 ddc, double* db);
    BOOL (*SetVolume)(IVORLIKDevice* self, UINT32 ddc, BYTE volume);
    BOOL (*GetVolume)(IVORLIKDevice* self, UINT32 ddc, BYTE* volume);
    BOOL (*SetMute)(IVORLIKDevice* self, UINT32 ddc, BOOL on);
    BOOL (*GetMute)(IVORLIKDevice* self, UINT32 ddc, BOOL* on);
    BOOL (*SetBandwidth)(IVORLIKDevice* self, INT32 hz);
    BOOL (*GetBandwidth)(IVORLIKDevice* self, INT32* hz);
    BOOL (*StartChannelActivity)(IVORLIKDevice* self, UINT16 interval_ms);
    BOOL (*StopChannelActivity)(IVORLIKDevice* self);
    BOOL (*GetSpectrumCompensation)(IVORLIKDevice* self, UINT32 channel, float* db);
    BOOL (*GetVersion)(IVORLIKDevice* self, UINT64* version);
    BOOL (*SetAudioSampleRate)(IVORLIKDevice* self, UINT32 index);
    BOOL (*GetAudioSampleRate)(IVORLIKDevice* self, UINT32* index, UINT32* hz);
    /* The library's destructor (two entries); clients call Release instead. */
    void (*reserved_destructor[2])(IVORLIKDevice* self);
} IVORLIKDeviceVtbl;

struct IVORLIKDevice {
    const IVORLIKDeviceVtbl* lpVtbl;
};

/* The library's object factory (exported undecorated). */
typedef BOOL (*VORLIK_CREATE_INSTANCE)(UINT32 id, void** result);

#endif /* __cplusplus */

/* C callbacks of the flat API, called on the library's threads with the user pointer given to
 * SetCallbacks last. A null field means that callback is not wanted. A callback must not call
 * SetCallbacks for its own handle (refused with ERROR_FUNCTION_FAILED). */
typedef struct VORLIK_CALLBACKS {
    void (*DDCStreamCallback)(UINT32 ddc, const float* iq, UINT32 count, float peak, float rms,
                              void* user_data);
    void (*AudioStreamCallback)(UINT32 ddc, UINT32 type, const float* samples, UINT32 count,
                                void* user_data);
    void (*ChannelActivityCallback)(const float* amplitude, const VORLIK_ACTIVITY* activity,
                                    UINT16 value, void* user_data);
} VORLIK_CALLBACKS;

/* Returned by OpenDevice on failure. */
#define VORLIK_INVALID_HANDLE 0xFFFFFFFFu

/* The export "GetVersion" shares its name with the system's own GetVersion, so it has no
 * prototype here: reach it with GetProcAddress(module, "GetVersion") through this type. */
typedef BOOL (*VORLIK_GET_VERSION)(UINT64* version);

#ifdef __cplusplus
extern "C" {
#endif

/* The object factory: VORLIK_ID_DEVICE and the other ids. */
BOOL CreateInstance(UINT32 id, void** result);

/* Receivers, handles and callbacks. */
BOOL GetDeviceList(VORLIK_DEVICE_INFO** list, UINT32* count);
void FreeDeviceList(VORLIK_DEVICE_INFO* list);
UINT32 OpenDevice(const char* which);
BOOL CloseDevice(UINT32 handle);
BOOL SetCallbacks(UINT32 handle, const VORLIK_CALLBACKS* callbacks, void* user_data);

/* Receiver controls. */
BOOL IsDeviceConnected(UINT32 handle, BOOL* connected);
BOOL GetDeviceInfo(UINT32 handle, VORLIK_DEVICE_INFO* info);
BOOL SetPower(UINT32 handle, BOOL on);
BOOL GetPower(UINT32 handle, BOOL* on);
BOOL GetDeviceState(UINT32 handle, VORLIK_DEVICE_STATE* state);
BOOL SetLED(UINT32 handle, UINT32 mode);
BOOL GetLED(UINT32 handle, UINT32* mode);
BOOL SetBuiltInTest(UINT32 handle, BOOL on);
BOOL GetBuiltInTest(UINT32 handle, BOOL* on);
BOOL SetAttenuator(UINT32 handle, UINT32 db);
BOOL GetAttenuator(UINT32 handle, UINT32* db);
BOOL SetPreamplifier(UINT32 handle, BOOL on);
BOOL GetPreamplifier(UINT32 handle, BOOL* on);
BOOL SetADCNoiseBlanker(UINT32 handle, BOOL on);
BOOL GetADCNoiseBlanker(UINT32 handle, BOOL* on);
BOOL SetADCNoiseBlankerThreshold(UINT32 handle, UINT16 threshold);
BOOL GetADCNoiseBlankerThreshold(UINT32 handle, UINT16* threshold);
BOOL SetBandwidth(UINT32 handle, INT32 hz);
BOOL GetBandwidth(UINT32 handle, INT32* hz);
BOOL SetAudioSampleRate(UINT32 handle, UINT32 index);
BOOL GetAudioSampleRate(UINT32 handle, UINT32* index, UINT32* hz);

/* Down-converter controls (ddc = index 0..31 from CreateDDC; channel = 1..99). */
BOOL CreateDDC(UINT32 handle, UINT32* ddc);
BOOL DeleteDDC(UINT32 handle, UINT32 ddc);
BOOL StartDDC(UINT32 handle, UINT32 ddc, UINT32 block_length);
BOOL StopDDC(UINT32 handle, UINT32 ddc);
BOOL SetChannel(UINT32 handle, UINT32 ddc, UINT32 channel);
BOOL GetChannel(UINT32 handle, UINT32 ddc, UINT32* channel, UINT32* hz);
BOOL GetChannelFrequency(UINT32 handle, UINT32 channel, UINT32* hz);
BOOL GetSignalLevel(UINT32 handle, UINT32 ddc, float* peak, float* rms);

/* Audio controls. */
BOOL StartAudio(UINT32 handle, UINT32 ddc, UINT32 block_length);
BOOL StopAudio(UINT32 handle, UINT32 ddc);
BOOL SetAudioFilter(UINT32 handle, UINT32 ddc, BOOL on);
BOOL GetAudioFilter(UINT32 handle, UINT32 ddc, BOOL* on);
BOOL SetAudioFilterParams(UINT32 handle, UINT32 ddc, UINT32 low_hz, UINT32 high_hz, double slope);
BOOL GetAudioFilterParams(UINT32 handle, UINT32 ddc, INT32* low_hz, INT32* high_hz, double* slope);
BOOL SetAudioFilterLength(UINT32 handle, UINT32 ddc, UINT32 length);
BOOL GetAudioFilterLength(UINT32 handle, UINT32 ddc, UINT32* length);
BOOL SetAudioGain(UINT32 handle, UINT32 ddc, double db);
BOOL GetAudioGain(UINT32 handle, UINT32 ddc, double* db);
BOOL SetVolume(UINT32 handle, UINT32 ddc, BYTE volume);
BOOL GetVolume(UINT32 handle, UINT32 ddc, BYTE* volume);
BOOL SetMute(UINT32 handle, UINT32 ddc, BOOL on);
BOOL GetMute(UINT32 handle, UINT32 ddc, BOOL* on);

/* Channel activity. */
BOOL StartChannelActivity(UINT32 handle, UINT16 interval_ms);
BOOL StopChannelActivity(UINT32 handle);
BOOL GetSpectrumCompensation(UINT32 handle, UINT32 channel, float* db);

#ifdef __cplusplus
}
#endif

#endif /* VORLIK_CAPI_H */
