// SSE and SSE3 kernels of the real float class, the SSE kind-4 kernels of the complex float
// class, and the SSE (word shuffle) kernels of the complex int16 class.
#include <pmmintrin.h>
#include <xmmintrin.h>

#include "fir/fir_kernel_body.h"

namespace olkdsp {

namespace {

// Four single-precision lane sums; lane j takes taps j, j + 4, ...; groups from the highest down.
inline __m128 LaneSums(const float* c, const float* h, uint32_t count) {
  __m128 s = _mm_setzero_ps();
  for (uint32_t g = count / 4; g-- > 0;)
    s = _mm_add_ps(s, _mm_mul_ps(_mm_loadu_ps(c + 4 * g), _mm_load_ps(h + 4 * g)));
  return s;
}

struct DotSse : FloatEmitter<false> {
  typedef float Value;
  typedef float Acc;
  static constexpr int kLanes = 1;
  template <class In>
  static float Load(In x) { return float(x); }
  static void Compute(const float* c, const float* h, uint32_t count, Acc* acc) {
    const __m128 s = LaneSums(c, h, count);
    const __m128 odd = _mm_add_ss(_mm_shuffle_ps(s, s, 1), _mm_shuffle_ps(s, s, 3));
    const __m128 even = _mm_add_ss(s, _mm_movehl_ps(s, s));
    acc[0] = _mm_cvtss_f32(_mm_add_ss(odd, even));
  }
  static void Finish() {}
};

struct DotSse3 : DotSse {
  __attribute__((target("sse3"))) static void Compute(const float* c, const float* h,
                                                     uint32_t count, Acc* acc) {
    __m128 s = LaneSums(c, h, count);
    s = _mm_hadd_ps(s, s);
    acc[0] = _mm_cvtss_f32(_mm_hadd_ps(s, s));
  }
};

// Complex pairs: four-lane sums, each lane pair (re, im) of one tap, groups of four taps from the
// highest down. Two groups per step into four sums, so that the adds' latency does not bound the
// loop (long channel filters spend most of their time here).
struct DotComplexSse : FloatEmitter<false> {
  typedef float Value;
  typedef float Acc;
  static constexpr int kLanes = 2;
  static float Load(float x) { return x; }
  static void Compute(const float* c, const float* h, uint32_t count, Acc* acc) {
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
    __m128 s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
    uint32_t g = count / 4;
    if (g & 1) {
      --g;
      s0 = _mm_mul_ps(_mm_loadu_ps(c + 8 * g), _mm_load_ps(h + 8 * g));
      s1 = _mm_mul_ps(_mm_loadu_ps(c + 8 * g + 4), _mm_load_ps(h + 8 * g + 4));
    }
    while (g != 0) {
      g -= 2;
      const float* cg = c + 8 * g;
      const float* hg = h + 8 * g;
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(cg + 8), _mm_load_ps(hg + 8)));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(cg + 12), _mm_load_ps(hg + 12)));
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(cg), _mm_load_ps(hg)));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(cg + 4), _mm_load_ps(hg + 4)));
    }
    const __m128 s = _mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    acc[0] = _mm_cvtss_f32(t);
    acc[1] = _mm_cvtss_f32(_mm_shuffle_ps(t, t, 1));
  }
  static void Finish() {}
};

// Complex int16: each block of two samples (r0, i0, r1, i1) is regrouped to (r0, r1, i0, i1)
// and its coefficient pairs (q0, q0, q1, q1) to (q0, q1, q0, q1) by word shuffles; one paired
// multiply-add gives both parts' pair sums.
struct DotComplexShortSse : ShortEmitter {
  typedef int16_t Value;
  typedef int64_t Acc;
  static constexpr int kLanes = 2;
  static int16_t Load(int16_t x) { return x; }
  static void Compute(const int16_t* c, const int16_t* h, uint32_t count, Acc* acc) {
    int64_t re = 0, im = 0;
    for (uint32_t i = 0; i < count; i += 2) {
      __m64 hv, cv;
      __builtin_memcpy(&hv, h + 2 * size_t(i), 8);
      __builtin_memcpy(&cv, c + 2 * size_t(i), 8);
      const __m64 p = _mm_madd_pi16(_mm_shuffle_pi16(hv, 0xD8), _mm_shuffle_pi16(cv, 0x88));
      re += _mm_cvtsi64_si32(p);
      im += _mm_cvtsi64_si32(_mm_srli_si64(p, 32));
    }
    acc[0] = re;
    acc[1] = im;
  }
  static void Finish() { _mm_empty(); }
};

}  // namespace

void FillFirFloatSse(FirKernelGrid* g) {
  FillAllKinds<DotSse>(g);
  g->variant = "sse";
}

void FillFirFloatSse3(FirKernelGrid* g) {
  FillAllKinds<DotSse3>(g);
  g->variant = "sse3";
}

void FillFirComplexSse(FirKernelGrid* g) {
  FillKind<DotComplexSse, float, float>(g, kKindFloat);
  g->variant = "sse";
}

void FillFirComplexShortSse(FirKernelGrid* g) {
  FillKind<DotComplexShortSse, int16_t, int16_t>(g, kKindShort);
  g->variant = "sse";
}

}  // namespace olkdsp
