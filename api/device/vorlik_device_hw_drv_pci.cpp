// PCI Express receivers (see vorlik_device_hw_drv_pci.h).
#include "device/vorlik_device_hw_drv_pci.h"

#include "device/device_io.h"
#include "dsp/vorlik_ddc1.h"

#include <cstdlib>
#include <vector>

#include "vorlik_ioctl.h"

namespace {

// Byte offsets of BAR 0 registers used below. write_registers and read_registers take each one as
// the first word of an offset/value pair.
constexpr uint32_t kFrontEndPort = 0x04, kSnapshotControl = 0x08, kSnapshotTimer = 0x0C, kConfiguration = 0x10,
                   kTransferSize = 0x3C, kNoiseBlanker = 0x40;
// Each first-stage DDC has a 32-byte register block starting at 0x400, indexed by hw_index. For n
// = 2 the enable register is 0x440, and ddc_tuning gives 0x444. Channel numbers are hw_index + 1,
// so they do not match register numbering.
constexpr uint32_t ddc_enable(int32_t n) { return 0x400u + 32u * uint32_t(n); }
constexpr uint32_t ddc_tuning(int32_t n) { return 0x404u + 32u * uint32_t(n); }

// Only the low 10 bits of the register count, and the division truncates toward zero. Example: x =
// 0x200 gives (512 * 2500 - 506880) / 10240 = 773120 / 10240 = 75.
int32_t sensor_celsius(uint32_t x) { return int32_t((int64_t(x & 0x3FF) * 2500 - 506880) / 10240); }

}  // namespace

// pci_flash gets a callable that routes its requests through this object's ioctl, so flash traffic
// shares the handle and the overlapped request path. The lambda captures this, which works because
// flash is a member and is destroyed with the object.
vorlik_device_hw_drv_pci::vorlik_device_hw_drv_pci(vorlik_device_interface* owning_interface, const char* device_path,
                                                   HANDLE handle, const VORLIK_DRIVER_INFO& driver_info)
    : vorlik_device_hw_drv(owning_interface, device_path, handle, driver_info),
      flash([this](uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length) {
          return ioctl(code, in, in_length, out, out_length);
      })
{
}

// ---- register lists --------------------------------------------------------------------------------

uint32_t vorlik_device_hw_drv_pci::write_registers(uint32_t code, uint32_t bar, const uint32_t* pairs,
                                                   uint32_t pair_count)
{
    // Request layout: [bar, pair count, offset0, value0, offset1, value1, ...]. One pair makes 4
    // words, or 16 bytes. The code chooses a plain write or a write-then-read, and both take the
    // same layout.
    std::vector<uint32_t> list(2 + 2 * size_t(pair_count));
    list[0] = bar;
    list[1] = pair_count;
    std::copy(pairs, pairs + 2 * size_t(pair_count), list.begin() + 2);
    return ioctl(code, list.data(), uint32_t(list.size() * 4), nullptr, 0);
}

uint32_t vorlik_device_hw_drv_pci::read_registers(uint32_t bar, const uint32_t* offsets, uint32_t count,
                                                  uint32_t* values)
{
    // Input is [bar, count, offsets...]. The driver answers one 32-bit value per offset, so values
    // must hold count words.
    std::vector<uint32_t> list(2 + size_t(count));
    list[0] = bar;
    list[1] = count;
    std::copy(offsets, offsets + count, list.begin() + 2);
    return ioctl(IOCTL_VORLIK_PCI_READ_REGS, list.data(), uint32_t(list.size() * 4), values, count * 4);
}

uint32_t vorlik_device_hw_drv_pci::read_transfer_size(uint32_t* value)
{
    return read_registers(0, &kTransferSize, 1, value);
}

// ---- flash, firmware, status --------------------------------------------------------------------

uint32_t vorlik_device_hw_drv_pci::read_eeprom_image()
{
    // Identification must succeed first. Its error is returned with eeprom_image untouched. Only
    // then is region 2 read from offset 0 for eeprom_size bytes.
    if (uint32_t error = flash.identify())
        return error;
    return read_flash(2, 0, eeprom_image, eeprom_size);
}

uint32_t vorlik_device_hw_drv_pci::read_flash(uint16_t region, uint32_t offset, void* buffer, uint32_t length)
{
    return flash.read_flash(region, offset, buffer, length);
}

uint32_t vorlik_device_hw_drv_pci::write_flash(uint16_t region, uint32_t offset, const void* buffer, uint32_t length)
{
    return flash.write_flash(region, offset, buffer, length);
}

uint32_t vorlik_device_hw_drv_pci::set_flash_write_enable(BOOL enable) { return flash.set_flash_write_enable(enable != 0); }

uint32_t vorlik_device_hw_drv_pci::upload_firmware(uint16_t target, const void* data, uint32_t length)
{
    return flash.upload_firmware(target, data, length);
}

uint32_t vorlik_device_hw_drv_pci::get_device_state(VORLIK_DEVICE_STATE* state)
{
    // While unpowered, only the first three registers are read and the fourth sensor is skipped.
    // Temperature[0] then holds the marker -16384 instead of a reading.
    bool on = powered != 0;
    if (!on)
        state->Temperature[0] = -16384;
    const uint32_t offsets[4] = {0xF34, 0xF44, 0xF40, 0xF24};
    uint32_t values[4] = {};
    if (uint32_t error = read_registers(1, offsets, on ? 4 : 3, values))
        return error;
    if (on)
        state->Temperature[0] = sensor_celsius(values[3]);
    state->Temperature[1] = sensor_celsius(values[1]);
    state->Temperature[2] = sensor_celsius(values[2]);
    // Status keeps only the low 16 bits of register 0xF34.
    state->Status = values[0] & 0xFFFF;
    state->Flags = (uint32_t(driver_state) & VORLIK_STATE_HEALTH_FAULT) ? 1u : 0u;
    state->BytesTransferred = get_bytes_transferred();
    // A compare-exchange of 0 with 0 never changes the counter. It serves as an atomic 64-bit read
    // of lost_byte_count.
    state->BytesLost = uint64_t(InterlockedCompareExchange64(&lost_byte_count, 0, 0));
    return 0;
}

uint32_t vorlik_device_hw_drv_pci::apply_noise_blanker()
{
    // Unpowered: nothing is written and 0 is returned, so the setting reaches the hardware only
    // when this is called while powered.
    if (!powered)
        return 0;
    // The threshold's low 16 bits go in the upper half and bit 0 enables. Threshold 1000 gives
    // 0x03E80001, and a disabled blanker writes 0.
    const uint32_t pair[2] = {kNoiseBlanker,
                              noise_blanker ? (uint32_t(uint16_t(noise_blanker_threshold)) << 16 | 1u) : 0u};
    return write_registers(IOCTL_VORLIK_PCI_WRITE_REGS, 0, pair, 1);
}

uint32_t vorlik_device_hw_drv_pci::write_control_state(const VORLIK_CONTROL_STATE& state)
{
    // Nine writes to the front-end port. Bytes 6 down to 1 are inverted and flagged with 0x100, so
    // bytes[6] = 0x12 becomes 0x1ED. Byte 0 follows uninverted with 0x100, then 0x200, then 0. The
    // list goes out as a write-then-read request.
    uint32_t pairs[18];
    for (int i = 0; i < 6; ++i) {
        pairs[2 * i] = kFrontEndPort;
        pairs[2 * i + 1] = 0x100u | uint8_t(state.bytes[6 - i] ^ 0xFF);
    }
    const uint32_t tail[3] = {0x100u | state.bytes[0], 0x200u, 0};
    for (int i = 0; i < 3; ++i) {
        pairs[12 + 2 * i] = kFrontEndPort;
        pairs[13 + 2 * i] = tail[i];
    }
    return write_registers(IOCTL_VORLIK_PCI_WRITE_READ_REGS, 0, pairs, 9);
}

// ---- FPGA ----------------------------------------------------------------------------------------

uint32_t vorlik_device_hw_drv_pci::load_fpga(const uint8_t* image, uint32_t length)
{
    // Sequence: send the image, wait fpga_settle_ms, write 1 to the configuration register, then
    // poll that register.
    if (uint32_t error = ioctl(IOCTL_VORLIK_PCI_LOAD_FPGA, image, length, nullptr, 0))
        return error;
    Sleep(fpga_settle_ms);
    const uint32_t start[2] = {kConfiguration, 1};
    if (uint32_t error = write_registers(IOCTL_VORLIK_PCI_WRITE_REGS, 0, start, 1))
        return error;
    // Up to 100 polls, fpga_poll_ms apart, which is about 1 s with the defaults. Status bit 1
    // means the load finished, and bit 2 must then be set too or the load fails. If bit 1 never
    // appears, the result is also ERROR_IO_DEVICE.
    for (int poll = 0; poll < 100; ++poll) {
        Sleep(fpga_poll_ms);
        uint32_t status = 0;
        if (uint32_t error = read_registers(0, &kConfiguration, 1, &status))
            return error;
        if (!(status & 2))
            continue;
        if (!(status & 4))
            return ERROR_IO_DEVICE;
        // 14 offset/value pairs. 0x24 gets 0 and 0x28 gets 0x4000. For each n = 0..5, 0x418 + 32n
        // gets 0x4000 * (n + 1) and 0x41C + 32n gets 0x4000, so n = 5 writes 0x18000 to 0x4B8.
        uint32_t map[28] = {0x24, 0, 0x28, 0x4000};
        for (uint32_t n = 0; n < 6; ++n) {
            map[4 + 4 * n] = 0x418 + 32 * n;
            map[5 + 4 * n] = 0x4000 * (n + 1);
            map[6 + 4 * n] = 0x41C + 32 * n;
            map[7 + 4 * n] = 0x4000;
        }
        return write_registers(IOCTL_VORLIK_PCI_WRITE_REGS, 0, map, 14);
    }
    return ERROR_IO_DEVICE;
}

// ---- block reads -----------------------------------------------------------------------------------

namespace {

// Idempotent: a block that already has its OVERLAPPED record is left as it is, and an existing
// event is kept. The event is manual-reset. If the zero-filled allocation fails, the event stays
// with the block for the next try.
uint32_t prepare_overlapped(sample_block* block)
{
    if (block->overlapped)
        return 0;
    if (!block->event) {
        block->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!block->event)
            return GetLastError();
    }
    // A C-heap record the block owns from now on (sample_block_free releases it).
    auto* overlapped = static_cast<OVERLAPPED*>(calloc(1, 32));
    if (!overlapped)
        return ERROR_OUTOFMEMORY;
    overlapped->hEvent = block->event;
    block->overlapped = overlapped;
    return 0;
}

}  // namespace

uint32_t vorlik_device_hw_drv_pci::begin_read(uint32_t channel, sample_block* block, uint32_t length)
{
    if (uint32_t error = prepare_overlapped(block))
        return error;
    DWORD bytes = 0;
    // Returns 0 only when the driver completes the read at once. Otherwise it returns the Win32
    // error, normally ERROR_IO_PENDING.
    if (device_io->control(device_handle, IOCTL_VORLIK_PCI_READ_BLOCK, &channel, 4, block->data, length, &bytes,
                           block->overlapped))
        return 0;
    return GetLastError();
}

uint32_t vorlik_device_hw_drv_pci::begin_stream_read(vorlik_ddc1_hw* ddc, sample_block* block)
{
    // DDC 0 reads channel 1, because channel 0 carries the snapshots. Stream reads ask for
    // block->length bytes, and a pending read is reported as 0 here.
    uint32_t error = begin_read(uint32_t(ddc->hw_index + 1), block, uint32_t(block->length));
    return error == ERROR_IO_PENDING ? 0 : error;
}

uint32_t vorlik_device_hw_drv_pci::begin_snapshot_read(sample_block* block)
{
    // A pending read answers ERROR_IO_PENDING: the activity worker expects it.
    return begin_read(0, block, uint32_t(block->capacity));
}

uint32_t vorlik_device_hw_drv_pci::complete_read(sample_block* block)
{
    DWORD bytes = 0;
    // Blocks until the read started by begin_read completes. Only the bytes it actually moved are
    // added to the transfer counter.
    if (!device_io->overlapped_result(device_handle, block->overlapped, &bytes, TRUE))
        return GetLastError();
    add_bytes_transferred(bytes);
    return 0;
}

uint32_t vorlik_device_hw_drv_pci::close_channel(uint32_t channel)
{
    return ioctl(IOCTL_VORLIK_PCI_CLOSE_RX_CHANNEL, &channel, 4, nullptr, 0);
}

uint32_t vorlik_device_hw_drv_pci::cancel_stream_reads(vorlik_ddc1_hw* ddc)
{
    // Errors from the close and the cancel are ignored, and 0 is always returned.
    close_channel(uint32_t(ddc->hw_index + 1));
    device_io->cancel(device_handle);
    return 0;
}

void vorlik_device_hw_drv_pci::cancel_snapshot_reads()
{
    close_channel(0);
    device_io->cancel(device_handle);
}

// ---- first-stage DDC streams --------------------------------------------------------------------------

uint32_t vorlik_device_hw_drv_pci::sample_bits(vorlik_ddc1_hw* ddc) { return ddc->get_sample_width(); }

uint32_t vorlik_device_hw_drv_pci::open_stream(vorlik_ddc1_hw* ddc)
{
    // Channel buffer size in bytes is block_length * bits * 2 / 8, so 1024 samples of 16 bits give
    // 4096.
    VORLIK_CHANNEL_OPEN open = {uint32_t(ddc->hw_index + 1), ddc->get_block_length() * sample_bits(ddc) * 2 / 8};
    return ioctl(IOCTL_VORLIK_PCI_OPEN_RX_CHANNEL, &open, sizeof open, nullptr, 0);
}

uint32_t vorlik_device_hw_drv_pci::close_stream(vorlik_ddc1_hw* ddc) { return close_channel(uint32_t(ddc->hw_index + 1)); }

uint32_t vorlik_device_hw_drv_pci::start_ddc1(vorlik_ddc1_hw* ddc)
{
    int32_t n = ddc->hw_index;
    // Three writes in order: disable, load the tuning word, enable. The tuning word is therefore
    // in place before the DDC runs.
    const uint32_t pairs[6] = {ddc_enable(n), 0, ddc_tuning(n), ddc->tuning_word(), ddc_enable(n), 1};
    return write_registers(IOCTL_VORLIK_PCI_WRITE_REGS, 0, pairs, 3);
}

uint32_t vorlik_device_hw_drv_pci::stop_ddc1(vorlik_ddc1_hw* ddc)
{
    const uint32_t pair[2] = {ddc_enable(ddc->hw_index), 0};
    // Both results are ignored, so stopping always reports 0.
    write_registers(IOCTL_VORLIK_PCI_WRITE_REGS, 0, pair, 1);
    close_channel(uint32_t(ddc->hw_index + 1));
    return 0;
}

uint32_t vorlik_device_hw_drv_pci::apply_ddc1_frequency(vorlik_ddc1_hw* ddc)
{
    // A stopped DDC is left alone and 0 is returned; start_ddc1 writes the current tuning word
    // when the DDC next starts.
    if (!ddc->is_running())
        return 0;
    const uint32_t pair[2] = {ddc_tuning(ddc->hw_index), ddc->tuning_word()};
    return write_registers(IOCTL_VORLIK_PCI_WRITE_REGS, 0, pair, 1);
}

// ---- ADC snapshots -----------------------------------------------------------------------------------

uint32_t vorlik_device_hw_drv_pci::open_snapshot_stream()
{
    // The channel 0 buffer holds snapshot_length * 2 bytes, e.g. 131072 for 65536.
    VORLIK_CHANNEL_OPEN open = {0, snapshot_length * 2};
    return ioctl(IOCTL_VORLIK_PCI_OPEN_RX_CHANNEL, &open, sizeof open, nullptr, 0);
}

void vorlik_device_hw_drv_pci::close_snapshot_stream() { close_channel(0); }

uint32_t vorlik_device_hw_drv_pci::start_snapshots()
{
    uint32_t code;
    // Only these three lengths are accepted. Any other length is rejected before a register is
    // written.
    switch (snapshot_length) {
    case 65536: code = 16; break;
    case 131072: code = 17; break;
    case 262144: code = 18; break;
    default: return ERROR_INVALID_PARAMETER;
    }
    // Example: length 65536 with d = 1 gives q = 65536000, and 19.2e9 / q - 1 = 291.97, so t =
    // 291. Results are clamped to 76..262143.
    uint32_t d = activity_interval <= 2 ? 1 : activity_interval == 3 ? 2 : 3;
    uint32_t q = snapshot_length * 1000u / d;
    double timer = 19200000000.0 / double(q) - 1.0;
    uint32_t t = timer < 76.0 ? 76u : timer > 262143.0 ? 262143u : uint32_t(timer);
    // The control word packs the length code at bit 16, the interval in ms at bit 4 and an enable
    // at bit 0. Code 16 with 5 ms gives 0x100051.
    const uint32_t pairs[4] = {kSnapshotTimer, t, kSnapshotControl, code << 16 | snapshot_interval_ms() << 4 | 1u};
    return write_registers(IOCTL_VORLIK_PCI_WRITE_REGS, 0, pairs, 2);
}

void vorlik_device_hw_drv_pci::stop_snapshots()
{
    // The control register is cleared with a write-then-read, and 4 ms pass before channel 0 is
    // closed. Errors are ignored.
    const uint32_t pair[2] = {kSnapshotControl, 0};
    write_registers(IOCTL_VORLIK_PCI_WRITE_READ_REGS, 0, pair, 1);
    Sleep(4);
    close_channel(0);
}
