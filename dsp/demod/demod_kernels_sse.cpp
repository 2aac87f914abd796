// Demodulator class kernels in single precision: sine and cosine interpolated in the shared
// unit-circle tables, 1 / x from the approximate reciprocal instruction.
#include <xmmintrin.h>

#include "demod/demod_kernel_body.h"
#include "frame/shared_tables.h"

namespace olkdsp {

namespace {
struct MathSse {
  typedef float Acc;
  static constexpr bool kSignedDepth = true;
  static bool Enough(float power) { return power >= 1e-35f; }
  static void SinCos(float a, float* s, float* c) {
    const float u = a * float(1000.0 / demod_body::kTwoPi);
    // An angle rounded up to 2 pi (or a stray one) must not index past the last entry pair.
    int j = int(u);
    if (j < 0) j = 0;
    if (j > kUnitCircleEntries - 2) j = kUnitCircleEntries - 2;
    const float f = u - float(j);
    const float* sine = UnitCircleTables.sine;
    const float* cosine = UnitCircleTables.cosine;
    *s = sine[j] + (sine[j + 1] - sine[j]) * f;
    *c = cosine[j] + (cosine[j + 1] - cosine[j]) * f;
  }
  static float Inverse(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
};
}  // namespace

void FillDemodSse(DemodKernels* k) { demod_body::Fill<MathSse>(k, "sse"); }

}  // namespace olkdsp
