/*
 * Implements the drawing helpers declared in myDraw.h: colour fills, a frame painter, glyphs,
 * shadowed text, font creation and a region trace. Frames and most glyphs are built from
 * one-colour pixel runs (Painter), and each run goes through FillRectColour. PaintFrame reads the
 * frame width, kind, shade and colours from a style-ordered value array and derives the ring
 * colours. It then paints the chosen kind and shrinks the caller's rectangle in place to the area
 * inside the frame. The text functions select the given font, draw the shadow before the text, and
 * restore the DC's font, background mode and text colour afterwards.
 */
#include "framework/myDraw.h"

#include <cstdio>
#include <cstring>

#include "foundation/myObject.h"
#include "framework/myStyle.h"

// ---- Fills -------------------------------------------------------------------------------------

void FillRectColour(HDC dc, const RECT* rect, COLORREF colour) {
  // The DC_BRUSH stock brush paints in the DC brush colour, so no brush is created or deleted; the
  // previous colour is put back so callers see the DC unchanged.
  COLORREF previous = SetDCBrushColor(dc, colour);
  FillRect(dc, rect, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  SetDCBrushColor(dc, previous);
}

void FillRgnColour(HDC dc, COLORREF colour, HRGN region) {
  COLORREF previous = SetDCBrushColor(dc, colour);
  FillRgn(dc, region, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  SetDCBrushColor(dc, previous);
}

namespace {

// Pixel runs in one colour; every drawing below is made of them, so that what lands on the
// screen is exactly the pixels named (no pen end-point rules).
class Painter {
 public:
  explicit Painter(HDC dc) : dc_(dc) {}
  void Fill(int left, int top, int right, int bottom, COLORREF c) const {
    // Empty or inverted runs are dropped, so callers may pass zero-width counts such as w - 1
    // rings when w is 1.
    if (right <= left || bottom <= top) return;
    RECT r = {left, top, right, bottom};
    FillRectColour(dc_, &r, c);
  }
  // Columns x0..x1 - 1 of row y.
  void Row(int x0, int x1, int y, COLORREF c) const { Fill(x0, y, x1, y + 1, c); }
  // Rows y0..y1 - 1 of column x.
  void Column(int x, int y0, int y1, COLORREF c) const { Fill(x, y0, x + 1, y1, c); }
  // SetPixelV sets the pixel without returning the colour that was actually used.
  void Pixel(int x, int y, COLORREF c) const { SetPixelV(dc_, x, y, c); }

  // The one-pixel outline of r: the left column and top row (less their far ends) in tl, the
  // right column and bottom row in br; the top-right and bottom-left corners go to br.
  void Ring(const RECT& r, COLORREF tl, COLORREF br) const {
    // Example r = {0,0,4,3}: tl gets row 0 columns 0..2 and pixel (0,1); br gets column 3 rows
    // 0..2 and row 2 columns 0..2, so (3,0) and (0,2) are in br.
    if (r.right <= r.left || r.bottom <= r.top) return;
    Row(r.left, r.right - 1, r.top, tl);
    Column(r.left, r.top + 1, r.bottom - 1, tl);
    Column(r.right - 1, r.top, r.bottom, br);
    Row(r.left, r.right - 1, r.bottom - 1, br);
  }
  void Corners(const RECT& r, COLORREF c) const {
    // Overwrites the four corner pixels of a ring already drawn, which makes its corners look cut
    // off.
    Pixel(r.left, r.top, c);
    Pixel(r.right - 1, r.top, c);
    Pixel(r.left, r.bottom - 1, c);
    Pixel(r.right - 1, r.bottom - 1, c);
  }
  HDC dc() const { return dc_; }

 private:
  HDC dc_;
};

void Shrink(RECT* r, int n) {
  r->left += n;
  r->top += n;
  r->right -= n;
  r->bottom -= n;
}

// Rings of one colour, from the outside in; r shrinks by one per ring.
void Rings(const Painter& p, RECT* r, int count, COLORREF c) {
  // The shrink runs after each ring, so after count rings r is count pixels smaller on every side;
  // a count of 0 or less changes nothing.
  for (int i = 0; i < count; ++i, Shrink(r, 1)) p.Ring(*r, c, c);
}

struct FrameColours {
  COLORREF face, textBack, line, outside;
  double step;  // shading per ring
  COLORREF Light(double k) const { return ShadeColourByFactor(face, k); }
  COLORREF Dark(double k) const { return ShadeColourByFactor(face, -k); }
};

void SunkenBevel(const Painter& p, RECT* r, int w, const FrameColours& f) {
  // Ring i is shaded by i * step, so the outermost ring is weakest and the innermost strongest;
  // with w 3 and shade 255, step is 1/3 and the factors are 1/3, 2/3 and 1.
  for (int i = 1; i <= w; ++i, Shrink(r, 1)) p.Ring(*r, f.Dark(i * f.step), f.Light(i * f.step));
}

void RaisedBevel(const Painter& p, RECT* r, int w, const FrameColours& f) {
  for (int i = 1; i <= w; ++i, Shrink(r, 1)) {
    // The factor counts down, giving w * step on the outermost ring and step on the innermost.
    const double k = (w - i + 1) * f.step;
    p.Ring(*r, f.Light(k), f.Dark(k));
  }
}

// The line ring with blank corners (kinds 6, 7 and 13), and for 7 and 13 its black drop shadow
// over the margin on the right and bottom.
void LineRing(const Painter& p, const RECT& ring, int shadow, const RECT& outer,
              const FrameColours& f) {
  p.Ring(ring, f.line, f.line);
  p.Corners(ring, f.outside);
  // Shadow j is the ring's bottom row and right column moved by (j, j), so it lands on the margin
  // rings already painted in the outside colour.
  for (int j = 1; j <= shadow; ++j) {
    p.Row(ring.left + j, ring.right + j, ring.bottom - 1 + j, 0);
    p.Column(ring.right - 1 + j, ring.top + j, ring.bottom + j, 0);
  }
  // Resets the outer rectangle's bottom-right pixel to the outside colour, so the diagonal shadow
  // does not fill that last corner pixel.
  if (shadow > 0) p.Pixel(outer.right - 1, outer.bottom - 1, f.outside);
}

void RoundFrame(HDC dc, const RECT& r, int w, const FrameColours& f) {
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  // NULL_BRUSH leaves the interior unpainted; the light outline comes first, then the dark one
  // moved by (1, 1), with corner ellipses 2 * w across.
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  COLORREF oldColour = SetDCPenColor(dc, f.Light(f.step));
  RoundRect(dc, r.left, r.top, r.right - 1, r.bottom - 1, 2 * w, 2 * w);
  SetDCPenColor(dc, f.Dark(f.step));
  RoundRect(dc, r.left + 1, r.top + 1, r.right, r.bottom, 2 * w, 2 * w);
  SetDCPenColor(dc, oldColour);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
}

}  // namespace

void PaintFrame(HDC dc, RECT* rect, const int32_t* values, COLORREF outside) {
  const int w = values[kStyleFrameWidth];
  // Only the low byte of the kind value selects the frame, so any higher bits are ignored.
  const int kind = values[kStyleFrameKind] & 0xFF;
  // Nothing is drawn when the width is not positive or the rectangle is not wider and taller than
  // w; for example, left 0, right 10 and w 10 returns at once.
  if (w <= 0 || rect->left + w >= rect->right || rect->top + w >= rect->bottom) return;
  if (kind == kFrameNone || kind >= kFrameKindCount) return;

  FrameColours f;
  f.face = COLORREF(values[kStyleFace]);
  f.textBack = COLORREF(values[kStyleTextBack]);
  // Any line colour above 0xFFFFFF, such as -1, is taken as unset, and the text colour is used
  // instead.
  f.line = uint32_t(values[kStyleLineColour]) > 0xFFFFFF ? COLORREF(values[kStyleText])
                                                         : COLORREF(values[kStyleLineColour]);
  f.outside = outside;
  // Spreads the shade over the w rings, so the last ring reaches shade / 255; for shade 128 and w
  // 2 the factors are about 0.25 and 0.50.
  f.step = double(values[kStyleShade]) / (double(w) * 255.0);

  const Painter p(dc);
  const RECT outer = *rect;
  // r aliases the caller's rectangle, so each Shrink below changes the result that is handed back.
  RECT& r = *rect;
  switch (kind) {
    case kFrameFlat:
      p.Ring(r, f.Light(f.step), f.Light(f.step));
      Shrink(&r, 1);
      break;
    case kFrameRound:
      RoundFrame(dc, r, w, f);
      break;
    case kFrameSunken:
      SunkenBevel(p, &r, w, f);
      break;
    case kFrameRaised:
      RaisedBevel(p, &r, w, f);
      break;
    case kFrameThinSunken:
      p.Ring(r, f.Dark(f.step), f.Light(f.step));
      Shrink(&r, 1);
      break;
    case kFrameLine:
    case kFrameLineShadow:
      // The margin of w - 1 rings is blanked first, because kind 7's shadow is then drawn over it;
      // the line ring is the innermost of the w rings.
      Rings(p, &r, w - 1, outside);
      LineRing(p, r, kind == kFrameLineShadow ? w - 1 : 0, outer, f);
      Shrink(&r, 1);
      break;
    case kFrameShadow:
      // After w margin rings, r is the inner area, and the black shadow is drawn outward from its
      // bottom and right edges into the margin.
      Rings(p, &r, w, outside);
      for (int j = 1; j <= w; ++j) {
        p.Row(r.left + j, r.right + j, r.bottom - 1 + j, 0);
        p.Column(r.right - 1 + j, r.top + j, r.bottom + j, 0);
      }
      p.Pixel(outer.right - 1, outer.bottom - 1, outside);
      break;
    case kFrameRidge:
      // The bevels shrink r by w each, so the area left inside is 2 * w smaller on each side.
      RaisedBevel(p, &r, w, f);
      SunkenBevel(p, &r, w, f);
      break;
    case kFrameBlank:
      Rings(p, &r, w, outside);
      break;
    case kFrameFace:
      Rings(p, &r, w, f.face);
      break;
    case kFrameBox: {
      // Example w 3, outer {0,0,20,10}: r becomes {3,3,17,7}, and the box runs from column 2 to
      // column 18 and from row 2 to row 7; column 17 is filled with the text background, shadow
      // rows 8 and 9, column 19.
      Rings(p, &r, w, outside);
      // The box: top row, left column and bottom row inside the margin, its right column two
      // pixels from the outer right; three corners left out, the bottom-right one black.
      const int top = outer.top + w - 1, left = outer.left + w - 1;
      const int bottom = outer.bottom - w, right = outer.right - 2;
      p.Row(left + 1, right, top, f.line);
      p.Row(left + 1, right, bottom, f.line);
      p.Column(left, top + 1, bottom, f.line);
      p.Column(right, top + 1, bottom, f.line);
      p.Pixel(right, bottom, 0);
      p.Fill(r.right, r.top, right, r.bottom, f.textBack);
      for (int j = 1; j <= w - 1; ++j) p.Row(left + j, right, bottom + j, 0);
      p.Column(outer.right - 1, outer.top + w + 1, outer.bottom - 1, 0);
      p.Pixel(outer.right - 1, outer.bottom - 1, outside);
      break;
    }
    case kFrameLineShadowLeft: {
      // As the line frame with shadow, but the margin is on the top, right and bottom only.
      p.Fill(outer.left, outer.top, outer.right, outer.top + w - 1, outside);
      p.Fill(outer.left, outer.bottom - w + 1, outer.right, outer.bottom, outside);
      p.Fill(outer.right - w + 1, outer.top, outer.right, outer.bottom, outside);
      const RECT ring = {outer.left, outer.top + w - 1, outer.right - w + 1, outer.bottom - w + 1};
      LineRing(p, ring, w - 1, outer, f);
      // The area inside the frame is the ring less one pixel on each side.
      r = {ring.left + 1, ring.top + 1, ring.right - 1, ring.bottom - 1};
      break;
    }
    case kFrameTextBack:
      p.Ring(r, f.line, f.line);
      Shrink(&r, 1);
      Rings(p, &r, w - 1, f.textBack);
      // The line ring's corners are blanked only after the inner rings, using r grown back by one
      // to find them.
      p.Corners({r.left - 1, r.top - 1, r.right + 1, r.bottom + 1}, outside);
      break;
  }
}

// ---- Glyphs ------------------------------------------------------------------------------------

namespace {
// Triangles as pixel runs. A run k of `length` runs is [from + k * num / den, to - k * num / den).
void RowsTriangle(const Painter& p, int x, int y, int rows, int width, bool flipY, int num,
                  int den, COLORREF c) {
  for (int j = 0; j < rows; ++j) {
    // Row j is inset by j * num / den at both ends; with a of 5 and ratio 1/2 the widths are 5, 5,
    // 3, 3, 1; flipY draws those rows from the bottom up.
    const int inset = j * num / den;
    const int row = flipY ? y + rows - 1 - j : y + j;
    p.Row(x + inset, x + width - inset, row, c);
  }
}
void ColumnsTriangle(const Painter& p, int x, int y, int columns, int height, bool flipX, int num,
                     int den, COLORREF c) {
  for (int j = 0; j < columns; ++j) {
    const int inset = j * num / den;
    const int column = flipX ? x + columns - 1 - j : x + j;
    p.Column(column, y + inset, y + height - inset, c);
  }
}
}  // namespace

void DrawGlyph(HDC dc, POINT* origin, int a, int kind, COLORREF colour) {
  // A size of 0 or less draws nothing; half rounds down, so an odd a leaves one pixel unused by
  // the double glyphs.
  if (a <= 0) return;
  const Painter p(dc);
  int x = origin->x, y = origin->y;
  const int half = a / 2;
  switch (kind) {
    case kGlyphDown:
      RowsTriangle(p, x, y, a, a, false, 1, 2, colour);
      break;
    case kGlyphUp:
      RowsTriangle(p, x, y, a, a, true, 1, 2, colour);
      break;
    case kGlyphLeft:  // base on the right
      ColumnsTriangle(p, x, y, a, a, true, 1, 2, colour);
      break;
    case kGlyphRight:
      ColumnsTriangle(p, x, y, a, a, false, 1, 2, colour);
      break;
    case kGlyphBar:
      p.Fill(x, y, x + a, y + a / 3, colour);
      break;
    case kGlyphCross:
      for (int i = 0; i < a; ++i) {
        p.Pixel(x + i, y + i, colour);
        p.Pixel(x + a - 1 - i, y + i, colour);
      }
      break;
    case kGlyphSquare:
      p.Fill(x, y, x + a, y + a, colour);
      break;
    case kGlyphCircle: {
      // The diameter is rounded down to even, so odd sizes draw a circle one pixel smaller.
      const int d = a & ~1;
      HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
      HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
      COLORREF oldPenColour = SetDCPenColor(dc, colour);
      COLORREF oldBrushColour = SetDCBrushColor(dc, colour);
      Ellipse(dc, x, y, x + d, y + d);
      SetDCPenColor(dc, oldPenColour);
      SetDCBrushColor(dc, oldBrushColour);
      SelectObject(dc, oldBrush);
      SelectObject(dc, oldPen);
      break;
    }
    case kGlyphFastForward:
      // With ratio 1/1 each column loses one pixel at both ends, so each half-width triangle
      // tapers by two pixels per column.
      ColumnsTriangle(p, x, y, half, a, false, 1, 1, colour);
      ColumnsTriangle(p, x + half, y, half, a, false, 1, 1, colour);
      break;
    case kGlyphFastBackward:
      ColumnsTriangle(p, x, y, half, a, true, 1, 1, colour);
      ColumnsTriangle(p, x + half, y, half, a, true, 1, 1, colour);
      break;
    case kGlyphPause: {
      // For a of 9 the bars are 4 wide, at columns 0..3 and 5..8, leaving one blank column between
      // them.
      const int bar = a / 3 + 1;
      p.Fill(x, y, x + bar, y + a, colour);
      p.Fill(x + a - bar, y, x + a, y + a, colour);
      break;
    }
    case kGlyphUpDown:
      // The shift is written back through origin, so the caller sees where the glyph was drawn.
      origin->x += a / 4;
      x = origin->x;
      RowsTriangle(p, x, y, half, half, true, 1, 2, colour);
      RowsTriangle(p, x, y + half, half, half, false, 1, 2, colour);
      break;
    case kGlyphNarrowRight:
      ColumnsTriangle(p, x + a / 4, y, half, a, false, 1, 1, colour);
      break;
    case kGlyphPolyRight:
    case kGlyphPolyLeft:
    case kGlyphPolyUp:
    case kGlyphPolyDown: {
      // The base is made odd so the 1/1 taper ends in a single pixel; for a of 8: base 7, height
      // 4, widths 7, 5, 3, 1, offsets along 2 and across 0.
      const int base = (a & 1) ? a : a - 1;
      const int height = base / 2 + 1;
      const int along = (a - height) / 2, across = (a - base) / 2;
      if (kind == kGlyphPolyRight || kind == kGlyphPolyLeft)
        ColumnsTriangle(p, x + along, y + across, height, base, kind == kGlyphPolyLeft, 1, 1,
                        colour);
      else
        RowsTriangle(p, x + across, y + along, height, base, kind == kGlyphPolyUp, 1, 1, colour);
      break;
    }
    default:
      break;
  }
}

// ---- Text --------------------------------------------------------------------------------------

bool TextShadowColour(const int32_t* values, COLORREF* shadow) {
  // The low byte is read as signed, -128..127; 0 means no shadow, and the auto value picks -32
  // when the text is darker than its background, else -128.
  const int amount = int8_t(uint8_t(values[kStyleTextShadow]));
  if (amount == 0) return false;
  const COLORREF text = COLORREF(values[kStyleText]);
  const COLORREF back = COLORREF(values[kStyleTextBack]);
  int shade = amount;
  if (amount == kTextShadowAuto) shade = ColourBrightness(text) < ColourBrightness(back) ? -32 : -128;
  *shadow = ShadeColour(back, shade);
  return true;
}

void DrawTextInRect(HDC dc, const RECT* rect, const char* text, HFONT font, uint32_t flags,
                    const int32_t* values) {
  HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
  const int length = int(strlen(text));

  RECT size = {0, 0, 0, 0};
  // DT_CALCRECT only measures the text; placed starts at (0,0) so its right and bottom hold the
  // width and height for AlignRectIn.
  DrawTextA(dc, text, length, &size, DT_NOPREFIX | DT_CALCRECT | DT_EXPANDTABS);
  RECT placed = {0, 0, size.right - size.left, size.bottom - size.top};
  AlignRectIn(rect, flags, &placed);

  UINT format = DT_NOPREFIX | DT_EXPANDTABS | DT_END_ELLIPSIS | DT_NOCLIP;
  if (flags & kAlignBottom)
    format |= DT_BOTTOM;
  else if (flags & kAlignMiddle)
    format |= DT_VCENTER;
  if (flags & kAlignRight)
    format |= DT_RIGHT;
  else if (flags & kAlignCentre)
    format |= DT_CENTER;

  // The box is the placed origin plus the measured size, cut to the rectangle horizontally only,
  // so DT_END_ELLIPSIS shortens text that is too wide while the height is not cut.
  RECT box = {placed.left, placed.top, placed.left + placed.right, placed.top + placed.bottom};
  if (box.right > rect->right) box.right = rect->right;
  if (box.left < rect->left) box.left = rect->left;

  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldColour = GetTextColor(dc);
  COLORREF shadow;
  if (TextShadowColour(values, &shadow)) {
    SetTextColor(dc, shadow);
    // Both shadow copies are drawn before the text, so the text ends up on top of them.
    for (int d = 1; d <= 2; ++d) {
      RECT moved = {box.left + d, box.top + d, box.right + d, box.bottom + d};
      DrawTextA(dc, text, length, &moved, format);
    }
  }
  SetTextColor(dc, COLORREF(values[kStyleText]));
  DrawTextA(dc, text, length, &box, format);
  SetTextColor(dc, oldColour);
  SetBkMode(dc, oldMode);
  if (oldFont) SelectObject(dc, oldFont);
}

void TextOutShadowed(HDC dc, int x, int y, const wchar_t* text, HFONT font,
                     const int32_t* values, const RECT* clip) {
  HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldColour = GetTextColor(dc);

  // With a clip rectangle a space is appended, so that the clipped run ends on blank pixels.
  const size_t n = wcslen(text);
  // Two extra slots hold the optional trailing space and the terminator.
  wchar_t* line = new wchar_t[n + 2];
  memcpy(line, text, n * sizeof(wchar_t));
  UINT length = UINT(n);
  if (clip) line[length++] = L' ';
  line[length] = 0;
  const UINT options = clip ? ETO_CLIPPED : 0;

  COLORREF shadow;
  if (TextShadowColour(values, &shadow)) {
    SetTextColor(dc, shadow);
    ExtTextOutW(dc, x + 1, y + 1, options, clip, line, length, nullptr);
    ExtTextOutW(dc, x + 2, y + 2, options, clip, line, length, nullptr);
  }
  SetTextColor(dc, COLORREF(values[kStyleText]));
  ExtTextOutW(dc, x, y, options, clip, line, length, nullptr);
  delete[] line;

  SetTextColor(dc, oldColour);
  SetBkMode(dc, oldMode);
  if (oldFont) SelectObject(dc, oldFont);
}

HFONT MakeFont(int height, const char* face, bool bold, bool italic, bool underline,
               bool strikeOut, uint8_t pitchAndFamily, uint8_t charset, uint8_t quality) {
  // A width of 0 lets the font mapper choose the width; the caller owns the returned font and
  // releases it with DeleteObject.
  return CreateFontA(height, 0, 0, 0, bold ? FW_BOLD : FW_DONTCARE, italic, underline, strikeOut,
                     charset, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, quality, pitchAndFamily,
                     face);
}

// ---- Region trace ------------------------------------------------------------------------------

void TraceRegion(const TmyObject* object, const char* label, HRGN region) {
  alignas(RGNDATA) uint8_t buffer[4096];
  auto* data = reinterpret_cast<RGNDATA*>(buffer);
  // A return of 0, whether GetRegionData failed or the 4096-byte buffer was too small, is traced
  // the same way as a region with no rectangles.
  DWORD got = GetRegionData(region, sizeof(buffer), data);
  if (!got || data->rdh.nCount == 0) {
    Trace(object, 0, "%s: empty region", label);
    return;
  }
  char line[1000];
  const RECT& b = data->rdh.rcBound;
  int used = snprintf(line, sizeof line, "%s: (%ld,%ld,%ld,%ld)", label, long(b.left),
                      long(b.top), long(b.right), long(b.bottom));
  // A single rectangle is the same as the bounds, so the list is added only when there are
  // several.
  if (data->rdh.nCount > 1) {
    const RECT* rects = reinterpret_cast<const RECT*>(data->Buffer);
    // The loop stops once snprintf reports truncation, because used then reaches the buffer size.
    for (DWORD i = 0; i < data->rdh.nCount && used > 0 && size_t(used) < sizeof line; ++i)
      used += snprintf(line + used, sizeof line - size_t(used), " [%ld,%ld,%ld,%ld]",
                       long(rects[i].left), long(rects[i].top), long(rects[i].right),
                       long(rects[i].bottom));
  }
  Trace(object, 0, "%s", line);
}
