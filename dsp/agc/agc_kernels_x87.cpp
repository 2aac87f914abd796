// Extended-precision AGC kernels: envelope and gain kept in long double, exact division.
#include "agc/agc_kernel_body.h"

namespace olkdsp {

namespace {
struct MathX87 {
  typedef long double Acc;
  static long double Target(float reference, long double env) { return reference / env; }
  template <class T>
  static T ScaleWord(T x, float g) {
    return agc_body::Store<T, long double>((long double)x * g);
  }
};
// The one version of the magnitude kernel with the output limit: single precision, exact
// division (it runs on every demodulator block).
struct MathSingle {
  typedef float Acc;
  static float Target(float reference, float env) { return reference / env; }
};
}  // namespace

void FillAgcX87(AgcKernels* k) {
  agc_body::Fill<MathX87>(k, "x87");
  // The magnitude kernel with the output limit has one version, this one.
  k->entry[kAgcComplexFloatMagnitude] =
      agc_body::Agc<MathSingle, float, agc_body::kMagnitudeLimited>;
}

}  // namespace olkdsp
