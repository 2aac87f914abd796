// Portable kernels ("x87": one extended-precision running sum per lane, group after group from
// the highest down) for the float classes, the plain-integer kernels of the 16-bit classes, and
// the selection of all four grids.
#include "fir/fir_kernel_body.h"
#include "frame/cpu_features.h"

namespace olkdsp {

FirKernelGrid g_fir_float_kernels;
FirKernelGrid g_fir_complex_kernels;
FirKernelGrid g_fir_short_kernels;
FirKernelGrid g_fir_complex_short_kernels;

namespace {

template <int N>
struct DotX87 : FloatEmitter<false> {
  typedef float Value;
  typedef long double Acc;
  static constexpr int kLanes = N;
  template <class In>
  static float Load(In x) { return float(x); }
  static void Compute(const float* c, const float* h, uint32_t count, Acc* acc) {
    for (int k = 0; k < kLanes; ++k) acc[k] = 0;
    for (uint32_t g = count / 4; g-- > 0;)
      for (uint32_t i = 4 * g; i < 4 * g + 4; ++i)
        for (int k = 0; k < kLanes; ++k)
          acc[k] += (long double)c[size_t(i) * kLanes + k] * h[size_t(i) * kLanes + k];
  }
  static void Finish() {}
};

// 16 x 16-bit products summed in pairs of taps (2j, 2j + 1) with 32-bit wrap-around, as a
// paired multiply-add does, and the pair sums added exactly: every variant gives this sum.
template <int N>
struct DotShortGeneric : ShortEmitter {
  typedef int16_t Value;
  typedef int64_t Acc;
  static constexpr int kLanes = N;
  static int16_t Load(int16_t x) { return x; }
  static void Compute(const int16_t* c, const int16_t* h, uint32_t count, Acc* acc) {
    for (int k = 0; k < kLanes; ++k) acc[k] = 0;
    for (uint32_t i = 0; i < count; i += 2) {
      for (int k = 0; k < kLanes; ++k) {
        const size_t a = size_t(i) * kLanes + k, b = a + kLanes;
        const uint32_t pair = uint32_t(int32_t(c[a]) * h[a]) + uint32_t(int32_t(c[b]) * h[b]);
        acc[k] += int32_t(pair);
      }
    }
  }
  static void Finish() {}
};

}  // namespace

void FillFirFloatX87(FirKernelGrid* g) {
  FillAllKinds<DotX87<1>>(g);
  g->variant = "x87";
}

void FillFirComplexX87(FirKernelGrid* g) {
  FillAllKinds<DotX87<2>>(g);
  g->variant = "x87";
}

void FillFirShortGeneric(FirKernelGrid* g) {
  FillKind<DotShortGeneric<1>, int16_t, int16_t>(g, kKindShort);
  g->variant = "generic";
}

void FillFirComplexShortGeneric(FirKernelGrid* g) {
  FillKind<DotShortGeneric<2>, int16_t, int16_t>(g, kKindShort);
  g->variant = "generic";
}

void SelectFirKernels(uint32_t f) {
  FirKernelGrid* g = &g_fir_float_kernels;
  if (f & kCpu3dNowExt) FillFirFloat3dNowExt(g);
  else if (f & kCpu3dNow) FillFirFloat3dNow(g);
  else if (f & kCpuSse3) FillFirFloatSse3(g);
  else if (f & kCpuSse) FillFirFloatSse(g);
  else FillFirFloatX87(g);

  g = &g_fir_complex_kernels;
  FillFirComplexX87(g);
  if (f & kCpuSse) FillFirComplexSse(g);
  else if (f & kCpu3dNow) FillFirComplex3dNow(g);
  if ((f & kCpuSse) && (f & kCpuAvxUsable)) FillFirComplexAvx(g);

  g = &g_fir_short_kernels;
  if (f & kCpuMmx) FillFirShortMmx(g);
  else FillFirShortGeneric(g);

  g = &g_fir_complex_short_kernels;
  if (f & (kCpuSse | kCpuMmxExt)) FillFirComplexShortSse(g);
  else if (f & kCpuMmx) FillFirComplexShortMmx(g);
  else FillFirComplexShortGeneric(g);
}

}  // namespace olkdsp
