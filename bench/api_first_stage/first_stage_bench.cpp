// CPU cost of the simulated first stage, two ways:
//  1. per block: noise generation plus in-place conversion of one 416768-pair block, timed in
//     a tight loop (the work the worker does every 50 ms);
//  2. in place: a powered simulated receiver with its six first-stage DDCs streaming for a few
//     seconds, process CPU time against wall time: first without consumers (blocks go back
//     unconverted), then with one attached consumer per stream (every block is converted).
// Usage: bench_api_first_stage [seconds]
#include "core/cpu_features.h"
#include "core/vector_kernels.h"
#include "device/vorlik_device.h"
#include "device/vorlik_device_interface.h"
#include "device/vorlik_library.h"
#include "dsp/noise_generator.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

double now_seconds()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return double(c.QuadPart) / double(f.QuadPart);
}

double process_cpu_seconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](FILETIME t) {
        return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// A second-stage stand-in that only looks at each block, so that every block is converted.
class touching_consumer : public vorlik_ddc2 {
public:
    explicit touching_consumer(vorlik_ddc1* source) : vorlik_ddc2(source, 0) {}
    void receive_block(sample_block* block) override { sum = sum + static_cast<float*>(block->data)[0]; }
    void on_retune() override {}
    void apply_bandwidth() override {}
    void apply_audio_rate() override {}
    void run() override {}
    uint64_t block_count() override { return 0; }
    void push_block(sample_block*, uint32_t) override {}
    volatile float sum = 0;
};

// Streams the open receiver for `seconds`; prints CPU load and pace.
void measure(IVORLIKDevice* device, double seconds, const char* what)
{
    double wall0 = now_seconds(), cpu0 = process_cpu_seconds();
    VORLIK_DEVICE_STATE state0{}, state1{};
    device->GetDeviceState(&state0);
    Sleep(DWORD(seconds * 1000));
    device->GetDeviceState(&state1);
    double wall = now_seconds() - wall0, cpu = process_cpu_seconds() - cpu0;
    double pairs_per_second = double(state1.BytesTransferred - state0.BytesTransferred) / 4 / wall;
    std::printf("receiver, six streams, %s, %.1f s: %.2f %% of one core, %.0f pairs/s per stream\n",
                what, wall, 100.0 * cpu / wall, pairs_per_second / 6);
}

}  // namespace

int main(int argc, char** argv)
{
    double run_seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (!library_attach(GetModuleHandleW(nullptr)))
        return 1;

    const uint64_t n = 416768;
    const double block_period = double(n) / 8333333.333;
    void* buffer = VirtualAlloc(nullptr, n * 8, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    std::unique_ptr<noise_generator::ng> noise(noise_generator::create());
    auto* samples = static_cast<int16_t*>(buffer);
    auto* floats = static_cast<float*>(buffer);

    const int blocks = 200;
    double t0 = now_seconds();
    for (int i = 0; i < blocks; ++i) {
        noise->fill_int16(samples, 2 * n, 10);
        vector_kernels.convert_iq16_to_float(floats, samples, n);
    }
    double per_block = (now_seconds() - t0) / blocks;
    double t1 = now_seconds();
    for (int i = 0; i < blocks; ++i)
        noise->fill_int16(samples, 2 * n, 10);
    double noise_only = (now_seconds() - t1) / blocks;
    std::printf("cpu_features 0x%02x\n", unsigned(cpu_features));
    std::printf("per block (%llu pairs): %.3f ms (noise %.3f ms, conversion %.3f ms)\n",
                (unsigned long long)n, per_block * 1e3, noise_only * 1e3, (per_block - noise_only) * 1e3);
    std::printf("one stream: %.2f %% of one core; six streams: %.2f %%\n",
                100.0 * per_block / block_period, 600.0 * per_block / block_period);
    VirtualFree(buffer, 0, MEM_RELEASE);

    void* result = nullptr;
    if (!create_instance(0x66F902, &result))
        return 1;
    auto* device = static_cast<IVORLIKDevice*>(result);
    if (!device->Open(nullptr) || !device->SetPower(TRUE))
        return 1;
    measure(device, run_seconds, "no consumers");

    // One consumer per stream, attached to the receiver the interface holds.
    vorlik_device* receiver = static_cast<vorlik_device_interface*>(device)->open_device();
    std::unique_ptr<touching_consumer> consumers[vorlik_device::ddc1_count];
    for (int i = 0; i < vorlik_device::ddc1_count; ++i) {
        consumers[i] = std::make_unique<touching_consumer>(receiver->ddc1[i]);
        receiver->ddc1[i]->add_consumer(consumers[i].get());
    }
    measure(device, run_seconds, "one consumer each");
    device->SetPower(FALSE);
    for (int i = 0; i < vorlik_device::ddc1_count; ++i)
        receiver->ddc1[i]->remove_consumer(consumers[i].get());
    device->Release();
    return 0;
}
