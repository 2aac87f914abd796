// Window functions of the FIR designs.
#pragma once

#include <cstdint>

// Window kinds. Kind 0 is no window: the routine writes zeros for it.
enum fir_window_kind : uint32_t {
    fir_window_none = 0,
    fir_window_triangular = 1,
    fir_window_sine = 2,
    fir_window_hamming = 3,
    fir_window_blackman = 4,         // uses alpha
    fir_window_hann = 5,
    fir_window_lanczos = 6,
    fir_window_gaussian = 7,         // uses sigma
    fir_window_bartlett_hann = 8,
    fir_window_nuttall = 9,
    fir_window_blackman_harris = 10,
    fir_window_blackman_nuttall = 11,
    fir_window_flat_top = 12,
};

struct fir_window_params {
    double alpha = 0.16;  // Blackman
    double sigma = 0.4;   // Gaussian, relative to half the window length
};

// Output layouts of fir_window, for an n-point window w(0 .. n-1) and h = (n + 1) / 2.
enum fir_window_mode : uint32_t {
    fir_window_first_half = 0,     // out[j] = w(j), j < h; returns h
    fir_window_half_reversed = 1,  // out[j] = w(h - 1 - j), j < h (centre first); returns h
    fir_window_full = 2,           // all n values; returns n
};

// Writes window `kind` in the layout `mode` and returns the number of values written; 0 (and
// nothing written) for an unknown mode or kind, or for n below 2.
uint32_t fir_window(const fir_window_params& params, float* out, uint32_t n, uint32_t mode,
                    uint32_t kind);
