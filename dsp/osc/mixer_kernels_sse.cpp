// Table mixers with single-precision products.
#include "osc/mixer_kernel_body.h"

namespace olkdsp {

void FillMixerSse(MixerKernels* k) {
  k->MixComplexByTable = mixer_body::MixComplex<float>;
  k->MixReal = mixer_body::MixReal<float>;
  k->variant = "sse";
}

}  // namespace olkdsp
