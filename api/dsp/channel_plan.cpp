/*
 * Builds the sonobuoy channel frequencies at compile time and supplies the limit, rounding and
 * conversion rules of the second-stage DDC controls. Each function works only on its arguments and
 * shared constants and returns the limited or converted value, so callers may use them under
 * whatever lock they already hold.
 */
#include "dsp/channel_plan.h"

#include <cmath>

namespace {

// Three linear runs: channels 1-16 from 162.25 MHz and 17-31 from 162.625 MHz, each 750 kHz apart,
// then 32-99 from 136 MHz at 375 kHz steps. For example, n = 17 gives 162625000 and n = 99 gives
// 136000000 + 375000 x 67 = 161125000.
constexpr int32_t plan_frequency(uint32_t n)
{
    return n <= 16   ? 162250000 + 750000 * int32_t(n - 1)
           : n <= 31 ? 162625000 + 750000 * int32_t(n - 17)
                     : 136000000 + 375000 * int32_t(n - 32);
}

}  // namespace

const int32_t sonobuoy_channel_table[sonobuoy_channel_count] = {
#define CH(n) plan_frequency(n)
    CH(1),  CH(2),  CH(3),  CH(4),  CH(5),  CH(6),  CH(7),  CH(8),  CH(9),  CH(10),
    CH(11), CH(12), CH(13), CH(14), CH(15), CH(16), CH(17), CH(18), CH(19), CH(20),
    CH(21), CH(22), CH(23), CH(24), CH(25), CH(26), CH(27), CH(28), CH(29), CH(30),
    CH(31), CH(32), CH(33), CH(34), CH(35), CH(36), CH(37), CH(38), CH(39), CH(40),
    CH(41), CH(42), CH(43), CH(44), CH(45), CH(46), CH(47), CH(48), CH(49), CH(50),
    CH(51), CH(52), CH(53), CH(54), CH(55), CH(56), CH(57), CH(58), CH(59), CH(60),
    CH(61), CH(62), CH(63), CH(64), CH(65), CH(66), CH(67), CH(68), CH(69), CH(70),
    CH(71), CH(72), CH(73), CH(74), CH(75), CH(76), CH(77), CH(78), CH(79), CH(80),
    CH(81), CH(82), CH(83), CH(84), CH(85), CH(86), CH(87), CH(88), CH(89), CH(90),
    CH(91), CH(92), CH(93), CH(94), CH(95), CH(96), CH(97), CH(98), CH(99),
#undef CH
};

// In each row, L1/M1 x L2/M2 takes 312500 to the rate. Row 0: 312500 x 1/5 = 62500, then x 96/125
// = 48000. Row 1: x 256/625 = 128000, then x 1/2 = 64000.
const audio_rate_row audio_rate_table[audio_rate_count] = {
    {48000, 96, 26500, 1, 5, 6912, 21000, 96, 125},
    {64000, 6144, 50000, 256, 625, 112, 28000, 1, 2},
    {96000, 128, 58000, 2, 5, 6912, 41300, 96, 125},
    {128000, 64, 109000, 4, 5, 7168, 56000, 64, 125},
    {192000, 128, 111000, 4, 5, 7680, 84000, 96, 125},
};

int first_stage_for(int32_t frequency, const int32_t* centres, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int64_t c = centres[i];
        // Both edges are inclusive, and the bounds are computed in int64 so c +- 3075000 cannot
        // overflow; where windows overlap, the lower index wins.
        if (c - first_stage_capture <= frequency && frequency <= c + first_stage_capture)
            return static_cast<int>(i);
    }
    return -1;
}

bool round_block_length(uint32_t requested, uint32_t* rounded)
{
    // Adding 63 and clearing the low six bits rounds up: 1 gives 64, 64 stays 64, 65 gives 128.
    const uint32_t n = requested == 0 ? 64u : (requested + 63u) & ~63u;
    *rounded = n;
    return n != 0;
}

uint32_t limit_audio_filter_length(uint32_t taps)
{
    // For example, 100 gives 104, 0 gives 0 and is raised to 64, and 40000 gives 40000, which is
    // cut to 32768.
    const uint32_t n = (taps + 7u) & ~7u;
    return n < 64 ? 64 : n > 32768 ? 32768 : n;
}

audio_band limit_audio_band(const audio_band& current, uint32_t rate, uint32_t low,
                            uint32_t high, double slope)
{
    const uint32_t nyq = rate / 2;
    // Edges are limited before they are compared with the current values, so an edge asked for
    // unchanged leaves b as it is.
    const double lo = low < nyq ? low : nyq - 1.0;
    const double hi = high == 0 ? 1.0 : high < nyq ? high : nyq;
    const double sl = slope > 0.0 ? 0.0 : (slope >= -9.9 ? slope : -9.9);  // NaN fails both

    audio_band b = current;
    // Example at rate 48000 from 300..16000 with low 20000 and high 16000: low becomes 20000,
    // which pushes high to 20001. High 16000 then differs from 20001, so high becomes 16000 and
    // pushes low to 15999.
    if (lo != b.low) {
        b.low = lo;
        if (b.low >= b.high)
            b.high = lo + 1.0;
    }
    if (hi != b.high) {
        b.high = hi;
        if (b.high <= b.low)
            b.low = hi - 1.0;
    }
    b.slope = sl;
    return b;
}

int32_t round_band_edge(double hz)
{
    // The negated range test also sends NaN to 0, so nearbyint only ever sees values that fit
    // int32_t.
    if (!(hz >= -2147483648.0 && hz <= 2147483647.0))
        return 0;
    return static_cast<int32_t>(std::nearbyint(hz));
}

float volume_factor(uint8_t volume)
{
    // Volume 15 gives (15 / 31)^3, about 0.113.
    const double v = volume * (1.0 / 31);
    return static_cast<float>(v * v * v);
}

float audio_gain_factor(double db)
{
    return static_cast<float>(std::pow(10.0, db * 0.05));
}

float compensation_factor(float db)
{
    return std::pow(10.0f, db * 0.05f) * 0.2236068f;
}

float rate_to_bandwidth_ratio(int32_t bandwidth)
{
    // The else branch also covers bandwidth 0 and negative values, so no division by zero or by a
    // negative number takes place.
    return bandwidth > 0 && bandwidth < ddc2_sample_rate
               ? static_cast<float>(double(ddc2_sample_rate) / bandwidth)
               : 1.0f;
}

float discriminator_scale(float ratio)
{
    return static_cast<float>(ratio * (1.0 / 3.141592653589793));
}

int32_t afc_offset(float smoother_state, float ratio)
{
    // 156250 is half of ddc2_sample_rate.
    return -static_cast<int32_t>(std::nearbyint(smoother_state / ratio * 156250.0f));
}

float floor_level(float level)
{
    return level >= level_floor ? level : level_floor;
}

int32_t limit_bandwidth(int32_t bandwidth)
{
    return bandwidth < 1 ? 1 : bandwidth > 250000 ? 250000 : bandwidth;
}
