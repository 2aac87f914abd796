// USB receivers: see vorlik_device_hw_drv_usb.h.
#include "device/vorlik_device_hw_drv_usb.h"

#include "device/device_io.h"
#include "dsp/vorlik_ddc1.h"

#include "vorlik_ioctl.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// These form the first word of each pair sent on the control pipe, ORed with the register number;
// write_word | 4 addresses register 4.
constexpr uint32_t write_word = 0xCD800000u;
constexpr uint32_t read_word = 0xCD400000u;
// FPGA images go out as a first piece of at most 512 bytes, then pieces of at most 102400 bytes.
// Firmware uploads use pieces of at most 8192 bytes.
constexpr uint32_t fpga_first_piece = 512;
constexpr uint32_t fpga_piece = 102400;
constexpr uint32_t firmware_piece = 8192;

// A transfer the driver aborted (a pipe abort, a cancelled guard) arrives as either code.
bool cancelled(uint32_t error) { return error == ERROR_CANCELLED || error == ERROR_OPERATION_ABORTED; }

}  // namespace

vorlik_device_hw_drv_usb::vorlik_device_hw_drv_usb(vorlik_device_interface* owning_interface, const char* device_path,
                                                   HANDLE handle, const VORLIK_DRIVER_INFO& driver_info)
    : vorlik_device_hw_drv(owning_interface, device_path, handle, driver_info)
{
    // The demultiplexer's callbacks, such as on_block_done and on_data_lost, come back to this
    // object.
    demux.set_callback(this);
    led_mode = 2;
}

vorlik_device_hw_drv_usb::~vorlik_device_hw_drv_usb()
{
    // The readers are deleted first. closing is set under guard_lock so a late monitor thread
    // cannot arm a new guard. All guards are then released, so a pending guard completes and is
    // waited for before its event is closed.
    delete high_rate_reader;
    delete low_rate_reader;
    {
        std::lock_guard<std::mutex> hold(guard_lock);
        closing = true;
    }
    ioctl(IOCTL_VORLIK_USB_RELEASE_ALL_GUARDS, nullptr, 0, nullptr, 0);
    if (guard_pending)
        device_io->overlapped_result(device_handle, &guard, &guard_bytes, TRUE);
    if (guard.hEvent)
        CloseHandle(guard.hEvent);
    ioctl(IOCTL_VORLIK_USB_CANCEL_PORT_RESET, nullptr, 0, nullptr, 0);
    demux.close();
}

void vorlik_device_hw_drv_usb::monitor_started()
{
    // Runs on the state-monitor thread. guard_pending becomes true only when the request went
    // pending. If it completed at once or failed, no guard is armed, though the event is still
    // closed by the destructor.
    std::lock_guard<std::mutex> hold(guard_lock);
    if (closing || guard_pending)
        return;
    std::memset(&guard, 0, sizeof guard);
    guard.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!guard.hEvent)
        return;
    // The guard stays pending while the receiver is open: if this process goes away with
    // transfers in flight, the driver aborts them.
    if (!device_io->control(device_handle, IOCTL_VORLIK_USB_WAIT_GUARD, nullptr, 0, nullptr, 0, &guard_bytes, &guard))
        guard_pending = GetLastError() == ERROR_IO_PENDING;
}

uint32_t vorlik_device_hw_drv_usb::open()
{
    if (uint32_t error = vorlik_device_hw_drv::open())
        return error;
    // The pipe table has 5-byte entries, at most 32 of them here. The first byte of each entry is
    // the endpoint address, and the entry's index is stored as the pipe number for that role.
    uint8_t entries[160];
    uint32_t returned = 0;
    uint32_t error = ioctl(IOCTL_VORLIK_USB_GET_PIPES, nullptr, 0, entries, sizeof entries, &returned);
    int found = 0;
    for (uint32_t i = 0; !error && i < returned / 5; ++i) {
        uint8_t* slot = nullptr;
        switch (entries[5 * i]) {
        case 0x03: slot = &pipe_fpga; break;
        case 0x02: slot = &pipe_spare; break;
        case 0x01: slot = &pipe_control; break;
        case 0x81: slot = &pipe_high; break;
        case 0x82: slot = &pipe_low; break;
        default: break;
        }
        if (slot) {
            *slot = uint8_t(i);
            ++found;
        }
    }
    // Exactly five matches are required. Fewer matches, or a failed request, end the open before
    // any reader is allocated.
    if (!error && found != 5)
        error = ERROR_IO_DEVICE;
    if (error)
        return error;
    // The high-rate reader uses max_transfer_size(), and the low-rate reader uses 0x20000 bytes.
    // If only one allocation succeeds, it stays assigned and the destructor deletes it.
    high_rate_reader = new (std::nothrow) ep_stream_in(this, pipe_high, max_transfer_size());
    low_rate_reader = new (std::nothrow) ep_stream_in(this, pipe_low, 0x20000);
    if (!high_rate_reader || !low_rate_reader)
        return ERROR_OUTOFMEMORY;
    return 0;
}

// ---- requests ------------------------------------------------------------------------------

uint32_t vorlik_device_hw_drv_usb::vendor_out(uint8_t request, uint16_t value, uint16_t index, const void* data,
                                              uint32_t length, uint32_t* moved)
{
    // The descriptor is the input, and data travels as the request's second buffer; bare commands
    // pass null with length 0. On success 8 bytes more than the data are counted. moved is set
    // even when the request fails.
    VORLIK_VENDOR_REQUEST r = {request, value, index};
    uint32_t bytes = 0;
    uint32_t error = ioctl(IOCTL_VORLIK_USB_VENDOR_OUT, &r, sizeof r, const_cast<void*>(data), length, &bytes);
    if (!error)
        add_bytes_transferred(uint64_t(bytes) + 8);
    if (moved)
        *moved = bytes;
    return error;
}

uint32_t vorlik_device_hw_drv_usb::vendor_command(uint16_t value) { return vendor_out(VORLIK_REQ_COMMAND, value, 0, nullptr, 0); }
uint32_t vorlik_device_hw_drv_usb::vendor_reset() { return vendor_out(VORLIK_REQ_RESET, 0, 0, nullptr, 0); }

uint32_t vorlik_device_hw_drv_usb::set_flash_write_enable(BOOL enable)
{
    return vendor_out(VORLIK_REQ_FLASH_WRITE_ENABLE, enable ? 1 : 0, 0, nullptr, 0);
}

uint32_t vorlik_device_hw_drv_usb::upload_firmware(uint16_t target, const void* data, uint32_t length)
{
    // Only targets 0 and 1 are accepted. Index values frame the upload: 1 opens it, 0 carries each
    // data piece, 2 closes it.
    if (target > 1 || !data || length == 0)
        return ERROR_INVALID_PARAMETER;
    if (uint32_t error = vendor_out(VORLIK_REQ_UPLOAD_FIRMWARE, target, 1, nullptr, 0))
        return error;
    auto* bytes = static_cast<const uint8_t*>(data);
    // Each step advances by what the device accepted. If every piece is taken whole, 20000 bytes
    // go as 8192, 8192 and 3616. A piece that moves nothing ends the upload with ERROR_IO_DEVICE
    // instead of looping forever.
    for (uint32_t done = 0; done < length;) {
        uint32_t moved = 0;
        if (uint32_t error = vendor_out(VORLIK_REQ_UPLOAD_FIRMWARE, target, 0, bytes + done,
                                        std::min(length - done, firmware_piece), &moved))
            return error;
        if (moved == 0)
            return ERROR_IO_DEVICE;
        done += moved;
    }
    return vendor_out(VORLIK_REQ_UPLOAD_FIRMWARE, target, 2, nullptr, 0);
}

uint32_t vorlik_device_hw_drv_usb::get_device_state(VORLIK_DEVICE_STATE* state)
{
    VORLIK_VENDOR_REQUEST r = {VORLIK_REQ_GET_STATUS, 0, 0};
    // Four signed 16-bit words: [2] becomes Temperature[0], [0] and [1] become Temperature[1] and
    // [2], and [3] becomes Status. Any word the device does not return stays 0.
    int16_t words[4] = {};
    uint32_t bytes = 0;
    if (uint32_t error = ioctl(IOCTL_VORLIK_USB_VENDOR_IN, &r, sizeof r, words, sizeof words, &bytes))
        return error;
    add_bytes_transferred(bytes);
    state->Flags = (uint32_t(driver_state) & VORLIK_STATE_HEALTH_FAULT) ? 1u : 0u;
    state->Temperature[0] = words[2];
    state->Temperature[1] = words[0];
    state->Temperature[2] = words[1];
    state->Status = uint16_t(words[3]);
    state->BytesTransferred = get_bytes_transferred();
    state->BytesLost = uint64_t(InterlockedCompareExchange64(&lost_byte_count, 0, 0));
    return 0;
}

uint32_t vorlik_device_hw_drv_usb::read_flash(uint16_t region, uint32_t offset, void* buffer, uint32_t length)
{
    if (region > 8)
        return ERROR_INVALID_PARAMETER;
    // The offset is sent in units of VORLIK_MEMORY_UNIT, rounded down and cut to 16 bits. Regions
    // above 8 are refused.
    VORLIK_MEMORY_ADDRESS address = {region, uint16_t(offset / VORLIK_MEMORY_UNIT)};
    return ioctl(IOCTL_VORLIK_USB_READ_MEMORY, &address, sizeof address, buffer, length);
}

uint32_t vorlik_device_hw_drv_usb::write_flash(uint16_t region, uint32_t offset, const void* buffer, uint32_t length)
{
    if (region > 8)
        return ERROR_INVALID_PARAMETER;
    VORLIK_MEMORY_ADDRESS address = {region, uint16_t(offset / VORLIK_MEMORY_UNIT)};
    return ioctl(IOCTL_VORLIK_USB_WRITE_MEMORY, &address, sizeof address, const_cast<void*>(buffer), length);
}

uint32_t vorlik_device_hw_drv_usb::set_led(uint32_t mode)
{
    // Only the low byte of mode reaches the driver.
    uint8_t byte = uint8_t(mode);
    return ioctl(IOCTL_VORLIK_USB_SET_LED_MODE, &byte, 1, nullptr, 0);
}

uint32_t vorlik_device_hw_drv_usb::reset_pipe(uint8_t pipe)
{
    return ioctl(IOCTL_VORLIK_USB_RESET_PIPE, &pipe, 1, nullptr, 0);
}

uint32_t vorlik_device_hw_drv_usb::write_attempt(uint8_t pipe, const void* data, uint32_t length, HANDLE event,
                                                 uint32_t* written)
{
    // The OVERLAPPED lives in this stack frame, so every pending request is waited for before
    // returning, even after a timeout.
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    DWORD bytes = 0;
    uint32_t result = 0;
    if (!device_io->control(device_handle, IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, const_cast<void*>(data), length,
                            &bytes, &overlapped)) {
        result = GetLastError();
        if (result == ERROR_IO_PENDING) {
            // After 5 s the pipe is aborted and the aborted request is waited for. The caller then
            // gets ERROR_TIMEOUT with *written = 0.
            if (WaitForSingleObject(event, 5000) == WAIT_TIMEOUT) {
                ioctl(IOCTL_VORLIK_USB_ABORT_PIPE, &pipe, 1, nullptr, 0);
                device_io->overlapped_result(device_handle, &overlapped, &bytes, TRUE);
                *written = 0;
                return ERROR_TIMEOUT;
            }
            result = device_io->overlapped_result(device_handle, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
        }
    }
    *written = bytes;
    return result;
}

uint32_t vorlik_device_hw_drv_usb::write_pipe(uint8_t pipe, const void* data, uint32_t length, uint32_t* written)
{
    // The shared io_event is claimed with an interlocked flag. A caller that finds it taken
    // creates a private event and closes it at the end, so two writers never wait on the same
    // event.
    bool shared = InterlockedCompareExchange(&io_event_busy, 1, 0) == 0;
    HANDLE event = shared ? io_event : CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        if (shared)
            InterlockedExchange(&io_event_busy, 0);
        return GetLastError();
    }
    *written = 0;
    uint32_t result = write_attempt(pipe, data, length, event, written);
    // One retry follows a pipe reset, except after a timeout, a cancellation or a disconnected
    // device. If the reset itself fails, its error is returned and no second write is made.
    if (result && result != ERROR_TIMEOUT && !cancelled(result) && result != ERROR_DEVICE_NOT_CONNECTED) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        DWORD bytes = 0;
        result = 0;
        if (!device_io->control(device_handle, IOCTL_VORLIK_USB_RESET_PIPE, &pipe, 1, nullptr, 0, &bytes, &overlapped)) {
            result = GetLastError();
            if (result == ERROR_IO_PENDING)
                result = device_io->overlapped_result(device_handle, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
        }
        if (!result)
            result = write_attempt(pipe, data, length, event, written);
    }
    if (shared)
        InterlockedExchange(&io_event_busy, 0);
    else
        CloseHandle(event);
    return result;
}

uint32_t vorlik_device_hw_drv_usb::write_control_words(const void* words, uint32_t count)
{
    // Refused with ERROR_NOT_READY while unpowered; count is in 32-bit words. Bytes written are
    // counted even when the write fails.
    if (!powered)
        return ERROR_NOT_READY;
    uint32_t written = 0;
    uint32_t error = write_pipe(pipe_control, words, 4 * count, &written);
    add_bytes_transferred(written);
    return error;
}

uint32_t vorlik_device_hw_drv_usb::write_registers(const uint32_t* pairs, uint32_t pair_count)
{
    return write_control_words(pairs, 2 * pair_count);
}

uint32_t vorlik_device_hw_drv_usb::write_control_state(const VORLIK_CONTROL_STATE& state)
{
    // Nine pairs addressed to register 1: bytes 6..1 inverted with 0x100 (0x12 becomes 0x1ED),
    // byte 0 uninverted with 0x100, then 0x200 and 0. All 18 words go in one pipe write.
    uint32_t words[18];
    for (int i = 0; i < 6; ++i) {
        words[2 * i] = write_word | 1;
        words[2 * i + 1] = 0x100u | uint8_t(state.bytes[6 - i] ^ 0xFF);
    }
    const uint32_t tail[3] = {0x100u | state.bytes[0], 0x200u, 0};
    for (int i = 0; i < 3; ++i) {
        words[12 + 2 * i] = write_word | 1;
        words[13 + 2 * i] = tail[i];
    }
    return write_control_words(words, 18);
}

uint32_t vorlik_device_hw_drv_usb::apply_noise_blanker()
{
    if (!powered)
        return 0;
    // Register 0x10 takes the threshold's low 16 bits in its upper half and an enable at bit 0.
    // Threshold 1000 gives 0x03E80001.
    const uint32_t pair[2] = {write_word | 0x10,
                              noise_blanker ? (uint32_t(uint16_t(noise_blanker_threshold)) << 16 | 1u) : 0u};
    return write_registers(pair, 1);
}

uint32_t vorlik_device_hw_drv_usb::apply_power()
{
    // powered already holds the requested state, so !powered means this call switches off. Before
    // the base class powers down, the base consumer is dropped, a pending port reset is cancelled
    // and configured is cleared.
    const bool switching_off = !powered;
    if (switching_off) {
        remove_base_consumer();
        ioctl(IOCTL_VORLIK_USB_CANCEL_PORT_RESET, nullptr, 0, nullptr, 0);
        configured = false;
    }
    uint32_t error = vorlik_device_hw_drv::apply_power();
    // The demultiplexer is closed only after a switch-off that succeeded.
    if (switching_off && !error)
        demux.close();
    // A power-up that failed after the FPGA load (level 7, the front end) has switched the
    // receiver off again: what the load set up goes with it.
    if (!switching_off && error)
        undo_fpga_load();
    return error;
}

void vorlik_device_hw_drv_usb::remove_base_consumer()
{
    // The flag makes this idempotent: the base rate is removed only once, and only if the low-rate
    // reader exists.
    if (base_consumer && low_rate_reader)
        low_rate_reader->remove_rate(base_rate);
    base_consumer = false;
}

void vorlik_device_hw_drv_usb::undo_fpga_load()
{
    remove_base_consumer();
    configured = false;
    demux.close();
}

uint32_t vorlik_device_hw_drv_usb::load_fpga(const uint8_t* image, uint32_t length)
{
    // configured stays false until the handshake succeeds, so update_stream_control writes nothing
    // in the meantime.
    configured = false;
    if (uint32_t error = vendor_out(VORLIK_REQ_FPGA_BEGIN, 0, 0, nullptr, 0))
        return error;
    reset_pipe(pipe_fpga);
    uint32_t written = 0;
    uint32_t error = write_pipe(pipe_fpga, image, std::min(length, fpga_first_piece), &written);
    // A disconnect or a cancellation ends the load at once. Any other failure of the first piece
    // gets one pipe reset and one retry.
    if (error && (error == ERROR_DEVICE_NOT_CONNECTED || cancelled(error)))
        return error;
    if (error) {
        reset_pipe(pipe_fpga);
        if ((error = write_pipe(pipe_fpga, image, std::min(length, fpga_first_piece), &written)) != 0)
            return error;
    }
    add_bytes_transferred(written);
    // Example: a 1000000-byte image goes as 512 bytes, then nine pieces of 102400, then 77888,
    // provided each write moves a whole piece. A write that moves nothing fails the load.
    for (uint32_t done = written; done < length;) {
        if ((error = write_pipe(pipe_fpga, image + done, std::min(length - done, fpga_piece), &written)) != 0)
            return error;
        if (written == 0)
            return ERROR_IO_DEVICE;
        add_bytes_transferred(written);
        done += written;
    }
    Sleep(fpga_settle_ms);
    // FPGA_END is tried up to six times, fpga_retry_ms apart, and the sixth failure is returned.
    for (int attempt = 1;; ++attempt) {
        error = vendor_out(VORLIK_REQ_FPGA_END, 0, 0, nullptr, 0);
        if (!error)
            break;
        if (attempt == 6)
            return error;
        Sleep(fpga_retry_ms);
    }
    if ((error = demux.init()) != 0)
        return error;
    Sleep(stream_settle_ms);
    reset_pipe(pipe_high);
    reset_pipe(pipe_low);
    reset_pipe(pipe_control);
    Sleep(stream_reset_ms);
    // The base consumer keeps the low-rate endpoint read until power-off, so replies arrive.
    if ((error = low_rate_reader->add_rate(base_rate)) != 0) {
        demux.close();
        return error;
    }
    base_consumer = true;
    // Writing 1 to register 4 starts the handshake. Status is then read up to 20 times,
    // handshake_ms apart. Bit 1 means done and bit 2 must be set too; a failed status read stops
    // the polling.
    const uint32_t start[2] = {write_word | 4, 1};
    bool ready = false;
    if (write_registers(start, 1) == 0) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            Sleep(handshake_ms);
            uint32_t status = 0;
            if (read_status(&status) != 0)
                break;
            if (status & 2) {
                ready = (status & 4) != 0;
                break;
            }
        }
    }
    if (ready) {
        // configured is set before the configuration writes so that update_stream_control, called
        // last, actually writes register 4.
        configured = true;
        static const uint32_t configuration[12] = {write_word | 5, 0,     write_word | 6, 4096,  write_word | 7, 4096,
                                                   write_word | 8, 16384, write_word | 9, 20480, write_word | 10, 2048};
        if (write_registers(configuration, 6) == 0)
            return update_stream_control();
    }
    // Any handshake or configuration failure tears down what the load set up and returns
    // ERROR_IO_DEVICE.
    undo_fpga_load();
    return ERROR_IO_DEVICE;
}

uint32_t vorlik_device_hw_drv_usb::read_status(uint32_t* result)
{
    if (!powered)
        return ERROR_NOT_READY;
    // The waiter is registered before the read word is sent, so a reply that arrives before the
    // wait starts is not lost. Both error paths remove it again, and the wait lasts up to 5 s.
    register_waiter waiter;
    demux.add_register_waiter(&waiter);
    const uint32_t word = read_word | 4;
    if (uint32_t error = write_control_words(&word, 1)) {
        demux.remove_register_waiter(&waiter);
        return error;
    }
    if (!demux.wait_register_reply(&waiter, 5000)) {
        demux.remove_register_waiter(&waiter);
        return ERROR_IO_DEVICE;
    }
    *result = waiter.value;
    return 0;
}

uint32_t vorlik_device_hw_drv_usb::update_stream_control()
{
    // Without a configured FPGA this writes nothing and returns 0.
    if (!configured)
        return 0;
    const uint32_t pair[2] = {write_word | 4, 0x01110001u};
    return write_registers(pair, 1);
}

// ---- demultiplexer callbacks --------------------------------------------------------------

void vorlik_device_hw_drv_usb::on_notify(uint16_t, uint32_t) {}
void vorlik_device_hw_drv_usb::on_unmatched_reply(uint16_t, uint32_t) {}

// An atomic add, matching the atomic read in get_device_state.
void vorlik_device_hw_drv_usb::on_data_lost(uint64_t bytes) { InterlockedAdd64(&lost_byte_count, LONG64(bytes)); }

void vorlik_device_hw_drv_usb::on_block_done(sample_block* block, bool filled, int32_t snapshot_value)
{
    // For a filled block, a non-negative snapshot_value replaces block->length. An unfilled block
    // is recorded before its event is set, so complete_read, once woken, always finds it.
    if (filled) {
        if (snapshot_value >= 0)
            block->length = uint64_t(snapshot_value);  // a snapshot block carries its value here
    } else {
        std::lock_guard<std::mutex> hold(unfilled_lock);
        unfilled.insert(block);
    }
    SetEvent(block->event);
}

// ---- streams: blocks are queued in the demultiplexer, which fills them from the endpoints -------

uint32_t vorlik_device_hw_drv_usb::complete_read(sample_block* block)
{
    // Waits without limit. The erase below also clears the block's entry, so each unfilled return
    // is reported once.
    WaitForSingleObject(block->event, INFINITE);
    std::lock_guard<std::mutex> hold(unfilled_lock);
    // A block given back by a flush holds no complete data.
    return unfilled.erase(block) ? ERROR_OPERATION_ABORTED : 0;
}

// A 32-bit sample width travels as 24 bits; every other width travels as 16.
uint32_t vorlik_device_hw_drv_usb::sample_bits(vorlik_ddc1_hw* ddc) { return ddc->get_sample_width() == 32 ? 24 : 16; }

void vorlik_device_hw_drv_usb::mark_pending(sample_block* block)
{
    // A block given back unfilled earlier and never collected starts afresh.
    {
        std::lock_guard<std::mutex> hold(unfilled_lock);
        unfilled.erase(block);
    }
    // The event is reset before the block is queued, so complete_read waits for this fill and not
    // an earlier one.
    ResetEvent(block->event);
}

uint32_t vorlik_device_hw_drv_usb::begin_stream_read(vorlik_ddc1_hw* ddc, sample_block* block)
{
    mark_pending(block);
    return demux.queue_ddc_block(uint32_t(ddc->hw_index), block, block->data, uint32_t(block->length));
}

uint32_t vorlik_device_hw_drv_usb::cancel_stream_reads(vorlik_ddc1_hw* ddc)
{
    demux.flush_ddc_stream(uint32_t(ddc->hw_index));
    return 0;
}

uint32_t vorlik_device_hw_drv_usb::open_stream(vorlik_ddc1_hw* ddc)
{
    // Bytes per sample pair: 2 * 16 / 8 = 4, or 6 for 24 bits.
    return demux.add_ddc_stream(uint32_t(ddc->hw_index), 2 * sample_bits(ddc) / 8, uint8_t(ddc->start_count));
}

uint32_t vorlik_device_hw_drv_usb::close_stream(vorlik_ddc1_hw* ddc)
{
    demux.remove_ddc_stream(uint32_t(ddc->hw_index));
    return 0;
}

uint32_t vorlik_device_hw_drv_usb::start_ddc1(vorlik_ddc1_hw* ddc)
{
    const uint32_t i = uint32_t(ddc->hw_index);
    const uint32_t bits = sample_bits(ddc), width = 2 * bits / 8;
    // Rate in bytes per second: 192000 samples/s at 16 bits give 768000, which leaves high at 0.
    const uint32_t rate = uint32_t(ddc->get_sample_rate()) * width;
    const uint32_t high = rate > 1000000 ? 1 : 0;
    ep_stream_in* reader = reader_for(rate);
    // The rate is added before any register is written and removed again if the writes fail.
    if (uint32_t error = reader->add_rate(rate))
        return error;
    const uint32_t h = bits == 16 ? 1 : 2, l = bits == 16 ? 2 : 8;
    // Example at 16 bits and 192000 samples/s: most = 1 + 2 * (2032 / 8) = 509, s = 192, m = 1 + 2
    // * (191 / 2) = 191, and (191 * 4 + 4) / 8 = 96 goes into bits 16..23. At 24 bits h = 2, l =
    // 8, width 6, and most = 338.
    const uint32_t most = h + l * ((2040 - h * width - 4) / (l * width));
    const uint32_t s = uint32_t(ddc->get_sample_rate()) / 1000;
    const uint32_t m = s < most ? h + l * ((s - h) / l) : most;
    const uint32_t start = uint32_t(ddc->start_count) << 24 | (((m * width + 4) / 8) & 0xFF) << 16 | high << 15 | 0x4000 | 1;
    // DDC i uses registers 0x100 + 8i (start word) and 0x101 + 8i (tuning). It is disabled,
    // retuned and then started.
    const uint32_t pairs[6] = {write_word | (0x100 + 8 * i), 0, write_word | (0x101 + 8 * i), ddc->tuning_word(),
                               write_word | (0x100 + 8 * i), start};
    uint32_t error = write_registers(pairs, 3);
    if (error)
        reader->remove_rate(rate);
    return error;
}

uint32_t vorlik_device_hw_drv_usb::stop_ddc1(vorlik_ddc1_hw* ddc)
{
    // Recomputes the byte rate of start_ddc1, since bits * 2 / 8 equals width for 16 and 24 bits.
    // The removal therefore matches the earlier add while the sample rate is unchanged.
    const uint32_t rate = sample_bits(ddc) * uint32_t(ddc->get_sample_rate()) * 2 / 8;
    reader_for(rate)->remove_rate(rate);
    const uint32_t pair[2] = {write_word | (0x100 + 8 * uint32_t(ddc->hw_index)), 0};
    return write_registers(pair, 1);
}

uint32_t vorlik_device_hw_drv_usb::apply_ddc1_frequency(vorlik_ddc1_hw* ddc)
{
    // A stopped DDC is left alone and 0 is returned.
    if (!ddc->is_running())
        return 0;
    const uint32_t pair[2] = {write_word | (0x101 + 8 * uint32_t(ddc->hw_index)), ddc->tuning_word()};
    return write_registers(pair, 1);
}

uint32_t vorlik_device_hw_drv_usb::open_snapshot_stream() { return demux.add_snapshot_stream(uint8_t(snapshot_sequence)); }
void vorlik_device_hw_drv_usb::close_snapshot_stream() { demux.remove_snapshot_stream(); }

uint32_t vorlik_device_hw_drv_usb::snapshot_rate() const
{
    // Bytes per second = snapshot_length * 2000 / interval: 65536 at 100 ms gives 1310720. With
    // activity_interval 0 the divisor is 1.
    const uint64_t p = activity_interval ? snapshot_interval_ms() : 1;
    return uint32_t(uint64_t(snapshot_length) * 2000 / p);
}

uint32_t vorlik_device_hw_drv_usb::start_snapshots()
{
    const uint32_t p = snapshot_interval_ms(), s = snapshot_length;
    // Every length other than 65536 and 262144 takes code 17.
    const uint32_t code = s == 65536 ? 16 : s == 262144 ? 18 : 17;
    // Example: s = 65536 and p = 5 give d = 4. Then 65536000 / 4 + 1 = 16384001, and 196000000 /
    // 16384001 = 11. The divider is kept within 1..4095.
    const uint32_t d = p > 10 ? 9 : p > 1 ? p - 1 : p;
    uint32_t divider = uint16_t(196000000u / (s * 1000u / (d ? d : 1) + 1));
    divider = divider == 0 ? 1 : std::min<uint32_t>(divider, 4095);
    const uint32_t rate = snapshot_rate();
    low_rate_reader->add_rate(rate);  // it runs already for the base consumer
    // Register 3 takes 0x00EE0000 with the divider in its low bits. Register 2 takes the sequence
    // at bit 24, the length code at bit 16, the interval at bit 4 and an enable at bit 0.
    const uint32_t pairs[4] = {write_word | 3, 0x00EE0000u | divider, write_word | 2,
                               uint32_t(snapshot_sequence) << 24 | code << 16 | p << 4 | 1};
    uint32_t error = write_registers(pairs, 2);
    if (error)
        low_rate_reader->remove_rate(rate);
    return error;
}

void vorlik_device_hw_drv_usb::stop_snapshots()
{
    const uint32_t pair[2] = {write_word | 2, 0};
    // The write error is ignored. The removed rate is recomputed from snapshot_length and the
    // interval, so it matches start_snapshots only while those are unchanged.
    write_registers(pair, 1);
    low_rate_reader->remove_rate(snapshot_rate());
}

uint32_t vorlik_device_hw_drv_usb::begin_snapshot_read(sample_block* block)
{
    mark_pending(block);
    // Snapshot blocks are queued with their whole capacity; on_block_done may later set length
    // from the snapshot value.
    return demux.queue_snapshot_block(block, block->data, uint32_t(block->capacity));
}

// Flushed blocks come back unfilled, so complete_read reports ERROR_OPERATION_ABORTED for them.
void vorlik_device_hw_drv_usb::cancel_snapshot_reads() { demux.flush_snapshot_stream(); }
