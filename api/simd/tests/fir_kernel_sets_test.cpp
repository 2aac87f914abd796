// Every SIMD FIR kernel set against a double-precision evaluation of the kernel contract and
// against the portable set: same counts, same final position, outputs within the rounding of a
// T-term single-precision sum, no read outside the input window or the coefficient block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "dsp/fir_filter.h"
#include "dsp/fir_shape.h"
#include "simd/fir_kernel_set.h"
#include "simd/fir_kernel_sets.h"
#include "simd/tests/guarded_buffer.h"

namespace {

// A runnable kernel set: its name for the traces and the two selectors that pick a kernel for a
// real or a complex filter; run_case recognises the portable set by comparing `real` with
// select_fir_kernel.
struct kernel_set {
  const char* name;
  fir_selector real;
  fir_selector_complex complex;
};

// The portable set first: the others are compared with it.
std::vector<kernel_set> runnable_sets() {
  // cpu_features must be filled before its bits are tested. The portable set is always present and
  // first, so it records counts and positions before any SIMD set is compared with them; avx_fma3
  // needs both bits of 0xA0, so 0x80 alone adds no set.
  detect_cpu_features();
  std::vector<kernel_set> sets = {{"generic", select_fir_kernel, select_fir_kernel_complex}};
  if (cpu_features & 0x02) sets.push_back({"sse", select_fir_kernel_sse, select_fir_kernel_complex_sse});
  if (cpu_features & 0x20) sets.push_back({"avx", select_fir_kernel_avx, select_fir_kernel_complex_avx});
  if ((cpu_features & 0xA0) == 0xA0)
    sets.push_back({"avx_fma3", select_fir_kernel_avx_fma3, select_fir_kernel_complex_avx_fma3});
  return sets;
}

// Shared generator state. The first test reseeds it from the geometry before each set and each
// part count, so all sets see the same coefficients and stream; the other tests go on from
// whatever state it was left in.
uint32_t lcg_state = 12345;
float random_unit() {
  lcg_state = lcg_state * 1664525u + 1013904223u;
  // The shift keeps 24 bits (0 to 2^24 - 1); subtracting 2^23 gives an integer in [-2^23, 2^23 -
  // 1], exact in a float, so the result lies in [-1, 1 - 2^-23]. For example 2^23 maps to 0.0 and
  // 0 maps to -1.0.
  return static_cast<float>(static_cast<int32_t>(lcg_state >> 8) - (1 << 23)) / float(1 << 23);
}

// Lends a filter test-owned coefficients and takes them back before the filter's destructor
// would release them, also when an assertion ends the test early.
template <class Filter>
struct lent_coefficients {
  Filter& filter;
  // Works only when declared after the filter: members are destroyed in reverse order, so coeffs
  // is cleared before the filter's own destructor runs.
  ~lent_coefficients() { filter.coeffs = nullptr; }
};

// T taps per phase, L interpolation and M decimation factor; a filter holds T * L coefficients.
// Where only a ratio is wanted, T is left 0 and taken from elsewhere.
struct geometry {
  uint64_t T, L, M;
};

// What the contract says one call produces, in double precision.
struct expected_block {
  // Outputs the contract produces for this call.
  uint64_t count = 0;
  // Position carried into the next call, in the same units the filter keeps in f.position.
  int64_t position = 0;
  std::vector<double> value;  // count * S
  std::vector<double> scale;  // sum of |c x| per value: the rounding bound's yardstick
};

// proto_rows: the polyphase rows, one copy of each tap (coefficient p*T + j).
expected_block contract_block(const geometry& g, const std::vector<float>& rows, int S,
                              int64_t position, uint64_t n, const float* window) {
  // Each output appends S values and S scales; window floats are interleaved by part, while rows
  // hold one coefficient per tap that serves every part.
  expected_block e;
  auto output = [&](uint64_t row_start, uint64_t s) {
    for (int part = 0; part < S; ++part) {
      double v = 0, m = 0;
      for (uint64_t j = 0; j < g.T; ++j) {
        const double p = double(rows[row_start + j]) * double(window[(s + j) * S + part]);
        v += p;
        m += std::fabs(p);
      }
      e.value.push_back(v);
      e.scale.push_back(m);
    }
    ++e.count;
  };
  // Resampler: d advances by T*L per input and each output costs T*M. With T=4, L=3, M=4 from
  // position 0, inputs 0, 1, 2 give d = 12, 8, 4, so rows start at 8, 4 and 0, and input 3 gives d
  // = 0 and no output: three outputs per four inputs.
  if (g.L >= 2) {
    int64_t d = position;
    const int64_t T = int64_t(g.T);
    for (uint64_t i = 0; i < n; ++i)
      for (d += T * int64_t(g.L); d > 0; d -= T * int64_t(g.M)) output(uint64_t(d - T), i);
    // The leftover d (zero or negative) becomes the next call's starting point.
    e.position = d;
  } else if (g.M >= 2) {
    // Decimator: position is the first input of this block that starts an output. With M=3,
    // position 0 and n=5, outputs start at inputs 0 and 3, c ends at 6 and the next block starts
    // at its input 1.
    uint64_t c = uint64_t(position);
    for (; c < n; c += g.M) output(0, c);
    e.position = int64_t(c - n);
  } else {
    for (uint64_t k = 0; k < n; ++k) output(0, k);
    // A plain filter emits one output per input and leaves its position as it was.
    e.position = position;
  }
  return e;
}

// Where the kernel's input window and output go for one call.
enum layout { separate_end_guard, separate_begin_guard, in_place, one_below };
// Indexed by the enum value, so the names must stay in the enum's order.
const char* layout_name(layout l) {
  static const char* const names[] = {"separate/end guard", "separate/begin guard", "in place",
                                      "out one below in"};
  return names[l];
}

// Parts is 1 for a real filter and 2 for a complex one; every buffer below counts S floats per
// position.
template <unsigned Parts>
void run_case(const geometry& g, const kernel_set& set, layout lay,
              typename basic_fir_filter<Parts>::selector_fn selector,
              std::vector<uint64_t>* generic_counts, std::vector<int64_t>* generic_positions) {
  constexpr int S = Parts;
  const uint64_t N = g.T * g.L;
  std::vector<float> rows(N);
  for (auto& c : rows) c = random_unit();

  // The coefficient block, 32-byte aligned, as close to the upper guard page as that allows.
  guarded_buffer coefficient_memory(N * S * sizeof(float));
  ASSERT_TRUE(coefficient_memory.ok());
  float* coefficients = reinterpret_cast<float*>(
      reinterpret_cast<uintptr_t>(coefficient_memory.floats_at_end(N * S)) & ~uintptr_t(31));
  // Each tap is written S times, which is the doubled row layout the complex kernels read; the
  // contract still uses `rows` with one copy per tap.
  for (uint64_t k = 0; k < N; ++k)
    for (int part = 0; part < S; ++part) coefficients[k * S + part] = rows[k];

  // The 0 checks that an empty call produces nothing and keeps the position; the eight blocks
  // total 192 inputs.
  const std::vector<uint64_t> blocks = {0, 1, 5, 17, 64, 3, 100, 2};
  uint64_t total = 0;
  for (uint64_t b : blocks) total += b;
  // T - 1 extra positions give the last block its full window of n + T - 1 positions.
  std::vector<float> stream((total + g.T - 1) * S);
  for (auto& x : stream) x = random_unit();

  basic_fir_filter<Parts> f;
  const lent_coefficients<basic_fir_filter<Parts>> lent{f};
  f.coeffs = coefficients;
  f.num_taps = N;
  f.interp = g.L;
  f.decim = g.M;
  f.taps_per_phase = g.T;
  f.position = 0;
  f.kernel = selector(&f);
  ASSERT_NE(f.kernel, nullptr);

  // Room for a window of the largest block (100 inputs, so 99 + T positions) plus slack, so the
  // one-below layout can write a position in front of a window placed against the end guard.
  guarded_buffer window_memory((200 + g.T) * S * sizeof(float) + 64);
  ASSERT_TRUE(window_memory.ok());
  // The 2/1 resampler on the largest block yields 200 outputs, the most any case here produces per
  // block.
  std::vector<float> separate_out((2 * 200 + 8) * S);

  uint64_t offset = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const uint64_t n = blocks[b];
    const uint64_t window_floats = (n + g.T - 1) * S;
    // Putting the window against the lower or the upper guard page makes a read before its first
    // float or after its last one fault.
    float* in = lay == separate_begin_guard ? window_memory.floats_at_begin()
                                            : window_memory.floats_at_end(window_floats);
    std::memcpy(in, stream.data() + offset * S, window_floats * sizeof(float));
    // In place, output k overwrites the start of the input window; one below writes each output
    // one position lower still. Both run only where may_overwrite holds.
    float* out = lay == in_place ? in : lay == one_below ? in - S : separate_out.data();

    // Computed before the call, because the call moves f.position, and from the stream copy,
    // because the overlapping layouts overwrite `in` during the call.
    const expected_block e = contract_block(g, rows, S, f.position, n, stream.data() + offset * S);
    const uint64_t count = f.kernel(&f, out, in, n);

    SCOPED_TRACE(std::string(set.name) + (S == 2 ? " complex" : " real") + " T=" +
                 std::to_string(g.T) + " L=" + std::to_string(g.L) + " M=" + std::to_string(g.M) +
                 " " + layout_name(lay) + " block " + std::to_string(b) + " n=" + std::to_string(n));
    ASSERT_EQ(count, e.count);
    ASSERT_EQ(f.position, e.position);
    // The vectors are shared by all sets for one geometry and layout: the portable set, run first,
    // fills them block by block, and each later set must match them entry for entry.
    if (generic_counts) {
      if (set.real == select_fir_kernel) {
        generic_counts->push_back(count);
        generic_positions->push_back(f.position);
      } else {
        ASSERT_EQ(count, (*generic_counts)[b]);
        ASSERT_EQ(f.position, (*generic_positions)[b]);
      }
    }
    // 2^-24 is the unit roundoff of single precision, so a T-term sum stays within about T units
    // times the sum of |c x|, and the +2 adds slack for the products' own rounding. For T=12 the
    // bound is 14 * 2^-24, about 8.3e-7, times the scale; the 1e-30 keeps the bound positive when
    // the scale is zero.
    const double unit = std::ldexp(1.0, -24);
    for (uint64_t k = 0; k < count * S; ++k) {
      const double bound = double(g.T + 2) * unit * e.scale[k] + 1e-30;
      ASSERT_NEAR(out[k], e.value[k], bound) << "output value " << k;
    }
    offset += n;
  }
}

// Every tap class (the loop class with chunk mixes 32+4, 32+8, 32+8+4, 32+8+8 and 8x32) in
// every mode, with the down-converter's and the audio chain's own geometries among them.
std::vector<geometry> grid_cases() {
  // Multiples of four up to 96 cover the unrolled classes; the five larger counts fall in the loop
  // class.
  std::vector<uint64_t> taps;
  for (uint64_t t = 4; t <= 96; t += 4) taps.push_back(t);
  for (uint64_t t : {100, 104, 108, 112, 256}) taps.push_back(t);
  const geometry decimations[] = {{0, 1, 2}, {0, 1, 3}, {0, 1, 5}, {0, 1, 4}, {0, 1, 8}, {0, 1, 16}};
  const geometry ratios[] = {{0, 2, 1}, {0, 3, 2}, {0, 4, 5}, {0, 9, 16}, {0, 96, 125}};
  std::vector<geometry> cases;
  // Indexing the decimation and ratio tables by i mod 6 and i mod 5 gives every T a plain, a
  // decimating and a resampling case, with the factors varying from one T to the next.
  for (size_t i = 0; i < taps.size(); ++i) {
    cases.push_back({taps[i], 1, 1});
    cases.push_back({taps[i], 1, decimations[i % 6].M});
    cases.push_back({taps[i], ratios[i % 5].L, ratios[i % 5].M});
  }
  const geometry chain[] = {{12, 1, 3},  {56, 1, 5},   {44, 9, 16},  {256, 1, 1}, {96, 1, 5},
                            {72, 96, 125}, {24, 256, 625}, {112, 1, 2}, {64, 2, 5},  {16, 4, 5},
                            {112, 64, 125}, {32, 4, 5},  {80, 96, 125}};
  cases.insert(cases.end(), std::begin(chain), std::end(chain));
  return cases;
}

TEST(FirKernelSets, EverySetMatchesTheContractAndThePortableSet) {
  const auto sets = runnable_sets();
  ASSERT_GE(sets.size(), 2u) << "this processor runs no SIMD set";
  for (const geometry& g : grid_cases()) {
    // Overlapping layouts are tried only where an input yields at most one output: a plain filter,
    // a decimator, or a resampler with L <= M.
    const bool may_overwrite = g.L < 2 || g.L <= g.M;
    for (layout lay : {separate_end_guard, separate_begin_guard, in_place, one_below}) {
      // Relies on the enum order, which puts both overlapping layouts after the two separate ones.
      if (lay >= in_place && !may_overwrite) continue;
      std::vector<uint64_t> real_counts, complex_counts;
      std::vector<int64_t> real_positions, complex_positions;
      for (const kernel_set& set : sets) {
        // The same seed before each run gives every set identical coefficients and stream, which
        // the comparison with the portable set needs.
        lcg_state = uint32_t(g.T * 7919 + g.L * 131 + g.M);
        run_case<1>(g, set, lay, set.real, &real_counts, &real_positions);
        // A failed ASSERT only leaves run_case, so the test stops here instead of running more
        // cases on a broken set.
        if (HasFatalFailure()) return;
        lcg_state = uint32_t(g.T * 7919 + g.L * 131 + g.M);
        run_case<2>(g, set, lay, set.complex, &complex_counts, &complex_positions);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Both input paths of a decimator (aligned loads when every window of the call starts on a
// vector boundary, unaligned otherwise) give the same bits.
TEST(FirKernelSets, DecimatorInputPathsGiveIdenticalBits) {
  const auto sets = runnable_sets();
  struct path_case { unsigned parts; uint64_t T, M; };
  const path_case cases[] = {{1, 44, 8}, {1, 100, 8}, {1, 12, 4}, {2, 28, 4}, {2, 12, 4},
                             {2, 56, 2}, {2, 104, 4}};
  for (const kernel_set& set : sets) {
    for (const path_case& c : cases) {
      SCOPED_TRACE(std::string(set.name) + " parts=" + std::to_string(c.parts) + " T=" +
                   std::to_string(c.T) + " M=" + std::to_string(c.M));
      // The static buffers fit T up to 128 and S up to 2; each case rewrites the first T * S
      // coefficients.
      const uint64_t n = 96, S = c.parts;
      alignas(32) static float coefficients[2 * 128];
      alignas(32) static float aligned_in[2 * (96 + 128) + 8];
      alignas(32) static float shifted_in[2 * (96 + 128) + 8 + 2];
      for (uint64_t k = 0; k < c.T; ++k)
        for (uint64_t p = 0; p < S; ++p) coefficients[k * S + p] = random_unit();
      // shifted_in[k + S] equals aligned_in[k], so shifted_in + S holds the same window, moved one
      // float (real) or two floats (complex) past a 32-byte boundary.
      for (uint64_t k = 0; k < (n + c.T - 1) * S; ++k) aligned_in[k] = shifted_in[k + S] = random_unit();
      std::vector<float> out_a(n * S), out_b(n * S);
      uint64_t count_a = 0, count_b = 0;
      if (S == 1) {
        fir_filter f;
        const lent_coefficients<fir_filter> lent{f};
        f.coeffs = coefficients; f.num_taps = f.taps_per_phase = c.T; f.interp = 1; f.decim = c.M;
        f.kernel = set.real(&f);
        count_a = f.kernel(&f, out_a.data(), aligned_in, n);
        // Resets the carried position so the second call starts from position 0 on the same
        // window, making its outputs directly comparable.
        f.position = 0;
        count_b = f.kernel(&f, out_b.data(), shifted_in + 1, n);
      } else {
        fir_filter_complex f;
        const lent_coefficients<fir_filter_complex> lent{f};
        f.coeffs = coefficients; f.num_taps = f.taps_per_phase = c.T; f.interp = 1; f.decim = c.M;
        f.kernel = set.complex(&f);
        count_a = f.kernel(&f, out_a.data(), aligned_in, n);
        f.position = 0;
        count_b = f.kernel(&f, out_b.data(), shifted_in + 2, n);
      }
      ASSERT_EQ(count_a, count_b);
      // memcmp demands identical bits, not just values within a bound.
      EXPECT_EQ(0, std::memcmp(out_a.data(), out_b.data(), count_a * S * sizeof(float)));
    }
  }
}

// Each set is deterministic: one long block, the same stream in short blocks of varying length,
// and the same stream at another alignment give identical output bits (plain loop-class kernels
// pair neighbouring outputs, so odd block lengths exercise both of their paths).
template <unsigned Parts>
std::vector<float> run_stream(const geometry& g, typename basic_fir_filter<Parts>::selector_fn select,
                              const float* coefficients, const std::vector<float>& stream,
                              const std::vector<uint64_t>& blocks, size_t shift) {
  constexpr int S = Parts;
  basic_fir_filter<Parts> f;
  const lent_coefficients<basic_fir_filter<Parts>> lent{f};
  f.coeffs = const_cast<float*>(coefficients);
  f.num_taps = g.T * g.L;
  f.interp = g.L;
  f.decim = g.M;
  f.taps_per_phase = g.T;
  f.kernel = select(&f);
  // The window has 8 floats of slack for the shift; `out` holds twice the stream, plus slack, for
  // the resamplers that produce more outputs than inputs.
  std::vector<float> outputs, window(stream.size() + 8), out(2 * stream.size() + 16);
  uint64_t offset = 0;
  for (uint64_t n : blocks) {
    // Each block's window is copied to float `shift` of the same buffer, so only the pointer's
    // alignment differs between the shifted and the unshifted run.
    std::memcpy(window.data() + shift, stream.data() + offset * S, (n + g.T - 1) * S * sizeof(float));
    const uint64_t count = f.kernel(&f, out.data() + shift, window.data() + shift, n);
    // Only the count * S floats the call produced are appended.
    outputs.insert(outputs.end(), out.begin() + shift, out.begin() + shift + count * S);
    offset += n;
  }
  return outputs;
}

// n floats on a 32-byte boundary inside v (coefficient blocks are 32-byte aligned).
float* aligned_block(std::vector<float>& v, size_t n) {
  v.assign(n + 8, 0.0f);
  // (32 - addr mod 32) mod 32 is the byte distance to the next boundary (0 when already aligned),
  // turned into floats. With addr mod 32 = 8 it is 24 bytes, so 6 floats in; the 8 extra floats
  // keep the n-float block inside v.
  return v.data() + (32 - reinterpret_cast<uintptr_t>(v.data()) % 32) % 32 / sizeof(float);
}

TEST(FirKernelSets, BlockSplitsAndAlignmentDoNotChangeABit) {
  const auto sets = runnable_sets();
  // 191 is the sum of the short blocks, so both runs consume the same stream; the short blocks
  // include several odd lengths.
  const std::vector<uint64_t> whole = {191};
  const std::vector<uint64_t> short_blocks = {1, 2, 3, 7, 30, 1, 64, 5, 78};
  for (const geometry& g : grid_cases()) {
    const uint64_t N = g.T * g.L;
    std::vector<float> real_bank, complex_bank;
    float* real_coefficients = aligned_block(real_bank, N);
    float* complex_coefficients = aligned_block(complex_bank, 2 * N);
    std::vector<float> real_stream(191 + g.T - 1), complex_stream(2 * (191 + g.T - 1));
    for (uint64_t k = 0; k < N; ++k)
      real_coefficients[k] = complex_coefficients[2 * k] = complex_coefficients[2 * k + 1] = random_unit();
    for (auto& x : real_stream) x = random_unit();
    for (auto& x : complex_stream) x = random_unit();
    for (const kernel_set& set : sets) {
      SCOPED_TRACE(std::string(set.name) + " T=" + std::to_string(g.T) + " L=" + std::to_string(g.L) +
                   " M=" + std::to_string(g.M));
      const auto real_one = run_stream<1>(g, set.real, real_coefficients, real_stream, whole, 0);
      EXPECT_EQ(real_one, run_stream<1>(g, set.real, real_coefficients, real_stream, short_blocks, 0));
      EXPECT_EQ(real_one, run_stream<1>(g, set.real, real_coefficients, real_stream, short_blocks, 3));
      const auto complex_one = run_stream<2>(g, set.complex, complex_coefficients, complex_stream, whole, 0);
      EXPECT_EQ(complex_one, run_stream<2>(g, set.complex, complex_coefficients, complex_stream, short_blocks, 0));
      EXPECT_EQ(complex_one, run_stream<2>(g, set.complex, complex_coefficients, complex_stream, short_blocks, 1));
    }
  }
}

// ---- Summation order of each set, emulated lane by lane in scalar single precision.
// Every set documents the order in which it adds its products; following it exactly is what
// makes a set deterministic and lets the AVX+FMA3 set share 19 kernels with the AVX set.

using lanes = std::vector<float>;

float fused(float c, float x, float sum) {
  // c*x is exact in double; one rounding of the sum (a double rounding differs in ~2^-29 cases).
  return float(double(c) * double(x) + double(sum));
}

// Products of one group: width floats from float index at of the (expanded) row and window.
lanes products(const float* c, const float* x, size_t at, size_t width) {
  // Each lane is a single-precision product with one rounding, as in a vector multiply.
  lanes p(width);
  for (size_t l = 0; l < width; ++l) p[l] = c[at + l] * x[at + l];
  return p;
}
lanes add(const lanes& a, const lanes& b) {
  lanes r(a.size());
  for (size_t l = 0; l < a.size(); ++l) r[l] = a[l] + b[l];
  return r;
}
// sum + products of the group, fused or multiplied then added.
lanes accumulate(const lanes& sum, const float* c, const float* x, size_t at, bool fma) {
  lanes r(sum.size());
  for (size_t l = 0; l < sum.size(); ++l)
    r[l] = fma ? fused(c[at + l], x[at + l], sum[l]) : sum[l] + c[at + l] * x[at + l];
  return r;
}
// Adds lane l of the upper half to lane l of the lower half, as fold does with the 128-bit halves.
lanes fold(const lanes& s) { return {s[0] + s[4], s[1] + s[5], s[2] + s[6], s[3] + s[7]}; }

// One output of set `set` ("sse", "avx", "avx_fma3") from an expanded row c (one float per
// window float: complex taps doubled) and window x of T positions; writes S floats.
void emulate_output(const std::string& set, bool cx, int mode, uint64_t T, const float* c,
                    const float* x, float* out) {
  const size_t floats = T * (cx ? 2 : 1);
  // T above 96 is the loop class; 96 and below are the unrolled classes.
  const bool loop = T > 96;
  lanes s;
  if (set == "sse") {
    const bool held = cx && mode == fir_mode_decimate && T >= 4 && T <= 20;
    const size_t G = (T == 4 && !cx) ? 1 : floats / 4;
    if (held) {
      std::vector<lanes> q;
      for (size_t g = 0; g < G; ++g) {
        const lanes p = products(c, x, 4 * g, 4);
        if (g < 4) q.push_back(p); else q[g % 4] = add(q[g % 4], p);
      }
      s = G == 2 ? add(q[0], q[1]) : G == 3 ? add(add(q[0], q[2]), q[1])
                                          : add(add(q[0], q[2]), add(q[1], q[3]));
    } else {
      // The loop class follows the same path: loop_sums starts A and B at zero, 0 + p is exact,
      // and its trailing four-tap chunk falls on an even group and so lands in A.
      lanes a = products(c, x, 0, 4), b;
      for (size_t g = 1; g < G; ++g) {
        const lanes p = products(c, x, 4 * g, 4);
        if (g == 1) b = p; else if (g % 2 == 0) a = add(a, p); else b = add(b, p);
      }
      s = G == 1 ? a : add(a, b);
    }
    if (cx) { out[0] = s[0] + s[2]; out[1] = s[1] + s[3]; }
    else out[0] = (s[0] + s[2]) + (s[1] + s[3]);
    return;
  }
  const bool fma = set == "avx_fma3";
  lanes f;
  if (!cx && T == 4) {
    f = products(c, x, 0, 4);
  } else if (!cx && loop) {
    lanes a(8, 0.0f), b(8, 0.0f), d(8, 0.0f);
    uint64_t j = 0;
    for (; j + 32 <= T; j += 32) {
      a = accumulate(a, c, x, j, fma); b = accumulate(b, c, x, j + 8, fma);
      d = accumulate(d, c, x, j + 16, fma); a = accumulate(a, c, x, j + 24, fma);
    }
    for (; j + 8 <= T; j += 8) a = accumulate(a, c, x, j, fma);
    f = fold(add(add(a, b), d));
    for (; j + 4 <= T; j += 4) f = add(f, products(c, x, j, 4));
  } else if (!cx) {
    const size_t G = T / 8;
    std::vector<lanes> p3;
    for (size_t g = 0; g < G; ++g) {
      // The first three groups start A, B and C with plain products; group g from 3 on goes to g
      // mod 3 through the set's accumulate.
      if (g < 3) p3.push_back(products(c, x, 8 * g, 8));
      else p3[g % 3] = accumulate(p3[g % 3], c, x, 8 * g, fma);
    }
    s = G == 1 ? p3[0] : G == 2 ? add(p3[0], p3[1]) : add(add(p3[0], p3[1]), p3[2]);
    f = fold(s);
    if (T % 8 == 4) {
      // The four-tap tail goes through acc4, so it is fused in the FMA set.
      if (fma) for (int l = 0; l < 4; ++l) f[l] = fused(c[T - 4 + l], x[T - 4 + l], f[l]);
      else f = add(f, products(c, x, T - 4, 4));
    }
  } else if (loop) {
    lanes p3[3] = {lanes(8, 0.0f), lanes(8, 0.0f), lanes(8, 0.0f)};
    uint64_t j = 0;
    for (; j + 32 <= T; j += 32)
      for (int g = 0; g < 8; ++g) p3[g % 3] = accumulate(p3[g % 3], c, x, 2 * j + 8 * g, fma);
    for (; j + 8 <= T; j += 8) {
      p3[0] = accumulate(p3[0], c, x, 2 * j, fma);
      p3[1] = accumulate(p3[1], c, x, 2 * j + 8, fma);
    }
    for (; j + 4 <= T; j += 4) p3[0] = accumulate(p3[0], c, x, 2 * j, fma);
    f = fold(add(add(p3[0], p3[1]), p3[2]));
  } else if (mode == fir_mode_decimate && T <= 28) {
    const size_t G = T / 4;
    auto P = [&](size_t g) { return products(c, x, 8 * g, 8); };
    if (G >= 5) {
      lanes a = P(0), b = P(1);
      for (size_t g = 2; g < G; ++g) {
        if (g % 2 == 0) a = accumulate(a, c, x, 8 * g, fma); else b = accumulate(b, c, x, 8 * g, fma);
      }
      s = add(a, b);
    } else {
      s = G == 4 ? add(add(P(0), P(1)), add(P(2), P(3))) : G == 3 ? add(add(P(0), P(1)), P(2))
                : G == 2 ? add(P(0), P(1)) : P(0);
    }
    f = fold(s);
  } else {
    const size_t G = T / 4;
    std::vector<lanes> p3;
    for (size_t g = 0; g < G; ++g) {
      // Groups 0 to 2 go to A, B, C, group 3 to C again, then group g to (g - 4) mod 3. For G = 6,
      // groups 3, 4 and 5 go to C, A and B.
      const size_t which = g < 3 ? g : g == 3 ? 2 : (g - 4) % 3;
      if (g < 3) p3.push_back(products(c, x, 8 * g, 8));
      else p3[which] = accumulate(p3[which], c, x, 8 * g, fma);
    }
    s = G == 1 ? p3[0] : G == 2 ? add(p3[0], p3[1]) : add(add(p3[0], p3[1]), p3[2]);
    f = fold(s);
  }
  if (cx) { out[0] = f[0] + f[2]; out[1] = f[1] + f[3]; }
  else out[0] = (f[0] + f[2]) + (f[1] + f[3]);
}

TEST(FirKernelSets, EachSetFollowsItsDocumentedSummationOrderBitForBit) {
  detect_cpu_features();
  struct set_table { const char* name; const fir_kernel_table* table; bool runs; };
  const set_table sets[] = {{"sse", &fir_kernels_sse, (cpu_features & 0x02) != 0},
                            {"avx", &fir_kernels_avx, (cpu_features & 0x20) != 0},
                            {"avx_fma3", &fir_kernels_avx_fma3, (cpu_features & 0xA0) == 0xA0}};
  // The loop-class counts come first, then 96 down to 4, covering every tap class.
  std::vector<uint64_t> taps = {100, 104, 108, 112, 256};
  for (uint64_t t = 96; t >= 4; t -= 4) taps.push_back(t);
  const geometry modes[] = {{0, 3, 4}, {0, 1, 3}, {0, 1, 1}};  // resample, decimate, plain
  constexpr uint64_t n = 24;
  for (const set_table& set : sets) {
    if (!set.runs) continue;
    for (int mode = 0; mode < fir_mode_count; ++mode) {
      for (uint64_t T : taps) {
        const geometry g = {T, modes[mode].L, modes[mode].M};
        const uint64_t N = T * g.L;
        for (int cx = 0; cx < 2; ++cx) {
          const uint64_t S = cx ? 2 : 1;
          SCOPED_TRACE(std::string(set.name) + (cx ? " complex" : " real") + " mode " +
                       std::to_string(mode) + " T=" + std::to_string(T));
          // The largest case needs 256 taps times L=3 times S=2 floats; the bank is static and
          // 32-byte aligned, like the filter's own coefficient blocks.
          alignas(32) static float bank[2 * 256 * 3];
          std::vector<float> window((n + T - 1) * S), out(2 * n * S), expected(S);
          for (uint64_t k = 0; k < N; ++k) bank[S * k] = bank[S * k + S - 1] = random_unit();
          for (auto& v : window) v = random_unit();
          const uint64_t count = [&] {
            if (cx) {
              fir_filter_complex f;
              const lent_coefficients<fir_filter_complex> lent{f};
              f.coeffs = bank; f.num_taps = N; f.interp = g.L; f.decim = g.M; f.taps_per_phase = T;
              // Calls the table entry for the mode and tap class directly, without a selector, so
              // every entry, including those taken from the AVX set, is run.
              return set.table->complex[mode][fir_tap_class(T)](&f, out.data(), window.data(), n);
            }
            fir_filter f;
            const lent_coefficients<fir_filter> lent{f};
            f.coeffs = bank; f.num_taps = N; f.interp = g.L; f.decim = g.M; f.taps_per_phase = T;
            return set.table->real[mode][fir_tap_class(T)](&f, out.data(), window.data(), n);
          }();
          // The windows and rows of the contract, from position 0.
          std::vector<std::pair<uint64_t, uint64_t>> outputs;  // (row start, window start)
          // The same walk as contract_block from position 0; for plain and decimating modes,
          // outputs start every M inputs (M is 1 for plain).
          if (g.L >= 2) {
            int64_t d = 0;
            for (uint64_t i = 0; i < n; ++i)
              for (d += int64_t(T * g.L); d > 0; d -= int64_t(T * g.M)) outputs.push_back({uint64_t(d) - T, i});
          } else {
            for (uint64_t s0 = 0; s0 < n; s0 += g.M) outputs.push_back({0, s0});
          }
          ASSERT_EQ(count, outputs.size());
          for (size_t k = 0; k < outputs.size(); ++k) {
            // Row starts count taps, so they are scaled by S to reach the expanded row in the
            // bank.
            emulate_output(set.name, cx, mode, T, bank + outputs[k].first * S,
                           window.data() + outputs[k].second * S, expected.data());
            for (uint64_t part = 0; part < S; ++part)
              ASSERT_EQ(out[k * S + part], expected[part]) << "output " << k << " part " << part;
          }
        }
      }
    }
  }
}

// A test shape: N taps of a fixed ramp, with the given ratio.
class ramp_shape : public fir_shape_generator {
public:
  // Sets the base generator's N, L and M fields, from which reconfigure derives the geometry.
  ramp_shape(uint32_t n, uint32_t l, uint32_t m) { N = n; L = l; M = m; }
  void generate(float* out) override {
    // Repeats every 17 taps, with values from -0.05 to 0.11.
    for (uint32_t k = 0; k < N; ++k) out[k] = 0.01f * float(k % 17) - 0.05f;
  }
};

// The filter refuses a geometry whose T no kernel serves, and runs a SIMD set's kernel on the
// coefficients its own reconfiguration laid out.
TEST(FirKernelSets, ReconfigureRefusesUnservableTapsAndRunsTheInstalledSet) {
  const auto sets = runnable_sets();
  const fir_selector saved = active_fir_selector;
  const fir_selector_complex saved_complex = active_fir_selector_complex;
  for (const kernel_set& set : sets) {
    SCOPED_TRACE(set.name);
    active_fir_selector = set.real;
    active_fir_selector_complex = set.complex;
    struct refusal { uint32_t N, L, M; };
    // The taps per phase, N / L, are 10, 30, 6, 2 and 102 here, none of them a multiple of four.
    for (const refusal& r : {refusal{10, 1, 1}, refusal{30, 1, 3}, refusal{18, 3, 2}, refusal{2, 1, 1},
                             refusal{102, 1, 1}}) {
      ramp_shape shape(r.N, r.L, r.M);
      fir_filter f;
      f.set_shape(&shape);
      EXPECT_FALSE(f.reconfigure()) << "N=" << r.N << " L=" << r.L;
      // After a refused reconfigure, process returns 0 and touches neither buffer, even when both
      // are null.
      EXPECT_EQ(f.process(nullptr, nullptr, 0), 0u);
      fir_filter_complex fc;
      fc.set_shape(&shape);
      EXPECT_FALSE(fc.reconfigure()) << "N=" << r.N << " L=" << r.L;
    }
    // A servable complex resampler: the kernel runs on the doubled taps reconfigure stored.
    ramp_shape shape(132, 3, 4);  // T = 44
    fir_filter_complex fc;
    fc.set_shape(&shape);
    ASSERT_TRUE(fc.reconfigure());
    // The installed kernel is the one the active set's selector picks for this filter.
    EXPECT_EQ(fc.kernel, set.complex(&fc));
    std::vector<float> in((64 + 43) * 2), out(64 * 2);
    for (auto& x : in) x = random_unit();
    std::vector<float> proto(132);
    shape.generate(proto.data());
    std::vector<float> rows(132);
    for (uint32_t p = 0; p < 3; ++p)
      for (uint32_t j = 0; j < 44; ++j) rows[p * 44 + j] = proto[p + j * 3];
    const expected_block e = contract_block({44, 3, 4}, rows, 2, 0, 64, in.data());
    ASSERT_EQ(fc.process(out.data(), in.data(), 64), e.count);
    for (uint64_t k = 0; k < e.count * 2; ++k)
      EXPECT_NEAR(out[k], e.value[k], 46 * std::ldexp(1.0, -24) * e.scale[k] + 1e-30);
  }
  // The selectors are process-wide, so the saved ones are put back for the tests that follow.
  active_fir_selector = saved;
  active_fir_selector_complex = saved_complex;
}

// The dispatcher's choice for feature bytes, including combinations it must ignore (AVX2,
// SSE2..SSSE3) and FMA3 without usable AVX.
TEST(FirKernelSetDispatcher, ChoosesTheSetByFeatureBits) {
  struct choice { uint8_t features; fir_selector real; fir_selector_complex complex; };
  // In this table, avx_fma3 rows have both 0x20 and 0x80, avx rows 0x20 without 0x80, and sse rows
  // 0x02 without 0x20; 0x20 alone still selects avx.
  const choice table[] = {
      {0x00, select_fir_kernel, select_fir_kernel_complex},
      {0x01, select_fir_kernel, select_fir_kernel_complex},
      {0x02, select_fir_kernel_sse, select_fir_kernel_complex_sse},
      {0x1F, select_fir_kernel_sse, select_fir_kernel_complex_sse},
      {0x82, select_fir_kernel_sse, select_fir_kernel_complex_sse},
      {0x3F, select_fir_kernel_avx, select_fir_kernel_complex_avx},
      {0x7F, select_fir_kernel_avx, select_fir_kernel_complex_avx},
      {0x20, select_fir_kernel_avx, select_fir_kernel_complex_avx},
      {0xBF, select_fir_kernel_avx_fma3, select_fir_kernel_complex_avx_fma3},
      {0xFF, select_fir_kernel_avx_fma3, select_fir_kernel_complex_avx_fma3},
  };
  for (const choice& c : table) {
    const fir_selector_pair pair = fir_kernel_set_for(c.features);
    EXPECT_EQ(pair.real, c.real) << "features " << int(c.features);
    EXPECT_EQ(pair.complex, c.complex) << "features " << int(c.features);
  }
}

// Installed once from cpu_features; a later call (with other features) changes nothing.
TEST(FirKernelSetDispatcher, InstallsOnceForTheWholeProcess) {
  detect_cpu_features();
  const uint8_t detected = cpu_features;
  const fir_selector saved = active_fir_selector;
  const fir_selector_complex saved_complex = active_fir_selector_complex;
  select_fir_kernel_set();
  const fir_selector_pair expected = fir_kernel_set_for(detected);
  EXPECT_EQ(active_fir_selector, expected.real);
  EXPECT_EQ(active_fir_selector_complex, expected.complex);
  // With cpu_features cleared, a second install would choose the portable set; unchanged selectors
  // show that it does not run again.
  cpu_features = 0;
  select_fir_kernel_set();
  EXPECT_EQ(active_fir_selector, expected.real);
  EXPECT_EQ(active_fir_selector_complex, expected.complex);
  // Restores the detected features and the saved selectors so later tests see the process as it
  // was.
  cpu_features = detected;
  active_fir_selector = saved;
  active_fir_selector_complex = saved_complex;
}

}  // namespace
