// Demodulator class kernels in extended precision with exact sine, cosine and division.
#include "demod/demod_kernel_body.h"

namespace olkdsp {

namespace {
struct MathX87 {
  typedef long double Acc;
  static constexpr bool kSignedDepth = false;
  static bool Enough(long double power) { return power > 0; }
  static void SinCos(long double a, long double* s, long double* c) {
    *s = sinl(a);
    *c = cosl(a);
  }
  static long double Inverse(long double x) { return 1.0L / x; }
};
}  // namespace

void FillDemodX87(DemodKernels* k) { demod_body::Fill<MathX87>(k, "x87"); }

}  // namespace olkdsp
