// The drawing functions every widget uses: the frame painter with its fourteen frame kinds,
// text with a shadow, small glyphs, colour fills and fonts. Colour arithmetic and rectangle
// helpers are in myColour.h.
#pragma once

#include <windows.h>

#include <cstdint>

#include "framework/myColour.h"

class TmyObject;

// Frame kinds of style value 5.
enum TmyFrameKind : int {
  kFrameNone = 0,
  kFrameFlat = 1,          // one light ring
  kFrameRound = 2,         // rounded rectangle, light then dark shifted by (1, 1)
  kFrameSunken = 3,        // sunken bevel, strongest inside
  kFrameRaised = 4,        // raised bevel, strongest outside
  kFrameThinSunken = 5,    // one sunken ring
  kFrameLine = 6,          // blank margin, then a line ring with blank corners
  kFrameLineShadow = 7,    // as kFrameLine with a black drop shadow
  kFrameShadow = 8,        // blank margin, black shadow along the inner area
  kFrameRidge = 9,         // raised bevel, then sunken bevel inside
  kFrameBlank = 10,        // rings in the outside colour
  kFrameFace = 11,         // rings in the face colour
  kFrameBox = 12,          // line box with a text-background column and a shadow
  kFrameLineShadowLeft = 13,  // as kFrameLineShadow without the margin on the left
  kFrameTextBack = 14,     // one line ring, then rings in the text background
  kFrameKindCount = 15,
};

// Draws the frame of the nine frame values (laid out like the style record) and shrinks the
// rectangle to the area inside it. outside: the colour around the control.
void PaintFrame(HDC dc, RECT* rect, const int32_t* values, COLORREF outside);

// Glyph kinds of DrawGlyph.
enum TmyGlyph : int {
  kGlyphDown = 1,
  kGlyphUp = 2,
  kGlyphLeft = 3,
  kGlyphRight = 4,
  kGlyphBar = 5,
  kGlyphCross = 6,
  kGlyphSquare = 8,
  kGlyphCircle = 9,
  kGlyphFastForward = 10,
  kGlyphFastBackward = 11,
  kGlyphPause = 12,
  kGlyphUpDown = 14,
  kGlyphNarrowRight = 15,
  kGlyphPolyRight = 16,
  kGlyphPolyLeft = 17,
  kGlyphPolyUp = 18,
  kGlyphPolyDown = 19,
};

// A small filled symbol in the square (x, y)..(x + size, y + size); kGlyphUpDown moves the origin.
void DrawGlyph(HDC dc, POINT* origin, int size, int kind, COLORREF colour);

// The shadow colour of a text: 0 when the style asks for no shadow (value 7), else the text
// background shaded by the explicit amount or, for 127, by -32 (text darker than its
// background) or -128.
bool TextShadowColour(const int32_t* values, COLORREF* shadow);

// Text measured, placed with the AlignRectIn flags inside rect and drawn without prefixes, tabs
// expanded, on a transparent background, with its shadow.
void DrawTextInRect(HDC dc, const RECT* rect, const char* text, HFONT font, uint32_t flags,
                    const int32_t* values);
// ExtTextOutW at (x, y) with its shadow at (+1, +1) and (+2, +2); clipped to clip when given.
void TextOutShadowed(HDC dc, int x, int y, const wchar_t* text, HFONT font,
                     const int32_t* values, const RECT* clip);

// FillRect / FillRgn with the DC brush set to the colour.
void FillRectColour(HDC dc, const RECT* rect, COLORREF colour);
void FillRgnColour(HDC dc, COLORREF colour, HRGN region);

HFONT MakeFont(int height, const char* face, bool bold, bool italic, bool underline,
               bool strikeOut, uint8_t pitchAndFamily, uint8_t charset, uint8_t quality);

// Debugging aid: one trace line with the label, the region's bounds and its rectangles.
void TraceRegion(const TmyObject* object, const char* label, HRGN region);
