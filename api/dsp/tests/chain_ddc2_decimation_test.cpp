#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "dsp/ddc2_decimation.h"
#include "dsp/tests/chain_test_util.h"

namespace {

using cd = std::complex<double>;
constexpr double pi = 3.141592653589793;
constexpr double source_rate = 200000000.0 / 24;  // 8333333.33 Hz
constexpr uint32_t nominal_rate = 8333333;
constexpr uint64_t block = 32 * 313;  // not a multiple of any stage's decimation

// The prototype of a stage, back from the filter's phase blocks (complex arrays hold each tap
// twice).
std::vector<double> prototype(const fir_filter_complex& f)
{
    std::vector<double> h(f.num_taps);
    const uint64_t L = f.interp, T = f.taps_per_phase;
    for (uint64_t p = 0; p < L; ++p)
        for (uint64_t j = 0; j < T; ++j)
            h[p + j * L] = f.coeffs[2 * (p * T + j)];
    return h;
}

cd response(const std::vector<double>& h, double cycles_per_sample)
{
    cd s = 0;
    for (size_t k = 0; k < h.size(); ++k)
        s += h[k] * std::polar(1.0, -2 * pi * cycles_per_sample * double(k));
    return s;
}

// One stage in double precision over a whole stream, following the kernel contract with the
// stage's T-sample history (zeros at the start) in front of its input.
std::vector<cd> reference_stage(const fir_filter_complex& f, const std::vector<cd>& u)
{
    const uint64_t L = f.interp, M = f.decim, T = f.taps_per_phase;
    std::vector<cd> v(T, 0.0);
    v.insert(v.end(), u.begin(), u.end());
    auto w = [&](uint64_t b, uint64_t s) {
        cd acc = 0;
        for (uint64_t j = 0; j < T; ++j)
            acc += double(f.coeffs[2 * (b + j)]) * v[s + j];
        return acc;
    };
    std::vector<cd> out;
    if (L >= 2) {
        int64_t P = 0;
        for (uint64_t j = 0; j < u.size(); ++j) {
            P += int64_t(L * T);
            while (P > 0) {
                out.push_back(w(uint64_t(P) - T, j));
                P -= int64_t(M * T);
            }
        }
    } else {
        for (uint64_t s = 0; s < u.size(); s += M)
            out.push_back(w(0, s));
    }
    return out;
}

TEST(ChainDdc2Decimation, PlanStagesAndPrototypes)
{
    ddc2_decimation d;
    ASSERT_EQ(0u, d.prepare(source_rate, block));
    const uint8_t in_use[5] = {1, 0, 0, 1, 1};
    const uint64_t taps[5] = {12, 0, 0, 56, 44};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(in_use[i], d.stage_in_use[i]) << i;
        if (in_use[i]) {
            EXPECT_EQ(taps[i], d.filters[i].taps_per_phase) << i;
        }
    }
    EXPECT_EQ(112u, d.history_total);
    EXPECT_EQ(3u, d.filters[0].decim);
    EXPECT_EQ(5u, d.filters[3].decim);
    EXPECT_EQ(9u, d.filters[4].interp);
    EXPECT_EQ(16u, d.filters[4].decim);

    // four boxcars of 3 convolved, summing to 2^-31, then three zeros
    const double cascade[12] = {1, 4, 10, 16, 19, 16, 10, 4, 1, 0, 0, 0};
    const auto h1 = prototype(d.filters[0]);
    for (int k = 0; k < 12; ++k)
        EXPECT_NEAR(cascade[k] / 81 / 2147483648.0, h1[k], 1e-7 / 2147483648.0) << k;
    // DC gains 1 (stage 4) and L = 9 (stage 5)
    EXPECT_NEAR(1.0, response(prototype(d.filters[3]), 0).real(), 1e-5);
    EXPECT_NEAR(9.0, response(prototype(d.filters[4]), 0).real(), 1e-4);
    EXPECT_NEAR(5000000.0, d.sinc[1].design_rate, 1e-6);  // 9 x 555555.56 Hz
}

// A tone 10 kHz above the channel leaves as a complex tone at +10 kHz and 312500 Hz, with the
// amplitude the three stage responses predict, sample after sample across block boundaries.
TEST(ChainDdc2Decimation, ToneAboveChannelLeavesAtItsOffset)
{
    ddc2_decimation d;
    ASSERT_EQ(0u, d.prepare(source_rate, block));
    const int32_t offset = -3000000;  // channel 32 in the 139 MHz first stage
    ASSERT_TRUE(d.start_worker(offset, nominal_rate));

    // input frequency such that, after the oscillator at -offset / 8333333, 10 kHz remain
    const double f_in = double(offset) / nominal_rate + 10000.0 / source_rate;
    const double amplitude =
        2147483648.0 * std::abs(response(prototype(d.filters[0]), 10000 / source_rate)) *
        std::abs(response(prototype(d.filters[3]), 10000 / (source_rate / 3))) *
        std::abs(response(prototype(d.filters[4]), 10000 / 5000000.0)) / 9;
    EXPECT_NEAR(1.0, amplitude, 0.01);  // a full-scale tone leaves on the +-1 scale

    aligned_array<complex_float> x(block);
    std::vector<cd> out;
    const int blocks = 40;
    for (int b = 0; b < blocks; ++b) {
        for (uint64_t n = 0; n < block; ++n) {
            const double ph = 2 * pi * std::fmod(f_in * double(b * block + n), 1.0);
            x[n] = complex_float(float(2147483648.0 * std::cos(ph)),
                                 float(2147483648.0 * std::sin(ph)));
        }
        const complex_float* y;
        const uint64_t got = d.process(x.data, offset, &y);
        for (uint64_t i = 0; i < got; ++i)
            out.emplace_back(y[i].real(), y[i].imag());
    }
    // on average S x 3 / 80 outputs per source block
    EXPECT_NEAR(blocks * block * 3.0 / 80, double(out.size()), 2.0);

    const double step = 2 * pi * 10000 / 312500;
    for (size_t m = 200; m < out.size(); ++m) {
        ASSERT_NEAR(amplitude, std::abs(out[m]), 2e-5 * amplitude) << m;
        const double dphi = std::arg(out[m] * std::conj(out[m - 1]));
        ASSERT_NEAR(step, dphi, 2e-5) << m;
    }
    d.stop_worker();
}

// Random input over many blocks with a retune half-way, against the whole chain computed at
// once in double precision: mixing with a phase that runs on through the retune, then each
// stage by the kernel contract.
TEST(ChainDdc2Decimation, MatchesDoublePrecisionReference)
{
    ddc2_decimation d;
    ASSERT_EQ(0u, d.prepare(source_rate, block));
    const int32_t offsets[2] = {-2250000, 1875000};
    ASSERT_TRUE(d.start_worker(offsets[0], nominal_rate));

    const int blocks = 8;
    test_random r(99);
    aligned_array<complex_float> x(block);
    std::vector<cd> mixed, got;
    double phase = 0;  // cycles
    for (int b = 0; b < blocks; ++b) {
        const int32_t offset = offsets[b < blocks / 2 ? 0 : 1];
        const double f = -double(offset) / nominal_rate;
        for (uint64_t n = 0; n < block; ++n) {
            const float re = r.next() * 2147483648.0f, im = r.next() * 2147483648.0f;
            x[n] = complex_float(re, im);
            mixed.push_back(cd(re, im) * std::polar(1.0, 2 * pi * phase));
            phase = std::fmod(phase + f, 1.0);
        }
        const complex_float* y;
        const uint64_t n = d.process(x.data, offset, &y);
        for (uint64_t i = 0; i < n; ++i)
            got.emplace_back(y[i].real(), y[i].imag());
    }
    d.stop_worker();

    std::vector<cd> expect = mixed;
    for (uint32_t i = 0; i < ddc2_stage_count; ++i)
        if (d.stage_in_use[i])
            expect = reference_stage(d.filters[i], expect);
    ASSERT_EQ(expect.size(), got.size());
    double power = 0;
    for (const cd& v : expect)
        power += std::norm(v);
    const double rms = std::sqrt(power / double(expect.size()));
    for (size_t m = 0; m < got.size(); ++m)
        ASSERT_NEAR(0.0, std::abs(got[m] - expect[m]), 1e-5 * rms) << "output " << m;
}

// A new start designs the same prototypes and begins from a cleared history.
TEST(ChainDdc2Decimation, RestartDesignsAgainFromClearedHistory)
{
    ddc2_decimation d;
    ASSERT_EQ(0u, d.prepare(source_rate, block));
    const auto h5 = prototype(d.filters[4]);
    ASSERT_TRUE(d.start_worker(0, nominal_rate));
    aligned_array<complex_float> x(block);
    for (uint64_t n = 0; n < block; ++n)
        x[n] = complex_float(1e9f, -1e9f);
    const complex_float* y;
    d.process(x.data, 0, &y);
    d.stop_worker();
    d.release();

    ASSERT_EQ(0u, d.prepare(source_rate, block));
    EXPECT_EQ(h5, prototype(d.filters[4]));
    ASSERT_TRUE(d.start_worker(0, nominal_rate));
    aligned_array<complex_float> zeros(block);
    const uint64_t n = d.process(zeros.data, 0, &y);
    EXPECT_GT(n, 0u);
    for (uint64_t i = 0; i < n; ++i)
        ASSERT_EQ(complex_float(0, 0), y[i]) << i;
}

}  // namespace
