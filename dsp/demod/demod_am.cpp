// Envelope AM: the magnitude of the channel signal through a 5 Hz DC blocker, and the smoothed
// modulation depth.
#include <math.h>

#include "demod/demod_classes.h"
#include "frame/cpu_features.h"
#include "frame/last_error.h"

namespace olkdsp {

// SelectDemodKernels fills this from the CPU flags; am is indexed by whether the output is stereo.
DemodKernels g_demod_kernels;

void SelectDemodKernels(uint32_t cpu_flags) {
  DemodKernels k;
  if (cpu_flags & kCpuSse) {
    FillDemodSse(&k);
  } else {
    FillDemodX87(&k);
  }
  g_demod_kernels = k;
}

TOlkDspDemodAm::TOlkDspDemodAm() : TOlkDspDemodBase(OLKDSP_CLASS_DEMOD_AM, 0) {
  // MeasureNoise multiplies the mean absolute noise sample by this before capping at 100.
  noise_scale_ = 10000.0f;
  ComputeCoefficients();
}

void TOlkDspDemodAm::ComputeCoefficients() {
  // The pole is p = exp(−2π·5/rate) at the internal rate, with gain (1 + p)/2.
  high_pass_.p = float(exp(-31.41592653589793 / internal_rate_));
  high_pass_.g = (1.0f + high_pass_.p) / 2.0f;
}

void TOlkDspDemodAm::OnInternalRateChanged() {
  TOlkDspDemodBase::OnInternalRateChanged();
  ComputeCoefficients();
}

void TOlkDspDemodAm::Reset() {
  ObjectLock hold(this);
  TOlkDspDemodBase::Reset();
  depth_ = 0.0;
}

uint32_t TOlkDspDemodAm::GetStatus(uint32_t id, void* out, uint32_t size) {
  if (id != OLKDSP_STATUS_DEPTH) return TOlkDspDemodBase::GetStatus(id, out, size);
  ObjectLock hold(this);
  if (!out && size != 0) return Fail(kErrorInvalidParameter);
  return AnswerValue(&depth_, 8, out, size);
}

void TOlkDspDemodAm::Demodulate(OlkDspDemodBlock* b) {
  const float d = g_demod_kernels.am[channels_ == 2](&high_pass_, b->work, b->count);
  // Depth is smoothed with weights 0.7 and 30, so a steady d settles at 100 × d: a d of 0.5 gives
  // 50.
  depth_ = d * 30.0 + depth_ * 0.7;
}

}  // namespace olkdsp
