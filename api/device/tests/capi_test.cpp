// The flat C exports of VORLIKAPI.dll, called through its import library as a C client would:
// the export table, handles, the argument checks of every export, and the C callbacks with
// their user pointer, including exports called from inside a callback.
#include "device/vorlik_capi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Handles start here: the tests expect the first OpenDevice to return 2048 and, with at most 64
// open at once, never a number past 2048 + 63 = 2111.
constexpr UINT32 first_handle = 2048;
// What OpenDevice returns on failure; the fixture and the handles class treat it as no handle at
// all.
constexpr UINT32 bad = VORLIK_INVALID_HANDLE;

// The test links the DLL through its import library, so it is already loaded and GetModuleHandleA
// finds it without adding a reference; no FreeLibrary is needed.
HMODULE library() { return GetModuleHandleA("VORLIKAPI.dll"); }

VORLIK_GET_VERSION get_version()
{
    // Resolves GetVersion by name through GetProcAddress, the way a client that loads the DLL at
    // run time reaches it.
    return reinterpret_cast<VORLIK_GET_VERSION>(
        reinterpret_cast<void*>(GetProcAddress(library(), "GetVersion")));
}

// The names in the DLL's export directory, read from the loaded image.
std::set<std::string> exported_names(HMODULE module)
{
    // Works on the mapped image, so each relative virtual address in the headers below becomes a
    // pointer by adding it to the module base.
    auto* base = reinterpret_cast<const BYTE*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // e_lfanew holds the offset of the NT headers from the start of the image.
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    // AddressOfNames points at NumberOfNames RVAs, each naming one exported function as a
    // NUL-terminated string; exports reachable by ordinal only have no entry here.
    auto* names = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    // A set, so the comparison below ignores order and rejects nothing for the table's own sort.
    std::set<std::string> result;
    for (DWORD i = 0; i < directory->NumberOfNames; ++i)
        result.insert(reinterpret_cast<const char*>(base + names[i]));
    return result;
}

TEST(capi_exports, exactly_the_flat_functions_and_create_instance_undecorated)
{
    // The sets compare equal only when no name is missing and none is extra; the names are
    // undecorated, so an export left with a decorated name would fail the comparison.
    const std::set<std::string> expected = {
        "CreateInstance", "GetDeviceList", "FreeDeviceList", "OpenDevice", "CloseDevice",
        "SetCallbacks", "GetVersion", "IsDeviceConnected", "GetDeviceInfo", "SetPower",
        "GetPower", "GetDeviceState", "SetLED", "GetLED", "SetBuiltInTest", "GetBuiltInTest",
        "SetAttenuator", "GetAttenuator", "SetPreamplifier", "GetPreamplifier",
        "SetADCNoiseBlanker", "GetADCNoiseBlanker", "SetADCNoiseBlankerThreshold",
        "GetADCNoiseBlankerThreshold", "CreateDDC", "DeleteDDC", "StartDDC", "StopDDC",
        "SetChannel", "GetChannel", "GetChannelFrequency", "GetSignalLevel", "StartAudio",
        "StopAudio", "SetAudioFilter", "GetAudioFilter", "SetAudioFilterParams",
        "GetAudioFilterParams", "SetAudioFilterLength", "GetAudioFilterLength", "SetAudioGain",
        "GetAudioGain", "SetVolume", "GetVolume", "SetMute", "GetMute", "SetBandwidth",
        "GetBandwidth", "StartChannelActivity", "StopChannelActivity", "GetSpectrumCompensation",
        "SetAudioSampleRate", "GetAudioSampleRate"};
    // Guards the list itself: a name typed twice would shrink the set below 53.
    ASSERT_EQ(53u, expected.size());
    ASSERT_NE(nullptr, library());
    EXPECT_EQ(expected, exported_names(library()));
    // Each name must also resolve through GetProcAddress, not merely appear in the name table.
    for (const std::string& name : expected)
        EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(library(), name.c_str()))) << name;
}

TEST(capi_exports, handle_free_functions)
{
    UINT64 version = 0;
    // Success must also clear the last error, not only return TRUE.
    ASSERT_TRUE(get_version()(&version));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    EXPECT_EQ(0x0001000000020043u, version);
    // A null output pointer is refused with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(get_version()(nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());

    VORLIK_DEVICE_INFO* list = nullptr;
    UINT32 count = 0;
    // Both output pointers are required; either one null is refused.
    EXPECT_FALSE(GetDeviceList(nullptr, &count));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(GetDeviceList(&list, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());

    // No receiver on this machine: an empty list is a success.
    list = reinterpret_cast<VORLIK_DEVICE_INFO*>(&count);
    // list and count start as junk (a non-null pointer and 7), so the checks below prove
    // GetDeviceList overwrote both rather than leaving them.
    count = 7;
    ASSERT_TRUE(GetDeviceList(&list, &count));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(0u, count);

    // A distinctive value set before the call shows that FreeDeviceList(nullptr) returns without
    // touching the last error.
    SetLastError(1234);
    FreeDeviceList(nullptr);
    EXPECT_EQ(1234u, GetLastError()) << "FreeDeviceList leaves the last error alone";
}

// Closes every handle a test opened, whatever way it ends.
class handles {
public:
    // Runs when the test ends, even after a failed ASSERT returns early, so handles never pile up
    // across tests toward the 64-handle limit.
    ~handles()
    {
        for (UINT32 h : open)
            CloseDevice(h);
    }
    // OpenDevice(nullptr) opens the simulated demo receiver; only a successful handle is recorded,
    // so bad is never passed to CloseDevice.
    UINT32 open_demo()
    {
        UINT32 h = OpenDevice(nullptr);
        if (h != bad)
            open.push_back(h);
        return h;
    }
    bool close(UINT32 h)
    {
        // Forgets the handle before closing it, whatever CloseDevice returns, so the destructor
        // never closes it a second time.
        open.erase(std::remove(open.begin(), open.end(), h), open.end());
        return CloseDevice(h) != FALSE;
    }
    // Public so a test can adopt a handle opened on another thread, as the deadlock test does.
    std::vector<UINT32> open;
};

TEST(capi_handles, numbered_from_2048_lowest_free_first)
{
    handles h;
    UINT32 a = h.open_demo();
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    UINT32 b = h.open_demo();
    EXPECT_EQ(first_handle, a);
    EXPECT_EQ(first_handle + 1, b);
    // With 2049 still open, closing 2048 must make the next open reuse 2048 rather than take 2050.
    ASSERT_TRUE(h.close(a));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    EXPECT_EQ(first_handle, h.open_demo());
}

TEST(capi_handles, sixty_four_at_most_and_failed_opens_free_their_reservation)
{
    handles h;
    // Takes 2048 through 2110, 63 handles, leaving exactly one slot free for the failed-open check
    // below.
    for (UINT32 i = 0; i < 63; ++i)
        ASSERT_EQ(first_handle + i, h.open_demo());

    // A failed open reports the interface's own error and gives its reservation back.
    IVORLIKDevice* device = nullptr;
    // Opens the interface directly to learn the error a failed Open sets, so the flat OpenDevice
    // can be held to the same code.
    ASSERT_TRUE(CreateInstance(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&device)));
    ASSERT_FALSE(device->Open("NOSUCH01"));
    // Read before Release, which could overwrite the last error.
    DWORD open_error = GetLastError();
    device->Release();
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), open_error) << "no receiver has that serial number";
    // With 63 handles taken, OpenDevice reserves the last slot, fails, and must give it back; the
    // next open proves the slot is free again.
    EXPECT_EQ(bad, OpenDevice("NOSUCH01"));
    EXPECT_EQ(open_error, GetLastError());

    // 2111 is the 64th handle; a 65th open must fail with ERROR_TOO_MANY_OPEN_FILES.
    EXPECT_EQ(first_handle + 63, h.open_demo());
    EXPECT_EQ(bad, h.open_demo());
    EXPECT_EQ(DWORD(ERROR_TOO_MANY_OPEN_FILES), GetLastError());
    // Closing one in the middle, 2048 + 17 = 2065, frees that number, and lowest-free-first hands
    // it out again.
    ASSERT_TRUE(h.close(first_handle + 17));
    EXPECT_EQ(first_handle + 17, h.open_demo());
}

// Every export that takes a handle, called with harmless arguments.
struct handle_call {
    const char* name;
    std::function<BOOL(UINT32)> call;
};

std::vector<handle_call> every_handle_export()
{
    // Function-local statics give the captureless lambdas storage that outlives this function;
    // with the invalid handles used below nothing is expected to be written to them.
    static VORLIK_DEVICE_INFO info;
    static VORLIK_DEVICE_STATE state;
    static BOOL flag;
    static UINT32 u32, u32b;
    static UINT16 u16;
    static INT32 i32, i32b;
    static float f, g;
    static double d;
    static BYTE byte;
    // 48 entries: the 53 exports minus the five that take no handle (CreateInstance,
    // GetDeviceList, FreeDeviceList, OpenDevice and GetVersion).
    return {
        {"CloseDevice", [](UINT32 h) { return CloseDevice(h); }},
        {"SetCallbacks", [](UINT32 h) { return SetCallbacks(h, nullptr, nullptr); }},
        {"IsDeviceConnected", [](UINT32 h) { return IsDeviceConnected(h, &flag); }},
        {"GetDeviceInfo", [](UINT32 h) { return GetDeviceInfo(h, &info); }},
        {"SetPower", [](UINT32 h) { return SetPower(h, FALSE); }},
        {"GetPower", [](UINT32 h) { return GetPower(h, &flag); }},
        {"GetDeviceState", [](UINT32 h) { return GetDeviceState(h, &state); }},
        {"SetLED", [](UINT32 h) { return SetLED(h, 0); }},
        {"GetLED", [](UINT32 h) { return GetLED(h, &u32); }},
        {"SetBuiltInTest", [](UINT32 h) { return SetBuiltInTest(h, FALSE); }},
        {"GetBuiltInTest", [](UINT32 h) { return GetBuiltInTest(h, &flag); }},
        {"SetAttenuator", [](UINT32 h) { return SetAttenuator(h, 0); }},
        {"GetAttenuator", [](UINT32 h) { return GetAttenuator(h, &u32); }},
        {"SetPreamplifier", [](UINT32 h) { return SetPreamplifier(h, FALSE); }},
        {"GetPreamplifier", [](UINT32 h) { return GetPreamplifier(h, &flag); }},
        {"SetADCNoiseBlanker", [](UINT32 h) { return SetADCNoiseBlanker(h, FALSE); }},
        {"GetADCNoiseBlanker", [](UINT32 h) { return GetADCNoiseBlanker(h, &flag); }},
        {"SetADCNoiseBlankerThreshold", [](UINT32 h) { return SetADCNoiseBlankerThreshold(h, 100); }},
        {"GetADCNoiseBlankerThreshold", [](UINT32 h) { return GetADCNoiseBlankerThreshold(h, &u16); }},
        {"CreateDDC", [](UINT32 h) { return CreateDDC(h, &u32); }},
        {"DeleteDDC", [](UINT32 h) { return DeleteDDC(h, 0); }},
        {"StartDDC", [](UINT32 h) { return StartDDC(h, 0, 64); }},
        {"StopDDC", [](UINT32 h) { return StopDDC(h, 0); }},
        {"SetChannel", [](UINT32 h) { return SetChannel(h, 0, 32); }},
        {"GetChannel", [](UINT32 h) { return GetChannel(h, 0, &u32, &u32b); }},
        {"GetChannelFrequency", [](UINT32 h) { return GetChannelFrequency(h, 32, &u32); }},
        {"GetSignalLevel", [](UINT32 h) { return GetSignalLevel(h, 0, &f, &g); }},
        {"StartAudio", [](UINT32 h) { return StartAudio(h, 0, 64); }},
        {"StopAudio", [](UINT32 h) { return StopAudio(h, 0); }},
        {"SetAudioFilter", [](UINT32 h) { return SetAudioFilter(h, 0, TRUE); }},
        {"GetAudioFilter", [](UINT32 h) { return GetAudioFilter(h, 0, &flag); }},
        {"SetAudioFilterParams", [](UINT32 h) { return SetAudioFilterParams(h, 0, 300, 3000, 0.0); }},
        {"GetAudioFilterParams", [](UINT32 h) { return GetAudioFilterParams(h, 0, &i32, &i32b, &d); }},
        {"SetAudioFilterLength", [](UINT32 h) { return SetAudioFilterLength(h, 0, 256); }},
        {"GetAudioFilterLength", [](UINT32 h) { return GetAudioFilterLength(h, 0, &u32); }},
        {"SetAudioGain", [](UINT32 h) { return SetAudioGain(h, 0, 1.0); }},
        {"GetAudioGain", [](UINT32 h) { return GetAudioGain(h, 0, &d); }},
        {"SetVolume", [](UINT32 h) { return SetVolume(h, 0, 10); }},
        {"GetVolume", [](UINT32 h) { return GetVolume(h, 0, &byte); }},
        {"SetMute", [](UINT32 h) { return SetMute(h, 0, TRUE); }},
        {"GetMute", [](UINT32 h) { return GetMute(h, 0, &flag); }},
        {"SetBandwidth", [](UINT32 h) { return SetBandwidth(h, 200000); }},
        {"GetBandwidth", [](UINT32 h) { return GetBandwidth(h, &i32); }},
        {"StartChannelActivity", [](UINT32 h) { return StartChannelActivity(h, 100); }},
        {"StopChannelActivity", [](UINT32 h) { return StopChannelActivity(h); }},
        {"GetSpectrumCompensation", [](UINT32 h) { return GetSpectrumCompensation(h, 32, &f); }},
        {"SetAudioSampleRate", [](UINT32 h) { return SetAudioSampleRate(h, 1); }},
        {"GetAudioSampleRate", [](UINT32 h) { return GetAudioSampleRate(h, &u32, &u32b); }},
    };
}

TEST(capi_handles, every_handle_export_refuses_handles_that_name_no_receiver)
{
    handles h;
    UINT32 closed = h.open_demo();
    // 2048 is opened and then closed, so it becomes a handle that was once valid.
    ASSERT_TRUE(h.close(closed));
    UINT32 open = h.open_demo();   // an open neighbour must not answer for the others
    // Reopening yields 2048 again, so the list below can name its neighbours by offset from it.
    ASSERT_EQ(first_handle, open);
    // Each is invalid a different way: 0 and 2047 lie below the range, 2049 and 2111 are in range
    // but unopened, 2112 is one past the 64 slots, and 0xFFFFFFFF is the largest value.
    const UINT32 invalid[] = {0, first_handle - 1, first_handle + 1, first_handle + 64,
                              first_handle + 63, 0xFFFFFFFF};
    std::vector<handle_call> calls = every_handle_export();
    ASSERT_EQ(48u, calls.size());
    for (const handle_call& c : calls) {
        for (UINT32 handle : invalid) {
            // Clearing the error first makes the ERROR_INVALID_HANDLE check prove that the export
            // itself set it.
            SetLastError(ERROR_SUCCESS);
            EXPECT_FALSE(c.call(handle)) << c.name << " " << handle;
            EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError()) << c.name << " " << handle;
        }
    }
    // on starts TRUE, so reading FALSE proves GetPower wrote it and that the open handle still
    // answers with its receiver off.
    BOOL on = TRUE;
    EXPECT_TRUE(GetPower(open, &on));
    EXPECT_FALSE(on);
}

// Each test gets a freshly opened demo handle, which the handles member closes when the test ends.
class capi_demo : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = opened.open_demo();
        ASSERT_NE(bad, handle) << GetLastError();
    }
    // A DDC on the powered demo receiver, tuned to channel 32.
    bool make_ddc(UINT32* ddc)
    {
        // Power comes first, then the DDC and its channel; each step stops at its first failure,
        // leaving that step's last error for the caller's message.
        if (!SetPower(handle, TRUE))
            return false;
        if (!CreateDDC(handle, ddc))
            return false;
        return SetChannel(handle, *ddc, 32) != FALSE;
    }

    handles opened;
    UINT32 handle = bad;
};

struct argument_case {
    const char* what;
    std::function<BOOL(UINT32)> call;
    // The exact last error the call must leave behind when it fails.
    DWORD error;
};

TEST_F(capi_demo, argument_checks_reach_the_caller_unchanged)
{
    VORLIK_DEVICE_INFO info;
    UINT32 u32;
    float f;
    // Each case must fail with exactly its own error; none of these DDC numbers names a DDC
    // created on this fresh handle, and channels 0 and 100 are refused as arguments.
    const argument_case cases[] = {
        {"GetDeviceInfo null", [](UINT32 h) { return GetDeviceInfo(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"IsDeviceConnected null", [](UINT32 h) { return IsDeviceConnected(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetPower null", [](UINT32 h) { return GetPower(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetDeviceState null", [](UINT32 h) { return GetDeviceState(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetLED null", [](UINT32 h) { return GetLED(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetBuiltInTest null", [](UINT32 h) { return GetBuiltInTest(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetAttenuator null", [](UINT32 h) { return GetAttenuator(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetPreamplifier null", [](UINT32 h) { return GetPreamplifier(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetADCNoiseBlanker null", [](UINT32 h) { return GetADCNoiseBlanker(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetADCNoiseBlankerThreshold null", [](UINT32 h) { return GetADCNoiseBlankerThreshold(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetBandwidth null", [](UINT32 h) { return GetBandwidth(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"CreateDDC null", [](UINT32 h) { return CreateDDC(h, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetChannelFrequency null", [](UINT32 h) { return GetChannelFrequency(h, 32, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetChannelFrequency 0", [&](UINT32 h) { return GetChannelFrequency(h, 0, &u32); }, ERROR_INVALID_PARAMETER},
        {"GetChannelFrequency 100", [&](UINT32 h) { return GetChannelFrequency(h, 100, &u32); }, ERROR_INVALID_PARAMETER},
        {"GetSpectrumCompensation null", [](UINT32 h) { return GetSpectrumCompensation(h, 1, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetSpectrumCompensation 0", [&](UINT32 h) { return GetSpectrumCompensation(h, 0, &f); }, ERROR_INVALID_PARAMETER},
        {"GetSpectrumCompensation 100", [&](UINT32 h) { return GetSpectrumCompensation(h, 100, &f); }, ERROR_INVALID_PARAMETER},
        {"SetLED 3", [](UINT32 h) { return SetLED(h, 3); }, ERROR_INVALID_PARAMETER},
        {"SetLED 1 on the demo", [](UINT32 h) { return SetLED(h, 1); }, ERROR_NOT_SUPPORTED},
        {"SetAudioSampleRate 5", [](UINT32 h) { return SetAudioSampleRate(h, 5); }, ERROR_INVALID_PARAMETER},
        {"SetChannel channel 0", [](UINT32 h) { return SetChannel(h, 0, 0); }, ERROR_INVALID_PARAMETER},
        {"SetChannel channel 100", [](UINT32 h) { return SetChannel(h, 0, 100); }, ERROR_INVALID_PARAMETER},
        {"StartDDC DDC 32", [](UINT32 h) { return StartDDC(h, 32, 64); }, ERROR_INVALID_PARAMETER},
        {"StopDDC DDC 32", [](UINT32 h) { return StopDDC(h, 32); }, ERROR_INVALID_PARAMETER},
        {"DeleteDDC DDC 0 never made", [](UINT32 h) { return DeleteDDC(h, 0); }, ERROR_INVALID_PARAMETER},
        {"SetChannel DDC 32", [](UINT32 h) { return SetChannel(h, 32, 32); }, ERROR_INVALID_PARAMETER},
        {"GetChannel DDC 32", [&](UINT32 h) { return GetChannel(h, 32, &u32, &u32); }, ERROR_INVALID_PARAMETER},
        {"GetSignalLevel DDC 32", [&](UINT32 h) { return GetSignalLevel(h, 32, &f, &f); }, ERROR_INVALID_PARAMETER},
        {"StartAudio DDC 32", [](UINT32 h) { return StartAudio(h, 32, 64); }, ERROR_INVALID_PARAMETER},
        {"StopAudio DDC 31", [](UINT32 h) { return StopAudio(h, 31); }, ERROR_INVALID_PARAMETER},
        {"SetAudioGain DDC 32", [](UINT32 h) { return SetAudioGain(h, 32, 0.0); }, ERROR_INVALID_PARAMETER},
        {"SetVolume DDC 0xFFFFFFFF", [](UINT32 h) { return SetVolume(h, 0xFFFFFFFF, 1); }, ERROR_INVALID_PARAMETER},
        {"GetMute DDC 32", [](UINT32 h) { BOOL on; return GetMute(h, 32, &on); }, ERROR_INVALID_PARAMETER},
    };
    for (const argument_case& c : cases) {
        // Clearing first means a matching error can only have come from the call itself.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(c.call(handle)) << c.what;
        EXPECT_EQ(c.error, GetLastError()) << c.what;
    }
    // The refusals changed nothing.
    ASSERT_TRUE(GetDeviceInfo(handle, &info));
    // led starts at 9, so reading 0 proves GetLED wrote it and the refused SetLED 1 left the LED
    // off.
    UINT32 led = 9;
    ASSERT_TRUE(GetLED(handle, &led));
    EXPECT_EQ(0u, led);
}

TEST_F(capi_demo, ddc_argument_checks_reach_the_caller_unchanged)
{
    // 99 is a junk value, so a CreateDDC that succeeded without writing its output would show as a
    // wrong DDC.
    UINT32 ddc = 99;
    ASSERT_TRUE(make_ddc(&ddc)) << GetLastError();
    const UINT32 other = ddc + 1;   // never created
    // The lambdas copy ddc and other by value; StartAudio on a DDC that was made but never started
    // fails with ERROR_NOT_READY, not as a bad argument.
    const argument_case cases[] = {
        {"GetAudioFilter null", [=](UINT32 h) { return GetAudioFilter(h, ddc, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetAudioFilterLength null", [=](UINT32 h) { return GetAudioFilterLength(h, ddc, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetAudioGain null", [=](UINT32 h) { return GetAudioGain(h, ddc, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetVolume null", [=](UINT32 h) { return GetVolume(h, ddc, nullptr); }, ERROR_INVALID_PARAMETER},
        {"GetMute null", [=](UINT32 h) { return GetMute(h, ddc, nullptr); }, ERROR_INVALID_PARAMETER},
        {"StartAudio on a stopped DDC", [=](UINT32 h) { return StartAudio(h, ddc, 64); }, ERROR_NOT_READY},
        {"SetChannel on a DDC never made", [=](UINT32 h) { return SetChannel(h, other, 32); }, ERROR_INVALID_PARAMETER},
        {"GetVolume on a DDC never made", [=](UINT32 h) { BYTE v; return GetVolume(h, other, &v); }, ERROR_INVALID_PARAMETER},
    };
    for (const argument_case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(c.call(handle)) << c.what;
        EXPECT_EQ(c.error, GetLastError()) << c.what;
    }
    // Values reach the DDC named, and come back through the matching getter.
    ASSERT_TRUE(SetVolume(handle, ddc, 200));
    BYTE volume = 0;
    ASSERT_TRUE(GetVolume(handle, ddc, &volume));
    EXPECT_EQ(31, volume);
    // The gain round-trips exactly: 6.5 in, 6.5 out.
    ASSERT_TRUE(SetAudioGain(handle, ddc, 6.5));
    double gain = 0;
    ASSERT_TRUE(GetAudioGain(handle, ddc, &gain));
    EXPECT_EQ(6.5, gain);
    // A length of 100 is not kept as asked: the getter reports 104.
    ASSERT_TRUE(SetAudioFilterLength(handle, ddc, 100));
    UINT32 length = 0;
    ASSERT_TRUE(GetAudioFilterLength(handle, ddc, &length));
    EXPECT_EQ(104u, length);
    UINT32 channel = 0, hz = 0;
    // GetChannel reports both the channel make_ddc set and its frequency, 136000000 Hz for channel
    // 32.
    ASSERT_TRUE(GetChannel(handle, ddc, &channel, &hz));
    EXPECT_EQ(32u, channel);
    EXPECT_EQ(136000000u, hz);
    // After DeleteDDC the same number is refused like one never created.
    ASSERT_TRUE(DeleteDDC(handle, ddc));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetVolume(handle, ddc, &volume));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

struct setting_case {
    const char* what;
    std::function<BOOL(UINT32)> set;
    std::function<UINT32(UINT32)> get;
    UINT32 expected;
};

TEST_F(capi_demo, settings_forward_to_their_own_operation)
{
    // Each getter seeds its output before the call (99, or 9 for the BOOLs), so a getter that
    // failed without writing shows up as a mismatch rather than as a plausible value.
    auto attenuator = [](UINT32 h) { UINT32 v = 99; GetAttenuator(h, &v); return v; };
    auto preamp = [](UINT32 h) { BOOL v = 9; GetPreamplifier(h, &v); return UINT32(v); };
    auto bit = [](UINT32 h) { BOOL v = 9; GetBuiltInTest(h, &v); return UINT32(v); };
    auto blanker = [](UINT32 h) { BOOL v = 9; GetADCNoiseBlanker(h, &v); return UINT32(v); };
    auto threshold = [](UINT32 h) { UINT16 v = 0; GetADCNoiseBlankerThreshold(h, &v); return UINT32(v); };
    auto bandwidth = [](UINT32 h) { INT32 v = 0; GetBandwidth(h, &v); return UINT32(v); };
    // Packs the index and the rate into one number: index 3 at 128000 Hz reads as 3 * 1000000 +
    // 128000 = 3128000.
    auto rate = [](UINT32 h) { UINT32 i = 9, hz = 0; GetAudioSampleRate(h, &i, &hz); return i * 1000000 + hz; };
    auto power = [](UINT32 h) { BOOL v = 9; GetPower(h, &v); return UINT32(v); };
    // Cases run in order on one receiver, and the attenuator expectations are 2 to 3, 22 to 21,
    // 1000 to 21, 1 to 0. Preamplifier 5 reads back as 1 and threshold 0xFFFF as 32767. Power off
    // comes last.
    const setting_case cases[] = {
        {"attenuator 2", [](UINT32 h) { return SetAttenuator(h, 2); }, attenuator, 3},
        {"attenuator 22", [](UINT32 h) { return SetAttenuator(h, 22); }, attenuator, 21},
        {"attenuator 1000", [](UINT32 h) { return SetAttenuator(h, 1000); }, attenuator, 21},
        {"attenuator 1", [](UINT32 h) { return SetAttenuator(h, 1); }, attenuator, 0},
        {"preamplifier", [](UINT32 h) { return SetPreamplifier(h, 5); }, preamp, 1},
        {"built-in test", [](UINT32 h) { return SetBuiltInTest(h, TRUE); }, bit, 1},
        {"built-in test stays apart", [](UINT32 h) { return SetPreamplifier(h, FALSE); }, bit, 1},
        {"noise blanker", [](UINT32 h) { return SetADCNoiseBlanker(h, TRUE); }, blanker, 1},
        {"threshold 0xFFFF", [](UINT32 h) { return SetADCNoiseBlankerThreshold(h, 0xFFFF); }, threshold, 32767},
        {"threshold 1234", [](UINT32 h) { return SetADCNoiseBlankerThreshold(h, 1234); }, threshold, 1234},
        {"bandwidth 100000", [](UINT32 h) { return SetBandwidth(h, 100000); }, bandwidth, 100000},
        {"audio rate 3", [](UINT32 h) { return SetAudioSampleRate(h, 3); }, rate, 3128000},
        {"power on", [](UINT32 h) { return SetPower(h, TRUE); }, power, 1},
        {"power off", [](UINT32 h) { return SetPower(h, FALSE); }, power, 0},
    };
    for (const setting_case& c : cases) {
        // A preset failure code, so the ERROR_SUCCESS check proves that the setter cleared it.
        SetLastError(ERROR_INVALID_FUNCTION);
        EXPECT_TRUE(c.set(handle)) << c.what << " error " << GetLastError();
        EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError()) << c.what;
        EXPECT_EQ(c.expected, c.get(handle)) << c.what;
    }

    VORLIK_DEVICE_INFO info;
    ASSERT_TRUE(GetDeviceInfo(handle, &info));
    EXPECT_STREQ("DEMO  ", info.SerialNumber);
    EXPECT_EQ(VORLIK_BUS_SIMULATED, info.BusType);
    BOOL connected = FALSE;
    ASSERT_TRUE(IsDeviceConnected(handle, &connected));
    EXPECT_TRUE(connected);
    UINT32 hz = 0;
    ASSERT_TRUE(GetChannelFrequency(handle, 32, &hz));
    EXPECT_EQ(136000000u, hz);
    // db starts at -1, so 0.0 proves GetSpectrumCompensation wrote the value for channel 32.
    float db = -1;
    ASSERT_TRUE(GetSpectrumCompensation(handle, 32, &db));
    EXPECT_EQ(0.0f, db);
}

TEST_F(capi_demo, close_ends_the_handle_of_a_streaming_receiver)
{
    ASSERT_TRUE(SetPower(handle, TRUE));
    VORLIK_DEVICE_STATE state{};
    // Polls for up to 6000 × 10 ms = 60 s until the powered demo receiver reports transferred
    // bytes.
    for (int i = 0; i < 6000 && state.BytesTransferred == 0; ++i) {
        Sleep(10);
        ASSERT_TRUE(GetDeviceState(handle, &state));
    }
    EXPECT_GT(state.BytesTransferred, 0u) << "the powered demo receiver streams";
    // Closed through opened, so the fixture does not close the handle again; the next calls must
    // find it gone.
    ASSERT_TRUE(opened.close(handle));
    EXPECT_FALSE(CloseDevice(handle));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(GetDeviceState(handle, &state));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

// --- callbacks --------------------------------------------------------------------------------

// What one handle's C callbacks saw; the callbacks run on the library's threads.
struct audio_log {
    // A marker the callbacks check to tell a real audio_log from a wrong user pointer.
    static constexpr UINT32 tag = 0x5EC0B0A7;
    UINT32 magic = tag;
    UINT32 handle = bad;
    // Atomics because the library's callback thread writes them while the test thread reads them.
    std::atomic<int> calls{0};
    std::atomic<int> wrong_user{0};
    std::atomic<int> out_of_order{0};
    std::atomic<int> iq_calls{0};
    std::atomic<UINT32> iq_count{0};
    std::atomic<UINT32> audio_count{0};
    // Only read and written inside on_audio.
    UINT32 next_type = 0;
    // Set by a test that calls exports from inside the callback.
    std::function<void(audio_log&)> inside;
};

void on_audio(UINT32, UINT32 type, const float*, UINT32 count, void* user)
{
    // The user pointer is checked before anything else, and a wrong one ends the process with code
    // 5, since every later line would write through it.
    auto* log = static_cast<audio_log*>(user);
    if (!log || log->magic != audio_log::tag) {
        std::fprintf(stderr, "audio callback with a wrong user pointer %p\n", user);
        TerminateProcess(GetCurrentProcess(), 5);
    }
    // A type above 2 is counted in wrong_user.
    if (type > 2)
        ++log->wrong_user;
    if (type != log->next_type)
        ++log->out_of_order;
    // Types must cycle 0, 1, 2: after type 2, (2 + 1) % 3 = 0 is the one expected next.
    log->next_type = (type + 1) % 3;
    log->audio_count = count;
    // inside runs before calls is incremented, so during the first callback calls is still 0.
    if (log->inside)
        log->inside(*log);
    ++log->calls;
}

void on_iq(UINT32, const float*, UINT32 count, float, float, void* user)
{
    auto* log = static_cast<audio_log*>(user);
    if (log->magic != audio_log::tag)
        ++log->wrong_user;
    // The length of the last IQ block, compared by the test with the block size asked of StartDDC.
    log->iq_count = count;
    ++log->iq_calls;
}

// No activity callback: only IQ and audio are delivered to an audio_log.
const VORLIK_CALLBACKS audio_callbacks = {on_iq, on_audio, nullptr};

// Polls every 5 ms; GetTickCount differences are unsigned, so the timeout survives the tick
// counter wrapping.
bool wait_for(const std::atomic<int>& counter, int at_least, DWORD ms = 20000)
{
    DWORD start = GetTickCount();
    while (counter < at_least) {
        if (GetTickCount() - start > ms)
            return false;
        Sleep(5);
    }
    return true;
}

TEST_F(capi_demo, callbacks_deliver_with_the_user_pointer_until_silenced)
{
    audio_log log;
    log.handle = handle;
    ASSERT_TRUE(SetCallbacks(handle, &audio_callbacks, &log));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    UINT32 ddc = 99;
    ASSERT_TRUE(make_ddc(&ddc)) << GetLastError();
    ASSERT_TRUE(StartDDC(handle, ddc, 15680)) << GetLastError();
    // Asks for 1000-sample audio blocks; the delivered count is checked below as 1024.
    ASSERT_TRUE(StartAudio(handle, ddc, 1000)) << GetLastError();
    // Nine calls are three full cycles of types 0, 1 and 2.
    ASSERT_TRUE(wait_for(log.calls, 9));
    EXPECT_EQ(0, log.wrong_user.load());
    EXPECT_EQ(0, log.out_of_order.load());
    EXPECT_EQ(1024u, log.audio_count.load()) << "audio block length rounded up to 64";
    EXPECT_GT(log.iq_calls.load(), 0);
    EXPECT_EQ(15680u, log.iq_count.load());

    // A null record silences every callback once SetCallbacks has returned.
    ASSERT_TRUE(SetCallbacks(handle, nullptr, &log));
    // Counts taken after SetCallbacks returned must not move during the next 300 ms.
    int calls = log.calls;
    int iq_calls = log.iq_calls;
    Sleep(300);
    EXPECT_EQ(calls, log.calls.load());
    EXPECT_EQ(iq_calls, log.iq_calls.load());
    float peak = 0, rms = 0;
    // Silencing the callbacks stops delivery, not the DDC, so its signal level is still readable.
    EXPECT_TRUE(GetSignalLevel(handle, ddc, &peak, &rms)) << "the chain runs on";
    EXPECT_TRUE(StopDDC(handle, ddc));
}

struct activity_log {
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
};

void on_activity(const float* amplitude, const VORLIK_ACTIVITY* activity, UINT16 value, void* user)
{
    auto* log = static_cast<activity_log*>(user);
    // The demo receiver's snapshot carries its carrier in channel 32, tagged 1000.
    const float* strongest = std::max_element(amplitude, amplitude + 99);
    // Element 31 is channel 32, so element 0 holds channel 1; a mismatch is counted rather than
    // asserted, since this runs on the library's thread.
    if (value != 1000 || strongest - amplitude != 31 || !activity || activity->SnapshotLength != 131072)
        ++log->wrong;
    ++log->calls;
}

TEST_F(capi_demo, activity_callback_delivers_with_the_user_pointer)
{
    activity_log log;
    // Only the activity callback is set; the IQ and audio entries stay null.
    const VORLIK_CALLBACKS callbacks = {nullptr, nullptr, on_activity};
    ASSERT_TRUE(SetCallbacks(handle, &callbacks, &log));
    ASSERT_TRUE(SetPower(handle, TRUE));
    ASSERT_TRUE(StartChannelActivity(handle, 50)) << GetLastError();
    // Three snapshots, checked in on_activity, before the activity is stopped.
    ASSERT_TRUE(wait_for(log.calls, 3));
    ASSERT_TRUE(StopChannelActivity(handle));
    EXPECT_EQ(0, log.wrong.load());
}

TEST_F(capi_demo, set_callbacks_waits_for_a_callback_in_progress)
{
    audio_log log;
    std::atomic<bool> leaving{false};
    // A manual-reset event, created unsignalled, so it stays signalled once the first callback
    // sets it.
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Only the first callback, while calls is still 0, blocks: it signals, holds the callback
    // thread for 300 ms, then records that it is leaving.
    log.inside = [&](audio_log& l) {
        if (l.calls == 0) {
            SetEvent(entered);
            Sleep(300);
            leaving = true;
        }
    };
    ASSERT_TRUE(SetCallbacks(handle, &audio_callbacks, &log));
    UINT32 ddc = 0;
    ASSERT_TRUE(make_ddc(&ddc)) << GetLastError();
    ASSERT_TRUE(StartDDC(handle, ddc, 15680));
    ASSERT_TRUE(StartAudio(handle, ddc, 1024));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, 20000));
    // Closing here is sound: later callbacks see calls != 0 and never touch entered.
    CloseHandle(entered);
    // Called while the first callback sleeps; it must not return before that callback ends, so
    // leaving is already true.
    ASSERT_TRUE(SetCallbacks(handle, nullptr, nullptr));
    EXPECT_TRUE(leaving.load()) << "SetCallbacks returned while the old callback still ran";
    // No callback may arrive after SetCallbacks(nullptr) has returned.
    int calls = log.calls;
    Sleep(200);
    EXPECT_EQ(calls, log.calls.load());
}

// Runs `work` on its own thread; false if it has not finished within `ms`.
bool finishes_within(std::function<void()> work, DWORD ms)
{
    // The work is copied to the heap and the thread deletes it, so it stays valid even when the
    // wait times out and this function returns first.
    auto* copy = new std::function<void()>(std::move(work));
    HANDLE thread = CreateThread(nullptr, 0, [](void* p) -> DWORD {
        auto* w = static_cast<std::function<void()>*>(p);
        (*w)();
        delete w;
        return 0;
    }, copy, 0, nullptr);
    if (!thread)
        return false;
    bool done = WaitForSingleObject(thread, ms) == WAIT_OBJECT_0;
    // Closing the handle does not stop the thread: a timed-out thread runs on.
    CloseHandle(thread);
    return done;
}

TEST_F(capi_demo, exports_inside_a_callback_neither_deadlock_nor_destroy_the_receiver)
{
    // Each field starts at the opposite of the expected outcome, so a callback that never ran
    // fails every check below.
    struct seen {
        BOOL close = TRUE;
        DWORD close_error = 0;
        BOOL set_callbacks = TRUE;
        DWORD set_callbacks_error = 0;
        BOOL power = TRUE;
        DWORD power_error = 0;
        BOOL compensation = FALSE;
        BOOL frequency = FALSE;
        UINT32 hz = 0;
    } inside;
    HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    audio_log log;
    // In the first callback only, it waits 300 ms so that StopDDC and the opener are both blocked,
    // then calls exports with those waits still pending.
    log.inside = [&](audio_log& l) {
        if (l.calls != 0)
            return;
        SetEvent(entered);
        // Meanwhile another thread waits in StopDDC for this thread and a third one opens a
        // receiver (wanting the handle table exclusively).
        Sleep(300);
        // On the callback thread CloseDevice, SetCallbacks and SetPower are expected to be refused
        // with ERROR_FUNCTION_FAILED, while the two queries below must succeed.
        inside.close = CloseDevice(l.handle);
        inside.close_error = GetLastError();
        inside.set_callbacks = SetCallbacks(l.handle, nullptr, nullptr);
        inside.set_callbacks_error = GetLastError();
        inside.power = SetPower(l.handle, FALSE);
        inside.power_error = GetLastError();
        float db;
        inside.compensation = GetSpectrumCompensation(l.handle, 32, &db);
        // Channel 1 is expected at 162250000 Hz.
        inside.frequency = GetChannelFrequency(l.handle, 1, &inside.hz);
    };
    log.handle = handle;
    ASSERT_TRUE(SetCallbacks(handle, &audio_callbacks, &log));
    UINT32 ddc = 0;
    ASSERT_TRUE(make_ddc(&ddc)) << GetLastError();
    ASSERT_TRUE(StartDDC(handle, ddc, 15680));
    ASSERT_TRUE(StartAudio(handle, ddc, 1024));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, 20000));
    CloseHandle(entered);

    UINT32 other = bad;
    std::atomic<bool> stopped{false};
    // A copy of the handle, so the worker lambda does not reach into the fixture.
    UINT32 h = handle;
    // StopDDC runs on a worker, so a deadlock shows as a 15 s timeout instead of a hung test.
    bool done = finishes_within([&] {
        // Sleeps 100 ms so OpenDevice starts after StopDDC is already waiting, but inside the
        // callback's 300 ms pause.
        HANDLE opener = CreateThread(nullptr, 0, [](void* p) -> DWORD {
            Sleep(100);   // after StopDDC has begun waiting
            *static_cast<UINT32*>(p) = OpenDevice(nullptr);
            return 0;
        }, &other, 0, nullptr);
        stopped = StopDDC(h, ddc) != FALSE;
        WaitForSingleObject(opener, INFINITE);
        CloseHandle(opener);
    }, 15000);
    if (!done) {
        // The library is stuck: nothing can be cleaned up, so end the run as a failure.
        std::fprintf(stderr, "exports inside a callback deadlocked\n");
        std::fflush(stderr);
        // The worker and the callback still hold references to this function's locals, so
        // returning would leave them writing into a dead stack frame; exit code 4 marks the run as
        // failed.
        TerminateProcess(GetCurrentProcess(), 4);
    }
    // Adopts the opener's handle so the fixture closes it.
    if (other != bad)
        opened.open.push_back(other);
    EXPECT_TRUE(stopped.load());
    EXPECT_NE(bad, other);

    // The refusals must carry ERROR_FUNCTION_FAILED, not ERROR_INVALID_HANDLE: the handle was
    // still valid.
    EXPECT_FALSE(inside.close);
    EXPECT_EQ(DWORD(ERROR_FUNCTION_FAILED), inside.close_error);
    EXPECT_FALSE(inside.set_callbacks);
    EXPECT_EQ(DWORD(ERROR_FUNCTION_FAILED), inside.set_callbacks_error);
    EXPECT_FALSE(inside.power);
    EXPECT_EQ(DWORD(ERROR_FUNCTION_FAILED), inside.power_error);
    EXPECT_TRUE(inside.compensation);
    EXPECT_TRUE(inside.frequency);
    // Channel 1's frequency, as read from inside the callback.
    EXPECT_EQ(162250000u, inside.hz);

    // The refused close left the handle and its receiver in service.
    BOOL on = FALSE;
    // The receiver is still powered, since the SetPower(FALSE) made inside the callback was
    // refused.
    EXPECT_TRUE(GetPower(handle, &on));
    EXPECT_TRUE(on);
    // Closed explicitly through opened, which also drops the handle from the list.
    EXPECT_TRUE(opened.close(handle));
}

}  // namespace
