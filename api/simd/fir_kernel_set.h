// Chooses the FIR kernel set for this processor.
#pragma once

#include <cstdint>

#include "dsp/fir_filter.h"

struct fir_selector_pair {
    fir_selector real;
    fir_selector_complex complex;
};

// The set for a cpu_features byte: AVX and FMA3 -> AVX+FMA3; else AVX -> AVX; else SSE -> SSE;
// else the portable set. MMX, SSE2, SSE3, SSSE3 and AVX2 are not consulted.
fir_selector_pair fir_kernel_set_for(uint8_t features);

// Fills active_fir_selector and active_fir_selector_complex from cpu_features, once, after
// cpu_features is known and before any filter exists; later calls change nothing. Cannot fail.
void select_fir_kernel_set();
