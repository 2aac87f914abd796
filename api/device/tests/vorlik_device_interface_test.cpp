// The receiver interface: object factory, operation table, call frame and callbacks.
#include "device/vorlik_device_interface.h"

#include "core/tests/test_wait.h"
#include "device/tests/receiver_fakes.h"
#include "device/vorlik_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

// Allocation failures on demand, for the calling thread only: after `n` more allocations the
// next one throws std::bad_alloc (-1: never). The library is linked in, so its allocations come
// here too. The replaced pair takes its blocks from the process heap and gives them back there,
// never mixing them with the C library's malloc and free.
namespace {
// Thread-local, so threads other than the test's own (workers and the reopen probe) always
// allocate normally.
thread_local long g_allocations_left = -1;
}  // namespace

void* operator new(size_t size)
{
    // The count stays at 0, so once the first allocation fails every later one on this thread
    // fails too, until the test sets the count back to −1.
    if (g_allocations_left == 0)
        throw std::bad_alloc();
    if (g_allocations_left > 0)
        --g_allocations_left;
    // A zero-byte request is served as one byte, so each new returns a distinct non-null block.
    void* p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
// The array and sized forms all forward to the single pair, so every block goes through the same
// counting and the same heap.
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept
{
    if (p)
        HeapFree(GetProcessHeap(), 0, p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t) noexcept { ::operator delete(p); }

namespace {

// Returns null if creation fails.
IVORLIKDevice* create_device()
{
    void* result = nullptr;
    if (!create_instance(VORLIK_ID_DEVICE, &result))
        return nullptr;
    return static_cast<IVORLIKDevice*>(result);
}

TEST(create_instance, ids_and_bad_arguments)
{
    void* first = nullptr;
    void* second = nullptr;
    // Two creations with this id give distinct objects, and each starts with exactly one
    // reference.
    ASSERT_TRUE(create_instance(0x66F902, &first));
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    ASSERT_TRUE(create_instance(0x66F902, &second));
    ASSERT_NE(first, second);
    auto* a = static_cast<vorlik_device_interface*>(static_cast<IVORLIKDevice*>(first));
    EXPECT_EQ(1, a->references());
    static_cast<IVORLIKDevice*>(first)->Release();
    static_cast<IVORLIKDevice*>(second)->Release();

    void* untouched = &first;
    // An unknown id fails with ERROR_INVALID_PARAMETER and leaves the output pointer unchanged.
    EXPECT_FALSE(create_instance(0x1234, &untouched));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(static_cast<void*>(&first), untouched);

    EXPECT_FALSE(create_instance(0x66F902, nullptr)) << "a null result pointer is refused";
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());

    // The enumerator has listed the receivers when it is handed out: none on this machine.
    void* listed = nullptr;
    // No receivers are attached here, so the count is 0, index 0 is out of range, and listing
    // again still succeeds.
    ASSERT_TRUE(create_instance(0x66F901, &listed));
    auto* enumerator = static_cast<IVORLIKDeviceEnumerator*>(listed);
    EXPECT_EQ(0u, enumerator->GetCount());
    VORLIK_DEVICE_INFO record;
    EXPECT_FALSE(enumerator->GetDeviceInfo(0, &record));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(enumerator->Enumerate());
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    enumerator->Release();

}

// Slot of a virtual operation in the table: this compiler's member pointer to a virtual
// function holds 1 + the byte offset of its slot.
template <class F>
size_t slot_of(F IVORLIKDevice::*operation)
{
    // The member pointer is copied into a pointer-sized field plus an adjustment. The
    // static_assert stops the build if it has any other size.
    struct { uintptr_t ptr; ptrdiff_t adj; } raw;
    static_assert(sizeof raw == sizeof operation, "member pointer layout");
    std::memcpy(&raw, &operation, sizeof raw);
    // For example, on a 64-bit build a slot at byte offset 16 is held as 17, and (17 − 1) / 8
    // gives slot 2.
    return (raw.ptr - 1) / sizeof(void*);
}

TEST(ivorlikdevice, operation_table_is_in_interface_order)
{
    const size_t slots[] = {
        slot_of(&IVORLIKDevice::Release), slot_of(&IVORLIKDevice::GetInterfaceVersion),
        slot_of(&IVORLIKDevice::SetCallback), slot_of(&IVORLIKDevice::GetCallback),
        slot_of(&IVORLIKDevice::Open), slot_of(&IVORLIKDevice::Close),
        slot_of(&IVORLIKDevice::IsOpen), slot_of(&IVORLIKDevice::GetDeviceInfo),
        slot_of(&IVORLIKDevice::IsDeviceConnected), slot_of(&IVORLIKDevice::SetLED),
        slot_of(&IVORLIKDevice::GetLED), slot_of(&IVORLIKDevice::SetPower),
        slot_of(&IVORLIKDevice::GetPower), slot_of(&IVORLIKDevice::GetDeviceState),
        slot_of(&IVORLIKDevice::SetBuiltInTest), slot_of(&IVORLIKDevice::GetBuiltInTest),
        slot_of(&IVORLIKDevice::SetAttenuator), slot_of(&IVORLIKDevice::GetAttenuator),
        slot_of(&IVORLIKDevice::SetPreamplifier), slot_of(&IVORLIKDevice::GetPreamplifier),
        slot_of(&IVORLIKDevice::SetADCNoiseBlanker), slot_of(&IVORLIKDevice::GetADCNoiseBlanker),
        slot_of(&IVORLIKDevice::SetADCNoiseBlankerThreshold),
        slot_of(&IVORLIKDevice::GetADCNoiseBlankerThreshold),
        slot_of(&IVORLIKDevice::CreateDDC), slot_of(&IVORLIKDevice::DeleteDDC),
        slot_of(&IVORLIKDevice::StartDDC), slot_of(&IVORLIKDevice::StopDDC),
        slot_of(&IVORLIKDevice::SetChannel), slot_of(&IVORLIKDevice::GetChannel),
        slot_of(&IVORLIKDevice::GetChannelFrequency), slot_of(&IVORLIKDevice::GetSignalLevel),
        slot_of(&IVORLIKDevice::StartAudio), slot_of(&IVORLIKDevice::StopAudio),
        slot_of(&IVORLIKDevice::SetAudioFilter), slot_of(&IVORLIKDevice::GetAudioFilter),
        slot_of(&IVORLIKDevice::SetAudioFilterParams), slot_of(&IVORLIKDevice::GetAudioFilterParams),
        slot_of(&IVORLIKDevice::SetAudioFilterLength), slot_of(&IVORLIKDevice::GetAudioFilterLength),
        slot_of(&IVORLIKDevice::SetAudioGain), slot_of(&IVORLIKDevice::GetAudioGain),
        slot_of(&IVORLIKDevice::SetVolume), slot_of(&IVORLIKDevice::GetVolume),
        slot_of(&IVORLIKDevice::SetMute), slot_of(&IVORLIKDevice::GetMute),
        slot_of(&IVORLIKDevice::SetBandwidth), slot_of(&IVORLIKDevice::GetBandwidth),
        slot_of(&IVORLIKDevice::StartChannelActivity), slot_of(&IVORLIKDevice::StopChannelActivity),
        slot_of(&IVORLIKDevice::GetSpectrumCompensation), slot_of(&IVORLIKDevice::GetVersion),
        slot_of(&IVORLIKDevice::SetAudioSampleRate), slot_of(&IVORLIKDevice::GetAudioSampleRate),
    };
    // The table must have exactly as many operations as the interface declares, each in its own
    // position.
    ASSERT_EQ(size_t(VORLIK_DEVICE_OPERATION_COUNT), std::size(slots));
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(i, slots[i]) << "operation " << i;

    // Called by position, as a client that knows only the table would.
    IVORLIKDevice* device = create_device();
    ASSERT_NE(nullptr, device);
    // The first pointer-sized word of the object is taken as the address of its operation table.
    void** table = *reinterpret_cast<void***>(device);
    UINT32 interface_version = 0;
    UINT64 version = 0;
    // Slots 1, 51 and 0 are GetInterfaceVersion, GetVersion and Release. Each is called as a plain
    // function with the object as its first argument.
    reinterpret_cast<BOOL (*)(IVORLIKDevice*, UINT32*)>(table[1])(device, &interface_version);
    reinterpret_cast<BOOL (*)(IVORLIKDevice*, UINT64*)>(table[51])(device, &version);
    EXPECT_EQ(2u, interface_version);
    EXPECT_EQ(0x0001000000020043u, version);
    // Release through slot 0 drops the only reference.
    reinterpret_cast<BOOL (*)(IVORLIKDevice*)>(table[0])(device);
}

TEST(ivorlikdevice, versions_and_null_pointers)
{
    IVORLIKDevice* device = create_device();
    ASSERT_NE(nullptr, device);
    UINT32 v = 0;
    UINT64 version = 0;
    EXPECT_TRUE(device->GetInterfaceVersion(&v));
    EXPECT_EQ(2u, v);
    EXPECT_TRUE(device->GetVersion(&version));
    EXPECT_EQ(0x0001000000020043u, version);
    // A null output pointer fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(device->GetInterfaceVersion(nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(device->GetVersion(nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    device->Release();
}

TEST(ivorlikdevice, reference_count_survives_concurrent_changes)
{
    auto* device = static_cast<vorlik_device_interface*>(create_device());
    ASSERT_NE(nullptr, device);
    std::vector<std::thread> threads;
    // Six threads each make 20000 add_ref/Release pairs. If any update were lost, the count would
    // not end at 1.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([device] {
            for (int i = 0; i < 20000; ++i) {
                device->add_ref();
                device->Release();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, device->references());
    device->Release();
}

// One row per receiver operation; each is called with arguments that are valid apart from the
// receiver (required pointers set, DDC index 0).
struct operation_row {
    const char* name;
    std::function<BOOL(IVORLIKDevice*)> call;
};

std::vector<operation_row> receiver_operations()
{
    // Static, so the output pointers stay valid after the function returns, and the lambdas can
    // reach them without capturing anything.
    static VORLIK_DEVICE_INFO info;
    static VORLIK_DEVICE_STATE state;
    static BOOL flag;
    static UINT32 u32, u32b;
    static INT32 i32, i32b;
    static UINT16 u16;
    static float f1, f2;
    static double d;
    static BYTE byte;
    return {
        {"GetDeviceInfo", [](IVORLIKDevice* x) { return x->GetDeviceInfo(&info); }},
        {"IsDeviceConnected", [](IVORLIKDevice* x) { return x->IsDeviceConnected(&flag); }},
        {"SetLED", [](IVORLIKDevice* x) { return x->SetLED(1); }},
        {"GetLED", [](IVORLIKDevice* x) { return x->GetLED(&u32); }},
        {"SetPower", [](IVORLIKDevice* x) { return x->SetPower(TRUE); }},
        {"GetPower", [](IVORLIKDevice* x) { return x->GetPower(&flag); }},
        {"GetDeviceState", [](IVORLIKDevice* x) { return x->GetDeviceState(&state); }},
        {"SetBuiltInTest", [](IVORLIKDevice* x) { return x->SetBuiltInTest(TRUE); }},
        {"GetBuiltInTest", [](IVORLIKDevice* x) { return x->GetBuiltInTest(&flag); }},
        {"SetAttenuator", [](IVORLIKDevice* x) { return x->SetAttenuator(6); }},
        {"GetAttenuator", [](IVORLIKDevice* x) { return x->GetAttenuator(&u32); }},
        {"SetPreamplifier", [](IVORLIKDevice* x) { return x->SetPreamplifier(TRUE); }},
        {"GetPreamplifier", [](IVORLIKDevice* x) { return x->GetPreamplifier(&flag); }},
        {"SetADCNoiseBlanker", [](IVORLIKDevice* x) { return x->SetADCNoiseBlanker(TRUE); }},
        {"GetADCNoiseBlanker", [](IVORLIKDevice* x) { return x->GetADCNoiseBlanker(&flag); }},
        {"SetADCNoiseBlankerThreshold", [](IVORLIKDevice* x) { return x->SetADCNoiseBlankerThreshold(5); }},
        {"GetADCNoiseBlankerThreshold", [](IVORLIKDevice* x) { return x->GetADCNoiseBlankerThreshold(&u16); }},
        {"CreateDDC", [](IVORLIKDevice* x) { return x->CreateDDC(&u32); }},
        {"DeleteDDC", [](IVORLIKDevice* x) { return x->DeleteDDC(0); }},
        {"StartDDC", [](IVORLIKDevice* x) { return x->StartDDC(0, 64); }},
        {"StopDDC", [](IVORLIKDevice* x) { return x->StopDDC(0); }},
        {"SetChannel", [](IVORLIKDevice* x) { return x->SetChannel(0, 5); }},
        {"GetChannel", [](IVORLIKDevice* x) { return x->GetChannel(0, &u32, &u32b); }},
        {"GetSignalLevel", [](IVORLIKDevice* x) { return x->GetSignalLevel(0, &f1, &f2); }},
        {"StartAudio", [](IVORLIKDevice* x) { return x->StartAudio(0, 64); }},
        {"StopAudio", [](IVORLIKDevice* x) { return x->StopAudio(0); }},
        {"SetAudioFilter", [](IVORLIKDevice* x) { return x->SetAudioFilter(0, TRUE); }},
        {"GetAudioFilter", [](IVORLIKDevice* x) { return x->GetAudioFilter(0, &flag); }},
        {"SetAudioFilterParams", [](IVORLIKDevice* x) { return x->SetAudioFilterParams(0, 300, 3000, 0); }},
        {"GetAudioFilterParams", [](IVORLIKDevice* x) { return x->GetAudioFilterParams(0, &i32, &i32b, &d); }},
        {"SetAudioFilterLength", [](IVORLIKDevice* x) { return x->SetAudioFilterLength(0, 128); }},
        {"GetAudioFilterLength", [](IVORLIKDevice* x) { return x->GetAudioFilterLength(0, &u32); }},
        {"SetAudioGain", [](IVORLIKDevice* x) { return x->SetAudioGain(0, 3.0); }},
        {"GetAudioGain", [](IVORLIKDevice* x) { return x->GetAudioGain(0, &d); }},
        {"SetVolume", [](IVORLIKDevice* x) { return x->SetVolume(0, 10); }},
        {"GetVolume", [](IVORLIKDevice* x) { return x->GetVolume(0, &byte); }},
        {"SetMute", [](IVORLIKDevice* x) { return x->SetMute(0, TRUE); }},
        {"GetMute", [](IVORLIKDevice* x) { return x->GetMute(0, &flag); }},
        {"SetBandwidth", [](IVORLIKDevice* x) { return x->SetBandwidth(1000); }},
        {"GetBandwidth", [](IVORLIKDevice* x) { return x->GetBandwidth(&i32); }},
        {"StartChannelActivity", [](IVORLIKDevice* x) { return x->StartChannelActivity(100); }},
        {"StopChannelActivity", [](IVORLIKDevice* x) { return x->StopChannelActivity(); }},
        {"SetAudioSampleRate", [](IVORLIKDevice* x) { return x->SetAudioSampleRate(2); }},
        {"GetAudioSampleRate", [](IVORLIKDevice* x) { return x->GetAudioSampleRate(&u32, &u32b); }},
    };
}

TEST(ivorlikdevice, every_receiver_operation_needs_an_open_receiver)
{
    IVORLIKDevice* device = create_device();
    ASSERT_NE(nullptr, device);
    for (const auto& row : receiver_operations()) {
        // Seeded with a code no operation sets, so a stale error cannot pass for
        // ERROR_INVALID_HANDLE.
        SetLastError(0xDEAD);
        EXPECT_FALSE(row.call(device)) << row.name;
        EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError()) << row.name;
    }
    float db = 1;
    // Channel 1 is valid, so the missing receiver is reported. Channel 0 is rejected first, as an
    // invalid parameter.
    EXPECT_FALSE(device->GetSpectrumCompensation(1, &db));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(device->GetSpectrumCompensation(0, &db));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(device->SetChannel(0, 100)) << "the channel is checked before the receiver";
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // Closing when nothing is open succeeds and clears the error.
    EXPECT_TRUE(device->Close());
    EXPECT_EQ(DWORD(ERROR_SUCCESS), GetLastError());
    EXPECT_FALSE(device->IsOpen());

    // The channel plan needs no receiver.
    struct { UINT32 channel; BOOL ok; UINT32 hz; } plan[] = {
        {1, TRUE, 162250000}, {32, TRUE, 136000000}, {99, TRUE, 161125000},
        {0, FALSE, 0}, {100, FALSE, 0},
    };
    // Only channels 1 to 99 map to a frequency. For channels 0 and 100, hz is left at 0.
    for (auto c : plan) {
        UINT32 hz = 0;
        EXPECT_EQ(c.ok, device->GetChannelFrequency(c.channel, &hz)) << c.channel;
        EXPECT_EQ(c.ok ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_INVALID_PARAMETER), GetLastError());
        EXPECT_EQ(c.hz, hz) << c.channel;
    }
    device->Release();
}

TEST(ivorlikdevice, simulated_receiver_opens_and_reports_itself)
{
    IVORLIKDevice* device = create_device();
    ASSERT_NE(nullptr, device);
    // A null name opens the simulated receiver.
    ASSERT_TRUE(device->Open(nullptr));
    EXPECT_TRUE(device->IsOpen());
    VORLIK_DEVICE_INFO info;
    std::memset(&info, 0x77, sizeof info);
    ASSERT_TRUE(device->GetDeviceInfo(&info));
    EXPECT_STREQ("DEMO  ", info.SerialNumber);
    EXPECT_EQ(255, info.BusType);
    EXPECT_EQ(32u, info.ChannelCount);
    EXPECT_EQ('\0', info.DevicePath[0]);
    EXPECT_EQ(0, info.HWVersion);
    float db = 1;
    ASSERT_TRUE(device->GetSpectrumCompensation(99, &db));
    EXPECT_EQ(0.0f, db);
    UINT32 index = 0, hz = 0;
    ASSERT_TRUE(device->GetAudioSampleRate(&index, &hz));
    EXPECT_EQ(1u, index);
    EXPECT_EQ(64000u, hz);

    ASSERT_TRUE(device->Open(nullptr)) << "a second open replaces the receiver";
    EXPECT_TRUE(device->IsOpen());

    // A receiver that cannot be opened leaves none open, even the one open before.
    EXPECT_FALSE(device->Open("AB123456"));
    EXPECT_FALSE(device->IsOpen());
    device->Release();
}

TEST(ivorlikdevice, open_receiver_checks_arguments_and_rounds_settings)
{
    IVORLIKDevice* device = create_device();
    ASSERT_NE(nullptr, device);
    ASSERT_TRUE(device->Open(nullptr));

    // Each setting is stored as the nearest multiple of 3, capped at 21. 1 becomes 0, 2 and 4
    // become 3, and 20 and anything above 21 become 21.
    struct { UINT32 set; UINT32 stored; } attenuation[] = {
        {0, 0}, {1, 0}, {2, 3}, {4, 3}, {20, 21}, {21, 21}, {22, 21}, {1000, 21}, {0xFFFFFFFF, 21},
    };
    for (auto c : attenuation) {
        ASSERT_TRUE(device->SetAttenuator(c.set)) << c.set;
        UINT32 db = 99;
        ASSERT_TRUE(device->GetAttenuator(&db));
        EXPECT_EQ(c.stored, db) << c.set;
    }

    // LED mode 3 is out of range, mode 1 is not supported, and mode 0 is accepted; the mode read
    // back is 0.
    EXPECT_FALSE(device->SetLED(3));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(device->SetLED(1));
    EXPECT_EQ(DWORD(ERROR_NOT_SUPPORTED), GetLastError());
    UINT32 mode = 9;
    ASSERT_TRUE(device->GetLED(&mode));
    EXPECT_EQ(0u, mode);
    EXPECT_TRUE(device->SetLED(0));

    ASSERT_TRUE(device->SetADCNoiseBlankerThreshold(0xFFFF));
    UINT16 threshold = 0;
    ASSERT_TRUE(device->GetADCNoiseBlankerThreshold(&threshold));
    // The threshold is capped at 32767.
    EXPECT_EQ(32767, threshold);

    for (auto set : {&IVORLIKDevice::SetBuiltInTest, &IVORLIKDevice::SetPreamplifier,
                     &IVORLIKDevice::SetADCNoiseBlanker})
        EXPECT_TRUE((device->*set)(7));
    BOOL on = FALSE;
    ASSERT_TRUE(device->GetBuiltInTest(&on));
    EXPECT_EQ(TRUE, on) << "flags are stored as 0 or 1";
    BOOL connected = FALSE;
    ASSERT_TRUE(device->IsDeviceConnected(&connected));
    EXPECT_TRUE(connected);

    // Required pointers: every getter refuses null with the receiver open.
    std::vector<std::pair<const char*, std::function<BOOL()>>> null_calls = {
        {"GetDeviceInfo", [&] { return device->GetDeviceInfo(nullptr); }},
        {"IsDeviceConnected", [&] { return device->IsDeviceConnected(nullptr); }},
        {"GetLED", [&] { return device->GetLED(nullptr); }},
        {"GetPower", [&] { return device->GetPower(nullptr); }},
        {"GetDeviceState", [&] { return device->GetDeviceState(nullptr); }},
        {"GetBuiltInTest", [&] { return device->GetBuiltInTest(nullptr); }},
        {"GetAttenuator", [&] { return device->GetAttenuator(nullptr); }},
        {"GetPreamplifier", [&] { return device->GetPreamplifier(nullptr); }},
        {"GetADCNoiseBlanker", [&] { return device->GetADCNoiseBlanker(nullptr); }},
        {"GetADCNoiseBlankerThreshold", [&] { return device->GetADCNoiseBlankerThreshold(nullptr); }},
        {"GetBandwidth", [&] { return device->GetBandwidth(nullptr); }},
        {"CreateDDC", [&] { return device->CreateDDC(nullptr); }},
        {"GetSpectrumCompensation", [&] { return device->GetSpectrumCompensation(1, nullptr); }},
        {"GetChannelFrequency", [&] { return device->GetChannelFrequency(1, nullptr); }},
    };
    for (const auto& call : null_calls) {
        EXPECT_FALSE(call.second()) << call.first;
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError()) << call.first;
    }
    EXPECT_TRUE(device->GetAudioSampleRate(nullptr, nullptr)) << "both pointers are optional";

    // DDC indices: out of range or empty entries.
    for (UINT32 index : {0u, 31u, 32u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(device->StopDDC(index));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError()) << index;
    }
    device->Release();
}

TEST(ivorlikdevice, powered_simulated_receiver_streams_and_counts_bytes)
{
    IVORLIKDevice* device = create_device();
    ASSERT_NE(nullptr, device);
    ASSERT_TRUE(device->Open(nullptr));
    ASSERT_TRUE(device->SetPower(TRUE));
    VORLIK_DEVICE_STATE state;
    // Waits up to 60 s for 6 × 4 × 416768 = 10002432 bytes to have been counted.
    ASSERT_TRUE(wait_until([&] {
        device->GetDeviceState(&state);
        return state.BytesTransferred >= 6u * 4 * 416768;  // the first block of each DDC
    }, 60000));
    EXPECT_EQ(0u, state.Flags);
    EXPECT_EQ(0, state.Temperature[0]);
    ASSERT_TRUE(device->SetPower(FALSE));
    device->GetDeviceState(&state);
    UINT64 after_off = state.BytesTransferred;
    // After 120 ms with power off, the byte count must not have moved.
    Sleep(120);
    device->GetDeviceState(&state);
    EXPECT_EQ(after_off, state.BytesTransferred) << "nothing streams while off";
    device->Release();  // closes the receiver
}

// Runs `body` on a worker thread of the interface, as a callback would run.
void on_own_thread(vorlik_device_interface* iface, const std::function<void()>& body)
{
    HANDLE thread = nullptr;
    // The body signals the interface that the thread has started and only then runs, as the
    // interface's own worker threads do. A failed create ends this helper through the assertion.
    ASSERT_EQ(0, iface->create_thread(&thread, [&] {
        iface->signal_started();
        body();
    }));
    // Waits for the thread to end and then closes its handle.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST(ivorlikdevice, calls_from_its_own_threads_are_refused)
{
    auto* iface = static_cast<vorlik_device_interface*>(create_device());
    ASSERT_NE(nullptr, iface);
    ASSERT_TRUE(iface->Open(nullptr));

    std::vector<std::pair<std::string, DWORD>> refused;
    float db = 1;
    BOOL compensation = FALSE;
    DWORD compensation_error = 0;
    on_own_thread(iface, [&] {
        for (const auto& row : receiver_operations()) {
            SetLastError(0);
            // Records every operation that was not refused, meaning it either succeeded or failed
            // with an error other than ERROR_FUNCTION_FAILED.
            if (row.call(iface) || GetLastError() != ERROR_FUNCTION_FAILED)
                refused.emplace_back(row.name, GetLastError());
        }
        // Close, Release and Open must also be refused from the interface's own thread.
        struct { const char* name; std::function<BOOL()> call; } lifetime[] = {
            {"Close", [&] { return iface->Close(); }},
            {"Release", [&] { return iface->Release(); }},
            {"Open", [&] { return iface->Open(nullptr); }},
        };
        for (auto& row : lifetime)
            if (row.call() || GetLastError() != ERROR_FUNCTION_FAILED)
                refused.emplace_back(row.name, GetLastError());
        // GetSpectrumCompensation is expected to work from the interface's thread.
        compensation = iface->GetSpectrumCompensation(1, &db);
        compensation_error = GetLastError();
    });
    for (const auto& r : refused)
        ADD_FAILURE() << r.first << " was not refused (error " << r.second << ")";
    EXPECT_TRUE(compensation);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), compensation_error);
    EXPECT_TRUE(iface->IsOpen()) << "refused calls change nothing";
    // The refused Release must not have dropped the reference.
    EXPECT_EQ(1, iface->references());
    BOOL on = TRUE;
    ASSERT_TRUE(iface->GetPower(&on));
    EXPECT_FALSE(on);
    iface->Release();
}

// Out of memory at every allocation in turn through a client's session with the simulated
// receiver: each call either works or fails with ERROR_OUTOFMEMORY, none throws, and nothing is
// left held (a fresh interface opens afterwards).
TEST(ivorlikdevice, out_of_memory_is_an_error_code_at_every_allocation)
{
    bool completed = false;
    // Allocation n is made to fail, from the first onward. The loop stops at the first n where the
    // whole session completes, or after 2000 tries.
    for (long n = 0; n < 2000 && !completed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        std::vector<std::string> failures;
        IVORLIKDevice* device = nullptr;
        UINT32 ddc = 0;
        VORLIK_DEVICE_INFO info;
        auto step = [&](const char* name, BOOL ok) {
            // A step may fail only with one of the two out-of-memory codes. Any other error is
            // recorded as a failure.
            if (!ok && GetLastError() != ERROR_OUTOFMEMORY && GetLastError() != ERROR_NOT_ENOUGH_MEMORY)
                failures.push_back(std::string(name) + " failed with " + std::to_string(GetLastError()));
            return ok != FALSE;
        };
        g_allocations_left = n;
        void* made = nullptr;
        if (step("CreateInstance", create_instance(VORLIK_ID_DEVICE, &made))) {
            device = static_cast<IVORLIKDevice*>(made);
            // The chain stops at the first step that fails, so every later step is skipped for
            // this n.
            completed = step("Open", device->Open(nullptr)) && step("GetDeviceInfo", device->GetDeviceInfo(&info)) &&
                        step("SetPower", device->SetPower(TRUE)) && step("CreateDDC", device->CreateDDC(&ddc)) &&
                        step("SetChannel", device->SetChannel(ddc, 5)) &&
                        step("StartDDC", device->StartDDC(ddc, 1024)) &&
                        step("StartAudio", device->StartAudio(ddc, 512)) && step("StopDDC", device->StopDDC(ddc)) &&
                        step("DeleteDDC", device->DeleteDDC(ddc)) && step("SetPower off", device->SetPower(FALSE));
        }
        // Injection is turned off before reporting and releasing, so gtest and the cleanup can
        // allocate normally.
        g_allocations_left = -1;
        for (const std::string& f : failures)
            ADD_FAILURE() << f;
        if (device)
            device->Release();
        // Nothing may be left held: a new interface is made and opens, within a time limit.
        std::atomic<bool> reopened{false};
        // The probe runs on its own thread with normal allocation. If a lock was left held, only
        // the probe hangs.
        std::thread probe([&] {
            IVORLIKDevice* fresh = create_device();
            if (fresh && fresh->Open(nullptr))
                reopened = true;
            if (fresh)
                fresh->Release();
        });
        if (!wait_until([&] { return reopened.load(); }, 10000)) {
            std::fprintf(stderr, "a lock was left held after an allocation failure at allocation %ld\n", n);
            std::fflush(stderr);
            // A thread stuck on a lock cannot be joined or stopped, so the process ends at once.
            std::_Exit(1);
        }
        probe.join();
    }
    EXPECT_TRUE(completed);
}

// A simulated receiver that tells when a call of one chosen thread is inside the interface's
// call frame, holding the device lock: the frame syncs the power state right after taking it.
class frame_watching_receiver : public vorlik_device_demo {
public:
    explicit frame_watching_receiver(vorlik_device_interface* owner) : vorlik_device_demo(owner) {}
    // Signals in_frame only when the watched thread arrives here. The base behaviour runs every
    // time.
    void sync_power_state() override
    {
        if (GetCurrentThreadId() == watched_thread.load())
            SetEvent(in_frame);
        vorlik_device_demo::sync_power_state();
    }
    // Atomic because the client thread sets it while activity callbacks may read it.
    std::atomic<DWORD> watched_thread{0};
    HANDLE in_frame = nullptr;
};

class frame_watching_interface : public vorlik_device_interface {
public:
    // A manual-reset event, not signalled at first; once set it stays set.
    frame_watching_interface() : in_frame(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    // Gives the open receiver as the watching type, which is what create_receiver makes.
    frame_watching_receiver* receiver() { return static_cast<frame_watching_receiver*>(open_device()); }
    HANDLE in_frame;

protected:
    // Protected, so the object can only be destroyed through Release. Close runs before the event
    // is closed, so the receiver cannot signal a closed handle.
    ~frame_watching_interface() override
    {
        Close();
        CloseHandle(in_frame);
    }
    // Ignores its arguments and always makes a watching receiver that shares this interface's
    // event.
    vorlik_device* create_receiver(const char*, uint32_t*) override
    {
        auto* made = new frame_watching_receiver(this);
        made->in_frame = in_frame;
        return made;
    }
};

// A callback that calls Open once the client thread is inside StopChannelActivity, holding the
// device lock while it waits for the callback's thread to end (the activity worker is joined
// under the lock).
class open_in_callback : public IVORLIKDeviceCallback {
public:
    explicit open_in_callback(HANDLE client_in_frame) : client_in_frame(client_in_frame) {}
    void DDCStreamCallback(IVORLIKDevice*, UINT32, const float*, UINT32, float, float) override {}
    void AudioStreamCallback(IVORLIKDevice*, UINT32, UINT32, const float*, UINT32) override {}
    void ChannelActivityCallback(IVORLIKDevice* device, const float*, const VORLIK_ACTIVITY*, UINT16) override
    {
        // Only the first call goes on; every later callback returns at once.
        if (inside.exchange(true))
            return;
        // Waits until the client is inside StopChannelActivity's frame.
        WaitForSingleObject(client_in_frame, INFINITE);
        // This Open must fail with ERROR_FUNCTION_FAILED rather than wait for the lock that the
        // client holds while it joins this thread.
        opened = device->Open(nullptr);
        error = GetLastError();
        done = true;
    }
    HANDLE client_in_frame;
    std::atomic<bool> inside{false}, done{false};
    BOOL opened = TRUE;
    DWORD error = 0;
};

TEST(ivorlikdevice, open_from_a_callback_is_refused_while_a_client_stops_its_worker)
{
    auto* iface = new frame_watching_interface();
    ASSERT_TRUE(iface->Open(nullptr));
    ASSERT_TRUE(iface->SetPower(TRUE));
    open_in_callback callback(iface->in_frame);
    iface->SetCallback(&callback);
    ASSERT_TRUE(iface->StartChannelActivity(20));
    // Waits until the first activity callback is blocked, waiting for the client.
    ASSERT_TRUE(wait_until([&] { return callback.inside.load(); }, 60000));
    std::atomic<bool> stopped{false};
    std::thread client([&] {
        // Set on the client's own thread, before the stop, so that this thread's frame is the one
        // that signals.
        iface->receiver()->watched_thread = GetCurrentThreadId();
        EXPECT_TRUE(iface->StopChannelActivity());
        stopped = true;
    });
    if (!wait_until([&] { return stopped.load(); }, 10000)) {
        // The worker waits for the lock its joiner holds: nothing can end this process cleanly.
        std::fprintf(stderr, "Open on a worker thread deadlocked with StopChannelActivity\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    client.join();
    EXPECT_TRUE(callback.done);
    EXPECT_FALSE(callback.opened);
    EXPECT_EQ(DWORD(ERROR_FUNCTION_FAILED), callback.error);
    EXPECT_TRUE(iface->IsOpen()) << "the refused Open changed nothing";
    iface->SetCallback(nullptr);
    iface->Release();
}

// A callback that blocks until told to return.
class blocking_callback : public IVORLIKDeviceCallback {
public:
    // A manual-reset event: once set, the blocked callback and every later call return at once.
    blocking_callback() : release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~blocking_callback() { CloseHandle(release); }
    void DDCStreamCallback(IVORLIKDevice*, UINT32, const float*, UINT32, float, float) override {}
    void AudioStreamCallback(IVORLIKDevice*, UINT32, UINT32, const float*, UINT32) override {}
    void ChannelActivityCallback(IVORLIKDevice*, const float*, const VORLIK_ACTIVITY*, UINT16 value) override
    {
        // Stores the activity value it was given, so the test can check which notification
        // arrived.
        last_value = value;
        ++calls;
        inside = true;
        WaitForSingleObject(release, INFINITE);
        inside = false;
    }
    HANDLE release;
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<int> last_value{0};
};

TEST(ivorlikdevice, set_callback_waits_for_a_running_callback)
{
    auto* iface = static_cast<vorlik_device_interface*>(create_device());
    ASSERT_NE(nullptr, iface);
    blocking_callback callback;
    iface->SetCallback(&callback);
    EXPECT_EQ(&callback, iface->GetCallback());

    VORLIK_ACTIVITY activity{};
    // Calls the notification directly with the value 1000, on a thread of its own.
    std::thread worker([&] { iface->notify_channel_activity(nullptr, &activity, 1000); });
    ASSERT_TRUE(wait_until([&] { return callback.inside.load(); }));

    std::atomic<bool> replaced{false};
    std::thread client([&] {
        iface->SetCallback(nullptr);
        replaced = true;
    });
    // After 50 ms the client must still be blocked in SetCallback, because the callback is still
    // running.
    Sleep(50);
    EXPECT_FALSE(replaced) << "SetCallback returned while a callback was running";
    SetEvent(callback.release);
    worker.join();
    client.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(1000, callback.last_value);

    // After the callback is removed, this notification must reach no one, so calls stays 1.
    iface->notify_channel_activity(nullptr, &activity, 7);
    EXPECT_EQ(1, callback.calls) << "no callback after the callback was removed";
    iface->Release();
}

}  // namespace
