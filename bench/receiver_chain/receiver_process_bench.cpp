// The simulated receiver as a user runs it: CreateInstance, Open with no serial number, power,
// N DDCs on N channels with 15680-sample blocks and audio at 64000 Hz, for a few seconds of
// real time (the simulated first stages are paced). Reports the process CPU time per second of
// signal (GetProcessTimes), with the first stages alone as the baseline row.
#include "device/vorlik_api.h"
#include "device/vorlik_library.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

struct quiet_client : IVORLIKDeviceCallback {
    volatile LONG64 audio = 0;
    void DDCStreamCallback(IVORLIKDevice*, UINT32, const float*, UINT32, float, float) override {}
    void AudioStreamCallback(IVORLIKDevice*, UINT32, UINT32 type, const float*, UINT32 count) override
    {
        if (type == 0)
            InterlockedAdd64(&audio, count);
    }
    void ChannelActivityCallback(IVORLIKDevice*, const float*, const VORLIK_ACTIVITY*, UINT16) override {}
};

double cpu_seconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto value = [](const FILETIME& f) { return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7; };
    return value(kernel) + value(user);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    if (!library_attach(GetModuleHandleW(nullptr)))
        return 1;
    std::printf("simulated receiver, DDC blocks 15680, audio 64000 Hz in blocks of 4096, %.1f s per row\n\n",
                seconds);
    std::printf("%9s%22s%22s%16s\n", "channels", "CPU s per signal s", "above first stages", "audio rate");
    double baseline = 0;
    for (UINT32 n : {0u, 1u, 8u, 32u}) {
        void* result = nullptr;
        if (!create_instance(VORLIK_ID_DEVICE, &result))
            return 1;
        auto* device = static_cast<IVORLIKDevice*>(result);
        quiet_client client;
        device->SetCallback(&client);
        if (!device->Open(nullptr) || !device->SetPower(TRUE) || !device->SetAudioSampleRate(1))
            return 1;
        for (UINT32 i = 0; i < n; ++i) {
            UINT32 index = 0;
            if (!device->CreateDDC(&index) || !device->SetChannel(index, 32 + i % 68) ||
                !device->StartDDC(index, 15680) || !device->StartAudio(index, 4096))
                return 1;
        }
        Sleep(500);  // settle
        const LONG64 audio0 = client.audio;
        const double cpu0 = cpu_seconds();
        LARGE_INTEGER f, t0, t1;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t0);
        Sleep(DWORD(seconds * 1000));
        QueryPerformanceCounter(&t1);
        const double cpu = cpu_seconds() - cpu0;
        const double wall = double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart);
        const double audio_rate = n ? double(client.audio - audio0) / wall / n : 0.0;
        device->Close();
        device->Release();
        if (n == 0)
            baseline = cpu / wall;
        std::printf("%9u%22.3f%22.3f%16.0f\n", n, cpu / wall, cpu / wall - baseline, audio_rate);
    }
    library_detach();
    return 0;
}
