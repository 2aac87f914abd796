// The PCI Express board's SPI devices through the driver's SPI requests: the configuration
// flash (identification, regions, read, sector erase, page program, boot record, protection)
// and the serial programming port of the board's microcontroller (firmware from Intel HEX).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// One driver control request: 0 or a Win32 error.
using pci_ioctl_fn = std::function<uint32_t(uint32_t code, const void* in, uint32_t in_length, void* out,
                                            uint32_t out_length)>;

constexpr uint32_t kPciMcuImageBytes = 16384;

// Intel HEX text into a 16,384-byte image (pre-filled with 0xFF by the caller): 0 or
// ERROR_BAD_FORMAT / ERROR_OUTOFMEMORY.
uint32_t parse_intel_hex(const char* text, size_t length, uint8_t* image);

class pci_flash {
public:
    explicit pci_flash(pci_ioctl_fn ioctl) : ioctl_(std::move(ioctl)) {}

    uint32_t flash_size = 0;         // 16 or 32 MiB once identified, else 0
    uint32_t image_region_base = 0;  // flash_size / 2
    uint32_t eeprom_region_base = 0; // flash_size / 2 + 0x1C0000

    // Identifies the flash when not yet known: 0, ERROR_IO_DEVICE for an unknown part, or the
    // request's error.
    uint32_t identify();
    // Regions 2 (EEPROM record and calibration), 3 (FPGA image) and 7 (start of the flash).
    uint32_t read_flash(uint16_t region, uint32_t offset, void* buffer, uint32_t length);
    uint32_t write_flash(uint16_t region, uint32_t offset, const void* data, uint32_t length);
    uint32_t set_flash_write_enable(bool enable);
    // Target 0: the microcontroller, from Intel HEX text.
    uint32_t upload_firmware(uint16_t target, const void* data, uint32_t length);

    // Pauses (ms) the board needs; tests on simulated hardware shorten them.
    uint32_t erase_pause_ms = 50;
    uint32_t mcu_pause_scale = 1;

    // The boot record kept at the end of the flash for the FPGA image region.
    void boot_record(uint8_t record[16]) const;

    // ---- flash primitives ----
    uint32_t select(uint8_t device);
    uint32_t command(uint8_t command, bool keep_selected);
    uint32_t command_addr(uint8_t command, uint32_t address, bool keep_selected);
    uint32_t wait_ready();
    uint32_t read(uint32_t address, void* buffer, uint32_t length);
    uint32_t program(uint32_t address, const uint8_t* data, uint32_t length);
    uint32_t erase(uint32_t address, uint32_t length);

private:
    pci_ioctl_fn ioctl_;
    uint32_t write(const void* data, uint32_t length);
    uint32_t read_bytes(void* data, uint32_t length);
    uint32_t transfer(const uint8_t* out, uint8_t* in, uint32_t length);
    uint32_t region_start(uint16_t region, uint32_t offset, uint32_t length, uint32_t* start);
    uint32_t ensure_boot_record();
    uint32_t mcu_programming_enable();
    uint32_t mcu_upload(const uint8_t* image);
    void pause(uint32_t ms);
};

// The first 256 bytes of the EEPROM region on a bare driver handle (enumeration and report).
bool pci_read_eeprom(const pci_ioctl_fn& ioctl, uint8_t* buffer);
