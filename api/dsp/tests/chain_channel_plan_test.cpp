/*
 * Checks the channel plan tables and the scalar control rules against tabulated expectations.
 * These cover the channel frequency table and each channel's assignment to one of six first-stage
 * centres, the consistency of each audio-rate resampling row, and the rounding of block and audio
 * filter lengths. They also cover audio band limiting and the rules for volume, gain,
 * compensation, bandwidth ratio, AFC offset, level floor and band-edge rounding. Every test calls
 * pure functions with no shared state, so the tests run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "dsp/channel_plan.h"

namespace {

// The receiver's six first-stage centres, in its order.
const int32_t centres[6] = {139000000, 145375000, 151750000, 158125000, 164500000, 170875000};

// first_stage_for returns the index of the centre whose capture window holds f. Channel 9 at
// 168250000 lies 3750000 above centre 4, outside its window, but 2625000 below centre 5, so it
// goes to index 5.
TEST(ChainChannelPlan, FrequenciesAndFirstStageAssignment)
{
    const struct {
        uint32_t channel;
        int32_t frequency;
        int centre;      // index into centres
        int32_t offset;  // from that centre
    } cases[] = {
        {1, 162250000, 4, -2250000},  {8, 167500000, 4, 3000000},  {9, 168250000, 5, -2625000},
        {16, 173500000, 5, 2625000},  {17, 162625000, 4, -1875000}, {31, 173125000, 5, 2250000},
        {32, 136000000, 0, -3000000}, {48, 142000000, 0, 3000000},  {49, 142375000, 1, -3000000},
        {65, 148375000, 1, 3000000},  {66, 148750000, 2, -3000000}, {99, 161125000, 3, 3000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel);
        const int32_t f = sonobuoy_channel_table[c.channel - 1];
        EXPECT_EQ(c.frequency, f);
        const int i = first_stage_for(f, centres, 6);
        ASSERT_EQ(c.centre, i);
        EXPECT_EQ(c.offset, f - centres[i]);
    }
}

// Every channel is distinct and lies in exactly one capture window.
TEST(ChainChannelPlan, EveryChannelHasExactlyOneFirstStage)
{
    std::set<int32_t> seen;
    for (uint32_t j = 0; j < sonobuoy_channel_count; ++j) {
        const int32_t f = sonobuoy_channel_table[j];
        // insert().second is false for a frequency already seen, which flags a duplicate channel.
        EXPECT_TRUE(seen.insert(f).second) << "channel " << j + 1;
        int hits = 0;
        for (int32_t c : centres)
            hits += first_stage_for(f, &c, 1) == 0;
        EXPECT_EQ(1, hits) << "channel " << j + 1;
    }
    EXPECT_EQ(-1, first_stage_for(100000000, centres, 6));
    // The window reaches 3075000 Hz below a centre inclusively; one more hertz gives -1.
    EXPECT_EQ(-1, first_stage_for(139000000 - 3075001, centres, 1));
    EXPECT_EQ(0, first_stage_for(139000000 - 3075000, centres, 1));
}

// Each row takes 312500 Hz exactly to its audio rate; each prototype is a multiple of its L
// with at least 4 taps per phase; R (the demodulator's resampler history) per row.
TEST(ChainChannelPlan, AudioRateRowsAreConsistent)
{
    const uint32_t rates[] = {48000, 64000, 96000, 128000, 192000};
    const uint32_t history[] = {168, 136, 136, 128, 112};
    for (uint32_t i = 0; i < audio_rate_count; ++i) {
        const audio_rate_row& r = audio_rate_table[i];
        SCOPED_TRACE(testing::Message() << "index " << i);
        EXPECT_EQ(rates[i], r.rate);
        // The rate times m1 times m2 must equal ddc2_sample_rate times l1 times l2 exactly. The
        // products are taken in 64 bits so they cannot overflow.
        EXPECT_EQ(uint64_t(r.rate) * r.m1 * r.m2, uint64_t(ddc2_sample_rate) * r.l1 * r.l2);
        EXPECT_EQ(0u, r.n1 % r.l1);
        EXPECT_EQ(0u, r.n2 % r.l2);
        // Each prototype needs at least 4 taps per phase.
        EXPECT_GE(r.n1 / r.l1, 4u);
        EXPECT_GE(r.n2 / r.l2, 4u);
        EXPECT_LT(r.l1, r.m1);  // filtering in place stays exact
        EXPECT_LT(r.l2, r.m2);
        // The history per row is the sum of taps per phase of both stages, for example 168 for the
        // 48000 Hz row.
        EXPECT_EQ(history[i], r.n1 / r.l1 + r.n2 / r.l2);
        // After stage 1 the rate is rate x m2 / l2, and twice cutoff1 must stay below it.
        EXPECT_LT(2 * r.cutoff1, r.rate * r.m2 / r.l2);  // below the Nyquist rate after stage 1
    }
    EXPECT_EQ(64000u, audio_rate_table[default_audio_rate_index].rate);
}

TEST(ChainChannelPlan, BlockLengthRounding)
{
    // Lengths round up to a multiple of 64, with 0 and 1 becoming 64 and 100 becoming 128. The
    // largest accepted value is 2^32 - 64. Anything above would overflow 32 bits, so it is refused
    // and n is set to 0; the 12345 preset shows that write.
    const struct {
        uint32_t requested;
        bool accepted;
        uint32_t rounded;
    } cases[] = {
        {0, true, 64},           {1, true, 64},
        {64, true, 64},          {100, true, 128},
        {15680, true, 15680},    {4294967232u, true, 4294967232u},
        {4294967233u, false, 0}, {4294967295u, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t n = 12345;
        EXPECT_EQ(c.accepted, round_block_length(c.requested, &n)) << c.requested;
        if (c.accepted)
            EXPECT_EQ(c.rounded, n) << c.requested;
        else
            EXPECT_EQ(0u, n) << c.requested;
    }
}

TEST(ChainChannelPlan, AudioFilterLengthLimits)
{
    // Lengths round up to a multiple of 8 (65 to 72, 100 to 104) and are clamped to 64..32768.
    // 0xFFFFFFFF wraps to 0 while rounding and then rises to the minimum of 64.
    const uint32_t cases[][2] = {{1, 64},         {0, 64},         {64, 64},
                                 {65, 72},        {100, 104},      {256, 256},
                                 {32768, 32768},  {32769, 32768},  {40000, 32768},
                                 {0xFFFFFFF8, 32768}, {0xFFFFFFFF, 64}};  // the last wraps to 0
    for (const auto& c : cases)
        EXPECT_EQ(c[1], limit_audio_filter_length(c[0])) << c[0];
}

TEST(ChainChannelPlan, AudioBandLimitsAndPushOrder)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        audio_band from;
        uint32_t rate, low, high;
        double slope;
        audio_band expect;
    } cases[] = {
        {default_audio_band, 48000, 0, 0, 1.5, {0, 1, 0}},
        {default_audio_band, 48000, 30000, 40000, -20, {23999, 24000, -9.9}},
        {default_audio_band, 48000, 20000, 1000, -3, {999, 1000, -3}},  // 20000-20001 first
        {default_audio_band, 48000, 300, 16000, nan, {300, 16000, -9.9}},
        {default_audio_band, 48000, 500, 3000, -9.9, {500, 3000, -9.9}},
        {{300, 90000, 0}, 48000, 300, 90000, 0, {300, 24000, 0}},  // rate change 192000 -> 48000
        {default_audio_band, 192000, 300, 16000, 0, {300, 16000, 0}},
        {{1000, 3000, 0}, 48000, 5000, 3000, 0, {2999, 3000, 0}},
    };
    for (const auto& c : cases) {
        // High is capped at half the rate, and low is kept at least 1 below high. The low edge is
        // applied first and pushes high up; then high is applied and pushes low down, so
        // 20000-1000 ends as 999-1000. A positive slope becomes 0, and a slope below -9.9 or NaN
        // becomes -9.9.
        const audio_band b = limit_audio_band(c.from, c.rate, c.low, c.high, c.slope);
        SCOPED_TRACE(testing::Message() << c.low << "-" << c.high << " at " << c.rate);
        EXPECT_EQ(c.expect.low, b.low);
        EXPECT_EQ(c.expect.high, b.high);
        EXPECT_EQ(c.expect.slope, b.slope);
    }
}

TEST(ChainChannelPlan, ScalarControlRules)
{
    // Volume is capped at 31.
    EXPECT_EQ(31, limit_volume(40));
    EXPECT_EQ(31, limit_volume(31));
    EXPECT_EQ(0, limit_volume(256 & 0xFF));
    EXPECT_FLOAT_EQ(0.26853749f, volume_factor(20));
    EXPECT_EQ(1.0f, volume_factor(31));
    EXPECT_EQ(0.0f, volume_factor(0));

    // Gain is 10^(dB / 20), so 6 dB gives 1.995. The compensation factor is that same factor times
    // 0.2236068.
    EXPECT_EQ(1.0f, audio_gain_factor(0));
    EXPECT_FLOAT_EQ(1.9952623f, audio_gain_factor(6));
    EXPECT_FLOAT_EQ(0.5011872f, audio_gain_factor(-6));
    EXPECT_FLOAT_EQ(0.2236068f, compensation_factor(0));
    EXPECT_FLOAT_EQ(2.236068f, compensation_factor(20));

    const struct {
        int32_t bandwidth;
        float ratio;
    } ratios[] = {{250000, 1.25f}, {1, 312500.0f}, {0, 1.0f}, {312500, 1.0f}, {-5, 1.0f}};
    // The ratio is 312500 / bandwidth, for example 250000 gives 1.25. A non-positive bandwidth
    // gives 1.
    for (const auto& r : ratios)
        EXPECT_EQ(r.ratio, rate_to_bandwidth_ratio(r.bandwidth)) << r.bandwidth;
    // For a ratio of 1.25 this is 1.25 / pi.
    EXPECT_FLOAT_EQ(0.3978874f, discriminator_scale(1.25f));

    // a carrier 5 kHz above the channel centre at bandwidth 250000: discriminator mean 0.04
    EXPECT_EQ(-5000, afc_offset(0.04f, 1.25f));
    EXPECT_EQ(5000, afc_offset(-0.04f, 1.25f));
    EXPECT_EQ(-2, afc_offset(2.5f / 156250.0f, 1.0f));  // ties to even
    EXPECT_EQ(0, afc_offset(0.0f, 1.25f));

    // Zero and NaN map to level_floor; positive levels pass through unchanged.
    EXPECT_EQ(level_floor, floor_level(0.0f));
    EXPECT_EQ(level_floor, floor_level(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(0.5f, floor_level(0.5f));
    EXPECT_EQ(2e-16f, level_floor);

    const struct {
        double hz;
        int32_t rounded;
    } edges[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {16000.4, 16000}, {3e9, 0}, {-3e9, 0},
                 {std::numeric_limits<double>::quiet_NaN(), 0}};
    // Ties round to even. Values beyond the int32 range and NaN give 0.
    for (const auto& e : edges)
        EXPECT_EQ(e.rounded, round_band_edge(e.hz)) << e.hz;

    const int32_t bw[][2] = {{0, 1}, {-7, 1}, {1, 1}, {250000, 250000}, {250001, 250000}};
    // Bandwidth is clamped to 1..250000.
    for (const auto& b : bw)
        EXPECT_EQ(b[1], limit_bandwidth(b[0])) << b[0];

    // Channel numbers are valid only from 1 to 99.
    EXPECT_FALSE(valid_channel_number(0));
    EXPECT_TRUE(valid_channel_number(1));
    EXPECT_TRUE(valid_channel_number(99));
    EXPECT_FALSE(valid_channel_number(100));
}

}  // namespace
