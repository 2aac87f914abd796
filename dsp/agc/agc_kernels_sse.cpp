// Single-precision AGC kernels: 1 / envelope from the approximate reciprocal instruction.
#include <xmmintrin.h>

#include "agc/agc_kernel_body.h"

namespace olkdsp {

namespace {
struct MathSse {
  typedef float Acc;
  static float Target(float reference, float env) {
    // _mm_rcp_ss gives 1 / env to about 12 bits, so this target carries that relative error,
    // unlike the exact division in the x87 set.
    return reference * _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(env)));
  }
  template <class T>
  static T ScaleWord(T x, float g) {
    return agc_body::Store<T, float>(float(x) * g);
  }
};
}  // namespace

void FillAgcSse(AgcKernels* k) {
  // Fill never writes this slot; restoring it keeps the limited kernel that FillAgcX87 put there.
  const AgcKernel magnitude = k->entry[kAgcComplexFloatMagnitude];
  agc_body::Fill<MathSse>(k, "sse");
  k->entry[kAgcComplexFloatMagnitude] = magnitude;
}

}  // namespace olkdsp
