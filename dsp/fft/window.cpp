/*
 * Evaluates thirteen symmetric window functions in long double, and writes half or all of a window
 * as doubles in one of three placements.
 */
#include "fft/window.h"

#include <math.h>

namespace olkdsp {

namespace {

typedef long double Ext;
const Ext kPi = 3.141592653589793L;
const Ext kTwoPi = 6.283185307179586L;

// Value of window `type` at index n for length len (m = len - 1), in extended precision.
Ext WindowValue(uint32_t type, const WindowParams& p, uint32_t len, uint32_t n) {
  // m = len - 1 is the divisor, so x = 0 and x = m are the two end points of the window.
  const Ext m = Ext(len) - 1;
  const Ext x = Ext(n);
  // The first cosine term, shared by the cosine-sum windows.
  const Ext c1 = cosl(kTwoPi * x / m);
  switch (type) {
    case kWindowRectangular: return 1;
    // This peaks at x = m / 2 with value (2 / len)(len / 2) = 1.
    case kWindowTriangular: return (2.0L / len) * (len / 2.0L - fabsl(x - m / 2));
    case kWindowSine: return sinl(kPi * x / m);
    case kWindowHamming: return 0.54L - 0.46L * c1;
    case kWindowBlackman: {
      const Ext a = p.alpha;
      return (1 - a) / 2 - 0.5L * c1 + (a / 2) * cosl(2 * kTwoPi * x / m);
    }
    case kWindowHann: return 0.5L * (1 - c1);
    case kWindowLanczos: {
      const Ext t = 2 * x / m - 1;
      // At t == 0 the formula would be 0 / 0; the limit of sin(x)/x there is 1.
      return t == 0 ? 1 : sinl(kPi * t) / (kPi * t);
    }
    case kWindowGaussian: {
      const Ext b = m / 2;
      // sigma is relative to half the length: u = (x - b) / (b sigma).
      const Ext c = 1 / (b * Ext(p.sigma));
      const Ext u = c * (x - b);
      return expl(-(u * u) / 2);
    }
    case kWindowBartlettHann: return 0.62L - 0.48L * fabsl(x / m - 0.5L) - 0.38L * c1;
    case kWindowNuttall:
      return 0.355768L - 0.487396L * c1 + 0.144232L * cosl(2 * kTwoPi * x / m) -
             0.012604L * cosl(3 * kTwoPi * x / m);
    case kWindowBlackmanHarris:
      return 0.35875L - 0.48829L * c1 + 0.14128L * cosl(2 * kTwoPi * x / m) -
             0.01168L * cosl(3 * kTwoPi * x / m);
    case kWindowBlackmanNuttall:
      return 0.3635819L - 0.4891775L * c1 + 0.1365995L * cosl(2 * kTwoPi * x / m) -
             0.0106411L * cosl(3 * kTwoPi * x / m);
    case kWindowFlatTop:
      return 1 - 1.93L * c1 + 1.29L * cosl(2 * kTwoPi * x / m) -
             0.388L * cosl(3 * kTwoPi * x / m) + 0.032L * cosl(4 * kTwoPi * x / m);
    default: return 0;
  }
}

}  // namespace

void GenerateWindow(uint32_t type, double* out, const WindowParams& params, uint32_t n,
                    uint32_t placement) {
  if (n == 0 || type >= kWindowTypeCount) return;
  if (placement < kWindowFirstHalf || placement > kWindowFull) return;
  // half is n / 2 rounded up, so an odd length includes its centre; n = 1023 gives 512.
  const uint32_t half = (n + 1) / 2;
  for (uint32_t i = half; i-- > 0;) {
    const double v = double(WindowValue(type, params, n, i));
    switch (placement) {
      case kWindowFirstHalf: out[i] = v; break;
      // Reversed, so out[0] holds the value at index half - 1 and later entries move outward.
      case kWindowFirstHalfFromCentre: out[half - 1 - i] = v; break;
      default:
        out[i] = v;
        out[n - 1 - i] = v;
        break;
    }
  }
}

}  // namespace olkdsp
