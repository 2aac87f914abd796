// The USB back end on the simulated kernel over the simulated USB receiver: start checks,
// power levels and indicator, memory pieces, pass-through rules, pipe codes, recycled stream
// transfers, guard requests and the health monitor; every test ends with nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "sim_usb_receiver.h"
#include "usb_backend.h"

namespace {

// Started in D0 with power level 0. The level sits in the bits from bit 1 up, so level 7 adds 7u
// << 1 = 14.
const ULONG kStartedD0 = VORLIK_STATE_STARTED | VORLIK_STATE_D0;
// Pipe indices: the receiver lists 0x01, 0x02, 0x03, 0x81, 0x82 in this order.
const UCHAR kPipeControl = 0, kPipeFpga = 2, kPipeHigh = 3, kPipeLow = 4;

// Each test builds its own simulated receiver in rx. TearDown releases things in order: handle,
// then device, then driver, and then checks that no work item or pageable lock is left.
class UsbDriver : public DriverFixture {
protected:
    std::unique_ptr<simusb::Receiver> rx;

    void TearDown() override
    {
        // The handle is closed before the device goes, so close-time requests still reach a live
        // receiver.
        if (handle) Close();
        if (rx) Remove();
        Unload();
        EXPECT_EQ(SimLiveWorkItems(), 0u);
        EXPECT_EQ(SimPageableLocks(), 0);
    }

    // Returns the first failing status. rx stays set even then, so Remove and TearDown still
    // detach the node.
    NTSTATUS Attach(const simusb::ReceiverConfig &config = simusb::ReceiverConfig())
    {
        rx = std::make_unique<simusb::Receiver>(config);
        NTSTATUS status = SimAddDevice(rx->node(), driver);
        if (!NT_SUCCESS(status)) return status;
        return SimPnp(rx->node(), IRP_MN_START_DEVICE, nullptr);
    }

    void AttachAndOpen()
    {
        ASSERT_STATUS(STATUS_SUCCESS, Attach());
        OpenHandle();
    }

    void Remove()
    {
        RemoveAttached(rx->node());
        // The receiver is destroyed only after its node has been removed from the simulated
        // kernel.
        rx.reset();
    }

    PFDO_EXTENSION Ext() { return ExtOf(rx->node()); }
    // Read straight from the device extension's back-end context, not through an ioctl.
    ULONG StateWord() { return Ext()->Context->StateWord; }

    // The address is a region and an address counted in 256-byte units. The buffer goes in the
    // output slot for both reads and writes.
    NTSTATUS Memory(ULONG code, USHORT region, USHORT address, void *buffer, ULONG length, ULONG_PTR *information = nullptr)
    {
        VORLIK_MEMORY_ADDRESS a = {region, address};
        return Ioctl(code, &a, sizeof a, buffer, length, information);
    }

    NTSTATUS Vendor(ULONG code, UCHAR request, USHORT value, void *buffer, ULONG length, ULONG_PTR *information = nullptr)
    {
        VORLIK_VENDOR_REQUEST r = {request, value, 0};
        return Ioctl(code, &r, sizeof r, buffer, length, information);
    }

    // The input is the one-byte pipe index. The request is returned still in flight, and the
    // caller must wait for it and free it.
    SimRequest *BeginRead(UCHAR pipe, std::vector<uint8_t> &buffer)
    {
        return SimIoctlBegin(handle, IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), ULONG(buffer.size()), nullptr,
                             nullptr);
    }

    SimRequest *BeginGuard()
    {
        return SimIoctlBegin(handle, IOCTL_VORLIK_USB_WAIT_GUARD, nullptr, 0, nullptr, 0, nullptr, nullptr);
    }
};

// ---- start -------------------------------------------------------------------------------------

TEST_F(UsbDriver, StartChecksTheDeviceDescriptorAndReportsTheBus)
{
    // A nonzero descriptor product id stands for a descriptor product that differs from the
    // hardware id. bus is the bus type GET_INFO must report.
    struct Case {
        const char *name;
        uint16_t bcd;
        uint16_t descriptorProduct;
        NTSTATUS status;
        UCHAR bus;
    } cases[] = {
        {"USB 2.1", 0x0210, 0, STATUS_SUCCESS, VORLIK_BUS_USB2},
        {"USB 3.0", 0x0300, 0, STATUS_SUCCESS, VORLIK_BUS_USB3},
        {"USB 3.2", 0x0320, 0, STATUS_SUCCESS, VORLIK_BUS_USB3},
        {"USB 1.1 refused", 0x0110, 0, STATUS_UNSUCCESSFUL, 0},
        {"foreign product behind our hardware id", 0x0300, 0x0502, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        simusb::ReceiverConfig config;
        config.bcd_usb = c.bcd;
        config.descriptor_product_id = c.descriptorProduct;
        // EXPECT rather than ASSERT, so a failing case still reaches Remove and the next case gets
        // a fresh receiver.
        EXPECT_STATUS(c.status, Attach(config));
        if (NT_SUCCESS(c.status)) {
            WCHAR path[256];
            ASSERT_TRUE(SimGetInterface(&kInterface, 0, path, 256));
            ASSERT_STATUS(STATUS_SUCCESS, SimCreateFile(path, &handle));
            VORLIK_DRIVER_INFO info;
            ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_GET_INFO, nullptr, 0, &info, sizeof info));
            EXPECT_EQ(info.BusType, c.bus);
            EXPECT_EQ(info.VendorId, VORLIK_USB_VENDOR_ID);
            EXPECT_EQ(info.ProductId, VORLIK_USB_PRODUCT_ID);
            // Firmware words as reported by the receiver. The fourth word stays zero.
            EXPECT_EQ(info.Firmware[0], 0x0105);
            EXPECT_EQ(info.Firmware[1], 0x0203);
            EXPECT_EQ(info.Firmware[2], 0x0007);
            EXPECT_EQ(info.Firmware[3], 0);
            EXPECT_TRUE(rx->configured());
            Close();
        } else {
            EXPECT_FALSE(rx->configured());
            WCHAR path[256];
            // The interface is registered only by a successful start.
            EXPECT_FALSE(SimGetInterface(&kInterface, 0, path, 256)) << "a device that did not start has no interface";
        }
        Remove();
    }
}

TEST_F(UsbDriver, StartFailsWithoutFirmwareWordsAndLeavesTheDeviceUnconfigured)
{
    rx = std::make_unique<simusb::Receiver>();
    // The firmware request's answer is cut to 4 bytes before the device starts.
    rx->short_request(VORLIK_REQ_GET_FIRMWARE, 4);
    ASSERT_STATUS(STATUS_SUCCESS, SimAddDevice(rx->node(), driver));
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SimPnp(rx->node(), IRP_MN_START_DEVICE, nullptr));
    // A failed start must leave the receiver without a configuration selected.
    EXPECT_FALSE(rx->configured());
}

TEST_F(UsbDriver, GetPipesListsTheInterfaceInOrder)
{
    AttachAndOpen();
    UCHAR raw[26];
    // The 0xAB fill lets raw[25] show whether anything was written past the 25 bytes asked for.
    memset(raw, 0xAB, sizeof raw);
    ULONG_PTR info = 0;
    // Five pipes of 5 bytes each need 25 bytes. 24 is one short.
    EXPECT_STATUS(STATUS_BUFFER_TOO_SMALL, Ioctl(IOCTL_VORLIK_USB_GET_PIPES, nullptr, 0, raw, 24, &info));
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_GET_PIPES, nullptr, 0, raw, 25, &info));
    EXPECT_EQ(info, 25u);
    for (int i = 0; i < 5; ++i) {
        // Entry layout: endpoint address, little-endian maximum packet size, one byte left
        // unchecked, then the pipe type.
        const UCHAR *entry = raw + 5 * i;
        EXPECT_EQ(entry[0], simusb::kEndpoints[i]);
        EXPECT_EQ(entry[1] | entry[2] << 8, 1024);
        EXPECT_EQ(entry[4], UsbdPipeTypeBulk);
    }
    EXPECT_EQ(raw[25], 0xAB);
}

// ---- power level and indicator -------------------------------------------------------------

TEST_F(UsbDriver, PowerLevelsStepDownThroughOneAndTheIndicatorFollows)
{
    AttachAndOpen();
    // Opening the handle leaves the indicator showing the open pattern.
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_LED).back(), VORLIK_LED_PATTERN_OPEN);
    rx->clear_log();

    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    EXPECT_EQ(StateWord(), kStartedD0 | (7u << 1));
    EXPECT_EQ(rx->power_level(), 7);
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_LED), std::vector<uint16_t>{VORLIK_LED_PATTERN_POWERED});
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
    // Leaving level 7 goes through level 1 before 0, so the receiver sees 7, 1, 0.
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_POWER), (std::vector<uint16_t>{7, 1, 0}));
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_LED).back(), VORLIK_LED_PATTERN_OPEN);
    EXPECT_EQ(StateWord(), kStartedD0);

    rx->clear_log();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(2));
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_POWER), (std::vector<uint16_t>{2, 0})) << "even levels go straight to 0";

    // A refused switch-on keeps the old level; a switch-off shows level 0 even when refused.
    rx->fail_request(VORLIK_REQ_SET_POWER, true);
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SetPower(1));
    // The switch-on from level 0 to 1 was refused, so the level bits are still 0.
    EXPECT_EQ(StateWord(), kStartedD0);
    rx->fail_request(VORLIK_REQ_SET_POWER, false);
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(3));
    rx->fail_request(VORLIK_REQ_SET_POWER, true);
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SetPower(0));
    // Here the switch-off from level 3 was refused, yet the state word already shows level 0.
    EXPECT_EQ(StateWord(), kStartedD0);
    rx->fail_request(VORLIK_REQ_SET_POWER, false);

    rx->clear_log();
    UCHAR mode = VORLIK_LED_ON;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_SET_LED_MODE, &mode, 1));
    // The second identical mode sends nothing. Mode 3 is out of range and is refused before any
    // request goes out.
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_SET_LED_MODE, &mode, 1));
    mode = 3;
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(IOCTL_VORLIK_USB_SET_LED_MODE, &mode, 1));
    // Sent little-endian, so the bytes 0x34, 0x12 reach the receiver as 0x1234.
    UCHAR pattern[2] = {0x34, 0x12};
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_SET_LED_PATTERN, pattern, 2));
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_LED), (std::vector<uint16_t>{VORLIK_LED_PATTERN_ON, 0x1234}))
        << "an unchanged mode sends nothing";

    rx->clear_log();
    Close();
    // Closing the handle sends the closed pattern on its own.
    EXPECT_EQ(rx->requests_values(VORLIK_REQ_SET_LED), std::vector<uint16_t>{VORLIK_LED_PATTERN_CLOSED});
}

TEST_F(UsbDriver, HealthMonitorSwitchesOffAfterFifteenHotReadings)
{
    AttachAndOpen();
    struct Case {
        const char *name;
        int16_t w0, w1, w2;
        bool fault;
    } cases[] = {
        {"first reading at its limit", 77, 0, 0, true},
        {"second reading at its limit", 0, 72, 0, true},
        {"third reading at its limit", 0, 0, 70, true},
        {"just below every limit", 76, 71, 69, false},
        {"negative readings", -200, -200, -200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rx->set_health(c.w0, c.w1, c.w2, 99);
        ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
        // One reading every 2 s after the level is set: 28.5 s hold 14 readings and the next 2 s
        // bring the fifteenth, at 30 s.
        SimAdvanceClock(14 * 2000 + 500);
        EXPECT_EQ(StateWord(), kStartedD0 | (7u << 1)) << "14 readings are not yet a fault";
        SimAdvanceClock(2000);
        if (c.fault) {
            // A fault sets the fault flag, clears the level bits and switches the receiver to
            // level 0.
            EXPECT_EQ(StateWord(), kStartedD0 | VORLIK_STATE_HEALTH_FAULT);
            EXPECT_EQ(rx->power_level(), 0);
        } else {
            EXPECT_EQ(StateWord(), kStartedD0 | (7u << 1));
        }
        // Every case switches back to 0, so the next case starts its reading count afresh.
        ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
    }
    rx->set_health(20, 20, 20, 0);
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(1));
    EXPECT_EQ(StateWord(), kStartedD0 | (1u << 1)) << "the next non-zero level clears the fault";
    rx->fail_request(VORLIK_REQ_GET_STATUS, true);
    // 2.5 s take in one reading. That reading fails and the device is at level 0 at once.
    SimAdvanceClock(2500);
    EXPECT_EQ(StateWord(), kStartedD0) << "a failed reading switches off at once";
    rx->fail_request(VORLIK_REQ_GET_STATUS, false);
}

// ---- memory ------------------------------------------------------------------------------------

TEST_F(UsbDriver, MemoryMovesInPiecesOf32KB)
{
    AttachAndOpen();
    std::vector<uint8_t> out(40960, 0xAB);
    ULONG_PTR info = 0;
    rx->clear_log();
    // Address 4 means byte 4 * 256 = 1024. 40960 bytes go as 32768 plus 8192, and the second piece
    // starts at 4 + 32768 / 256 = 132.
    ASSERT_STATUS(STATUS_SUCCESS, Memory(IOCTL_VORLIK_USB_READ_MEMORY, 2, 4, out.data(), ULONG(out.size()), &info));
    EXPECT_EQ(info, out.size());
    EXPECT_EQ(out, rx->memory(2, 1024, 40960));
    auto log = rx->vendor_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, VORLIK_REQ_READ_MEMORY);
    EXPECT_EQ(log[0].value, 2);
    EXPECT_EQ(log[0].index, 4);
    EXPECT_EQ(log[0].length, 32768u);
    EXPECT_EQ(log[1].index, 4 + 128);
    EXPECT_EQ(log[1].length, 8192u);

    std::vector<uint8_t> in(512);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7);
    ASSERT_STATUS(STATUS_SUCCESS, Memory(IOCTL_VORLIK_USB_WRITE_MEMORY, 5, 0xFFFE, in.data(), 512, &info));
    // 0xFFFE * 256 + 512 = 0x1000000, which is exactly the end of the region.
    EXPECT_EQ(rx->memory(5, 0xFFFE * 256u, 512), in) << "the last 512 bytes of the 16 MB region";

    // An empty request needs no buffer and succeeds with nothing moved.
    rx->clear_log();
    // Preset to a nonzero value so the check proves the driver wrote 0.
    info = 77;
    EXPECT_STATUS(STATUS_SUCCESS, Memory(IOCTL_VORLIK_USB_READ_MEMORY, 2, 0, nullptr, 0, &info));
    EXPECT_EQ(info, 0u);
    EXPECT_TRUE(rx->vendor_log().empty());

    struct Case {
        const char *name;
        USHORT region, address;
        ULONG length;
        NTSTATUS status;
    } refused[] = {
        {"region 9", 9, 0, 256, STATUS_INVALID_PARAMETER},
        {"length not a multiple of 256", 2, 0, 300, STATUS_INVALID_PARAMETER},
        {"past the end of the region", 5, 0xFFFF, 512, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.length);
        EXPECT_STATUS(c.status, Memory(IOCTL_VORLIK_USB_READ_MEMORY, c.region, c.address, buffer.data(), c.length));
    }
    UCHAR small[3] = {0, 0, 0};
    // An input of 3 bytes is too short for the address.
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(IOCTL_VORLIK_USB_READ_MEMORY, small, 3, out.data(), 256));

    // With an answer of only 1000 of the 4096 bytes asked for, the read fails. The large cap set
    // next lets later answers through whole.
    rx->short_request(VORLIK_REQ_READ_MEMORY, 1000);
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, Memory(IOCTL_VORLIK_USB_READ_MEMORY, 2, 0, out.data(), 4096));
    rx->short_request(VORLIK_REQ_READ_MEMORY, 1u << 30);

    ASSERT_STATUS(STATUS_SUCCESS, SetPower(1));
    // Memory access is refused while the power level is not 0.
    EXPECT_STATUS(STATUS_INVALID_DEVICE_STATE, Memory(IOCTL_VORLIK_USB_READ_MEMORY, 2, 0, out.data(), 256));
}

// ---- pass-through and pipe codes ------------------------------------------------------------

TEST_F(UsbDriver, VendorPassThroughKeepsTheDriverRules)
{
    AttachAndOpen();
    rx->clear_log();
    // Preset so the check proves the driver reports 0 bytes.
    ULONG_PTR info = 9;
    ASSERT_STATUS(STATUS_SUCCESS, Vendor(IOCTL_VORLIK_USB_VENDOR_OUT, VORLIK_REQ_COMMAND, 0x1234, nullptr, 0, &info));
    EXPECT_EQ(info, 0u);
    int16_t status[4] = {};
    ASSERT_STATUS(STATUS_SUCCESS, Vendor(IOCTL_VORLIK_USB_VENDOR_IN, VORLIK_REQ_GET_STATUS, 0, status, 8, &info));
    EXPECT_EQ(info, 8u);
    EXPECT_EQ(status[0], 41);
    auto log = rx->vendor_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, VORLIK_REQ_COMMAND);
    EXPECT_EQ(log[0].value, 0x1234);
    EXPECT_EQ(log[0].length, 0u) << "no data stage";
    EXPECT_FALSE(log[0].in);

    rx->clear_log();
    std::vector<uint8_t> big(0x10000);
    // These requests have their own codes in the driver (power level, memory), so pass-through
    // refuses them in both directions.
    for (UCHAR request : {UCHAR(VORLIK_REQ_SET_POWER), UCHAR(VORLIK_REQ_READ_MEMORY), UCHAR(VORLIK_REQ_WRITE_MEMORY)}) {
        SCOPED_TRACE(int(request));
        EXPECT_STATUS(STATUS_ACCESS_DENIED, Vendor(IOCTL_VORLIK_USB_VENDOR_IN, request, 1, big.data(), 256));
        EXPECT_STATUS(STATUS_ACCESS_DENIED, Vendor(IOCTL_VORLIK_USB_VENDOR_OUT, request, 1, big.data(), 256));
    }
    // 0x10000 does not fit the 16-bit length of a control transfer's setup packet.
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, Vendor(IOCTL_VORLIK_USB_VENDOR_IN, VORLIK_REQ_COMMAND, 0, big.data(), 0x10000));
    UCHAR four[4] = {VORLIK_REQ_COMMAND, 0, 0, 0};
    // A 4-byte input is refused as a request description.
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(IOCTL_VORLIK_USB_VENDOR_OUT, four, 4));
    EXPECT_TRUE(rx->vendor_log().empty()) << "nothing refused reached the receiver";
    // Still 0, which shows the refused SET_POWER never reached the receiver.
    EXPECT_EQ(rx->power_level(), 0);
}

TEST_F(UsbDriver, VendorRequestWithoutAnswerTimesOutAfterFiveSeconds)
{
    AttachAndOpen();
    // The receiver keeps the request without answering, so only the driver's timeout can finish
    // it.
    rx->hold_request(VORLIK_REQ_COMMAND, true);
    rx->clear_log();
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread client([&] { result = Vendor(IOCTL_VORLIK_USB_VENDOR_OUT, VORLIK_REQ_COMMAND, 1, nullptr, 0); });
    // The clock only moves forward: advanced before the request is out, it would leave the
    // request's deadline ahead of a clock that nobody moves again, and the join would never end.
    for (int i = 0; i < 60000 && rx->vendor_log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(rx->vendor_log().empty());
    // 4.9 s is still short of the 5 s timeout.
    SimAdvanceClock(4900);
    EXPECT_STATUS(STATUS_PENDING, result.load());
    // The client may take its deadline a little after the request reached the receiver.
    for (int i = 0; i < 50 && result == STATUS_PENDING; ++i) SimAdvanceClock(200);
    client.join();
    EXPECT_STATUS(STATUS_IO_TIMEOUT, result.load());
    // The hold is released before TearDown, so close-time requests get answers.
    rx->hold_request(VORLIK_REQ_COMMAND, false);
}

TEST_F(UsbDriver, PipeCodesCheckTheIndexAndResetClearsAStall)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    // Only indices 0 to 4 exist. Index 5 and a 2-byte input are refused by every pipe code.
    UCHAR index = 5;
    for (ULONG code : {IOCTL_VORLIK_USB_ABORT_PIPE, IOCTL_VORLIK_USB_RESET_PIPE, IOCTL_VORLIK_USB_SYNC_RESET_PIPE,
                       IOCTL_VORLIK_USB_SYNC_CLEAR_STALL}) {
        EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(code, &index, 1));
        UCHAR two[2] = {0, 0};
        EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(code, two, 2));
    }
    // After the write, the receiver's register 0x10 holds the second word.
    uint32_t words[2] = {0xCD800010u, 5};
    UCHAR pipe = kPipeControl;
    ULONG_PTR info = 0;
    // Endpoint 0x01 is pipe index 0, the one the write goes to.
    rx->stall_pipe(0x01);
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, words, sizeof words, &info));
    EXPECT_EQ(info, 0u);
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_RESET_PIPE, &pipe, 1));
    // The reset reached the endpoint exactly once.
    EXPECT_EQ(rx->resets(0x01), 1u);
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, words, sizeof words, &info));
    EXPECT_EQ(info, sizeof words);
    EXPECT_EQ(rx->register_value(0x10), 5u);
    EXPECT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_RESET_PORT, nullptr, 0));
    EXPECT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_CANCEL_PORT_RESET, nullptr, 0));
}

// ---- stream transfers and guards ---------------------------------------------------------------

TEST_F(UsbDriver, StreamTransfersRecycleTheirRequests)
{
    AttachAndOpen();
    std::vector<uint8_t> buffer(4096);
    UCHAR pipe = kPipeHigh;
    // Stream reads are refused while the power level is 0.
    EXPECT_STATUS(STATUS_POWER_STATE_INVALID, Ioctl(IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), 4096));
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    pipe = 5;
    EXPECT_STATUS(STATUS_INVALID_PARAMETER, Ioctl(IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), 4096));

    // Each round sends three 4096-byte reads and then queues 8192 + 100 bytes. The first two reads
    // fill and the third gets a short 100-byte transfer.
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(4096, 0));
    ULONG irpsBefore = SimLiveIrps();
    ULONG poolAfterFirst = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<SimRequest *> reads;
        for (auto &b : buffers) reads.push_back(BeginRead(kPipeHigh, b));
        for (SimRequest *r : reads) EXPECT_STATUS(STATUS_PENDING, SimRequestDispatchStatus(r));
        // Endpoint 0x81 is kPipeHigh. All three reads must wait there at once.
        EXPECT_EQ(rx->pending_in(0x81), 3u);
        std::vector<uint8_t> data(4096 + 4096 + 100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + round);
        rx->queue_in(0x81, data.data(), data.size());
        for (size_t i = 0; i < reads.size(); ++i) {
            ASSERT_TRUE(SimRequestWait(reads[i], 5000));
            EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(reads[i]));
            ULONG expected = i < 2 ? 4096 : 100;  // the last one is a short transfer
            EXPECT_EQ(SimRequestInformation(reads[i]), expected);
            EXPECT_EQ(0, memcmp(buffers[i].data(), data.data() + 4096 * i, expected)) << "read " << i << " in order";
            SimRequestFree(reads[i]);
        }
        SimRunUntilIdle();
        // Pool use after the first round is the baseline. Later rounds must reuse entries rather
        // than allocate new ones.
        if (round == 0) poolAfterFirst = SimPoolOutstanding(VORLIK_POOL_TAG);
        EXPECT_EQ(SimPoolOutstanding(VORLIK_POOL_TAG), poolAfterFirst) << "no new entries in the steady state";
        // Three driver IRPs, one per read, stay alive after completion so they can be reused.
        EXPECT_EQ(SimLiveIrps(), irpsBefore + 3) << "three recycled IRPs";
    }

    // After close and a new open the old entries are gone: the first read allocates again.
    Close();
    // Closing the handle frees the recycled IRPs.
    EXPECT_EQ(SimLiveIrps(), irpsBefore);
    WCHAR path[256];
    ASSERT_TRUE(SimGetInterface(&kInterface, 0, path, 256));
    ASSERT_STATUS(STATUS_SUCCESS, SimCreateFile(path, &handle));
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    SimRequest *read = BeginRead(kPipeLow, buffers[0]);
    // kPipeLow reads from endpoint 0x82.
    EXPECT_EQ(SimLiveIrps(), irpsBefore + 2) << "the read's own IRP and one new driver IRP";
    rx->queue_in(0x82, "abc", 3);
    ASSERT_TRUE(SimRequestWait(read, 5000));
    EXPECT_EQ(SimRequestInformation(read), 3u);
    SimRequestFree(read);
}

// When the client hears that a read completed, its entry is already recycled and the request
// count has fallen: a read sent at once reuses the entry, and a close finds nothing in flight.
TEST_F(UsbDriver, ACompletedReadIsRecycledBeforeTheClientHearsOfIt)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    struct Seen {
        PUSB_CONTEXT context;
        bool recycled = false;
        // Starts at ~0u, so the check fails if Record never runs.
        ULONG outstanding = ~0u;
        // Runs when the client sees the read complete. It records whether a recycled entry already
        // exists and how many requests are still counted.
        static void Record(SimRequest *, void *p)
        {
            auto *seen = static_cast<Seen *>(p);
            seen->recycled = seen->context->RecycledEntries.First != nullptr;
            seen->outstanding = seen->context->OutstandingRequests;
        }
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Seen seen{reinterpret_cast<PUSB_CONTEXT>(Ext()->Context)};
        UCHAR pipe = kPipeHigh;
        std::vector<uint8_t> buffer(4096);
        SimRequest *read = SimIoctlBegin(handle, IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), 4096,
                                         Seen::Record, &seen);
        rx->queue_in(0x81, "abcd", 4);
        ASSERT_TRUE(SimRequestWait(read, 5000));
        EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(read));
        SimRequestFree(read);
        EXPECT_TRUE(seen.recycled);
        EXPECT_EQ(seen.outstanding, 0u);
    }
}

// The first stream read of a handle allocates its entry, URB and IRP: each allocation failing in
// turn fails that read with STATUS_INSUFFICIENT_RESOURCES, and the next read works.
TEST_F(UsbDriver, AllocationFailureOnTheFirstStreamReadFailsOnlyThatRead)
{
    AttachAndOpen();
    // Allocations 1 to 4 fail in turn. An allocation that is not on the read's path lets the read
    // pend as usual, and the failure branch is skipped.
    for (ULONG nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
        std::vector<uint8_t> buffer(4096);
        // Set only around the dispatch and cleared at once, so the retry and later requests
        // allocate normally.
        SimFailAllocation(nth);
        SimRequest *read = BeginRead(kPipeHigh, buffer);
        SimFailAllocation(0);
        if (SimRequestDispatchStatus(read) != STATUS_PENDING) {
            ASSERT_TRUE(SimRequestWait(read, 5000));
            EXPECT_STATUS(STATUS_INSUFFICIENT_RESOURCES, SimRequestStatus(read));
            SimRequestFree(read);
            read = BeginRead(kPipeHigh, buffer);
        }
        rx->queue_in(0x81, "abcd", 4);
        ASSERT_TRUE(SimRequestWait(read, 5000));
        EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(read));
        EXPECT_EQ(SimRequestInformation(read), 4u);
        EXPECT_EQ(0, memcmp(buffer.data(), "abcd", 4));
        SimRequestFree(read);
        // A new handle each round, so the next round's read is again the handle's first and
        // allocates. Close leaves level 0, which is why every round sets 7 again.
        Close();
        OpenHandle();
    }
}

TEST_F(UsbDriver, CancelledGuardAbortsEveryPipeOnceWhenTransfersAreInFlight)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));

    // No transfer in flight: the guard ends, nothing is aborted.
    SimRequest *guard = BeginGuard();
    EXPECT_STATUS(STATUS_PENDING, SimRequestDispatchStatus(guard));
    // Cancelling the handle's I/O ends the guard as cancelled.
    SimCancelIo(handle);
    ASSERT_TRUE(SimRequestWait(guard, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(guard));
    SimRequestFree(guard);
    SimRunUntilIdle();
    // With no transfer in flight the cancelled guard aborts nothing.
    EXPECT_EQ(rx->aborts(0x81), 0u);

    std::vector<std::vector<uint8_t>> buffers(6, std::vector<uint8_t>(1024));
    std::vector<SimRequest *> reads;
    // Three reads wait on each of the two IN pipes.
    for (int i = 0; i < 6; ++i) reads.push_back(BeginRead(i < 3 ? kPipeHigh : kPipeLow, buffers[i]));
    SimRequest *first = BeginGuard(), *second = BeginGuard();
    EXPECT_TRUE(SimRequestCancel(first));
    EXPECT_TRUE(SimRequestCancel(second));
    for (SimRequest *r : reads) {
        ASSERT_TRUE(SimRequestWait(r, 5000));
        EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(r));
        // Cancelled reads report no bytes.
        EXPECT_EQ(SimRequestInformation(r), 0u);
        SimRequestFree(r);
    }
    for (SimRequest *g : {first, second}) {
        ASSERT_TRUE(SimRequestWait(g, 5000));
        EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(g));
        SimRequestFree(g);
    }
    SimRunUntilIdle();
    // Both guards were cancelled, yet every endpoint, OUT pipes included, is aborted exactly once.
    for (uint8_t endpoint : simusb::kEndpoints) EXPECT_EQ(rx->aborts(endpoint), 1u) << int(endpoint);
}

TEST_F(UsbDriver, ReleaseGuardEndsOnlyTheCallingThreadsGuard)
{
    AttachAndOpen();
    SimRequest *mine = BeginGuard();
    SimRequest *theirs = nullptr;
    std::thread other([&] {
        theirs = BeginGuard();
        // The release comes from the thread that began theirs, so only that guard ends, with
        // STATUS_SUCCESS.
        EXPECT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_RELEASE_GUARD, nullptr, 0));
    });
    other.join();
    ASSERT_TRUE(SimRequestWait(theirs, 5000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(theirs));
    SimRunUntilIdle();
    EXPECT_FALSE(SimRequestDone(mine));
    // A thread that ends with a guard and a read pending: the guard is cancelled, the read aborted.
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    std::vector<uint8_t> buffer(512);
    SimRequest *read = nullptr, *dying = nullptr;
    std::thread client([&] {
        read = BeginRead(kPipeHigh, buffer);
        dying = BeginGuard();
        // Cancels only this thread's I/O: its guard and its read, not the guard begun on the test
        // thread.
        SimCancelThreadIo();
    });
    client.join();
    ASSERT_TRUE(SimRequestWait(dying, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(dying));
    ASSERT_TRUE(SimRequestWait(read, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(read));
    EXPECT_FALSE(SimRequestDone(mine)) << "another thread's guard stays";
    // Releasing all guards ends mine with success rather than cancellation.
    EXPECT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_RELEASE_ALL_GUARDS, nullptr, 0));
    ASSERT_TRUE(SimRequestWait(mine, 5000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(mine));
    for (SimRequest *r : {theirs, read, dying, mine}) SimRequestFree(r);
}

TEST_F(UsbDriver, CloseWithTransfersAndGuardsPendingLeavesNothing)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(2048));
    std::vector<SimRequest *> requests;
    for (auto &b : buffers) requests.push_back(BeginRead(kPipeHigh, b));
    requests.push_back(BeginGuard());
    // Closing with four reads and a guard pending cancels all five requests.
    Close();
    for (SimRequest *r : requests) {
        ASSERT_TRUE(SimRequestWait(r, 5000));
        EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(r));
        SimRequestFree(r);
    }
    // Close switches the receiver off and leaves the state word at started, D0, level 0.
    EXPECT_EQ(rx->power_level(), 0);
    EXPECT_EQ(StateWord(), kStartedD0);
}

TEST_F(UsbDriver, SurpriseRemovalWithAStreamRunning)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    std::vector<uint8_t> buffer(1024);
    SimRequest *read = BeginRead(kPipeHigh, buffer);
    SimRequest *guard = BeginGuard();
    ASSERT_STATUS(STATUS_SUCCESS, SimPnp(rx->node(), IRP_MN_SURPRISE_REMOVAL, nullptr));
    // The surprise removal clears the started bit.
    EXPECT_EQ(StateWord() & VORLIK_STATE_STARTED, 0u);
    // The guard ends with the device: no release can reach it any more.
    ASSERT_TRUE(SimRequestWait(guard, 5000));
    // The guard ends with success, not cancellation.
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(guard));
    SimRequestFree(guard);
    // After the removal, new requests get STATUS_NO_SUCH_DEVICE.
    EXPECT_STATUS(STATUS_NO_SUCH_DEVICE, Ioctl(IOCTL_VORLIK_USB_RELEASE_ALL_GUARDS, nullptr, 0));
    UCHAR pipe = kPipeHigh;
    EXPECT_STATUS(STATUS_NO_SUCH_DEVICE, Ioctl(IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), 1024));
    Close();
    // The read begun before the removal stays pending until the handle closes, and then ends
    // cancelled.
    ASSERT_TRUE(SimRequestWait(read, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(read));
    SimRequestFree(read);
}

// ---- paced streams of the simulated receiver --------------------------------------------------

struct Packet {
    // Taken from header bytes 1 and 2.
    uint8_t tag, stream;
    // The bytes after the 4-byte header.
    std::vector<uint8_t> payload;
};

// Cuts whole packets from a byte stream (the receiver's wire format); a header counts when the
// header behind its packet is one too, so a read that began inside a packet finds its way in.
std::vector<Packet> CutPackets(const std::vector<uint8_t> &bytes)
{
    // A header is 4 bytes: a non-zero length in 8-byte units, tag, stream, and 0x5A. A length byte
    // of 255 gives 4 + 2040 = 2044 bytes in all.
    auto header = [&](size_t at) { return at + 4 <= bytes.size() && bytes[at + 3] == 0x5A && bytes[at] != 0; };
    std::vector<Packet> packets;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        size_t end = at + 4 + 8 * size_t(bytes[at]);
        // A candidate that runs past the data, or is followed by something other than a header, is
        // skipped one byte at a time. A packet that ends within 4 bytes of the end of the data
        // needs no next header.
        if (!header(at) || end > bytes.size() || (end + 4 <= bytes.size() && !header(end))) {
            ++at;
            continue;
        }
        packets.push_back({bytes[at + 1], bytes[at + 2], std::vector<uint8_t>(bytes.begin() + at + 4, bytes.begin() + end)});
        at = end;
    }
    return packets;
}

TEST_F(UsbDriver, PacedStreamCarriesTheCarrierWhereTheTuningWordPutsIt)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    // Sample rate 200 MHz / 24 is about 8.33 MHz. The carrier lies 1.875 MHz below the centre.
    const double centre = 164500000.0, carrier = 162625000.0, rate = 200000000.0 / 24;
    struct Case {
        const char *name;
        double tuned;
        bool tone;
    } cases[] = {{"tuned to 164.5 MHz", centre, true}, {"tuned to 140 MHz", 140000000.0, false}};
    uint8_t tag = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // For 164.5 MHz: (200 - 164.5) / 200 * 2^32 = 0.1775 * 4294967296, which gives 762356695.
        auto word = uint32_t((200000000.0 - c.tuned) / 200000000.0 * 4294967296.0);
        uint32_t words[6] = {0xCD800101u, word, 0xCD800100u, uint32_t(tag) << 24 | 0x00FFC001u, 0, 0};
        UCHAR pipe = kPipeControl;
        // Only the first 16 bytes are sent: the tuning word pair, then the start pair with the tag
        // in its top byte.
        ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, words, 16));
        // Packets of the stream's previous run may still be in the FIFO (a backlog of many
        // megabytes on a busy machine): the tag tells them apart, so read on until about 3 MB of
        // this run's packets are in, dropping what precedes them (bounded by the FIFO's size).
        std::vector<uint8_t> bytes, buffer(1 << 20);
        std::vector<Packet> packets;
        // Stops at 1500 packets of this tag, or after 160 MB read in all.
        for (size_t total = 0; packets.size() < 1500 && total < (160u << 20);) {
            ULONG_PTR got = 0;
            pipe = kPipeHigh;
            ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), ULONG(buffer.size()), &got));
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
            total += got;
            packets.clear();
            for (Packet &p : CutPackets(bytes))
                if (p.tag == tag) packets.push_back(std::move(p));
            // 4096 kept bytes are more than one 2044-byte packet, so a packet cut by the read
            // boundary is not lost.
            if (packets.empty() && bytes.size() > 4096)  // keep a partial packet's start
                bytes.erase(bytes.begin(), bytes.end() - 4096);
        }
        ASSERT_GT(packets.size(), 500u);
        uint32_t expected;
        memcpy(&expected, packets[0].payload.data(), 4);  // samples before the first read were never made
        double sum = 0, power = 0, deviation = 0;
        std::vector<double> frequency;  // per sample, from the phase step
        std::complex<double> previous;
        size_t n = 0;
        for (const Packet &p : packets) {
            ASSERT_EQ(p.stream, 16) << "first-stage DDC 0";
            ASSERT_EQ(p.payload.size(), 2040u);
            uint32_t counter;
            memcpy(&counter, p.payload.data(), 4);
            ASSERT_EQ(counter, expected) << "no gap while read";
            // 2040 payload bytes minus the 4-byte counter leave 509 four-byte I/Q samples, so each
            // packet's counter advances by 509.
            expected = counter + 509;
            for (size_t k = 4; k < p.payload.size(); k += 4, ++n) {
                int16_t iq[2];
                memcpy(iq, &p.payload[k], 4);
                std::complex<double> x(iq[0], iq[1]);
                power += std::norm(x);
                if (n > 0) {
                    // The phase step between two samples, times rate / 2π, gives the instantaneous
                    // frequency in Hz.
                    double f = std::arg(x * std::conj(previous)) * rate / (2 * 3.14159265358979);
                    sum += f;
                    frequency.push_back(f);
                }
                previous = x;
            }
        }
        // Averaged over 512 samples (61 us, short beside the 1 ms tone) the noise falls away.
        double window = 0;
        for (size_t k = 0; k < frequency.size(); ++k) {
            window += frequency[k];
            if (k >= 512) window -= frequency[k - 512];
            // Checked only once the window holds 512 values (k = 511 on). Keeps the largest gap
            // between the window mean and the carrier offset.
            if (k >= 511) deviation = std::max(deviation, std::fabs(window / 512 - (carrier - centre)));
        }
        double rms = std::sqrt(power / double(n));
        if (c.tone) {
            EXPECT_GT(rms, 4000.0);
            // The mean frequency must lie within 2 kHz of -1.875 MHz.
            EXPECT_NEAR(sum / double(n - 1), carrier - centre, 2000.0) << "the carrier sits at its offset from the centre";
            EXPECT_NEAR(deviation, 22500.0, 1500.0) << "1 kHz tone at 22.5 kHz deviation";
        } else {
            EXPECT_LT(rms, 200.0) << "outside the band: noise only";
        }
        uint32_t stop[2] = {0xCD800100u, 0};
        pipe = kPipeControl;
        ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, stop, 8));
        // A new tag per case, so the next case can tell its packets from this run's backlog.
        ++tag;
    }

    // Packet faults: a lost packet shows as a counter gap, a cap on transfers splits packets.
    rx->drop_packets(4);
    rx->split_transfers(1000);
    uint32_t words[4] = {0xCD800100u, 9u << 24 | 0x00FFC001u, 0, 0};
    UCHAR pipe = kPipeControl;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, words, 8));
    std::vector<uint8_t> bytes, buffer(1 << 16);
    std::vector<Packet> packets;
    size_t largest = 0;
    while (packets.size() < 60) {
        ULONG_PTR got = 0;
        pipe = kPipeHigh;
        ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), ULONG(buffer.size()), &got));
        largest = std::max<size_t>(largest, got);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
        // Re-cuts only when this read crossed a multiple of 50000 bytes. For example, 49800 + 1000
        // = 50800, and 50800 % 50000 = 800 < 1000.
        if (bytes.size() % 50000 < got) {
            packets.clear();
            for (Packet &p : CutPackets(bytes))
                if (p.tag == 9) packets.push_back(std::move(p));
        }
    }
    // No transfer may exceed the 1000-byte cap.
    EXPECT_LE(largest, 1000u);
    size_t gaps = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        uint32_t a, b;
        memcpy(&a, packets[i - 1].payload.data(), 4);
        memcpy(&b, packets[i].payload.data(), 4);
        // A gap is any counter step other than 509.
        gaps += b != a + 509;
    }
    // More than one in eight steps must show a gap.
    EXPECT_GT(gaps, packets.size() / 8);
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
}

// Packets a stream left unread go with the FPGA's configuration: after power level 0 the next
// session, whose counters start over under the same tag, reads only its own packets.
TEST_F(UsbDriver, PowerOffEmptiesTheStreamEndpoints)
{
    AttachAndOpen();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    uint32_t start[2] = {0xCD800100u, 5u << 24 | 0x00FFC001u}, stop[2] = {0xCD800100u, 0};
    UCHAR pipe = kPipeControl;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, start, 8));
    // Real-time wait of up to 10 s until the first stream counter reaches 100000.
    for (int waited = 0; waited < 10000 && rx->stream_counters()[0] < 100000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(rx->stream_counters()[0], 100000u);
    // The session's first packets are read, the rest waits unread.
    std::vector<uint8_t> bytes, buffer(1 << 16);
    ULONG_PTR got = 0;
    pipe = kPipeHigh;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), ULONG(buffer.size()), &got));
    // A full 64 KB read shows the stream was delivering data.
    ASSERT_EQ(got, buffer.size());
    pipe = kPipeControl;
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, stop, 8));
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_WRITE_PIPE, &pipe, 1, start, 8));
    std::vector<Packet> packets;
    bytes.clear();
    // Reads until a packet is found, but at most 8 MB.
    while (packets.empty() && bytes.size() < (8u << 20)) {
        pipe = kPipeHigh;
        ASSERT_STATUS(STATUS_SUCCESS, Ioctl(IOCTL_VORLIK_USB_READ_PIPE, &pipe, 1, buffer.data(), ULONG(buffer.size()), &got));
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
        packets = CutPackets(bytes);
    }
    ASSERT_FALSE(packets.empty());
    uint32_t counter;
    memcpy(&counter, packets[0].payload.data(), 4);
    EXPECT_EQ(packets[0].tag, 5);
    // Counter 0 under tag 5 proves the packets left from the previous session were thrown away.
    EXPECT_EQ(counter, 0u) << "the first packet is the new session's first";
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
}

}  // namespace
