// Stage plan shared by every version of the radix-4 core: an optional first radix-2 stage when
// log2 N is odd, then radix-4 stages of sub-size m = m0, 4 m0, ... up to N/4. Stages whose
// groups fit in kCoreBlock values run block by block, so that a block stays in cache for all of
// them; the later stages sweep the whole array.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace olkdsp {

constexpr uint32_t kCoreBlock = 16384;  // complex values

// Stage twiddles: stages below this sub-size store (W^k, W^2k, W^3k) per k; larger stages store
// W^k only and form the other two, which keeps the table small where it would not stay cached.
constexpr uint32_t kCompactTwiddlesFrom = 1024;

inline bool CompactTwiddles(uint32_t m) { return m >= kCompactTwiddlesFrom; }

// Reals of one stage's twiddles.
inline size_t StageTwiddleReals(uint32_t m) { return (CompactTwiddles(m) ? 2 : 6) * size_t(m); }

inline uint32_t CoreLog2(uint32_t n) {
  uint32_t b = 0;
  while ((1u << b) < n) ++b;
  return b;
}

// The radix-2 stage on scalars: butterflies of neighbouring values, no twiddles.
template <class Real>
inline void Radix2Scalar(Real* d, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 2) {
    Real* a = d + 2 * size_t(i);
    const Real ar = a[0], ai = a[1], br = a[2], bi = a[3];
    a[0] = ar + br;
    a[1] = ai + bi;
    a[2] = ar - br;
    a[3] = ai - bi;
  }
}

// Runs the plan with `radix2`(data, count) and `radix4`(data, count, m, twiddles) callbacks.
template <class Real, class Radix2, class Radix4>
inline void RunCorePlan(Real* data, uint32_t n, const Real* twiddles, Radix2 radix2,
                        Radix4 radix4) {
  const bool odd = CoreLog2(n) & 1;
  const uint32_t m0 = odd ? 2 : 1;
  const uint32_t block = n < kCoreBlock ? n : kCoreBlock;
  // Blocked stages.
  uint32_t m_after_block = m0;
  const Real* tw_after_block = twiddles;
  for (uint32_t start = 0; start < n; start += block) {
    Real* d = data + 2 * size_t(start);
    if (odd) radix2(d, block);
    const Real* tw = twiddles;
    uint32_t m = m0;
    for (; 4 * m <= block; m *= 4) {
      radix4(d, block, m, tw);
      tw += StageTwiddleReals(m);
    }
    m_after_block = m;
    tw_after_block = tw;
  }
  // Whole-array stages.
  const Real* tw = tw_after_block;
  for (uint32_t m = m_after_block; 4 * m <= n; m *= 4) {
    radix4(data, n, m, tw);
    tw += StageTwiddleReals(m);
  }
}

}  // namespace olkdsp
