// Window functions and FIR prototype designs against scipy (fir_design_oracle.py writes the
// reference file before this program runs), and the shapes' parameter rules.
#include "dsp/fir_filter.h"
#include "dsp/fir_shape.h"
#include "dsp/fir_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One parsed line of the reference file: head takes a fixed number of leading values chosen by the
// line's name (window 2, lowpass 6, bandpass 7, slope 8), and values takes every number after
// those.
struct oracle_record {
    std::vector<double> head;    // the parameters after the record's name
    std::vector<double> values;  // window values or taps
};

// Records by name, in file order. The reference comes from the CTest fixture that runs
// fir_design_oracle.py into the test's working directory.
const std::multimap<std::string, oracle_record>& oracle()
{
    // The file is parsed once, on the first call, into a function-local static. A missing file
    // gives an empty map, which the record-count assert at the top of each test then reports.
    static const std::multimap<std::string, oracle_record> records = [] {
        std::multimap<std::string, oracle_record> r;
        std::ifstream in("fir_design_oracle/fir_design_oracle.txt");
        const std::map<std::string, size_t> head_sizes = {
            {"window", 2}, {"lowpass", 6}, {"bandpass", 7}, {"slope", 8}};
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            oracle_record rec;
            double v;
            // If a line has fewer numbers than its head size, head stops short. head_sizes.at
            // throws std::out_of_range for any name other than the four listed.
            for (size_t i = 0; i < head_sizes.at(name) && words >> v; ++i)
                rec.head.push_back(v);
            while (words >> v)
                rec.values.push_back(v);
            r.emplace(name, rec);
        }
        return r;
    }();
    return records;
}

size_t records_named(const char* name)
{
    return oracle().count(name);
}

// The tolerance comes from the largest reference magnitude, not from each element. For example,
// rel 1e-6 with a peak of 0.5 allows 5e-7 at every index. The 1e-30 keeps the bound above zero
// when every reference value is zero.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel)
{
    ASSERT_EQ(got.size(), want.size());
    double scale = 0.0;
    for (const double w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], rel * scale + 1e-30) << "index " << i;
}

TEST(FirWindow, EveryKindAndModeMatchesScipy)
{
    ASSERT_EQ(records_named("window"), 36u) << "reference file missing: run fir_design_oracle.py";
    const fir_window_params params;
    for (const auto& [name, rec] : oracle()) {
        if (name != "window") continue;
        const uint32_t kind = uint32_t(rec.head[0]), n = uint32_t(rec.head[1]);
        SCOPED_TRACE(::testing::Message() << "kind " << kind << " n " << n);
        // h is n/2 rounded up, so n = 7 and n = 8 both give 4. The half modes must write and
        // return exactly h values.
        const uint32_t h = (n + 1) / 2;
        // The buffer has four extra slots filled with -9. A -9 still at out[h] shows that a half
        // mode wrote nothing past its h values.
        std::vector<float> out(n + 4, -9.0f);

        ASSERT_EQ(fir_window(params, out.data(), n, fir_window_full, kind), n);
        expect_close({out.begin(), out.begin() + n}, rec.values, 1e-6);

        std::fill(out.begin(), out.end(), -9.0f);
        ASSERT_EQ(fir_window(params, out.data(), n, fir_window_first_half, kind), h);
        expect_close({out.begin(), out.begin() + h}, {rec.values.begin(), rec.values.begin() + h}, 1e-6);
        EXPECT_EQ(out[h], -9.0f);

        std::fill(out.begin(), out.end(), -9.0f);
        ASSERT_EQ(fir_window(params, out.data(), n, fir_window_half_reversed, kind), h);
        // The half_reversed mode must give the first h reference values in reverse order, with the
        // middle of the window first.
        std::vector<double> reversed(rec.values.begin(), rec.values.begin() + h);
        std::reverse(reversed.begin(), reversed.end());
        expect_close({out.begin(), out.begin() + h}, reversed, 1e-6);
        EXPECT_EQ(out[h], -9.0f);
    }
}

TEST(FirWindow, NoWindowUnknownModeAndTooShort)
{
    const fir_window_params params;
    std::vector<float> out(8, -9.0f);
    // Mode 3 is not a known mode, n = 1 is too short and kind 13 is not a known kind. Each returns
    // 0 and leaves every -9 in place. The none kind writes n zeros.
    EXPECT_EQ(fir_window(params, out.data(), 5, 3, fir_window_blackman), 0u);
    EXPECT_EQ(fir_window(params, out.data(), 1, fir_window_full, fir_window_blackman), 0u);
    EXPECT_EQ(fir_window(params, out.data(), 5, fir_window_full, 13), 0u);
    EXPECT_EQ(out, std::vector<float>(8, -9.0f));
    EXPECT_EQ(fir_window(params, out.data(), 5, fir_window_full, fir_window_none), 5u);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, -9, -9, -9}));
}

// Designs a shape the way the second-stage chain configures its stages and returns its taps.
std::vector<float> design(fir_shape_generator& shape)
{
    // Every tap starts at -9, so a tap that generate leaves unwritten fails the comparison.
    std::vector<float> taps(shape.N, -9.0f);
    shape.generate(taps.data());
    return taps;
}

// The head holds N, L, gain, window, rate and then the shape's own parameters. set_size only
// accepts multiples of L with N/L >= 4, and set_ratio needs N to be a multiple of L. So the ratio
// is reset to 1/1 before set_size, and only then raised to L/1. The design rate becomes L times
// the input rate.
void configure(fir_shape_sinc_filter& s, const oracle_record& rec)
{
    const uint32_t N = uint32_t(rec.head[0]), L = uint32_t(rec.head[1]);
    s.set_ratio(1, 1);
    s.set_rate(rec.head[4]);
    s.set_size(N);
    ASSERT_TRUE(s.set_ratio(L, 1));
    s.gain = rec.head[2];
    s.set_window(uint32_t(rec.head[3]));
    ASSERT_EQ(s.N, N);
    ASSERT_DOUBLE_EQ(s.design_rate, L * rec.head[4]);
}

TEST(FirShapes, LowPassMatchesScipy)
{
    ASSERT_EQ(records_named("lowpass"), 5u) << "reference file missing: run fir_design_oracle.py";
    for (auto [it, end] = oracle().equal_range("lowpass"); it != end; ++it) {
        const oracle_record& rec = it->second;
        SCOPED_TRACE(::testing::Message() << "N " << rec.head[0] << " cut-off " << rec.head[5]);
        fir_shape<0> s;
        configure(s, rec);
        s.set_cutoff(rec.head[5]);
        const std::vector<float> taps = design(s);
        expect_close(taps, rec.values, 2e-6);
        double sum = 0.0;
        for (const float t : taps) sum += t;
        // Each of the L phases passes DC with the given gain, so the taps sum to L times the gain.
        EXPECT_NEAR(sum, rec.head[1] * rec.head[2], 1e-5);  // L x gain
    }
}

TEST(FirShapes, BandPassMatchesScipy)
{
    ASSERT_EQ(records_named("bandpass"), 2u) << "reference file missing: run fir_design_oracle.py";
    for (auto [it, end] = oracle().equal_range("bandpass"); it != end; ++it) {
        const oracle_record& rec = it->second;
        fir_shape<2> s;
        configure(s, rec);
        s.set_high(rec.head[6]);
        s.set_low(rec.head[5]);
        expect_close(design(s), rec.values, 2e-6);
    }
}

TEST(FirShapes, SlopeDesignMatchesFrequencySampling)
{
    ASSERT_EQ(records_named("slope"), 3u) << "reference file missing: run fir_design_oracle.py";
    for (auto [it, end] = oracle().equal_range("slope"); it != end; ++it) {
        const oracle_record& rec = it->second;
        SCOPED_TRACE(::testing::Message() << "N " << rec.head[0] << " slope " << rec.head[7]);
        std::vector<float> taps;
        // A head[5] of zero selects the low-pass form with cut-off head[6]. Otherwise the
        // band-pass form runs between head[5] and head[6].
        if (rec.head[5] == 0.0) {  // low-pass form
            fir_shape<0> s;
            configure(s, rec);
            s.set_cutoff(rec.head[6]);
            s.set_slope(rec.head[7]);
            taps = design(s);
        } else {
            fir_shape<2> s;
            configure(s, rec);
            s.set_high(rec.head[6]);
            s.set_low(rec.head[5]);
            s.set_slope(rec.head[7]);
            taps = design(s);
        }
        expect_close(taps, rec.values, 1e-5);
    }
}

TEST(FirShapes, BoxcarCascade)
{
    fir_shape<6> s;
    s.set_order(4);
    s.set_decimation(3);
    s.gain = 0.5;
    // Order 4 times decimation 3 gives N = 12. The taps are the coefficients of (1+z+z²)^4, which
    // sum to 81. They are scaled by gain/81 and padded with three zeros, as the single box of 5
    // below is padded to 8.
    ASSERT_EQ(s.N, 12u);
    const std::vector<float> taps = design(s);
    const float binomial[12] = {1, 4, 10, 16, 19, 16, 10, 4, 1, 0, 0, 0};
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(taps[i], binomial[i] * float(0.5 / 81)) << i;

    fir_shape<6> single;
    single.set_decimation(5);
    ASSERT_EQ(single.N, 8u);
    const std::vector<float> box = design(single);
    EXPECT_EQ(box, (std::vector<float>{0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0, 0, 0}));

    // The first decimation stage: gain 2^-31 brings the +-2^31 samples to +-1.
    fir_shape<6> stage;
    stage.set_order(4);
    stage.set_decimation(3);
    // The taps sum to the gain, which is checked to within 1e-16.
    stage.gain = std::ldexp(1.0, -31);
    double sum = 0.0;
    for (const float t : design(stage)) sum += t;
    EXPECT_NEAR(sum, std::ldexp(1.0, -31), 1e-16);
}

TEST(FirShapes, ParameterRules)
{
    fir_shape<0> s;
    EXPECT_EQ(s.N, 32u);
    EXPECT_FALSE(s.set_ratio(9, 16));  // 32 is no multiple of 9
    EXPECT_EQ(s.L, 1u);
    // dirty is cleared so that the later checks can see whether a call marks the shape for
    // redesign.
    s.dirty = 0;

    // set_size with L = 9: only multiples of 9 giving N / L >= 4.
    s.set_size(396);
    ASSERT_TRUE(s.set_ratio(9, 16));
    EXPECT_EQ(s.L, 9u);
    EXPECT_EQ(s.M, 16u);
    s.dirty = 0;
    // Both sizes are refused without setting dirty: 100 is not a multiple of 9, and 18/9 = 2 is
    // below 4. 36 = 9 × 4 is accepted.
    s.set_size(100);
    s.set_size(18);
    EXPECT_EQ(s.N, 396u);
    EXPECT_EQ(s.dirty, 0);
    s.set_size(36);
    EXPECT_EQ(s.N, 36u);
    EXPECT_EQ(s.dirty, 1);

    // Ratios are reduced; a ratio N cannot hold is refused and the old one kept.
    fir_shape<0> r;
    r.set_size(100);
    // 2/10 is reduced to 1/5, which N = 100 can hold.
    EXPECT_TRUE(r.set_ratio(2, 10));
    EXPECT_EQ(r.L, 1u);
    EXPECT_EQ(r.M, 5u);
    // 9/16 is refused because 100 is not a multiple of 9. A zero on either side is also refused,
    // and 1/5 stays.
    EXPECT_FALSE(r.set_ratio(9, 16));
    EXPECT_EQ(r.L, 1u);
    EXPECT_EQ(r.M, 5u);
    EXPECT_FALSE(r.set_ratio(0, 3));
    EXPECT_FALSE(r.set_ratio(3, 0));
    EXPECT_EQ(r.M, 5u);

    // Rates follow the ratio; a rate of 0 is ignored.
    r.set_rate(1000.0);
    // 4/2 reduces to 2/1. The design rate is 1000 × 2, and the output rate is 1000 × 2/1.
    r.set_ratio(4, 2);
    EXPECT_DOUBLE_EQ(r.design_rate, 2000.0);
    EXPECT_DOUBLE_EQ(r.output_rate, 2000.0);
    r.set_rate(0.0);
    EXPECT_DOUBLE_EQ(r.rate, 1000.0);

    // Band edges keep their order.
    fir_shape<2> b;
    // A low edge set above the default high edge pushes the high edge to low + 1. A high edge set
    // below the cut-off pulls the cut-off to high - 1.
    b.set_low(5000);
    EXPECT_EQ(b.cutoff, 5000);
    EXPECT_EQ(b.high_edge, 5001);
    fir_shape<2> c;
    c.set_high(500);
    EXPECT_EQ(c.cutoff, 499);
    EXPECT_EQ(c.high_edge, 500);
}

// A design changes the filter's taps without touching its running position.
TEST(FirShapes, FilterFollowsTheShape)
{
    fir_shape<0> s;
    s.set_rate(48000);
    s.set_size(64);
    s.set_ratio(1, 2);
    fir_filter f;
    f.set_shape(&s);
    // Ratio 1/2 with 64 taps gives one phase of 64 taps. The 63 inputs need 63 more samples of
    // history, 127 in all, and give the 32 windows at 0, 2, … 62.
    std::vector<float> in(64 + 63, 1.0f), out(64);
    ASSERT_EQ(f.process(out.data(), in.data(), 63), 32u);
    EXPECT_NEAR(out[31], 1.0f, 1e-5);  // DC gain 1
    const int64_t position = f.position;
    const float old_tap = f.coeffs[20];
    s.set_cutoff(5000);
    // set_cutoff marks the shape dirty, so the next process call redesigns first and then filters
    // from the stored position. One input gives an output only if a window starts at position 0.
    EXPECT_EQ(f.process(out.data(), in.data(), 1), position == 0 ? 1u : 0u);
    EXPECT_NE(f.coeffs[20], old_tap);
    // A new cut-off keeps the geometry, so the phase length stays 64.
    EXPECT_EQ(f.taps_per_phase, 64u);
}

}  // namespace
