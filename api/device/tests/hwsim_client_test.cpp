// A client that knows only the public header binds the simulated-hardware build of the library
// as the application binds the real one, and drives the simulated USB receiver through it.
#include "device/vorlik_api.h"

#include <gtest/gtest.h>

namespace {

TEST(hwsim_client, opens_powers_and_reads_the_simulated_receiver)
{
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
    HMODULE module = LoadLibraryA("hwsim\\VORLIKAPI.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = reinterpret_cast<VORLIK_CREATE_INSTANCE>(reinterpret_cast<void*>(GetProcAddress(module, "CreateInstance")));
    ASSERT_NE(create, nullptr);
    IVORLIKDevice* device = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&device)));

    ASSERT_TRUE(device->Open(reinterpret_cast<const char*>(-1))) << GetLastError();
    VORLIK_DEVICE_INFO info;
    ASSERT_TRUE(device->GetDeviceInfo(&info));
    EXPECT_STREQ(info.SerialNumber, "25A11001");
    EXPECT_EQ(info.BusType, VORLIK_BUS_USB3);
    EXPECT_EQ(info.FirmwareVersion[0], 0x0105);
    BOOL connected = FALSE;
    for (int i = 0; i < 100 && !connected; ++i) {
        ASSERT_TRUE(device->IsDeviceConnected(&connected));
        if (!connected)
            Sleep(10);
    }
    EXPECT_TRUE(connected);

    // A second client cannot take the receiver while it is open.
    IVORLIKDevice* other = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&other)));
    EXPECT_FALSE(other->Open(reinterpret_cast<const char*>(-1)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    other->Release();

    ASSERT_TRUE(device->SetPower(TRUE)) << GetLastError();
    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(device->GetDeviceState(&state));
    EXPECT_EQ(state.Temperature[0], 36);
    EXPECT_EQ(state.Temperature[1], 41);
    EXPECT_EQ(state.Temperature[2], 38);
    EXPECT_EQ(state.Flags, 0u);
    EXPECT_GT(state.BytesTransferred, 2632660u) << "the FPGA image went to the receiver";
    ASSERT_TRUE(device->SetPower(FALSE));
    ASSERT_TRUE(device->Close());
    device->Release();
    FreeLibrary(module);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
}

}  // namespace
