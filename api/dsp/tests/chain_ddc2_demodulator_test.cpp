#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/channel_plan.h"
#include "dsp/ddc2_decimation.h"
#include "dsp/ddc2_demodulator.h"
#include "dsp/demo_signal.h"
#include "dsp/tests/chain_test_util.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr uint32_t block = 15680;  // the application's DDC block length

// The DDC's channel filter as a start leaves it: 256 taps, Blackman, bandwidth / 2 at 312500 Hz.
struct channel_filter {
    fir_filter_complex filter;
    fir_shape<0> shape;
    explicit channel_filter(int32_t bandwidth)
    {
        shape.set_window(4);
        shape.set_size(256);
        filter.set_shape(&shape);
        shape.set_rate(312500);
        shape.set_cutoff(bandwidth * 0.5);
    }
};

// Least-squares amplitude of a tone of f Hz in x (rate Hz), over whole periods.
double tone_amplitude(const float* x, uint64_t n, double f, double rate)
{
    double c = 0, s = 0;
    for (uint64_t i = 0; i < n; ++i) {
        c += x[i] * std::cos(2 * pi * f * double(i) / rate);
        s += x[i] * std::sin(2 * pi * f * double(i) / rate);
    }
    return 2 * std::hypot(c, s) / double(n);
}

// A carrier 5 kHz above the channel centre: discriminator 2 x 5000 / 250000 = 0.04, levels
// = amplitude x compensation, and once the smoother has settled an AFC offset of -5000 Hz.
TEST(ChainDdc2Demodulator, CarrierOffsetGivesDiscriminatorLevelsAndAfc)
{
    channel_filter ch(250000);
    ddc2_demodulator d;
    ASSERT_EQ(0u, d.prepare(ch.filter, block, 1));
    const float ratio = rate_to_bandwidth_ratio(250000), comp = compensation_factor(0.0f);
    aligned_array<complex_float> x(block);
    ddc2_demodulator::levels lv{};
    for (int b = 0; b < 25; ++b) {
        for (uint32_t n = 0; n < block; ++n)
            x[n] = std::polar(
                0.5f, float(std::fmod(2 * pi * 5000 * double(b * block + n) / 312500, 2 * pi)));
        const complex_float* y = d.channel_block(ch.filter, x.data, comp, ratio, &lv);
        const float* disc = d.discriminator_output();
        if (b == 0) {
            EXPECT_EQ(0.0f, disc[0]);  // against 0 + 0j
            continue;
        }
        SCOPED_TRACE(testing::Message() << "block " << b);
        EXPECT_NEAR(0.5 * comp, lv.peak, 1e-3 * comp);
        EXPECT_NEAR(0.5 * comp, lv.rms, 1e-3 * comp);
        for (uint32_t n = 0; n < block; n += 97)
            ASSERT_NEAR(0.04, disc[n], 1e-5) << n;
        EXPECT_NEAR(0.5, std::abs(y[block / 2]), 1e-3);
    }
    // The single-precision smoother stops moving once (x - y) x gain is below half an ulp of
    // y: about 1e-3 short of its input, 6 Hz here.
    EXPECT_NEAR(-5000, lv.afc, 10);

    // silence: the levels fall to their floor, never to 0
    for (uint32_t n = 0; n < block; ++n)
        x[n] = 0;
    for (int b = 0; b < 2; ++b)
        d.channel_block(ch.filter, x.data, comp, ratio, &lv);
    EXPECT_EQ(level_floor, lv.peak);
    EXPECT_EQ(level_floor, lv.rms);
}

// The demo carrier (1000 Hz tone at 22500 Hz deviation) through the channel filter,
// discriminator and both resamplers, at every audio rate: audio at the row's rate with the
// tone at 22500 / 125000 = 0.18 of full scale and nothing at its harmonics.
TEST(ChainDdc2Demodulator, DemoCarrierGivesTheToneAtEveryAudioRate)
{
    for (uint32_t index = 0; index < audio_rate_count; ++index) {
        const double rate = audio_rate_table[index].rate;
        SCOPED_TRACE(testing::Message() << "audio rate " << rate);
        channel_filter ch(250000);
        ddc2_demodulator d;
        ASSERT_EQ(0u, d.prepare(ch.filter, block, index));
        demo_fm_state fm;
        aligned_array<complex_float> x(block);
        std::vector<float> audio;
        const int blocks = 6;
        for (int b = 0; b < blocks; ++b) {
            for (uint32_t n = 0; n < block; ++n)
                x[n] = 0;
            add_demo_fm_signal(&fm, 312500, x.data, block);
            ddc2_demodulator::levels lv;
            d.channel_block(ch.filter, x.data, 1.0f, rate_to_bandwidth_ratio(250000), &lv);
            const float* a;
            const uint64_t n = d.resample(&a);
            audio.insert(audio.end(), a, a + n);
        }
        EXPECT_NEAR(blocks * block * rate / 312500, double(audio.size()), 2.0);
        const uint64_t tail = uint64_t(rate / 10);  // the last 0.1 s: 100 periods
        const float* t = audio.data() + audio.size() - tail;
        EXPECT_NEAR(0.18, tone_amplitude(t, tail, 1000, rate), 0.18 * 0.01);
        EXPECT_LT(tone_amplitude(t, tail, 2000, rate), 0.002);
        EXPECT_LT(tone_amplitude(t, tail, 3000, rate), 0.002);
    }
}

// The whole pure chain in series: an FM carrier on channel 32 in the first-stage stream of the
// 139 MHz DDC (offset -3 MHz, +-2^31 scale, 1000 Hz tone at 22500 Hz deviation) is mixed and
// decimated, cut into DDC blocks, demodulated and resampled to 48000 Hz audio with the tone.
TEST(ChainSecondStage, FirstStageCarrierBecomesAudioTone)
{
    const double source_rate = 200000000.0 / 24;
    const uint64_t source_block = 32 * 4096;
    ddc2_decimation dec;
    ASSERT_EQ(0u, dec.prepare(source_rate, source_block));
    ASSERT_TRUE(dec.start_worker(-3000000, 8333333));
    channel_filter ch(250000);
    ddc2_demodulator demod;
    ASSERT_EQ(0u, demod.prepare(ch.filter, block, 0));

    aligned_array<complex_float> in(source_block), ddc_block(block);
    uint32_t filled = 0;
    std::vector<float> audio;
    double carrier = 0, tone = 0;  // cycles
    for (int b = 0; b < 20; ++b) {
        for (uint64_t n = 0; n < source_block; ++n) {
            const double ph = 2 * pi * carrier;
            in[n] = complex_float(float(1073741824.0 * std::cos(ph)),
                                  float(1073741824.0 * std::sin(ph)));
            const double f = -3000000 + 22500 * std::sin(2 * pi * tone);
            carrier = std::fmod(carrier + f / source_rate, 1.0);
            tone = std::fmod(tone + 1000 / source_rate, 1.0);
        }
        const complex_float* y;
        uint64_t n = dec.process(in.data, -3000000, &y);
        while (n > 0) {  // cut into whole DDC blocks
            const uint64_t take = std::min<uint64_t>(n, block - filled);
            std::copy(y, y + take, ddc_block.data + filled);
            filled += uint32_t(take);
            y += take;
            n -= take;
            if (filled == block) {
                ddc2_demodulator::levels lv;
                demod.channel_block(ch.filter, ddc_block.data, 1.0f, 1.25f, &lv);
                EXPECT_NEAR(0.5, lv.rms, 0.01);  // the carrier's magnitude on the +-1 scale
                const float* a;
                const uint64_t got = demod.resample(&a);
                audio.insert(audio.end(), a, a + got);
                filled = 0;
            }
        }
    }
    dec.stop_worker();
    ASSERT_GE(audio.size(), 9600u);
    const float* t = audio.data() + audio.size() - 4800;  // the last 0.1 s
    EXPECT_NEAR(0.18, tone_amplitude(t, 4800, 1000, 48000), 0.18 * 0.01);
    EXPECT_LT(tone_amplitude(t, 4800, 2000, 48000), 0.002);
}

struct recorded_block {
    uint32_t type;
    std::vector<float> samples;
};

struct recording_sink : audio_sink {
    std::vector<recorded_block> blocks;
    void audio_block(uint32_t type, const float* samples, uint32_t count) override
    {
        blocks.push_back({type, std::vector<float>(samples, samples + count)});
    }
    // The samples of one type, blocks joined.
    std::vector<float> joined(uint32_t type) const
    {
        std::vector<float> v;
        for (const auto& b : blocks)
            if (b.type == type)
                v.insert(v.end(), b.samples.begin(), b.samples.end());
        return v;
    }
};

// Blocks of A = 2432 (50 ms at 48000 Hz rounded up to 64) whatever the pushed chunks; type 0
// the gained input, type 1 the band-pass output (or the input delayed by T/2 when off),
// type 2 after volume and mute.
TEST(ChainDdc2AudioChain, GainVolumeMuteAndDelay)
{
    const uint32_t A = 2432;
    test_random r(4);
    std::vector<float> in(3 * A + 100);
    for (float& v : in)
        v = r.next();

    const struct {
        const char* name;
        double gain_db;
        uint8_t volume, mute;
    } cases[] = {
        {"unity", 0.0, 31, 0},
        {"gain 6 dB", 6.0, 31, 0},
        {"volume 20", 0.0, 20, 0},
        {"volume 0", -3.0, 0, 0},
        {"mute", 0.0, 31, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ddc2_audio_chain chain(48000);
        chain.gain_db = c.gain_db;
        chain.gain_factor = audio_gain_factor(c.gain_db);
        chain.volume = c.volume;
        chain.volume_factor = volume_factor(c.volume);
        chain.mute = c.mute;
        ASSERT_TRUE(chain.start(A));
        recording_sink sink;
        for (size_t i = 0; i < in.size(); i += 1000)
            chain.push(in.data() + i, std::min<size_t>(1000, in.size() - i), sink);

        ASSERT_EQ(9u, sink.blocks.size());
        for (size_t b = 0; b < sink.blocks.size(); ++b) {
            EXPECT_EQ(b % 3, sink.blocks[b].type);
            EXPECT_EQ(A, sink.blocks[b].samples.size());
        }
        const auto t0 = sink.joined(0), t1 = sink.joined(1), t2 = sink.joined(2);
        const float g = c.gain_db == 0.0 ? 1.0f : audio_gain_factor(c.gain_db);
        for (uint32_t i = 0; i < 3 * A; ++i) {
            ASSERT_EQ(in[i] * g, t0[i]) << i;
            const float delayed = i < 128 ? 0.0f : in[i - 128] * g;  // T/2 with 256 taps
            ASSERT_EQ(delayed, t1[i]) << i;
            const float out = (c.mute || c.volume == 0) ? 0.0f
                              : c.volume == 31         ? delayed
                                                       : delayed * volume_factor(c.volume);
            ASSERT_EQ(out, t2[i]) << i;
        }
    }
    ddc2_audio_chain chain(48000);
    EXPECT_FALSE(chain.start(0));  // a length that rounded to 0 is refused
    EXPECT_FALSE(chain.running());
}

// The band-pass (300-16000 Hz at 48000 Hz by default) passes a 1000 Hz tone and stops one at
// 23000 Hz; new edges take effect at the next block with the same length and position.
TEST(ChainDdc2AudioChain, BandPassFollowsItsEdges)
{
    const uint32_t A = 4800;  // 0.1 s
    ddc2_audio_chain chain(48000);
    chain.filter_on = 1;
    chain.volume = 31;
    ASSERT_TRUE(chain.start(A));
    recording_sink sink;
    std::vector<float> tones(A);
    auto push_tone = [&](double f, int blocks) {
        for (int b = 0; b < blocks; ++b) {
            for (uint32_t i = 0; i < A; ++i)
                tones[i] = float(0.5 * std::sin(2 * pi * f * i / 48000));
            chain.push(tones.data(), A, sink);
        }
    };
    auto last_type1 = [&] { return sink.blocks[sink.blocks.size() - 2].samples; };

    push_tone(1000, 2);
    EXPECT_NEAR(0.5, tone_amplitude(last_type1().data(), A, 1000, 48000), 0.01);
    push_tone(23000, 2);
    EXPECT_LT(tone_amplitude(last_type1().data(), A, 23000, 48000), 0.005);
    push_tone(5000, 2);
    EXPECT_NEAR(0.5, tone_amplitude(last_type1().data(), A, 5000, 48000), 0.01);

    const audio_band band = limit_audio_band({chain.bandpass_shape.cutoff,
                                              chain.bandpass_shape.high_edge, 0},
                                             48000, 300, 2000, 0);
    chain.bandpass_shape.set_low(band.low);
    chain.bandpass_shape.set_high(band.high);
    push_tone(5000, 2);
    EXPECT_LT(tone_amplitude(last_type1().data(), A, 5000, 48000), 0.005);
    EXPECT_EQ(256u, chain.bandpass.taps_per_phase);
}

}  // namespace
