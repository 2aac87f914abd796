// What the driver test programs share: status codes shown as text in failure messages, and the
// base of their fixtures, the driver loaded on the simulated kernel with a handle to the
// receiver's interface and the balance every test ends with.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "simcontrol.h"
#include "vorlik_driver.h"

const GUID kInterface = {VORLIK_INTERFACE_GUID_DATA};

inline std::string Hex(NTSTATUS s)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(s)));
    return text;
}
#define EXPECT_STATUS(expected, actual) EXPECT_EQ(Hex(expected), Hex(actual))
#define ASSERT_STATUS(expected, actual) ASSERT_EQ(Hex(expected), Hex(actual))

class DriverFixture : public ::testing::Test {
protected:
    PDRIVER_OBJECT driver = nullptr;
    SimHandle *handle = nullptr;

    void SetUp() override
    {
        SimFailAllocation(0);
        SimTakeFaults(nullptr, 0);
        driver = SimLoadDriver(DriverEntry);
        ASSERT_NE(driver, nullptr);
    }

    // Unloads the driver; then nothing of it may be left in the simulated kernel.
    void Unload()
    {
        SimUnloadDriver(driver);
        SimRunUntilIdle();
        ExpectNothingLeft();
    }

    static void ExpectNothingLeft()
    {
        char fault[256];
        EXPECT_EQ(SimTakeFaults(fault, sizeof fault), 0u) << fault;
        EXPECT_EQ(SimPoolOutstandingAll(), 0u);
        EXPECT_EQ(SimLiveIrps(), 0u);
        EXPECT_EQ(SimLiveDevices(), 0u);
        EXPECT_EQ(SimRemoveLockHolds(), 0u);
        EXPECT_EQ(SimLiveSystemThreads(), 0u);
    }

    static PFDO_EXTENSION ExtOf(SimDeviceNode *node)
    {
        return static_cast<PFDO_EXTENSION>(SimNodeTop(node)->DeviceExtension);
    }

    // A handle to the receiver's interface, STATUS_NO_SUCH_DEVICE while none is enabled.
    NTSTATUS Open(SimHandle **h)
    {
        WCHAR path[256];
        *h = nullptr;
        if (!SimGetInterface(&kInterface, 0, path, 256)) return STATUS_NO_SUCH_DEVICE;
        return SimCreateFile(path, h);
    }

    void OpenHandle() { ASSERT_STATUS(STATUS_SUCCESS, Open(&handle)); }

    void Close()
    {
        SimCloseHandle(handle);
        handle = nullptr;
        SimRunUntilIdle();
    }

    // Removal as the PnP manager does it for an attached device: a started one is asked first.
    void RemoveAttached(SimDeviceNode *node)
    {
        if (!SimNodeTop(node)) return;
        if (ExtOf(node)->PnpState == PnpStateStarted) {
            EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr));
        }
        EXPECT_STATUS(STATUS_SUCCESS, SimPnp(node, IRP_MN_REMOVE_DEVICE, nullptr));
    }

    NTSTATUS Ioctl(ULONG code, const void *in, ULONG inLength, void *out = nullptr, ULONG outLength = 0,
                   ULONG_PTR *information = nullptr)
    {
        return SimIoctl(handle, code, in, inLength, out, outLength, information);
    }

    NTSTATUS SetPower(UCHAR level, SimHandle *h = nullptr)
    {
        return SimIoctl(h ? h : handle, IOCTL_VORLIK_SET_POWER, &level, 1, nullptr, 0, nullptr);
    }
};
