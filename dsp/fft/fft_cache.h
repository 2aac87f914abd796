// Process-wide cache of FFT tables: each table is built once per size and shared by every FFT
// object of that size; the last release frees it.
#pragma once

#include <stdint.h>

namespace olkdsp {

// Bit-reversal tables: entry k = 2 r(k), the place of complex value k counted in components.
const uint32_t* AcquireRealBitReversal(uint32_t n);     // N/2 entries, r over log2(N/2) bits
void ReleaseRealBitReversal(uint32_t n);
const uint32_t* AcquireComplexBitReversal(uint32_t n);  // N entries, r over log2(N) bits
void ReleaseComplexBitReversal(uint32_t n);

// Real-split twiddles: N/2 pairs (-sin(2 pi k / N), cos(2 pi k / N)).
const float* AcquireRealTwiddlesFloat(uint32_t n);
void ReleaseRealTwiddlesFloat(uint32_t n);
const double* AcquireRealTwiddlesDouble(uint32_t n);
void ReleaseRealTwiddlesDouble(uint32_t n);

// Quarter-circle twiddles (cos, sin of 2 pi m / N, m < N/4) in bit-reversed pair order.
const float* AcquireComplexTwiddlesFloat(uint32_t n);
void ReleaseComplexTwiddlesFloat(uint32_t n);
const double* AcquireComplexTwiddlesDouble(uint32_t n);
void ReleaseComplexTwiddlesDouble(uint32_t n);

// Stage twiddles of the radix-4 core for an n-point complex transform: for every radix-4 stage
// of sub-size m (in the order the core runs them), W^k for k < m, W = e^(-2 pi i/4m), followed
// by W^2k and W^3k in the stages below kCompactTwiddlesFrom (fft_core_layout.h).
const float* AcquireStageTwiddlesFloat(uint32_t n);
void ReleaseStageTwiddlesFloat(uint32_t n);
const double* AcquireStageTwiddlesDouble(uint32_t n);
void ReleaseStageTwiddlesDouble(uint32_t n);

// Number of complex values in the stage-twiddle table of an n-point transform.
uint32_t StageTwiddleCount(uint32_t n);

// Number of live blocks of all kinds (for tests).
uint32_t FftCacheBlockCount();

}  // namespace olkdsp
