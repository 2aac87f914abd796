// TmyScope drawing: the grid step rule, the plot layout with grid and axis texts (background
// bitmap), label bands, and the paint that rebuilds the graph bitmap only when it is invalid.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/myFormat.h"
#include "foundation/myProfiler.h"
#include "framework/myColour.h"
#include "framework/myDraw.h"
#include "scopes/myScope.h"

namespace {

// Measures ANSI text in the font currently selected into dc, so callers select the scope font
// before they measure.
SIZE TextSize(HDC dc, const char* text) {
  SIZE s = {0, 0};
  GetTextExtentPoint32A(dc, text, int(strlen(text)), &s);
  return s;
}

void Line(HDC dc, int x1, int y1, int x2, int y2) {
  MoveToEx(dc, x1, y1, nullptr);
  LineTo(dc, x2, y2);
}

void Text(HDC dc, int x, int y, const TmyString& text) { TextOutA(dc, x, y, text.CStr(), int(text.Length())); }

// Counts the decimal zeros at the end of v, e.g. 25000 gives 3; 0 returns 0 at once because the
// loop would never end on it.
int TrailingZeros(int64_t v) {
  int n = 0;
  if (v == 0) return 0;
  while (v % 10 == 0) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

// Picks a unit prefix from the larger of |first| and last: above 10^9 G, above 10^6 M, above 10^3
// k, else none. Decimals are the prefix's digit count minus the step's trailing zeros, which is
// enough to show the step. Example: 0 .. 30000000 with step 500000 gives M, divisor 1000000 and
// decimals 6 - 5 = 1, so 2500000 prints as 2.5 M followed by the unit.
TmyScopeAxisFormat TmyScopeAxisFormat::For(int64_t first, int64_t last, int64_t step, const TmyString& unit) {
  TmyScopeAxisFormat f;
  int64_t magnitude = std::llabs(first) > last ? std::llabs(first) : last;
  const char* prefix = " ";
  int digits = 0;
  if (magnitude > 1000000000) {
    prefix = " G", f.divisor = 1000000000, digits = 9;
  } else if (magnitude > 1000000) {
    prefix = " M", f.divisor = 1000000, digits = 6;
  } else if (magnitude > 1000) {
    prefix = " k", f.divisor = 1000, digits = 3;
  }
  f.suffix = TmyString(prefix) + unit;
  f.decimals = step < f.divisor ? digits - TrailingZeros(step) : 0;
  // With no prefix the digit count is 0, so the subtraction can go negative and is held at 0 here.
  if (f.decimals < 0) f.decimals = 0;
  return f;
}

// Scales by the divisor chosen in For, passes decimals as both digit counts, then appends the
// prefix and unit.
TmyString TmyScopeAxisFormat::Text(int64_t value) const {
  return FloatToString(double(value) / double(divisor), uint32_t(decimals), uint32_t(decimals)) + suffix;
}

// Fits n = pixels / minimum cells into the length, takes q = range / n per cell and the largest
// power of ten not above q + 1. Without rounding it rounds q up to a multiple of that power; with
// rounding it walks the power through 2x, 5x and 10x until it reaches q. Example: 600 pixels,
// minimum 100, range 30000000 give n 6, q 5000000 and power 1000000; rounding then gives 2000000
// and then 5000000.
int64_t TmyScope::GetStep(uint32_t pixels, int64_t range, uint32_t minimum, int rounding) {
  uint32_t n = minimum ? pixels / minimum : pixels;
  // Fewer pixels than the minimum still give one cell, so the division below never divides by 0.
  if (n == 0) n = 1;
  int64_t q = range / int64_t(n);
  int64_t step = int64_t(std::pow(10.0, std::floor(std::log10(double(q + 1)))));
  // A q + 1 of 0 gives pow(10, -infinity) = 0. The zero is reported to the debugger and returned,
  // and both callers here replace a step at or below 0 by 1.
  if (step == 0) {
    char text[64];
    snprintf(text, sizeof text, "%s GetStep, step is zero\r\n", ClassText());
    OutputDebugStringA(text);
    return step;
  }
  if (!rounding) return ((q + step - 1) / step) * step;
  // Turn 0 doubles, turn 1 halves and then multiplies by 5, and turn 2 doubles again. The step
  // thus goes 1, 2, 5, 10 times the power and stops at the first value not below q.
  for (int turn = 0; turn < 3 && step < q; ++turn) step = turn == 1 ? (step / 2) * 5 : 2 * step;
  return step;
}

// Sets the plot origin x0_, y0_ and the size W_, H_ inside the background bitmap from the text
// sizes of the range ends. It writes the y-text line height to yTextLine and returns the room one
// unscaled x label needs. Width and height never drop below 2 pixels.
int TmyScope::LayOutPlot(HDC dc, int m, int* yTextLine) {
  SIZE a = TextSize(dc, IntToString(xMin_, 0, 0).CStr());
  SIZE b = TextSize(dc, IntToString(xMax_, 0, 0).CStr());
  // The top line holds the cursor read-out when the cursor is shown.
  y0_ = cursorShown_ ? b.cy + m : a.cy / 2;
  // The strip under the plot holds the x texts below their ticks of length m.
  int bottomStrip = b.cy + m;
  int spacing = int((a.cx > b.cx ? a.cx : b.cx) + TextSize(dc, unit_.CStr()).cx);
  SIZE ya = TextSize(dc, IntToString(yMin_, 0, 0).CStr());
  SIZE yb = TextSize(dc, IntToString(yMax_, 0, 0).CStr());
  // The left margin fits the wider y-end text plus a tick, but is no narrower than minLeft_.
  x0_ = int32_t((ya.cx > yb.cx ? ya.cx : yb.cx) + m);
  if (x0_ < minLeft_) x0_ = minLeft_;
  *yTextLine = int((ya.cy > yb.cy ? ya.cy : yb.cy) + 1);
  int w = background_->GetWidth() - x0_;
  if (w < 2) w = 2;
  if (rightAxis_) {
    // A right axis takes the left margin plus one pixel, or minRight_ if that is larger.
    w -= x0_ + 1 > minRight_ ? x0_ + 1 : minRight_;
    if (w < 2) w = 2;
  }
  int h = background_->GetHeight() - bottomStrip - y0_;
  if (h < 2) h = 2;
  W_ = uint32_t(w);
  H_ = uint32_t(h);
  return spacing;
}

// The x grid starts from room for the widest plain value and tightens to the width the scaled
// texts really take.
TmyScope::XGrid TmyScope::ChooseXGrid(HDC dc, int spacing) {
  // The spacing is doubled so that labels get a gap at least their own width.
  XGrid grid;
  spacing *= 2;
  // Runs up to 8 rounds. Each round picks a step for the current spacing, finds the grid values
  // and measures the last label in its scaled form. A label of half the spacing or more, or one
  // that measures 0, ends the search; otherwise the spacing shrinks to twice that width and the
  // step is picked again.
  for (int round = 0; round < 8; ++round) {
    grid.step = GetStep(W_, xMax_ - xMin_, uint32_t(spacing > 0 ? spacing : 1), stepRounding_);
    if (grid.step <= 0) grid.step = 1;
    // Division truncates toward zero, so for a positive xMin_ this lands at or below it and one
    // step is added when below. E.g. xMin_ 1250000 with step 500000 gives 1000000 and then
    // 1500000.
    grid.first = (xMin_ / grid.step) * grid.step;
    if (grid.first < xMin_) grid.first += grid.step;
    grid.last = (xMax_ / grid.step) * grid.step;
    grid.format = TmyScopeAxisFormat::For(grid.first, grid.last, grid.step, unit_);
    SIZE lastText = TextSize(dc, grid.format.Text(grid.last).CStr());
    if (2 * lastText.cx >= spacing || lastText.cx == 0) break;
    spacing = int(2 * lastText.cx);
  }
  return grid;
}

// Each grid value gets a grid-pen line through the plot and a tick in the DC pen under it. Its
// label is centred under the tick but pushed inside x0_ .. the plot's right edge.
void TmyScope::DrawXGrid(HDC dc, HPEN gridPen, int m, const XGrid& grid) {
  const int32_t plotBottom = y0_ + int32_t(H_), plotRight = x0_ + int32_t(W_);
  for (int64_t x = grid.first; x <= grid.last; x += grid.step) {
    int32_t px = XToPixel(x);
    SelectObject(dc, gridPen);
    Line(dc, px, y0_, px, plotBottom);
    SelectObject(dc, GetStockObject(DC_PEN));
    Line(dc, px, plotBottom, px, plotBottom + m);
    TmyString text = grid.format.Text(x);
    SIZE s = TextSize(dc, text.CStr());
    int tx = px - s.cx / 2;
    if (tx > plotRight - s.cx) tx = plotRight - s.cx;
    if (tx < x0_) tx = x0_;
    Text(dc, tx, plotBottom + m, text);
    // Stops before x += step could pass INT64_MAX when grid.last lies near the top of the range.
    if (x > INT64_MAX - grid.step) break;
  }
}

// The y step gives each cell at least 1.5 text lines. Values run one step past yMax_, and any
// whose pixel lies above y0_ is skipped. Labels sit right-aligned left of the tick and vertically
// centred, and they repeat on the right when rightAxis_ is set.
void TmyScope::DrawYGrid(HDC dc, HPEN gridPen, int m, int yTextLine) {
  const int32_t plotRight = x0_ + int32_t(W_);
  int64_t step = GetStep(H_, int64_t(yMax_) - yMin_, uint32_t(1.5 * yTextLine), stepRounding_);
  if (step <= 0) step = 1;
  int64_t first = (yMin_ / step) * step;
  if (first < yMin_) first += step;
  for (int64_t y = first; y <= int64_t(yMax_) + step; y += step) {
    int32_t py = YToPixel(int32_t(y));
    if (py < y0_) continue;
    SelectObject(dc, gridPen);
    Line(dc, plotRight, py, x0_, py);
    SelectObject(dc, GetStockObject(DC_PEN));
    Line(dc, x0_, py, x0_ - m, py);
    TmyString text = IntToString(y, 0, 0);
    SIZE s = TextSize(dc, text.CStr());
    Text(dc, x0_ - m - s.cx, py - s.cy / 2, text);
    if (rightAxis_) {
      Line(dc, plotRight, py, plotRight + m, py);
      Text(dc, plotRight + m + 1, py - s.cy / 2, text);
    }
  }
}

void TmyScope::DrawGrid() {
  // The flag is set before the early returns, so an empty x range or a missing bitmap still counts
  // as drawn. WMPaint does not call this again until the flag is cleared.
  backgroundValid_ = 1;
  if (xMin_ >= xMax_ || !background_) return;
  HDC dc = background_->GetDC();
  if (!dc) return;
  int saved = SaveDC(dc);
  bool enabled = IsEnabled() != 0;
  COLORREF lineColour = enabled ? gridColour_ : GetDisabledTextColour();
  SelectObject(dc, GetFont());
  SetTextColor(dc, enabled ? GetTextColour() : GetDisabledTextColour());
  SetBkMode(dc, TRANSPARENT);
  SetBkColor(dc, GetTextBackColour());
  HPEN gridPen = CreatePen(solidGrid_ ? PS_SOLID : PS_DOT, 0, lineColour);
  // Tick length and text gap.
  int m = GetTextHeight() / 4;
  TEXTMETRICA tm;
  if (m == 0 && GetTextMetricsA(dc, &tm)) m = tm.tmHeight / 4;

  int yTextLine;
  // Layout runs first because the fill, the label bands and the grid below all read x0_, y0_, W_
  // and H_.
  XGrid grid = ChooseXGrid(dc, LayOutPlot(dc, m, &yTextLine));
  RECT all = {0, 0, background_->GetWidth(), background_->GetHeight()};
  FillRectColour(dc, &all, GetTextBackColour());
  if (enabled) {
    // Unselected bands go first and the selected one last, so it lies over any band it overlaps.
    // Grid lines are then drawn over all bands.
    for (uint32_t i = 0; i < kLabelCount; ++i)
      if (i != selectedLabel_) DrawLabelBand(i);
    if (selectedLabel_ < kLabelCount) DrawLabelBand(selectedLabel_);
  }
  SelectObject(dc, GetStockObject(DC_PEN));
  SetDCPenColor(dc, lineColour);
  DrawXGrid(dc, gridPen, m, grid);
  DrawYGrid(dc, gridPen, m, yTextLine);
  const int32_t plotBottom = y0_ + int32_t(H_);
  Line(dc, x0_, y0_, x0_, plotBottom);
  Line(dc, x0_, plotBottom, x0_ + int32_t(W_), plotBottom);
  // RestoreDC deselects gridPen before it is deleted, since GDI does not delete a pen that is
  // still selected into a DC.
  RestoreDC(dc, saved);
  DeleteObject(gridPen);
  Invalidate();
}

// Fills the label's band on the background bitmap. L is the pixel of x - width / 2, C the pixel of
// x, and R is L mirrored about C, e.g. L 90 and C 100 give R 110. A band cut by the plot's left
// edge keeps at least 2 pixels when its centre is in range. A band wholly left of the edge draws
// nothing, and a zero-width band is widened to C - 1 .. C + 1.
void TmyScope::DrawLabelBand(uint32_t index) {
  if (index >= kLabelCount || !background_) return;
  const TmyScopeLabel& l = labels_[index];
  if (!l.enabled) return;
  int32_t L = XToPixel(l.x - l.width / 2), C = XToPixel(l.x);
  int32_t R = 2 * C - L;
  if (L < x0_) L = x0_;
  if (C < L) C = L;
  if (R < C) R = C;
  if (R == x0_ && l.x >= xMin_) {
    C = L + 1;
    R = L + 2;
  }
  if (R == x0_) return;
  if (L == R) {
    L = C - 1;
    R = C + 1;
  }
  HDC dc = background_->GetDC();
  COLORREF back = GetTextBackColour();
  // A colour of COLORREF(-1) means the shaded background, more strongly shaded for the selected
  // label. Halves in the plain background colour are not filled.
  COLORREF shaded = ShadeColour(back, index == selectedLabel_ ? 128 : 32);
  COLORREF left = l.leftColour == COLORREF(-1) ? shaded : l.leftColour;
  COLORREF right = l.rightColour == COLORREF(-1) ? shaded : l.rightColour;
  int32_t top = y0_, bottom = y0_ + int32_t(H_);
  if (left == right) {
    RECT r = {L, top, R + 1, bottom};
    FillRectColour(dc, &r, left);
  } else {
    RECT lr = {L, top, C, bottom}, rr = {C, top, R + 1, bottom};
    if (left != back) FillRectColour(dc, &lr, left);
    if (right != back) FillRectColour(dc, &rr, right);
  }
  // Drag-centre labels also get a centre line in the text colour, and the pen and its colour are
  // put back afterwards.
  if (l.flags & kLabelDragCentre) {
    HGDIOBJ old = SelectObject(dc, GetStockObject(DC_PEN));
    COLORREF previous = SetDCPenColor(dc, GetTextColour());
    Line(dc, C, top, C, bottom);
    SetDCPenColor(dc, previous);
    SelectObject(dc, old);
  }
}

void TmyScope::DrawTraces(HDC dc) {
  SelectObject(dc, GetStockObject(DC_PEN));
  // Runs from the last trace to the first, so trace 0 is drawn on top. The lock is held per trace
  // while its points are read, and pointCount / 2 is the number of polylines, one per pair of
  // points.
  for (uint32_t i = traces_.Count(); i-- > 0;) {
    TmyScopeLock hold(&lock_);
    TmyScopeTrace* t = traces_[i];
    SetDCPenColor(dc, t->colour);
    if (t->pointCount >= 2) PolyPolyline(dc, t->points, t->counts, t->pointCount / 2);
  }
}

// Frequency text with the opening bracket; DrawCursorReadout appends the level and the closing
// part.
TmyString TmyScope::CursorText() { return FrequencyToString(cursorX_, false, -1) + " ["; }

void TmyScope::DrawCursorReadout(HDC dc) {
  int32_t px = XToPixel(cursorX_);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DC_PEN));
  SetDCPenColor(dc, cursorColour_);
  Line(dc, px, y0_, px, y0_ + int32_t(H_));
  SelectObject(dc, old);
  TmyString left = CursorText();
  // Subtracting 0.5 and truncating rounds negative levels to the nearest integer: -72.6 becomes
  // -73.1 and so -73, while -72.3 becomes -72.
  TmyString level = IntToString(int64_t(cursorLevel_ - 0.5f), 0, 0) + " dBm]";
  // The block width uses a fixed wide level sample, so the read-out does not shift as the level's
  // digit count changes. The block is centred on the cursor and kept inside the plot width, and
  // the level is right-aligned within it.
  int reserved = int(TextSize(dc, left.CStr()).cx + TextSize(dc, " -888 dBm]").cx);
  int edge = px - reserved / 2;
  if (edge > x0_ + int32_t(W_) - reserved) edge = x0_ + int32_t(W_) - reserved;
  if (edge < x0_) edge = x0_;
  SetTextColor(dc, cursorColour_);
  Text(dc, edge, 1, left);
  Text(dc, edge + reserved - int(TextSize(dc, level.CStr()).cx), 1, level);
}

void TmyScope::DrawLabelTextsAndMarkers(HDC dc) {
  // v is one running offset below y0_ that label texts and marker texts share, so they stack
  // instead of overlapping. A label with empty text takes no row.
  int v = 0;
  int lineHeight = int(TextSize(dc, "X").cy);
  for (uint32_t i = 0; i < kLabelCount; ++i) {
    const TmyScopeLabel& l = labels_[i];
    if (!l.enabled) continue;
    SetTextColor(dc, i == selectedLabel_ ? labelTextColour_ : ShadeColour(labelTextColour_, -128));
    Text(dc, XToPixel(l.x) + 1, y0_ + v, l.text);
    if (l.text.Length()) v += lineHeight;
  }
  SelectObject(dc, GetStockObject(DC_PEN));
  for (uint32_t i = 0; i < kMarkerCount; ++i) {
    const TmyScopeMarker& mk = markers_[i];
    if (!mk.enabled) continue;
    int32_t px = XToPixel(mk.x);
    // Markers on or outside the plot's side edges are skipped.
    if (!(x0_ < px && px < x0_ + int32_t(W_))) continue;
    SetDCPenColor(dc, mk.colour);
    SetTextColor(dc, mk.colour);
    Line(dc, px, y0_, px, y0_ + int32_t(H_));
    SIZE a = TextSize(dc, mk.first.CStr()), b = TextSize(dc, mk.second.CStr());
    int w = int(a.cx > b.cx ? a.cx : b.cx);
    // Texts go right of the line if the wider of the two fits before the plot's right edge,
    // otherwise left of it.
    bool right = px + w + 2 <= x0_ + int32_t(W_);
    Text(dc, right ? px + 2 : px - 2 - int(a.cx), y0_ + v, mk.first);
    v += int(a.cy);
    Text(dc, right ? px + 2 : px - 2 - int(b.cx), y0_ + v, mk.second);
    v += int(b.cy);
    // Starts again at the top once the texts come within two lines of the plot bottom.
    if (v >= int(H_) - 2 * lineHeight) v = 0;
  }
}

void TmyScope::DrawOverlay(HDC dc) {
  if (!overlay_) return;
  int bw = overlay_->GetWidth(), bh = overlay_->GetHeight();
  // A low nibble of 2 measures overlayX_ from the right edge, and a high nibble of 0x20 measures
  // overlayY_ up from the bottom. Any other value measures from the left and from y0_.
  int x = (overlayAlign_ & 0x0F) == 2 ? graph_->GetWidth() - overlayX_ - bw : overlayX_;
  int y = (overlayAlign_ & 0xF0) == 0x20 ? graph_->GetHeight() + y0_ - overlayY_ - bh : y0_ + overlayY_;
  RECT r = {x, y, x + bw, y + bh};
  overlay_->AlphaBlend(dc, overlayAlpha_, &r, nullptr);
  // The hit rectangle is moved to screen coordinates (client origin plus frame) so it can be
  // compared with the mouse position.
  POINT origin = {0, 0};
  ClientToScreen(&origin, 1);
  int fs = FrameSize();
  OffsetRect(&r, origin.x + fs, origin.y + fs);
  POINT mouse;
  GetCursorPos(&mouse);
  // One fading step per graph rebuild: in while hovered, out otherwise.
  if (PtInRect(&r, mouse)) {
    // Alpha moves by 5 and stops within 5 of maxAlpha_ or minAlpha_, so from inside it never
    // crosses them.
    if (overlayAlpha_ < int(maxAlpha_) - 5) overlayAlpha_ = uint8_t(overlayAlpha_ + 5);
  } else if (overlayAlpha_ > int(minAlpha_) + 5) {
    overlayAlpha_ = uint8_t(overlayAlpha_ - 5);
  }
}

void TmyScope::RebuildGraph() {
  HDC dc = graph_->GetDC();
  if (!dc) return;
  int saved = SaveDC(dc);
  SelectClipRgn(dc, nullptr);
  // The graph starts as a copy of the background. The cursor read-out is drawn before the clip
  // because it sits in the top strip, while traces, labels and markers are clipped to the plot
  // plus one pixel.
  background_->Blit(dc, 0, 0, nullptr, SRCCOPY);
  SetBkColor(dc, GetTextBackColour());
  SetTextColor(dc, cursorColour_);
  SelectObject(dc, GetFont());
  SelectObject(dc, GetStockObject(DC_PEN));
  SetBkMode(dc, TRANSPARENT);
  if (IsEnabled()) {
    if (cursorShown_) DrawCursorReadout(dc);
    IntersectClipRect(dc, x0_, y0_, x0_ + int32_t(W_) + 1, y0_ + int32_t(H_) + 1);
    DrawTraces(dc);
    DrawLabelTextsAndMarkers(dc);
  }
  RestoreDC(dc, saved);
  // The overlay is drawn after RestoreDC, so no plot clip applies to it.
  if (IsEnabled()) DrawOverlay(dc);
  graphValid_ = 1;
}

// A redrawn background forces a graph rebuild, and with a null dc only the bitmaps are brought up
// to date. The selection is shown by inverting pixels from below the plot to the bitmap bottom,
// between its two ends in either order. It is offset by the frame size like the graph bitmap.
void TmyScope::WMPaint(HDC dc) {
  TMY_PROFILE_SCOPE();
  if (xMin_ >= xMax_) return;
  if (!backgroundValid_) {
    DrawGrid();
    graphValid_ = 0;
  }
  if (!graphValid_ && graph_ && background_) RebuildGraph();
  if (!dc) return;
  RECT frame = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &frame, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  int fs = FrameSize();
  if (graph_) graph_->Blit(dc, fs, fs, nullptr, SRCCOPY);
  if (selStart_ >= xMin_ && selEnd_ >= xMin_ && graph_) {
    int64_t a = selStart_ < selEnd_ ? selStart_ : selEnd_, b = selStart_ < selEnd_ ? selEnd_ : selStart_;
    int saved = SaveDC(dc);
    SetROP2(dc, R2_NOT);
    Rectangle(dc, XToPixel(a) + fs, y0_ + int32_t(H_) + 1 + fs, XToPixel(b) + fs, graph_->GetHeight() + fs);
    RestoreDC(dc, saved);
  }
  TmyControl::Paint(dc);
}
