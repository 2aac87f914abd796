// MMX kernels of the two 16-bit classes: paired 16 x 16 multiply-adds, four taps per step for
// the real class, two samples per step (regrouped by word unpacking) for the complex class.
#include <mmintrin.h>

#include "fir/fir_kernel_body.h"

namespace olkdsp {

namespace {

inline __m64 Load64(const int16_t* p) {
  __m64 v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

struct DotShortMmx : ShortEmitter {
  typedef int16_t Value;
  typedef int64_t Acc;
  static constexpr int kLanes = 1;
  static int16_t Load(int16_t x) { return x; }
  static void Compute(const int16_t* c, const int16_t* h, uint32_t count, Acc* acc) {
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; i += 4) {
      const __m64 p = _mm_madd_pi16(Load64(c + i), Load64(h + i));
      sum += _mm_cvtsi64_si32(p);
      sum += _mm_cvtsi64_si32(_mm_srli_si64(p, 32));
    }
    acc[0] = sum;
  }
  static void Finish() { _mm_empty(); }
};

struct DotComplexShortMmx : ShortEmitter {
  typedef int16_t Value;
  typedef int64_t Acc;
  static constexpr int kLanes = 2;
  static int16_t Load(int16_t x) { return x; }
  static void Compute(const int16_t* c, const int16_t* h, uint32_t count, Acc* acc) {
    int64_t re = 0, im = 0;
    for (uint32_t i = 0; i < count; i += 2) {
      const __m64 hv = Load64(h + 2 * size_t(i)), cv = Load64(c + 2 * size_t(i));
      const __m64 hg = _mm_unpacklo_pi16(hv, _mm_srli_si64(hv, 32));  // r0 r1 i0 i1
      const __m64 cg = _mm_unpacklo_pi16(cv, _mm_srli_si64(cv, 32));  // q0 q1 q0 q1
      const __m64 p = _mm_madd_pi16(hg, cg);
      re += _mm_cvtsi64_si32(p);
      im += _mm_cvtsi64_si32(_mm_srli_si64(p, 32));
    }
    acc[0] = re;
    acc[1] = im;
  }
  static void Finish() { _mm_empty(); }
};

}  // namespace

void FillFirShortMmx(FirKernelGrid* g) {
  FillKind<DotShortMmx, int16_t, int16_t>(g, kKindShort);
  g->variant = "mmx";
}

void FillFirComplexShortMmx(FirKernelGrid* g) {
  FillKind<DotComplexShortMmx, int16_t, int16_t>(g, kKindShort);
  g->variant = "mmx";
}

}  // namespace olkdsp
