/* A plain-C client of VORLIKAPI.dll, binding it as the application does: LoadLibraryA by file
 * name, GetProcAddress("CreateInstance"), then the receiver interface through its table of
 * operations ("interface"), or the flat exports by name ("flat"). Both run the demo channel:
 * the simulated receiver powered, one DDC tuned to sonobuoy channel 32 with 15680-sample
 * blocks, audio at 48000 Hz; the audio callback must bring blocks of types 0, 1 and 2 in that
 * order, and the filtered (type 1) audio must peak at the demo signal's 1000 Hz tone.
 *
 * Exit code 0 when every check passed, 1 otherwise. */
#include "vorlik_capi.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#define AUDIO_RATE_INDEX 0u /* 48000 Hz */
#define AUDIO_RATE 48000u
#define AUDIO_BLOCK 1024u
#define DDC_BLOCK 15680u
#define SETTLE_BLOCKS 10u         /* type-1 blocks skipped while filters and AFC settle */
#define ANALYSED 9600u            /* 0.2 s: 5 Hz resolution */

static int failures = 0;

#define CHECK(condition)                                                                         \
    do {                                                                                         \
        if (!(condition)) {                                                                      \
            fprintf(stderr, "%s:%d: check failed: %s (last error %lu)\n", __FILE__, __LINE__,    \
                    #condition, (unsigned long)GetLastError());                                  \
            ++failures;                                                                          \
        }                                                                                        \
    } while (0)

/* What the audio callback saw; written on the library's thread, read after the audio stopped
 * or through the volatile counters. */
typedef struct audio_capture {
    volatile LONG blocks;       /* audio callbacks so far */
    volatile LONG collected;    /* type-1 samples stored */
    LONG wrong_order;
    LONG wrong_count;
    LONG wrong_ddc;
    LONG64 baseband_samples;    /* complex samples at 312500 Hz through the DDC callback */
    LONG64 audio_samples;       /* type-0 samples */
    UINT32 ddc;
    UINT32 next_type;
    UINT32 type1_blocks;
    float samples[ANALYSED];
} audio_capture;

static audio_capture capture;

static void take_audio(audio_capture* c, UINT32 ddc, UINT32 type, const float* samples,
                       UINT32 count)
{
    if (ddc != c->ddc)
        ++c->wrong_ddc;
    if (type != c->next_type)
        ++c->wrong_order;
    c->next_type = (type + 1) % 3;
    if (count != AUDIO_BLOCK)
        ++c->wrong_count;
    if (type == 0)
        c->audio_samples += count;
    if (type == 1 && count == AUDIO_BLOCK && ++c->type1_blocks > SETTLE_BLOCKS) {
        UINT32 room = ANALYSED - (UINT32)c->collected;
        UINT32 n = count < room ? count : room;
        memcpy(c->samples + c->collected, samples, n * sizeof(float));
        InterlockedExchangeAdd(&c->collected, (LONG)n);
    }
    InterlockedIncrement(&c->blocks);
}

static void take_baseband(audio_capture* c, UINT32 count)
{
    if (count != DDC_BLOCK)
        ++c->wrong_count;
    c->baseband_samples += count;
}

/* Power of the tone at `hz` in the captured samples (a single DFT bin). */
static double tone_power(const float* x, UINT32 n, double hz)
{
    double re = 0, im = 0, step = 2.0 * 3.141592653589793 * hz / AUDIO_RATE;
    UINT32 i;
    for (i = 0; i < n; ++i) {
        re += x[i] * cos(step * i);
        im -= x[i] * sin(step * i);
    }
    return re * re + im * im;
}

/* The strongest tone between 100 Hz and 8000 Hz in 5 Hz steps, and how far it stands out. */
static void check_spectrum(const audio_capture* c)
{
    double best = 0, best_hz = 0, total = 0, hz;
    int bins = 0;
    for (hz = 100; hz <= 8000; hz += 5) {
        double p = tone_power(c->samples, ANALYSED, hz);
        total += p;
        ++bins;
        if (p > best) {
            best = p;
            best_hz = hz;
        }
    }
    printf("type-1 audio peaks at %.0f Hz (%.1f dB above the mean bin)\n", best_hz,
           10 * log10(best / (total / bins)));
    CHECK(fabs(best_hz - 1000) <= 5);
    CHECK(best > 100 * (total / bins));
}

static int wait_for_audio(const audio_capture* c)
{
    DWORD start = GetTickCount();
    while (c->collected < (LONG)ANALYSED) {
        if (GetTickCount() - start > 40000)
            return 0;
        Sleep(10);
    }
    return 1;
}

/* Audio and baseband come from the same thread, so their sample counts keep the ratio of their
 * rates, give or take one block of each. */
static void check_rate(const audio_capture* c)
{
    double expected = (double)c->baseband_samples * AUDIO_RATE / 312500.0;
    double slack = AUDIO_BLOCK + DDC_BLOCK * (double)AUDIO_RATE / 312500.0;
    printf("%lld audio samples for %lld baseband samples (%.0f expected at %u Hz)\n",
           (long long)c->audio_samples, (long long)c->baseband_samples, expected, AUDIO_RATE);
    CHECK(c->baseband_samples > 0);
    CHECK(fabs((double)c->audio_samples - expected) <= slack);
}

static void check_capture(const audio_capture* c)
{
    printf("%ld audio blocks\n", (long)c->blocks);
    check_rate(c);
    CHECK(c->wrong_order == 0);
    CHECK(c->wrong_count == 0);
    CHECK(c->wrong_ddc == 0);
    check_spectrum(c);
}

/* --- through the receiver interface ------------------------------------------------------- */

typedef struct client_callback {
    IVORLIKDeviceCallback base; /* first: the library calls through its table */
    audio_capture* capture;
    IVORLIKDevice* device;
    LONG wrong_device;
} client_callback;

static void on_ddc_stream(IVORLIKDeviceCallback* self, IVORLIKDevice* device, UINT32 ddc,
                          const float* iq, UINT32 count, float peak, float rms)
{
    (void)device; (void)ddc; (void)iq; (void)peak; (void)rms;
    take_baseband(((client_callback*)self)->capture, count);
}

static void on_audio_stream(IVORLIKDeviceCallback* self, IVORLIKDevice* device, UINT32 ddc,
                            UINT32 type, const float* samples, UINT32 count)
{
    client_callback* me = (client_callback*)self;
    if (device != me->device)
        ++me->wrong_device;
    take_audio(me->capture, ddc, type, samples, count);
}

static void on_activity(IVORLIKDeviceCallback* self, IVORLIKDevice* device,
                        const float* amplitude, const VORLIK_ACTIVITY* activity, UINT16 value)
{
    (void)self; (void)device; (void)amplitude; (void)activity; (void)value;
}

static const IVORLIKDeviceCallbackVtbl callback_table = {on_ddc_stream, on_audio_stream,
                                                         on_activity};

static int run_interface(HMODULE module)
{
    VORLIK_CREATE_INSTANCE create =
        (VORLIK_CREATE_INSTANCE)(void*)GetProcAddress(module, "CreateInstance");
    IVORLIKDevice* device = NULL;
    client_callback callback = {{&callback_table}, &capture, NULL, 0};
    VORLIK_DEVICE_INFO info;
    UINT32 version = 0, ddc = 99, index = 9, hz = 0, channel = 0;
    CHECK(create != NULL);
    if (!create || !create(VORLIK_ID_DEVICE, (void**)&device)) {
        CHECK(!"CreateInstance(VORLIK_ID_DEVICE)");
        return 1;
    }
    CHECK(GetLastError() == ERROR_SUCCESS);
    CHECK(device->lpVtbl->GetInterfaceVersion(device, &version) && version == 2);
    CHECK(device->lpVtbl->Open(device, NULL));
    CHECK(device->lpVtbl->IsOpen(device));
    CHECK(device->lpVtbl->GetDeviceInfo(device, &info));
    CHECK(strcmp(info.SerialNumber, "DEMO  ") == 0 && info.BusType == VORLIK_BUS_SIMULATED &&
          info.ChannelCount == 32);
    callback.device = device;
    device->lpVtbl->SetCallback(device, &callback.base);
    CHECK(device->lpVtbl->GetCallback(device) == &callback.base);
    CHECK(device->lpVtbl->SetPower(device, TRUE));
    CHECK(device->lpVtbl->SetAudioSampleRate(device, AUDIO_RATE_INDEX));
    CHECK(device->lpVtbl->GetAudioSampleRate(device, &index, &hz));
    CHECK(index == AUDIO_RATE_INDEX && hz == AUDIO_RATE);

    if (!device->lpVtbl->CreateDDC(device, &ddc)) {
        CHECK(!"CreateDDC");
    } else {
        capture.ddc = ddc;
        CHECK(device->lpVtbl->SetChannel(device, ddc, 32));
        CHECK(device->lpVtbl->GetChannel(device, ddc, &channel, &hz));
        CHECK(channel == 32 && hz == 136000000u);
        CHECK(device->lpVtbl->StartDDC(device, ddc, DDC_BLOCK));
        CHECK(device->lpVtbl->StartAudio(device, ddc, AUDIO_BLOCK));
        CHECK(wait_for_audio(&capture));
        CHECK(device->lpVtbl->StopAudio(device, ddc));
        CHECK(device->lpVtbl->StopDDC(device, ddc));
        CHECK(device->lpVtbl->DeleteDDC(device, ddc));
        check_capture(&capture);
        CHECK(callback.wrong_device == 0);
    }
    CHECK(device->lpVtbl->SetPower(device, FALSE));
    CHECK(device->lpVtbl->Close(device));
    CHECK(device->lpVtbl->Release(device));
    return failures != 0;
}

/* --- through the flat exports ------------------------------------------------------------- */

static void flat_baseband(UINT32 ddc, const float* iq, UINT32 count, float peak, float rms,
                          void* user)
{
    (void)ddc; (void)iq; (void)peak; (void)rms;
    take_baseband((audio_capture*)user, count);
}

static void flat_audio(UINT32 ddc, UINT32 type, const float* samples, UINT32 count, void* user)
{
    take_audio((audio_capture*)user, ddc, type, samples, count);
}

typedef struct flat_api {
    UINT32 (*OpenDevice)(const char*);
    BOOL (*CloseDevice)(UINT32);
    BOOL (*SetCallbacks)(UINT32, const VORLIK_CALLBACKS*, void*);
    BOOL (*SetPower)(UINT32, BOOL);
    BOOL (*SetAudioSampleRate)(UINT32, UINT32);
    BOOL (*GetAudioSampleRate)(UINT32, UINT32*, UINT32*);
    BOOL (*CreateDDC)(UINT32, UINT32*);
    BOOL (*SetChannel)(UINT32, UINT32, UINT32);
    BOOL (*StartDDC)(UINT32, UINT32, UINT32);
    BOOL (*StartAudio)(UINT32, UINT32, UINT32);
    BOOL (*StopDDC)(UINT32, UINT32);
    VORLIK_GET_VERSION GetVersion;
} flat_api;

static void* find(HMODULE module, const char* name)
{
    void* function = (void*)GetProcAddress(module, name);
    if (!function) {
        fprintf(stderr, "export %s not found\n", name);
        ++failures;
    }
    return function;
}

static int run_flat(HMODULE module)
{
    flat_api api;
    VORLIK_CALLBACKS callbacks = {flat_baseband, flat_audio, NULL};
    UINT32 handle, ddc = 99, index = 9, hz = 0;
    UINT64 version = 0;
    *(void**)&api.OpenDevice = find(module, "OpenDevice");
    *(void**)&api.CloseDevice = find(module, "CloseDevice");
    *(void**)&api.SetCallbacks = find(module, "SetCallbacks");
    *(void**)&api.SetPower = find(module, "SetPower");
    *(void**)&api.SetAudioSampleRate = find(module, "SetAudioSampleRate");
    *(void**)&api.GetAudioSampleRate = find(module, "GetAudioSampleRate");
    *(void**)&api.CreateDDC = find(module, "CreateDDC");
    *(void**)&api.SetChannel = find(module, "SetChannel");
    *(void**)&api.StartDDC = find(module, "StartDDC");
    *(void**)&api.StartAudio = find(module, "StartAudio");
    *(void**)&api.StopDDC = find(module, "StopDDC");
    *(void**)&api.GetVersion = find(module, "GetVersion");
    if (failures)
        return 1;

    CHECK(api.GetVersion(&version) && version == 0x0001000000020043ull);
    handle = api.OpenDevice(NULL);
    CHECK(handle == 2048);
    if (handle == VORLIK_INVALID_HANDLE)
        return 1;
    CHECK(api.SetCallbacks(handle, &callbacks, &capture));
    CHECK(api.SetPower(handle, TRUE));
    CHECK(api.SetAudioSampleRate(handle, AUDIO_RATE_INDEX));
    CHECK(api.GetAudioSampleRate(handle, &index, &hz));
    CHECK(index == AUDIO_RATE_INDEX && hz == AUDIO_RATE);
    if (!api.CreateDDC(handle, &ddc)) {
        CHECK(!"CreateDDC");
    } else {
        capture.ddc = ddc;
        CHECK(api.SetChannel(handle, ddc, 32));
        CHECK(api.StartDDC(handle, ddc, DDC_BLOCK));
        CHECK(api.StartAudio(handle, ddc, AUDIO_BLOCK));
        CHECK(wait_for_audio(&capture));
        /* Stopping the DDC stops its audio too. */
        CHECK(api.StopDDC(handle, ddc));
        check_capture(&capture);
    }
    /* Closing powers the receiver off and destroys it. */
    CHECK(api.CloseDevice(handle));
    CHECK(!api.CloseDevice(handle) && GetLastError() == ERROR_INVALID_HANDLE);
    return failures != 0;
}

/* A crash must fail the run (Wine's debugger could end the process with exit code 0). */
static LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* info)
{
    (void)info;
    fprintf(stderr, "unhandled exception\n");
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

int main(int argc, char** argv)
{
    HMODULE module;
    int result;
    SetUnhandledExceptionFilter(fail_on_crash);
    if (argc != 2 || (strcmp(argv[1], "interface") != 0 && strcmp(argv[1], "flat") != 0)) {
        fprintf(stderr, "usage: api_c_client interface|flat\n");
        return 2;
    }
    module = LoadLibraryA("VORLIKAPI.dll");
    if (!module) {
        fprintf(stderr, "LoadLibraryA(\"VORLIKAPI.dll\") failed: %lu\n",
                (unsigned long)GetLastError());
        return 1;
    }
    result = strcmp(argv[1], "interface") == 0 ? run_interface(module) : run_flat(module);
    FreeLibrary(module);
    printf("%s: %s\n", argv[1], result ? "FAILED" : "passed");
    return result;
}
