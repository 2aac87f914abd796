// 3DNow! kernels: the real float class's 3DNow! and 3DNow! extensions sets and the complex
// class's kind-4 set. Chosen only when the processor reports 3DNow!; integer outputs are
// truncated toward zero (then saturated), as the 3DNow! conversions do.
#include <mm3dnow.h>
#include <string.h>

#include "fir/fir_kernel_body.h"

namespace olkdsp {

namespace {

inline __m64 Load2(const float* p) {
  __m64 v;
  memcpy(&v, p, 8);
  return v;
}

inline float Low(__m64 v) {
  float f[2];
  memcpy(f, &v, 8);
  return f[0];
}

// Two two-lane partial sums per group of four taps, added and then folded.
inline float Dot3dNow(const float* c, const float* h, uint32_t count) {
  __m64 s0 = _m_from_int(0), s1 = _m_from_int(0);
  for (uint32_t g = count / 4; g-- > 0;) {
    s0 = _m_pfadd(s0, _m_pfmul(Load2(c + 4 * g), Load2(h + 4 * g)));
    s1 = _m_pfadd(s1, _m_pfmul(Load2(c + 4 * g + 2), Load2(h + 4 * g + 2)));
  }
  const __m64 s = _m_pfadd(s0, s1);
  return Low(_m_pfacc(s, s));
}

struct Dot3dNowBase : FloatEmitter<true> {
  typedef float Value;
  typedef float Acc;
  static constexpr int kLanes = 1;
  template <class In>
  static float Load(In x) { return float(x); }
  static void Compute(const float* c, const float* h, uint32_t count, Acc* acc) {
    acc[0] = Dot3dNow(c, h, count);
  }
  static void Finish() { _m_femms(); }
  // Base set: float to 32-bit (truncating, saturating), then a saturating pack to 16 bits.
  template <class Out>
  static Out Emit(float a) {
    if constexpr (sizeof(Out) == 2) {
      __m64 x;
      float pair[2] = {a, 0.0f};
      memcpy(&x, pair, 8);
      const __m64 packed = _m_packssdw(_m_pf2id(x), _m_from_int(0));
      return Out(int16_t(_m_to_int(packed) & 0xFFFF));
    } else {
      return FloatEmitter<true>::Emit<Out>(a);
    }
  }
};

struct Dot3dNowExt : Dot3dNowBase {
  // Extension set: direct float to 16-bit conversion, truncating and saturating.
  template <class Out>
  static Out Emit(float a) {
    if constexpr (sizeof(Out) == 2) {
      __m64 x;
      float pair[2] = {a, 0.0f};
      memcpy(&x, pair, 8);
      return Out(int16_t(_m_to_int(_m_pf2iw(x)) & 0xFFFF));
    } else {
      return FloatEmitter<true>::Emit<Out>(a);
    }
  }
};

// Complex pairs: even taps of each group into one (re, im) sum, odd taps into the other.
struct DotComplex3dNow : FloatEmitter<true> {
  typedef float Value;
  typedef float Acc;
  static constexpr int kLanes = 2;
  static float Load(float x) { return x; }
  static void Compute(const float* c, const float* h, uint32_t count, Acc* acc) {
    __m64 even = _m_from_int(0), odd = _m_from_int(0);
    for (uint32_t g = count / 4; g-- > 0;) {
      for (uint32_t t = 0; t < 4; t += 2) {
        const size_t i = 4 * size_t(g) + t;
        even = _m_pfadd(even, _m_pfmul(Load2(c + 2 * i), Load2(h + 2 * i)));
        odd = _m_pfadd(odd, _m_pfmul(Load2(c + 2 * i + 2), Load2(h + 2 * i + 2)));
      }
    }
    const __m64 s = _m_pfadd(even, odd);
    float pair[2];
    memcpy(pair, &s, 8);
    acc[0] = pair[0];
    acc[1] = pair[1];
  }
  static void Finish() { _m_femms(); }
};

}  // namespace

void FillFirFloat3dNow(FirKernelGrid* g) {
  FillAllKinds<Dot3dNowBase>(g);
  g->variant = "3dnow";
}

void FillFirFloat3dNowExt(FirKernelGrid* g) {
  // Kinds 2, 3, 4 and 6 are the 3DNow! set's; the int16 kinds convert directly.
  FillAllKinds<Dot3dNowBase>(g);
  FillKind<Dot3dNowExt, int16_t, int16_t>(g, kKindShort);
  FillKind<Dot3dNowExt, int16_t, float>(g, kKindShortToFloat);
  FillKind<Dot3dNowExt, float, int16_t>(g, kKindFloatToShort);
  g->variant = "3dnowext";
}

void FillFirComplex3dNow(FirKernelGrid* g) {
  FillKind<DotComplex3dNow, float, float>(g, kKindFloat);
  g->variant = "3dnow";
}

}  // namespace olkdsp
