// Kernels of the demodulator classes: one process-wide table, filled once at load from the CPU
// flags (x87: extended precision, exact trigonometry and division; SSE: single precision, the
// shared unit-circle tables and the approximate reciprocal). Mono and stereo members write one
// value per frame, or the same value into both channels of the frame.
#pragma once

#include <stdint.h>

#include "osc/osc_tables.h"

namespace olkdsp {

// One-pole DC blocker y = y p + (x - x_prev) g.
struct DcBlocker {
  float g = 1.0f, p = 0.0f;
  float y = 0.0f, previous = 0.0f;
};

// Envelope detector of the AM class; returns the block's depth (max - min) / (max + min).
typedef float (*AmKernel)(DcBlocker* hp, float* work, uint32_t n);

// Phase-locked carrier loop (carrier-tracking class).
struct CarrierLoop {
  float theta = 0.0f, omega = 0.0f, error = 0.0f;
  float omega_max = 0.0f, omega_min = 0.0f;
  float kp = 0.0f, ki = 0.0f;
  float lock = 0.0f;
  float lock_weight = 0.001f, lock_retention = 0.999f;
};
typedef void (*CarrierLoopKernel)(CarrierLoop* loop, float* x, uint32_t n);
// Depth from the in-phase parts of a mixed block.
typedef float (*CarrierDepthKernel)(const float* x, uint32_t n);
// sqrt(2) Re x through a DC blocker into the audio.
typedef void (*InPhaseKernel)(DcBlocker* hp, float* work, uint32_t n);

// Sideband combiner output: d = I - Q', s = I + Q', both DC-blocked.
struct CombinerState {
  DcBlocker difference, sum;
};
typedef void (*CombinerKernel)(CombinerState* c, const float* in_phase, const float* quadrature,
                               float* work, uint32_t n);

// CW: Re(x exp(+j 2 pi index / size)) with the table walk of the beat oscillator.
typedef void (*BeatKernel)(MixerRecord* beat, float* work, uint32_t n);
// Sidebands: Re x - Im x (lower) or Re x + Im x (upper).
typedef void (*SidebandKernel)(float* work, uint32_t n);

// Pilot loop of the broadcast stereo class: writes (u, u * -sin 2 theta) pairs.
struct PilotLoop {
  float theta_c = 0.0f, correction = 0.0f, error = 0.0f;
  float correction_min = 0.0f, correction_max = 0.0f;
  float arm_weight = 0.0f, arm_retention = 0.0f;
  float in_phase = 0.0f, quadrature = 0.0f;
  float theta_n = 0.0f, increment = 0.0f;
  float kp = 0.0001f, ki = 2.5e-9f;
  float lock = 0.0f;
  float lock_weight = 0.0f, lock_retention = 0.0f;
  float error_weight = 0.0f, error_retention = 0.0f;
};
typedef void (*PilotKernel)(PilotLoop* loop, const float* u, float* pairs, uint32_t n);
// (m, s) pairs in place to (left, right) = (m + 2 s, m - 2 s).
typedef void (*MatrixKernel)(float* pairs, uint32_t n);

struct DemodKernels {
  AmKernel am[2];  // [stereo]
  CarrierLoopKernel carrier_loop;
  CarrierDepthKernel carrier_depth;
  InPhaseKernel in_phase[2];
  CombinerKernel combiner[3][2];  // [mode - 1][stereo]
  BeatKernel beat[2];
  SidebandKernel lower[2], upper[2];
  PilotKernel pilot;
  MatrixKernel matrix;
  const char* variant;
};

extern DemodKernels g_demod_kernels;
void FillDemodX87(DemodKernels* k);
void FillDemodSse(DemodKernels* k);
void SelectDemodKernels(uint32_t cpu_flags);

}  // namespace olkdsp
