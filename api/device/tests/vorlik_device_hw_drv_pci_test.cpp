// The PCI Express receiver class through the device-I/O seam on the real driver, simulated
// kernel and simulated card: open with the EEPROM record from the flash, power-up with the
// image the card's configuration engine checks and the memory map after a good configuration,
// status readings, snapshot and noise-blanker registers, and block reads that complete or are
// cancelled.
#include "device/device_io.h"
#include "device/vorlik_device_hw_drv_pci.h"
#include "device/vorlik_device_interface.h"
#include "sim_hardware.h"

#include "vorlik_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class pci_interface : public vorlik_device_interface {
public:
    std::string path;
    vorlik_device_hw_drv_pci* receiver() { return static_cast<vorlik_device_hw_drv_pci*>(open_device()); }

protected:
    ~pci_interface() override { Close(); }
    vorlik_device* create_receiver(const char*, uint32_t* error) override
    {
        vorlik_device_hw_drv* created = vorlik_device_hw_drv::create(this, path.c_str());
        if (!created) {
            *error = GetLastError();
            return nullptr;
        }
        created->relay_step_ms = 0;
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

    void SetUp() override
    {
        hwsim::start();
        card = hwsim::attach_pci();
        ASSERT_NE(card, nullptr);
        char path[260];
        ASSERT_EQ(device_io->interface_path(0, path, sizeof path), 0u);
        iface = new pci_interface();
        iface->path = path;
        ASSERT_TRUE(iface->Open(reinterpret_cast<const char*>(-1))) << GetLastError();
        receiver = iface->receiver();
        ASSERT_NE(receiver, nullptr);
    }

    void TearDown() override
    {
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
        std::vector<uint32_t> log = card->bar0_log();
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (size_t i = seen_; i + 1 < log.size(); i += 2) pairs.emplace_back(log[i], log[i + 1]);
        seen_ = log.size();
        return pairs;
    }

private:
    size_t seen_ = 0;
};

TEST_F(pci_receiver_test, power_up_configures_the_fpga_and_writes_the_memory_map)
{
    EXPECT_EQ(receiver->flash.flash_size, 16u << 20);
    EXPECT_NE(std::string(reinterpret_cast<char*>(receiver->eeprom_image), 256).find("25B21002"), std::string::npos);
    ASSERT_TRUE(iface->SetPower(TRUE)) << GetLastError();
    EXPECT_TRUE(card->fpga_configured());
    EXPECT_EQ(card->power_register(), 3u);
    auto writes = bar0_writes();
    std::vector<std::pair<uint32_t, uint32_t>> map = {{0x10, 1}, {0x24, 0}, {0x28, 0x4000}};
    for (uint32_t n = 0; n < 6; ++n) map.push_back({0x418 + 32 * n, 0x4000 * (n + 1)}), map.push_back({0x41C + 32 * n, 0x4000});
    ASSERT_GE(writes.size(), map.size());
    EXPECT_TRUE(std::equal(map.begin(), map.end(), writes.begin()));
    // Then the front end through its word port, nine words a state.
    size_t port = 0;
    for (auto& w : writes) port += w.first == 0x04;
    EXPECT_GT(port, 0u);
    EXPECT_EQ(port % 9, 0u);

    card->set_temperatures(0x3FF, 0, 300);
    card->set_status(0x12345);
    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(iface->GetDeviceState(&state));
    EXPECT_EQ(state.Temperature[0], 200);
    EXPECT_EQ(state.Temperature[1], -49);
    EXPECT_EQ(state.Temperature[2], (300 * 2500 - 506880) / 10240);
    EXPECT_EQ(state.Status, 0x2345u);
    ASSERT_TRUE(iface->SetPower(FALSE));
    ASSERT_TRUE(iface->GetDeviceState(&state));
    EXPECT_EQ(state.Temperature[0], -16384);
    EXPECT_FALSE(card->fpga_configured());
}

TEST_F(pci_receiver_test, a_configuration_done_but_not_good_fails_without_the_map)
{
    card->set_config_status(0x2);
    EXPECT_FALSE(iface->SetPower(TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_DEVICE));
    for (auto& w : bar0_writes()) EXPECT_NE(w.first, 0x24u);
    EXPECT_EQ(card->power_register(), 0u);
}

TEST_F(pci_receiver_test, snapshot_and_noise_blanker_registers)
{
    ASSERT_TRUE(iface->SetPower(TRUE));
    bar0_writes();
    struct {
        uint32_t length, interval, timer, control, error;
    } cases[] = {
        {262144, 1, 76, 0x120011, 0},
        {131072, 4, 438, 0x110041, 0},
        {65536, 2, 291, 0x100021, 0},
        {100000, 1, 0, 0, ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.length);
        receiver->snapshot_length = c.length;
        receiver->activity_interval = c.interval;
        EXPECT_EQ(receiver->start_snapshots(), c.error);
        auto writes = bar0_writes();
        if (c.error) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0], std::make_pair(0x0Cu, std::min(c.timer, 262143u)));
        EXPECT_EQ(writes[1], std::make_pair(0x08u, c.control));
    }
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
    memset(block.data, 0xEE, 131072);
    uint64_t before = receiver->get_bytes_transferred();
    EXPECT_EQ(receiver->begin_snapshot_read(&block), uint32_t(ERROR_IO_PENDING));
    Sleep(50);
    ASSERT_TRUE(card->fill(0));
    EXPECT_EQ(receiver->complete_read(&block), 0u);
    EXPECT_EQ(receiver->get_bytes_transferred() - before, 131072u);
    uint64_t first;
    memcpy(&first, block.data, 8);
    EXPECT_EQ(first, 0u);  // the card's counting pattern starts at 0

    // A read still pending when the reads are cancelled ends as aborted.
    EXPECT_EQ(receiver->begin_snapshot_read(&block), uint32_t(ERROR_IO_PENDING));
    receiver->cancel_snapshot_reads();
    EXPECT_EQ(receiver->complete_read(&block), uint32_t(ERROR_OPERATION_ABORTED));
    receiver->close_snapshot_stream();
    sample_block_free(&block);
    ASSERT_TRUE(iface->SetPower(FALSE));
}

}  // namespace
