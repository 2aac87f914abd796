// AGC kernels: one process-wide table of twelve routines (scale and AGC per sample format),
// filled once at load from the CPU flags. Each takes the running state, destination, source and
// a count of samples (a complex pair counts once).
#pragma once

#include <stdint.h>

namespace olkdsp {

// What the kernels read and write of an AGC object. Linear factors in single precision.
struct AgcState {
  float reference = 0.31622776f;  // wanted envelope
  float attack = 0.0f;            // step factor while the gain falls
  float decay = 0.0f;             // step factor while the gain rises
  float weight = 0.0f;            // 1 - retention: weight of the new sample in the envelope
  float retention = 0.0f;         // weight of the old envelope
  float envelope = 0.31622776f;
  float gain = 1.0f;
  float min_gain = 3.1622777e-08f;
  float max_gain = 31622776.6f;
  float fixed_gain = 1.0f;
};

typedef void (*AgcKernel)(AgcState* state, void* dst, const void* src, uint32_t n);

enum AgcKernelIndex {
  kAgcScaleFloat = 0,
  kAgcFloat,
  kAgcComplexFloatPeak,
  kAgcComplexFloatMagnitude,
  kAgcScaleInt,
  kAgcInt,
  kAgcComplexIntPeak,
  kAgcComplexIntMagnitude,
  kAgcScaleShort,
  kAgcShort,
  kAgcComplexShortPeak,
  kAgcComplexShortMagnitude,
  kAgcKernelCount
};

struct AgcKernels {
  AgcKernel entry[kAgcKernelCount];
  const char* variant;
};

extern AgcKernels g_agc_kernels;

// Variant sets (their instruction-set files) and the one selection.
void FillAgcX87(AgcKernels* k);
void FillAgcSse(AgcKernels* k);
void SelectAgcKernels(uint32_t cpu_flags);

// The smallest envelope the detector holds (silence drives the gain to its limit, not to inf).
constexpr float kAgcEnvelopeFloor = 1e-20f;

}  // namespace olkdsp
