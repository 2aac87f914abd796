// The bus-less back end the driver image carries for PCI Express until its back end lands: the generic
// layer over it on the simulated kernel.
#include <gtest/gtest.h>

#include <cstring>

#include "simcontrol.h"
#include "vorlik_driver.h"

namespace {

// Takes each hardware-ID case through add, start, open, the common control codes, surprise removal
// and remove. Then it unloads and checks that no fault, pool, device or system thread is left.
TEST(BusPending, StartsOpensAnswersCommonCodesAndRefusesPower)
{
    static const GUID guid = {VORLIK_INTERFACE_GUID_DATA};
    struct {
        const WCHAR *ids;
        UCHAR busType;
        USHORT vendor;
    } cases[] = {{L"PCI\\VEN_1E4D&DEV_0502\0", VORLIK_BUS_PCIE, VORLIK_PCI_VENDOR_ID}};
    PDRIVER_OBJECT driver = SimLoadDriver(DriverEntry);
    for (auto &c : cases) {
        SimDeviceNode *node = SimCreateNode(c.ids);
        ASSERT_EQ(SimAddDevice(node, driver), STATUS_SUCCESS);
        ASSERT_EQ(SimPnp(node, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
        WCHAR path[256];
        ASSERT_TRUE(SimGetInterface(&guid, 0, path, 256));
        SimHandle *handle = nullptr;
        ASSERT_EQ(SimCreateFile(path, &handle), STATUS_SUCCESS);

        VORLIK_DRIVER_INFO info;
        memset(&info, 0, sizeof info);
        EXPECT_EQ(SimIoctl(handle, IOCTL_VORLIK_GET_INFO, nullptr, 0, &info, sizeof info, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(info.BusType, c.busType);
        EXPECT_EQ(info.VendorId, c.vendor);
        ULONG word = 0;
        EXPECT_EQ(SimIoctl(handle, IOCTL_VORLIK_WAIT_STATE, nullptr, 0, &word, 4, nullptr), STATUS_SUCCESS);
        // Without an input word the wait returns at once with the current word: started, in D0,
        // level 0.
        EXPECT_EQ(word, VORLIK_STATE_STARTED | VORLIK_STATE_D0);
        UCHAR level = 1;
        // The bus-less back end refuses power levels.
        EXPECT_EQ(SimIoctl(handle, IOCTL_VORLIK_SET_POWER, &level, 1, nullptr, 0, nullptr), STATUS_NOT_SUPPORTED);

        SimCloseHandle(handle);
        // Lets queued work from the close finish before PnP removal.
        SimRunUntilIdle();
        // Surprise removal comes first, so REMOVE arrives without a query, as for an unplugged
        // device.
        EXPECT_EQ(SimPnp(node, IRP_MN_SURPRISE_REMOVAL, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(SimPnp(node, IRP_MN_REMOVE_DEVICE, nullptr), STATUS_SUCCESS);
        SimDeleteNode(node);
    }
    SimUnloadDriver(driver);
    // Drains work left by the unload before the leak checks.
    SimRunUntilIdle();
    EXPECT_EQ(SimTakeFaults(nullptr, 0), 0u);
    EXPECT_EQ(SimPoolOutstandingAll(), 0u);
    EXPECT_EQ(SimLiveDevices(), 0u);
    EXPECT_EQ(SimLiveSystemThreads(), 0u);
}

}  // namespace
