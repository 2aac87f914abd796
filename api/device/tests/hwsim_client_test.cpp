// A client that knows only the public header binds the simulated-hardware build of the library
// as the application binds the real one, and drives the simulated USB receiver through it.
#include "device/vorlik_capi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

    // The enumerator and the flat list name the same receiver.
    IVORLIKDeviceEnumerator* enumerator = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE_ENUMERATOR, reinterpret_cast<void**>(&enumerator)));
    ASSERT_EQ(enumerator->GetCount(), 1u);
    VORLIK_DEVICE_INFO listed = {};
    ASSERT_TRUE(enumerator->GetDeviceInfo(0, &listed));
    EXPECT_FALSE(enumerator->GetDeviceInfo(1, &listed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    enumerator->Release();
    EXPECT_STREQ(listed.SerialNumber, "25A11001");
    EXPECT_EQ(listed.BusType, VORLIK_BUS_USB3);
    EXPECT_EQ(listed.ChannelCount, 32u);
    EXPECT_EQ(std::vector<UINT16>(listed.FirmwareVersion, listed.FirmwareVersion + 3),
              (std::vector<UINT16>{0x0105, 0x0203, 0x0007}));
    EXPECT_EQ(std::string(listed.DevicePath, 4), "\\\\?\\");
    auto get_list = reinterpret_cast<decltype(&GetDeviceList)>(reinterpret_cast<void*>(GetProcAddress(module, "GetDeviceList")));
    auto free_list = reinterpret_cast<decltype(&FreeDeviceList)>(reinterpret_cast<void*>(GetProcAddress(module, "FreeDeviceList")));
    VORLIK_DEVICE_INFO* list = nullptr;
    UINT32 count = 0;
    ASSERT_TRUE(get_list(&list, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(0, memcmp(list, &listed, sizeof listed));
    free_list(list);

    // Opened by its serial number in lower case.
    ASSERT_TRUE(device->Open("25a11001")) << GetLastError();
    VORLIK_DEVICE_INFO info;
    ASSERT_TRUE(device->GetDeviceInfo(&info));
    EXPECT_STREQ(info.SerialNumber, "25A11001");
    EXPECT_STREQ(info.DevicePath, listed.DevicePath);
    EXPECT_EQ(info.BusType, VORLIK_BUS_USB3);
    EXPECT_EQ(info.FirmwareVersion[0], 0x0105);
    BOOL connected = FALSE;
    for (int i = 0; i < 100 && !connected; ++i) {
        ASSERT_TRUE(device->IsDeviceConnected(&connected));
        if (!connected)
            Sleep(10);
    }
    EXPECT_TRUE(connected);

    // A second client cannot take the receiver while it is open: it is not even listed.
    IVORLIKDevice* other = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&other)));
    EXPECT_FALSE(other->Open(reinterpret_cast<const char*>(-1)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(other->Open(info.DevicePath));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    other->Release();
    // The open receiver is not listed while this handle holds it.
    ASSERT_TRUE(create(VORLIK_ID_DEVICE_ENUMERATOR, reinterpret_cast<void**>(&enumerator)));
    EXPECT_EQ(enumerator->GetCount(), 0u);
    enumerator->Release();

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
