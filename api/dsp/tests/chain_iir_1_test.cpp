#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <typeinfo>
#include <vector>

#include "core/cpu_features.h"
#include "dsp/iir_1.h"
#include "dsp/tests/chain_test_util.h"

namespace {

using smoother = iir_1<float>::iir;

using member = iir_1<float>::member;

bool runnable(const member& m)
{
    return (cpu_features & m.needs) == m.needs;
}

// The family's table, walked by the tests below.
struct all_members {
    const member* begin() const { return iir_1<float>::members; }
    const member* end() const { return iir_1<float>::members + iir_1<float>::member_count; }
};

std::unique_ptr<smoother> make(double x, uint8_t features)
{
    return std::unique_ptr<smoother>(iir_1<float>::create_for(x, features));
}

TEST(ChainIir1, FactoryPicksMemberByFeatures)
{
    EXPECT_NE(nullptr, dynamic_cast<iir_1<float>::iir_avx*>(make(0.1, cpu_sse | cpu_sse2 | cpu_avx).get()));
    auto sse = make(0.1, cpu_sse | cpu_sse2 | cpu_sse3);
    EXPECT_NE(nullptr, dynamic_cast<iir_1<float>::iir_sse*>(sse.get()));
    EXPECT_EQ(nullptr, dynamic_cast<iir_1<float>::iir_avx*>(sse.get()));
    auto generic = make(0.1, 0);
    EXPECT_EQ(nullptr, dynamic_cast<iir_1<float>::iir_sse*>(generic.get()));
}

// Each row of the table is the member the factory gives for exactly that row's features, so
// no row is shadowed by an earlier one and the walks below meet every member.
TEST(ChainIir1, EveryTableRowIsReachable)
{
    for (const member& m : all_members()) {
        std::unique_ptr<smoother> row(m.make());
        auto picked = make(0.1, m.needs);
        EXPECT_EQ(typeid(*row), typeid(*picked)) << "row " << m.name;
    }
    EXPECT_EQ(0, iir_1<float>::members[iir_1<float>::member_count - 1].needs)
        << "the last row needs nothing";
}

TEST(ChainIir1, DemodulatorCutoffGivesItsPoleAndGain)
{
    auto f = std::unique_ptr<smoother>(iir_1<float>::create(2.0 / 312500));
    EXPECT_FLOAT_EQ(0.99995977f, f->pole);
    EXPECT_NEAR(4.0233135e-05, f->gain, 1e-11);
    EXPECT_EQ(0.0f, f->state);

    // cut-off 0: pole 1, gain 0, the state never moves
    auto frozen = make(0.0, 0);
    const float x[5] = {1, 2, 3, 4, 5};
    frozen->state = 0.25f;
    frozen->run(x, 5);
    EXPECT_EQ(0.25f, frozen->state);
}

// Every member gives bit-identical state, outputs and extremes for all six block operations,
// for lengths that exercise the unrolled loop and its tail.
TEST(ChainIir1, MembersAreBitIdentical)
{
    test_random r(7);
    std::vector<float> in(1003);
    for (float& v : in)
        v = r.next();
    in[500] = std::numeric_limits<float>::quiet_NaN();  // must never become an extreme

    struct result {
        std::vector<float> out;
        float state, lo, hi;
    };
    auto exercise = [&](uint8_t features, int op, uint64_t n) {
        auto f = make(0.01, features);
        f->state = 0.5f;
        result res{std::vector<float>(n, 1.0f), 0, 0, 0};
        switch (op) {
        case 0: f->run_minmax(in.data(), n, &res.lo, &res.hi); break;
        case 1: f->run(in.data(), n); break;
        case 2: f->filter_minmax(res.out.data(), in.data(), n, &res.lo, &res.hi); break;
        case 3: f->filter(res.out.data(), in.data(), n); break;
        case 4: f->remove_minmax(res.out.data(), in.data(), n, &res.lo, &res.hi); break;
        case 5: f->remove(res.out.data(), in.data(), n); break;
        }
        res.state = f->state;
        return res;
    };
    for (uint64_t n : {1u, 3u, 4u, 499u, 1003u}) {
        for (int op = 0; op < 6; ++op) {
            const result ref = exercise(0, op, n);
            if (op % 2 == 0) {
                EXPECT_FALSE(std::isnan(ref.lo)) << "op " << op << " n " << n;
                EXPECT_FALSE(std::isnan(ref.hi)) << "op " << op << " n " << n;
            }
            for (const member& m : all_members()) {
                if (!runnable(m))
                    continue;
                const result got = exercise(m.needs, op, n);
                SCOPED_TRACE(testing::Message() << m.name << " op " << op << " n " << n);
                EXPECT_EQ(0, memcmp(&ref.state, &got.state, sizeof(float)));
                EXPECT_EQ(0, memcmp(&ref.lo, &got.lo, sizeof(float)));
                EXPECT_EQ(0, memcmp(&ref.hi, &got.hi, sizeof(float)));
                EXPECT_EQ(0, memcmp(ref.out.data(), got.out.data(), n * sizeof(float)));
            }
        }
    }
}

TEST(ChainIir1, FilterOfConstantApproachesIt)
{
    for (const member& m : all_members()) {
        if (!runnable(m))
            continue;
        SCOPED_TRACE(m.name);
        auto f = make(0.001, m.needs);
        f->state = 3.0f;
        f->reset();
        std::vector<float> in(2000, 2.0f), out(2000);
        f->filter(out.data(), in.data(), in.size());
        for (size_t i = 0; i < out.size(); i += 97) {
            const double expect = 2.0 * (1.0 - std::pow(double(f->pole), double(i + 1)));
            EXPECT_NEAR(expect, out[i], 2e-5) << "i " << i;
        }
        float got;
        EXPECT_EQ(out.back(), f->get_state(&got));
        EXPECT_EQ(out.back(), got);
    }
}

// remove: out -= y after each input, the first value included; in place on a constant the
// values decay towards 0. Extremes are those of the input, not of the output.
TEST(ChainIir1, RemoveSubtractsSmoothedSignalAndReportsInputExtremes)
{
    auto f = make(0.01, cpu_features);
    std::vector<float> x(600, 1.0f);
    x[10] = 4.0f;
    x[20] = -3.0f;
    std::vector<float> expect(x.size());
    {
        auto g = make(0.01, 0);
        g->filter(expect.data(), x.data(), x.size());
        for (size_t i = 0; i < x.size(); ++i)
            expect[i] = x[i] - expect[i];
    }
    float lo = 0, hi = 0;
    f->remove_minmax(x.data(), x.data(), x.size(), &lo, &hi);
    EXPECT_EQ(-3.0f, lo);
    EXPECT_EQ(4.0f, hi);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(expect[i], x[i]) << i;
    EXPECT_LT(std::fabs(x.back()), 0.01f);
    EXPECT_NEAR(1.0f - f->gain, x[0], 1e-7);  // first value already reduced
}

// A block of n values advances the state exactly as n single steps; a single value gives
// min = max = v and state = v gain + state pole.
TEST(ChainIir1, BlocksAreSeamless)
{
    test_random r(3);
    std::vector<float> x(257);
    for (float& v : x)
        v = r.next();
    auto whole = make(0.02, cpu_features), parts = make(0.02, cpu_features);
    whole->run(x.data(), x.size());
    float lo, hi;
    for (size_t i = 0; i < x.size(); ++i) {
        const float before = parts->state;
        parts->run_minmax(&x[i], 1, &lo, &hi);
        ASSERT_EQ(x[i], lo);
        ASSERT_EQ(x[i], hi);
        ASSERT_EQ(x[i] * parts->gain + before * parts->pole, parts->state);
    }
    EXPECT_EQ(whole->state, parts->state);
    parts->run(x.data(), 0);
    EXPECT_EQ(whole->state, parts->state);
}

}  // namespace
