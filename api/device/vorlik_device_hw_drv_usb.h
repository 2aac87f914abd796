// USB receivers (USB 3 and, with a smaller transfer size, USB 2): commands travel as 32-bit
// control words on bulk endpoint 0x01, the FPGA image on bulk endpoint 0x03, vendor requests
// and memory through the driver's pass-through codes. Sample data and register replies come
// back on endpoints 0x81 and 0x82; until their readers and the stream demultiplexer read them,
// the blocks the first-stage DDC and activity workers queue wait here and come back unfilled
// when the workers stop.
#pragma once

#include "device/vorlik_device_hw_drv.h"

#include <mutex>
#include <vector>

class vorlik_device_hw_drv_usb : public vorlik_device_hw_drv {
public:
    vorlik_device_hw_drv_usb(vorlik_device_interface* owning_interface, const char* device_path, HANDLE handle,
                             const VORLIK_DRIVER_INFO& driver_info);
    ~vorlik_device_hw_drv_usb() override;

    uint32_t vendor_command(uint16_t value) override;
    uint32_t upload_firmware(uint16_t target, const void* data, uint32_t length) override;
    uint32_t get_device_state(VORLIK_DEVICE_STATE* state) override;
    uint32_t vendor_reset() override;
    uint32_t write_control_words(const void* words, uint32_t count) override;
    uint32_t open() override;
    uint32_t set_flash_write_enable(BOOL enable) override;
    uint32_t read_flash(uint16_t region, uint32_t offset, void* buffer, uint32_t length) override;
    uint32_t write_flash(uint16_t region, uint32_t offset, const void* buffer, uint32_t length) override;
    uint32_t apply_power() override;
    uint32_t apply_noise_blanker() override;
    uint32_t set_led(uint32_t mode) override;

    uint32_t complete_read(sample_block* block) override;
    uint32_t sample_bits(vorlik_ddc1_hw* ddc) override;
    uint32_t begin_stream_read(vorlik_ddc1_hw* ddc, sample_block* block) override;
    uint32_t cancel_stream_reads(vorlik_ddc1_hw* ddc) override;
    uint32_t open_stream(vorlik_ddc1_hw* ddc) override;
    uint32_t close_stream(vorlik_ddc1_hw* ddc) override;
    uint32_t start_ddc1(vorlik_ddc1_hw* ddc) override;
    uint32_t stop_ddc1(vorlik_ddc1_hw* ddc) override;
    uint32_t open_snapshot_stream() override;
    void close_snapshot_stream() override;
    uint32_t start_snapshots() override;
    void stop_snapshots() override;
    uint32_t begin_snapshot_read(sample_block* block) override;
    void cancel_snapshot_reads() override;
    uint32_t fpga_resource_id() override { return 66; }
    uint32_t load_fpga(const uint8_t* image, uint32_t length) override;
    uint32_t apply_ddc1_frequency(vorlik_ddc1_hw* ddc) override;
    uint32_t write_control_state(const VORLIK_CONTROL_STATE& state) override;
    virtual uint32_t max_transfer_size() { return 0x200000; }

    // One bulk OUT transfer with one retry after a pipe reset; 5 s limit per attempt.
    uint32_t write_pipe(uint8_t pipe, const void* data, uint32_t length, uint32_t* written);

    uint8_t pipe_fpga = 0, pipe_spare = 0, pipe_control = 0, pipe_high = 0, pipe_low = 0;
    bool guard_pending = false;
    OVERLAPPED guard = {};
    DWORD guard_bytes = 0;
    bool configured = false;
    // Pauses of the FPGA load (ms): after the image, and between attempts to end it.
    uint32_t fpga_settle_ms = 10;
    uint32_t fpga_retry_ms = 50;

private:
    uint32_t vendor_out(uint8_t request, uint16_t value, uint16_t index, const void* data, uint32_t length,
                        uint32_t* moved = nullptr);
    uint32_t write_registers(const uint32_t* pairs, uint32_t pair_count);
    uint32_t write_attempt(uint8_t pipe, const void* data, uint32_t length, HANDLE event, uint32_t* written);
    uint32_t reset_pipe(uint8_t pipe);
    void queue_block(int stream, sample_block* block);
    void flush_blocks(int stream);

    static constexpr int snapshot_stream = 6;
    std::mutex blocks_lock;
    std::vector<sample_block*> queued[7];  // DDC streams 0..5, then the snapshots
};

class vorlik_device_hw_drv_usb2 : public vorlik_device_hw_drv_usb {
public:
    using vorlik_device_hw_drv_usb::vorlik_device_hw_drv_usb;
    uint32_t max_transfer_size() override { return 0x80000; }
};
