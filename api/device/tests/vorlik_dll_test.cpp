// Binds VORLIKAPI.dll exactly as the application does: LoadLibraryA by file name,
// GetProcAddress("CreateInstance"), then the receiver interface by id.
#include "device/vorlik_api.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Each test loads the DLL by file name and resolves CreateInstance; TearDown frees the module only
// if loading succeeded.
class dll_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = LoadLibraryA("VORLIKAPI.dll");
        ASSERT_NE(nullptr, module) << "error " << GetLastError();
        // GetProcAddress returns a generic function pointer, cast through void* to the typed
        // CreateInstance pointer.
        create = reinterpret_cast<VORLIK_CREATE_INSTANCE>(
            reinterpret_cast<void*>(GetProcAddress(module, "CreateInstance")));
        ASSERT_NE(nullptr, create);
    }
    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }

    HMODULE module = nullptr;
    VORLIK_CREATE_INSTANCE create = nullptr;
};

TEST_F(dll_test, create_instance_refuses_bad_arguments)
{
    EXPECT_FALSE(create(VORLIK_ID_DEVICE, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // result starts as its own address so the test can see an unknown id leaves it unwritten.
    void* result = &result;
    EXPECT_FALSE(create(0x42, &result));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(static_cast<void*>(&result), result);
}

TEST_F(dll_test, simulated_receiver_powers_and_streams_through_the_loaded_library)
{
    void* result = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, &result));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    auto* device = static_cast<IVORLIKDevice*>(result);

    UINT64 version = 0;
    ASSERT_TRUE(device->GetVersion(&version));
    EXPECT_EQ(0x0001000000020043u, version);
    ASSERT_TRUE(device->Open(nullptr));
    VORLIK_DEVICE_INFO info;
    ASSERT_TRUE(device->GetDeviceInfo(&info));
    // The serial number carries two trailing spaces.
    EXPECT_EQ(0, std::strcmp(info.SerialNumber, "DEMO  "));

    ASSERT_TRUE(device->SetPower(TRUE));
    VORLIK_DEVICE_STATE state{};
    // Polls every 10 ms, up to 6000 times (about a minute), until the simulated receiver reports
    // transferred bytes.
    for (int i = 0; i < 6000 && state.BytesTransferred == 0; ++i) {
        Sleep(10);
        ASSERT_TRUE(device->GetDeviceState(&state));
    }
    EXPECT_GT(state.BytesTransferred, 0u);
    ASSERT_TRUE(device->SetPower(FALSE));
    ASSERT_TRUE(device->Close());
    EXPECT_TRUE(device->Release());
}

}  // namespace
