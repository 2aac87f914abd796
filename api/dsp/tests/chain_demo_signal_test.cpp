#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/cpu_features.h"
#include "dsp/channel_plan.h"
#include "dsp/demo_signal.h"
#include "dsp/tests/chain_test_util.h"

namespace {

const int32_t centres[6] = {139000000, 145375000, 151750000, 158125000, 164500000, 170875000};

TEST(ChainDemoSignal, OnlyChannel32CarriesTheSignal)
{
    for (uint32_t j = 0; j < sonobuoy_channel_count; ++j) {
        const int32_t f = sonobuoy_channel_table[j];
        const int32_t centre = centres[first_stage_for(f, centres, 6)];
        EXPECT_EQ(j == 31, demo_signal_enabled(centre, f - centre)) << "channel " << j + 1;
    }
    EXPECT_TRUE(demo_signal_enabled(139000000, -3000000));
    EXPECT_FALSE(demo_signal_enabled(139000000, -3000001));
}

TEST(ChainDemoSignal, StartsWithTwoUnrotatedSamplesAndKeepsPhasesForEmptyBlocks)
{
    demo_fm_state st;
    std::vector<complex_float> x(3, complex_float(0.5f, -0.5f));
    add_demo_fm_signal(&st, 312500, x.data(), 0);
    EXPECT_EQ(0.0f, st.carrier_phase);
    EXPECT_EQ(0.0f, st.tone_phase);
    EXPECT_EQ(complex_float(0.5f, -0.5f), x[0]);

    add_demo_fm_signal(&st, 312500, x.data(), 3);
    EXPECT_EQ(complex_float(0.501f, -0.5f), x[0]);
    EXPECT_EQ(complex_float(0.501f, -0.5f), x[1]);  // tone phase 0: the carrier has not moved
    EXPECT_GT(x[2].imag(), -0.5f);                  // it turns with the third sample
    EXPECT_NEAR(2 * 3.14159265 * 1000 / 312500 * 3, st.tone_phase, 1e-6);

    const demo_fm_state before = st;
    add_demo_fm_signal_avx(&st, 312500, x.data(), 0);
    EXPECT_EQ(before.carrier_phase, st.carrier_phase);
    EXPECT_EQ(before.tone_phase, st.tone_phase);
}

// Every member the processor runs gives the scalar member's samples and phases, block after
// block (blocks of odd length included).
TEST(ChainDemoSignal, MembersAreIdentical)
{
    int tested = 0;
    for (unsigned k = 0; k < demo_signal_member_count; ++k) {
        const demo_signal_member& m = demo_signal_members[k];
        if ((cpu_features & m.needs) != m.needs)
            continue;
        ++tested;
        SCOPED_TRACE(m.name);
        demo_fm_state a, b;
        std::vector<complex_float> xa(4001), xb(4001);
        for (int block = 0; block < 10; ++block) {
            const uint64_t n = block % 2 ? 4001 : 3968;
            add_demo_fm_signal(&a, 312500, xa.data(), n);
            m.fn(&b, 312500, xb.data(), n);
            ASSERT_EQ(0, memcmp(xa.data(), xb.data(), xa.size() * sizeof(complex_float)));
            ASSERT_EQ(a.carrier_phase, b.carrier_phase);
            ASSERT_EQ(a.tone_phase, b.tone_phase);
        }
    }
    EXPECT_EQ(demo_signal_member_count, unsigned(tested)) << "this machine should run every member";
}

// Each row is what selection gives for exactly that row's features (no row shadowed), the
// last needs nothing, and the process-wide pointer holds the member for this processor.
TEST(ChainDemoSignal, EveryTableRowIsReachable)
{
    for (unsigned k = 0; k < demo_signal_member_count; ++k)
        EXPECT_EQ(demo_signal_members[k].fn, demo_signal_kernel_for(demo_signal_members[k].needs))
            << demo_signal_members[k].name;
    EXPECT_EQ(0, demo_signal_members[demo_signal_member_count - 1].needs);
    EXPECT_EQ(add_demo_fm_signal_avx, demo_signal_kernel_for(cpu_avx | cpu_sse));
    EXPECT_EQ(add_demo_fm_signal, demo_signal_kernel_for(cpu_sse | cpu_sse2 | cpu_sse3));
    EXPECT_EQ(demo_signal_kernel_for(cpu_features), demo_signal_kernel);
}

// Demodulated, the carrier gives a 1000 Hz tone of 22500 Hz peak deviation and nothing else;
// its magnitude is 0.001 of full scale throughout.
TEST(ChainDemoSignal, DemodulatesToThe1000HzTone)
{
    const uint64_t n = 31296;  // just over 0.1 s at 312500 Hz, a multiple of 64
    aligned_array<complex_float> x(n);
    demo_fm_state st;
    demo_signal_kernel(&st, 312500, x.data, n);
    for (uint64_t i = 0; i < n; i += 101)
        ASSERT_NEAR(0.001, std::abs(x[i]), 1e-8) << i;

    // discriminator output in Hz
    const double pi = 3.141592653589793;
    aligned_array<float> hz(n);
    complex_float prev = x[0];
    fm_discriminator(hz.data, x.data, n, &prev, float(312500 / (2 * pi)));

    // least-squares amplitude of the tone and of its first harmonics over whole periods
    auto amplitude = [&](double f) {
        double c = 0, s = 0;
        const uint64_t m = 31250;  // 100 periods of 1000 Hz
        for (uint64_t i = 0; i < m; ++i) {
            c += hz[i] * std::cos(2 * pi * f * double(i) / 312500);
            s += hz[i] * std::sin(2 * pi * f * double(i) / 312500);
        }
        return 2 * std::hypot(c, s) / double(m);
    };
    EXPECT_NEAR(22500.0, amplitude(1000), 22500 * 0.002);
    EXPECT_LT(amplitude(2000), 10.0);
    EXPECT_LT(amplitude(3000), 10.0);
    EXPECT_LT(amplitude(1500), 10.0);
    float peak = 0;
    for (uint64_t i = 1; i < n; ++i)
        peak = std::fmax(peak, std::fabs(hz[i]));
    EXPECT_NEAR(22500.0f, peak, 30.0f);
}

}  // namespace
