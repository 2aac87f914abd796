// The eight-lane output routines shared by the AVX and the AVX+FMA3 kernel sets.
//
// Included by fir_kernels_avx.cpp and fir_kernels_avx_fma3.cpp only, each with its own Isa
// type (unnamed namespace, so the two sets never share an instantiation):
//   static __m256 acc(__m256 sum, __m256 c, __m256 x);   // sum + c*x (fused in the FMA set)
//   static __m128 acc4(__m128 sum, __m128 c, __m128 x);  // the same on four lanes
// Partial sums: three (A, B, C) per output, dealt as below; the first product a partial sum
// takes is a plain multiply, every later one goes through acc.
#pragma once

#include <immintrin.h>

#include "simd/fir_kernel_grid.h"

namespace {

VORLIK_INLINE __m256 ld8(const float* p) { return _mm256_loadu_ps(p); }
VORLIK_INLINE __m128 ld4(const float* p) { return _mm_loadu_ps(p); }

template <bool Aligned>
VORLIK_INLINE __m256 ld8x(const float* p) {
  if constexpr (Aligned) return _mm256_load_ps(p);
  else return _mm256_loadu_ps(p);
}

VORLIK_INLINE __m256 mul8(__m256 c, const float* x) { return _mm256_mul_ps(c, ld8(x)); }

VORLIK_INLINE __m128 fold(__m256 s) {
  return _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
}

// out = (F0 + F2) + (F1 + F3)
VORLIK_INLINE void store_real(__m128 f, float* out) {
  const __m128 pairs = _mm_add_ps(f, _mm_movehl_ps(f, f));
  _mm_store_ss(out, _mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// (I, Q) = (F0 + F2, F1 + F3), one 8-byte store.
VORLIK_INLINE void store_complex(__m128 f, float* out) {
  _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_add_ps(f, _mm_movehl_ps(f, f)));
}

// Partial sum `which` takes group product c*x: a multiply for its first group, acc after that.
template <class Isa, bool First>
VORLIK_INLINE void deal(__m256& sum, const float* c, const float* x) {
  if constexpr (First) sum = _mm256_mul_ps(ld8(c), ld8(x));
  else sum = Isa::acc(sum, ld8(c), ld8(x));
}

template <int G>
VORLIK_INLINE __m256 combine3(__m256 a, __m256 b, __m256 c) {
  if constexpr (G == 1) return a;
  else if constexpr (G == 2) return _mm256_add_ps(a, b);
  else return _mm256_add_ps(_mm256_add_ps(a, b), c);
}

// Real outputs, classes 8 to 96, of W windows at once (W = 1, or 2 sharing every coefficient
// load): groups of eight taps to A, B, C by g mod 3, fold, then the four-tap tail when
// T mod 8 = 4. Each window keeps its own partial sums, so its bits do not depend on W.
template <class Isa, int T, int W>
VORLIK_INLINE void real_unrolled(const float* c, const float* const* x, __m128* f) {
  constexpr int G = T / 8;
  __m256 s[W][3] = {};
  unroll<G>([&](auto g) {
    const __m256 w = ld8(c + 8 * g);
    unroll<W>([&](auto k) {
      if constexpr (g < 3) s[k][g % 3] = _mm256_mul_ps(w, ld8(x[k] + 8 * g));
      else s[k][g % 3] = Isa::acc(s[k][g % 3], w, ld8(x[k] + 8 * g));
    });
  });
  unroll<W>([&](auto k) {
    f[k] = fold(combine3<G>(s[k][0], s[k][1], s[k][2]));
    if constexpr (T % 8 == 4) f[k] = Isa::acc4(f[k], ld4(c + T - 4), ld4(x[k] + T - 4));
  });
}

// Complex outputs of W windows (as real_unrolled), G groups of four (I, Q) pairs: groups 0, 1,
// 2 to A, B, C, group 3 to C, from group 4 on A, B, C in turn.
template <class Isa, int G, int W>
VORLIK_INLINE void complex_unrolled(const float* c, const float* const* x, __m128* f) {
  __m256 s[W][3] = {};
  unroll<G>([&](auto g) {
    constexpr int which = g < 3 ? int(g) : g == 3 ? 2 : (g - 4) % 3;
    const __m256 w = ld8(c + 8 * g);
    unroll<W>([&](auto k) {
      if constexpr (g < 3) s[k][which] = _mm256_mul_ps(w, ld8(x[k] + 8 * g));
      else s[k][which] = Isa::acc(s[k][which], w, ld8(x[k] + 8 * g));
    });
  });
  unroll<W>([&](auto k) { f[k] = fold(combine3<G>(s[k][0], s[k][1], s[k][2])); });
}

// Loop-class outputs of W windows at once (W = 1, 2 or 4): each keeps its own partial sums
// in the single output's order, so its bits do not depend on W, while every coefficient load
// serves all W and 3W independent chains hide the latency of the additions.
template <class Isa, int S, int W>
VORLIK_INLINE void loop_many(const float* c, const float* const* x, uint64_t taps, __m128* f) {
  __m256 s[W][3] = {};
  uint64_t j = 0;
  auto each = [&](int which, const float* cc, uint64_t at) {
    const __m256 w = ld8(cc);
    unroll<W>([&](auto k) { s[k][which] = Isa::acc(s[k][which], w, ld8(x[k] + at)); });
  };
  if constexpr (S == 1) {
    for (; j + 32 <= taps; j += 32) {
      each(0, c + j, j);
      each(1, c + j + 8, j + 8);
      each(2, c + j + 16, j + 16);
      each(0, c + j + 24, j + 24);
    }
    for (; j + 8 <= taps; j += 8) each(0, c + j, j);
  } else {
    for (; j + 32 <= taps; j += 32)
      unroll<8>([&](auto g) { each(g % 3, c + 2 * j + 8 * g, 2 * j + 8 * g); });
    for (; j + 8 <= taps; j += 8) {
      each(0, c + 2 * j, 2 * j);
      each(1, c + 2 * j + 8, 2 * j + 8);
    }
    for (; j + 4 <= taps; j += 4) each(0, c + 2 * j, 2 * j);
  }
  unroll<W>([&](auto k) { f[k] = fold(_mm256_add_ps(_mm256_add_ps(s[k][0], s[k][1]), s[k][2])); });
  if constexpr (S == 1) {
    // Real 4-tap chunks after the fold: multiplied, then added.
    for (; j + 4 <= taps; j += 4) {
      const __m128 w = ld4(c + j);
      unroll<W>([&](auto k) { f[k] = _mm_add_ps(f[k], _mm_mul_ps(w, ld4(x[k] + j))); });
    }
  }
}

template <class Isa, bool Cx, int K, int Mode, bool InAligned>
struct avx_row {
  // Plain kernels and decimators (but the register-row ones and real class 4) compute several
  // outputs of their one row at once: four in the loop class, two in the unrolled classes
  // (whose straight-line code would spill with more); resampler outputs use different rows.
  static constexpr int width = Mode == fir_mode_resample || (Cx && Mode == fir_mode_decimate &&
                               K >= 4 && K <= 28) || (!Cx && K == 4) ? 1 : K == 0 ? 4 : 2;

  // Register-row decimators: complex classes 4 to 28 keep their row (class 28: its first four
  // groups) in registers for the whole call.
  static constexpr bool held = Cx && Mode == fir_mode_decimate && K >= 4 && K <= 28;
  static constexpr int G = held ? K / 4 : 1;
  static constexpr int H = G == 7 ? 4 : G;

  const float* c;
  uint64_t taps;
  __m256 h[H];

  VORLIK_INLINE avx_row(const float* coefficients, uint64_t t) : c(coefficients), taps(t) {
    if constexpr (held) unroll<H>([&](auto g) { h[g] = ld8(coefficients + 8 * g); });
  }

  VORLIK_INLINE void put(const float* x, float* out) const {
    if constexpr (held) {
      store_complex(fold(held_sum(x)), out);
    } else if constexpr (Cx) {
      __m128 f;
      if constexpr (K == 0) loop_many<Isa, 2, 1>(c, &x, taps, &f);
      else complex_unrolled<Isa, K / 4, 1>(c, &x, &f);
      store_complex(f, out);
    } else {
      if constexpr (K == 0) {
        __m128 f;
        loop_many<Isa, 1, 1>(c, &x, taps, &f);
        store_real(f, out);
      } else if constexpr (K == 4) {
        // One four-lane product of the row's first four taps.
        store_real(_mm_mul_ps(ld4(c), ld4(x)), out);
      } else {
        __m128 f;
        real_unrolled<Isa, K, 1>(c, &x, &f);
        store_real(f, out);
      }
    }
  }

  // Outputs from the windows x[0 .. width-1], stored in order after all of them were read.
  VORLIK_INLINE void put_many(const float* const* x, float* const* out) const {
    constexpr int W = width;
    __m128 f[W];
    if constexpr (K == 0) loop_many<Isa, Cx ? 2 : 1, W>(c, x, taps, f);
    else if constexpr (Cx) complex_unrolled<Isa, K / 4, W>(c, x, f);
    else real_unrolled<Isa, K, W>(c, x, f);
    unroll<W>([&](auto k) {
      if constexpr (Cx) store_complex(f[k], out[k]);
      else store_real(f[k], out[k]);
    });
  }

  VORLIK_INLINE __m256 held_sum(const float* x) const {
    auto product = [&](auto g) {
      if constexpr (g < H) return _mm256_mul_ps(h[g], ld8x<InAligned>(x + 8 * g));
      else return _mm256_mul_ps(ld8(c + 8 * g), ld8x<InAligned>(x + 8 * g));
    };
    auto step = [&](__m256 sum, auto g) {
      if constexpr (g < H) return Isa::acc(sum, h[g], ld8x<InAligned>(x + 8 * g));
      else return Isa::acc(sum, ld8(c + 8 * g), ld8x<InAligned>(x + 8 * g));
    };
    using std::integral_constant;
    if constexpr (G >= 5) {
      // Classes 20 to 28: A over the even groups, B over the odd ones, S = A + B.
      __m256 a = product(integral_constant<int, 0>{});
      __m256 b = product(integral_constant<int, 1>{});
      unroll<G - 2>([&](auto k) {
        constexpr int g = k + 2;
        if constexpr (g % 2 == 0) a = step(a, integral_constant<int, g>{});
        else b = step(b, integral_constant<int, g>{});
      });
      return _mm256_add_ps(a, b);
    } else if constexpr (G == 4) {
      return _mm256_add_ps(_mm256_add_ps(product(integral_constant<int, 0>{}), product(integral_constant<int, 1>{})),
                           _mm256_add_ps(product(integral_constant<int, 2>{}), product(integral_constant<int, 3>{})));
    } else if constexpr (G == 3) {
      return _mm256_add_ps(_mm256_add_ps(product(integral_constant<int, 0>{}), product(integral_constant<int, 1>{})),
                           product(integral_constant<int, 2>{}));
    } else if constexpr (G == 2) {
      return _mm256_add_ps(product(integral_constant<int, 0>{}), product(integral_constant<int, 1>{}));
    } else {
      return product(integral_constant<int, 0>{});
    }
  }
};

template <class Isa>
struct avx_family {
  template <bool Cx, int K, int Mode, bool InAligned>
  using row = avx_row<Isa, Cx, K, Mode, InAligned>;
  static constexpr unsigned vector_bytes = 32;
  // Every kernel clears the upper halves of the vector registers before it returns.
  static VORLIK_INLINE void leave() { _mm256_zeroupper(); }

  // The 19 kernels both AVX sets run (see VORLIK_FIR_AVX_SHARED_KERNELS).
  template <bool Cx, int Mode, int K>
  static constexpr bool borrowed() {
    if constexpr (!Cx) return K == 24 || K == 16 || K == 8;
    else if constexpr (Mode == fir_mode_decimate) return K == 16 || K == 12 || K == 8 || K == 4;
    else return K == 12 || K == 8 || K == 4;
  }
  template <bool Cx, int Mode, int K>
  static constexpr auto borrowed_kernel() {
#define VORLIK_FIR_PICK_real(mode, taps)                                                          \
  if constexpr (!Cx && Mode == fir_mode_##mode && K == taps) return &fir_avx_real_##mode##_##taps; else
#define VORLIK_FIR_PICK_complex(mode, taps)                                                       \
  if constexpr (Cx && Mode == fir_mode_##mode && K == taps) return &fir_avx_complex_##mode##_##taps; else
#define VORLIK_FIR_PICK(kind, mode, taps) VORLIK_FIR_PICK_##kind(mode, taps)
    VORLIK_FIR_AVX_SHARED_KERNELS(VORLIK_FIR_PICK) return nullptr;  // never reached: borrowed() holds
#undef VORLIK_FIR_PICK
#undef VORLIK_FIR_PICK_real
#undef VORLIK_FIR_PICK_complex
  }
};

}  // namespace
