// The receiver object behind one open IVORLIKDevice: the settings that survive a power cycle,
// the six first-stage DDCs, the table of 32 second-stage DDCs, and the power sequences. What
// differs between receivers (simulated, PCI Express, USB) is reached through the virtual
// operations; the bus classes add their own after these.
//
// Every member runs on a client thread inside the owning interface's device lock; the object
// has no lock of its own for its settings.
#pragma once

#include "core/thread_creator.h"
#include "device/vorlik_api.h"
#include "dsp/ddc_owner.h"

#include <windows.h>

#include <cstdint>

class vorlik_ddc1;
class vorlik_ddc2;
class vorlik_device_interface;

class vorlik_device : public ddc_owner {
public:
    explicit vorlik_device(vorlik_device_interface* owning_interface);
    vorlik_device(const vorlik_device&) = delete;
    vorlik_device& operator=(const vorlik_device&) = delete;

    // Virtual operations, in slot order.
    virtual uint32_t vendor_command(uint16_t value);
    virtual uint32_t upload_firmware(uint16_t target, const void* data, uint32_t length);
    virtual uint32_t set_reference_correction(uint32_t value_nano);
    virtual uint32_t reload_calibration();
    virtual uint32_t get_device_state(VORLIK_DEVICE_STATE* state) = 0;
    virtual float get_channel_compensation(uint32_t channel_index) = 0;
    virtual float get_spectrum_compensation(uint32_t channel_index) = 0;
    virtual void sync_power_state();
    virtual uint32_t vendor_reset();
    virtual uint32_t write_control_words(const void* words, uint32_t count);
    virtual uint32_t write_register_pair(uint8_t first, uint8_t second);
    virtual uint32_t write_register_24(uint32_t value);
    virtual uint32_t set_test_value(const uint32_t* value);
    virtual uint32_t get_test_value(uint32_t* value);
    virtual bool is_connected() = 0;
    // Powers off, deletes the second- and first-stage DDCs, then the object itself.
    virtual void close();
    virtual uint32_t open();
    // Creates the six first-stage DDCs.
    virtual uint32_t init();
    virtual ~vorlik_device();
    virtual uint32_t set_flash_write_enable(BOOL enable);
    virtual uint32_t read_flash(uint16_t region, uint32_t offset, void* buffer, uint32_t length);
    virtual uint32_t write_flash(uint16_t region, uint32_t offset, const void* buffer, uint32_t length);
    virtual uint32_t apply_power() = 0;
    virtual uint32_t apply_tuning() = 0;
    virtual uint32_t apply_builtin_test() = 0;
    virtual uint32_t apply_attenuator() = 0;
    virtual uint32_t apply_preamplifier() = 0;
    virtual uint32_t apply_noise_blanker() = 0;
    virtual uint32_t set_led(uint32_t mode);
    virtual uint32_t create_activity_events();
    virtual void close_activity_events();
    virtual void activity_worker() = 0;
    virtual vorlik_ddc1* create_ddc1(uint32_t centre_hz) = 0;
    virtual void relay_exercise();
    virtual vorlik_ddc2* create_ddc2(vorlik_ddc1* source, uint32_t index);

    // Called by the receiver interface.
    uint32_t set_power(bool on);
    uint32_t create_ddc(uint32_t* index);
    // Stops and deletes one second-stage DDC; its entry becomes free.
    void delete_ddc(uint32_t index);
    void set_bandwidth(int32_t hz);
    uint32_t set_audio_rate(uint32_t index);
    uint32_t start_channel_activity(uint16_t interval_ms);
    void stop_channel_activity();
    // Called by activity_worker once per snapshot of snapshot_length samples: spectrum, the 99
    // levels and amplitudes, then the client's activity callback with `tag`.
    void evaluate_snapshot(int16_t* snapshot, uint32_t count, uint16_t tag);

    void add_bytes_transferred(uint64_t bytes) { InterlockedAdd64(&bytes_transferred, int64_t(bytes)); }
    uint64_t get_bytes_transferred() { return uint64_t(InterlockedCompareExchange64(&bytes_transferred, 0, 0)); }

    // What the DDCs reach (ddc_owner).
    thread_creator* ddc_thread_creator() override { return owner; }
    bool ddc_powered() override { return powered != 0; }
    double ddc_reference_correction() override { return reference_correction; }
    int32_t ddc_bandwidth() override { return bandwidth; }
    uint32_t ddc_audio_rate_index() override { return audio_rate_index; }
    vorlik_ddc1* ddc1_at(int slot) override { return ddc1[slot]; }
    float ddc_channel_compensation(uint32_t channel_index) override { return get_channel_compensation(channel_index); }
    void ddc_bytes_transferred(uint64_t bytes) override { add_bytes_transferred(bytes); }
    void ddc_stream(vorlik_ddc2* ddc, const float* iq, uint32_t count, float peak, float rms) override;
    void ddc_audio(vorlik_ddc2* ddc, uint32_t type, const float* samples, uint32_t count) override;

    static constexpr int ddc1_count = ddc1_slots;
    static constexpr int ddc2_count = 32;
    static const uint32_t ddc1_centres[ddc1_count];

    thread_creator* owner;
    VORLIK_DEVICE_INFO info;
    vorlik_ddc1* ddc1[ddc1_count] = {};
    vorlik_ddc2* ddc2[ddc2_count] = {};
    double reference_correction = 1.0;
    uint32_t led_mode = 0;
    vorlik_device_interface* owner_interface;  // receives the callbacks ("interface" is a macro of the Windows headers)
    volatile uint8_t powered = 0;
    uint32_t activity_interval = 0;
    uint32_t snapshot_length = 0;
    HANDLE activity_thread = nullptr;
    HANDLE activity_stop_event = nullptr;
    volatile LONG64 bytes_transferred = 0;
    uint8_t builtin_test = 0;
    uint32_t attenuator_db = 0;
    uint8_t preamplifier = 0;
    uint8_t noise_blanker = 0;
    int16_t noise_blanker_threshold = 16384;
    volatile LONG spectrum_lock = 1;
    int32_t spectrum_if;
    uint8_t spectrum_inverted = 1;
    void* activity_buffer = nullptr;
    void* activity_record = nullptr;
    int32_t bandwidth = 250000;
    uint32_t audio_rate_index = 1;

private:
    void stop_all_ddcs();
    uint32_t start_activity_thread(uint32_t interval_ms);
    void stop_activity_thread();
    void free_activity_buffer();
};
