// A client that knows only the public header binds the simulated-hardware build of the library
// as the application binds the real one, and drives the simulated USB receiver through it.
#include "device/vorlik_capi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

    // The enumerator and the flat list name the same receivers: the USB receiver, then the
    // PCI Express card.
    IVORLIKDeviceEnumerator* enumerator = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE_ENUMERATOR, reinterpret_cast<void**>(&enumerator)));
    ASSERT_EQ(enumerator->GetCount(), 2u);
    VORLIK_DEVICE_INFO listed = {}, card = {};
    ASSERT_TRUE(enumerator->GetDeviceInfo(0, &listed));
    ASSERT_TRUE(enumerator->GetDeviceInfo(1, &card));
    EXPECT_FALSE(enumerator->GetDeviceInfo(2, &card));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    enumerator->Release();
    EXPECT_STREQ(card.SerialNumber, "25B21002");
    EXPECT_EQ(card.BusType, 0);
    EXPECT_EQ(card.ChannelCount, 32u);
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
    ASSERT_EQ(count, 2u);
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
    for (int i = 0; i < 6000 && !connected; ++i) {
        ASSERT_TRUE(device->IsDeviceConnected(&connected));
        if (!connected)
            Sleep(10);
    }
    EXPECT_TRUE(connected);

    // A second client cannot take the receiver while it is open: it is not even listed, and the
    // first free receiver is the PCI Express card.
    IVORLIKDevice* other = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&other)));
    EXPECT_FALSE(other->Open(info.DevicePath));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(other->Open(reinterpret_cast<const char*>(-1))) << GetLastError();
    VORLIK_DEVICE_INFO other_info;
    ASSERT_TRUE(other->GetDeviceInfo(&other_info));
    EXPECT_STREQ(other_info.SerialNumber, "25B21002");
    // Neither open receiver is listed while its handle holds it.
    ASSERT_TRUE(create(VORLIK_ID_DEVICE_ENUMERATOR, reinterpret_cast<void**>(&enumerator)));
    EXPECT_EQ(enumerator->GetCount(), 0u);
    enumerator->Release();
    // Both receivers powered at once in one process.
    ASSERT_TRUE(other->SetPower(TRUE)) << GetLastError();

    ASSERT_TRUE(device->SetPower(TRUE)) << GetLastError();
    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(device->GetDeviceState(&state));
    EXPECT_EQ(state.Temperature[0], 36);
    EXPECT_EQ(state.Temperature[1], 41);
    EXPECT_EQ(state.Temperature[2], 38);
    EXPECT_EQ(state.Flags, 0u);
    EXPECT_GT(state.BytesTransferred, 2632660u) << "the FPGA image went to the receiver";
    VORLIK_DEVICE_STATE card_state = {};
    ASSERT_TRUE(other->GetDeviceState(&card_state));
    EXPECT_EQ(card_state.Temperature[0], (300 * 2500 - 506880) / 10240);
    ASSERT_TRUE(other->SetPower(FALSE));
    ASSERT_TRUE(other->Close());
    other->Release();
    ASSERT_TRUE(device->SetPower(FALSE));
    ASSERT_TRUE(device->Close());
    device->Release();
    FreeLibrary(module);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
}

}  // namespace

namespace {

// Keeps the type-1 audio of one DDC and the last channel-activity levels.
class client_callback : public IVORLIKDeviceCallback {
public:
    void DDCStreamCallback(IVORLIKDevice*, UINT32, const float*, UINT32, float, float) override {}
    void AudioStreamCallback(IVORLIKDevice*, UINT32 ddc, UINT32 type, const float* samples, UINT32 count) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (type == 1 && ddc == watched)
            audio.insert(audio.end(), samples, samples + count);
    }
    void ChannelActivityCallback(IVORLIKDevice*, const float*, const VORLIK_ACTIVITY* activity, UINT16 value) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        levels.assign(activity->Level, activity->Level + 99);
        ++activity_calls;
        if (newest_snapshot)
            reports.push_back({value, newest_snapshot()});
    }

    // Audio that arrives from now on, n samples (empty after 10 s without them).
    std::vector<float> collect(size_t n)
    {
        restart();
        return wait_for(n);
    }

    // Forgets the audio so far.
    void restart()
    {
        std::lock_guard<std::mutex> hold(mutex);
        audio.clear();
    }

    // The first n samples since restart() (empty if they do not come within 10 s).
    std::vector<float> wait_for(size_t n)
    {
        for (int waited = 0; waited < 10000; waited += 10) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (audio.size() >= n)
                    return std::vector<float>(audio.begin(), audio.begin() + long(n));
            }
            Sleep(10);
        }
        return {};
    }

    std::mutex mutex;
    UINT32 watched = 0;
    std::vector<float> audio;
    std::vector<float> levels;
    int activity_calls = 0;
    // With the receiver's count of snapshots sent: each report's value and that count when it
    // came.
    struct report {
        UINT16 value;
        unsigned newest;
    };
    unsigned (*newest_snapshot)() = nullptr;
    std::vector<report> reports;
};

double tone_amplitude(const std::vector<float>& x, double fs, double f)
{
    const double pi = 3.141592653589793;
    double re = 0, im = 0, wsum = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * double(i) / double(x.size()));
        re += w * x[i] * std::cos(2 * pi * f * double(i) / fs);
        im -= w * x[i] * std::sin(2 * pi * f * double(i) / fs);
        wsum += w;
    }
    return 2 * std::sqrt(re * re + im * im) / wsum;
}

// The 1 kHz tone of the simulated carriers at 22.5 kHz deviation, with no other tone above a
// tenth of it.
void expect_the_tone(const std::vector<float>& audio, UINT32 hz, const char* receiver)
{
    SCOPED_TRACE(receiver);
    const double tone = tone_amplitude(audio, hz, 1000.0);
    EXPECT_NEAR(tone, 22500.0 / 125000.0, 0.02) << "22.5 kHz deviation over half the bandwidth";
    for (double f = 200.0; f <= 8000.0; f += 100.0)
        if (f != 1000.0) {
            ASSERT_LT(tone_amplitude(audio, hz, f), tone / 10) << f << " Hz";
        }
}

// Channel activity on the receiver until three reports came: every report has the 99 levels
// and the loudest is at the channel.
void expect_activity_peak(IVORLIKDevice* device, client_callback& client, int channel)
{
    ASSERT_TRUE(device->StartChannelActivity(100)) << GetLastError();
    for (int waited = 0; waited < 60000 && client.activity_calls < 3; waited += 50)
        Sleep(50);
    ASSERT_TRUE(device->StopChannelActivity());
    std::lock_guard<std::mutex> hold(client.mutex);
    ASSERT_GE(client.activity_calls, 3);
    ASSERT_EQ(client.levels.size(), 99u);
    EXPECT_EQ(std::max_element(client.levels.begin(), client.levels.end()) - client.levels.begin(), channel - 1)
        << "channel " << channel;
}

// A second-stage DDC on the channel, streaming its audio at the first rate to the client.
void start_audio(IVORLIKDevice* device, client_callback& client, UINT32 channel, UINT32* ddc, UINT32* hz)
{
    ASSERT_TRUE(device->CreateDDC(ddc));
    client.watched = *ddc;
    ASSERT_TRUE(device->SetChannel(*ddc, channel));
    ASSERT_TRUE(device->SetAudioSampleRate(0));
    ASSERT_TRUE(device->GetAudioSampleRate(nullptr, hz));
    ASSERT_TRUE(device->StartDDC(*ddc, 16384)) << GetLastError();
    ASSERT_TRUE(device->StartAudio(*ddc, 4096)) << GetLastError();
}

uint64_t lost_bytes(IVORLIKDevice* device)
{
    VORLIK_DEVICE_STATE state = {};
    EXPECT_TRUE(device->GetDeviceState(&state));
    return state.BytesLost;
}

// A machine too busy to keep up with a USB receiver's stream loses whole packets of it now and
// then, and counts them. The count once it has stayed the same for 300 ms (10 s at most).
uint64_t settled_lost_bytes(IVORLIKDevice* device)
{
    uint64_t last = lost_bytes(device);
    for (int waited = 0, still = 0; waited < 10000 && still < 300; waited += 50) {
        Sleep(50);
        const uint64_t now = lost_bytes(device);
        still = now == last ? still + 50 : 0;
        last = now;
    }
    return last;
}

// n samples of audio over which the USB receiver lost nothing (20 tries at most: a starved
// machine may lose some of it in any one).
std::vector<float> collect_whole(client_callback& client, IVORLIKDevice* device, size_t n)
{
    std::vector<float> audio;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint64_t lost = lost_bytes(device);
        audio = client.collect(n);
        if (lost_bytes(device) == lost)
            break;
    }
    return audio;
}

TEST(hwsim_client, channel_17_carries_the_tone_end_to_end_and_lost_bytes_are_counted)
{
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
    HMODULE module = LoadLibraryA("hwsim\\VORLIKAPI.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = reinterpret_cast<VORLIK_CREATE_INSTANCE>(reinterpret_cast<void*>(GetProcAddress(module, "CreateInstance")));
    auto knob = reinterpret_cast<int (*)(const char*, unsigned)>(reinterpret_cast<void*>(GetProcAddress(module, "hwsim_knob")));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(knob, nullptr);
    IVORLIKDevice* device = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&device)));
    client_callback client;
    device->SetCallback(&client);

    // A second receiver with an erased EEPROM is listed as not initialised.
    IVORLIKDeviceEnumerator* enumerator = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE_ENUMERATOR, reinterpret_cast<void**>(&enumerator)));
    ASSERT_EQ(knob("blank_receiver", 1), 1);
    ASSERT_TRUE(enumerator->Enumerate());
    ASSERT_EQ(enumerator->GetCount(), 3u);  // the USB receiver, the PCI Express card, the blank one
    VORLIK_DEVICE_INFO blank = {};
    ASSERT_TRUE(enumerator->GetDeviceInfo(2, &blank));
    EXPECT_STREQ(blank.SerialNumber, " UNINIT ");
    EXPECT_EQ(blank.HWVersion, 0);
    enumerator->Release();
    ASSERT_EQ(knob("blank_receiver", 0), 1);

    // Opened and powered on a thread that then ends while the low-rate endpoint is read: the
    // end of that thread must not abort the receiver's pipes.
    BOOL opened = FALSE, powered = FALSE;
    DWORD open_error = 0;
    std::thread opener([&] {
        opened = device->Open("25a11001");
        open_error = GetLastError();
        powered = opened && device->SetPower(TRUE);
        open_error = GetLastError();
    });
    opener.join();
    ASSERT_TRUE(opened && powered) << open_error;
    EXPECT_EQ(lost_bytes(device) % (509u * 4u), 0u) << "whole packets, if any";

    UINT32 ddc = 99, hz = 0;
    ASSERT_NO_FATAL_FAILURE(start_audio(device, client, 17, &ddc, &hz));

    std::vector<float> audio = collect_whole(client, device, 8192);
    ASSERT_EQ(audio.size(), 8192u);
    expect_the_tone(audio, hz, "channel 17");
    const double tone = tone_amplitude(audio, hz, 1000.0);

    // One packet dropped costs exactly its 509 samples: counted however far behind the
    // library runs, and measured where the stream otherwise comes whole (20 tries at most).
    uint64_t dropped = 0;
    for (int attempt = 0; attempt < 20 && dropped != 509u * 4u; ++attempt) {
        const uint64_t before = settled_lost_bytes(device);
        ASSERT_EQ(knob("drop_next_packet", 0), 1);
        for (int waited = 0; waited < 10000 && lost_bytes(device) == before; waited += 10)
            Sleep(10);
        dropped = settled_lost_bytes(device) - before;
        ASSERT_GE(dropped, 509u * 4u) << "the dropped packet is counted";
    }
    EXPECT_EQ(dropped, 509u * 4u);
    audio = client.collect(4096);
    ASSERT_EQ(audio.size(), 4096u) << "streaming goes on";

    // Channel 18 carries no tone (once the audio of channel 17 has left the chain).
    ASSERT_TRUE(device->SetChannel(ddc, 18));
    client.collect(24000);
    audio = client.collect(8192);
    ASSERT_EQ(audio.size(), 8192u);
    EXPECT_LT(tone_amplitude(audio, hz, 1000.0), tone / 4);
    ASSERT_TRUE(device->StopDDC(ddc));

    // Channel activity peaks at channel 17.
    expect_activity_peak(device, client, 17);

    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(device->GetDeviceState(&state));
    EXPECT_EQ(state.Temperature[0], 36);
    EXPECT_EQ(state.BytesLost % (509u * 4u), 0u);
    ASSERT_TRUE(device->SetPower(FALSE));
    ASSERT_TRUE(device->Close());
    device->Release();
    FreeLibrary(module);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
}

// Channel activity of the USB receiver at a long interval: the receiver sends one snapshot per
// interval, and the report of each comes with it, not with the next one an interval later. The
// snapshots go out one at a time, each once the report of the one before is in, so a report that
// waited for the next snapshot never comes, however late the machine runs the library. Every
// report carries the newest snapshot (the receiver numbers them, and the callback passes the
// number on).
TEST(hwsim_client, activity_reports_come_with_their_snapshot_not_an_interval_later)
{
    HMODULE module = LoadLibraryA("hwsim\\VORLIKAPI.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = reinterpret_cast<VORLIK_CREATE_INSTANCE>(reinterpret_cast<void*>(GetProcAddress(module, "CreateInstance")));
    auto reading = reinterpret_cast<unsigned (*)(const char*)>(reinterpret_cast<void*>(GetProcAddress(module, "hwsim_reading")));
    auto knob = reinterpret_cast<int (*)(const char*, unsigned)>(reinterpret_cast<void*>(GetProcAddress(module, "hwsim_knob")));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(reading, nullptr);
    ASSERT_NE(knob, nullptr);
    static unsigned (*sent)(const char*) = reading;
    IVORLIKDevice* device = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&device)));
    client_callback client;
    client.newest_snapshot = [] { return sent("snapshots_sent"); };
    device->SetCallback(&client);
    ASSERT_TRUE(device->Open("25a11001")) << GetLastError();
    ASSERT_TRUE(device->SetPower(TRUE)) << GetLastError();

    constexpr ULONGLONG interval = 1000;
    auto reports = [&] {
        std::lock_guard<std::mutex> hold(client.mutex);
        return client.reports.size();
    };
    EXPECT_EQ(knob("snapshot_limit", 1), 1);
    ASSERT_TRUE(device->StartChannelActivity(UINT16(interval))) << GetLastError();
    for (unsigned n = 1; n <= 3; ++n) {
        EXPECT_EQ(knob("snapshot_limit", n), 1);
        int waited = 0;
        for (; waited < 60000 && reports() < n; waited += 20)
            Sleep(20);
        if (waited >= 60000)
            break;
    }
    knob("snapshot_limit", 0);
    ASSERT_TRUE(device->StopChannelActivity());
    {
        std::lock_guard<std::mutex> hold(client.mutex);
        // Without the last packet of a snapshot its report would come only with the next one.
        ASSERT_EQ(client.reports.size(), 3u) << "a report waits for the next snapshot";
        for (size_t i = 0; i < client.reports.size(); ++i) {
            EXPECT_EQ(client.reports[i].value, i + 1) << "report " << i;
            EXPECT_EQ(client.reports[i].value, client.reports[i].newest) << "report " << i << " is a snapshot behind";
        }
    }
    ASSERT_TRUE(device->SetPower(FALSE));
    ASSERT_TRUE(device->Close());
    device->Release();
    FreeLibrary(module);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
}

// The USB receiver's six DDC streams take turns packet by packet (DDCs at equal rates), and its
// FIFO overflows: three packets of every stream are lost. Channel 17's audio goes on with its
// tone, and exactly the lost packets are counted (20 tries at most, as a busy machine may lose
// packets of its own).
TEST(hwsim_client, audio_goes_on_after_a_fifo_overflow_of_streams_taking_turns)
{
    HMODULE module = LoadLibraryA("hwsim\\VORLIKAPI.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = reinterpret_cast<VORLIK_CREATE_INSTANCE>(reinterpret_cast<void*>(GetProcAddress(module, "CreateInstance")));
    auto knob = reinterpret_cast<int (*)(const char*, unsigned)>(reinterpret_cast<void*>(GetProcAddress(module, "hwsim_knob")));
    ASSERT_NE(knob, nullptr);
    IVORLIKDevice* device = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&device)));
    client_callback client;
    device->SetCallback(&client);
    ASSERT_TRUE(device->Open("25a11001")) << GetLastError();
    ASSERT_EQ(knob("streams_in_turn", 1), 1);
    ASSERT_TRUE(device->SetPower(TRUE)) << GetLastError();
    UINT32 ddc = 99, hz = 0;
    ASSERT_NO_FATAL_FAILURE(start_audio(device, client, 17, &ddc, &hz));
    ASSERT_EQ(client.collect(4096).size(), 4096u);

    constexpr uint64_t overflow = 6 * 3 * 509 * 4;
    uint64_t counted = 0;
    for (int attempt = 0; attempt < 20 && counted != overflow; ++attempt) {
        const uint64_t before = settled_lost_bytes(device);
        ASSERT_EQ(knob("overflow_fifo", 3), 1);
        for (int waited = 0; waited < 10000 && lost_bytes(device) < before + overflow; waited += 10)
            Sleep(10);
        counted = settled_lost_bytes(device) - before;
        ASSERT_GE(counted, overflow) << "every stream's gap is counted";
    }
    EXPECT_EQ(counted, overflow);
    const std::vector<float> audio = collect_whole(client, device, 8192);
    ASSERT_EQ(audio.size(), 8192u) << "the audio stopped after the overflow";
    expect_the_tone(audio, hz, "channel 17 after the overflow");

    ASSERT_TRUE(device->StopDDC(ddc));
    ASSERT_TRUE(device->SetPower(FALSE));
    ASSERT_TRUE(device->Close());
    device->Release();
    ASSERT_EQ(knob("streams_in_turn", 0), 1);
    FreeLibrary(module);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
}

// Both receivers stream in one process: the card's channel 45 and the USB receiver's channel 17
// each carry their tone over the same stretch of time.
TEST(hwsim_client, channel_45_of_the_pci_express_card_carries_the_tone_while_the_usb_receiver_streams)
{
    HMODULE module = LoadLibraryA("hwsim\\VORLIKAPI.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    auto create = reinterpret_cast<VORLIK_CREATE_INSTANCE>(reinterpret_cast<void*>(GetProcAddress(module, "CreateInstance")));
    IVORLIKDevice* device = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&device)));
    client_callback client;
    device->SetCallback(&client);
    ASSERT_TRUE(device->Open("25b21002")) << GetLastError();
    ASSERT_TRUE(device->SetPower(TRUE)) << GetLastError();

    UINT32 ddc = 99, hz = 0;
    ASSERT_NO_FATAL_FAILURE(start_audio(device, client, 45, &ddc, &hz));

    IVORLIKDevice* usb = nullptr;
    ASSERT_TRUE(create(VORLIK_ID_DEVICE, reinterpret_cast<void**>(&usb)));
    client_callback usb_client;
    usb->SetCallback(&usb_client);
    ASSERT_TRUE(usb->Open("25a11001")) << GetLastError();
    ASSERT_TRUE(usb->SetPower(TRUE)) << GetLastError();
    UINT32 usb_ddc = 99, usb_hz = 0;
    ASSERT_NO_FATAL_FAILURE(start_audio(usb, usb_client, 17, &usb_ddc, &usb_hz));

    // Both windows start together and end once both are full. A machine too busy to keep up
    // with the USB receiver's stream loses some of it (and counts it): such a window is taken
    // again, 20 times at most.
    std::vector<float> audio, usb_audio;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint64_t lost = lost_bytes(usb);
        client.restart();
        usb_client.restart();
        audio = client.wait_for(8192);
        usb_audio = usb_client.wait_for(8192);
        if (lost_bytes(usb) == lost)
            break;
    }
    ASSERT_EQ(audio.size(), 8192u);
    ASSERT_EQ(usb_audio.size(), 8192u);
    expect_the_tone(audio, hz, "PCI Express card, channel 45");
    expect_the_tone(usb_audio, usb_hz, "USB receiver, channel 17");
    ASSERT_TRUE(usb->StopDDC(usb_ddc));
    ASSERT_TRUE(usb->SetPower(FALSE));
    ASSERT_TRUE(usb->Close());
    usb->Release();
    ASSERT_TRUE(device->StopDDC(ddc));

    // Channel activity peaks at channel 45.
    expect_activity_peak(device, client, 45);
    VORLIK_DEVICE_STATE state = {};
    ASSERT_TRUE(device->GetDeviceState(&state));
    EXPECT_GT(state.BytesTransferred, 8u * 1667072u);
    ASSERT_TRUE(device->SetPower(FALSE));
    ASSERT_TRUE(device->Close());
    device->Release();
    FreeLibrary(module);
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Ostrevan\\HalvexAPI\\25A11001");
}

}  // namespace
