// The members of the noise-generator family, listed for the factory, tests and benchmarks.
#pragma once

#include "dsp/noise_generator.h"

namespace noise_generator {

class generic : public ng {
public:
    void fill_int32(int32_t* out, uint64_t count, uint32_t shift) override;
    void fill_int16(int16_t* out, uint64_t count, uint32_t shift) override;
    void seed(uint32_t v) override;

    uint32_t state = 74565;
};

// 16 lanes, four groups of four.
class sse2 : public ng {
public:
    void fill_int32(int32_t* out, uint64_t count, uint32_t shift) override;
    void fill_int16(int16_t* out, uint64_t count, uint32_t shift) override;
    void seed(uint32_t v) override;

    alignas(16) uint32_t lanes[16] = {};
};

// The 16 lanes of sse2 in AVX encoding.
class avx : public sse2 {
public:
    void fill_int32(int32_t* out, uint64_t count, uint32_t shift) override;
    void fill_int16(int16_t* out, uint64_t count, uint32_t shift) override;
};

// 32 lanes, four groups of eight. fill_int16 writes the lanes in the order 0-3, 8-11, 4-7,
// 12-15, 16-19, 24-27, 20-23, 28-31 (the 32-to-16-bit pack works within 128-bit halves).
class avx2 : public ng {
public:
    void fill_int32(int32_t* out, uint64_t count, uint32_t shift) override;
    void fill_int16(int16_t* out, uint64_t count, uint32_t shift) override;
    void seed(uint32_t v) override;

    alignas(32) uint32_t lanes[32] = {};
};

// One xorshift32 step.
inline uint32_t step(uint32_t s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

inline uint32_t nonzero_seed(uint32_t v)
{
    return v ? v : 74565;
}

inline int32_t int32_value(uint32_t s, uint32_t shift)
{
    return int32_t(s) >> shift;
}

// (shifted + 32768) >> 16 in 32-bit two's complement: the shifted state / 65536, rounded.
inline int16_t int16_value(uint32_t s, uint32_t shift)
{
    const uint32_t biased = uint32_t(int32_t(s) >> shift) + 32768u;
    return int16_t(int32_t(biased) >> 16);
}

// Values a vector member leaves after its whole passes: lane by lane in the member's output
// order, each lane stepped once per value written, never past count.
// The family's table, in order of preference: create_for takes the first member whose
// features the processor has; tests and benchmarks walk the same table.
struct member {
    const char* name;
    uint8_t needs;  // cpu_features bits
    ng* (*make)();
};
extern const member members[];
extern const unsigned member_count;

void fill_tail_int32(uint32_t* lanes, int32_t* out, uint64_t count, uint32_t shift);
void fill_tail_int16(uint32_t* lanes, const uint8_t* lane_order, int16_t* out, uint64_t count,
                     uint32_t shift);

}  // namespace noise_generator
