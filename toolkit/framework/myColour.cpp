/*
 * Channel arithmetic on COLORREF values. The shade and mix functions run a per-channel lambda
 * through PerChannel, which clamps each of the three results to 0..255 and copies the top byte
 * from the first colour.
 */
#include "framework/myColour.h"

#include <cmath>

namespace {
// Applies f to the three colour channels; the top byte comes from keep. Amounts beyond the
// documented ranges saturate rather than wrap into nonsense colours.
template <class F>
uint32_t PerChannel(uint32_t colour, uint32_t keep, F f) {
  uint32_t out = keep & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    int32_t c = f(int32_t((colour >> shift) & 0xFF), shift);
    c = c < 0 ? 0 : c > 255 ? 255 : c;
    out |= uint32_t(c) << shift;
  }
  return out;
}

int32_t Channel(uint32_t colour, int shift) { return int32_t((colour >> shift) & 0xFF); }

int32_t RoundToInt(double v) { return int32_t(std::lround(v)); }
}  // namespace

uint32_t ShadeColour(uint32_t colour, int32_t amount) {
  // Only the low 16 bits count, sign-extended. Amount 128 takes a channel of 100 to 100 + (128*155
  // >> 8) = 177, and -128 takes it to 100 - (128*100 >> 8) = 50.
  const int32_t a = int16_t(uint16_t(amount));
  return PerChannel(colour, colour, [a](int32_t c, int) {
    return a > 0 ? c + ((a * (255 - c)) >> 8) : c - ((-a * c) >> 8);
  });
}

uint32_t ShadeColourByFactor(uint32_t colour, double factor) {
  return PerChannel(colour, colour, [factor](int32_t c, int) {
    return factor > 0 ? c + RoundToInt(factor * (255 - c)) : c + RoundToInt(factor * c);
  });
}

uint32_t MixColours(uint32_t a, uint32_t b, int32_t weight) {
  return PerChannel(a, a, [b, weight](int32_t c, int shift) {
    // Weight 256 gives b and 0 gives a. For a channel of 0, b's channel 200 and weight 64: 0 +
    // (64*200 >> 8) = 50.
    return c + ((weight * (Channel(b, shift) - c)) >> 8);
  });
}

uint32_t MixColoursByFactor(uint32_t a, uint32_t b, double factor) {
  return PerChannel(a, a, [b, factor](int32_t c, int shift) {
    return c + RoundToInt(factor * (Channel(b, shift) - c));
  });
}

uint32_t SwapRedBlue(uint32_t colour) {
  return (colour & 0xFF) << 16 | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
}

uint32_t ColourBrightness(uint32_t colour) {
  return (colour & 0xFF) + ((colour >> 8) & 0xFF) + ((colour >> 16) & 0xFF);
}
