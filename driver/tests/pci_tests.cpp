// The PCI Express back end on the simulated kernel over the simulated card: start resources,
// power levels, FPGA loading, SPI framing, register lists and their access rules, DMA slots in
// order, closing and power-off with blocks pending, and the health monitor; every test ends with
// nothing left behind and the card's fault log empty.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "sim_fpga_image.h"
#include "sim_pci_card.h"
#include "simpcicontrol.h"

namespace {

const ULONG kBlock = 16384;  // four pages

// A page-aligned block buffer.
struct Block {
    uint8_t *data;
    explicit Block(ULONG size = kBlock) : data(static_cast<uint8_t *>(_aligned_malloc(size, 4096))) { memset(data, 0, size); }
    ~Block() { _aligned_free(data); }
};

// A small image the card's configuration engine accepts.
std::vector<uint8_t> FpgaImage(size_t length, uint8_t family = simfpga::kFamilyPcie)
{
    std::vector<uint8_t> image(length);
    for (size_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    memcpy(image.data(), simfpga::kMagic, 4);
    image[4] = family;
    image[5] = image[6] = image[7] = 0;
    uint32_t total = static_cast<uint32_t>(length);
    memcpy(&image[8], &total, 4);
    uint32_t crc = simfpga::Crc32(image.data(), length - 4);
    memcpy(&image[length - 4], &crc, 4);
    return image;
}

// A request run on a system thread of its own, so that the test can move the virtual clock
// while the driver waits inside it. The clock moves only while every simulated thread waits:
// a driver that sleeps leaves it where it is, one that spins on the processor moves it itself.
class ClockedRequest {
public:
    explicit ClockedRequest(std::function<NTSTATUS()> request) : request_(std::move(request)), start_(SimClockNow())
    {
        HANDLE thread;
        NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Run, this);
        EXPECT_STATUS(STATUS_SUCCESS, status);
        if (NT_SUCCESS(status)) ZwClose(thread);
        else done_ = true;
        SimRunUntilIdle();
    }
    ~ClockedRequest() { Finish(); }
    bool done() const { return done_; }
    // Virtual time since the request began, in whole milliseconds.
    ULONGLONG elapsed_ms() const { return (SimClockNow() - start_) / 10000; }
    // Moves the clock a millisecond at a time, stopping once the request has returned.
    void Advance(ULONG ms)
    {
        for (ULONG i = 0; i < ms && !done_; ++i) SimAdvanceClock(1);
    }
    // Moves the clock until the request returns (within a second); its status.
    NTSTATUS Finish()
    {
        Advance(1000);
        EXPECT_TRUE(done_) << "the request still waits after a second";
        return status_;
    }

private:
    static void Run(PVOID self)
    {
        auto *r = static_cast<ClockedRequest *>(self);
        r->status_ = r->request_();
        r->done_ = true;
    }
    std::function<NTSTATUS()> request_;
    ULONGLONG start_;
    NTSTATUS status_ = STATUS_PENDING;
    std::atomic<bool> done_{false};
};

class PciDriver : public DriverFixture {
protected:
    std::unique_ptr<simpci::Card> card;

    void TearDown() override
    {
        if (handle) Close();
        std::vector<std::string> cardFaults;
        if (card) {
            cardFaults = card->faults();
            Remove();
        }
        Unload();
        for (auto &f : cardFaults) ADD_FAILURE() << "card: " << f;
        EXPECT_EQ(SimLiveDmaObjects(), 0u);
        EXPECT_EQ(SimLiveIoMappings(), 0u);
        EXPECT_EQ(SimLiveInterrupts(), 0u);
    }

    NTSTATUS Attach()
    {
        card = std::make_unique<simpci::Card>();
        NTSTATUS status = SimAddDevice(card->node(), driver);
        if (!NT_SUCCESS(status)) return status;
        return SimPnp(card->node(), IRP_MN_START_DEVICE, nullptr);
    }

    void AttachAndOpen()
    {
        ASSERT_STATUS(STATUS_SUCCESS, Attach());
        OpenHandle();
    }

    void Remove()
    {
        RemoveAttached(card->node());
        card.reset();
    }

    PFDO_EXTENSION Ext() { return ExtOf(card->node()); }
    ULONG StateWord() { return Ext()->Context->StateWord; }

    NTSTATUS OpenChannel(ULONG channel, ULONG blockSize = kBlock)
    {
        VORLIK_CHANNEL_OPEN open = {channel, blockSize};
        return Ioctl(IOCTL_VORLIK_PCI_OPEN_RX_CHANNEL, &open, sizeof open);
    }

    NTSTATUS CloseChannel(ULONG channel) { return Ioctl(IOCTL_VORLIK_PCI_CLOSE_RX_CHANNEL, &channel, 4); }

    NTSTATUS OpenTxChannel(ULONG channel)
    {
        VORLIK_CHANNEL_OPEN open = {channel, kBlock};
        return Ioctl(IOCTL_VORLIK_PCI_OPEN_TX_CHANNEL, &open, sizeof open);
    }

    SimRequest *ReadBlock(ULONG channel, Block &block, ULONG length = kBlock)
    {
        static ULONG channels[8];
        channels[channel] = channel;
        return SimIoctlBegin(handle, IOCTL_VORLIK_PCI_READ_BLOCK, &channels[channel], 4, block.data, length, nullptr,
                             nullptr);
    }

    SimRequest *WriteBlock(ULONG channel, Block &block)
    {
        static ULONG channels[2];
        channels[channel] = channel;
        return SimIoctlBegin(handle, IOCTL_VORLIK_PCI_WRITE_BLOCK, &channels[channel], 4, block.data, kBlock, nullptr,
                             nullptr);
    }

    // Register list helpers.
    NTSTATUS ReadRegs(ULONG bar, const std::vector<ULONG> &offsets, std::vector<ULONG> *values = nullptr)
    {
        std::vector<ULONG> in = {bar, static_cast<ULONG>(offsets.size())};
        in.insert(in.end(), offsets.begin(), offsets.end());
        std::vector<ULONG> out(offsets.size());
        ULONG_PTR info = 0;
        NTSTATUS s = Ioctl(IOCTL_VORLIK_PCI_READ_REGS, in.data(), static_cast<ULONG>(in.size() * 4), out.data(),
                           static_cast<ULONG>(out.size() * 4), &info);
        if (values) *values = out;
        return s;
    }

    NTSTATUS WriteRegs(ULONG code, ULONG bar, const std::vector<std::pair<ULONG, ULONG>> &pairs, std::vector<ULONG> *back = nullptr)
    {
        std::vector<ULONG> in = {bar, static_cast<ULONG>(pairs.size())};
        for (auto &p : pairs) in.push_back(p.first), in.push_back(p.second);
        std::vector<ULONG> out(back ? pairs.size() : 0);
        NTSTATUS s = Ioctl(code, in.data(), static_cast<ULONG>(in.size() * 4), back ? out.data() : nullptr,
                           static_cast<ULONG>(out.size() * 4));
        if (back) *back = out;
        return s;
    }
};

TEST_F(PciDriver, StartMapsBothBarsAndReadsTheFirmwareWords)
{
    AttachAndOpen();
    VORLIK_DRIVER_INFO info;
    memset(&info, 0, sizeof info);
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_GET_INFO, nullptr, 0, &info, sizeof info));
    EXPECT_EQ(info.BusType, VORLIK_BUS_PCIE);
    EXPECT_EQ(info.VendorId, VORLIK_PCI_VENDOR_ID);
    EXPECT_EQ(info.ProductId, VORLIK_PCI_DEVICE_ID);
    EXPECT_EQ(info.Firmware[0], 0x0112);
    EXPECT_EQ(info.Firmware[1], 0x0304);
    EXPECT_EQ(SimLiveIoMappings(), 2u);
    EXPECT_EQ(SimLiveInterrupts(), 1u);
    // Power-up left the card idle.
    EXPECT_EQ(card->bridge(0xF08), 0x403u);
    EXPECT_EQ(card->bridge(0x404), 0u);
}

TEST_F(PciDriver, StartWithoutTheResourcesItNeedsFails)
{
    card = std::make_unique<simpci::Card>();
    SimNodeSetResources(card->node(), nullptr, 0, nullptr, 0);
    ASSERT_STATUS(STATUS_SUCCESS, SimAddDevice(card->node(), driver));
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SimPnp(card->node(), IRP_MN_START_DEVICE, nullptr));
    EXPECT_EQ(SimLiveIoMappings(), 0u);
    EXPECT_EQ(SimLiveDmaObjects(), 0u);
}

TEST_F(PciDriver, StartFailuresUndoWhatWasDone)
{
    // Fail each allocating call of the start in turn: nothing may stay mapped or connected.
    for (ULONG nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        card = std::make_unique<simpci::Card>();
        ASSERT_STATUS(STATUS_SUCCESS, SimAddDevice(card->node(), driver));
        SimFailAllocation(nth);
        NTSTATUS status = SimPnp(card->node(), IRP_MN_START_DEVICE, nullptr);
        SimFailAllocation(0);
        if (NT_SUCCESS(status)) {
            Remove();
            continue;
        }
        EXPECT_EQ(SimLiveIoMappings(), 0u);
        EXPECT_EQ(SimLiveInterrupts(), 0u);
        EXPECT_EQ(SimLiveDmaObjects(), 0u);
        Remove();
    }
}

TEST_F(PciDriver, PowerLevelsReachThePowerRegisterAndGateBar0AndLoading)
{
    AttachAndOpen();
    struct Case {
        UCHAR level;
        ULONG powerRegister;
        bool bar0;
    } cases[] = {{1, 0, true}, {2, 1, false}, {3, 1, true}, {5, 2, true}, {6, 3, false}, {7, 3, true}};
    auto image = FpgaImage(4000);
    for (auto &c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_STATUS(STATUS_SUCCESS, SetPower(c.level));
        EXPECT_EQ(card->power_register(), c.powerRegister);
        EXPECT_EQ((StateWord() & VORLIK_STATE_POWER_LEVEL) >> 1, c.level);
        NTSTATUS load = Ioctl(IOCTL_VORLIK_PCI_LOAD_FPGA, image.data(), static_cast<ULONG>(image.size()));
        EXPECT_STATUS(c.bar0 ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE, load);
        std::vector<ULONG> values;
        EXPECT_STATUS(c.bar0 ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE, ReadRegs(0, {0x08}, &values));
        // The bridge's temperature reading is open at every level.
        EXPECT_STATUS(STATUS_SUCCESS, ReadRegs(1, {0xF24}, &values));
        EXPECT_EQ(values[0], 300u);
    }
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
    EXPECT_FALSE(card->fpga_configured());  // level 0 clears the configuration request
}

TEST_F(PciDriver, FpgaImagesAreSentInWordsWithTheTrailingWordRule)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(1));
    struct Case {
        size_t length;
        uint32_t words;  // words the engine took: whole words, a padded tail, or one extra zero word
    } cases[] = {{4000, 1001}, {4003, 1001}, {4001, 1001}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.length);
        auto image = FpgaImage(c.length);
        ULONG_PTR info = 0;
        ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_LOAD_FPGA, image.data(), static_cast<ULONG>(image.size()),
                                            nullptr, 0, &info));
        EXPECT_EQ(info, c.length);
        EXPECT_TRUE(card->fpga_configured());
        EXPECT_EQ(card->fpga_words(), c.words);
        EXPECT_EQ(card->bridge(0xF70), 0u);
    }
}

TEST_F(PciDriver, ARefusedImageTimesOutAfterOneSecond)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(1));
    auto image = FpgaImage(4000, simfpga::kFamilyUsb);
    ULONGLONG start = SimClockNow();
    EXPECT_STATUS(STATUS_IO_TIMEOUT, Ioctl(IOCTL_VORLIK_PCI_LOAD_FPGA, image.data(), static_cast<ULONG>(image.size())));
    EXPECT_GE(SimClockNow() - start, 10000000u);
    EXPECT_FALSE(card->fpga_configured());
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(IOCTL_VORLIK_PCI_LOAD_FPGA, nullptr, 0));
}

TEST_F(PciDriver, SpiFramesWordsWithLanesAndReadsTheFlashIdentification)
{
    AttachAndOpen();
    UCHAR flash = VORLIK_SPI_FLASH, none = 0;
    // Five bytes out: one whole word (lanes 0x1E) and one byte (lane bits 0x02).
    const uint8_t five[5] = {0x13, 0x00, 0x9C, 0x00, 0x00};
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &flash, 1));
    ULONG_PTR info = 0;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_WRITE, five, 5, nullptr, 0, &info));
    EXPECT_EQ(info, 0u);
    uint8_t three[3];
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_READ, nullptr, 0, three, 3, &info));
    EXPECT_EQ(info, 3u);
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &none, 1));
    auto lanes = card->spi_lanes();
    ASSERT_EQ(lanes.size(), 3u);
    EXPECT_EQ(lanes[0], 0x1Eu);
    EXPECT_EQ(lanes[1], 0x02u);
    EXPECT_EQ(lanes[2], 0x20Eu);  // the read: three lanes and capture
    EXPECT_EQ(card->spi_words()[2], 0x55555555u);
    // The bytes read are the flash's: the EEPROM record region starts at 16 MiB / 2 + 0x1C0000.
    auto expected = card->flash(0x9C0000, 3);
    EXPECT_EQ(std::vector<uint8_t>(three, three + 3), expected);

    // Identification through a full-duplex transfer.
    uint8_t id[4] = {0x9F, 0, 0, 0};
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &flash, 1));
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_TRANSFER, id, 4, id, 4, &info));
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &none, 1));
    EXPECT_EQ(id[1], 0x01);
    EXPECT_EQ(id[2], 0x20);
    EXPECT_EQ(id[3], 0x18);
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(IOCTL_VORLIK_PCI_SPI_TRANSFER, id, 4, id, 3));
    EXPECT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_READ, nullptr, 0, nullptr, 0));
}

TEST_F(PciDriver, ConcurrentSpiRequestsDoNotInterleave)
{
    AttachAndOpen();
    UCHAR flash = VORLIK_SPI_FLASH;
    const uint8_t read[5] = {0x13, 0x00, 0x9C, 0x00, 0x00};
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &flash, 1));
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_WRITE, read, 5));
    // Eight reads at once: each must get a contiguous stretch of the flash, together the first 128 KB.
    const ULONG kPiece = 16384, kReads = 8;
    std::vector<std::vector<uint8_t>> got(kReads, std::vector<uint8_t>(kPiece));
    std::vector<NTSTATUS> status(kReads, STATUS_PENDING);
    std::vector<std::thread> threads;
    for (ULONG k = 0; k < kReads; ++k)
        threads.emplace_back([&, k] {
            status[k] = Ioctl(IOCTL_VORLIK_PCI_SPI_READ, nullptr, 0, got[k].data(), kPiece);
            SimCancelThreadIo();
        });
    for (auto &t : threads) t.join();
    for (NTSTATUS s : status) EXPECT_STATUS(STATUS_SUCCESS, s);
    std::vector<bool> seen(kReads);
    for (auto &g : got) {
        bool found = false;
        for (ULONG k = 0; k < kReads && !found; ++k)
            if (!seen[k] && g == card->flash(0x9C0000 + k * kPiece, kPiece)) seen[k] = found = true;
        EXPECT_TRUE(found);
    }
}

// A wake from sleep resets the SPI engine to idle; it must wait for the request in progress,
// whose words would otherwise go out uncaptured and be read back as nothing received.
TEST_F(PciDriver, SleepAndWakeWaitForTheSpiRequestInProgress)
{
    AttachAndOpen();
    UCHAR flash = VORLIK_SPI_FLASH;
    const uint8_t read[5] = {0x13, 0x00, 0x9C, 0x00, 0x00};
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::vector<uint8_t> got(4096);
        while (!done) {
            Ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &flash, 1);
            Ioctl(IOCTL_VORLIK_PCI_SPI_WRITE, read, 5);
            Ioctl(IOCTL_VORLIK_PCI_SPI_READ, nullptr, 0, got.data(), static_cast<ULONG>(got.size()));
            ++reads;
        }
        SimCancelThreadIo();
    });
    for (int cycle = 0; cycle < 20; ++cycle) {
        EXPECT_STATUS(STATUS_SUCCESS, SimSetSystemPower(card->node(), PowerSystemSleeping3));
        EXPECT_STATUS(STATUS_SUCCESS, SimSetSystemPower(card->node(), PowerSystemWorking));
    }
    while (reads < 20) std::this_thread::yield();
    done = true;
    reader.join();  // the card's fault log is checked as every test ends
}

// A write returns nothing: an output buffer given with it must stay untouched.
TEST_F(PciDriver, SpiWriteReturnsNoBytes)
{
    AttachAndOpen();
    UCHAR flash = VORLIK_SPI_FLASH;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_SELECT, &flash, 1));
    std::vector<uint8_t> bytes(100, 0x05);
    uint8_t out[2] = {0xA5, 0xA5};
    ULONG_PTR info = 1234;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_SPI_WRITE, bytes.data(), 100, out, 2, &info));
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(out[1], 0xA5);
}

TEST_F(PciDriver, RegisterListsKeepTheirLengthAndOffsetRules)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    auto image = FpgaImage(4000);
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_PCI_LOAD_FPGA, image.data(), static_cast<ULONG>(image.size())));

    // Writes in order, a bad offset stopping the list with the earlier writes done.
    EXPECT_STATUS(STATUS_INVALID_PARAMETER,
                  WriteRegs(IOCTL_VORLIK_PCI_WRITE_REGS, 0, {{0x400, 1}, {0x404, 0x1234}, {0x10000, 5}, {0x408, 7}}));
    EXPECT_EQ(card->bar0(0x404), 0x1234u);
    EXPECT_EQ(card->bar0(0x408), 0u);
    std::vector<ULONG> back;
    EXPECT_STATUS(STATUS_SUCCESS, WriteRegs(IOCTL_VORLIK_PCI_WRITE_READ_REGS, 0, {{0x20, 11}, {0x24, 12}}, &back));
    EXPECT_EQ(back, (std::vector<ULONG>{11, 12}));
    std::vector<ULONG> values;
    EXPECT_STATUS(STATUS_SUCCESS, ReadRegs(0, {0x24, 0x404, 0x20}, &values));
    EXPECT_EQ(values, (std::vector<ULONG>{12, 0x1234, 11}));

    struct Case {
        const char *name;
        std::vector<ULONG> in;
        ULONG outLength;
        ULONG code;
    } cases[] = {
        {"count 3 in 19 bytes", {0, 3, 0x20, 0x24, 0x28}, 12, IOCTL_VORLIK_PCI_READ_REGS},
        {"count that wraps 8 + 4 x count", {0, 0x40000000u, 0x20}, 16, IOCTL_VORLIK_PCI_READ_REGS},
        {"count that wraps 8 + 8 x count", {0, 0x20000000u, 0x20, 1}, 0, IOCTL_VORLIK_PCI_WRITE_REGS},
        {"output for fewer values", {0, 2, 0x20, 0x24}, 4, IOCTL_VORLIK_PCI_READ_REGS},
        {"BAR 2", {2, 1, 0x20}, 4, IOCTL_VORLIK_PCI_READ_REGS},
        {"count 0", {0, 0, 0x20}, 4, IOCTL_VORLIK_PCI_READ_REGS},
        {"unaligned offset", {0, 1, 0x22}, 4, IOCTL_VORLIK_PCI_READ_REGS},
        {"offset past the BAR", {0, 1, 0xFFFD}, 4, IOCTL_VORLIK_PCI_READ_REGS},
        {"offset near 4 GiB", {0, 1, 0xFFFFFFFCu}, 4, IOCTL_VORLIK_PCI_READ_REGS},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG inLength = c.name[0] == 'c' && c.name[6] == '3' ? 19 : static_cast<ULONG>(c.in.size() * 4);
        std::vector<uint8_t> out(c.outLength + 4);
        EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(c.code, c.in.data(), inLength, out.data(), c.outLength));
    }
}

TEST_F(PciDriver, UserModeReachesOnlyTheBridgeRegistersTheLibraryReads)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    card->set_temperatures(0x101, 0x102, 0x103);
    card->set_status(0xBEEF);
    std::vector<ULONG> values;
    ASSERT_STATUS(STATUS_SUCCESS, ReadRegs(1, {0xF34, 0xF44, 0xF40, 0xF24, 0x088, 0xF14}, &values));
    EXPECT_EQ(values, (std::vector<ULONG>{0xBEEF, 0x102, 0x103, 0x101, 0x0112, 0x0304}));

    // The DMA descriptor, interrupt, power and SPI registers are the driver's alone.
    for (ULONG offset : {0x080u, 0x084u, 0x404u, 0x40Cu, 0x5A0u, 0xF08u, 0xF10u, 0xF3Cu, 0xF60u}) {
        SCOPED_TRACE(offset);
        EXPECT_STATUS(STATUS_INVALID_PARAMETER, ReadRegs(1, {0xF24, offset}, &values));
        EXPECT_STATUS(STATUS_INVALID_PARAMETER, WriteRegs(IOCTL_VORLIK_PCI_WRITE_REGS, 1, {{offset, 0}}));
        EXPECT_STATUS(STATUS_INVALID_PARAMETER, WriteRegs(IOCTL_VORLIK_PCI_WRITE_READ_REGS, 1, {{offset, 0}}));
    }
    // Aiming a descriptor slot anywhere was refused before anything reached the card.
    EXPECT_EQ(card->bridge(0x5A0), 0u);
    EXPECT_EQ(card->bridge(0xF3C), 3u);
}

TEST_F(PciDriver, ChannelOpenChecksAndStates)
{
    AttachAndOpen();
    EXPECT_STATUS(STATUS_POWER_STATE_INVALID, OpenChannel(1));
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    struct Case {
        ULONG channel, blockSize;
    } bad[] = {{7, kBlock}, {0, 0}, {0, 0x1080}, {0, 0x01000100}, {0, 0xFFFFFF00u}};
    for (auto &c : bad) {
        SCOPED_TRACE(c.blockSize);
        EXPECT_STATUS(STATUS_INVALID_PARAMETER, OpenChannel(c.channel, c.blockSize));
    }
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(1));
    EXPECT_STATUS(STATUS_DEVICE_BUSY, OpenChannel(1));
    EXPECT_EQ(card->bridge(0x404), 0x2u);
    EXPECT_EQ(card->bridge(0x080), 0x2u);
    ASSERT_STATUS(STATUS_SUCCESS, CloseChannel(1));
    EXPECT_STATUS(STATUS_SUCCESS, CloseChannel(1));  // closing a closed channel succeeds
    EXPECT_EQ(card->bridge(0x404), 0u);
    EXPECT_EQ(card->bridge(0x080), 0u);
}

TEST_F(PciDriver, BlocksArmSlotsInTurnAndCompleteInOrder)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(3));
    Block blocks[4];
    SimRequest *r[4];
    for (int i = 0; i < 3; ++i) r[i] = ReadBlock(3, blocks[i]);
    SimRunUntilIdle();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(SimRequestDone(r[i]));
    // Both slots hold descriptor lists above 4 GiB.
    EXPECT_NE(card->bridge(0x5A0 + 24 * 3 + 4), 0u);
    EXPECT_NE(card->bridge(0x5A0 + 24 * 3 + 12 + 4), 0u);
    EXPECT_EQ(card->bridge(0x5A0 + 24 * 3 + 8), kBlock / 4096);

    // Slot 0 fills: the first request completes and the third takes its slot.
    ASSERT_TRUE(card->fill(3));
    ASSERT_TRUE(SimRequestWait(r[0], 20000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(r[0]));
    EXPECT_EQ(SimRequestInformation(r[0]), kBlock);
    SimRunUntilIdle();
    EXPECT_FALSE(SimRequestDone(r[1]));
    r[3] = ReadBlock(3, blocks[3]);
    SimRunUntilIdle();
    for (int i = 1; i < 4; ++i) {
        ASSERT_TRUE(card->fill(3));
        SimRunUntilIdle();  // the freed slot takes the next queued block
    }
    for (int i = 1; i < 4; ++i) {
        ASSERT_TRUE(SimRequestWait(r[i], 20000));
        EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(r[i]));
    }
    // The counting pattern runs on from block to block: data landed in request order.
    uint64_t expect = 0;
    for (auto &b : blocks)
        for (ULONG i = 0; i < kBlock; i += 8, ++expect) {
            uint64_t v;
            memcpy(&v, b.data + i, 8);
            ASSERT_EQ(v, expect) << "block byte " << i;
        }
    for (auto *q : r) SimRequestFree(q);
    EXPECT_FALSE(card->fill(3));  // nothing armed
}

TEST_F(PciDriver, BlockRequestChecks)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    Block block(kBlock + 4096);
    SimRequest *r = ReadBlock(2, block);  // channel not open
    ASSERT_TRUE(SimRequestWait(r, 20000));
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SimRequestStatus(r));
    SimRequestFree(r);
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(2));
    r = ReadBlock(2, block, kBlock - 256);
    ASSERT_TRUE(SimRequestWait(r, 20000));
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, SimRequestStatus(r));
    SimRequestFree(r);
    static ULONG two = 2;
    r = SimIoctlBegin(handle, IOCTL_VORLIK_PCI_READ_BLOCK, &two, 4, block.data + 256, kBlock, nullptr, nullptr);
    ASSERT_TRUE(SimRequestWait(r, 20000));
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, SimRequestStatus(r));  // not page-aligned
    SimRequestFree(r);
    SimFailScatterGather(STATUS_INSUFFICIENT_RESOURCES);
    r = ReadBlock(2, block);
    ASSERT_TRUE(SimRequestWait(r, 20000));
    SimFailScatterGather(0);
    EXPECT_STATUS(STATUS_INSUFFICIENT_RESOURCES, SimRequestStatus(r));
    SimRequestFree(r);

    // A list with more elements than the channel's descriptor list holds (an adapter that cuts
    // pages in two) is refused and returned; nothing is armed, and the channel goes on.
    SimSplitScatterGather(2);
    r = ReadBlock(2, block);
    ASSERT_TRUE(SimRequestWait(r, 20000));
    SimSplitScatterGather(0);
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, SimRequestStatus(r));
    SimRequestFree(r);
    SimRunUntilIdle();
    EXPECT_EQ(card->bridge(0x5A0 + 24 * 2 + 8), 0u) << "no slot armed";
    EXPECT_FALSE(card->fill(2));
    r = ReadBlock(2, block);
    SimRunUntilIdle();
    EXPECT_EQ(card->bridge(0x5A0 + 24 * 2 + 8), kBlock / 4096);
    ASSERT_TRUE(card->fill(2));
    ASSERT_TRUE(SimRequestWait(r, 20000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(r));
    SimRequestFree(r);
}

TEST_F(PciDriver, CompletionOfSlotOneWaitsForSlotZero)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(0));
    Block a, b;
    SimRequest *ra = ReadBlock(0, a), *rb = ReadBlock(0, b);
    SimRunUntilIdle();
    // The card finishes slot 1 first (held slot 0 still in flight).
    ASSERT_TRUE(card->begin_fill(0));
    ASSERT_TRUE(card->fill(0));
    SimRunUntilIdle();
    EXPECT_FALSE(SimRequestDone(ra));
    EXPECT_FALSE(SimRequestDone(rb));
    card->finish(0);
    ASSERT_TRUE(SimRequestWait(ra, 20000));
    ASSERT_TRUE(SimRequestWait(rb, 20000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(ra));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(rb));
    SimRequestFree(ra);
    SimRequestFree(rb);
}

// The counting pattern the card writes when no generator is set, from the given count on.
::testing::AssertionResult HoldsPattern(const Block &block, uint64_t first)
{
    for (ULONG i = 0; i < kBlock; i += 8) {
        uint64_t v;
        memcpy(&v, block.data + i, 8);
        if (v != first + i / 8) return ::testing::AssertionFailure() << "block byte " << i << " holds " << v;
    }
    return ::testing::AssertionSuccess();
}

// Closing a channel while the card is writing a block into its slot 0: the close waits, without
// spinning, until the card reports that slot done, and only then hands the pages back. The
// report comes together with a block of another open channel, read either by that block's
// interrupt or, with interrupts held, by the close itself; neither may lose the other's.
class PciCloseInFlight : public PciDriver, public ::testing::WithParamInterface<bool> {};

TEST_P(PciCloseInFlight, CancelsTheBlocksOnlyAfterTheCardReportedTheSlotDone)
{
    const bool interruptReads = GetParam();
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(4));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(2));
    Block blocks[3], other;
    SimRequest *r[3];
    for (int i = 0; i < 3; ++i) r[i] = ReadBlock(4, blocks[i]);
    SimRequest *o = ReadBlock(2, other);
    SimRunUntilIdle();
    ASSERT_TRUE(card->begin_fill(4));

    ClockedRequest close([&] { return CloseChannel(4); });
    EXPECT_EQ(close.elapsed_ms(), 0u) << "the close waits without spinning";
    close.Advance(30);
    EXPECT_FALSE(close.done());
    for (auto *q : r) EXPECT_FALSE(SimRequestDone(q)) << "pages handed back while the card writes them";

    if (!interruptReads) card->hold_interrupts(true);
    card->finish(4);
    ASSERT_TRUE(card->fill(2));
    SimRunUntilIdle();
    EXPECT_STATUS(STATUS_SUCCESS, close.Finish());
    EXPECT_GE(close.elapsed_ms(), 30u);
    EXPECT_LE(close.elapsed_ms(), 32u) << "the close ends once the card reported the slot";
    card->hold_interrupts(false);

    for (auto *q : r) {
        ASSERT_TRUE(SimRequestWait(q, 20000));
        EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(q));
        EXPECT_EQ(SimRequestInformation(q), 0u);
        SimRequestFree(q);
    }
    // The block landed in the client's pages while they were still mapped for the card.
    EXPECT_TRUE(HoldsPattern(blocks[0], 0));
    // The other channel's completion was handed on to it, whoever read the register.
    ASSERT_TRUE(SimRequestWait(o, 20000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(o));
    EXPECT_EQ(SimRequestInformation(o), kBlock);
    EXPECT_TRUE(HoldsPattern(other, kBlock / 8));
    SimRequestFree(o);

    Block late;
    SimRequest *after = ReadBlock(4, late);
    ASSERT_TRUE(SimRequestWait(after, 20000));
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SimRequestStatus(after));
    SimRequestFree(after);
}

INSTANTIATE_TEST_SUITE_P(WhoeverReadsTheReport, PciCloseInFlight, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Interrupt" : "Close");
                         });

// A card pulled from the bus while blocks are in flight reads all ones. Whoever reads it first,
// the interrupt routine (run for another device on the shared line) or a close, no block is
// reported written: the pending blocks of every open channel fail, and so do new ones.
class PciSurpriseRemoval : public PciDriver, public ::testing::WithParamInterface<bool> {};

TEST_P(PciSurpriseRemoval, PendingBlocksFailAndNoneIsReportedWritten)
{
    const bool interruptReads = GetParam();
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(4));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(2));
    Block blocks[3], others[3];
    SimRequest *r[3], *o[3];
    for (int i = 0; i < 3; ++i) r[i] = ReadBlock(4, blocks[i]);
    for (int i = 0; i < 3; ++i) o[i] = ReadBlock(2, others[i]);
    SimRunUntilIdle();
    ASSERT_TRUE(card->begin_fill(4));  // a block in flight as the card goes

    card->surprise_remove();
    if (interruptReads)
        ASSERT_TRUE(SimRaiseInterrupt(card->vector()));
    else
        ASSERT_STATUS(STATUS_SUCCESS, CloseChannel(4));
    auto expect_failed = [](SimRequest *q, NTSTATUS status) {
        ASSERT_TRUE(SimRequestWait(q, 20000));
        EXPECT_STATUS(status, SimRequestStatus(q));
        EXPECT_EQ(SimRequestInformation(q), 0u) << "a block reported written";
        SimRequestFree(q);
    };
    for (auto *q : r) expect_failed(q, interruptReads ? STATUS_DEVICE_NOT_CONNECTED : STATUS_CANCELLED);
    for (auto *q : o) expect_failed(q, STATUS_DEVICE_NOT_CONNECTED);
    Block late;
    expect_failed(ReadBlock(2, late), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_STATUS(STATUS_SUCCESS, CloseChannel(2));
}

INSTANTIATE_TEST_SUITE_P(WhoeverReadsTheCard, PciSurpriseRemoval, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Interrupt" : "Close");
                         });

// A card that never reports a disabled channel's slots: power-off waits only for channels with
// blocks programmed, sleeping, and for all of them together no longer than one bound.
TEST_F(PciDriver, PowerOffWaitsBoundedOnlyForChannelsTheCardMayBeWriting)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    for (ULONG c = 0; c < 7; ++c) ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(c));
    card->set_disabled_slots_unreported(true);
    {
        ClockedRequest close([&] { return CloseChannel(6); });
        EXPECT_TRUE(close.done()) << "nothing programmed: no wait";
        EXPECT_STATUS(STATUS_SUCCESS, close.Finish());
        EXPECT_EQ(close.elapsed_ms(), 0u);
    }

    Block blocks[3];
    SimRequest *r[3];
    for (ULONG c = 0; c < 3; ++c) r[c] = ReadBlock(c, blocks[c]);
    SimRunUntilIdle();
    ClockedRequest off([&] { return SetPower(0); });
    EXPECT_EQ(off.elapsed_ms(), 0u) << "the wait sleeps instead of spinning";
    off.Advance(99);
    EXPECT_FALSE(off.done());
    for (auto *q : r) EXPECT_FALSE(SimRequestDone(q)) << "pages handed back while the card may write them";
    EXPECT_STATUS(STATUS_SUCCESS, off.Finish());
    EXPECT_GE(off.elapsed_ms(), 100u);
    EXPECT_LE(off.elapsed_ms(), 101u) << "three busy channels share one 100 ms bound";
    for (auto *q : r) {
        ASSERT_TRUE(SimRequestWait(q, 20000));
        EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(q));
        SimRequestFree(q);
    }
}

TEST_F(PciDriver, CancellingAQueuedBlockLeavesTheProgrammedOnes)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(5));
    Block blocks[3];
    SimRequest *r[3];
    for (int i = 0; i < 3; ++i) r[i] = ReadBlock(5, blocks[i]);
    SimRunUntilIdle();
    EXPECT_TRUE(SimRequestCancel(r[2]));
    ASSERT_TRUE(SimRequestWait(r[2], 20000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(r[2]));
    EXPECT_FALSE(SimRequestCancel(r[0]) && SimRequestDone(r[0]));  // a programmed block is not cancellable
    ASSERT_TRUE(card->fill(5));
    ASSERT_TRUE(card->fill(5));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(SimRequestWait(r[i], 20000));
        EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(r[i]));
    }
    for (auto *q : r) SimRequestFree(q);
}

TEST_F(PciDriver, PowerOffAndHandleCloseCancelPendingBlocks)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    for (ULONG c = 1; c <= 6; ++c) ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(c));
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<SimRequest *> r;
    for (ULONG c = 1; c <= 6; ++c)
        for (int i = 0; i < 3; ++i) {
            blocks.push_back(std::make_unique<Block>());
            r.push_back(ReadBlock(c, *blocks.back()));
        }
    // A block to send waits on transmit channel 1 as well.
    ASSERT_STATUS(STATUS_SUCCESS, OpenTxChannel(1));
    blocks.push_back(std::make_unique<Block>());
    r.push_back(WriteBlock(1, *blocks.back()));
    SimRunUntilIdle();
    EXPECT_EQ(card->bridge(0x420 + 24 + 8), kBlock / 4096) << "transmit slot 0 armed";
    {
        // The card reports the slots it held as it drops them: nothing to wait for.
        ClockedRequest off([&] { return SetPower(0); });
        EXPECT_TRUE(off.done());
        EXPECT_STATUS(STATUS_SUCCESS, off.Finish());
        EXPECT_EQ(off.elapsed_ms(), 0u);
    }
    for (auto *q : r) {
        ASSERT_TRUE(SimRequestWait(q, 20000));
        EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(q));
        SimRequestFree(q);
    }
    EXPECT_EQ(card->bridge(0x400), 0u);
    EXPECT_EQ(card->bridge(0x404), 0u);
    EXPECT_EQ(card->bridge(0x080), 0u);
    // Opened again and left with blocks pending at the handle's close.
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(1));
    Block last;
    SimRequest *pending = ReadBlock(1, last);
    SimRunUntilIdle();
    Close();
    ASSERT_TRUE(SimRequestWait(pending, 20000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(pending));
    SimRequestFree(pending);
}

TEST_F(PciDriver, OverTemperatureTripsTheHealthFault)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(1));
    Block block;
    SimRequest *r = ReadBlock(1, block);
    // 489 on sensor A is still in limit; 490 is over it.
    card->set_temperatures(489, 518, 497);
    SimAdvanceClock(40000);
    EXPECT_EQ(StateWord() & VORLIK_STATE_HEALTH_FAULT, 0u);
    card->set_temperatures(490, 300, 300);
    SimAdvanceClock(2000 * (VORLIK_HEALTH_FAULT_COUNT + 1));
    EXPECT_EQ(StateWord() & (VORLIK_STATE_HEALTH_FAULT | VORLIK_STATE_POWER_LEVEL), VORLIK_STATE_HEALTH_FAULT);
    ASSERT_TRUE(SimRequestWait(r, 20000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(r));
    SimRequestFree(r);
    // A new level clears the fault.
    card->set_temperatures(300, 300, 300);
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    EXPECT_EQ(StateWord() & VORLIK_STATE_HEALTH_FAULT, 0u);
}

TEST_F(PciDriver, StreamingKeepsUpWithSixChannelsWithoutLosingCompletions)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    const ULONG channels = 6, rounds = 20;
    for (ULONG c = 1; c <= channels; ++c) ASSERT_STATUS(STATUS_SUCCESS, OpenChannel(c));
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<SimRequest *> r;
    for (ULONG round = 0; round < rounds; ++round)
        for (ULONG c = 1; c <= channels; ++c) {
            blocks.push_back(std::make_unique<Block>());
            r.push_back(ReadBlock(c, *blocks.back()));
        }
    SimRunUntilIdle();
    // Fill without waiting for the thread: completions pile up in the ISR and DPC words.
    ULONG filled = 0;
    for (ULONG tries = 0; filled < rounds * channels && tries < 2000; ++tries) {
        for (ULONG c = 1; c <= channels; ++c) filled += card->fill(c);
        if (tries % 8 == 7) SimRunUntilIdle();
    }
    EXPECT_EQ(filled, rounds * channels);
    for (auto *q : r) {
        ASSERT_TRUE(SimRequestWait(q, 20000));
        EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(q));
        SimRequestFree(q);
    }
}

}  // namespace
