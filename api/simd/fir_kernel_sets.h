// The SSE, AVX and AVX+FMA3 sets of polyphase FIR kernels and their selectors.
//
// Each set is one table of 150 kernels: 3 modes x 25 tap classes for real filters and the same
// for complex filters. A set is reached only through its selector pair; the dispatcher
// (select_fir_kernel_set) installs one pair for the whole process.
#pragma once

#include <cstdint>

#include "dsp/fir_filter.h"

// Grid coordinates, those of fir_mode() and fir_tap_class(): modes in table order; tap classes
// in selector order, index 0 the loop class (T > 96), 1..23 the unrolled classes 96, 92, ..., 8,
// and 24 the 4-tap class.
enum fir_grid_mode { fir_mode_resample = 0, fir_mode_decimate = 1, fir_mode_plain = 2 };
constexpr int fir_mode_count = 3;
constexpr int fir_class_count = int(fir_tap_class_count);

struct fir_kernel_table {
  fir_kernel real[fir_mode_count][fir_class_count];
  fir_kernel_complex complex[fir_mode_count][fir_class_count];
};

extern const fir_kernel_table fir_kernels_sse;
extern const fir_kernel_table fir_kernels_avx;
extern const fir_kernel_table fir_kernels_avx_fma3;

// Tap count a class stands for: 0 for the loop class, else 96 .. 8 or 4.
unsigned fir_class_taps(int class_index);
// Kernel name by the library's scheme, e.g. "fir_avx_complex_decimate_28" (set "sse", "avx",
// "avx_fma3" or "generic"); writes at most size bytes including the terminator.
void fir_kernel_name(char* buffer, unsigned size, const char* set, bool complex, int mode,
                     int class_index);

fir_kernel select_fir_kernel_sse(const fir_filter* filter);
fir_kernel_complex select_fir_kernel_complex_sse(const fir_filter_complex* filter);
fir_kernel select_fir_kernel_avx(const fir_filter* filter);
fir_kernel_complex select_fir_kernel_complex_avx(const fir_filter_complex* filter);
fir_kernel select_fir_kernel_avx_fma3(const fir_filter* filter);
fir_kernel_complex select_fir_kernel_complex_avx_fma3(const fir_filter_complex* filter);

// The 19 AVX kernels that the AVX+FMA3 set hands out as its own: in these classes no partial
// sum ever takes a second product, so a fused multiply-add would change nothing.
#define VORLIK_FIR_AVX_SHARED_KERNELS(X)                                                         \
  X(real, resample, 24) X(real, decimate, 24) X(real, plain, 24)                                 \
  X(real, resample, 16) X(real, decimate, 16) X(real, plain, 16)                                 \
  X(real, resample, 8) X(real, decimate, 8) X(real, plain, 8)                                    \
  X(complex, resample, 12) X(complex, plain, 12)                                                 \
  X(complex, resample, 8) X(complex, plain, 8)                                                   \
  X(complex, resample, 4) X(complex, plain, 4)                                                   \
  X(complex, decimate, 16) X(complex, decimate, 12) X(complex, decimate, 8)                      \
  X(complex, decimate, 4)

#define VORLIK_FIR_DECLARE_real(mode, taps)                                                      \
  uint64_t fir_avx_real_##mode##_##taps(fir_filter*, float*, const float*, uint64_t);
#define VORLIK_FIR_DECLARE_complex(mode, taps)                                                   \
  uint64_t fir_avx_complex_##mode##_##taps(fir_filter_complex*, float*, const float*, uint64_t);
#define VORLIK_FIR_DECLARE(kind, mode, taps) VORLIK_FIR_DECLARE_##kind(mode, taps)
VORLIK_FIR_AVX_SHARED_KERNELS(VORLIK_FIR_DECLARE)
#undef VORLIK_FIR_DECLARE
#undef VORLIK_FIR_DECLARE_real
#undef VORLIK_FIR_DECLARE_complex
