// The PCI Express board's configuration flash and microcontroller (see pci_flash.h).
#include "device/pci_flash.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "vorlik_ioctl.h"

namespace {

// These are one-byte flash commands sent right after selecting the flash; kRead, kProgram and
// kErase are followed by a 4-byte address through command_addr.
constexpr uint8_t kRead = 0x13, kProgram = 0x12, kErase = 0xDC, kIdentify = 0x9F, kStatus = 0x05,
                  kClearStatus = 0x30, kWriteEnable = 0x06, kWriteStatus = 0x01;
// kSector is the 64 KiB erase unit, and kPage is the 256-byte program unit.
constexpr uint32_t kSector = 0x10000, kPage = 256;
// This limit bounds both the flash busy wait and the microcontroller's page poll.
constexpr uint32_t kReadyLimitMs = 3000;

// Capacity is known only for two identification triples; 0 tells identify and pci_read_eeprom the
// flash is unsupported.
uint32_t size_of_identification(const uint8_t id[3])
{
    if (id[0] == 0x01 && id[1] == 0x20 && id[2] == 0x18) return 16u << 20;
    if (id[0] == 0x01 && id[1] == 0x02 && id[2] == 0x19) return 32u << 20;
    return 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Only addresses named by data records are written; other bytes keep what the caller preset. 0 is
// returned at an end-of-file record, at a NUL, or at the end of the text.
uint32_t parse_intel_hex(const char* text, size_t length, uint8_t* image)
{
    size_t pos = 0;
    std::vector<uint8_t> record;
    while (pos < length) {
        size_t end = pos;
        while (end < length && text[end] != '\n' && text[end] != '\r' && text[end] != '\0') ++end;
        // A CR LF pair is skipped as two empty lines, one byte each.
        if (end == pos) {
            if (end < length && text[end] == '\0') return 0;  // a NUL ends the text
            ++pos;                                            // empty line
            continue;
        }
        size_t n = end - pos;
        const char* line = text + pos;
        // The shortest record is a colon plus 10 hex digits, as in :00000001FF; a colon plus whole
        // byte pairs always makes the length odd.
        if (n < 11 || line[0] != ':' || n % 2 == 0) return ERROR_BAD_FORMAT;
        try {
            // The record holds the count, two address bytes, the type, the data and the checksum.
            record.resize((n - 1) / 2);
        } catch (...) {
            return ERROR_OUTOFMEMORY;
        }
        for (size_t i = 0; i < record.size(); ++i) {
            int hi = hex_digit(line[1 + 2 * i]), lo = hex_digit(line[2 + 2 * i]);
            if (hi < 0 || lo < 0) return ERROR_BAD_FORMAT;
            record[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        // An end-of-file record ends parsing before its checksum is checked.
        if (record[3] == 1) return 0;  // end of file
        uint8_t sum = 0;
        // All bytes but the last must sum, with their checksum, to zero modulo 256. For example,
        // 02 00 10 00 AB CD sums to 0x8A, so the checksum must be 0x76.
        for (size_t i = 0; i + 1 < record.size(); ++i) sum = static_cast<uint8_t>(sum + record[i]);
        if (static_cast<uint8_t>(-sum) != record.back()) return ERROR_BAD_FORMAT;
        // Only data records are taken, so extended address records fail and addresses stay within
        // 16 bits; the count byte must equal the number of data bytes.
        if (record[3] != 0 || record[0] != record.size() - 5) return ERROR_BAD_FORMAT;
        uint32_t address = uint32_t(record[1]) << 8 | record[2];
        // A record whose data would end past the image is refused.
        if (address + record[0] > kPciMcuImageBytes) return ERROR_BAD_FORMAT;
        memcpy(image + address, record.data() + 4, record[0]);
        // The terminator is consumed on the next pass as an empty line.
        pos = end;
    }
    return 0;
}

// ---- SPI requests ------------------------------------------------------------------------------

uint32_t pci_flash::select(uint8_t device) { return ioctl_(IOCTL_VORLIK_PCI_SPI_SELECT, &device, 1, nullptr, 0); }

uint32_t pci_flash::write(const void* data, uint32_t length)
{
    return ioctl_(IOCTL_VORLIK_PCI_SPI_WRITE, data, length, nullptr, 0);
}

uint32_t pci_flash::read_bytes(void* data, uint32_t length)
{
    return ioctl_(IOCTL_VORLIK_PCI_SPI_READ, nullptr, 0, data, length);
}

// The transfer request sends and receives through one buffer, so the outgoing bytes are copied
// into in first; in must hold length bytes.
uint32_t pci_flash::transfer(const uint8_t* out, uint8_t* in, uint32_t length)
{
    memcpy(in, out, length);
    return ioctl_(IOCTL_VORLIK_PCI_SPI_TRANSFER, in, length, in, length);
}

void pci_flash::pause(uint32_t ms)
{
    // A zero pause skips Sleep, so zero pause members remove every wait.
    if (ms) Sleep(ms);
}

// ---- flash primitives -----------------------------------------------------------------------------

uint32_t pci_flash::command(uint8_t cmd, bool keep_selected)
{
    // After success with keep_selected, the flash stays selected and the caller must deselect it;
    // any failure deselects here.
    uint32_t error = select(VORLIK_SPI_FLASH);
    if (error) return error;
    error = write(&cmd, 1);
    if (error || !keep_selected) select(0);
    return error;
}

uint32_t pci_flash::command_addr(uint8_t cmd, uint32_t address, bool keep_selected)
{
    // The address goes out most significant byte first: 0x00123456 is sent as 00 12 34 56.
    uint8_t bytes[5] = {cmd, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    uint32_t error = select(VORLIK_SPI_FLASH);
    if (error) return error;
    error = write(bytes, 5);
    if (error || !keep_selected) select(0);
    return error;
}

uint32_t pci_flash::wait_ready()
{
    // The flash stays selected while the status byte is read over and over. Bit 0 set means busy;
    // while busy, bits 5 or 6 give ERROR_IO_DEVICE, and more than 3 s gives ERROR_TIMEOUT.
    uint32_t error = command(kStatus, true);
    if (error) return error;
    ULONGLONG start = GetTickCount64();
    for (;;) {
        uint8_t status = 0;
        error = read_bytes(&status, 1);
        if (!error) {
            if (!(status & 1)) break;
            if (status & 0x60) error = ERROR_IO_DEVICE;
            else if (GetTickCount64() - start > kReadyLimitMs) error = ERROR_TIMEOUT;
        }
        if (error) break;
    }
    // Deselecting also ends the status read on every path out of the loop.
    select(0);
    return error;
}

uint32_t pci_flash::read(uint32_t address, void* buffer, uint32_t length)
{
    uint32_t error = command(kClearStatus, false);
    if (!error) error = command_addr(kRead, address, true);
    if (error) return error;
    error = read_bytes(buffer, length);
    uint32_t deselect = select(0);
    // A read error takes priority over a deselect error.
    return error ? error : deselect;
}

uint32_t pci_flash::program(uint32_t address, const uint8_t* data, uint32_t length)
{
    uint32_t error = command(kClearStatus, false);
    // Data go in whole 256-byte pages: each page gets a write enable, a program command with
    // address, the data and a deselect, then a busy wait.
    for (uint32_t done = 0; !error && done < length; done += kPage) {
        error = command(kWriteEnable, false);
        if (!error) error = command_addr(kProgram, address + done, true);
        if (error) break;
        error = write(data + done, kPage);
        select(0);
        if (!error) error = wait_ready();
    }
    return error;
}

uint32_t pci_flash::erase(uint32_t address, uint32_t length)
{
    uint32_t error = command(kClearStatus, false);
    // The loop erases one sector at each 64 KiB step; erase(0x20000, 0x20000) erases at 0x20000
    // and 0x30000.
    for (uint32_t done = 0; !error && done < length; done += kSector) {
        error = command(kWriteEnable, false);
        if (!error) error = command_addr(kErase, address + done, false);
        if (error) break;
        // The fixed pause comes before polling the busy bit.
        pause(erase_pause_ms);
        error = wait_ready();
    }
    return error;
}

// ---- identification and regions ------------------------------------------------------------------

uint32_t pci_flash::identify()
{
    // Identification is cached: once flash_size is set, no command is sent again.
    if (flash_size) return 0;
    uint8_t id[3] = {};
    uint32_t error = select(VORLIK_SPI_FLASH);
    if (error) return error;
    uint8_t cmd = kIdentify;
    error = write(&cmd, 1);
    if (!error) error = read_bytes(id, 3);
    select(0);
    if (error) return error;
    uint32_t size = size_of_identification(id);
    if (!size) return ERROR_IO_DEVICE;
    flash_size = size;
    // The bases derive from capacity: 16 MiB gives an image base of 0x800000 and an EEPROM base of
    // 0x9C0000.
    image_region_base = size / 2;
    eeprom_region_base = size / 2 + 0x1C0000;
    return 0;
}

// Region 2 allows 64 KiB, and regions 3 and 7 allow 1.25 MiB each; only region 7 starts at 0 and
// works without identification.
uint32_t pci_flash::region_start(uint16_t region, uint32_t offset, uint32_t length, uint32_t* start)
{
    uint64_t limit;
    switch (region) {
    case 2: limit = 65536, *start = eeprom_region_base; break;
    case 3: limit = 1310720, *start = image_region_base; break;
    case 7: limit = 1310720, *start = 0; break;
    default: return ERROR_INVALID_PARAMETER;
    }
    // The sum is taken in 64 bits so a large offset cannot wrap. For example, region 2 with offset
    // 0xFF00 and length 0x200 reaches 0x10100, which is refused.
    if (uint64_t(offset) + length > limit) return ERROR_INVALID_PARAMETER;
    if (region != 7 && !flash_size) return ERROR_IO_DEVICE;  // no region bases without identification
    *start += offset;
    return 0;
}

uint32_t pci_flash::read_flash(uint16_t region, uint32_t offset, void* buffer, uint32_t length)
{
    uint32_t start;
    uint32_t error = region_start(region, offset, length, &start);
    return error ? error : read(start, buffer, length);
}

void pci_flash::boot_record(uint8_t record[16]) const
{
    // Each value of the record travels in a 32-bit element; the first four elements are kept.
    const uint32_t values[4] = {0xFF, 0xFF, 0xBD, 0xB3};
    // The values are copied in host byte order; on x86 the bytes read FF 00 00 00 FF 00 00 00 BD
    // 00 00 00 B3 00 00 00.
    memcpy(record, values, 16);
}

uint32_t pci_flash::ensure_boot_record()
{
    uint8_t record[16], found[64];
    boot_record(record);
    uint32_t error = command(kClearStatus, false);
    // The record sits 16 bytes into the last page: flash_size - 256 + 16 = flash_size - 240.
    // flash_size is known here, since region_start refuses region 3 without it.
    if (!error) error = read(flash_size - 240, found, sizeof found);
    if (error) return error;
    if (!memcmp(found, record, 16)) return 0;
    // The new last page is all 0xFF except the record at offset 16. The rest of the erased last
    // sector stays blank, and the record is read back to confirm it.
    std::vector<uint8_t> page(kPage, 0xFF);
    memcpy(page.data() + 16, record, 16);
    error = erase(flash_size - kSector, kSector);
    if (!error) error = program(flash_size - kPage, page.data(), kPage);
    if (!error) error = read(flash_size - 240, found, sizeof found);
    if (error) return error;
    return memcmp(found, record, 16) ? ERROR_IO_DEVICE : 0;
}

uint32_t pci_flash::write_flash(uint16_t region, uint32_t offset, const void* data, uint32_t length)
{
    uint32_t start;
    uint32_t error = region_start(region, offset, length, &start);
    if (error) return error;
    // Only whole pages starting on a page boundary are written.
    if (!length || length % kPage || start % kPage || !data) return ERROR_INVALID_PARAMETER;
    if (region == 3 && (error = ensure_boot_record())) return error;

    // A sector erase clears all 64 KB: the bytes of the first and last sectors outside the new
    // data are read first and programmed back with it, so a record write keeps the tables beside it.
    uint32_t first = start & ~(kSector - 1), end = start + length;
    // For start 0x801000 and length 0x2000, first is 0x800000, end is 0x803000 and last is
    // 0x810000: one sector.
    uint32_t last = (end + kSector - 1) & ~(kSector - 1);
    std::vector<uint8_t> span;
    try {
        span.resize(last - first);
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
    // Each side is read back only when the data do not begin or end on a sector boundary.
    if (start > first && (error = read(first, span.data(), start - first))) return error;
    if (last > end && (error = read(end, span.data() + (end - first), last - end))) return error;
    memcpy(span.data() + (start - first), data, length);

    error = erase(first, last - first);
    // Erased pages are already all ones: only pages holding a zero bit need programming.
    for (uint32_t at = 0; !error && at < span.size(); at += kPage) {
        const uint8_t* page = span.data() + at;
        bool blank = true;
        for (uint32_t i = 0; i < kPage && blank; ++i) blank = page[i] == 0xFF;
        if (!blank) error = program(first + at, page, kPage);
    }
    return error;
}

uint32_t pci_flash::set_flash_write_enable(bool enable)
{
    uint32_t error = command(kClearStatus, false);
    if (!error) error = command(kWriteEnable, false);
    if (error) return error;
    if ((error = select(VORLIK_SPI_FLASH))) return error;
    // The status register is written with 0x18 to enable or 0 to disable, after a write enable;
    // then the busy wait runs.
    uint8_t bytes[2] = {kWriteStatus, uint8_t(enable ? 0x18 : 0x00)};
    error = write(bytes, 2);
    select(0);
    return error ? error : wait_ready();
}

// This reads 256 bytes from the EEPROM base through the given ioctl alone, without a pci_flash
// object; it redoes the status clear and identification itself. A nonzero ioctl result is a
// failure, and fail() deselects before returning.
bool pci_read_eeprom(const pci_ioctl_fn& ioctl, uint8_t* buffer)
{
    auto select = [&](uint8_t device) { return ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &device, 1, nullptr, 0) == 0; };
    auto send = [&](const uint8_t* bytes, uint32_t n) {
        return ioctl(IOCTL_VORLIK_PCI_SPI_WRITE, bytes, n, nullptr, 0) == 0;
    };
    auto fail = [&]() {
        select(0);
        return false;
    };
    const uint8_t clear = kClearStatus, ident = kIdentify;
    if (!select(VORLIK_SPI_FLASH)) return false;
    if (!send(&clear, 1)) return fail();
    select(0);
    if (!select(VORLIK_SPI_FLASH)) return false;
    uint8_t id[3];
    if (!send(&ident, 1) || ioctl(IOCTL_VORLIK_PCI_SPI_READ, nullptr, 0, id, 3)) return fail();
    select(0);
    uint32_t size = size_of_identification(id);
    if (!size) return false;
    // This is the same base identify stores as eeprom_region_base.
    uint32_t address = size / 2 + 0x1C0000;
    const uint8_t read[5] = {kRead, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                             uint8_t(address)};
    if (!select(VORLIK_SPI_FLASH)) return false;
    if (!send(read, 5) || ioctl(IOCTL_VORLIK_PCI_SPI_READ, nullptr, 0, buffer, 256)) return fail();
    select(0);
    return true;
}

// ---- microcontroller -----------------------------------------------------------------------------

uint32_t pci_flash::mcu_programming_enable()
{
    // There are at most two tries. Success is an answer whose third byte echoes 0x53, and it
    // leaves the microcontroller selected.
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint32_t error = select(VORLIK_SPI_MCU);
        if (error) return error;
        pause(20 * mcu_pause_scale);
        const uint8_t enable[4] = {0xAC, 0x53, 0x00, 0x00};
        uint8_t answer[4];
        if ((error = transfer(enable, answer, 4))) return error;
        if (answer[2] == 0x53) return 0;
        select(0);
        pause(5 * mcu_pause_scale);
    }
    return ERROR_IO_DEVICE;
}

uint32_t pci_flash::upload_firmware(uint16_t target, const void* data, uint32_t length)
{
    // Only target 0 is accepted.
    if (target != 0 || !data || !length) return ERROR_INVALID_PARAMETER;
    std::vector<uint8_t> image;
    try {
        // The image is preset to 0xFF, so words no record names stay blank and mcu_upload skips
        // them.
        image.assign(kPciMcuImageBytes, 0xFF);
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
    uint32_t error = parse_intel_hex(static_cast<const char*>(data), length, image.data());
    return error ? error : mcu_upload(image.data());
}

uint32_t pci_flash::mcu_upload(const uint8_t* image)
{
    uint8_t answer[8];
    uint32_t error = mcu_programming_enable();
    if (error) return error;

    static const uint8_t kSignature[3] = {0x1E, 0x94, 0x03};
    // All three signature bytes must match before anything is erased; a mismatch gives
    // ERROR_BAD_DEVICE.
    for (uint8_t n = 0; n < 3; ++n) {
        const uint8_t read[4] = {0x30, 0x00, n, 0x00};
        if ((error = transfer(read, answer, 4))) return error;
        if (answer[3] != kSignature[n]) {
            select(0);
            return ERROR_BAD_DEVICE;
        }
    }

    const uint8_t erase[4] = {0xAC, 0x80, 0x00, 0x00};
    write(erase, 4);
    // After the erase command the part is deselected and enabled again, with pauses on each side.
    pause(9 * mcu_pause_scale);
    select(0);
    pause(9 * mcu_pause_scale);
    if ((error = mcu_programming_enable())) return error;

    // The two fuse bytes are written, then read back below after a fresh enable, and compared.
    const uint8_t fuse_high[4] = {0xAC, 0xA8, 0x00, 0xD9}, fuse_low[4] = {0xAC, 0xA0, 0x00, 0xBF};
    error = write(fuse_high, 4);
    if (!error) pause(5 * mcu_pause_scale), error = write(fuse_low, 4);
    if (!error) pause(5 * mcu_pause_scale), select(0), pause(5 * mcu_pause_scale), error = mcu_programming_enable();
    if (error) {
        select(0);
        return error;
    }
    const uint8_t read_high[4] = {0x58, 0x08, 0x00, 0x00}, read_low[4] = {0x50, 0x00, 0x00, 0x00};
    uint8_t high[4], low[4];
    if ((error = transfer(read_high, high, 4)) || (error = transfer(read_low, low, 4))) {
        select(0);
        return error;
    }
    if (high[3] != 0xD9 || low[3] != 0xBF) {
        // Fuses that did not take leave a part that cannot run the firmware: a failure, not success.
        select(0);
        return ERROR_IO_DEVICE;
    }
    select(0);
    mcu_programming_enable();

    uint32_t lowest = UINT32_MAX, highest = 0;
    // The image is in 16-bit words, low byte first at 2w. Each 64-word page loads only its
    // non-blank words, and a page with none loaded is not written.
    for (uint32_t t = 0; t < kPciMcuImageBytes / 2; t += 64) {
        int32_t last = -1;
        for (uint32_t i = 0; i < 64; ++i) {
            uint32_t w = t + i;
            uint8_t lo = image[2 * w], hi = image[2 * w + 1];
            if (lo == 0xFF && hi == 0xFF) continue;
            const uint8_t load[8] = {0x40, 0x00, uint8_t(i), lo, 0x48, 0x00, uint8_t(i), hi};
            if ((error = write(load, 8))) {
                select(0);
                return error;
            }
            lowest = w < lowest ? w : lowest;
            highest = w;
            last = int32_t(w);
        }
        if (last < 0) continue;
        // The page is written at the word address of its start; t = 0x40 sends 4C 00 40 00.
        const uint8_t page[4] = {0x4C, uint8_t(t >> 8), uint8_t(t), 0x00};
        if ((error = write(page, 4))) {
            select(0);
            return error;
        }
        uint32_t w = uint32_t(last);
        // Polling waits until the read differs from 0xFF, so it reads a byte of the last loaded
        // word that is not 0xFF in the image.
        bool use_high = image[2 * w] == 0xFF;
        const uint8_t poll[4] = {uint8_t(use_high ? 0x28 : 0x20), uint8_t(w >> 8), uint8_t(w), 0x00};
        ULONGLONG start = GetTickCount64();
        for (;;) {
            if ((error = transfer(poll, answer, 4))) {
                select(0);
                return error;
            }
            if (answer[3] != 0xFF) break;
            if (GetTickCount64() - start > kReadyLimitMs) {
                select(0);
                return ERROR_TIMEOUT;
            }
        }
    }

    // Every word from lowest to highest is checked, blank ones between included; when nothing was
    // loaded, lowest stays UINT32_MAX and this step is skipped.
    for (uint32_t a = lowest; lowest != UINT32_MAX && a <= highest; ++a) {
        const uint8_t verify[8] = {0x28, uint8_t(a >> 8), uint8_t(a), 0x00, 0x20, uint8_t(a >> 8), uint8_t(a), 0x00};
        if ((error = transfer(verify, answer, 8))) {
            select(0);
            return error;
        }
        // answer[3] replies to the high-byte read and answer[7] to the low-byte read.
        if (answer[3] != image[2 * a + 1] || answer[7] != image[2 * a]) {
            select(0);
            return ERROR_IO_DEVICE;
        }
    }

    select(0);
    if ((error = mcu_programming_enable())) return error;
    // The lock command is sent only after every word has been verified.
    const uint8_t lock[4] = {0xAC, 0xE0, 0x00, 0xFC};
    if ((error = write(lock, 4))) return error;
    select(0);
    return 0;
}
