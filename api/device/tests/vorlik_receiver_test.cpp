// The simulated receiver end to end through IVORLIKDevice: the demo carrier on channel 32
// becomes its 1000 Hz tone at every audio rate, baseband and levels, the DDC and audio controls
// with their limits and errors, channel activity.
#include "device/tests/receiver_client.h"

#include "device/vorlik_device.h"
#include "device/vorlik_device_demo.h"
#include "device/vorlik_device_interface.h"
#include "dsp/channel_plan.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

constexpr UINT32 ddc_block = 15680;
// 22500 Hz peak deviation against +-1.0 for half the 250000 Hz bandwidth.
constexpr double demo_tone_amplitude = 22500.0 / 125000.0;

// The channel activity's clock while a test moves it.
std::atomic<int64_t> activity_clock_ms{0};

class receiver_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = open_simulated_receiver(&client);
        ASSERT_NE(nullptr, device);
    }
    void TearDown() override
    {
        if (device) {
            EXPECT_TRUE(device->Close());
            device->Release();
        }
    }
    vorlik_device* receiver()
    {
        return static_cast<vorlik_device_interface*>(device)->open_device();
    }
    // Runs DDC `ddc` with audio until `samples` type-1 samples (after the first `skip`) arrived.
    std::vector<float> collect_audio(UINT32 ddc, size_t skip, size_t samples)
    {
        {
            std::lock_guard<std::mutex> hold(client.mutex);
            client.watched = ddc;
            client.audio.clear();
            client.keep_audio = true;
        }
        wait_until([&] { return client.read(client.audio).size() >= skip + samples; }, 15000);
        std::lock_guard<std::mutex> hold(client.mutex);
        client.keep_audio = false;
        if (client.audio.size() < skip + samples)
            return {};
        return std::vector<float>(client.audio.begin() + skip, client.audio.begin() + skip + samples);
    }

    recording_callback client;
    IVORLIKDevice* device = nullptr;
};

TEST_F(receiver_test, demo_carrier_on_channel_32_becomes_its_tone_at_every_audio_rate)
{
    UINT32 ddc = 99;
    ASSERT_TRUE(device->CreateDDC(&ddc));
    ASSERT_TRUE(device->SetChannel(ddc, 32));
    for (UINT32 index = 0; index < audio_rate_count; ++index) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(device->SetAudioSampleRate(index));
        UINT32 hz = 0;
        ASSERT_TRUE(device->GetAudioSampleRate(nullptr, &hz));
        ASSERT_EQ(audio_rate_table[index].rate, hz);
        {
            std::lock_guard<std::mutex> hold(client.mutex);
            client.stream_samples[ddc] = client.audio_samples[ddc] = 0;
        }
        ASSERT_TRUE(device->StartDDC(ddc, ddc_block));
        ASSERT_TRUE(device->StartAudio(ddc, 4000));  // rounds to 4032
        std::vector<float> audio = collect_audio(ddc, hz / 5, 8192);
        uint64_t base = client.read(client.stream_samples[ddc]);
        uint64_t sound = client.read(client.audio_samples[ddc]);
        ASSERT_TRUE(device->StopDDC(ddc));
        ASSERT_EQ(8192u, audio.size());
        EXPECT_EQ(4032u, client.read(client.last_audio_count));
        EXPECT_EQ(ddc_block, client.read(client.last_stream_count));

        // Audio samples per baseband sample give the audio rate, within what may still wait
        // in the chain: one audio block and the audio of one DDC block.
        const double measured = double(sound) * 312500.0 / double(base);
        const double pending = 4032.0 + double(ddc_block) * hz / 312500.0;
        EXPECT_NEAR(hz, measured, pending * 312500.0 / double(base));

        // A tone read at the wrong rate would appear elsewhere: the peak must sit at 1000 Hz.
        const double tone = tone_amplitude(audio, hz, 1000.0);
        EXPECT_NEAR(demo_tone_amplitude, tone, 0.1 * demo_tone_amplitude);
        const double top = std::min(16000.0, hz / 2.0 - 500.0);
        for (double f = 200.0; f <= top; f += 100.0) {
            if (f != 1000.0) {
                ASSERT_LT(tone_amplitude(audio, hz, f), tone / 10) << f << " Hz";
            }
        }
    }
    EXPECT_EQ(0u, client.read(client.order_errors)) << "types 0, 1, 2 in that order";
}

TEST_F(receiver_test, channel_33_carries_noise_only)
{
    UINT32 ddc = 0;
    ASSERT_TRUE(device->CreateDDC(&ddc));
    ASSERT_TRUE(device->SetChannel(ddc, 33));
    ASSERT_TRUE(device->StartDDC(ddc, ddc_block));
    ASSERT_TRUE(device->StartAudio(ddc, 4096));
    std::vector<float> audio = collect_audio(ddc, 12800, 8192);
    ASSERT_EQ(8192u, audio.size());
    EXPECT_LT(tone_amplitude(audio, 64000, 1000.0), 0.25 * demo_tone_amplitude);

    // Retuned to 32 while running, the tone comes.
    ASSERT_TRUE(device->SetChannel(ddc, 32));
    audio = collect_audio(ddc, 12800, 8192);
    ASSERT_EQ(8192u, audio.size());
    EXPECT_NEAR(demo_tone_amplitude, tone_amplitude(audio, 64000, 1000.0), 0.1 * demo_tone_amplitude);

    // Half the bandwidth on a running DDC: the discriminator scale doubles with it.
    ASSERT_TRUE(device->SetBandwidth(125000));
    audio = collect_audio(ddc, 12800, 8192);
    ASSERT_EQ(8192u, audio.size());
    EXPECT_NEAR(2 * demo_tone_amplitude, tone_amplitude(audio, 64000, 1000.0), 0.2 * demo_tone_amplitude);
}

TEST_F(receiver_test, baseband_levels_and_afc_of_the_demo_carrier)
{
    UINT32 ddc = 0;
    ASSERT_TRUE(device->CreateDDC(&ddc));
    ASSERT_TRUE(device->SetChannel(ddc, 32));
    ASSERT_TRUE(device->StartDDC(ddc, 0));
    ASSERT_TRUE(wait_until([&] { return client.read(client.streams[ddc]) > 200; }, 15000));
    EXPECT_EQ(64u, client.read(client.last_stream_count)) << "0 samples per block means 64";
    float peak = 0, rms = 0;
    ASSERT_TRUE(device->GetSignalLevel(ddc, &peak, &rms));
    // The carrier's amplitude 0.001 x sqrt(0.05) (compensation 0 dB), plus the noise.
    EXPECT_GT(rms, 0.001f * 0.2236068f * 0.8f);
    EXPECT_LT(rms, 0.001f * 0.2236068f * 2.0f);
    EXPECT_GE(peak, rms);
    auto* ddc2 = receiver()->ddc2[ddc];
    EXPECT_LT(std::abs(ddc2->get_afc_offset()), 2000) << "symmetric FM around the channel centre";

    ASSERT_TRUE(device->StopDDC(ddc));
    ASSERT_TRUE(device->GetSignalLevel(ddc, &peak, &rms));
    EXPECT_EQ(level_floor, peak);
    EXPECT_EQ(level_floor, rms);
    EXPECT_EQ(0, ddc2->get_afc_offset());

    for (auto c : {std::pair<UINT32, UINT32>{100, 128}, {15680, 15680}}) {
        {
            std::lock_guard<std::mutex> hold(client.mutex);
            client.last_stream_count = 0;
        }
        ASSERT_TRUE(device->StartDDC(ddc, c.first));
        ASSERT_TRUE(wait_until([&] { return client.read(client.last_stream_count) != 0; }, 10000));
        EXPECT_EQ(c.second, client.read(client.last_stream_count)) << c.first;
        ASSERT_TRUE(device->StopDDC(ddc));
    }
}

TEST_F(receiver_test, channel_selection_picks_the_first_stage_and_offset)
{
    UINT32 ddc = 0;
    ASSERT_TRUE(device->CreateDDC(&ddc));
    vorlik_ddc2* d = receiver()->ddc2[ddc];
    struct { UINT32 channel; UINT32 frequency; int ddc1; int32_t offset; } cases[] = {
        {1, 162250000, 4, -2250000}, {16, 173500000, 5, 2625000},  {17, 162625000, 4, -1875000},
        {31, 173125000, 5, 2250000}, {32, 136000000, 0, -3000000}, {48, 142000000, 0, 3000000},
        {49, 142375000, 1, -3000000}, {99, 161125000, 3, 3000000},
    };
    for (auto c : cases) {
        ASSERT_TRUE(device->SetChannel(ddc, c.channel));
        UINT32 channel = 0, frequency = 0;
        ASSERT_TRUE(device->GetChannel(ddc, &channel, &frequency));
        EXPECT_EQ(c.channel, channel);
        EXPECT_EQ(c.frequency, frequency);
        EXPECT_EQ(receiver()->ddc1[c.ddc1], d->get_source()) << c.channel;
        EXPECT_EQ(c.offset, d->get_frequency_word()) << c.channel;
    }
    for (UINT32 bad : {0u, 100u}) {
        EXPECT_FALSE(device->SetChannel(ddc, bad));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    }
    // Channel 49 and channel 32 share the offset -3 MHz on different first stages: the test
    // signal must still follow the channel.
    ASSERT_TRUE(device->SetChannel(ddc, 49));
    ASSERT_TRUE(device->SetChannel(ddc, 32));
    EXPECT_TRUE(static_cast<vorlik_ddc2_demo*>(d)->test_signal_enabled());
    ASSERT_TRUE(device->SetChannel(ddc, 33));
    EXPECT_FALSE(static_cast<vorlik_ddc2_demo*>(d)->test_signal_enabled());
}

TEST_F(receiver_test, ddc_and_audio_controls_limits_and_errors)
{
    UINT32 ddc = 0;
    ASSERT_TRUE(device->CreateDDC(&ddc));

    // Defaults of a new DDC.
    UINT32 channel = 0, length = 0;
    BYTE volume = 0;
    BOOL flag = TRUE;
    double gain = 1, slope = 1;
    INT32 low = 0, high = 0;
    float peak = 0, rms = 0;
    ASSERT_TRUE(device->GetChannel(ddc, &channel, nullptr));
    EXPECT_EQ(1u, channel);
    ASSERT_TRUE(device->GetVolume(ddc, &volume));
    EXPECT_EQ(20, volume);
    ASSERT_TRUE(device->GetAudioGain(ddc, &gain));
    EXPECT_EQ(0.0, gain);
    ASSERT_TRUE(device->GetAudioFilter(ddc, &flag));
    EXPECT_FALSE(flag);
    flag = TRUE;
    ASSERT_TRUE(device->GetMute(ddc, &flag));
    EXPECT_FALSE(flag);
    ASSERT_TRUE(device->GetAudioFilterParams(ddc, &low, &high, &slope));
    EXPECT_EQ(300, low);
    EXPECT_EQ(16000, high);
    EXPECT_EQ(0.0, slope);
    ASSERT_TRUE(device->GetAudioFilterLength(ddc, &length));
    EXPECT_EQ(256u, length);
    ASSERT_TRUE(device->GetSignalLevel(ddc, &peak, &rms));
    EXPECT_EQ(level_floor, peak);
    EXPECT_EQ(level_floor, rms);

    // Band edges at 48000 Hz: limits, then the low edge before the high one.
    ASSERT_TRUE(device->SetAudioSampleRate(0));
    struct { UINT32 lo, hi; double slope; INT32 want_lo, want_hi; double want_slope; } bands[] = {
        {0, 0, 1.5, 0, 1, 0.0},
        {30000, 40000, -20, 23999, 24000, -9.9},
        {300, 16000, NAN, 300, 16000, -9.9},
        {20000, 1000, -3, 999, 1000, -3},
        {300, 16000, 0, 300, 16000, 0},
    };
    for (auto c : bands) {
        ASSERT_TRUE(device->SetAudioFilterParams(ddc, c.lo, c.hi, c.slope));
        ASSERT_TRUE(device->GetAudioFilterParams(ddc, &low, &high, &slope));
        EXPECT_EQ(c.want_lo, low) << c.lo << "-" << c.hi;
        EXPECT_EQ(c.want_hi, high) << c.lo << "-" << c.hi;
        EXPECT_DOUBLE_EQ(c.want_slope, slope) << c.lo << "-" << c.hi;
    }
    // A change of the audio rate keeps the band within the new Nyquist frequency.
    ASSERT_TRUE(device->SetAudioSampleRate(4));
    ASSERT_TRUE(device->SetAudioFilterParams(ddc, 300, 90000, 0));
    ASSERT_TRUE(device->SetAudioSampleRate(0));
    ASSERT_TRUE(device->GetAudioFilterParams(ddc, &low, &high, &slope));
    EXPECT_EQ(300, low);
    EXPECT_EQ(24000, high);

    struct { UINT32 set, want; } lengths[] = {{1, 64}, {65, 72}, {40000, 32768}, {0xFFFFFFFF, 64}, {256, 256}};
    for (auto c : lengths) {
        ASSERT_TRUE(device->SetAudioFilterLength(ddc, c.set));
        ASSERT_TRUE(device->GetAudioFilterLength(ddc, &length));
        EXPECT_EQ(c.want, length) << c.set;
    }
    struct { BYTE set, want; } volumes[] = {{31, 31}, {40, 31}, {0, 0}, {255, 31}, {7, 7}};
    for (auto c : volumes) {
        ASSERT_TRUE(device->SetVolume(ddc, c.set));
        ASSERT_TRUE(device->GetVolume(ddc, &volume));
        EXPECT_EQ(c.want, volume) << int(c.set);
    }
    // Any finite gain up to the bound (beyond it, loud audio would overflow: refused).
    for (double g : {6.0, -120.0, max_audio_gain_db, -1e6, 0.0}) {
        ASSERT_TRUE(device->SetAudioGain(ddc, g));
        ASSERT_TRUE(device->GetAudioGain(ddc, &gain));
        EXPECT_EQ(g, gain);
    }
    ASSERT_TRUE(device->SetMute(ddc, 7));
    ASSERT_TRUE(device->GetMute(ddc, &flag));
    EXPECT_EQ(TRUE, flag);
    ASSERT_TRUE(device->SetAudioFilter(ddc, -1));
    ASSERT_TRUE(device->GetAudioFilter(ddc, &flag));
    EXPECT_EQ(TRUE, flag);

    // Errors: index, state, lengths that wrap.
    EXPECT_FALSE(device->SetVolume(32, 1));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(device->GetVolume(ddc, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(device->StartAudio(ddc, 64));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError()) << "audio needs a running DDC";
    EXPECT_FALSE(device->StartDDC(ddc, 4294967233u));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_TRUE(device->StartDDC(ddc, 1024));
    for (UINT32 wrapping : {4294967233u, 4294967295u}) {
        EXPECT_FALSE(device->StartAudio(ddc, wrapping)) << "never looped on";
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    }
    EXPECT_FALSE(device->StartDDC(ddc, 1024));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    ASSERT_TRUE(device->StartAudio(ddc, 0));
    EXPECT_FALSE(device->StartAudio(ddc, 64));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    EXPECT_FALSE(device->SetAudioFilterLength(ddc, 128));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    ASSERT_TRUE(device->GetAudioFilterLength(ddc, &length));
    EXPECT_EQ(256u, length) << "unchanged while audio runs";
    EXPECT_FALSE(device->SetAudioSampleRate(1));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    ASSERT_TRUE(wait_until([&] { return client.read(client.last_audio_count) == 64; }, 10000));
    ASSERT_TRUE(device->StopAudio(ddc));
    ASSERT_TRUE(device->SetAudioFilterLength(ddc, 128));

    // Power-off stops the DDC; a DDC on a stopped first stage cannot start.
    ASSERT_TRUE(device->SetPower(FALSE));
    EXPECT_FALSE(receiver()->ddc2[ddc]->is_running());
    EXPECT_FALSE(device->StartDDC(ddc, 1024));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError());
    ASSERT_TRUE(device->DeleteDDC(ddc));
    EXPECT_FALSE(device->StartDDC(ddc, 1024));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(receiver_test, gain_volume_and_mute_shape_the_three_audio_types)
{
    // Type 0 after gain, type 1 = type 0 delayed (filter off), type 2 after volume and mute.
    struct taps : recording_callback {
        void AudioStreamCallback(IVORLIKDevice* d, UINT32 ddc, UINT32 type, const float* s, UINT32 n) override
        {
            {
                std::lock_guard<std::mutex> hold(mutex);
                double sum = 0;
                for (UINT32 i = 0; i < n; ++i)
                    sum += double(s[i]) * s[i];
                energy[type] = sum;
                ++blocks;
            }
            recording_callback::AudioStreamCallback(d, ddc, type, s, n);
        }
        double energy[3] = {};
        uint64_t blocks = 0;
    } probe;
    device->SetCallback(&probe);
    UINT32 ddc = 0;
    ASSERT_TRUE(device->CreateDDC(&ddc));
    ASSERT_TRUE(device->SetChannel(ddc, 32));
    ASSERT_TRUE(device->StartDDC(ddc, ddc_block));
    ASSERT_TRUE(device->StartAudio(ddc, 8000));
    auto settle = [&] {
        uint64_t seen = probe.read(probe.blocks);
        wait_until([&] { return probe.read(probe.blocks) >= seen + 6; }, 10000);
        std::lock_guard<std::mutex> hold(probe.mutex);
        return std::vector<double>(probe.energy, probe.energy + 3);
    };
    struct { double gain; BYTE volume; BOOL mute; double ratio0, ratio2; } cases[] = {
        // ratio0: type-0 energy against 0 dB; ratio2: type-2 energy against type 1
        {0.0, 31, FALSE, 1.0, 1.0},
        {6.0, 31, FALSE, 3.98107, 1.0},
        {0.0, 20, FALSE, 1.0, std::pow(20.0 / 31, 6)},
        {0.0, 31, TRUE, 1.0, 0.0},
        {0.0, 0, FALSE, 1.0, 0.0},
    };
    double reference = 0;
    for (auto c : cases) {
        ASSERT_TRUE(device->SetAudioGain(ddc, c.gain));
        ASSERT_TRUE(device->SetVolume(ddc, c.volume));
        ASSERT_TRUE(device->SetMute(ddc, c.mute));
        std::vector<double> e = settle();
        if (reference == 0)
            reference = e[0];
        EXPECT_NEAR(c.ratio0, e[0] / reference, 0.1 * c.ratio0) << c.gain;
        EXPECT_NEAR(c.ratio2, e[2] / e[1], 0.02 * c.ratio2 + 1e-12) << int(c.volume) << " " << c.mute;
    }
    // A gain that is not a number, infinite, or too large for the audio's floats is refused and
    // never reaches the audio; the gain before it stays.
    ASSERT_TRUE(device->SetAudioGain(ddc, 6.0));
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 800.0, 1e6}) {
        SetLastError(0);
        EXPECT_FALSE(device->SetAudioGain(ddc, bad)) << bad;
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError()) << bad;
        double db = 0;
        ASSERT_TRUE(device->GetAudioGain(ddc, &db));
        EXPECT_EQ(6.0, db) << bad;
        std::vector<double> e = settle();
        EXPECT_NEAR(3.98107, e[0] / reference, 0.4) << bad;
    }
    ASSERT_TRUE(device->SetAudioGain(ddc, -800.0)) << "a vanishing gain is a gain";
    ASSERT_TRUE(device->StopDDC(ddc));
    device->SetCallback(&client);
}

TEST_F(receiver_test, channel_activity_reports_the_99_levels_at_the_interval)
{
    EXPECT_FALSE(device->StartChannelActivity(0));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    ASSERT_TRUE(device->SetPower(FALSE));
    EXPECT_FALSE(device->StartChannelActivity(100));
    EXPECT_EQ(DWORD(ERROR_NOT_READY), GetLastError());
    EXPECT_EQ(nullptr, receiver()->activity_buffer) << "a failed start holds nothing";
    ASSERT_TRUE(device->SetPower(TRUE));

    // The activity runs on a clock the test moves, so every count below is exact however late
    // the activity thread gets to run.
    auto* demo = dynamic_cast<vorlik_device_demo*>(receiver());
    ASSERT_NE(nullptr, demo);
    demo->clock_ms = [] { return activity_clock_ms.load(); };
    auto reports = [&] { return client.read(client.activity_times).size(); };
    ASSERT_TRUE(device->StartChannelActivity(100));
    ASSERT_TRUE(device->StartChannelActivity(100)) << "the running interval is accepted";
    // The clock's step and the reports there must be by then; a report comes at the start, one
    // per interval after it, a backlog below a second is made up, one of a second or more
    // yields one report.
    struct { int64_t step; size_t reports; } steps[] = {
        {0, 1},  {100, 2}, {100, 3},   {99, 3},   {1, 4},    {50, 4}, {50, 5},
        {450, 9}, {49, 9}, {1, 10}, {1500, 11}, {100, 12}, {999, 21},
    };
    for (auto s : steps) {
        activity_clock_ms += s.step;
        ASSERT_TRUE(wait_until([&] { return reports() >= s.reports; }, 60000)) << s.step;
        // Reports come in clock order from one thread, so any surplus before this one is here.
        EXPECT_EQ(s.reports, reports()) << "after a step of " << s.step;
    }
    ASSERT_TRUE(device->StopChannelActivity());
    EXPECT_EQ(21u, reports()) << "no report beyond the clock";
    for (UINT16 tag : client.read(client.tags))
        EXPECT_EQ(1000, tag);
    EXPECT_EQ(131072u, client.read(client.snapshot_length));
    std::vector<float> levels = client.read(client.last_levels);
    std::vector<float> amplitudes = client.read(client.last_amplitudes);
    ASSERT_EQ(99u, levels.size());
    EXPECT_EQ(31, std::max_element(levels.begin(), levels.end()) - levels.begin()) << "channel 32";
    for (size_t j = 0; j < 99; ++j)
        EXPECT_NEAR(std::pow(10.0, levels[j] / 20.0) * 0.2236068, amplitudes[j], 1e-3 * amplitudes[j]);
    EXPECT_EQ(nullptr, receiver()->activity_buffer);

    // Power-off stops it; it does not come back at power-on.
    ASSERT_TRUE(device->StartChannelActivity(50));
    ASSERT_TRUE(device->SetPower(FALSE));
    EXPECT_EQ(0u, receiver()->activity_interval);
}

// On its own clock (the performance counter) the activity keeps its interval: 0.5 to 1.5
// reports an interval, counted over 3 s of counter time between reports the test saw, whatever
// the test's own thread was doing. A gap of a second or more is left out: a thread held that
// long drops its backlog. At this interval the gaps of a clock run ten times slow are 500 ms.
TEST_F(receiver_test, channel_activity_keeps_its_interval_on_the_performance_counter)
{
    constexpr double interval_ms = 50;
    double judged_ms = 0;
    size_t judged_gaps = 0, reports = 0;
    auto judge = [&] {
        const std::vector<double> times = client.read(client.activity_times);
        reports = times.size();
        judged_ms = 0;
        judged_gaps = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            const double gap = times[i] - times[i - 1];
            if (gap >= 1000)
                continue;
            judged_ms += gap;
            ++judged_gaps;
        }
        return judged_ms >= 3000;
    };
    ASSERT_TRUE(device->StartChannelActivity(UINT16(interval_ms)));
    const bool judged = wait_until(judge, 60000);
    ASSERT_TRUE(device->StopChannelActivity());
    ASSERT_TRUE(judged) << judged_ms << " ms judged in " << reports << " reports";
    const double intervals = judged_ms / interval_ms;
    EXPECT_GE(double(judged_gaps), 0.5 * intervals) << judged_ms << " ms, " << reports << " reports";
    EXPECT_LE(double(judged_gaps), 1.5 * intervals) << judged_ms << " ms, " << reports << " reports";
}

TEST_F(receiver_test, calls_from_callback_threads_are_refused)
{
    {
        std::lock_guard<std::mutex> hold(client.mutex);
        client.probe_calls = true;
    }
    UINT32 ddc = 0;
    ASSERT_TRUE(device->CreateDDC(&ddc));
    ASSERT_TRUE(device->StartDDC(ddc, 4096));
    ASSERT_TRUE(device->StartAudio(ddc, 4096));
    ASSERT_TRUE(device->StartChannelActivity(20));
    ASSERT_TRUE(wait_until([&] {
        return client.read(client.probes) > 20 && !client.read(client.activity_times).empty();
    }, 10000));
    ASSERT_TRUE(device->Close());
    EXPECT_EQ(0u, client.read(client.probe_failures));
}

}  // namespace
