/*
 * Checks the activity spectrum path: which FFT kernel member is chosen for a set of CPU features,
 * each runnable member's power spectrum against a numpy reference file, the mapping of a channel
 * to a range of spectrum bins, and per-channel levels and amplitudes. The direct kernel tests
 * build private tables through tables_holder with the member's own sample scale. The tests that
 * call evaluate_activity take the shared tables with fft_tables_acquire first and hand them back
 * with fft_tables_release at the end. The last test checks the reference count of those shared
 * tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "dsp/activity_spectrum.h"
#include "dsp/channel_plan.h"
#include "dsp/noise_generator.h"
#include "dsp/tests/chain_test_util.h"

namespace {

// Work areas of one evaluation, as the receiver allocates them.
struct activity_buffers {
    // The kernel leaves the power spectrum here, read back bin by bin for k below activity_bins.
    aligned_array<float> work{activity_snapshot_length};
    aligned_array<complex_float> scratch{activity_bins / 2};
};

// Builds private tables for one sample scale and frees them on scope exit, so each kernel member
// in a loop gets fresh tables. A failed build records a non-fatal failure and the test carries on.
struct tables_holder {
    fft_tables t{};
    explicit tables_holder(double scale) { EXPECT_TRUE(fft_tables_build(&t, scale)); }
    ~tables_holder() { fft_tables_free(&t); }
};

// Returns an empty vector both when the file is missing and when it holds fewer than count
// elements, so callers only need to test empty().
template <typename T>
std::vector<T> read_file(const std::string& path, size_t count)
{
    std::vector<T> v(count);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    const size_t got = std::fread(v.data(), sizeof(T), count, f);
    std::fclose(f);
    return got == count ? v : std::vector<T>{};
}

// A member is runnable only if every bit in its required mask is set. For example, required = sse
// | sse2 with cpu_features = sse masks to sse, which is not equal, so the member is skipped.
bool runnable(const fft_kernel_member& m)
{
    return (cpu_features & m.required) == m.required;
}

TEST(ChainActivity, KernelSelectionAndScale)
{
    const struct {
        uint8_t features;
        const char* member;
        double scale;
    } cases[] = {
        {cpu_sse | cpu_sse2 | cpu_avx, "avx", 1.0 / 2147483648.0},
        {cpu_sse | cpu_sse2 | cpu_sse3, "sse2", 1.0 / 2147483648.0},
        {cpu_sse, "sse", 1.0 / 32768.0},
        {0, "generic", 1.0 / 32768.0},
    };
    // The avx bit wins even alongside sse2, and sse3 without avx still gives sse2. The sse and
    // generic members use the 1/32768 scale, the others 1/2^31.
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.member), fft_kernel_for(c.features).name);
        EXPECT_EQ(c.scale, fft_kernel_for(c.features).sample_scale);
    }
    // After selection, the global kernel and scale must be the ones fft_kernel_for returns for the
    // running CPU.
    select_fft_kernel();
    EXPECT_EQ(fft_kernel_for(cpu_features).kernel, fft_power_spectrum);
    EXPECT_EQ(fft_kernel_for(cpu_features).sample_scale, fft_sample_scale);
}

// Every member against numpy on two tones in noise (data written by chain_fft_oracle.py).
TEST(ChainActivity, PowerSpectrumMatchesNumpy)
{
    const auto in = read_file<int16_t>("chain_oracle/fft_input.bin", activity_snapshot_length);
    const auto ref = read_file<double>("chain_oracle/fft_power.bin", activity_bins);
    ASSERT_FALSE(in.empty() || ref.empty())
        << "reference data missing: run the api_chain_oracle test (CTest fixture) first";
    aligned_array<int16_t> samples(activity_snapshot_length);
    std::copy(in.begin(), in.end(), samples.data);
    const double peak = *std::max_element(ref.begin(), ref.end());

    // Members the CPU cannot run are skipped without failing.
    for (const fft_kernel_member& m : fft_kernel_members) {
        if (!runnable(m))
            continue;
        SCOPED_TRACE(m.name);
        tables_holder tables(m.sample_scale);
        activity_buffers b;
        m.kernel(tables.t, b.work.data, b.scratch.data, samples.data);
        for (uint32_t k = 0; k < activity_bins; ++k) {
            // The tolerance is 1e-4 of the bin's own reference plus 1e-9 of the spectrum peak, so
            // near-empty bins are judged against the peak rather than their own tiny value. An err
            // of 1 or less passes.
            const double err = std::fabs(b.work[k] - ref[k]) / (1e-4 * ref[k] + 1e-9 * peak);
            ASSERT_LE(err, 1.0) << "bin " << k << ": " << b.work[k] << " vs " << ref[k];
        }
        // the tone at bin 23593 of amplitude 12000/32768 reads its squared amplitude
        EXPECT_NEAR(std::pow(12000.0 / 32768, 2), b.work[23593], 1e-4);
    }
}

TEST(ChainActivity, ChannelBins)
{
    const struct {
        uint32_t channel;  // 1-99
        int32_t d, bandwidth;
        bool any;
        uint32_t lo, hi;
    } cases[] = {
        {32, 54750000, 250000, true, 23511, 23675},
        {16, 54750000, 250000, true, 48087, 48251},
        {1, 54750000, 250000, true, 40714, 40878},
        {32, 54750000, 1, true, 23593, 23593},
        {32, 0, 250000, false, 0, 0},                 // below 0 Hz: nothing to read
        {16, 81200000, 250000, true, 65421, 65535},   // cut at the end of the spectrum
        {16, 82000000, 250000, false, 0, 0},          // beyond it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " d " << c.d);
        uint32_t lo = 0, hi = 0;
        // The channel is passed zero-based. Channel 32 at bandwidth 250000 covers bins
        // 23511..23675, while bandwidth 1 collapses the range to the single bin 23593. A range
        // only partly inside the spectrum is clipped at 65535; one wholly outside returns false.
        ASSERT_EQ(c.any, activity_channel_bins(c.channel - 1, c.d, c.bandwidth, &lo, &hi));
        if (c.any) {
            EXPECT_EQ(c.lo, lo);
            EXPECT_EQ(c.hi, hi);
        }
    }
}

// A near full-scale sine at a bin centre gives P = a^2 there, and its channel reads
// 10 log10(a^2 x 0.5 x 1.7268) dB (1.7268 bins: the window's noise bandwidth).
TEST(ChainActivity, SineAtBinCentreGivesItsLevel)
{
    // 23593 cycles per 131072 samples puts the tone exactly at the centre of bin 23593. a = 0.999
    // keeps a x 32768 inside the int16 range.
    const double a = 0.999, pi = 3.141592653589793;
    aligned_array<int16_t> s(activity_snapshot_length);
    for (uint32_t n = 0; n < activity_snapshot_length; ++n)
        s[n] = int16_t(std::lround(a * 32768 * std::sin(2 * pi * 23593.0 * n / 131072)));
    tables_holder tables(fft_sample_scale);
    activity_buffers b;
    fft_power_spectrum(tables.t, b.work.data, b.scratch.data, s.data);
    EXPECT_NEAR(a * a, b.work[23593], 1e-4);

    std::vector<float> comp(99, 0.0f), level(99), amplitude(99);
    // Only channel 32 (index 31) gets 3 dB of compensation, and that value is added straight onto
    // its level.
    comp[31] = 3.0f;
    activity_levels(b.work.data, 54750000, 250000, comp.data(), level.data(), amplitude.data());
    EXPECT_NEAR(3.0 + 10 * std::log10(a * a * 0.5 * 1.7268), level[31], 0.01);
    // The amplitude is 10^(level / 20) x 0.2236068, with the compensated level used inside.
    EXPECT_NEAR(std::pow(10.0, level[31] / 20) * 0.2236068, amplitude[31], 1e-5);
    // The neighbouring channel must be at least 60 dB below.
    EXPECT_LT(level[30], level[31] - 60);
}

TEST(ChainActivity, SilentSnapshotGivesMinusInfinity)
{
    // A return of 0 means the shared tables are available to evaluate_activity.
    ASSERT_EQ(0u, fft_tables_acquire());
    aligned_array<int16_t> s(activity_snapshot_length);
    activity_buffers b;
    std::vector<float> comp(99, 0.0f), level(99);
    // The amplitude output aliases the work area, so the amplitudes overwrite the spectrum there
    // and are read back from b.work below.
    ASSERT_TRUE(evaluate_activity(s.data, activity_snapshot_length, 45250000, true, 250000,
                                  comp.data(), b.work.data, b.scratch.data, level.data(),
                                  b.work.data));
    for (uint32_t j = 0; j < 99; ++j) {
        // Zero power reads as minus infinity, not as a floor value.
        EXPECT_TRUE(std::isinf(level[j]) && level[j] < 0) << j;
        EXPECT_EQ(0.0f, b.work[j]) << j;  // amplitudes in the work area
    }
    // a snapshot shorter than the transform is refused, not read past its end
    EXPECT_FALSE(evaluate_activity(s.data, activity_snapshot_length - 32, 45250000, true, 250000,
                                   comp.data(), b.work.data, b.scratch.data, level.data(),
                                   b.work.data));
    fft_tables_release();
}

// The simulated receiver's snapshot: noise plus the FM carrier of channel 32, inverted in the
// ADC's first Nyquist zone as the real band is. Channel 32 must stand out.
TEST(ChainActivity, SyntheticCarrierChannelIsTheHighest)
{
    ASSERT_EQ(0u, fft_tables_acquire());
    aligned_array<int16_t> s(activity_snapshot_length), carrier(activity_snapshot_length);
    // A fixed seed makes the noise, and so the levels checked below, repeat from run to run.
    std::unique_ptr<noise_generator::ng> noise(noise_generator::create_for(cpu_features, 77));
    noise->fill_int16(s.data, activity_snapshot_length, 8);
    fill_test_snapshot(carrier.data, activity_snapshot_length);
    int peak = 0;
    for (uint32_t n = 0; n < activity_snapshot_length; ++n) {
        peak = std::max(peak, std::abs(int(carrier[n])));
        // The sum is formed in unsigned 16-bit and narrowed back, so it wraps rather than
        // overflowing signed arithmetic.
        s[n] = int16_t(uint16_t(s[n]) + uint16_t(carrier[n]));
    }
    // 0.001 x 32768 is about 33.
    EXPECT_NEAR(33, peak, 1);  // 0.001 of 16-bit full scale

    activity_buffers b;
    std::vector<float> comp(99, 0.0f), level(99), amplitude(99);
    ASSERT_TRUE(evaluate_activity(s.data, activity_snapshot_length, 45250000, true, 250000,
                                  comp.data(), b.work.data, b.scratch.data, level.data(),
                                  amplitude.data()));
    const auto top = std::max_element(level.begin(), level.end()) - level.begin();
    // Index 31 is channel 32.
    EXPECT_EQ(31, top);
    // the carrier's power 0.001^2 / 2, spread over the channel
    EXPECT_NEAR(10 * std::log10(1e-6 * 0.5 * 1.7268), level[31], 1.5);
    for (uint32_t j = 0; j < 99; ++j) {
        if (j != 31) {
            EXPECT_LT(level[j], level[31] - 10) << "channel " << j + 1;
        }
    }
    fft_tables_release();
}

TEST(ChainActivity, SharedTablesLiveWhileUsed)
{
    // Acquisition is reference counted. A second acquire returns the same window pointer, the
    // first release keeps the tables, the second frees them, and any further release is ignored.
    ASSERT_EQ(0u, fft_tables_acquire());
    const float* window = fft_shared_tables().window;
    ASSERT_NE(nullptr, window);
    ASSERT_EQ(0u, fft_tables_acquire());
    EXPECT_EQ(window, fft_shared_tables().window);  // built once
    fft_tables_release();
    EXPECT_NE(nullptr, fft_shared_tables().window);
    fft_tables_release();
    EXPECT_EQ(nullptr, fft_shared_tables().window);
    fft_tables_release();  // one release too many does nothing
    EXPECT_EQ(nullptr, fft_shared_tables().window);
}

}  // namespace
