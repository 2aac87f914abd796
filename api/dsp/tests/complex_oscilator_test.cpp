// Every oscillator member against the exact phasor, across calls, retunes and the bypass.
#include "dsp/complex_oscilator.h"
#include "dsp/complex_oscilator_members.h"
#include "core/tests/cpu_features_override.h"

#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <typeinfo>
#include <vector>

namespace {

using osc_ptr = std::unique_ptr<complex_oscilator::oscilator>;

// Exact phasor of a phase given in cycles.
struct phasor {
    double c, s;
};
phasor at(long double cycles)
{
    const long double turn = cycles - std::floor(cycles);
    const long double a = 2.0L * 3.14159265358979323846264338327950288L * turn;
    return {double(std::cos(a)), double(std::sin(a))};
}

std::vector<float> random_floats(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

struct member {
    uint8_t features;
    const char* name;
};

// Every member of the family's table that this processor can run; each is reached through the
// factory with exactly the features it needs.
std::vector<member> members_on_host()
{
    const uint8_t host = query_cpu_features();
    std::vector<member> m;
    for (unsigned i = 0; i < complex_oscilator::member_count; ++i) {
        const complex_oscilator::member& e = complex_oscilator::members[i];
        if ((host & e.needs) == e.needs)
            m.push_back({e.needs, e.name});
    }
    return m;
}

// in x e^(j 2 pi (phase0 + f n)) within single-precision rounding (products of |x| <= 1), or
// within `tolerance` where a lane member builds a degenerate step from f + 1e-12 (its phase
// then drifts by 2 pi 1e-12 per sample).
void expect_mixed(const std::vector<float>& in, const std::vector<float>& out, uint64_t from,
                  uint64_t count, long double phase0, double f, double tolerance = 2e-6)
{
    double worst = 0.0;
    uint64_t worst_at = 0;
    for (uint64_t n = 0; n < count; ++n) {
        const phasor p = at(phase0 + (long double)f * n);
        const double re = in[2 * (from + n)], im = in[2 * (from + n) + 1];
        const double e = std::max(std::fabs(out[2 * (from + n)] - (re * p.c - im * p.s)),
                                  std::fabs(out[2 * (from + n) + 1] - (im * p.c + re * p.s)));
        if (e > worst) {
            worst = e;
            worst_at = from + n;
        }
    }
    EXPECT_LE(worst, tolerance) << "worst at sample " << worst_at;
}

// A first-stage block mixed by every member, in one call or two, with contract counts and an
// awkward split, against the exact phasor; the whole stream continues without a phase step.
TEST(ComplexOscilator, EveryMemberMixesWithTheExactPhasor)
{
    struct tuning {
        double f;
        uint64_t block;
        double tolerance;
    };
    // 1/8 and 1/16 make the 4- or 8-fold step a multiple of pi (built from f + 1e-12).
    const tuning tunings[] = {{-0.0123456, 416768, 2e-6}, {0.3, 4096, 2e-6},
                              {1.0 / 8.0, 4096, 5e-5}, {1.0 / 16.0, 4096, 5e-5}};
    const std::vector<float> in = random_floats(4 * 416768, 11);
    for (const member& m : members_on_host())
        for (const tuning& t : tunings) {
            const double f = t.f;
            const uint64_t block = t.block;
            SCOPED_TRACE(::testing::Message() << m.name << " f " << f);
            osc_ptr whole(complex_oscilator::create_for(m.features));
            whole->set_frequency(f, true);
            EXPECT_EQ(whole->frequency, f);
            std::vector<float> one(4 * block);
            whole->mix(one.data(), in.data(), 2 * block);
            expect_mixed(in, one, 0, 2 * block, 0.0L, f, t.tolerance);

            // Same stream in two contract-sized calls: bit for bit the single call.
            osc_ptr split(complex_oscilator::create_for(m.features));
            split->set_frequency(f, true);
            std::vector<float> two(4 * block);
            split->mix(two.data(), in.data(), block);
            split->mix(two.data() + 2 * block, in.data() + 2 * block, block);
            EXPECT_EQ(std::memcmp(one.data(), two.data(), one.size() * sizeof(float)), 0);

            // Awkward split (not a multiple of any lane count): the phase still advances by
            // exactly the count.
            osc_ptr odd(complex_oscilator::create_for(m.features));
            odd->set_frequency(f, true);
            std::vector<float> three(2 * 1000);
            odd->mix(three.data(), in.data(), 13);
            odd->mix(three.data() + 26, in.data() + 26, 987);
            expect_mixed(in, three, 0, 1000, 0.0L, f, t.tolerance);
        }
}

// The vector passes against the member's own lane operations: calls shorter than any lane
// count run on the lane operations alone, and give the same bits as one call of whole passes.
TEST(ComplexOscilator, VectorPassesMatchTheLaneOperationsBitForBit)
{
    const uint64_t count = 8 * 1000 + 5;
    const std::vector<float> in = random_floats(2 * count, 5);
    for (const member& m : members_on_host())
        for (const double f : {-0.0123456, 0.2871}) {
            SCOPED_TRACE(::testing::Message() << m.name << " f " << f);
            osc_ptr whole(complex_oscilator::create_for(m.features));
            osc_ptr pieces(complex_oscilator::create_for(m.features));
            whole->set_frequency(f, false);
            pieces->set_frequency(f, false);
            std::vector<float> one(2 * count), many(2 * count);
            whole->mix(one.data(), in.data(), count);
            for (uint64_t n = 0; n < count; n += 3)
                pieces->mix(many.data() + 2 * n, in.data() + 2 * n, std::min<uint64_t>(3, count - n));
            EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0);
        }
}

TEST(ComplexOscilator, NonFusedFourLaneMembersAgreeBitForBit)
{
    const uint8_t host = query_cpu_features();
    if (!(host & cpu_avx))
        GTEST_SKIP() << "no AVX";
    osc_ptr a(new complex_oscilator::sse3), b(new complex_oscilator::avx);
    const std::vector<float> in = random_floats(2 * 4096, 3);
    std::vector<float> oa(in.size()), ob(in.size());
    a->set_frequency(0.0371, false);
    b->set_frequency(0.0371, false);
    a->mix(oa.data(), in.data(), 4096);
    b->mix(ob.data(), in.data(), 4096);
    EXPECT_EQ(std::memcmp(oa.data(), ob.data(), oa.size() * sizeof(float)), 0);
}

// Fresh oscillator: 1/48 cycles per sample from phase 0 (sample 12 at 90, sample 24 at 180
// degrees); every other block operation against the exact phasor.
TEST(ComplexOscilator, DefaultStateAndOtherOperations)
{
    for (const member& m : members_on_host()) {
        SCOPED_TRACE(m.name);
        osc_ptr o(complex_oscilator::create_for(m.features));
        EXPECT_EQ(o->frequency, 1.0 / 48.0);
        std::vector<float> ones(2 * 32), out(2 * 32);
        for (size_t i = 0; i < ones.size(); i += 2) ones[i] = 1.0f;
        o->mix(out.data(), ones.data(), 32);
        EXPECT_NEAR(out[24], 0.0f, 1e-6);
        EXPECT_NEAR(out[25], 1.0f, 1e-6);
        EXPECT_NEAR(out[48], -1.0f, 1e-6);
        EXPECT_NEAR(out[49], 0.0f, 1e-6);

        const double f = 0.07;
        const uint64_t n = 64;
        const std::vector<float> x = random_floats(2 * n, 5);
        o->set_frequency(f, true);
        std::vector<float> rc(2 * n), cr(n), inplace = x;
        o->real_to_complex(rc.data(), x.data(), n);
        o->complex_to_real(cr.data(), x.data(), n);
        o->mix_in_place(inplace.data(), n);
        std::vector<int32_t> t32(2 * n, 1000);
        o->add_tone_32(t32.data(), n, 0.25f);
        for (uint64_t k = 0; k < n; ++k) {
            const phasor p0 = at((long double)f * k);
            ASSERT_NEAR(rc[2 * k], x[k] * p0.c, 2e-6);
            ASSERT_NEAR(rc[2 * k + 1], x[k] * p0.s, 2e-6);
            const phasor p1 = at((long double)f * (n + k));
            ASSERT_NEAR(cr[k], x[2 * k] * p1.c - x[2 * k + 1] * p1.s, 2e-6);
            const phasor p2 = at((long double)f * (2 * n + k));
            ASSERT_NEAR(inplace[2 * k], x[2 * k] * p2.c - x[2 * k + 1] * p2.s, 2e-6);
            const phasor p3 = at((long double)f * (3 * n + k));
            ASSERT_NEAR(t32[2 * k], 1000 + 0.25 * 2147483648.0 * p3.c, 1000.0);
            ASSERT_NEAR(t32[2 * k + 1], 1000 + 0.25 * 2147483648.0 * p3.s, 1000.0);
        }
    }
}

// Retuning keeps the phase running; resetting restarts it; frequency 0 bypasses and freezes it.
TEST(ComplexOscilator, RetuneResetAndBypass)
{
    const uint64_t n = 256;
    const std::vector<float> in = random_floats(2 * 4 * n, 9);
    for (const member& m : members_on_host()) {
        SCOPED_TRACE(m.name);
        osc_ptr o(complex_oscilator::create_for(m.features));
        std::vector<float> out(in.size());
        const double f1 = 0.011, f2 = -0.037;
        o->set_frequency(f1, true);
        o->mix(out.data(), in.data(), n);
        o->set_frequency(f2, false);
        o->mix(out.data() + 2 * n, in.data() + 2 * n, n);
        expect_mixed(in, out, n, n, (long double)f1 * n, f2);

        // Frequency 0: copies (or leaves in place), and the phase stands still.
        o->set_frequency(0.0, false);
        std::vector<float> copy(2 * n, 5.0f);
        o->mix(copy.data(), in.data(), n);
        EXPECT_EQ(std::memcmp(copy.data(), in.data(), copy.size() * sizeof(float)), 0);
        o->mix_in_place(copy.data(), n);
        EXPECT_EQ(std::memcmp(copy.data(), in.data(), copy.size() * sizeof(float)), 0);
        std::vector<float> rc(2 * 8);
        o->real_to_complex(rc.data(), in.data(), 8);
        EXPECT_EQ(rc[0], in[0]);
        EXPECT_EQ(rc[1], 0.0f);
        std::vector<int16_t> t16 = {100, 7, -100, 7};
        o->add_tone_16(t16.data(), 2, 0.5f);
        EXPECT_EQ(t16, (std::vector<int16_t>{100 + 16383, 7, -100 + 16383, 7}));

        o->set_frequency(f1, false);
        EXPECT_EQ(o->frequency, f1);
        o->mix(out.data() + 4 * n, in.data() + 4 * n, n);
        expect_mixed(in, out, 2 * n, n, (long double)f1 * n + (long double)f2 * n, f1);

        o->set_frequency(f2, true);
        o->mix(out.data() + 6 * n, in.data() + 6 * n, n);
        expect_mixed(in, out, 3 * n, n, 0.0L, f2);
    }
}

// A frequency that is not a number (or not finite) bypasses the oscillator like 0 does: the
// input passes unchanged, and the phase stands still for the next real frequency.
TEST(ComplexOscilator, NonFiniteFrequencyIsBypassedAndKeepsThePhase)
{
    const uint64_t n = 256;
    const std::vector<float> in = random_floats(2 * 3 * n, 11);
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        for (const member& m : members_on_host()) {
            SCOPED_TRACE(std::string(m.name) + " at " + std::to_string(bad));
            osc_ptr o(complex_oscilator::create_for(m.features));
            std::vector<float> out(in.size());
            const double f = 0.013;
            o->set_frequency(f, true);
            o->mix(out.data(), in.data(), n);
            o->set_frequency(bad, false);
            o->mix(out.data() + 2 * n, in.data() + 2 * n, n);
            EXPECT_EQ(std::memcmp(out.data() + 2 * n, in.data() + 2 * n, 2 * n * sizeof(float)), 0);
            o->set_frequency(f, false);
            o->mix(out.data() + 4 * n, in.data() + 4 * n, n);
            expect_mixed(in, out, 2 * n, n, (long double)f * n, f);
        }
    }
}

// At the top of the int16 range the generic member wraps, the lane members saturate.
TEST(ComplexOscilator, Tone16OverflowWrapsOrSaturates)
{
    for (const member& m : members_on_host()) {
        SCOPED_TRACE(m.name);
        osc_ptr o(complex_oscilator::create_for(m.features));
        o->set_frequency(0.001, true);
        std::vector<int16_t> data(2 * 16, 30000);
        o->add_tone_16(data.data(), 16, 0.5f);
        const bool generic = typeid(*o) == typeid(complex_oscilator::generic);
        EXPECT_EQ(data[0], generic ? int16_t(30000 + 16383 - 65536) : int16_t(32767));
    }
}

// Each row of the table is the member the factory gives for exactly that row's features, so
// no row is shadowed by an earlier one and the walks above meet every member.
TEST(ComplexOscilator, EveryTableRowIsReachable)
{
    for (unsigned i = 0; i < complex_oscilator::member_count; ++i) {
        const complex_oscilator::member& e = complex_oscilator::members[i];
        osc_ptr o(complex_oscilator::create_for(e.needs));
        const std::string mangled = typeid(*o).name();
        const std::string tail = std::to_string(std::strlen(e.name)) + e.name + "E";
        EXPECT_EQ(tail, mangled.substr(mangled.size() - std::min(mangled.size(), tail.size())))
            << "row " << e.name << " gives " << mangled;
    }
    EXPECT_EQ(0, complex_oscilator::members[complex_oscilator::member_count - 1].needs) << "the last row needs nothing";
}

TEST(ComplexOscilator, FactoryPicksByCpuFeatures)
{
    struct pick {
        uint8_t features;
        const std::type_info& type;
    };
    const pick cases[] = {
        {0, typeid(complex_oscilator::generic)},
        {cpu_sse | cpu_sse2, typeid(complex_oscilator::generic)},
        {cpu_sse | cpu_sse2 | cpu_sse3, typeid(complex_oscilator::sse3)},
        {cpu_sse3 | cpu_avx, typeid(complex_oscilator::avx)},
        {cpu_sse3 | cpu_avx | cpu_fma3, typeid(complex_oscilator::avx_fma3)},
        {cpu_avx | cpu_avx2, typeid(complex_oscilator::avx2)},
        {cpu_avx | cpu_avx2 | cpu_fma3, typeid(complex_oscilator::avx2_fma3)},
    };
    for (const pick& c : cases) {
        scoped_cpu_features features(c.features);
        osc_ptr o(complex_oscilator::create());
        EXPECT_EQ(typeid(*o), c.type) << int(c.features);
    }
}

}  // namespace
