// A client of the simulated receiver as an application binds it: CreateInstance(0x66F902),
// Open(nullptr), SetPower, and a callback that records what the library delivers.
#pragma once

#include "core/tests/test_wait.h"
#include "device/vorlik_api.h"
#include "device/vorlik_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

// Unbuffered output: a test that hangs and is killed still shows how far it got.
inline const int unbuffered_stdout = std::setvbuf(stdout, nullptr, _IONBF, 0);

// Records the callbacks of every DDC; keeps type-1 audio of one DDC (watched) for spectra.
class recording_callback : public IVORLIKDeviceCallback {
public:
    void DDCStreamCallback(IVORLIKDevice* device, UINT32 ddc, const float*, UINT32 count, float peak,
                           float rms) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (ddc < 32) {
            ++streams[ddc];
            stream_samples[ddc] += count;
        }
        last_stream_count = count;
        last_peak = peak;
        last_rms = rms;
        probe(device);
    }
    void AudioStreamCallback(IVORLIKDevice* device, UINT32 ddc, UINT32 type, const float* samples,
                             UINT32 count) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (ddc < 32) {
            // Each block comes as type 0, 1, 2 in turn.
            if (type != expected_type[ddc])
                ++order_errors;
            expected_type[ddc] = (type + 1) % 3;
            if (type == 0)
                audio_samples[ddc] += count;
        }
        last_audio_count = count;
        if (ddc == watched && type == 1 && keep_audio)
            audio.insert(audio.end(), samples, samples + count);
        probe(device);
    }
    void ChannelActivityCallback(IVORLIKDevice* device, const float* amplitude,
                                 const VORLIK_ACTIVITY* activity, UINT16 value) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        LARGE_INTEGER now, frequency;
        QueryPerformanceCounter(&now);
        QueryPerformanceFrequency(&frequency);
        activity_times.push_back(1000.0 * double(now.QuadPart) / double(frequency.QuadPart));
        tags.push_back(value);
        last_levels.assign(activity->Level, activity->Level + 99);
        last_amplitudes.assign(amplitude, amplitude + 99);
        snapshot_length = activity->SnapshotLength;
        probe(device);
    }

    // Calls back into the receiver from the callback thread: must be refused.
    void probe(IVORLIKDevice* device)
    {
        if (!probe_calls)
            return;
        SetLastError(0);
        BOOL ok = device->SetVolume(0, 5);
        DWORD error = GetLastError();
        ++probes;
        if (ok || error != ERROR_FUNCTION_FAILED)
            ++probe_failures;
    }

    template <class T> T read(const T& field)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return field;
    }

    std::mutex mutex;
    uint64_t streams[32] = {};
    uint64_t stream_samples[32] = {};
    uint64_t audio_samples[32] = {};
    uint32_t expected_type[32] = {};
    uint64_t order_errors = 0;
    UINT32 last_stream_count = 0;
    UINT32 last_audio_count = 0;
    float last_peak = 0, last_rms = 0;
    UINT32 watched = 0;
    bool keep_audio = false;
    std::vector<float> audio;
    std::vector<double> activity_times;  // when each report came, in counter milliseconds
    std::vector<UINT16> tags;
    std::vector<float> last_levels, last_amplitudes;
    UINT32 snapshot_length = 0;
    bool probe_calls = false;
    uint64_t probes = 0, probe_failures = 0;
};

inline IVORLIKDevice* open_simulated_receiver(IVORLIKDeviceCallback* callback)
{
    void* result = nullptr;
    if (!create_instance(VORLIK_ID_DEVICE, &result))
        return nullptr;
    auto* device = static_cast<IVORLIKDevice*>(result);
    device->SetCallback(callback);
    if (!device->Open(nullptr) || !device->SetPower(TRUE)) {
        device->Release();
        return nullptr;
    }
    return device;
}

// Amplitude of the component at f Hz in x (sample rate fs), by a Hann-windowed DFT bin.
inline double tone_amplitude(const std::vector<float>& x, double fs, double f)
{
    const double pi = 3.141592653589793;
    const size_t n = x.size();
    double re = 0, im = 0, wsum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * double(i) / double(n));
        const double ph = 2 * pi * f * double(i) / fs;
        re += w * x[i] * std::cos(ph);
        im -= w * x[i] * std::sin(ph);
        wsum += w;
    }
    return 2 * std::sqrt(re * re + im * im) / wsum;
}
