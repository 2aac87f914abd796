// Colour arithmetic on COLORREF values (0x00BBGGRR) and small rectangle helpers. No Win32 call:
// the rectangle helpers take any type with left, top, right and bottom (RECT among them).
#pragma once

#include <cstdint>

// Colour channels move towards white (amount > 0) or black (amount <= 0) by amount/256 of the
// way; amount is taken as a signed 16-bit value. The top byte is kept.
uint32_t ShadeColour(uint32_t colour, int32_t amount);
// The same with a factor -1..1, rounded to nearest.
uint32_t ShadeColourByFactor(uint32_t colour, double factor);
// a + ((weight * (b - a)) >> 8) per channel; the top byte of a.
uint32_t MixColours(uint32_t a, uint32_t b, int32_t weight);
// a + round(factor * (b - a)) per channel; the top byte of a.
uint32_t MixColoursByFactor(uint32_t a, uint32_t b, double factor);
// Red and blue exchanged (COLORREF to DIB pixel order and back); the top byte cleared.
uint32_t SwapRedBlue(uint32_t colour);
// red + green + blue, 0..765.
uint32_t ColourBrightness(uint32_t colour);

inline uint32_t RgbColour(uint32_t red, uint32_t green, uint32_t blue) {
  return (red & 0xFF) | (green & 0xFF) << 8 | (blue & 0xFF) << 16;
}
inline uint32_t RedOf(uint32_t colour) { return colour & 0xFF; }
inline uint32_t GreenOf(uint32_t colour) { return (colour >> 8) & 0xFF; }
inline uint32_t BlueOf(uint32_t colour) { return (colour >> 16) & 0xFF; }

// Placement flags of AlignRectIn (and of text alignment).
enum : uint32_t {
  kAlignLeft = 0x01,
  kAlignRight = 0x02,
  kAlignCentre = 0x04,
  kAlignTop = 0x10,
  kAlignBottom = 0x20,
  kAlignMiddle = 0x40,
};

// Places a box of inner's size (its right and bottom hold width and height) inside outer: the
// position goes into inner's left and top; an axis without a flag gets 0.
template <class Rect>
void AlignRectIn(const Rect* outer, uint32_t flags, Rect* inner) {
  auto width = inner->right, height = inner->bottom;
  if (flags & kAlignLeft)
    inner->left = outer->left;
  else if (flags & kAlignRight)
    inner->left = outer->right - width;
  else if (flags & kAlignCentre)
    inner->left = outer->left + (outer->right - outer->left - width) / 2;
  else
    inner->left = 0;
  if (flags & kAlignTop)
    inner->top = outer->top;
  else if (flags & kAlignBottom)
    inner->top = outer->bottom - height;
  else if (flags & kAlignMiddle)
    inner->top = outer->top + (outer->bottom - outer->top - height) / 2;
  else
    inner->top = 0;
}

// Grows the rectangle by n on every side (shrinks for negative n).
template <class Rect>
void InflateRectBy(Rect* r, int n) {
  r->left -= n;
  r->top -= n;
  r->right += n;
  r->bottom += n;
}

template <class Rect>
void OffsetRectBy(Rect* r, int dx, int dy) {
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
}
