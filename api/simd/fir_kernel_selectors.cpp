// Selectors of the SIMD kernel sets: the one decision on T, L and M that every set makes.
// Compiled for the baseline instruction set, so choosing a kernel never runs set-specific code.
#include <cstdio>

#include "simd/fir_kernel_sets.h"

// Class 0 stands for 0 taps and class 24 for 4; any class i between them stands for 100 - 4i, so
// class 1 gives 96 and class 23 gives 8.
unsigned fir_class_taps(int class_index) {
  return class_index == 0 ? 0u : class_index == 24 ? 4u : 100u - 4u * static_cast<unsigned>(class_index);
}

// snprintf truncates to size bytes. Class 0 is named "loop" instead of a tap count; set "sse",
// complex, mode 1, class 18 gives "fir_sse_complex_decimate_28".
void fir_kernel_name(char* buffer, unsigned size, const char* set, bool complex, int mode,
                     int class_index) {
  static const char* const modes[fir_mode_count] = {"resample", "decimate", "plain"};
  if (class_index == 0)
    std::snprintf(buffer, size, "fir_%s_%s_%s_loop", set, complex ? "complex" : "real", modes[mode]);
  else
    std::snprintf(buffer, size, "fir_%s_%s_%s_%u", set, complex ? "complex" : "real", modes[mode],
                  fir_class_taps(class_index));
}

namespace {

// mode_of and class_of map a filter to its grid row and column.
template <class Filter>
unsigned mode_of(const Filter* f) { return fir_mode(f->interp, f->decim); }
template <class Filter>
unsigned class_of(const Filter* f) { return fir_tap_class(f->taps_per_phase); }

}  // namespace

// Each selector indexes its own set's table with the same coordinates, so a filter gets the same
// cell in every set.
fir_kernel select_fir_kernel_sse(const fir_filter* f) {
  return fir_kernels_sse.real[mode_of(f)][class_of(f)];
}
fir_kernel_complex select_fir_kernel_complex_sse(const fir_filter_complex* f) {
  return fir_kernels_sse.complex[mode_of(f)][class_of(f)];
}
fir_kernel select_fir_kernel_avx(const fir_filter* f) {
  return fir_kernels_avx.real[mode_of(f)][class_of(f)];
}
fir_kernel_complex select_fir_kernel_complex_avx(const fir_filter_complex* f) {
  return fir_kernels_avx.complex[mode_of(f)][class_of(f)];
}
fir_kernel select_fir_kernel_avx_fma3(const fir_filter* f) {
  return fir_kernels_avx_fma3.real[mode_of(f)][class_of(f)];
}
fir_kernel_complex select_fir_kernel_complex_avx_fma3(const fir_filter_complex* f) {
  return fir_kernels_avx_fma3.complex[mode_of(f)][class_of(f)];
}
