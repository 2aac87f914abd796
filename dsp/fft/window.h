// The library's window generator: 13 symmetric window types shared by the FFT objects
// (analysis windows) and the FIR design (tap shaping).
#pragma once

#include <stdint.h>

namespace olkdsp {

enum WindowType : uint32_t {
  kWindowRectangular = 0,
  kWindowTriangular = 1,
  kWindowSine = 2,
  kWindowHamming = 3,
  kWindowBlackman = 4,
  kWindowHann = 5,
  kWindowLanczos = 6,
  kWindowGaussian = 7,
  kWindowBartlettHann = 8,
  kWindowNuttall = 9,
  kWindowBlackmanHarris = 10,
  kWindowBlackmanNuttall = 11,
  kWindowFlatTop = 12,
};
constexpr uint32_t kWindowTypeCount = 13;

struct WindowParams {
  double alpha = 0.16;  // Blackman (type 4)
  double sigma = 0.4;   // Gaussian width relative to half the length (type 7)
};

enum WindowPlacement : uint32_t {
  kWindowFirstHalf = 1,             // out[n] = f(n), n < L
  kWindowFirstHalfFromCentre = 2,   // out[j] = f(L - 1 - j), j < L
  kWindowFull = 3,                  // out[n] = f(n), n < N
};

// Writes the window (L = (n + 1) / 2 values for the half placements, n for the full one).
// Nothing is written for n = 0, an unknown type or an unknown placement.
void GenerateWindow(uint32_t type, double* out, const WindowParams& params, uint32_t n,
                    uint32_t placement);

}  // namespace olkdsp
