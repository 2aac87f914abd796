// Shared bodies of the table mixers, instantiated per instruction set with the type the two
// products are formed in (long double for x87: one rounding to single; float for SSE).
#pragma once

#include <stdint.h>

#include "osc/osc_tables.h"

namespace olkdsp {
namespace mixer_body {

// Unsigned 32-bit index walk: the sum wraps at 2^32 before the remainder is taken.
inline uint32_t Advance(uint32_t index, uint32_t step, uint32_t size) {
  return (index + step) % size;
}

template <class P>
void MixComplex(float* x, uint32_t n, MixerRecord* m) {
  const float* t = m->table;
  uint32_t index = m->index;
  const uint32_t step = m->step, size = m->size;
  for (uint32_t i = 0; i < n; ++i) {
    const P cr = t[2 * index], ci = t[2 * index + 1];
    const P xr = x[2 * i], xi = x[2 * i + 1];
    x[2 * i] = float(xr * cr - xi * ci);
    x[2 * i + 1] = float(xi * cr + xr * ci);
    index = Advance(index, step, size);
  }
  m->index = index;
}

template <class P>
void MixReal(float* out, const float* in, uint32_t n, uint32_t* index_io, uint32_t step,
             uint32_t size, const float* t) {
  uint32_t index = *index_io;
  for (uint32_t i = 0; i < n; ++i) {
    const P s = in[i];
    out[2 * i] = float(s * P(t[2 * index]));
    out[2 * i + 1] = float(s * P(t[2 * index + 1]));
    index = Advance(index, step, size);
  }
  *index_io = index;
}

}  // namespace mixer_body
}  // namespace olkdsp
