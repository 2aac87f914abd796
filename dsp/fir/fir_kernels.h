// FIR processing kernels: one per class, sample-format kind and mode, with variants per
// instruction set. Each class has one library-wide grid, filled once at load from the CPU flags
// (SelectFirKernels); objects copy their entries from it when built and when their ratio is set.
#pragma once

#include <stdint.h>

namespace olkdsp {

// Run state of one FIR object, read and written by its kernels. Offsets count values of the
// class's sample type (a complex pair is two values).
struct FirState {
  void* coefficients = nullptr;  // plain/decimator: 2T taps; resampler: L rows of S taps
  void* history = nullptr;       // T taps (plain/decimator) or R taps (resampler)
  int32_t write_index = 0;       // f
  uint32_t taps = 0;             // T
  uint32_t phase_length = 0;     // P
  uint32_t dot_length = 0;       // R (P rounded up to 4)
  uint32_t row_stride = 0;       // S
  uint32_t interpolation = 1;    // L
  uint32_t decimation = 1;       // M
  uint32_t current_row = 0;      // row of the next output, 0 .. L-1 between calls
  int32_t decimation_counter = 0;
};

typedef int32_t (*FirKernel)(FirState* state, void* out, const void* in, int32_t n);

enum FirMode { kFirPlain = 0, kFirResampler = 1, kFirDecimator = 2, kFirModeCount = 3 };

// Kinds of the processing operations, in interface order.
enum FirKind {
  kKindShort = 0,         // int16 -> int16
  kKindShortToFloat = 1,  // int16 -> float
  kKindInt = 2,           // int32 -> int32
  kKindIntToFloat = 3,    // int32 -> float
  kKindFloat = 4,         // float -> float
  kKindFloatToShort = 5,  // float -> int16
  kKindFloatToInt = 6,    // float -> int32
  kFirKindCount = 7
};

struct FirKernelGrid {
  FirKernel entry[kFirKindCount][kFirModeCount];
  const char* variant;  // name of the variant set (for kind 4 of the float classes)
};

// The four classes' grids (the 16-bit classes use kind 0 only).
extern FirKernelGrid g_fir_float_kernels;
extern FirKernelGrid g_fir_complex_kernels;
extern FirKernelGrid g_fir_short_kernels;
extern FirKernelGrid g_fir_complex_short_kernels;

void SelectFirKernels(uint32_t cpu_flags);

// Variant sets, each filling a grid (defined in their instruction-set files).
void FillFirFloatX87(FirKernelGrid* g);
void FillFirFloatSse(FirKernelGrid* g);
void FillFirFloatSse3(FirKernelGrid* g);
void FillFirFloat3dNow(FirKernelGrid* g);
void FillFirFloat3dNowExt(FirKernelGrid* g);
void FillFirComplexX87(FirKernelGrid* g);
void FillFirComplexSse(FirKernelGrid* g);     // kind 4 only
void FillFirComplexAvx(FirKernelGrid* g);     // kind 4 only
void FillFirComplex3dNow(FirKernelGrid* g);   // kind 4 only
void FillFirShortGeneric(FirKernelGrid* g);
void FillFirShortMmx(FirKernelGrid* g);
void FillFirComplexShortGeneric(FirKernelGrid* g);
void FillFirComplexShortMmx(FirKernelGrid* g);
void FillFirComplexShortSse(FirKernelGrid* g);

}  // namespace olkdsp
