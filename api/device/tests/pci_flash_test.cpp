// The PCI Express board's configuration flash and microcontroller through the real driver's SPI
// requests on the simulated kernel and card: identification and region bases, region limits,
// writes that keep the rest of their sectors, the boot record, Intel HEX parsing, the
// microcontroller upload with its fuse and lock bytes, and the EEPROM read on a bare handle.
#include "device/pci_flash.h"
#include "sim_hardware.h"
#include "sim_kernel_bridge.h"

#include "vorlik_ioctl.h"

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Record region base on the default, smaller flash, which the identification cases below also
// expect. Tests that never call identify use it to find the record in the card's flash.
constexpr uint32_t kEeprom16 = 0x9C0000;

// Each test attaches one simulated card and opens its first interface, then builds a pci_flash
// over that handle. TearDown turns any fault the card or the simulated kernel recorded into a test
// failure.
class pci_flash_test : public ::testing::Test {
protected:
    simpci::Card* card = nullptr;
    void* handle = nullptr;

    // ASSERT in a void function returns early, so a failed attach leaves handle null and the test
    // body goes on with whatever card was set.
    void attach(const simpci::CardConfig& config = simpci::CardConfig())
    {
        hwsim::start();
        card = hwsim::attach_pci(config);
        ASSERT_NE(card, nullptr);
        wchar_t path[512];
        bool too_long = false;
        ASSERT_TRUE(hwsim_bridge::interface_path(0, path, 512, &too_long));
        ASSERT_EQ(hwsim_bridge::create_file(path, &handle), 0);
    }

    // The handle is closed before the card is detached, and card faults are collected before the
    // detach.
    void TearDown() override
    {
        if (handle) hwsim_bridge::close_handle(handle);
        handle = nullptr;
        std::vector<std::string> faults = card ? card->faults() : std::vector<std::string>();
        for (auto& f : faults) ADD_FAILURE() << "card: " << f;
        hwsim::detach_pci(card);
        std::string first;
        EXPECT_EQ(hwsim::kernel_faults(&first), 0u) << first;
    }

    // Each call is one complete request: start it, wait up to 20000, read its status, free it. A
    // non-negative NTSTATUS gives 0, and a negative one is mapped to a Win32 error. This matches
    // the codes the tests compare against, such as ERROR_INVALID_PARAMETER.
    pci_ioctl_fn ioctl()
    {
        return [this](uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length) -> uint32_t {
            void* request = hwsim_bridge::ioctl_begin(handle, code, in, in_length, out, out_length, nullptr, nullptr);
            if (!hwsim_bridge::request_wait(request, 20000)) return ERROR_TIMEOUT;
            int32_t status = hwsim_bridge::request_status(request);
            hwsim_bridge::request_free(request);
            return status >= 0 ? 0 : RtlNtStatusToDosError(status);
        };
    }

    // Zeroing the erase pause and the microcontroller pause scale removes the waits meant for real
    // hardware, so the tests run at simulator speed.
    pci_flash make_flash()
    {
        pci_flash flash(ioctl());
        flash.erase_pause_ms = 0;
        flash.mcu_pause_scale = 0;
        return flash;
    }
};

// Byte i is seed + 13*i + i/256, truncated to 8 bits. Since 13*256 is 0 mod 256, the i>>8 term is
// what keeps each 256-byte block different from the last. For example, seed 7 gives 7 at i=0 and 8
// at i=256.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13 + (i >> 8));
    return v;
}

TEST_F(pci_flash_test, identification_sets_the_region_bases)
{
    struct {
        bool large;
        uint32_t image, eeprom;
    } cases[] = {{false, 0x800000, 0x9C0000}, {true, 0x1000000, 0x11C0000}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.large);
        simpci::CardConfig config;
        config.large_flash = c.large;
        attach(config);
        pci_flash flash = make_flash();
        ASSERT_EQ(flash.identify(), 0u);
        EXPECT_EQ(flash.image_region_base, c.image);
        EXPECT_EQ(flash.eeprom_region_base, c.eeprom);
        std::vector<uint8_t> record(256);
        ASSERT_EQ(flash.read_flash(2, 0, record.data(), 256), 0u);
        EXPECT_EQ(record, card->flash(c.eeprom, 256));
        // TearDown is run by hand so the next case can attach a fresh card. Clearing card keeps
        // the later automatic TearDown from detaching the same card twice.
        TearDown();
        card = nullptr;
    }
}

// A read before identify fails with ERROR_IO_DEVICE. Region 2 ends at 0x10000, so 0xFF00+256 fits
// and 0xFF00+512 does not. Region 3 ends at 1310720 bytes. Region 4 is refused outright. An offset
// of 0xFFFFFF00 plus 512 wraps a 32-bit sum to 0x100, and it must still be rejected.
TEST_F(pci_flash_test, region_limits)
{
    attach();
    pci_flash flash = make_flash();
    std::vector<uint8_t> buffer(2048);
    EXPECT_EQ(flash.read_flash(2, 0, buffer.data(), 256), uint32_t(ERROR_IO_DEVICE));  // not identified yet
    ASSERT_EQ(flash.identify(), 0u);
    struct {
        uint16_t region;
        uint32_t offset, length, error;
    } cases[] = {
        {2, 0xFF00, 256, 0},           {2, 0xFF00, 512, ERROR_INVALID_PARAMETER},
        {3, 1310720 - 256, 256, 0},    {3, 1310720, 256, ERROR_INVALID_PARAMETER},
        {7, 0, 1024, 0},               {4, 0, 256, ERROR_INVALID_PARAMETER},
        {7, 0xFFFFFF00u, 512, ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(flash.read_flash(c.region, c.offset, buffer.data(), c.length), c.error);
    }
    // A write at 0x80 is refused, although the write at 0xFF00 in the next test is accepted.
    EXPECT_EQ(flash.write_flash(7, 0x80, buffer.data(), 256), uint32_t(ERROR_INVALID_PARAMETER));
}

TEST_F(pci_flash_test, a_write_keeps_the_rest_of_its_sectors)
{
    attach();
    pci_flash flash = make_flash();
    ASSERT_EQ(flash.identify(), 0u);
    // The record region holds the record and the calibration tables in one sector: writing the
    // 256-byte record must leave the tables as they were.
    std::vector<uint8_t> before = card->flash(kEeprom16, 0x10000);
    std::vector<uint8_t> record = pattern(256, 7);
    ASSERT_EQ(flash.write_flash(2, 0, record.data(), 256), 0u);
    std::vector<uint8_t> after = card->flash(kEeprom16, 0x10000);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 256, before.end(), after.begin() + 256));

    // Across a sector boundary: both partial sectors keep their other bytes.
    card->set_flash(0x0, pattern(0x20000, 3));
    std::vector<uint8_t> span = pattern(512, 99);
    ASSERT_EQ(flash.write_flash(7, 0xFF00, span.data(), 512), 0u);
    std::vector<uint8_t> expect = pattern(0x20000, 3);
    std::copy(span.begin(), span.end(), expect.begin() + 0xFF00);
    EXPECT_EQ(card->flash(0, 0x20000), expect);
}

TEST_F(pci_flash_test, image_writes_keep_a_boot_record_at_the_end)
{
    attach();
    pci_flash flash = make_flash();
    ASSERT_EQ(flash.identify(), 0u);
    std::vector<uint8_t> image = pattern(4096, 1);
    // Region 3 offset 0x10000 lands at 0x810000, so on this flash region 3 starts at the image
    // base 0x800000.
    ASSERT_EQ(flash.write_flash(3, 0x10000, image.data(), 4096), 0u);
    EXPECT_EQ(card->flash(0x810000, 4096), image);
    uint8_t record[16];
    flash.boot_record(record);
    // The 16-byte boot record sits 240 bytes before the end of the flash.
    std::vector<uint8_t> tail = card->flash(flash.flash_size - 240, 16);
    EXPECT_EQ(tail, std::vector<uint8_t>(record, record + 16));
    // A second write finds the record in place and leaves the rest of the last sector alone.
    card->set_flash(flash.flash_size - 0x10000, {0x12, 0x34});
    ASSERT_EQ(flash.write_flash(3, 0, image.data(), 256), 0u);
    EXPECT_EQ(card->flash(flash.flash_size - 0x10000, 2), (std::vector<uint8_t>{0x12, 0x34}));
}

// Builds one Intel HEX record: count, address high and low, type, data, then a checksum that makes
// all bytes sum to 0 mod 256. For the end record, 0+0+0+1 = 1, so the checksum is 0xFF.
std::string hex_line(uint16_t address, const uint8_t* data, uint8_t count, uint8_t type = 0)
{
    std::vector<uint8_t> r = {count, uint8_t(address >> 8), uint8_t(address), type};
    r.insert(r.end(), data, data + count);
    uint8_t sum = 0;
    for (uint8_t b : r) sum = uint8_t(sum + b);
    r.push_back(uint8_t(-sum));
    std::string line = ":";
    char two[3];
    for (uint8_t b : r) snprintf(two, sizeof two, "%02X", b), line += two;
    return line + "\r\n";
}

// Emits 16-byte data records and skips any row that is all 0xFF. The image length must be a
// multiple of 16, and addresses are cut to 16 bits.
std::string hex_of(const std::vector<uint8_t>& image)
{
    std::string text;
    for (size_t a = 0; a < image.size(); a += 16) {
        bool blank = true;
        for (size_t i = 0; i < 16; ++i) blank = blank && image[a + i] == 0xFF;
        if (!blank) text += hex_line(uint16_t(a), &image[a], 16);
    }
    return text + ":00000001FF\n";
}

TEST_F(pci_flash_test, intel_hex_records)
{
    const uint8_t two[2] = {0x12, 0x34};
    std::string good = hex_line(16382, two, 2);
    std::string end = ":00000001FF";
    std::string bad_sum = good;
    // Index size-3 is the last checksum digit, before "\r\n". The swap always changes it.
    bad_sum[bad_sum.size() - 3] = bad_sum[bad_sum.size() - 3] == '0' ? '1' : '0';
    struct {
        const char* name;
        std::string text;
        uint32_t error;
    } cases[] = {
        {"record ending at 16383", good + end, 0},
        {"record past the end", hex_line(16383, two, 2), ERROR_BAD_FORMAT},
        {"extended linear address", hex_line(0, two, 2, 4), ERROR_BAD_FORMAT},
        {"ten characters", ":000000000", ERROR_BAD_FORMAT},
        {"no end record", good, 0},
        {"bad checksum", bad_sum, ERROR_BAD_FORMAT},
        {"count that disagrees", ":03000000AABB98", ERROR_BAD_FORMAT},
        {"not hex", ":0100000GAA00", ERROR_BAD_FORMAT},
        {"blank lines and a NUL end", "\r\n\n" + good + std::string(1, '\0') + "garbage", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image(kPciMcuImageBytes, 0xFF);
        EXPECT_EQ(parse_intel_hex(c.text.data(), c.text.size(), image.data()), c.error);
        if (c.error == 0) {
            EXPECT_EQ(image[16382], 0x12);
            EXPECT_EQ(image[16383], 0x34);
        }
    }
}

TEST_F(pci_flash_test, microcontroller_upload_programs_verifies_and_locks)
{
    attach();
    pci_flash flash = make_flash();
    std::vector<uint8_t> image(kPciMcuImageBytes, 0xFF);
    // 700 bytes reach into page 5, so pages are 128 bytes and page 16 starts at 2048. Byte 3000
    // stays 0xFF beside a programmed 3001, so the word at 3000 must still be written.
    for (size_t i = 0; i < 700; ++i) image[i] = uint8_t(i * 5 + 1);  // pages 0-5, the last one partly
    for (size_t i = 2048; i < 2060; ++i) image[i] = uint8_t(i);      // page 16 alone
    image[3001] = 0x00;                                              // a word whose low byte is 0xFF
    std::string text = hex_of(image);
    ASSERT_EQ(flash.upload_firmware(0, text.data(), uint32_t(text.size())), 0u);
    EXPECT_EQ(card->mcu_flash(), image);
    EXPECT_EQ(card->mcu_fuse_high(), 0xD9);
    EXPECT_EQ(card->mcu_fuse_low(), 0xBF);
    EXPECT_EQ(card->mcu_lock(), 0xFC);

    // Upload target 1 is refused. Bad hex is rejected during parsing, before any SPI word is sent.
    EXPECT_EQ(flash.upload_firmware(1, text.data(), uint32_t(text.size())), uint32_t(ERROR_INVALID_PARAMETER));
    std::string bad = ":0100000";
    size_t words = card->spi_words().size();
    EXPECT_EQ(flash.upload_firmware(0, bad.data(), uint32_t(bad.size())), uint32_t(ERROR_BAD_FORMAT));
    EXPECT_EQ(card->spi_words().size(), words);  // nothing reached the microcontroller
}

TEST_F(pci_flash_test, fuses_that_do_not_take_fail_the_upload)
{
    attach();
    card->set_fuse_write_fault(true);
    pci_flash flash = make_flash();
    std::vector<uint8_t> image(kPciMcuImageBytes, 0xFF);
    for (size_t i = 0; i < 256; ++i) image[i] = uint8_t(i);
    std::string text = hex_of(image);
    // With fuse writes failing, the chip is left erased and unprogrammed, and the lock byte keeps
    // its erased 0xFF.
    EXPECT_EQ(flash.upload_firmware(0, text.data(), uint32_t(text.size())), uint32_t(ERROR_IO_DEVICE));
    EXPECT_EQ(card->mcu_flash(), std::vector<uint8_t>(kPciMcuImageBytes, 0xFF));  // erased, nothing programmed
    EXPECT_EQ(card->mcu_lock(), 0xFF);
}

TEST_F(pci_flash_test, eeprom_read_on_a_bare_handle)
{
    attach();
    uint8_t buffer[256];
    // The EEPROM read needs only the ioctl function, with no identify. Its 256 bytes match the
    // card's flash at the small-flash record base.
    ASSERT_TRUE(pci_read_eeprom(ioctl(), buffer));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 256), card->flash(kEeprom16, 256));
    // The serial number is in the record.
    std::string bytes(reinterpret_cast<char*>(buffer), 256);
    EXPECT_NE(bytes.find("25B21002"), std::string::npos);
}

}  // namespace
