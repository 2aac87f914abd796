// Table mixers with extended-precision products, rounded once to single precision.
#include "osc/mixer_kernel_body.h"

namespace olkdsp {

void FillMixerX87(MixerKernels* k) {
  k->MixComplexByTable = mixer_body::MixComplex<long double>;
  k->MixReal = mixer_body::MixReal<long double>;
  k->variant = "x87";
}

}  // namespace olkdsp
