// Process CPU per second of signal: the simulated USB receiver (hwsim\VORLIKAPI.dll: the real
// driver on the simulated kernel, the endpoint readers and the demultiplexer) streaming its six
// first stages, beside the simulated (demo) receiver of VORLIKAPI.dll, whose first stages make
// paced noise in the library. Powered with no second-stage DDC, then with one DDC on channel 17
// and audio at 48000 Hz. One receiver kind per process: run "usb" and "demo".
#include "device/vorlik_api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

double measure(double seconds)
{
    const double cpu = cpu_seconds();
    const DWORD start = GetTickCount();
    Sleep(DWORD(seconds * 1000));
    return (cpu_seconds() - cpu) / (double(GetTickCount() - start) / 1000.0);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool usb = argc > 1 && std::strcmp(argv[1], "usb") == 0;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
    HMODULE module = LoadLibraryA(usb ? "hwsim\\VORLIKAPI.dll" : "VORLIKAPI.dll");
    if (!module)
        return 1;
    auto create = reinterpret_cast<VORLIK_CREATE_INSTANCE>(reinterpret_cast<void*>(GetProcAddress(module, "CreateInstance")));
    IVORLIKDevice* device = nullptr;
    if (!create || !create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&device)))
        return 1;
    quiet_client client;
    device->SetCallback(&client);
    if (!device->Open(usb ? "25A11001" : nullptr) || !device->SetPower(TRUE)) {
        std::printf("open or power failed: %lu\n", GetLastError());
        return 1;
    }
    Sleep(500);
    const double first_stages = measure(seconds);
    UINT32 ddc = 0;
    device->CreateDDC(&ddc);
    device->SetChannel(ddc, 17);
    device->SetAudioSampleRate(0);
    device->StartDDC(ddc, 16384);
    device->StartAudio(ddc, 4096);
    Sleep(500);
    const double one_channel = measure(seconds);
    VORLIK_DEVICE_STATE state = {};
    device->GetDeviceState(&state);
    device->StopDDC(ddc);
    device->SetPower(FALSE);
    device->Close();
    device->Release();
    std::printf("%-10s six first stages: %.3f CPU s per signal s; with one DDC and audio: %.3f; lost bytes %llu\n",
                usb ? "USB (sim)" : "demo", first_stages, one_channel, (unsigned long long)state.BytesLost);
    FreeLibrary(module);
    return 0;
}
