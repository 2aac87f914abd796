// Polyphase FIR filter state, kernel selection and the portable kernels, checked against a
// straightforward double-precision evaluation of the kernel contract.
#include "dsp/fir_filter.h"
#include "dsp/fir_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A shape whose prototype is a given table of taps: lets a test choose N, L, M freely.
class table_shape : public fir_shape_generator {
public:
    std::vector<float> taps;
    int designs = 0;

    table_shape(uint32_t l, uint32_t m, std::vector<float> t) : taps(std::move(t))
    {
        L = l;
        M = m;
        N = uint32_t(taps.size());
    }
    void generate(float* out) override
    {
        ++designs;
        std::memcpy(out, taps.data(), taps.size() * sizeof(float));
    }
};

std::vector<float> random_floats(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// The kernel contract over a whole stream, every window summed in double. Returns per output
// the value and a bound on the single-precision rounding error of any summation order.
struct reference_output {
    double value;
    double bound;
};

template <unsigned Parts>
std::vector<reference_output> contract_reference(const std::vector<float>& proto, uint64_t L,
                                                 uint64_t M, const std::vector<float>& stream,
                                                 uint64_t count, unsigned part)
{
    const uint64_t T = proto.size() / L;
    std::vector<double> c(L * T);  // polyphase order
    for (uint64_t p = 0; p < L; ++p)
        for (uint64_t j = 0; j < T; ++j)
            c[p * T + j] = proto[p + j * L];
    auto window = [&](uint64_t b, uint64_t s) {
        double sum = 0.0, mag = 0.0;
        for (uint64_t k = 0; k < T; ++k) {
            const double t = c[b + k] * stream[(s + k) * Parts + part];
            sum += t;
            mag += std::fabs(t);
        }
        return reference_output{sum, 2.0 * T * 6e-8 * mag + 1e-30};
    };
    std::vector<reference_output> out;
    if (L >= 2) {
        int64_t P = 0;
        for (uint64_t j = 0; j < count; ++j)
            for (P += int64_t(L * T); P > 0; P -= int64_t(M * T))
                out.push_back(window(uint64_t(P) - T, j));
    } else if (M >= 2) {
        for (uint64_t s = 0; s < count; s += M)
            out.push_back(window(0, s));
    } else {
        for (uint64_t j = 0; j < count; ++j)
            out.push_back(window(0, j));
    }
    return out;
}

// The portable set's summation rule in single precision: groups of four, group sums added
// in order (the loop class starts from zero, which only turns -0 into +0).
template <unsigned Parts>
float summation_rule(const float* c, const float* x, uint64_t T)
{
    float acc = 0.0f;
    for (uint64_t g = 0; g < T; g += 4) {
        float s = c[g * Parts] * x[g * Parts] + c[(g + 1) * Parts] * x[(g + 1) * Parts];
        s += c[(g + 2) * Parts] * x[(g + 2) * Parts];
        s += c[(g + 3) * Parts] * x[(g + 3) * Parts];
        acc = g == 0 ? s : acc + s;
    }
    return acc;
}

struct geometry {
    uint32_t L, M;
};

const geometry modes[] = {{1, 1}, {1, 3}, {1, 5}, {9, 16}, {2, 1}, {3, 2}};

std::vector<uint32_t> all_tap_classes()
{
    std::vector<uint32_t> t = {4, 100, 112, 256};
    for (uint32_t c = 8; c <= 96; c += 4)
        t.push_back(c);
    return t;
}

// Filters `count` samples of a random stream in blocks of varying length, each block copied
// into a buffer ending right after its count + T - 1 samples (so an over-read shows under the
// sanitizers), into a separate buffer, in place, or one sample below the input; returns all
// outputs.
enum class placement { separate, in_place, one_below };

template <unsigned Parts>
std::vector<float> run_in_blocks(basic_fir_filter<Parts>& f, const std::vector<float>& stream,
                                 uint64_t T, uint64_t count, placement where, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<float> all;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t n = std::min<uint64_t>(count - done, rng() % 40);
        // One spare sample in front: the output may start one sample below the input.
        std::vector<float> in(Parts);
        in.insert(in.end(), stream.begin() + done * Parts, stream.begin() + (done + n + T - 1) * Parts);
        const uint64_t capacity = (n * f.shape->L) / f.shape->M + 2;
        std::vector<float> separate(capacity * Parts);
        float* out = where == placement::separate ? separate.data()
                   : where == placement::in_place ? in.data() + Parts
                                                  : in.data();
        const uint64_t r = f.process(out, in.data() + Parts, n);
        EXPECT_LE(r, capacity);
        all.insert(all.end(), out, out + r * Parts);
        done += n;
    }
    return all;
}

template <typename Filter>
class FirKernels : public ::testing::Test {};
using filter_kinds = ::testing::Types<fir_filter, fir_filter_complex>;
TYPED_TEST_SUITE(FirKernels, filter_kinds);

// Every tap class in every mode: outputs within single-precision rounding of the double
// evaluation, bit for bit the summation rule, whatever the block split, in place or not.
TYPED_TEST(FirKernels, EveryClassAndModeMatchesTheContract)
{
    constexpr unsigned Parts = std::is_same_v<TypeParam, fir_filter> ? 1 : 2;
    const uint64_t count = 150;
    unsigned seed = 1;
    for (const uint32_t T : all_tap_classes())
        for (const geometry g : modes) {
            SCOPED_TRACE(::testing::Message() << "T " << T << " L " << g.L << " M " << g.M);
            table_shape shape(g.L, g.M, random_floats(uint64_t(T) * g.L, ++seed));
            const std::vector<float> stream = random_floats((count + T) * Parts, ++seed);
            std::vector<reference_output> ref[Parts];
            for (unsigned part = 0; part < Parts; ++part)
                ref[part] = contract_reference<Parts>(shape.taps, g.L, g.M, stream, count, part);

            // In place (or one sample below) is exact only while outputs cannot overtake
            // inputs (L <= M).
            for (const placement where :
                 {placement::separate, placement::in_place, placement::one_below}) {
                if (where != placement::separate && g.L > g.M)
                    continue;
                TypeParam f;
                f.set_shape(&shape);
                const std::vector<float> out =
                    run_in_blocks<Parts>(f, stream, T, count, where, seed + int(where));
                ASSERT_EQ(out.size(), ref[0].size() * Parts);

                // Replay the windows in polyphase order for the bit-exact rule.
                std::vector<float> c(f.coeffs, f.coeffs + uint64_t(T) * g.L * Parts);
                int64_t P = 0;
                uint64_t i = 0;
                auto check = [&](uint64_t b, uint64_t s) {
                    for (unsigned part = 0; part < Parts; ++part) {
                        const float y = out[i * Parts + part];
                        EXPECT_NEAR(y, ref[part][i].value, ref[part][i].bound) << "output " << i;
                        const float rule = summation_rule<Parts>(
                            c.data() + b * Parts, stream.data() + s * Parts + part, T);
                        EXPECT_EQ(y, rule) << "output " << i;
                    }
                    ++i;
                };
                if (g.L >= 2) {
                    for (uint64_t j = 0; j < count; ++j)
                        for (P += int64_t(g.L) * T; P > 0; P -= int64_t(g.M) * T)
                            check(uint64_t(P) - T, j);
                } else {
                    for (uint64_t s = 0; s < count; s += (g.M >= 2 ? g.M : 1))
                        check(0, s);
                }
            }
        }
}

// A complex filter gives on I (and on Q) exactly what the real filter gives on those values.
TEST(FirFilterComplex, EachPartEqualsTheRealFilterBitForBit)
{
    for (const geometry g : {geometry{1, 1}, geometry{1, 5}, geometry{9, 16}})
        for (const uint32_t T : {8u, 44u, 112u}) {
            SCOPED_TRACE(::testing::Message() << "T " << T << " L " << g.L << " M " << g.M);
            table_shape shape(g.L, g.M, random_floats(uint64_t(T) * g.L, T));
            const uint64_t count = 90;
            const std::vector<float> iq = random_floats(2 * (count + T), T + 1);
            fir_filter_complex fc;
            fc.set_shape(&shape);
            const std::vector<float> out_c = run_in_blocks<2>(fc, iq, T, count, placement::separate, 7);
            for (unsigned part = 0; part < 2; ++part) {
                std::vector<float> real(count + T);
                for (uint64_t k = 0; k < count + T; ++k)
                    real[k] = iq[2 * k + part];
                fir_filter fr;
                fr.set_shape(&shape);
                const std::vector<float> out_r = run_in_blocks<1>(fr, real, T, count, placement::separate, 9);
                ASSERT_EQ(out_c.size(), 2 * out_r.size());
                for (size_t k = 0; k < out_r.size(); ++k)
                    EXPECT_EQ(out_c[2 * k + part], out_r[k]);
            }
        }
}

// Resampler 9/16 from position 0: the phase blocks and positions of the first six inputs.
TEST(FirFilter, ResamplerPhaseSequence)
{
    const uint32_t T = 4;
    std::vector<float> proto(9 * T, 0.0f);
    // Phase block p holds the taps proto[p + 9j]; mark each block by its number in tap 0.
    for (uint32_t p = 0; p < 9; ++p)
        proto[p] = float(p + 1);
    table_shape shape(9, 16, proto);
    fir_filter f;
    f.set_shape(&shape);
    ASSERT_TRUE(f.reconfigure());

    struct step {
        int phase;  // block used by this input's output, -1 none
        int64_t position_in_taps;
    };
    const step expected[] = {{8, -7}, {1, -14}, {-1, -5}, {3, -12}, {-1, -3}, {5, -10}};
    std::vector<float> in(T, 0.0f);
    in[0] = 1.0f;  // the window's first sample picks tap 0 of the phase block
    for (const step& e : expected) {
        float out[2] = {-1.0f, -1.0f};
        const uint64_t r = f.process(out, in.data(), 1);
        ASSERT_EQ(r, e.phase < 0 ? 0u : 1u);
        if (e.phase >= 0) {
            EXPECT_EQ(out[0], float(e.phase + 1));
        }
        EXPECT_EQ(f.position, e.position_in_taps * int64_t(T));
    }

    fir_filter fresh;
    fresh.set_shape(&shape);
    std::vector<float> block(16 + T - 1, 0.5f), out(16);
    EXPECT_EQ(fresh.process(out.data(), block.data(), 16), 9u);
}

TEST(FirFilter, DecimatorCarriesPosition)
{
    table_shape shape(1, 5, random_floats(8, 3));
    fir_filter f;
    f.set_shape(&shape);
    ASSERT_TRUE(f.reconfigure());
    std::vector<float> in = random_floats(17 + 7, 4), out(8);

    f.position = 3;
    ASSERT_EQ(f.process(out.data(), in.data(), 17), 3u);  // windows at 3, 8, 13
    EXPECT_EQ(f.position, 1);
    EXPECT_EQ(out[1], summation_rule<1>(f.coeffs, in.data() + 8, 8));

    f.position = 4;  // position >= count: no output, position drops by count
    EXPECT_EQ(f.process(out.data(), in.data(), 3), 0u);
    EXPECT_EQ(f.position, 1);
}

TEST(FirFilter, ZeroCountLeavesPositionInEveryMode)
{
    for (const geometry g : modes) {
        table_shape shape(g.L, g.M, random_floats(8 * g.L, 5));
        fir_filter f;
        f.set_shape(&shape);
        std::vector<float> in(40, 0.25f), out(80);
        f.process(out.data(), in.data(), 7);
        const int64_t before = f.position;
        EXPECT_EQ(f.process(out.data(), in.data(), 0), 0u);
        EXPECT_EQ(f.position, before);
    }
}

// The decision tree: tap class by T (loop class above 96, own classes 96..8, else 4-tap) and
// mode by L and M, as unsigned comparisons.
TEST(FirKernelSelection, DecisionTree)
{
    auto pick = [](uint64_t L, uint64_t M, uint64_t T) {
        fir_filter f;
        f.interp = L;
        f.decim = M;
        f.taps_per_phase = T;
        f.num_taps = T * L;
        return select_fir_kernel(&f);
    };
    EXPECT_EQ(pick(1, 1, 100), pick(1, 1, 256));  // loop class
    EXPECT_NE(pick(1, 1, 96), pick(1, 1, 100));
    EXPECT_NE(pick(1, 1, 8), pick(1, 1, 4));
    EXPECT_EQ(pick(1, 1, 6), pick(1, 1, 4));      // anything else: the 4-tap class
    EXPECT_EQ(pick(1, 1, 2), pick(1, 1, 4));
    EXPECT_EQ(pick(0, 0, 12), pick(1, 1, 12));    // L, M <= 1: plain
    EXPECT_EQ(pick(1, 7, 12), pick(1, 2, 12));    // decimator
    EXPECT_EQ(pick(2, 0, 12), pick(5, 3, 12));    // resampler whatever M
    EXPECT_NE(pick(2, 1, 12), pick(1, 2, 12));
    EXPECT_NE(pick(1, 2, 12), pick(1, 1, 12));

    static_assert(fir_tap_class(97) == 0 && fir_tap_class(96) == 1 && fir_tap_class(8) == 23 &&
                  fir_tap_class(4) == 24 && fir_tap_class(10) == 24 && fir_tap_class(0) == 24);
}

TEST(FirFilter, FirstReconfigureReordersIntoPhases)
{
    std::vector<float> proto(16);
    for (int i = 0; i < 16; ++i)
        proto[i] = float(i);
    table_shape shape(2, 3, proto);
    fir_filter_complex f;
    f.set_shape(&shape);
    f.position = 99;
    ASSERT_TRUE(f.reconfigure());
    EXPECT_EQ(f.taps_per_phase, 8u);
    EXPECT_EQ(f.num_taps, 16u);
    EXPECT_EQ(f.interp, 2u);
    EXPECT_EQ(f.decim, 3u);
    EXPECT_EQ(f.position, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.coeffs) % 32, 0u);
    EXPECT_EQ(f.kernel, select_fir_kernel_complex(&f));
    const float expected[16] = {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(f.coeffs[2 * k], expected[k]);
        EXPECT_EQ(f.coeffs[2 * k + 1], expected[k]);
    }
    EXPECT_EQ(shape.dirty, 0);
}

TEST(FirFilter, RedesignKeepsPositionAndKernelUntilGeometryChanges)
{
    table_shape shape(1, 5, random_floats(12, 8));
    fir_filter f;
    f.set_shape(&shape);
    std::vector<float> in(40, 1.0f), out(40);
    f.process(out.data(), in.data(), 7);
    const int64_t position = f.position;
    ASSERT_NE(position, 0);
    const fir_kernel kernel = f.kernel;
    const float* array = f.coeffs;

    // Clean shape: nothing happens.
    EXPECT_TRUE(f.reconfigure());
    EXPECT_EQ(shape.designs, 1);

    // New taps, same geometry: redesigned, the stream runs on.
    shape.taps[0] = 42.0f;
    shape.dirty = 1;
    EXPECT_TRUE(f.reconfigure());
    EXPECT_EQ(shape.designs, 2);
    EXPECT_EQ(f.coeffs[0], 42.0f);
    EXPECT_EQ(f.position, position);
    EXPECT_EQ(f.kernel, kernel);

    // Only M changes: position restarts, kernel chosen again, the array stays.
    shape.M = 1;
    shape.dirty = 1;
    EXPECT_TRUE(f.reconfigure());
    EXPECT_EQ(f.position, 0);
    EXPECT_EQ(f.decim, 1u);
    EXPECT_NE(f.kernel, kernel);
    EXPECT_EQ(f.coeffs, array);
}

TEST(FirFilter, WithoutShapeNothingIsFiltered)
{
    fir_filter f;
    float in[8] = {}, out[8];
    EXPECT_EQ(f.current_taps_per_phase(), 0u);
    EXPECT_EQ(f.process(out, in, 4), 0u);

    table_shape shape(1, 1, random_floats(8, 2));
    f.set_shape(&shape);
    EXPECT_EQ(f.current_taps_per_phase(), 8u);
    f.set_shape(nullptr);
    EXPECT_EQ(f.coeffs, nullptr);
    EXPECT_EQ(f.current_taps_per_phase(), 0u);
    EXPECT_EQ(f.process(out, in, 4), 0u);
}

// Geometry no kernel can serve is refused instead of filtered wrongly, and the filter keeps
// working once the shape is valid again.
TEST(FirFilter, RefusesGeometryTheKernelsCannotServe)
{
    struct bad_case {
        uint32_t L, M, N;
    };
    const bad_case cases[] = {
        {1, 1, 6},    // T = 6, not a multiple of 4
        {1, 2, 2},    // T = 2, below 4
        {2, 1, 20},   // T = 10
        {1, 0, 8},    // M = 0
        {0, 1, 8},    // L = 0
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "L " << c.L << " M " << c.M << " N " << c.N);
        table_shape shape(c.L, c.M, std::vector<float>(c.N, 1.0f));
        fir_filter f;
        f.set_shape(&shape);
        EXPECT_FALSE(f.reconfigure());
        std::vector<float> in(c.N + 8, 1.0f), out(64, -7.0f);
        EXPECT_EQ(f.process(out.data(), in.data(), 8), 0u);
        EXPECT_EQ(out[0], -7.0f);
        EXPECT_EQ(shape.dirty, 1);
    }

    table_shape shape(1, 1, std::vector<float>(8, 0.5f));
    fir_filter f;
    f.set_shape(&shape);
    ASSERT_TRUE(f.reconfigure());
    shape.taps.resize(10, 0.5f);
    shape.N = 10;
    shape.dirty = 1;
    EXPECT_FALSE(f.reconfigure());
    shape.taps.resize(12, 0.5f);
    shape.N = 12;
    EXPECT_TRUE(f.reconfigure());
    EXPECT_EQ(f.taps_per_phase, 12u);
}

}  // namespace
