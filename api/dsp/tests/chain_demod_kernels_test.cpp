#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/cpu_features.h"
#include "dsp/demod_kernels.h"
#include "dsp/tests/chain_test_util.h"

namespace {

const demod_kernel_set& generic = demod_kernel_sets[demod_kernel_set_count - 1];

bool runnable(const demod_kernel_set& k)
{
    return (cpu_features & k.required) == k.required;
}

// The polynomial arctangent agrees with the runtime's atan2 to about 2 ulp of pi.
constexpr float arctan_tolerance = 1e-6f;

void fill_random(aligned_array<complex_float>& x, uint32_t seed)
{
    test_random r(seed);
    for (size_t i = 0; i < x.size; ++i) {
        const float a = r.next();
        x[i] = complex_float(a, r.next());
    }
}

TEST(ChainDemodKernels, SelectionTakesWidestAvailableMember)
{
    const struct {
        uint8_t features;
        const char* member;
    } cases[] = {
        {0, "generic"},
        {cpu_sse | cpu_sse2, "sse"},
        {cpu_sse | cpu_sse2 | cpu_sse3, "sse3"},
        {cpu_sse | cpu_sse2 | cpu_sse3 | cpu_avx, "avx"},
        {cpu_sse3, "sse3"},
        {cpu_avx, "avx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(c.member), demod_kernels_for(c.features).name) << int(c.features);

    // Each row is what selection gives for exactly that row's features: no row is shadowed by
    // an earlier one, so the walks below meet every member.
    for (const demod_kernel_set& k : demod_kernel_sets)
        EXPECT_EQ(&k, &demod_kernels_for(k.required)) << k.name;
    EXPECT_EQ(0, generic.required) << "the last row needs nothing";

    select_demod_kernels();
    const demod_kernel_set& mine = demod_kernels_for(cpu_features);
    EXPECT_EQ(mine.discriminator, fm_discriminator);
    EXPECT_EQ(mine.level, iq_level);
}

// Every member against the portable one on the same random block: the discriminator within
// the arctangent's accuracy, the peak exactly, the RMS within float summation order.
TEST(ChainDemodKernels, MembersMatchPortableForms)
{
    const uint64_t n = 1024;
    aligned_array<complex_float> in(n);
    fill_random(in, 11);
    aligned_array<float> expect(n), got(n);
    const complex_float start(0.3f, -0.7f);
    complex_float prev_ref = start;
    const float scale = 0.3978874f;
    generic.discriminator(expect.data, in.data, n, &prev_ref, scale);
    float peak_ref, rms_ref;
    generic.level(nullptr, in.data, n, &peak_ref, &rms_ref);

    int tested = 0;
    for (const demod_kernel_set& k : demod_kernel_sets) {
        if (!runnable(k))
            continue;
        ++tested;
        SCOPED_TRACE(k.name);
        complex_float prev = start;
        k.discriminator(got.data, in.data, n, &prev, scale);
        EXPECT_EQ(prev_ref, prev);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_NEAR(expect[i], got[i], arctan_tolerance * scale) << "i " << i;
        float peak, rms;
        k.level(nullptr, in.data, n, &peak, &rms);
        EXPECT_EQ(peak_ref, peak);
        EXPECT_NEAR(rms_ref, rms, 1e-6f * rms_ref);
    }
    EXPECT_EQ(int(demod_kernel_set_count), tested) << "this machine should run every member";
}

// Properties every member must have, checked against independent values.
TEST(ChainDemodKernels, EdgeCasesHoldInEveryMember)
{
    const uint64_t n = 64;
    const double pi = 3.14159265358979;
    for (const demod_kernel_set& k : demod_kernel_sets) {
        if (!runnable(k))
            continue;
        SCOPED_TRACE(k.name);
        aligned_array<complex_float> in(n);
        aligned_array<float> out(n);

        // constant carrier at +f Hz at 312500 Hz, previous = the preceding sample
        const double f = 5000.0, step = 2 * pi * f / 312500;
        for (uint64_t i = 0; i < n; ++i)
            in[i] = std::polar(0.8f, float(step * double(i)));
        complex_float prev = std::polar(0.8f, float(-step));
        k.discriminator(out.data, in.data, n, &prev, 2.0f);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_NEAR(2.0 * step, out[i], 2e-6) << "carrier, i " << i;
        EXPECT_EQ(in[n - 1], prev);

        // phase steps of exactly pi, with the zero imaginary part of either sign
        const complex_float flips[][2] = {{{1, 0}, {-1, 0}}, {{-1, 0}, {1, 0}},
                                          {{0, 1}, {0, -1}}, {{0.5f, -0.5f}, {-0.5f, 0.5f}}};
        for (const auto& flip : flips) {
            for (uint64_t i = 0; i < n; ++i)
                in[i] = flip[i % 2];
            prev = flip[1];
            k.discriminator(out.data, in.data, n, &prev, 0.5f);
            for (uint64_t i = 0; i < n; ++i)
                ASSERT_FLOAT_EQ(float(pi) * 0.5f, out[i]) << "flip " << flip[0] << ", i " << i;
        }

        // zeros: no phase, no level
        for (uint64_t i = 0; i < n; ++i)
            in[i] = 0;
        prev = 0;
        k.discriminator(out.data, in.data, n, &prev, 1.0f);
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(0.0f, out[i]);
        float peak = -1, rms = -1;
        k.level(nullptr, in.data, n, &peak, &rms);
        EXPECT_EQ(0.0f, peak);
        EXPECT_EQ(0.0f, rms);

        // constant magnitude m: peak = rms = m
        for (uint64_t i = 0; i < n; ++i)
            in[i] = std::polar(0.25f, float(i));
        in[7] = complex_float(0.0f, 0.75f);
        k.level(nullptr, in.data, n, &peak, &rms);
        EXPECT_FLOAT_EQ(0.75f, peak);
        EXPECT_NEAR(std::sqrt((63 * 0.0625 + 0.5625) / 64), rms, 1e-6);
    }
}

// Calling twice on the two halves of a block gives the outputs of one call.
TEST(ChainDemodKernels, SplitBlocksContinueSeamlessly)
{
    const uint64_t n = 128;
    aligned_array<complex_float> in(n);
    fill_random(in, 5);
    for (const demod_kernel_set& k : demod_kernel_sets) {
        if (!runnable(k))
            continue;
        SCOPED_TRACE(k.name);
        aligned_array<float> whole(n), parts(n);
        complex_float p1 = 0, p2 = 0;
        k.discriminator(whole.data, in.data, n, &p1, 1.0f);
        EXPECT_EQ(0.0f, whole[0]);  // the first output after a start is against 0 + 0j
        k.discriminator(parts.data, in.data, 32, &p2, 1.0f);
        k.discriminator(parts.data + 32, in.data + 32, n - 32, &p2, 1.0f);
        EXPECT_EQ(0, memcmp(whole.data, parts.data, n * sizeof(float)));
        EXPECT_EQ(p1, p2);
    }
}

}  // namespace
