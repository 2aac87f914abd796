// Fast noise for the simulated receiver: xorshift32 generators (13, 17, 5) filling int32 or
// int16 buffers. The vector members run 16 or 32 independent lanes; lane k is seeded with
// seed + k, so lane 0 of every member follows the generic member.
#pragma once

#include <cstdint>

namespace noise_generator {

class ng {
public:
    // Values: the new state as int32, shifted right arithmetically by shift (0 .. 31).
    virtual void fill_int32(int32_t* out, uint64_t count, uint32_t shift) = 0;
    // Values: ((state as int32 >> shift) + 32768) >> 16, the shifted state / 65536 rounded.
    virtual void fill_int16(int16_t* out, uint64_t count, uint32_t shift) = 0;
    // A seed of 0 (which would stay 0 for ever) becomes 74565.
    virtual void seed(uint32_t v) = 0;
    // Owners hold the generators through this base.
    virtual ~ng() = default;
};

// Members by cpu_features: AVX2 -> avx2 (32 lanes), AVX -> avx, SSE2 -> sse2 (16 lanes), else
// generic. Seeded with the tick count; owned by the caller. Throws std::bad_alloc.
ng* create();

// The member create() picks for a feature byte, seeded with `seed_value`.
ng* create_for(uint8_t features, uint32_t seed_value);

}  // namespace noise_generator
