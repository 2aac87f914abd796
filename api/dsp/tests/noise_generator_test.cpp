// Noise generator members against a lane-by-lane xorshift32 model.
#include "dsp/noise_generator.h"
#include "dsp/noise_generator_members.h"
#include "core/tests/cpu_features_override.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

#include <algorithm>
#include <memory>
#include <typeinfo>
#include <vector>

namespace {

// Independent model: lanes seeded seed + k, each an xorshift32 (13, 17, 5); values emitted
// pass by pass in the member's lane order.
struct lane_model {
    std::vector<uint32_t> lanes;
    std::vector<uint8_t> order;

    lane_model(uint32_t seed, const std::vector<uint8_t>& lane_order) : order(lane_order)
    {
        if (seed == 0) seed = 74565;
        for (uint32_t k = 0; k < order.size(); ++k)
            lanes.push_back(seed + k);
    }
    uint32_t next(uint64_t i)
    {
        uint32_t& s = lanes[order[i % order.size()]];
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

std::vector<uint8_t> ascending(unsigned n)
{
    std::vector<uint8_t> v(n);
    for (unsigned k = 0; k < n; ++k) v[k] = uint8_t(k);
    return v;
}

const std::vector<uint8_t> avx2_int16_order = {0,  1,  2,  3,  8,  9,  10, 11, 4,  5,  6,
                                               7,  12, 13, 14, 15, 16, 17, 18, 19, 24, 25,
                                               26, 27, 20, 21, 22, 23, 28, 29, 30, 31};

struct member_case {
    uint8_t features;
    unsigned lanes;
};

// Every member of the family's table that this processor can run, with its lane count.
std::vector<member_case> members_on_host()
{
    const uint8_t host = query_cpu_features();
    std::vector<member_case> m;
    for (unsigned i = 0; i < noise_generator::member_count; ++i) {
        const noise_generator::member& e = noise_generator::members[i];
        if ((host & e.needs) != e.needs)
            continue;
        const unsigned lanes = (e.needs & cpu_avx2) ? 32 : (e.needs & (cpu_avx | cpu_sse2)) ? 16 : 1;
        m.push_back({e.needs, lanes});
    }
    return m;
}

// Whole buffers of both fills, over consecutive calls (contract counts, then a count that is
// not a multiple of a pass, which must not write past count), against the model.
TEST(NoiseGenerator, EveryMemberFollowsItsLanes)
{
    for (const member_case& m : members_on_host())
        for (const uint32_t seed : {1u, 0u, 0xFFFFFFFFu, 123456789u}) {
            SCOPED_TRACE(::testing::Message() << "features " << int(m.features) << " seed " << seed);
            std::unique_ptr<noise_generator::ng> g(noise_generator::create_for(m.features, seed));
            lane_model m32(seed, ascending(m.lanes));
            for (const uint64_t count : {uint64_t(64), uint64_t(96), uint64_t(21)})
                for (const uint32_t shift : {0u, 15u}) {
                    std::vector<int32_t> out(count + 8, 77);
                    g->fill_int32(out.data(), count, shift);
                    for (uint64_t i = 0; i < count; ++i)
                        ASSERT_EQ(out[i], int32_t(m32.next(i)) >> shift) << "value " << i;
                    for (uint64_t i = count; i < out.size(); ++i)
                        ASSERT_EQ(out[i], 77);
                    // A tail leaves the model's pass position behind: restart both in step.
                    if (count % m.lanes) {
                        g.reset(noise_generator::create_for(m.features, seed + 1));
                        m32 = lane_model(seed + 1, ascending(m.lanes));
                    }
                }

            std::unique_ptr<noise_generator::ng> h(noise_generator::create_for(m.features, seed));
            lane_model m16(seed, m.lanes == 32 ? avx2_int16_order : ascending(m.lanes));
            for (const uint32_t shift : {0u, 10u, 31u}) {
                std::vector<int16_t> out(64 + 8, 77);
                h->fill_int16(out.data(), 64, shift);
                for (uint64_t i = 0; i < 64; ++i) {
                    const int32_t shifted = int32_t(m16.next(i)) >> shift;
                    const int32_t expected = int32_t(uint32_t(shifted) + 32768u) >> 16;
                    ASSERT_EQ(out[i], expected) << "value " << i << " shift " << shift;
                }
                ASSERT_EQ(out[64], 77);
            }
        }
}

TEST(NoiseGenerator, DocumentedValues)
{
    noise_generator::generic g;
    g.seed(1);
    int32_t first;
    g.fill_int32(&first, 1, 0);
    EXPECT_EQ(first, 270369);

    // Lane 1 of a vector member seeded 2^32 - 1 starts at 0 and stays there.
    for (const member_case& m : members_on_host()) {
        if (m.lanes == 1) continue;
        std::unique_ptr<noise_generator::ng> v(noise_generator::create_for(m.features, 0xFFFFFFFFu));
        std::vector<int32_t> out(m.lanes * 4);
        v->fill_int32(out.data(), out.size(), 0);
        for (size_t i = 1; i < out.size(); i += m.lanes)
            EXPECT_EQ(out[i], 0);
        EXPECT_NE(out[0], 0);
        EXPECT_NE(out[2], 0);
    }
}

TEST(NoiseGenerator, RangesOfTheSimulatedReceiver)
{
    for (const member_case& m : members_on_host()) {
        std::unique_ptr<noise_generator::ng> g(noise_generator::create_for(m.features, 99));
        std::vector<int16_t> s16(131072);
        g->fill_int16(s16.data(), s16.size(), 10);
        const auto [lo16, hi16] = std::minmax_element(s16.begin(), s16.end());
        EXPECT_GE(*lo16, -32);
        EXPECT_LE(*hi16, 32);
        EXPECT_EQ(*lo16, -32);  // the extremes are reached
        std::vector<int32_t> s32(131072);
        g->fill_int32(s32.data(), s32.size(), 15);
        const auto [lo32, hi32] = std::minmax_element(s32.begin(), s32.end());
        EXPECT_GE(*lo32, -65536);
        EXPECT_LE(*hi32, 65535);
        EXPECT_LT(*lo32, -60000);
    }
}

// Each row of the table is the member the factory gives for exactly that row's features, so
// no row is shadowed by an earlier one and the walks above meet every member.
TEST(NoiseGenerator, EveryTableRowIsReachable)
{
    for (unsigned i = 0; i < noise_generator::member_count; ++i) {
        const noise_generator::member& e = noise_generator::members[i];
        std::unique_ptr<noise_generator::ng> o(noise_generator::create_for(e.needs, 1));
        const std::string mangled = typeid(*o).name();
        const std::string tail = std::to_string(std::strlen(e.name)) + e.name + "E";
        EXPECT_EQ(tail, mangled.substr(mangled.size() - std::min(mangled.size(), tail.size())))
            << "row " << e.name << " gives " << mangled;
    }
    EXPECT_EQ(0, noise_generator::members[noise_generator::member_count - 1].needs) << "the last row needs nothing";
}

TEST(NoiseGenerator, FactoryPicksByCpuFeatures)
{
    struct pick {
        uint8_t features;
        const std::type_info& type;
    };
    const pick cases[] = {
        {0, typeid(noise_generator::generic)},
        {cpu_sse | cpu_sse2 | cpu_sse3, typeid(noise_generator::sse2)},
        {cpu_sse | cpu_sse2 | cpu_avx, typeid(noise_generator::avx)},
        {cpu_sse2 | cpu_avx | cpu_avx2, typeid(noise_generator::avx2)},
    };
    for (const pick& c : cases) {
        scoped_cpu_features features(c.features);
        std::unique_ptr<noise_generator::ng> g(noise_generator::create());
        EXPECT_EQ(typeid(*g), c.type) << int(c.features);
    }
}

}  // namespace
