// Kernel families of the two FFT classes: windowing into bit-reversed places, the radix-4
// complex core, the real split step and the four output kernels. One table per precision,
// filled once at load from the CPU flags (SelectFftKernels); objects call through it.
#pragma once

#include <stdint.h>

namespace olkdsp {

template <class Real>
struct FftKernelTable {
  // Forward n-point complex FFT in place on bit-reversed data (natural-order result).
  void (*core)(Real* data, uint32_t n, const Real* stage_twiddles);
  // p = re^2 + im^2 of `count` bins, stored as float.
  void (*power)(float* out, const Real* bins, uint32_t count);
  // Bins as float pairs; conj flips the sign of the imaginary parts.
  void (*complex_out)(float* out, const Real* bins, uint32_t count, bool conj);
  // dB through the 9-bit logarithm table, clamped to [floor, 0].
  void (*db)(float* out, const Real* bins, uint32_t count, float floor);
  void (*db_short)(int16_t* out, const Real* bins, uint32_t count, int32_t floor);
  const char* core_name;
  const char* power_name;
};

extern FftKernelTable<double> g_fft_double_kernels;
extern FftKernelTable<float> g_fft_float_kernels;

// Fills both tables for the given CPU flags (tests call it again to force a variant).
void SelectFftKernels(uint32_t cpu_flags);

// The portable versions (the reference every variant is checked against).
template <class Real>
void FftCoreGeneric(Real* data, uint32_t n, const Real* stage_twiddles);
template <class Real>
void FftPowerGeneric(float* out, const Real* bins, uint32_t count);
template <class Real>
void FftComplexOutGeneric(float* out, const Real* bins, uint32_t count, bool conj);
template <class Real>
void FftDbGeneric(float* out, const Real* bins, uint32_t count, float floor);
template <class Real>
void FftDbShortGeneric(int16_t* out, const Real* bins, uint32_t count, int32_t floor);

// Processor versions (defined in their own files).
void FftCoreSse2(double* data, uint32_t n, const double* stage_twiddles);
void FftCoreAvx(double* data, uint32_t n, const double* stage_twiddles);
void FftPowerSse3(float* out, const double* bins, uint32_t count);
void FftCoreSseFloat(float* data, uint32_t n, const float* stage_twiddles);

// dB of one power value by the logarithm table (before clamping).
float PowerToDbByTable(float power);

}  // namespace olkdsp
