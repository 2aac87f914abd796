// USB receivers (USB 3 and, with a smaller transfer size, USB 2): commands travel as 32-bit
// control words on bulk endpoint 0x01, the FPGA image on bulk endpoint 0x03, vendor requests
// and memory through the driver's pass-through codes. Sample data and register replies come
// back on endpoints 0x81 (fast streams) and 0x82 (slow streams, snapshots, replies), each kept
// read by an endpoint reader and split by the stream demultiplexer into the blocks the
// first-stage DDC and activity workers queue.
#pragma once

#include "device/vorlik_demux.h"
#include "device/vorlik_device_hw_drv.h"

#include <mutex>
#include <unordered_set>

class vorlik_device_hw_drv_usb : public vorlik_device_hw_drv, public vorlik_demux_callback {
public:
    // Keeps one bulk IN endpoint read without pause while anybody needs its data: a reader
    // thread at time-critical priority with six reads queued in the driver, each completed
    // transfer handed to the demultiplexer and queued again at once. A transfer holds about
    // 12 ms of the data rate the consumers announce.
    class ep_stream_in {
    public:
        ep_stream_in(vorlik_device_hw_drv_usb* owner, uint8_t pipe, uint32_t max_transfer);
        ~ep_stream_in();
        ep_stream_in(const ep_stream_in&) = delete;
        ep_stream_in& operator=(const ep_stream_in&) = delete;

        uint32_t add_rate(uint32_t bytes_per_second);
        void remove_rate(uint32_t bytes_per_second);

        uint32_t transfer_size() const { return uint32_t(current_size_); }
        uint32_t max_transfer() const { return max_size_; }
        uint32_t consumers() const { return consumers_; }
        bool running() const { return running_; }
        // The thread gave up after failed reads; the next consumer starts a new one.
        bool ended() const { return running_ && ended_ != 0; }
        // Reads that failed in a row are retried after a pipe reset this many times before the
        // thread gives up and ends.
        static constexpr uint32_t max_failed_reads = 12;
        static constexpr uint32_t slot_count = 6;
        // Room in front of each read's data for the bytes the demultiplexer left over.
        static constexpr uint32_t head_room = (vorlik_demux::max_tail + 7) / 8 * 8;

    private:
        uint32_t start();
        void stop();
        void recompute_size();
        void run();

        vorlik_device_hw_drv_usb* owner_;
        uint32_t max_size_;
        volatile LONG current_size_ = 1024;
        uint32_t rate_sum_ = 0;
        uint32_t consumers_ = 0;
        HANDLE thread_ = nullptr;
        HANDLE stop_event_ = nullptr;
        bool running_ = false;
        volatile LONG ended_ = 0;  // the thread gave up on failed reads
        uint8_t pipe_;
        CRITICAL_SECTION rate_lock_;
    };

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
    // Register 4 read through the stream (the reply comes on the low-rate endpoint).
    uint32_t read_status(uint32_t* result);
    uint32_t update_stream_control();

    void on_notify(uint16_t reg, uint32_t value) override;
    void on_unmatched_reply(uint16_t reg, uint32_t value) override;
    void on_data_lost(uint64_t bytes) override;
    void on_block_done(sample_block* block, bool filled, int32_t snapshot_value) override;

    uint8_t pipe_fpga = 0, pipe_spare = 0, pipe_control = 0, pipe_high = 0, pipe_low = 0;
    ep_stream_in* high_rate_reader = nullptr;
    ep_stream_in* low_rate_reader = nullptr;
    vorlik_demux demux;
    bool guard_pending = false;
    OVERLAPPED guard = {};
    DWORD guard_bytes = 0;
    bool configured = false;
    // The FPGA load added the base consumer to the low-rate reader and it was not taken back.
    bool base_consumer = false;
    // Pauses after the FPGA load (ms): before and after the stream pipes are reset, and between
    // status reads of the handshake.
    uint32_t stream_settle_ms = 100;
    uint32_t stream_reset_ms = 50;
    uint32_t handshake_ms = 50;
    // The low-rate endpoint's consumer from the FPGA load to power-off (bytes per second).
    static constexpr uint32_t base_rate = 1024;
    // Pauses of the FPGA load (ms): after the image, and between attempts to end it.
    uint32_t fpga_settle_ms = 10;
    uint32_t fpga_retry_ms = 50;

protected:
    // The guard goes out from the receiver's own monitor thread: a guard of the client thread
    // that opened the receiver would be cancelled when that thread ends, aborting every pipe.
    void monitor_started() override;

private:
    uint32_t vendor_out(uint8_t request, uint16_t value, uint16_t index, const void* data, uint32_t length,
                        uint32_t* moved = nullptr);
    uint32_t write_registers(const uint32_t* pairs, uint32_t pair_count);
    uint32_t write_attempt(uint8_t pipe, const void* data, uint32_t length, HANDLE event, uint32_t* written);
    uint32_t reset_pipe(uint8_t pipe);
    ep_stream_in* reader_for(uint32_t rate) { return rate > 1000000 ? high_rate_reader : low_rate_reader; }
    uint32_t snapshot_rate() const;
    void mark_pending(sample_block* block);
    // Takes back the low-rate endpoint's base consumer, once, if the FPGA load added it.
    void remove_base_consumer();
    // Unwinds a loaded FPGA: the base consumer, `configured` and the demultiplexer's table.
    void undo_fpga_load();

    // Blocks the demultiplexer gave back unfilled (after a flush), until their consumer sees it.
    std::mutex unfilled_lock;
    std::unordered_set<sample_block*> unfilled;
    std::mutex guard_lock;
    bool closing = false;
};

class vorlik_device_hw_drv_usb2 : public vorlik_device_hw_drv_usb {
public:
    using vorlik_device_hw_drv_usb::vorlik_device_hw_drv_usb;
    uint32_t max_transfer_size() override { return 0x80000; }
};
