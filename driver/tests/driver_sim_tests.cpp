// The generic driver layer on the simulated kernel, over the test back end: the control-code
// contract, the state waiter, PnP and power sequences, the health monitor, and clean
// teardown under injected allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "test_backend.h"

namespace {

// First entry belongs to another device; the receiver's follows with a revision suffix.
const WCHAR kUsbIds[] = L"USB\\VID_1234&PID_0001\0usb\\vid_2f6d&pid_0501&REV_0100\0";
// A PCI identifier with a subsystem suffix after the matched part.
const WCHAR kPciIds[] = L"PCI\\VEN_1E4D&DEV_0502&SUBSYS_00000000\0";

// Builds the expected state word from a power level and flag bits.
ULONG Word(ULONG level, ULONG flags) { return (level << VORLIK_STATE_POWER_SHIFT) | flags; }
const ULONG kStartedD0 = VORLIK_STATE_STARTED | VORLIK_STATE_D0;

// One receiver on the simulated kernel: the driver loaded, a device node, an optional handle.
class DriverSim : public DriverFixture {
protected:
    // Null once Remove has deleted it, so TearDown skips removal.
    SimDeviceNode *node = nullptr;

    // Resets the test back end and the pageable-lock failure before the driver loads, so no
    // setting from an earlier test carries into this one.
    void SetUp() override
    {
        TbReset();
        SimFailPageableLock(FALSE);
        DriverFixture::SetUp();
    }

    // Tears down in the order a client and the PnP manager would: close, remove, unload. Then it
    // checks that nothing is left.
    void TearDown() override
    {
        // Each step runs only if the test left that part standing.
        if (handle) Close();
        if (node) Remove();
        SimUnloadDriver(driver);
        SimRunUntilIdle();
        ExpectBalanced();
    }

    // Adds work items and pageable-section locks to the fixture's leak checks.
    static void ExpectBalanced()
    {
        ExpectNothingLeft();
        EXPECT_EQ(SimLiveWorkItems(), 0u);
        EXPECT_EQ(SimPageableLocks(), 0);
    }

    PFDO_EXTENSION Ext() { return ExtOf(node); }
    // Read straight from the back-end context, not through a control code.
    ULONG StateWord() { return Ext()->Context->StateWord; }

    void Add(const WCHAR *ids = kUsbIds)
    {
        node = SimCreateNode(ids);
        ASSERT_STATUS(STATUS_SUCCESS, SimAddDevice(node, driver));
    }

    void AddAndStart(const WCHAR *ids = kUsbIds)
    {
        Add(ids);
        ASSERT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_START_DEVICE, nullptr));
    }

    bool InterfaceEnabled()
    {
        WCHAR path[256];
        return SimGetInterface(&kInterface, 0, path, 256);
    }

    // Removal as the PnP manager does it: surprise-removed devices get REMOVE directly.
    void Remove()
    {
        // Skipped when no device object is left, as after a REMOVE the test sent itself.
        if (SimNodeTop(node)) {
            // A query is sent only for a device that was started and not surprise-removed,
            // matching when the PnP manager asks first.
            if (Ext()->PnpState != PnpStateSurpriseRemoved && Ext()->PnpState != PnpStateNotStarted) {
                EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr));
            }
            EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_REMOVE_DEVICE, nullptr));
        }
        // Whatever path was taken, the device object must be gone afterwards.
        EXPECT_EQ(SimNodeTop(node), nullptr);
        SimDeleteNode(node);
        node = nullptr;
    }

    // Starts an asynchronous WAIT_STATE with lastSeen as its input. waitOut is preset to a
    // sentinel, so a completion that writes nothing shows up.
    SimRequest *BeginWait(ULONG lastSeen)
    {
        waitOut = 0xDEADBEEF;
        return SimIoctlBegin(handle, IOCTL_VORLIK_WAIT_STATE, &lastSeen, 4, &waitOut, 4, nullptr, nullptr);
    }
    ULONG waitOut = 0;
};

// ---- attach ----------------------------------------------------------------------------------

struct AttachCase {
    const char *name;
    const WCHAR *ids;
    size_t bytes;
    NTSTATUS status;
    UCHAR busKind;
};

// Each case adds one node. Matching IDs must yield an unstarted device with the right back end;
// other IDs must yield no device and leave no pool.
TEST_F(DriverSim, HardwareIdentifiersPickTheBackEndOrNothing)
{
    static const WCHAR other[] = L"USB\\VID_2F6D&PID_0502\0PCI\\VEN_1E4D&DEV_0503\0";
    static const WCHAR emptyFirst[] = L"\0USB\\VID_2F6D&PID_0501\0";
    static const WCHAR shortId[] = L"USB\\VID_2F6D&PID_050\0";
    const AttachCase cases[] = {
        {"usb after another device, lower case, suffix", kUsbIds, sizeof kUsbIds, STATUS_SUCCESS, VORLIK_BUS_KIND_USB},
        {"pci with subsystem suffix", kPciIds, sizeof kPciIds, STATUS_SUCCESS, VORLIK_BUS_KIND_PCIE},
        {"other product ids", other, sizeof other, STATUS_UNSUCCESSFUL, 0},
        {"empty first entry ends the list", emptyFirst, sizeof emptyFirst, STATUS_UNSUCCESSFUL, 0},
        {"truncated identifier", shortId, sizeof shortId, STATUS_UNSUCCESSFUL, 0},
    };
    for (const AttachCase &c : cases) {
        SCOPED_TRACE(c.name);
        SimDeviceNode *n = SimCreateNode(c.ids);
        EXPECT_STATUS(c.status, SimAddDevice(n, driver));
        PDEVICE_OBJECT top = SimNodeTop(n);
        if (NT_SUCCESS(c.status)) {
            ASSERT_NE(top, nullptr);
            auto *ext = static_cast<PFDO_EXTENSION>(top->DeviceExtension);
            EXPECT_EQ(ext->BusKind, c.busKind);
            EXPECT_EQ(ext->PnpState, PnpStateNotStarted);
            // After the add, the state word holds only STARTED, with D0 and the level clear.
            EXPECT_EQ(ext->Context->StateWord, VORLIK_STATE_STARTED);
            EXPECT_TRUE(top->Flags & DO_DIRECT_IO);
            EXPECT_TRUE(top->Flags & DO_POWER_PAGABLE);
            EXPECT_FALSE(InterfaceEnabled()) << "interface enabled before start";
            // Before start, power IRPs only pass through.
            EXPECT_STATUS(STATUS_SUCCESS, SimSetSystemPower(n, PowerSystemSleeping3));
            // The system sleep passes down without changing the extension's recorded states.
            EXPECT_EQ(ext->SystemPowerState, PowerSystemWorking);
            EXPECT_EQ(ext->DevicePowerState, PowerDeviceD3);
            // Removed directly, as for a device that was never started.
            EXPECT_STATUS(STATUS_SUCCESS, SimPnp(n, IRP_MN_REMOVE_DEVICE, nullptr));
        } else {
            EXPECT_EQ(top, nullptr);
        }
        SimDeleteNode(n);
        // Pool is checked per case, so a leak is tied to its identifiers.
        EXPECT_EQ(SimPoolOutstandingAll(), 0u);
    }
}

// Each case shortens the hardware-ID property to 0 to 3 bytes, less than the four bytes of a
// multi-string's two terminating wide nulls. The add must fail and leave nothing behind.
TEST_F(DriverSim, HardwareIdPropertyShorterThanItsTerminatorIsRefused)
{
    struct Case {
        ULONG fromQuery, bytes;
    } cases[] = {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "query " << c.fromQuery << ", " << c.bytes << " bytes");
        SimDeviceNode *n = SimCreateNode(kUsbIds);
        SimNodeShortenHardwareIds(n, c.fromQuery, c.bytes);
        // Any failure status will do; only success is wrong.
        EXPECT_FALSE(NT_SUCCESS(SimAddDevice(n, driver)));
        EXPECT_EQ(SimNodeTop(n), nullptr);
        SimDeleteNode(n);
        EXPECT_EQ(SimPoolOutstandingAll(), 0u);
        char fault[256] = "";
        // The fault log must also stay empty.
        EXPECT_EQ(SimTakeFaults(fault, sizeof fault), 0u) << fault;
    }
}

TEST_F(DriverSim, FailedBackEndInitialisationLeavesNothingBehind)
{
    // The test back end's context initialisation fails, and that status must reach the add
    // unchanged.
    TbFailInit(STATUS_INSUFFICIENT_RESOURCES);
    SimDeviceNode *n = SimCreateNode(kUsbIds);
    EXPECT_STATUS(STATUS_INSUFFICIENT_RESOURCES, SimAddDevice(n, driver));
    EXPECT_EQ(SimNodeTop(n), nullptr);
    SimDeleteNode(n);
}

// ---- open, close, read/write -------------------------------------------------------------------

TEST_F(DriverSim, OneHandleAtATimeAndOnlyWhileStarted)
{
    Add();
    SimHandle *h = nullptr;
    // Only start enables the interface, so before it there is no path to open.
    EXPECT_STATUS(STATUS_NO_SUCH_DEVICE, Open(&h)) << "no interface before start";
    ASSERT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_START_DEVICE, nullptr));
    EXPECT_TRUE(InterfaceEnabled());
    OpenHandle();

    SimHandle *second = nullptr;
    // The device object is exclusive: the I/O manager refuses the second open itself.
    EXPECT_STATUS(STATUS_ACCESS_DENIED, Open(&second));
    // The refused open leaves the handle pointer null.
    EXPECT_EQ(second, nullptr);
    ULONG word = 0;
    EXPECT_STATUS(STATUS_SUCCESS, SimIoctl(handle, IOCTL_VORLIK_WAIT_STATE, nullptr, 0, &word, 4, nullptr))
        << "the first handle keeps working";

    UCHAR buffer[16];
    ULONG_PTR info = 99;
    // Read and write are not part of the interface: both fail and report 0 bytes.
    EXPECT_STATUS(STATUS_INVALID_DEVICE_REQUEST, SimRead(handle, buffer, sizeof buffer, &info));
    EXPECT_EQ(info, 0u);
    EXPECT_STATUS(STATUS_INVALID_DEVICE_REQUEST, SimWrite(handle, buffer, sizeof buffer, &info));

    Close();
    // Exactly one cleanup and one close reach the back end for one handle.
    EXPECT_EQ(TbCleanups(), 1u);
    EXPECT_EQ(TbCloses(), 1u);
    // The handle count returns to 0, which lets the next open through.
    EXPECT_EQ(Ext()->OpenHandleCount, 0u);
    OpenHandle();  // a new open succeeds once the first is closed
}

TEST_F(DriverSim, OpensOfNamesBelowTheDeviceAreRefused)
{
    AddAndStart();
    // FILE_DEVICE_SECURE_OPEN applies the device's security to names below it.
    EXPECT_TRUE(SimNodeTop(node)->Characteristics & FILE_DEVICE_SECURE_OPEN);
    WCHAR path[256];
    ASSERT_TRUE(SimGetInterface(&kInterface, 0, path, 256));
    // A plain name, a parent step and a bare separator below the device are all refused, and none
    // is counted as an open handle.
    for (const WCHAR *below : {L"\\x", L"\\..\\pipe", L"\\"}) {
        SimHandle *h = nullptr;
        EXPECT_STATUS(STATUS_ACCESS_DENIED, SimCreateFileBelow(path, below, &h));
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(Ext()->OpenHandleCount, 0u);
    OpenHandle();  // the plain open still works
}

TEST_F(DriverSim, ClosingTheHandlePowersTheReceiverOffAndUnlocksPageableCode)
{
    AddAndStart();
    OpenHandle();
    // Level 7 starts the monitor, and the lock request locks pageable code once.
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    ASSERT_STATUS(STATUS_SUCCESS, SimIoctl(handle, IOCTL_VORLIK_LOCK_PAGEABLE, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(SimPageableLocks(), 1);
    EXPECT_EQ(SimLiveSystemThreads(), 1u) << "health monitor runs while powered";
    EXPECT_EQ(StateWord(), Word(7, kStartedD0));

    Close();
    // The close drives level 0 to the back end and ends the monitor thread.
    EXPECT_EQ(TbLastLevel(), 0);
    EXPECT_EQ(StateWord(), kStartedD0);
    EXPECT_EQ(SimLiveSystemThreads(), 0u);
    EXPECT_EQ(SimPageableLocks(), 0);
}

// ---- the control-code contract ------------------------------------------------------------------

enum class Setup { Open, Powered, Asleep, SurpriseRemoved };

// One row of the control-code table: the setup, the request sizes, and the status and byte count
// the request must return.
struct ContractCase {
    const char *name;
    Setup setup;
    ULONG code;
    ULONG inLength;
    ULONG outLength;
    NTSTATUS status;
    ULONG_PTR information;
};

// GET_INFO needs exactly 19 output bytes and ignores its input. WAIT_STATE takes 0 or 4 input
// bytes and exactly 4 output bytes. SET_POWER takes exactly 1 input byte. Every failure reports 0
// bytes.
const ContractCase kContract[] = {
    {"GET_INFO 19", Setup::Open, IOCTL_VORLIK_GET_INFO, 0, 19, STATUS_SUCCESS, 19},
    {"GET_INFO input ignored", Setup::Open, IOCTL_VORLIK_GET_INFO, 4, 19, STATUS_SUCCESS, 19},
    {"GET_INFO 18", Setup::Open, IOCTL_VORLIK_GET_INFO, 0, 18, STATUS_INVALID_PARAMETER, 0},
    {"GET_INFO 20", Setup::Open, IOCTL_VORLIK_GET_INFO, 0, 20, STATUS_INVALID_PARAMETER, 0},
    {"GET_INFO no output", Setup::Open, IOCTL_VORLIK_GET_INFO, 0, 0, STATUS_INVALID_PARAMETER, 0},
    {"WAIT_STATE no input", Setup::Open, IOCTL_VORLIK_WAIT_STATE, 0, 4, STATUS_SUCCESS, 4},
    {"WAIT_STATE other word", Setup::Open, IOCTL_VORLIK_WAIT_STATE, 4, 4, STATUS_SUCCESS, 4},
    {"WAIT_STATE 2-byte input", Setup::Open, IOCTL_VORLIK_WAIT_STATE, 2, 4, STATUS_INVALID_PARAMETER, 0},
    {"WAIT_STATE 8-byte input", Setup::Open, IOCTL_VORLIK_WAIT_STATE, 8, 4, STATUS_INVALID_PARAMETER, 0},
    {"WAIT_STATE 3-byte output", Setup::Open, IOCTL_VORLIK_WAIT_STATE, 0, 3, STATUS_INVALID_PARAMETER, 0},
    {"WAIT_STATE 8-byte output", Setup::Open, IOCTL_VORLIK_WAIT_STATE, 0, 8, STATUS_INVALID_PARAMETER, 0},
    {"LOCK_PAGEABLE", Setup::Open, IOCTL_VORLIK_LOCK_PAGEABLE, 0, 0, STATUS_SUCCESS, 0},
    {"SET_POWER 1 byte", Setup::Open, IOCTL_VORLIK_SET_POWER, 1, 0, STATUS_SUCCESS, 0},
    {"SET_POWER no input", Setup::Open, IOCTL_VORLIK_SET_POWER, 0, 0, STATUS_INVALID_PARAMETER, 0},
    {"SET_POWER 2 bytes", Setup::Open, IOCTL_VORLIK_SET_POWER, 2, 0, STATUS_INVALID_PARAMETER, 0},
    {"SET_POWER while powered", Setup::Powered, IOCTL_VORLIK_SET_POWER, 1, 0, STATUS_SUCCESS, 0},
    {"SET_POWER outside D0", Setup::Asleep, IOCTL_VORLIK_SET_POWER, 1, 0, STATUS_POWER_STATE_INVALID, 0},
    {"GET_INFO outside D0", Setup::Asleep, IOCTL_VORLIK_GET_INFO, 0, 19, STATUS_SUCCESS, 19},
    {"undefined code", Setup::Open, 0x222FFC, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"code of another device type", Setup::Open, 0x00412804, 0, 19, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"USB code on a bus-less back end", Setup::Open, IOCTL_VORLIK_USB_GET_PIPES, 0, 40, STATUS_INVALID_DEVICE_REQUEST, 0},
    {"back-end hardware code", Setup::Open, TB_IOCTL_READ_REGISTER, 0, 4, STATUS_SUCCESS, 4},
    {"GET_INFO after surprise removal", Setup::SurpriseRemoved, IOCTL_VORLIK_GET_INFO, 0, 19, STATUS_SUCCESS, 19},
    {"WAIT_STATE after surprise removal", Setup::SurpriseRemoved, IOCTL_VORLIK_WAIT_STATE, 0, 4, STATUS_SUCCESS, 4},
    {"SET_POWER after surprise removal", Setup::SurpriseRemoved, IOCTL_VORLIK_SET_POWER, 1, 0, STATUS_NO_SUCH_DEVICE, 0},
    {"LOCK_PAGEABLE after surprise removal", Setup::SurpriseRemoved, IOCTL_VORLIK_LOCK_PAGEABLE, 0, 0, STATUS_NO_SUCH_DEVICE, 0},
    {"hardware code after surprise removal", Setup::SurpriseRemoved, TB_IOCTL_READ_REGISTER, 0, 4, STATUS_NO_SUCH_DEVICE, 0},
};

TEST_F(DriverSim, ControlCodeContract)
{
    for (const ContractCase &c : kContract) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh device and handle, so no row sees another's state.
        AddAndStart();
        OpenHandle();
        NTSTATUS setup = STATUS_SUCCESS;
        if (c.setup == Setup::Powered) setup = SetPower(7);
        if (c.setup == Setup::Asleep) setup = SimSetSystemPower(node, PowerSystemSleeping3);
        if (c.setup == Setup::SurpriseRemoved) setup = SimPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr);
        // A failed setup stops the test before the row is judged.
        ASSERT_STATUS(STATUS_SUCCESS, setup);

        UCHAR in[16];
        memset(in, 0xFF, sizeof in);  // WAIT_STATE: a word that differs; SET_POWER: level 7
        UCHAR out[64];
        memset(out, 0xAB, sizeof out);
        // Preset so that a request that leaves Information unset shows up.
        ULONG_PTR info = 12345;
        EXPECT_STATUS(c.status, SimIoctl(handle, c.code, in, c.inLength, out, c.outLength, &info));
        EXPECT_EQ(info, c.information);
        // The byte just after the declared output must keep its fill; with outLength 19, out[19]
        // stays 0xAB.
        EXPECT_EQ(out[c.outLength], 0xAB) << "wrote past the output";
        // No row may touch hardware that is not mapped, the asleep and removed setups included.
        EXPECT_EQ(TbUnmappedAccesses(), 0u);

        Close();
        Remove();
        // The balance is checked per row, so a leak is blamed on its row.
        ExpectBalanced();
    }
}

// For each bus, reads the 19-byte GET_INFO record and checks the bus, vendor, product and firmware
// words at fixed offsets.
TEST_F(DriverSim, GetInfoDescribesTheReceiver)
{
    struct {
        const WCHAR *ids;
        uint8_t bus;
        uint16_t vendor, product;
    } cases[] = {
        {kUsbIds, VORLIK_BUS_USB2, VORLIK_USB_VENDOR_ID, VORLIK_USB_PRODUCT_ID},
        {kPciIds, VORLIK_BUS_PCIE, VORLIK_PCI_VENDOR_ID, VORLIK_PCI_DEVICE_ID},
    };
    for (auto &c : cases) {
        AddAndStart(c.ids);
        OpenHandle();
        // Exactly 19 bytes, the size GET_INFO requires.
        UCHAR raw[19];
        ASSERT_STATUS(STATUS_SUCCESS, SimIoctl(handle, IOCTL_VORLIK_GET_INFO, nullptr, 0, raw, 19, nullptr));
        // Field offsets of the packed record, read byte by byte (little-endian).
        auto u16 = [&](int offset) { return static_cast<uint16_t>(raw[offset] | raw[offset + 1] << 8); };
        EXPECT_EQ(u16(0), 5);
        EXPECT_EQ(raw[2], c.bus);
        EXPECT_EQ(u16(3), c.vendor);
        EXPECT_EQ(u16(5), c.product);
        EXPECT_EQ(u16(7), 0);
        EXPECT_EQ(u16(9), 0);
        EXPECT_EQ(u16(11), TB_FIRMWARE0);
        EXPECT_EQ(u16(13), TB_FIRMWARE1);
        EXPECT_EQ(u16(15), TB_FIRMWARE2);
        EXPECT_EQ(u16(17), 0);
        Close();
        Remove();
    }
}

TEST_F(DriverSim, SetPowerLevelsAndThePageableLockFailure)
{
    AddAndStart();
    OpenHandle();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(1));
    EXPECT_EQ(StateWord(), 0x13u);
    // Any non-zero level starts the monitor thread.
    EXPECT_EQ(SimLiveSystemThreads(), 1u);
    // 8 is non-zero (needs D0, starts the monitor) but its low bits make level 0.
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(8));
    EXPECT_EQ(StateWord(), kStartedD0);
    EXPECT_EQ(TbLastLevel(), 0);
    // The monitor thread ends on its own once the level is 0, after queued work runs.
    SimRunUntilIdle();
    EXPECT_EQ(SimLiveSystemThreads(), 0u);

    // A failed pageable lock reports STATUS_INSUFFICIENT_RESOURCES, and a later attempt still
    // succeeds.
    SimFailPageableLock(TRUE);
    EXPECT_STATUS(STATUS_INSUFFICIENT_RESOURCES,
                  SimIoctl(handle, IOCTL_VORLIK_LOCK_PAGEABLE, nullptr, 0, nullptr, 0, nullptr));
    SimFailPageableLock(FALSE);
    EXPECT_STATUS(STATUS_SUCCESS, SimIoctl(handle, IOCTL_VORLIK_LOCK_PAGEABLE, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_STATUS(STATUS_SUCCESS, SimIoctl(handle, IOCTL_VORLIK_LOCK_PAGEABLE, nullptr, 0, nullptr, 0, nullptr));
    // Two successful lock requests leave one lock on the device.
    EXPECT_EQ(SimPageableLocks(), 1) << "locked once per device";
}

TEST_F(DriverSim, BackEndWithoutOperationsOrContext)
{
    // A back end with no operations and no context. Requests that need the context fail, while
    // exclusive opens, stop and sleep still work.
    TbOmit(TbOmitAll | TbNoContext);
    AddAndStart();
    OpenHandle();
    EXPECT_STATUS(STATUS_INVALID_DEVICE_REQUEST, SimIoctl(handle, IOCTL_VORLIK_GET_INFO, nullptr, 0, nullptr, 0, nullptr));
    SimHandle *second = nullptr;
    EXPECT_STATUS(STATUS_ACCESS_DENIED, Open(&second));
    Close();
    // Query and stop succeed with the handle closed and no stop operation.
    EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr));
    EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_STOP_DEVICE, nullptr));
    // Sleep passes without a power-down operation.
    EXPECT_STATUS(STATUS_SUCCESS, SimSetSystemPower(node, PowerSystemSleeping3));
}

// ---- the state waiter --------------------------------------------------------------------------

TEST_F(DriverSim, WaitStatePendsUntilTheWordChanges)
{
    AddAndStart();
    OpenHandle();
    // Waits with the current word, so the request has nothing to report and pends.
    SimRequest *waiter = BeginWait(kStartedD0);
    EXPECT_STATUS(STATUS_PENDING, SimRequestDispatchStatus(waiter));
    SimRunUntilIdle();
    // Running all queued work does not complete it.
    EXPECT_FALSE(SimRequestDone(waiter));

    ULONG second = kStartedD0, secondOut = 0;
    // One waiter at a time: the second gets STATUS_RESOURCE_IN_USE.
    EXPECT_STATUS(STATUS_RESOURCE_IN_USE,
                  SimIoctl(handle, IOCTL_VORLIK_WAIT_STATE, &second, 4, &secondOut, 4, nullptr));
    EXPECT_FALSE(SimRequestDone(waiter)) << "the first waiter stays pending";

    ASSERT_STATUS(STATUS_SUCCESS, SetPower(1));
    // Any change of the word completes the waiter with the new word and 4 bytes.
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(waiter));
    EXPECT_EQ(SimRequestInformation(waiter), 4u);
    EXPECT_EQ(waitOut, 0x13u);
    SimRequestFree(waiter);
}

TEST_F(DriverSim, CancelledWaiterCompletesCancelledAndANewOneMayPend)
{
    AddAndStart();
    OpenHandle();
    SimRequest *waiter = BeginWait(kStartedD0);
    // Cancelling the request itself ends it cancelled with 0 bytes.
    EXPECT_TRUE(SimRequestCancel(waiter));
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(waiter));
    EXPECT_EQ(SimRequestInformation(waiter), 0u);
    SimRequestFree(waiter);

    // A new waiter may pend once the cancelled one is gone.
    waiter = BeginWait(kStartedD0);
    EXPECT_STATUS(STATUS_PENDING, SimRequestDispatchStatus(waiter));
    // Cancelling all I/O of the handle reaches the waiter the same way.
    SimCancelIo(handle);
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(waiter));
    SimRequestFree(waiter);
}

TEST_F(DriverSim, WaiterEndsWhenItsThreadEnds)
{
    AddAndStart();
    OpenHandle();
    SimRequest *waiter = nullptr;
    std::thread client([&] {
        waiter = BeginWait(kStartedD0);
        // The thread issues the wait and cancels its own I/O, as at thread exit; the waiter must
        // end cancelled after the join.
        SimCancelThreadIo();
    });
    client.join();
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(waiter));
    SimRequestFree(waiter);
}

TEST_F(DriverSim, WaiterCancelledBeforeItPendsCompletesCancelled)
{
    AddAndStart();
    OpenHandle();
    ULONG lastSeen = kStartedD0, out = 0;
    // The request is already marked cancelled when it reaches the driver. The dispatch still
    // returns STATUS_PENDING and completes it cancelled.
    SimRequest *waiter = SimIoctlBeginCancelled(handle, IOCTL_VORLIK_WAIT_STATE, &lastSeen, 4, &out, 4);
    EXPECT_STATUS(STATUS_PENDING, SimRequestDispatchStatus(waiter));
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(waiter));
    SimRequestFree(waiter);

    waiter = BeginWait(kStartedD0);  // nothing was left behind as the waiter
    EXPECT_STATUS(STATUS_PENDING, SimRequestDispatchStatus(waiter));
    // A new waiter then completes normally on the next change.
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(1));
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_EQ(waitOut, 0x13u);
    SimRequestFree(waiter);
}

TEST_F(DriverSim, CleanupEndsThePendingWaiterSoTheCloseArrives)
{
    AddAndStart();
    OpenHandle();
    SimRequest *waiter = BeginWait(kStartedD0);  // level 0: cleanup's power-off changes nothing
    SimHandle *closing = handle;
    handle = nullptr;
    // Pending requests keep the file referenced, so the close arrives only after cleanup has
    // cancelled the waiter.
    SimCloseHandle(closing);
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(waiter));
    SimRequestFree(waiter);
    SimRunUntilIdle();
    // The back end sees the close once the waiter is gone.
    EXPECT_EQ(TbCloses(), 1u);
    EXPECT_EQ(Ext()->OpenHandleCount, 0u);
    OpenHandle();  // the receiver is not left busy
}

TEST_F(DriverSim, RequestsThatRaceTheCloseAreRefusedAfterTheCleanup)
{
    // Each request was issued before the handle closed but reaches the driver after its
    // cleanup: it must neither power the receiver on again nor keep the close from arriving.
    struct Case {
        const char *name;
        ULONG code;
        ULONG in, inLength, outLength;
    } cases[] = {
        {"SET_POWER", IOCTL_VORLIK_SET_POWER, 7, 1, 0},
        {"WAIT_STATE", IOCTL_VORLIK_WAIT_STATE, kStartedD0, 4, 4},
        {"GET_INFO", IOCTL_VORLIK_GET_INFO, 0, 0, sizeof(VORLIK_DRIVER_INFO)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AddAndStart();
        OpenHandle();
        UCHAR out[sizeof(VORLIK_DRIVER_INFO)] = {};
        // Prepared on the open handle but sent only after the close starts, so it reaches the
        // driver between cleanup and close.
        SimRequest *late = SimIoctlPrepare(handle, c.code, &c.in, c.inLength, out, c.outLength);
        SimHandle *closing = handle;
        handle = nullptr;
        SimCloseHandle(closing);
        // The prepared request still holds the file, so there is no close yet.
        EXPECT_EQ(TbCloses(), 0u) << "the close waits for the request";
        SimRequestSend(late);
        const bool done = SimRequestWait(late, 3000);
        EXPECT_TRUE(done);
        // Cancelled on timeout so the loop can go on.
        if (!done) SimRequestCancel(late);
        // Refused with STATUS_FILE_CLOSED whatever the code.
        EXPECT_STATUS(STATUS_FILE_CLOSED, SimRequestStatus(late));
        SimRequestFree(late);
        SimRunUntilIdle();
        EXPECT_EQ(TbCloses(), 1u);
        // Level 0 and no monitor: the late request changed nothing.
        EXPECT_EQ(StateWord(), kStartedD0);
        EXPECT_EQ(SimLiveSystemThreads(), 0u) << "no health monitor without a client";
        OpenHandle();  // a new handle works normally
        EXPECT_STATUS(STATUS_SUCCESS, SetPower(7));
        Close();
        Remove();
        // Reset so the next case counts closes from 0.
        TbReset();
    }
}

// ---- PnP ----------------------------------------------------------------------------------------

TEST_F(DriverSim, QueryStopAndRemoveAreRefusedWhileOpenAndCancelRestoresTheState)
{
    AddAndStart();
    OpenHandle();
    // An open handle makes both queries fail, and the PnP state stays as it was.
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SimPnp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr));
    EXPECT_STATUS(STATUS_UNSUCCESSFUL, SimPnp(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr));
    EXPECT_EQ(Ext()->PnpState, PnpStateStarted);
    Close();

    struct {
        UCHAR query, cancel;
        PNP_STATE pending;
    } pairs[] = {{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, PnpStateStopPending},
                 {IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, PnpStateRemovePending}};
    for (auto &p : pairs) {
        EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, p.query, nullptr));
        // Each query moves the device to its pending state, and the matching cancel returns it to
        // started.
        EXPECT_EQ(Ext()->PnpState, p.pending);
        SimHandle *h = nullptr;
        EXPECT_STATUS(STATUS_NO_SUCH_DEVICE, Open(&h)) << "no open while a stop or remove is pending";
        EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, p.cancel, nullptr));
        EXPECT_EQ(Ext()->PnpState, PnpStateStarted);
    }
    // After both cancels the device opens normally.
    OpenHandle();
}

TEST_F(DriverSim, StopAndRestartReportTheReceiverPresentAgain)
{
    AddAndStart();
    EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr));
    EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_STOP_DEVICE, nullptr));
    // Stop leaves the hardware off, the interface disabled and the state word 0.
    EXPECT_EQ(Ext()->PnpState, PnpStateStopped);
    EXPECT_FALSE(Ext()->HardwareStarted);
    EXPECT_FALSE(InterfaceEnabled());
    EXPECT_EQ(StateWord(), 0u);
    SimHandle *h = nullptr;
    EXPECT_STATUS(STATUS_NO_SUCH_DEVICE, Open(&h));

    ASSERT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_START_DEVICE, nullptr));
    EXPECT_EQ(Ext()->PnpState, PnpStateStarted);
    EXPECT_TRUE(InterfaceEnabled());
    EXPECT_EQ(StateWord(), kStartedD0) << "a rebalanced receiver must not look unplugged";
    OpenHandle();
    // SET_POWER works again after the restart.
    EXPECT_STATUS(STATUS_SUCCESS, SetPower(1));
}

TEST_F(DriverSim, FailedStartLeavesTheDeviceStoppedAndClosed)
{
    // Each case arms one failure at a different point of start. In every case the start must fail
    // with that status and undo all of its work.
    struct {
        const char *name;
        void (*arm)();
        bool lowerFails;
    } cases[] = {
        {"lower driver fails", [] {}, true},
        {"back-end start fails", [] { TbFailStart(STATUS_INSUFFICIENT_RESOURCES); }, false},
        {"power-up fails", [] { TbFailPowerUp(STATUS_INSUFFICIENT_RESOURCES); }, false},
        {"enabling the interface fails", [] { SimFailInterfaceEnable(STATUS_INSUFFICIENT_RESOURCES); }, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TbReset();
        Add();
        c.arm();
        // The lower driver's own answer to START fails this case.
        if (c.lowerFails) SimNodeSetPnpResult(node, IRP_MN_START_DEVICE, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_STATUS(STATUS_INSUFFICIENT_RESOURCES, SimPnp(node, IRP_MN_START_DEVICE, nullptr));
        // The PnP state, power and interface must be as they were before the start.
        EXPECT_EQ(Ext()->PnpState, PnpStateNotStarted);
        EXPECT_FALSE(Ext()->HardwareStarted);
        EXPECT_FALSE(InterfaceEnabled());
        // Nothing of the start stays behind: not powered, not mapped, the power state as before.
        EXPECT_EQ(Ext()->Context->StateWord & VORLIK_STATE_D0, 0u);
        EXPECT_EQ(Ext()->DevicePowerState, PowerDeviceD3);
        EXPECT_NE(SimNodeFdoPowerState(node), PowerDeviceD0);
        // Disarmed before removal so the next case starts clean.
        SimFailInterfaceEnable(STATUS_SUCCESS);
        Remove();
        ExpectBalanced();
    }
}

TEST_F(DriverSim, SurpriseRemovalWakesTheClientAndKeepsRequestsOffTheHardware)
{
    AddAndStart();
    OpenHandle();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    // A waiter on the powered word, which surprise removal must change.
    SimRequest *waiter = BeginWait(Word(7, kStartedD0));
    ASSERT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr));
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(waiter));
    SimRequestFree(waiter);
    // The client polls again with what it saw and learns at once that the receiver is gone.
    ULONG seen = waitOut, now = 0;
    // Polling with the last seen word returns at once, with STARTED clear.
    EXPECT_STATUS(STATUS_SUCCESS, SimIoctl(handle, IOCTL_VORLIK_WAIT_STATE, &seen, 4, &now, 4, nullptr));
    EXPECT_EQ(now & VORLIK_STATE_STARTED, 0u);
    EXPECT_EQ(StateWord() & (VORLIK_STATE_STARTED | VORLIK_STATE_POWER_LEVEL), 0u);
    EXPECT_EQ(Ext()->PnpState, PnpStateSurpriseRemoved);
    EXPECT_FALSE(InterfaceEnabled());
    EXPECT_EQ(SimLiveSystemThreads(), 0u) << "health monitor stopped with the hardware";

    ULONG value = 0;
    // Hardware codes and SET_POWER are refused with STATUS_NO_SUCH_DEVICE once the device is
    // surprise-removed.
    EXPECT_STATUS(STATUS_NO_SUCH_DEVICE, SimIoctl(handle, TB_IOCTL_READ_REGISTER, nullptr, 0, &value, 4, nullptr));
    EXPECT_STATUS(STATUS_NO_SUCH_DEVICE, SetPower(1));
    // No request touched unmapped hardware.
    EXPECT_EQ(TbUnmappedAccesses(), 0u);
    Close();
    EXPECT_EQ(TbLevelCalls(), 2u) << "only SET_POWER 7 and the stop's level 0 reached the back end";
}

TEST_F(DriverSim, RemoveWaitsForPendingRequests)
{
    AddAndStart();
    OpenHandle();
    ASSERT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr));
    // Pends with the current word after surprise removal.
    SimRequest *waiter = BeginWait(StateWord());
    ASSERT_STATUS(STATUS_PENDING, SimRequestDispatchStatus(waiter));

    SimRequest *remove = SimPnpBegin(node, IRP_MN_REMOVE_DEVICE);
    // Running all queued work shows that REMOVE waits for the pending waiter.
    SimRunUntilIdle();
    EXPECT_FALSE(SimRequestDone(remove)) << "remove went ahead with a request in the driver";
    // Cancelling the waiter lets the remove finish successfully.
    EXPECT_TRUE(SimRequestCancel(waiter));
    ASSERT_TRUE(SimRequestWait(remove, 5000));
    EXPECT_STATUS(STATUS_SUCCESS, SimRequestStatus(remove));
    EXPECT_STATUS(STATUS_CANCELLED, SimRequestStatus(waiter));
    SimRequestFree(waiter);
    SimRequestFree(remove);
    // The remove deleted the device object.
    EXPECT_EQ(SimNodeTop(node), nullptr);

    // The handle outlived the device object's removal: its requests are refused.
    Close();
    // Deleted here, and node cleared, so TearDown does not remove it again.
    SimDeleteNode(node);
    node = nullptr;
}

TEST_F(DriverSim, UsbReceiverDeclaresSurpriseRemovalOk)
{
    for (const WCHAR *ids : {kUsbIds, kPciIds}) {
        AddAndStart(ids);
        DEVICE_CAPABILITIES caps;
        memset(&caps, 0, sizeof caps);
        EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_QUERY_CAPABILITIES, &caps));
        // Only the USB identifier gets SurpriseRemovalOK.
        EXPECT_EQ(caps.SurpriseRemovalOK != 0, ids == kUsbIds);
        Remove();
    }
}

// ---- power --------------------------------------------------------------------------------------

TEST_F(DriverSim, SleepSwitchesTheReceiverOffAndWakeRestoresD0)
{
    AddAndStart();
    OpenHandle();
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    // Waits on the powered word, which sleep must change.
    SimRequest *waiter = BeginWait(Word(7, kStartedD0));

    ASSERT_STATUS(STATUS_SUCCESS, SimSetSystemPower(node, PowerSystemSleeping3));
    EXPECT_EQ(SimNodeFdoPowerState(node), PowerDeviceD3) << "S3 maps to D3";
    EXPECT_EQ(Ext()->DevicePowerState, PowerDeviceD3);
    // In D3 only STARTED stays set: level 0 and the monitor stopped.
    EXPECT_EQ(StateWord(), VORLIK_STATE_STARTED);
    EXPECT_EQ(SimLiveSystemThreads(), 0u);
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    SimRequestFree(waiter);
    // Outside D0 a power level is refused.
    EXPECT_STATUS(STATUS_POWER_STATE_INVALID, SetPower(1));

    ASSERT_STATUS(STATUS_SUCCESS, SimSetSystemPower(node, PowerSystemWorking));
    EXPECT_EQ(SimNodeFdoPowerState(node), PowerDeviceD0) << "S0 maps to D0";
    EXPECT_EQ(StateWord(), kStartedD0) << "D0 again, level 0 until the client sets one";
    EXPECT_STATUS(STATUS_SUCCESS, SetPower(1));
}

TEST_F(DriverSim, RequestsAfterRemovalAreRefusedByTheRemoveLock)
{
    AddAndStart();
    // A handle that outlives REMOVE keeps the device object referenced, as the I/O manager does.
    SimHandle *h = nullptr;
    ASSERT_STATUS(STATUS_SUCCESS, Open(&h));
    ASSERT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr));
    ASSERT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_REMOVE_DEVICE, nullptr));
    UCHAR info[19];
    ULONG_PTR bytes = 7;
    // After REMOVE the remove lock refuses every request with STATUS_DELETE_PENDING and 0 bytes.
    EXPECT_STATUS(STATUS_DELETE_PENDING, SimIoctl(h, IOCTL_VORLIK_GET_INFO, nullptr, 0, info, 19, &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_STATUS(STATUS_DELETE_PENDING, SimRead(h, info, sizeof info, nullptr));
    SimCloseHandle(h);
    SimRunUntilIdle();
    // The node is deleted only after its last handle closes.
    SimDeleteNode(node);
    node = nullptr;
}

// ---- health monitor -----------------------------------------------------------------------------

struct HealthCase {
    const char *name;
    std::string readings;  // o over, i in limit, f failed reading; each one 2 s
    ULONG word;            // state word after them
    bool monitorRuns;
};

// Each case scripts readings, one per 2-second period at level 7, and checks the state word just
// before and at the last reading.
TEST_F(DriverSim, HealthMonitorOnTheVirtualClock)
{
    // Fifteen consecutive over-limit readings set HEALTH_FAULT and drop the level to 0. The case
    // with an in-limit reading between two runs of 14 shows that the count must restart. A failed
    // reading drops the level without a fault.
    const HealthCase cases[] = {
        {"15 over: fault, off", std::string(15, 'o'), VORLIK_STATE_HEALTH_FAULT | kStartedD0, true},
        {"14 over: still on", std::string(14, 'o'), Word(7, kStartedD0), true},
        {"14 over, 1 in, 14 over: on", std::string(14, 'o') + "i" + std::string(14, 'o'), Word(7, kStartedD0), true},
        {"failed reading: off at once, no fault", "f", kStartedD0, true},
        {"in limits: on", "iii", Word(7, kStartedD0), true},
    };
    for (const HealthCase &c : cases) {
        SCOPED_TRACE(c.name);
        AddAndStart();
        OpenHandle();
        TbReading script[64];
        for (size_t i = 0; i < c.readings.size(); ++i)
            script[i] = c.readings[i] == 'o' ? TbOverLimit : c.readings[i] == 'f' ? TbReadFails : TbInLimit;
        ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
        TbScriptReadings(script, static_cast<unsigned>(c.readings.size()));

        // One period short of the last reading nothing has been decided yet.
        SimAdvanceClock(2000 * static_cast<ULONG>(c.readings.size()) - 1000);
        EXPECT_EQ(TbReadingsTaken(), c.readings.size() - 1);
        EXPECT_EQ(StateWord(), Word(7, kStartedD0));
        SimAdvanceClock(1000);
        EXPECT_EQ(TbReadingsTaken(), c.readings.size());
        EXPECT_EQ(StateWord(), c.word);
        // The thread is still alive at level 0 while the handle stays open.
        EXPECT_EQ(SimLiveSystemThreads(), c.monitorRuns ? 1u : 0u);

        // At level 0 the monitor reads nothing more.
        if ((c.word & VORLIK_STATE_POWER_LEVEL) == 0) {
            unsigned taken = TbReadingsTaken();
            // Five more periods pass without a reading.
            SimAdvanceClock(10000);
            EXPECT_EQ(TbReadingsTaken(), taken);
        }
        Close();
        Remove();
        ExpectBalanced();
    }
}

TEST_F(DriverSim, NonZeroLevelClearsTheHealthFaultAndWakesTheWaiter)
{
    AddAndStart();
    OpenHandle();
    TbReading over = TbOverLimit;
    TbScriptReadings(&over, 1);
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    SimRequest *waiter = BeginWait(Word(7, kStartedD0));
    // Fifteen periods pass, enough for the fault to be raised.
    SimAdvanceClock(30000);
    ASSERT_TRUE(SimRequestWait(waiter, 5000));
    EXPECT_TRUE(waitOut & VORLIK_STATE_HEALTH_FAULT);
    SimRequestFree(waiter);
    EXPECT_EQ(StateWord(), VORLIK_STATE_HEALTH_FAULT | kStartedD0);

    TbReading fine = TbInLimit;
    TbScriptReadings(&fine, 1);
    // Setting a non-zero level clears HEALTH_FAULT.
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(7));
    EXPECT_EQ(StateWord(), Word(7, kStartedD0));
    ASSERT_STATUS(STATUS_SUCCESS, SetPower(0));
    SimRunUntilIdle();
    EXPECT_EQ(SimLiveSystemThreads(), 0u) << "level 0 ends the monitor";
}

// ---- allocation failures --------------------------------------------------------------------

// A whole receiver life; every step may fail, the way the PnP manager and a client react.
static void Lifecycle(PDRIVER_OBJECT driver)
{
    static const GUID guid = {VORLIK_INTERFACE_GUID_DATA};
    SimDeviceNode *n = SimCreateNode(kUsbIds);
    // A failed add leaves only the node to delete.
    if (!NT_SUCCESS(SimAddDevice(n, driver))) {
        SimDeleteNode(n);
        return;
    }
    if (NT_SUCCESS(SimPnp(n, IRP_MN_START_DEVICE, nullptr))) {
        WCHAR path[256];
        SimHandle *h = nullptr;
        if (SimGetInterface(&guid, 0, path, 256) && NT_SUCCESS(SimCreateFile(path, &h))) {
            UCHAR level = 7;
            ULONG word = 0, out = 0;
            // Every result is ignored: under an injected failure any step may fail, and the steps
            // after it must still be harmless.
            SimIoctl(h, IOCTL_VORLIK_SET_POWER, &level, 1, nullptr, 0, nullptr);
            SimIoctl(h, IOCTL_VORLIK_LOCK_PAGEABLE, nullptr, 0, nullptr, 0, nullptr);
            SimIoctl(h, IOCTL_VORLIK_WAIT_STATE, nullptr, 0, &word, 4, nullptr);
            // A waiter left pending across sleep, wake and close; the close's cleanup ends it
            // before it is freed.
            SimRequest *waiter = SimIoctlBegin(h, IOCTL_VORLIK_WAIT_STATE, &word, 4, &out, 4, nullptr, nullptr);
            // Two health periods pass.
            SimAdvanceClock(4000);
            SimSetSystemPower(n, PowerSystemSleeping3);
            SimSetSystemPower(n, PowerSystemWorking);
            SimIoctl(h, IOCTL_VORLIK_SET_POWER, &level, 1, nullptr, 0, nullptr);
            SimCloseHandle(h);
            SimRequestFree(waiter);
            SimRunUntilIdle();
        }
        // Queried only for a started device, as the PnP manager does.
        SimPnp(n, IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
    }
    // REMOVE is sent whether or not start or the query succeeded.
    SimPnp(n, IRP_MN_REMOVE_DEVICE, nullptr);
    SimDeleteNode(n);
}

TEST_F(DriverSim, AllocationFailureAtEachStepNeitherCrashesNorLeaks)
{
    SimFailAllocation(0);
    Lifecycle(driver);
    // A run without failures counts the allocations a whole life makes.
    ULONG calls = SimAllocationCalls();
    ASSERT_GT(calls, 5u);
    // Fails allocation number nth of each run. calls+1 lies past the last allocation, so the final
    // pass runs without a failure.
    for (ULONG nth = 1; nth <= calls + 1; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        TbReset();
        SimFailAllocation(nth);
        Lifecycle(driver);
        SimRunUntilIdle();
        SimFailAllocation(0);
        ExpectBalanced();
        // Stops at the first failing step, so its messages are not buried under later ones.
        if (HasFailure()) break;
    }
}

}  // namespace
