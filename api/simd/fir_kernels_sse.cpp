// SSE set of polyphase FIR kernels: four-lane packed single precision, SSE instructions only.
//
// One output is built in two partial sums, A over the even-numbered tap groups and B over the
// odd-numbered ones, then reduced across the lanes without horizontal adds. The small complex
// decimators (4 to 20 taps, among them the down-converter's first stage) hold their whole
// coefficient row in registers for the call and use four partial sums.
#include <xmmintrin.h>

#include "simd/fir_kernel_grid.h"

namespace {

template <bool Aligned>
VORLIK_INLINE __m128 load(const float* p) {
  if constexpr (Aligned) return _mm_load_ps(p);
  else return _mm_loadu_ps(p);
}

// out = (S0 + S2) + (S1 + S3)
VORLIK_INLINE void store_real(__m128 s, float* out) {
  const __m128 pairs = _mm_add_ps(s, _mm_movehl_ps(s, s));
  _mm_store_ss(out, _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// (I, Q) = (S0 + S2, S1 + S3), one 8-byte store.
VORLIK_INLINE void store_complex(__m128 s, float* out) {
  _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_add_ps(s, _mm_movehl_ps(s, s)));
}

// G groups of four floats: even groups into A, odd groups into B, S = A + B.
template <int G, bool CoefAligned, bool InAligned>
VORLIK_INLINE __m128 two_sums(const float* c, const float* x) {
  __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
  unroll<G>([&](auto g) {
    const __m128 p = _mm_mul_ps(load<CoefAligned>(c + 4 * g), load<InAligned>(x + 4 * g));
    if constexpr (g == 0) a = p;
    else if constexpr (g == 1) b = p;
    else if constexpr (g % 2 == 0) a = _mm_add_ps(a, p);
    else b = _mm_add_ps(b, p);
  });
  if constexpr (G == 1) return a;
  else return _mm_add_ps(a, b);
}

// Pairs of groups (even to A, odd to B) over n pairs.
template <int Pairs, bool CoefAligned, bool InAligned>
VORLIK_INLINE void add_pairs(const float* c, const float* x, __m128& a, __m128& b) {
  unroll<Pairs>([&](auto k) {
    a = _mm_add_ps(a, _mm_mul_ps(load<CoefAligned>(c + 8 * k), load<InAligned>(x + 8 * k)));
    b = _mm_add_ps(b, _mm_mul_ps(load<CoefAligned>(c + 8 * k + 4), load<InAligned>(x + 8 * k + 4)));
  });
}

// Loop class: chunks of 32, then 8, then 4 taps; the group numbering (and with it the A/B
// alternation) runs on across chunks.
template <int S, bool CoefAligned, bool InAligned>
VORLIK_INLINE __m128 loop_sums(const float* c, const float* x, uint64_t taps) {
  __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
  uint64_t j = 0;
  for (; j + 32 <= taps; j += 32) add_pairs<4 * S, CoefAligned, InAligned>(c + j * S, x + j * S, a, b);
  for (; j + 8 <= taps; j += 8) add_pairs<S, CoefAligned, InAligned>(c + j * S, x + j * S, a, b);
  if (j + 4 <= taps) {
    if constexpr (S == 2) add_pairs<1, CoefAligned, InAligned>(c + 2 * j, x + 2 * j, a, b);
    else a = _mm_add_ps(a, _mm_mul_ps(load<CoefAligned>(c + j), load<InAligned>(x + j)));
  }
  return _mm_add_ps(a, b);
}

template <bool Cx, int K, int Mode, bool InAligned>
struct sse_row {
  static constexpr int width = 1;
  // Complex decimators of 4 to 20 taps keep their row (2 to 10 vectors) in registers.
  static constexpr bool held = Cx && Mode == fir_mode_decimate && K >= 4 && K <= 20;
  static constexpr int G = held ? K / 2 : 1;
  // Plain kernels and decimators read their row with aligned loads; resampler rows are loaded
  // unaligned.
  static constexpr bool coef_aligned = Mode != fir_mode_resample;

  const float* c;
  uint64_t taps;
  __m128 h[G];

  VORLIK_INLINE sse_row(const float* coefficients, uint64_t t) : c(coefficients), taps(t) {
    if constexpr (held) unroll<G>([&](auto g) { h[g] = _mm_load_ps(coefficients + 4 * g); });
  }

  VORLIK_INLINE void put(const float* x, float* out) const {
    __m128 s;
    if constexpr (held) {
      // Four partial sums by group number modulo 4; S = (Q0 + Q2) + (Q1 + Q3).
      __m128 q[4];
      unroll<G>([&](auto g) {
        const __m128 p = _mm_mul_ps(h[g], load<InAligned>(x + 4 * g));
        if constexpr (g < 4) q[g] = p;
        else q[g % 4] = _mm_add_ps(q[g % 4], p);
      });
      if constexpr (G == 2) s = _mm_add_ps(q[0], q[1]);
      else if constexpr (G == 3) s = _mm_add_ps(_mm_add_ps(q[0], q[2]), q[1]);
      else s = _mm_add_ps(_mm_add_ps(q[0], q[2]), _mm_add_ps(q[1], q[3]));
    } else if constexpr (K == 0) {
      s = loop_sums<Cx ? 2 : 1, coef_aligned, InAligned>(c, x, taps);
    } else {
      s = two_sums<(Cx ? 2 * K : K) / 4, coef_aligned, InAligned>(c, x);
    }
    if constexpr (Cx) store_complex(s, out);
    else store_real(s, out);
  }
};

struct sse_set {
  template <bool Cx, int K, int Mode, bool InAligned>
  using row = sse_row<Cx, K, Mode, InAligned>;
  static constexpr unsigned vector_bytes = 16;
  static VORLIK_INLINE void leave() {}
  template <bool Cx, int Mode, int K>
  static constexpr bool borrowed() { return false; }
  template <bool Cx, int Mode, int K>
  static constexpr fir_kernel borrowed_kernel() { return nullptr; }
};

}  // namespace

extern const fir_kernel_table fir_kernels_sse = make_grid_table<sse_set>();
