/*
 * Holds the scalar generator, the lane seeding of the vector members, the scalar tails the vector
 * members finish with, and the factory. Every fill steps the state before producing a value, so
 * the first value comes from step(seed) and not from the seed itself.
 */
#include "dsp/noise_generator.h"

#include "core/cpu_features.h"
#include "dsp/noise_generator_members.h"

#include <chrono>

namespace noise_generator {

void generic::seed(uint32_t v)
{
    state = nonzero_seed(v);
}

void generic::fill_int32(int32_t* out, uint64_t count, uint32_t shift)
{
    // Working on a local copy and storing it once leaves the state exactly count steps past where
    // it began. A count of 0 leaves it unchanged.
    uint32_t s = state;
    for (uint64_t i = 0; i < count; ++i) {
        s = step(s);
        out[i] = int32_value(s, shift);
    }
    state = s;
}

void generic::fill_int16(int16_t* out, uint64_t count, uint32_t shift)
{
    uint32_t s = state;
    for (uint64_t i = 0; i < count; ++i) {
        s = step(s);
        out[i] = int16_value(s, shift);
    }
    state = s;
}

void sse2::seed(uint32_t v)
{
    v = nonzero_seed(v);
    // Consecutive seeds: lane 0 starts where the generic member would, so its values match the
    // generic sequence.
    for (uint32_t k = 0; k < 16; ++k)
        lanes[k] = v + k;
}

void avx2::seed(uint32_t v)
{
    v = nonzero_seed(v);
    for (uint32_t k = 0; k < 32; ++k)
        lanes[k] = v + k;
}

// count is below the lane count here, so value i comes from lane i, the same lane that fills
// position i of a whole pass.
void fill_tail_int32(uint32_t* lanes, int32_t* out, uint64_t count, uint32_t shift)
{
    for (uint64_t i = 0; i < count; ++i) {
        lanes[i] = step(lanes[i]);
        out[i] = int32_value(lanes[i], shift);
    }
}

void fill_tail_int16(uint32_t* lanes, const uint8_t* lane_order, int16_t* out, uint64_t count,
                     uint32_t shift)
{
    for (uint64_t i = 0; i < count; ++i) {
        // lane_order maps an output position to the lane that fills it in a whole pass, so the
        // tail keeps the member's own layout.
        uint32_t& s = lanes[lane_order[i]];
        s = step(s);
        out[i] = int16_value(s, shift);
    }
}

namespace {

template <class Member>
ng* make()
{
    return new Member;
}

}  // namespace

const member members[] = {
    {"avx2", cpu_avx2, make<avx2>},
    {"avx", cpu_avx, make<avx>},
    {"sse2", cpu_sse2, make<sse2>},
    {"generic", 0, make<generic>},
};
const unsigned member_count = sizeof members / sizeof members[0];

ng* create_for(uint8_t features, uint32_t seed_value)
{
    for (const member& m : members) {
        if ((features & m.needs) == m.needs) {
            ng* g = m.make();
            g->seed(seed_value);
            return g;
        }
    }
    return nullptr;  // not reached: the generic member needs nothing
}

ng* create()
{
    // The millisecond tick count, as a seed only.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The tick count is truncated to 32 bits; a zero result is replaced by the nonzero seed rule.
    return create_for(cpu_features, uint32_t(ms.count()));
}

}  // namespace noise_generator
