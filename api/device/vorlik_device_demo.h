// The simulated receiver: needs no hardware. Its first-stage DDCs produce paced noise, its
// second-stage DDCs add an FM test carrier at channel 32, and its channel activity sees a
// synthetic carrier in channel 32; every setting is accepted and stored; service operations
// answer as the base receiver does.
#pragma once

#include "device/vorlik_device.h"

#include <cstdint>

class vorlik_device_demo : public vorlik_device {
public:
    explicit vorlik_device_demo(vorlik_device_interface* owning_interface);

    // Milliseconds on a monotonic clock; the channel activity is paced by it. A test sets its own
    // clock here before the activity starts, so that what it counts does not hang on scheduling.
    static int64_t performance_counter_ms();
    int64_t (*clock_ms)() = performance_counter_ms;

    uint32_t get_device_state(VORLIK_DEVICE_STATE* state) override;
    float get_channel_compensation(uint32_t) override { return 0.0f; }
    float get_spectrum_compensation(uint32_t) override { return 0.0f; }
    bool is_connected() override { return true; }
    uint32_t apply_power() override { return 0; }
    uint32_t apply_tuning() override { return 0; }
    uint32_t apply_builtin_test() override { return 0; }
    uint32_t apply_attenuator() override { return 0; }
    uint32_t apply_preamplifier() override { return 0; }
    uint32_t apply_noise_blanker() override { return 0; }
    void activity_worker() override;
    vorlik_ddc1* create_ddc1(uint32_t centre_hz) override;
    vorlik_ddc2* create_ddc2(vorlik_ddc1* source, uint32_t index) override;
};
