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

// Real loop class: per 32-tap chunk A, B, C, A; 8-tap chunks into A; 4-tap chunks after the
// fold, multiplied and then added.
template <class Isa>
VORLIK_INLINE __m128 real_loop(const float* c, const float* x, uint64_t taps) {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), d = _mm256_setzero_ps();
  uint64_t j = 0;
  for (; j + 32 <= taps; j += 32) {
    a = Isa::acc(a, ld8(c + j), ld8(x + j));
    b = Isa::acc(b, ld8(c + j + 8), ld8(x + j + 8));
    d = Isa::acc(d, ld8(c + j + 16), ld8(x + j + 16));
    a = Isa::acc(a, ld8(c + j + 24), ld8(x + j + 24));
  }
  for (; j + 8 <= taps; j += 8) a = Isa::acc(a, ld8(c + j), ld8(x + j));
  __m128 f = fold(_mm256_add_ps(_mm256_add_ps(a, b), d));
  for (; j + 4 <= taps; j += 4) f = _mm_add_ps(f, _mm_mul_ps(ld4(c + j), ld4(x + j)));
  return f;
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

// Complex loop class: per 32-tap chunk (8 groups) 0, 3, 6 to A, 1, 4, 7 to B, 2, 5 to C;
// 8-tap chunks A then B; 4-tap chunks to A.
template <class Isa>
VORLIK_INLINE __m128 complex_loop(const float* c, const float* x, uint64_t taps) {
  __m256 s[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  uint64_t j = 0;
  for (; j + 32 <= taps; j += 32)
    unroll<8>([&](auto g) { s[g % 3] = Isa::acc(s[g % 3], ld8(c + 2 * j + 8 * g), ld8(x + 2 * j + 8 * g)); });
  for (; j + 8 <= taps; j += 8) {
    s[0] = Isa::acc(s[0], ld8(c + 2 * j), ld8(x + 2 * j));
    s[1] = Isa::acc(s[1], ld8(c + 2 * j + 8), ld8(x + 2 * j + 8));
  }
  for (; j + 4 <= taps; j += 4) s[0] = Isa::acc(s[0], ld8(c + 2 * j), ld8(x + 2 * j));
  return fold(_mm256_add_ps(_mm256_add_ps(s[0], s[1]), s[2]));
}

// Two loop-class outputs (windows x and y) at once: each keeps its own partial sums in the
// single output's order, so the bits are those of two single outputs, while every coefficient
// load serves both and six independent chains hide the latency of the additions.
template <class Isa, int S>
VORLIK_INLINE void loop_pair(const float* c, const float* x, const float* y, uint64_t taps,
                             __m128& f0, __m128& f1) {
  __m256 p[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  __m256 q[3] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  uint64_t j = 0;
  auto both = [&](int which, const float* cc, uint64_t at) {
    const __m256 w = ld8(cc);
    p[which] = Isa::acc(p[which], w, ld8(x + at));
    q[which] = Isa::acc(q[which], w, ld8(y + at));
  };
  if constexpr (S == 1) {
    for (; j + 32 <= taps; j += 32) {
      both(0, c + j, j);
      both(1, c + j + 8, j + 8);
      both(2, c + j + 16, j + 16);
      both(0, c + j + 24, j + 24);
    }
    for (; j + 8 <= taps; j += 8) both(0, c + j, j);
  } else {
    for (; j + 32 <= taps; j += 32)
      unroll<8>([&](auto g) { both(g % 3, c + 2 * j + 8 * g, 2 * j + 8 * g); });
    for (; j + 8 <= taps; j += 8) {
      both(0, c + 2 * j, 2 * j);
      both(1, c + 2 * j + 8, 2 * j + 8);
    }
    for (; j + 4 <= taps; j += 4) both(0, c + 2 * j, 2 * j);
  }
  f0 = fold(_mm256_add_ps(_mm256_add_ps(p[0], p[1]), p[2]));
  f1 = fold(_mm256_add_ps(_mm256_add_ps(q[0], q[1]), q[2]));
  if constexpr (S == 1) {
    for (; j + 4 <= taps; j += 4) {
      const __m128 w = ld4(c + j);
      f0 = _mm_add_ps(f0, _mm_mul_ps(w, ld4(x + j)));
      f1 = _mm_add_ps(f1, _mm_mul_ps(w, ld4(y + j)));
    }
  }
}

template <class Isa, bool Cx, int K, int Mode, bool InAligned>
struct avx_row {
  // Plain kernels and decimators (but the register-row ones and real class 4) may compute two
  // outputs of one row at once; resampler outputs use different rows.
  static constexpr bool pairs = Mode != fir_mode_resample && !(Cx && Mode == fir_mode_decimate &&
                                K >= 4 && K <= 28) && !(!Cx && K == 4);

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
      if constexpr (K == 0) {
        store_complex(complex_loop<Isa>(c, x, taps), out);
      } else {
        __m128 f;
        complex_unrolled<Isa, K / 4, 1>(c, &x, &f);
        store_complex(f, out);
      }
    } else {
      if constexpr (K == 0) {
        store_real(real_loop<Isa>(c, x, taps), out);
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

  // Outputs from windows x0 and x1, stored in order after both windows were read.
  VORLIK_INLINE void put2(const float* x0, const float* x1, float* out0, float* out1) const {
    __m128 f[2];
    if constexpr (K == 0) {
      loop_pair<Isa, Cx ? 2 : 1>(c, x0, x1, taps, f[0], f[1]);
    } else {
      const float* const x[2] = {x0, x1};
      if constexpr (Cx) complex_unrolled<Isa, K / 4, 2>(c, x, f);
      else real_unrolled<Isa, K, 2>(c, x, f);
    }
    if constexpr (Cx) {
      store_complex(f[0], out0);
      store_complex(f[1], out1);
    } else {
      store_real(f[0], out0);
      store_real(f[1], out1);
    }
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
