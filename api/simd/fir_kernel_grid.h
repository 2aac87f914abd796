// The walks that turn one instruction set's output routine into the 150 kernels of its set.
//
// Included by exactly one translation unit per instruction set. Everything here lives in an
// unnamed namespace: a template instantiated in the AVX unit must never be merged by the linker
// into the SSE unit's code (or the other way round), which shared inline definitions would allow.
//
// A set supplies a traits type with
//   template <bool Cx, int K, int Mode, bool InAligned> struct row
//       row(const float* coefficients, uint64_t taps);        // once per row
//       void put(const float* window, float* out) const;      // one output from one window
//       static constexpr int width;   // plain and decimator rows: outputs per put_many
//       void put_many(const float* const* windows, float* const* outs) const;
//   static constexpr unsigned vector_bytes;                   // alignment the decimator tests
//   static void leave();                                      // run before every return
//   template <bool Cx, int Mode, int K> static constexpr bool borrowed();
//   template <bool Cx, int Mode, int K> static constexpr auto borrowed_kernel();
// K is the tap class (0 = loop class); Cx selects interleaved (I, Q) pairs.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "simd/fir_kernel_sets.h"

#define VORLIK_INLINE inline __attribute__((always_inline))

namespace {

template <class F, int... g>
VORLIK_INLINE void unroll_sequence(F& f, std::integer_sequence<int, g...>) {
  (f(std::integral_constant<int, g>{}), ...);
}

// Calls f(integral_constant<0>) .. f(integral_constant<n - 1>) in order, fully unrolled.
template <int n, class F>
VORLIK_INLINE void unroll(F&& f) {
  unroll_sequence(f, std::make_integer_sequence<int, n>{});
}

constexpr int grid_class_taps(int index) { return index == 0 ? 0 : index == 24 ? 4 : 100 - 4 * index; }

template <bool Cx> using grid_filter = basic_fir_filter<Cx ? 2 : 1>;

template <class Set, bool Cx, int K>
uint64_t walk_plain(grid_filter<Cx>* f, float* out, const float* in, uint64_t n) {
  constexpr int S = Cx ? 2 : 1;
  // L is 1 here, so the prototype length is the row length (the loop class needs it at run time).
  using row = typename Set::template row<Cx, K, fir_mode_plain, false>;
  const row r(f->coeffs, f->num_taps);
  constexpr int W = row::width;
  uint64_t k = 0;
  if constexpr (W > 1) {
    for (; n - k >= W; k += W) {
      const float* x[W];
      float* o[W];
      for (int w = 0; w < W; ++w) x[w] = in + (k + w) * S, o[w] = out + (k + w) * S;
      r.put_many(x, o);
    }
  }
  for (; k < n; ++k) r.put(in + k * S, out + k * S);
  Set::leave();
  return n;
}

template <class Set, bool Cx, int K, bool InAligned>
uint64_t decimate_run(grid_filter<Cx>* f, float* out, const float* in, uint64_t n) {
  constexpr int S = Cx ? 2 : 1;
  const uint64_t step = f->decim;
  using row = typename Set::template row<Cx, K, fir_mode_decimate, InAligned>;
  const row r(f->coeffs, f->taps_per_phase);
  uint64_t count = 0;
  uint64_t c = static_cast<uint64_t>(f->position);
  constexpr int W = row::width;
  if constexpr (W > 1) {
    // W windows while the last of them still starts inside the block.
    const uint64_t span = (W - 1) * step;
    for (; c < n && n - c > span; c += W * step, count += W) {
      const float* x[W];
      float* o[W];
      for (int w = 0; w < W; ++w) x[w] = in + (c + w * step) * S, o[w] = out + (count + w) * S;
      r.put_many(x, o);
    }
  }
  for (; c < n; c += step) r.put(in + c * S, out + S * count++);
  f->position = static_cast<int64_t>(c - n);
  return count;
}

template <class Set, bool Cx, int K>
uint64_t walk_decimate(grid_filter<Cx>* f, float* out, const float* in, uint64_t n) {
  constexpr uint64_t S = Cx ? 2 : 1;
  // The input path is chosen once per call: aligned loads when every window of the call
  // starts on a vector boundary.
  const uintptr_t first = reinterpret_cast<uintptr_t>(in + static_cast<uint64_t>(f->position) * S);
  const bool aligned = first % Set::vector_bytes == 0 &&
                       f->decim * S * sizeof(float) % Set::vector_bytes == 0;
  const uint64_t count = aligned ? decimate_run<Set, Cx, K, true>(f, out, in, n)
                                 : decimate_run<Set, Cx, K, false>(f, out, in, n);
  Set::leave();
  return count;
}

template <class Set, bool Cx, int K>
uint64_t walk_resample(grid_filter<Cx>* f, float* out, const float* in, uint64_t n) {
  constexpr int64_t S = Cx ? 2 : 1;
  const int64_t taps = static_cast<int64_t>(f->taps_per_phase);
  const int64_t up = taps * static_cast<int64_t>(f->interp);
  const int64_t down = taps * static_cast<int64_t>(f->decim);
  const float* const bank = f->coeffs;
  int64_t d = f->position;
  // Inputs and outputs of one call are counted in 32 bits.
  uint32_t count = 0;
  const uint32_t inputs = static_cast<uint32_t>(n);
  for (uint32_t i = 0; i < inputs; ++i) {
    d += up;
    for (; d > 0; d -= down) {
      // Row d/T - 1 starts d - T positions into the bank.
      const typename Set::template row<Cx, K, fir_mode_resample, false> r(bank + (d - taps) * S,
                                                                         f->taps_per_phase);
      r.put(in + static_cast<int64_t>(i) * S, out + static_cast<int64_t>(count++) * S);
    }
  }
  f->position = d;
  Set::leave();
  return count;
}

template <class Set, bool Cx, int Mode, int Index>
uint64_t grid_kernel(grid_filter<Cx>* f, float* out, const float* in, uint64_t n) {
  constexpr int K = grid_class_taps(Index);
  if constexpr (Mode == fir_mode_plain) return walk_plain<Set, Cx, K>(f, out, in, n);
  else if constexpr (Mode == fir_mode_decimate) return walk_decimate<Set, Cx, K>(f, out, in, n);
  else return walk_resample<Set, Cx, K>(f, out, in, n);
}

template <class Set, bool Cx, int Mode, int Index>
constexpr auto grid_entry() {
  constexpr int K = grid_class_taps(Index);
  if constexpr (Set::template borrowed<Cx, Mode, K>())
    return Set::template borrowed_kernel<Cx, Mode, K>();
  else
    return &grid_kernel<Set, Cx, Mode, Index>;
}

template <class Set, int... i>
constexpr fir_kernel_table grid_table(std::integer_sequence<int, i...>) {
  fir_kernel_table t{};
  ((t.real[fir_mode_resample][i] = grid_entry<Set, false, fir_mode_resample, i>()), ...);
  ((t.real[fir_mode_decimate][i] = grid_entry<Set, false, fir_mode_decimate, i>()), ...);
  ((t.real[fir_mode_plain][i] = grid_entry<Set, false, fir_mode_plain, i>()), ...);
  ((t.complex[fir_mode_resample][i] = grid_entry<Set, true, fir_mode_resample, i>()), ...);
  ((t.complex[fir_mode_decimate][i] = grid_entry<Set, true, fir_mode_decimate, i>()), ...);
  ((t.complex[fir_mode_plain][i] = grid_entry<Set, true, fir_mode_plain, i>()), ...);
  return t;
}

// The whole grid of a set, built at compile time.
template <class Set>
constexpr fir_kernel_table make_grid_table() {
  return grid_table<Set>(std::make_integer_sequence<int, fir_class_count>{});
}

}  // namespace
