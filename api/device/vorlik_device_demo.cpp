/*
 * Simulates a receiver: every hardware step succeeds without effect, and its DDCs are the demo
 * variants. The activity worker adds noise to a fixed test signal. It paces snapshots by clock_ms
 * and passes each one to evaluate_snapshot with tag 1000.
 */
#include "device/vorlik_device_demo.h"

#include "dsp/activity_spectrum.h"
#include "dsp/noise_generator.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <memory>

#include <cstring>
#include <new>

vorlik_device_demo::vorlik_device_demo(vorlik_device_interface* owning_interface)
    : vorlik_device(owning_interface)
{
    // Seven bytes: the six characters and their terminating null.
    std::memcpy(info.SerialNumber, "DEMO  ", 7);
    info.BusType = VORLIK_BUS_SIMULATED;
}

uint32_t vorlik_device_demo::get_device_state(VORLIK_DEVICE_STATE* state)
{
    std::memset(state, 0, sizeof *state);
    state->BytesTransferred = get_bytes_transferred();
    return 0;
}

int64_t vorlik_device_demo::performance_counter_ms()
{
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    // Seconds and remainder are scaled apart so that the counter times 1000 cannot overflow; e.g.
    // 2,500,000 ticks at 1,000,000 Hz give 2,000 + 500 = 2,500 ms.
    return now.QuadPart / frequency.QuadPart * 1000 + now.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
}

void vorlik_device_demo::activity_worker()
{
    constexpr std::align_val_t alignment{32};
    std::unique_ptr<noise_generator::ng> noise;
    try {
        noise.reset(noise_generator::create());
    } catch (const std::bad_alloc&) {
        owner->fail_start(ERROR_OUTOFMEMORY);
    }
    const uint32_t n = snapshot_length;
    // One block of 4n bytes holds two int16 arrays of n: the snapshot first, then the fixed test
    // signal at snapshot + n.
    auto* snapshot = static_cast<int16_t*>(::operator new(4 * uint64_t(n), alignment, std::nothrow));
    if (!snapshot)
        owner->fail_start(ERROR_OUTOFMEMORY);
    owner->signal_started();

    int16_t* signal = snapshot + n;
    fill_test_snapshot(signal, n);
    int64_t (*const clock)() = clock_ms;
    const int64_t t0 = clock();
    // Starting one interval below zero makes the first pass, at elapsed 0, already owe one
    // snapshot.
    int64_t consumed = -int64_t(activity_interval);
    for (;;) {
        const int64_t elapsed = clock() - t0;
        int64_t behind = elapsed - consumed;
        // One snapshot is made per whole interval owed; e.g. interval 100, consumed 200 and
        // elapsed 450 give behind 250, so two snapshots, leaving consumed 400.
        while (behind >= int64_t(activity_interval)) {
            noise->fill_int16(snapshot, n, 8);
            for (uint32_t i = 0; i < n; ++i)
                snapshot[i] = int16_t(uint16_t(snapshot[i]) + uint16_t(signal[i]));
            add_bytes_transferred(2 * uint64_t(n));
            evaluate_snapshot(snapshot, n, 1000);
            const int64_t interval = activity_interval;
            behind -= interval;
            consumed += interval;
            // A backlog of a second or more yields one snapshot; the rest is dropped.
            if (behind >= 1000) {
                consumed += behind;
                break;
            }
        }
        // The 5 ms wait on the stop event sets how often the loop checks the clock and whether to
        // stop.
        if (WaitForSingleObject(activity_stop_event, 5) == WAIT_OBJECT_0)
            break;
    }
    ::operator delete(snapshot, alignment, std::nothrow);
}

vorlik_ddc1* vorlik_device_demo::create_ddc1(uint32_t centre_hz)
{
    try {
        return new vorlik_ddc1_demo(this, static_cast<int32_t>(centre_hz));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

vorlik_ddc2* vorlik_device_demo::create_ddc2(vorlik_ddc1* source, uint32_t index)
{
    try {
        return new vorlik_ddc2_demo(source, index);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
