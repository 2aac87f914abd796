// What every hardware receiver (PCI Express or USB) does the same way above its bus: the
// EEPROM record with the serial number, reference correction and calibration tables; the
// 7-byte front-end control state that every setting writes; serial and register words clocked
// through it; the front-end initialisation after power-up; the six hardware first-stage
// channels; the ADC snapshot worker; the FPGA image loading; and the relay exercise. The bus
// classes implement the hardware contract below.
#pragma once

#include "core/sample_block.h"
#include "device/vorlik_device.h"

#include <array>
#include <cstdint>

class vorlik_ddc1_hw;

// The front-end control state: built fresh from the settings for every write.
struct VORLIK_CONTROL_STATE {
    uint8_t bytes[7];
};

// Fills `info` from a 256-byte EEPROM record; false (and " UNINIT ") when it is not valid.
bool decode_eeprom_record(VORLIK_DEVICE_INFO* info, const uint8_t* record, const uint16_t* firmware_words);

// Calibration tables from offset 256 of the EEPROM image: the level correction of each of the
// 99 channels, [0] preamplifier off, [1] on; false (all 0) when a table overruns the image.
bool decode_calibration(const uint8_t* image, size_t image_size, float (&calibration)[2][99]);

class vorlik_device_hw : public vorlik_device, public ddc1_hw_port {
public:
    vorlik_device_hw(vorlik_device_interface* owning_interface, const char* device_path, uint8_t bus_type);
    ~vorlik_device_hw() override;

    // ---- hardware contract, in table order. Codes are Win32 errors.
    // Finishes a read whose event is signalled; 0 = the block holds its samples.
    uint32_t complete_read(sample_block* block) override = 0;
    // Bits per I or Q value on the wire for this DDC: 16 or 24.
    uint32_t sample_bits(vorlik_ddc1_hw* ddc) override = 0;
    // Starts filling `block` with block->length bytes; its event is signalled when done.
    uint32_t begin_stream_read(vorlik_ddc1_hw* ddc, sample_block* block) override = 0;
    // Cancels every read started for the DDC; each cancelled block's event is signalled.
    uint32_t cancel_stream_reads(vorlik_ddc1_hw* ddc) override = 0;
    uint32_t open_stream(vorlik_ddc1_hw* ddc) override = 0;
    uint32_t close_stream(vorlik_ddc1_hw* ddc) override = 0;
    // Programs the hardware DDC (tuning word, channel, start count) and enables it.
    uint32_t start_ddc1(vorlik_ddc1_hw* ddc) override = 0;
    uint32_t stop_ddc1(vorlik_ddc1_hw* ddc) override = 0;
    virtual uint32_t open_snapshot_stream() = 0;
    virtual void close_snapshot_stream() = 0;
    virtual uint32_t start_snapshots() = 0;
    virtual void stop_snapshots() = 0;
    // ERROR_IO_PENDING when the read is pending; 0 when the block completes through its event.
    virtual uint32_t begin_snapshot_read(sample_block* block) = 0;
    virtual void cancel_snapshot_reads() = 0;
    virtual uint32_t read_eeprom_image() = 0;
    virtual uint32_t fpga_resource_id() = 0;
    virtual uint32_t load_fpga(const uint8_t* image, uint32_t length) = 0;
    // Writes a new tuning word while the DDC runs; 0 when it does not run.
    uint32_t apply_ddc1_frequency(vorlik_ddc1_hw* ddc) override = 0;
    virtual uint32_t write_control_state(const VORLIK_CONTROL_STATE& state) = 0;

    // ---- operations of the receiver implemented here
    uint32_t set_reference_correction(uint32_t value_nano) override;
    uint32_t reload_calibration() override;
    uint32_t get_device_state(VORLIK_DEVICE_STATE* state) override;
    float get_channel_compensation(uint32_t channel_index) override;
    float get_spectrum_compensation(uint32_t channel_index) override;
    uint32_t write_register_pair(uint8_t first, uint8_t second) override;
    uint32_t write_register_24(uint32_t value) override;
    uint32_t set_test_value(const uint32_t* value) override;
    uint32_t get_test_value(uint32_t* value) override;
    uint32_t open() override;
    uint32_t apply_power() override;
    uint32_t apply_tuning() override;
    uint32_t apply_builtin_test() override;
    uint32_t apply_attenuator() override;
    uint32_t apply_preamplifier() override;
    uint32_t create_activity_events() override;
    void close_activity_events() override;
    void activity_worker() override;
    vorlik_ddc1* create_ddc1(uint32_t centre_hz) override;
    void relay_exercise() override;

    uint32_t load_eeprom_info();
    void build_control_state(VORLIK_CONTROL_STATE* state);
    uint32_t shift_out_byte(VORLIK_CONTROL_STATE* state, uint8_t byte);
    uint32_t init_front_end();
    uint32_t apply_ddc1_frequencies();
    void update_compensations();
    uint32_t exercise_relays();

    // FPGA images: the library's resource, or the confirmed debug file beside the executable.
    uint32_t load_fpga_from_resource();
    bool load_fpga_from_file(const char* executable_path, uint32_t* error);

    static constexpr uint32_t eeprom_size = 65536;
    // Both receivers take the snapshot interval in a 10-bit field of milliseconds: a longer
    // interval runs at the longest the field holds rather than at its low ten bits.
    static constexpr uint32_t max_snapshot_interval_ms = 1023;
    uint32_t snapshot_interval_ms() const
    {
        return activity_interval < max_snapshot_interval_ms ? activity_interval : max_snapshot_interval_ms;
    }
    // Pauses of the relay exercise; tests shorten them.
    uint32_t relay_step_ms = 25;

    uint8_t eeprom_image[eeprom_size];
    int32_t claim_ddc1_channel(vorlik_ddc1_hw* ddc) override;
    void release_ddc1_channel(int32_t channel) override;

    // The first-stage DDC holding each hardware channel, null when free.
    vorlik_ddc1_hw* ddc1_channels[ddc1_count] = {};
    uint16_t firmware_words[4] = {};
    std::array<sample_block, 4> snapshot_blocks;
    uint32_t test_value = 0;
    uint8_t snapshot_sequence = 0;
    volatile LONG64 lost_byte_count = 0;
    float calibration[2][99] = {};

private:
    uint32_t write_serial_word(VORLIK_CONTROL_STATE* state, uint8_t first, uint8_t second);
    uint32_t write_register_word(VORLIK_CONTROL_STATE* state, uint32_t value);
    void finish_snapshot_reads(bool (&pending)[4]);
    uint32_t load_packed_image(const uint8_t* packed, size_t length);
};

// Asks on a thread of its own whether to use the debug FPGA image; true for Yes.
bool confirm_debug_image();
