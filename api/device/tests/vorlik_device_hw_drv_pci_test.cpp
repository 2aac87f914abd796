// The PCI Express receiver class through the device-I/O seam on the real driver, simulated
// kernel and simulated card: open with the EEPROM record from the flash, power-up with the
// image the card's configuration engine checks and the memory map after a good configuration,
// status readings, snapshot and noise-blanker registers, and block reads that complete or are
// cancelled.
#include "device/device_io.h"
#include "device/vorlik_device_hw_drv_pci.h"
#include "device/vorlik_device_interface.h"
#include "device/vorlik_device_interface_ex.h"
#include "device/vorlik_library.h"
#include "core/tests/test_wait.h"
#include "sim_hardware.h"

#include "vorlik_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Test interface that opens the card at a path chosen by the fixture and shortens the driver's
// waits, so power-up and flash erases run quickly against the simulated card.
class pci_interface : public vorlik_device_interface {
public:
    // Device path found by SetUp; create_receiver hands it to the driver factory, so it must be
    // set before Open.
    std::string path;
    // The cast holds because SetUp gives create_receiver the path of the simulated PCI card.
    vorlik_device_hw_drv_pci* receiver() { return static_cast<vorlik_device_hw_drv_pci*>(open_device()); }

protected:
    // The destructor is protected, so the object is ended through Release, as TearDown does, never
    // by delete.
    ~pci_interface() override { Close(); }
    // The name argument is ignored; the receiver is built from path.
    vorlik_device* create_receiver(const char*, uint32_t* error) override
    {
        vorlik_device_hw_drv* created = vorlik_device_hw_drv::create(this, path.c_str());
        // The factory's last error is passed back through error, so Open fails with it.
        if (!created) {
            *error = GetLastError();
            return nullptr;
        }
        created->relay_step_ms = 0;
        // Only the PCI driver has the FPGA and flash timings; any other driver kind keeps just the
        // zero relay step.
        if (auto* pci = dynamic_cast<vorlik_device_hw_drv_pci*>(created)) {
            pci->fpga_settle_ms = 1;
            pci->fpga_poll_ms = 1;
            pci->flash.erase_pause_ms = 0;
        }
        return created;
    }
};

class pci_receiver_test : public ::testing::Test {
protected:
    simpci::Card* card = nullptr;
    pci_interface* iface = nullptr;
    vorlik_device_hw_drv_pci* receiver = nullptr;

    // The simulation starts and the card is attached before enumeration, so the card is interface
    // 0.
    void SetUp() override
    {
        hwsim::start();
        card = hwsim::attach_pci();
        ASSERT_NE(card, nullptr);
        char path[260];
        void* set = device_io->open_interfaces();
        ASSERT_NE(set, nullptr);
        // A result of 0 means the path was found; the set is closed before the check so a failed
        // assertion does not leak it.
        const DWORD found = device_io->interface_path(set, 0, path, sizeof path);
        device_io->close_interfaces(set);
        ASSERT_EQ(found, 0u);
        iface = new pci_interface();
        iface->path = path;
        // create_receiver never reads the name, so this pointer only has to satisfy Open.
        ASSERT_TRUE(iface->Open(reinterpret_cast<const char*>(-1))) << GetLastError();
        receiver = iface->receiver();
        ASSERT_NE(receiver, nullptr);
    }

    void TearDown() override
    {
        // Releasing first lets the receiver close its handles while the card still exists; then
        // any fault the card or kernel recorded, or any IRP left outstanding, fails the test.
        if (iface) iface->Release();
        iface = nullptr;
        for (auto& f : card->faults()) ADD_FAILURE() << "card: " << f;
        hwsim::detach_pci(card);
        std::string fault;
        EXPECT_EQ(hwsim::kernel_faults(&fault), 0u) << fault;
        EXPECT_EQ(hwsim::live_irps(), 0u);
    }

    // BAR 0 writes since the last call, as (offset, value) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> bar0_writes()
    {
        // The log alternates offset and value; seen_ indexes the first entry not yet returned.
        // With six entries and seen_ at 2, this yields (log[2], log[3]) and (log[4], log[5]) and
        // leaves seen_ at 6.
        std::vector<uint32_t> log = card->bar0_log();
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        // i + 1 < size skips a trailing offset whose value is not yet logged, though seen_ still
        // moves past it.
        for (size_t i = seen_; i + 1 < log.size(); i += 2) pairs.emplace_back(log[i], log[i + 1]);
        seen_ = log.size();
        return pairs;
    }

private:
    // Count of BAR 0 log entries already handed out by bar0_writes.
    size_t seen_ = 0;
};

TEST_F(pci_receiver_test, power_up_configures_the_fpga_and_writes_the_memory_map)
{
    EXPECT_EQ(receiver->flash.flash_size, 16u << 20);
    // The EEPROM record read from flash at open carries the serial number that the diagnostic
    // report prints.
    EXPECT_NE(std::string(reinterpret_cast<char*>(receiver->eeprom_image), 256).find("25B21002"), std::string::npos);
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    EXPECT_TRUE(card->fpga_configured());
    EXPECT_EQ(card->power_register(), 3u);
    auto writes = bar0_writes();
    // The memory map must be the very first BAR 0 writes of power-up, in this order.
    std::vector<std::pair<uint32_t, uint32_t>> map = {{0x10, 1}, {0x24, 0}, {0x28, 0x4000}};
    // Six windows of 0x4000 each: for n = 2, offset 0x458 gets 0xC000 and 0x45C gets 0x4000.
    for (uint32_t n = 0; n < 6; ++n) map.push_back({0x418 + 32 * n, 0x4000 * (n + 1)}), map.push_back({0x41C + 32 * n, 0x4000});
    ASSERT_GE(writes.size(), map.size());
    EXPECT_TRUE(std::equal(map.begin(), map.end(), writes.begin()));
    // Then the front end through its word port, nine words a state.
    size_t port = 0;
    // Counts writes to the word port; whole states of nine words give a multiple of 9.
    for (auto& w : writes) port += w.first == 0x04;
    EXPECT_GT(port, 0u);
    EXPECT_EQ(port % 9, 0u);

    card->set_temperatures(0x3FF, 0, 300);
    card->set_status(0x12345);
    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(iface->GetDeviceState(&state));
    EXPECT_EQ(state.Temperature[0], 200);
    EXPECT_EQ(state.Temperature[1], -49);
    // 300 * 2500 = 750000, minus 506880 is 243120, and integer division by 10240 gives 23.
    EXPECT_EQ(state.Temperature[2], (300 * 2500 - 506880) / 10240);
    // Only the low 16 bits of the card's status reach state.Status.
    EXPECT_EQ(state.Status, 0x2345u);
    ASSERT_TRUE(iface->SetPower(FALSE));
    ASSERT_TRUE(iface->GetDeviceState(&state));
    // Once powered off, the first temperature reads -16384.
    EXPECT_EQ(state.Temperature[0], -16384);
    EXPECT_FALSE(card->fpga_configured());
}

TEST_F(pci_receiver_test, a_configuration_done_but_not_good_fails_without_the_map)
{
    // A configuration status that reports done but not good must stop power-up.
    card->set_config_status(0x2);
    EXPECT_FALSE(iface->SetPower(TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_DEVICE));
    // No write reaches 0x24, so the map is never written, and the power register stays 0.
    for (auto& w : bar0_writes()) EXPECT_NE(w.first, 0x24u);
    EXPECT_EQ(card->power_register(), 0u);
}

TEST_F(pci_receiver_test, snapshot_and_noise_blanker_registers)
{
    ASSERT_TRUE(iface->SetPower(TRUE));
    // Drops the power-up writes so each case sees only its own.
    bar0_writes();
    struct {
        // Control follows the table: log2 of length in bits 16 up, interval in bits 4 to 13, bit 0
        // set; 131072 every 4 ms gives 0x110041.
        uint32_t length, interval, timer, control, error;
    } cases[] = {
        {262144, 1, 76, 0x120011, 0},
        {131072, 4, 438, 0x110041, 0},
        {65536, 2, 291, 0x100021, 0},
        // The interval field holds ten bits: longer intervals run at the longest it holds.
        {131072, 1023, 438, 0x113FF1, 0},
        {131072, 1024, 438, 0x113FF1, 0},
        {131072, 1500, 438, 0x113FF1, 0},
        {100000, 1, 0, 0, ERROR_INVALID_PARAMETER},
    };
    // A length of 100000 is refused with no register writes at all.
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " samples every " + std::to_string(c.interval) + " ms");
        receiver->snapshot_length = c.length;
        receiver->activity_interval = c.interval;
        EXPECT_EQ(receiver->start_snapshots(), c.error);
        auto writes = bar0_writes();
        if (c.error) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        // Each accepted case writes exactly twice: the timer to 0x0C, then control to 0x08.
        ASSERT_EQ(writes.size(), 2u);
        // The timer expectation is capped at 262143, though no case here reaches the cap.
        EXPECT_EQ(writes[0], std::make_pair(0x0Cu, std::min(c.timer, 262143u)));
        EXPECT_EQ(writes[1], std::make_pair(0x08u, c.control));
    }
    // Enabling with threshold 0x4000 writes 0x40000001 to 0x40, the threshold in the high half and
    // bit 0 set; disabling writes 0.
    receiver->noise_blanker = 1;
    receiver->noise_blanker_threshold = 0x4000;
    EXPECT_EQ(receiver->apply_noise_blanker(), 0u);
    receiver->noise_blanker = 0;
    EXPECT_EQ(receiver->apply_noise_blanker(), 0u);
    auto writes = bar0_writes();
    EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, uint32_t>>{{0x40, 0x40000001}, {0x40, 0}}));
}

TEST_F(pci_receiver_test, snapshot_blocks_complete_from_dma_or_end_cancelled)
{
    ASSERT_TRUE(iface->SetPower(TRUE));
    receiver->snapshot_length = 65536;
    ASSERT_EQ(receiver->open_snapshot_stream(), 0u);
    sample_block block;
    sample_block_init(&block);
    ASSERT_TRUE(sample_block_resize(&block, 131072));
    // 0xEE filler shows whether the card's data really overwrote the buffer.
    memset(block.data, 0xEE, 131072);
    uint64_t before = receiver->get_bytes_transferred();
    EXPECT_EQ(receiver->begin_snapshot_read(&block), uint32_t(ERROR_IO_PENDING));
    bool filled = false;  // once the driver has armed a slot with the block
    // Polls for up to 6000 tries of 10 ms; fill(0) fails until the driver has armed a slot with
    // the block.
    for (int i = 0; i < 6000 && !filled; ++i)
        if (!(filled = card->fill(0)))
            Sleep(10);
    ASSERT_TRUE(filled);
    EXPECT_EQ(receiver->complete_read(&block), 0u);
    EXPECT_GE(receiver->get_bytes_transferred() - before, 131072u);  // the block counts (other reads may too)
    uint64_t first;
    memcpy(&first, block.data, 8);
    EXPECT_EQ(first, 0u);  // the card's counting pattern starts at 0

    // A read still pending when the reads are cancelled ends as aborted.
    EXPECT_EQ(receiver->begin_snapshot_read(&block), uint32_t(ERROR_IO_PENDING));
    // A read still pending at cancellation completes with ERROR_OPERATION_ABORTED rather than
    // staying outstanding.
    receiver->cancel_snapshot_reads();
    EXPECT_EQ(receiver->complete_read(&block), uint32_t(ERROR_OPERATION_ABORTED));
    receiver->close_snapshot_stream();
    sample_block_free(&block);
    ASSERT_TRUE(iface->SetPower(FALSE));
}

// ---- service commands ------------------------------------------------------------------------------

#pragma pack(push, 1)
struct flash_record {
    // With 1-byte packing the record has no padding: on a 64-bit build 2 + 4 + 8 + 4 = 18 bytes,
    // the size handed to Command.
    uint16_t region;
    uint32_t offset;
    void* data;
    uint32_t length;
};
struct firmware_record {
    uint16_t target;
    const void* image;
    uint32_t length;
};
#pragma pack(pop)

// EXPECT, not ASSERT, because ASSERT cannot be used in a function returning a value; on failure
// this returns null.
IVORLIKDeviceEx* new_service()
{
    void* object = nullptr;
    EXPECT_TRUE(create_instance(VORLIK_ID_DEVICE_EX, &object));
    return static_cast<IVORLIKDeviceEx*>(object);
}

TEST(service_commands, attach_takes_one_reference_and_only_live_interfaces)
{
    IVORLIKDeviceEx* service = new_service();
    uint32_t value = 0;
    // With no interface attached, commands fail with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(service->Command(261, &value, 4));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    void* a = nullptr;
    void* b = nullptr;
    ASSERT_TRUE(create_instance(VORLIK_ID_DEVICE, &a));
    ASSERT_TRUE(create_instance(VORLIK_ID_DEVICE, &b));
    auto* first = static_cast<vorlik_device_interface*>(static_cast<IVORLIKDevice*>(a));
    auto* second = static_cast<vorlik_device_interface*>(static_cast<IVORLIKDevice*>(b));
    // Not an interface of this library, a wrong size, a null pointer.
    int stranger = 0;
    // Code 0 attaches, and only with size 0 and a live interface of this library; each refusal
    // takes no reference.
    EXPECT_FALSE(service->Command(0, &stranger, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(service->Command(0, a, 4));
    EXPECT_FALSE(service->Command(0, nullptr, 0));
    EXPECT_EQ(first->references(), 1);

    ASSERT_TRUE(service->Command(0, a, 0));
    EXPECT_EQ(first->references(), 2);
    // A second attach gives the first reference back.
    ASSERT_TRUE(service->Command(0, b, 0));
    EXPECT_EQ(first->references(), 1);
    EXPECT_EQ(second->references(), 2);
    static_cast<IVORLIKDevice*>(a)->Release();
    // A released interface is no longer accepted.
    EXPECT_FALSE(service->Command(0, a, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // The client's release leaves the attached interface alive until the service goes.
    static_cast<IVORLIKDevice*>(b)->Release();
    EXPECT_EQ(second->references(), 1);
    EXPECT_FALSE(service->Command(261, &value, 4));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));  // no receiver open
    delete service;
}

TEST_F(pci_receiver_test, service_commands_check_buffers_and_reach_flash_and_firmware)
{
    IVORLIKDeviceEx* service = new_service();
    // Attaching the fixture's interface lets the service reach its open receiver.
    ASSERT_TRUE(service->Command(0, static_cast<IVORLIKDevice*>(iface), 0));

    uint8_t words[8] = {};
    struct {
        uint32_t code;
        void* buffer;
        uint32_t size;
    } refused[] = {
        {257, words, 6},  // whole control words only
        {257, words, 0}, {259, words, 2}, {262, nullptr, 2}, {277, nullptr, 4},
        {264, words, 4}, {272, words, 8}, {300, words, 4},   {263, words, 4},
    };
    // Every bad buffer, size or code is refused with ERROR_INVALID_PARAMETER.
    for (auto& c : refused) {
        SCOPED_TRACE(c.code);
        EXPECT_FALSE(service->Command(c.code, c.buffer, c.size));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    // With a buffer of the right size, code 262 is refused as not supported rather than as a bad
    // parameter.
    EXPECT_FALSE(service->Command(262, words, 2));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

    // Flash: read region 2, write region 7 while off; refused while on.
    std::vector<uint8_t> data(512);
    // Region 2 at offset 0 reads flash from 0x9C0000; region 7 at offset 0x100 writes flash at
    // 0x100.
    flash_record read = {2, 0, data.data(), 512};
    ASSERT_TRUE(service->Command(272, &read, sizeof read)) << GetLastError();
    EXPECT_EQ(data, card->flash(0x9C0000, 512));
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
    flash_record write = {7, 0x100, data.data(), 512};
    ASSERT_TRUE(service->Command(273, &write, sizeof write)) << GetLastError();
    EXPECT_EQ(card->flash(0x100, 512), data);
    // A length of 100 is refused where 512 is accepted.
    flash_record odd = {7, 0x100, data.data(), 100};
    EXPECT_FALSE(service->Command(272, &odd, sizeof odd));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // While powered on, the flash read and command 271 fail with ERROR_NOT_READY.
    ASSERT_TRUE(iface->SetPower(TRUE));
    EXPECT_FALSE(service->Command(272, &read, sizeof read));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    uint32_t flag = 1;
    EXPECT_FALSE(service->Command(271, &flag, 4));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    ASSERT_TRUE(iface->SetPower(FALSE));

    // Microcontroller firmware from Intel HEX text.
    const char hex[] = ":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n";
    // The length leaves out the terminating NUL.
    firmware_record upload = {0, hex, uint32_t(sizeof hex - 1)};
    ASSERT_TRUE(service->Command(274, &upload, sizeof upload)) << GetLastError();
    std::vector<uint8_t> mcu = card->mcu_flash();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mcu[i], i);
    // The byte after the record stays 0xFF.
    EXPECT_EQ(mcu[16], 0xFF);
    EXPECT_EQ(card->mcu_lock(), 0xFC);
    delete service;
}

// ---- a failed block read ----------------------------------------------------------------------------

// Reads of the card's blocks as they are issued and collected through the seam; one of them
// fails when collected.
struct read_ledger {
    std::mutex lock;
    // Count per OVERLAPPED of reads issued and not yet collected; a zero entry at collection means
    // the read was collected again.
    std::map<OVERLAPPED*, int> outstanding;  // issued and not yet collected
    int collected_twice = 0;
    int reads_to_fail = 0;  // 0: none; n: the n-th collection of a first-stage block fails
    int collections = 0;
} g_ledger;
// The original table, to which both wrappers forward.
const device_io_table* g_plain = nullptr;
device_io_table g_counting;

TEST_F(pci_receiver_test, a_failed_block_read_is_completed_once)
{
    g_plain = device_io;
    // A copy of the plain table in which only control and overlapped_result are replaced.
    g_counting = *g_plain;
    g_counting.control = [](HANDLE handle, DWORD code, void* in, DWORD in_length, void* out, DWORD out_length,
                            DWORD* returned, OVERLAPPED* overlapped) -> BOOL {
        // Only overlapped block reads whose first input word is nonzero are tracked.
        if (code == IOCTL_VORLIK_PCI_READ_BLOCK && overlapped && *static_cast<uint32_t*>(in) != 0) {
            std::lock_guard<std::mutex> hold(g_ledger.lock);
            ++g_ledger.outstanding[overlapped];
        }
        return g_plain->control(handle, code, in, in_length, out, out_length, returned, overlapped);
    };
    g_counting.overlapped_result = [](HANDLE handle, OVERLAPPED* overlapped, DWORD* returned, BOOL wait) -> BOOL {
        bool tracked = false, fail = false;
        {
            std::lock_guard<std::mutex> hold(g_ledger.lock);
            auto it = g_ledger.outstanding.find(overlapped);
            if (it != g_ledger.outstanding.end()) {
                tracked = true;
                if (it->second == 0)
                    ++g_ledger.collected_twice;
                // The reads_to_fail-th collection of a tracked read is marked to fail; with 3, the
                // third one.
                fail = ++g_ledger.collections == g_ledger.reads_to_fail;
            }
        }
        // The error is saved at once, so the lock work below cannot change what the caller sees.
        BOOL done = g_plain->overlapped_result(handle, overlapped, returned, wait);
        const DWORD error = GetLastError();
        // Counts down only when the read finished, well or with an error other than
        // ERROR_IO_INCOMPLETE; polls of a read still in flight leave the count alone.
        if (tracked && (done || error != ERROR_IO_INCOMPLETE)) {  // collected, well or not
            std::lock_guard<std::mutex> hold(g_ledger.lock);
            auto it = g_ledger.outstanding.find(overlapped);
            if (it->second > 0)
                --it->second;
        }
        // A read the kernel completed is reported to the driver as ERROR_GEN_FAILURE.
        if (done && fail) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        SetLastError(error);
        return done;
    };
    // Bound before power-up, so every block read the driver issues passes through the wrappers.
    bind_device_io(&g_counting);
    g_ledger.reads_to_fail = 3;
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    // Waits up to 20000 for the third collection, the one made to fail.
    const bool failed = wait_until([] {
        std::lock_guard<std::mutex> hold(g_ledger.lock);
        return g_ledger.collections >= 3;
    }, 20000);
    // Gives the driver time to handle the failed read before powering off.
    Sleep(200);
    ASSERT_TRUE(iface->SetPower(FALSE));
    // The plain table is restored before the checks of the ledger.
    bind_device_io(g_plain);
    EXPECT_TRUE(failed);
    // Every tracked read must be collected exactly once: never twice, never left at a nonzero
    // count.
    EXPECT_EQ(g_ledger.collected_twice, 0) << "a block read was completed a second time";
    for (const auto& entry : g_ledger.outstanding)
        EXPECT_EQ(entry.second, 0) << "a block read was never completed";
}

// ---- diagnostic report -------------------------------------------------------------------------------

TEST_F(pci_receiver_test, diagnostic_report_names_the_card_and_its_timings)
{
    void* object = nullptr;
    ASSERT_TRUE(create_instance(VORLIK_ID_DIAG_REPORT, &object));
    auto* report = static_cast<IOLKDiagReport*>(object);

    // Held open by this test: the report cannot open it.
    char* held = report->CreateReport();
    ASSERT_NE(held, nullptr);
    std::string text(held);
    // rfind from position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("VORLIKAPI diagnostic report - begin\n\nPath:               ", 0), 0u) << text;
    EXPECT_NE(text.find("Version:            1.0.2.67 (64-bit)\nDriver interface:   v5\n"), std::string::npos);
    EXPECT_NE(text.find("1. receiver\n    Device path:        \\\\?\\"), std::string::npos) << text;
    EXPECT_NE(text.find("    CreateFile failed [0x00000005].\n\nTotal receivers found: 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nVORLIKAPI diagnostic report - end\n"), std::string::npos);

    iface->Release();
    iface = nullptr;
    // With the interface released, the report opens and powers the card itself and returns a new
    // buffer.
    char* free_card = report->CreateReport();
    ASSERT_NE(free_card, nullptr);
    EXPECT_NE(free_card, held);
    text = free_card;
    for (const char* line : {"    Bus type:           PCIe\n", "    Firmware:           0x0112,0x0304,0x0000,0x0000\n",
                             "    HW Ids:             0x1E4D,0x0502,0x0000,0x0000\n", "    Driver interface:   v5\n",
                             "    Serial number:      25B21002\n", "    Open:               OK [",
                             "    Power ON:           OK [", "Total receivers found: 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Each report buffer goes back through FreeReport.
    report->FreeReport(held);
    report->FreeReport(free_card);
    // The report powers the card off again after taking its readings.
    EXPECT_FALSE(card->fpga_configured()) << "powered off again";
}

}  // namespace
