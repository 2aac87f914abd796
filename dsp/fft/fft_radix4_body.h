// The radix-4 butterfly and the twiddled radix-4 stage shared by the vector cores. A core
// includes this file with its vector set V:
//   Real, Reg          the sample type and the register type
//   kPerReg            complex values per register: consecutive k of one stage
//   Load, Store        aligned register loads and stores at a Real pointer
//   Add, Sub           lane-wise
//   Mul(a, w)          complex a x w in every complex lane
//   MulMinusI, MulPlusI  -i x and +i x in every complex lane
//   Twiddles(w)        W^jk of the register's k from the full table (triples 6 reals apart)
//   CompactTwiddles(w) W^k of the register's k from the compact table (pairs side by side)
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fft/fft_core_layout.h"

namespace olkdsp {

// One radix-4 butterfly on the values at p0..p3, with b, c and d already twiddled.
template <class V>
inline void Radix4Butterfly(typename V::Real* p0, typename V::Real* p1, typename V::Real* p2,
                            typename V::Real* p3, typename V::Reg b, typename V::Reg c,
                            typename V::Reg d) {
  const typename V::Reg a = V::Load(p0);
  const typename V::Reg t0 = V::Add(a, b), t1 = V::Sub(a, b);
  const typename V::Reg t2 = V::Add(c, d), t3 = V::Sub(c, d);
  V::Store(p0, V::Add(t0, t2));
  V::Store(p2, V::Sub(t0, t2));
  V::Store(p1, V::Add(t1, V::MulMinusI(t3)));
  V::Store(p3, V::Add(t1, V::MulPlusI(t3)));
}

// A radix-4 stage of sub-size m (a multiple of kPerReg) over count values.
template <class V>
inline void Radix4Stage(typename V::Real* d, uint32_t count, uint32_t m, const typename V::Real* tw) {
  using Real = typename V::Real;
  using Reg = typename V::Reg;
  const size_t step = 2 * size_t(m);
  const bool compact = CompactTwiddles(m);
  const size_t twiddle_step = (compact ? 2 : 6) * size_t(V::kPerReg);
  for (uint32_t g = 0; g < count; g += 4 * m) {
    Real* p0 = d + 2 * size_t(g);
    const Real* w = tw;
    for (uint32_t k = 0; k < m; k += V::kPerReg, p0 += 2 * V::kPerReg, w += twiddle_step) {
      Real* p1 = p0 + step;
      Real* p2 = p1 + step;
      Real* p3 = p2 + step;
      const Reg w1 = compact ? V::CompactTwiddles(w) : V::Twiddles(w);
      const Reg w2 = compact ? V::Mul(w1, w1) : V::Twiddles(w + 2);
      const Reg w3 = compact ? V::Mul(w2, w1) : V::Twiddles(w + 4);
      Radix4Butterfly<V>(p0, p1, p2, p3, V::Mul(V::Load(p1), w2), V::Mul(V::Load(p2), w1),
                         V::Mul(V::Load(p3), w3));
    }
  }
}

}  // namespace olkdsp
