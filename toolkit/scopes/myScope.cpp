// TmyScope: data, mapping, traces, labels, markers, cursor and mouse. The drawing (grid, bands,
// paint) is in myScopeDraw.cpp.
#include "scopes/myScope.h"

#include <cstdlib>
#include <cstring>

#include "foundation/myApplication.h"
#include "foundation/myProfiler.h"

// ---- traces -----------------------------------------------------------------------------------

TmyScopeTrace::TmyScopeTrace() {
  // Each array starts with one element and capacity 1, so neither pointer is null before the first
  // Reserve.
  points = static_cast<POINT*>(calloc(1, sizeof(POINT)));
  counts = static_cast<DWORD*>(calloc(1, sizeof(DWORD)));
  capacity = 1;
}

TmyScopeTrace::~TmyScopeTrace() {
  free(points);
  free(counts);
}

// Reserve only grows the storage, to n points and n / 2 + 1 count entries. For example, n = 9
// gives 5 entries. This is enough for every two-point segment n points can hold.
void TmyScopeTrace::Reserve(uint32_t n) {
  if (capacity >= n) return;
  uint32_t pairs = n / 2 + 1;
  auto* newCounts = static_cast<DWORD*>(realloc(counts, pairs * sizeof(DWORD)));
  auto* newPoints = static_cast<POINT*>(realloc(points, size_t(n) * sizeof(POINT)));
  if (newCounts) counts = newCounts;
  if (newPoints) points = newPoints;
  // Any growth attempt empties the trace, even one where a realloc failed, so the caller must
  // refill points after calling Reserve.
  pointCount = 0;
  // A failed growth keeps the old, smaller storage (and draws nothing until it grows).
  if (!newCounts || !newPoints) return;
  // Each count entry is 2, so the trace's points are read as separate two-point segments. Later
  // updates only rewrite points, never counts.
  for (uint32_t i = 0; i < pairs; ++i) counts[i] = 2;
  capacity = n;
}

// ---- construction -----------------------------------------------------------------------------

TmyScope::TmyScope(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount)
    : TmyControl(parent, x, y, width, height) {
  OnLabelDrag.Clear();
  OnPointerValue.Clear();
  OnSelect.Clear();
  RegisterType(this, 28, "Scope");
  // No selection: below the x range, which the first SetXRange leaves as it is when it asks for
  // the default range.
  selStart_ = selEnd_ = xMin_ - 1;
  unit_ = "Hz";
  cursorColour_ = GetTextColour();
  int fs = FrameSize();
  // The back bitmaps cover the inner area left after the frame on both sides, not the whole
  // control.
  MakeBitmaps(width - 2 * fs, height - 2 * fs);
  for (uint32_t i = 0; i < traceCount; ++i) traces_.Add(new TmyScopeTrace);
  sizeCursor_ = LoadCursorA(nullptr, IDC_SIZEWE);
  handCursor_ = LoadCursorA(nullptr, IDC_HAND);
  dragState_ = 0;
  SetXRange(-18000, 18000);
  SetYRange(-100, 0);
  DrawGrid();
}

TmyScope::~TmyScope() { FreeBitmaps(); }

int TmyScope::ReturnsTrue(int) { return 1; }

void TmyScope::MakeBitmaps(int width, int height) {
  {
    TmyScopeLock hold(&lock_);
    // A zero or negative size is clamped to 1 so a bitmap always exists. Both bitmaps are replaced
    // under the lock, because the paint reads them.
    background_ = new TmyBitmapDD(width > 0 ? width : 1, height > 0 ? height : 1);
    graph_ = new TmyBitmapDD(width > 0 ? width : 1, height > 0 ? height : 1);
  }
  // Redraw runs after the lock is released; it only sets a flag and invalidates.
  Redraw();
}

void TmyScope::FreeBitmaps() {
  TmyScopeLock hold(&lock_);
  delete background_;
  delete graph_;
  background_ = graph_ = nullptr;
}

// This uses the client rectangle as it stands. Unlike Resized, it has no guard against an empty
// size; MakeBitmaps clamps that to 1 x 1.
void TmyScope::RemakeBitmaps() {
  RECT r;
  GetClientRect(&r);
  FreeBitmaps();
  MakeBitmaps(r.right - r.left, r.bottom - r.top);
}

// ---- mapping ----------------------------------------------------------------------------------

int32_t TmyScope::XToPixel(int64_t x) {
  // xMin_ maps to x0_ and xMax_ to x0_ + W_ - 1, rounded to the nearest pixel. For example, with
  // -18000..18000, W_ = 101 and x0_ = 0, the value 0 gives (1800000 + 18000) / 36000 = 50.
  int64_t range = xMax_ - xMin_;
  if (range <= 0) return x0_;  // an empty range maps everything to the plot's left edge
  return int32_t(x0_ + ((x - xMin_) * int64_t(W_ - 1) + range / 2) / range);
}

// yMin_ maps to the bottom row y0_ + H_ and yMax_ to y0_ + 1. For example, with -100..0, H_ = 101
// and y0_ = 0, v = -50 gives 101 - 50 = 51. A zero range puts every level on the bottom row.
int32_t TmyScope::YToPixelFloat(float v) {
  int32_t range = yMax_ - yMin_;
  if (range == 0) return int32_t(y0_ + H_);
  return int32_t(y0_ + int32_t(H_)) - int32_t((v - float(yMin_)) * float(H_ - 1) / float(range));
}

int32_t TmyScope::YToPixel(int32_t y) {
  int32_t range = yMax_ - yMin_;
  if (range == 0) return int32_t(y0_ + H_);
  // This is the same mapping as YToPixelFloat, worked in long double and truncated toward zero
  // when converted.
  long double v = (long double)(y0_) + H_ - (long double)(y - yMin_) * (H_ - 1) / range;
  return int32_t(v);
}

// Maps a plot pixel to a sample index over W_ - 1 columns: x0_ gives 0 and x0_ + W_ - 1 gives n. A
// width below 2 returns 0, which keeps the divisor nonzero.
uint32_t TmyScope::PixelToIndex(int32_t px, int64_t n) {
  if (W_ < 2) return 0;
  return uint32_t((uint64_t(int64_t(px) - x0_) * uint64_t(n)) / uint64_t(W_ - 1));
}

// The pixel is clamped to [x0_, x0_ + W_] and divided over W_, not W_ - 1, with rounding. For
// example, W_ = 100, range -18000..18000 and offset 50 give 0. The result is clamped into the
// range as well.
int64_t TmyScope::PointerValue(int32_t px) {
  if (px < x0_) px = x0_;
  if (px > x0_ + int32_t(W_)) px = x0_ + int32_t(W_);
  int64_t v = xMin_ + (int64_t(px - x0_) * (xMax_ - xMin_) + W_ / 2) / int64_t(W_);
  if (v < xMin_) v = xMin_;
  if (v > xMax_) v = xMax_;
  return v;
}

// Unlike PointerValue, this has no clamping and truncates toward zero, so a press outside the
// columns yields a value outside the x range.
int64_t TmyScope::PressValue(int32_t px) { return xMin_ + int64_t(px - x0_) * (xMax_ - xMin_) / int64_t(W_); }

// ---- ranges and look --------------------------------------------------------------------------

void TmyScope::SetXRange(int64_t min, int64_t max) {
  // An unchanged range returns without a redraw. Otherwise the cursor moves to the middle and the
  // selection is cleared.
  if (min == xMin_ && max == xMax_) return;
  xMin_ = min;
  xMax_ = max;
  cursorX_ = (min + max) / 2;
  selStart_ = selEnd_ = min - 1;
  Redraw();
}

void TmyScope::SetYRange(int32_t min, int32_t max) {
  yMin_ = min;
  yMax_ = max;
  Redraw();
}

int64_t TmyScope::GetXMin() { return xMin_; }
int64_t TmyScope::GetXMax() { return xMax_; }
int32_t TmyScope::GetYMin() { return yMin_; }
int32_t TmyScope::GetYMax() { return yMax_; }

void TmyScope::SetUnit(const TmyString& unit) {
  unit_ = unit;
  Redraw();
}

void TmyScope::SetOptions(COLORREF gridColour) {
  gridColour_ = gridColour;
  RemakeBitmaps();
  Redraw();
}

void TmyScope::SetSolidGrid(int on) {
  solidGrid_ = on;
  Redraw();
}

void TmyScope::SetRightAxis(int on) {
  rightAxis_ = on;
  Redraw();
}

void TmyScope::SetStepRounding(int on) {
  stepRounding_ = on;
  Redraw();
}

void TmyScope::SetSelectedLabel(uint32_t index) {
  selectedLabel_ = index;
  Redraw();
}

void TmyScope::SetMinMargins(int32_t left, int32_t right) {
  if (left == minLeft_ && right == minRight_) return;
  minLeft_ = left;
  minRight_ = right;
  Redraw();
}

void TmyScope::SetLabelTextColour(COLORREF colour) {
  labelTextColour_ = colour;
  Invalidate();
}

// Only marks the background (grid and bands) for rebuilding. RedrawGraph marks just the graph
// layer.
void TmyScope::Redraw() {
  backgroundValid_ = 0;
  Invalidate();
}

void TmyScope::RedrawGraph() {
  graphValid_ = 0;
  Invalidate();
}

void TmyScope::ControlMessage(uint32_t n, WPARAM) {
  if (n == 0) Invalidate();
}

void TmyScope::SetFont(HFONT font) {
  TmyControl::SetFont(font);
  Redraw();
}

void TmyScope::SetTextBackColour(COLORREF colour) {
  TmyControl::SetTextBackColour(colour);
  Redraw();
}

void TmyScope::SetTextColour(COLORREF colour) {
  // The normal text colour shows only while the control is enabled, so only then does a change
  // need a rebuild.
  if (IsEnabled()) Redraw();
  TmyControl::SetTextColour(colour);
}

void TmyScope::SetDisabledTextColour(COLORREF colour) {
  TmyControl::SetDisabledTextColour(colour);
  if (!IsEnabled()) Redraw();
}

void TmyScope::SetFrameWidth(int width) {
  TmyControl::SetFrameWidth(width);
  RemakeBitmaps();
  Redraw();
}

void TmyScope::SetFrameKind(int kind) {
  TmyControl::SetFrameKind(kind);
  RemakeBitmaps();
  Redraw();
}

void TmyScope::Resized() {
  TmyControl::Resized();
  RECT r;
  GetClientRect(&r);
  // An empty client area keeps the current bitmaps and layout.
  if (r.right - r.left <= 0 || r.bottom - r.top <= 0) return;
  FreeBitmaps();
  MakeBitmaps(r.right - r.left, r.bottom - r.top);
  Redraw();
  DrawGrid();
  RedrawGraph();
}

// ---- traces -----------------------------------------------------------------------------------

uint32_t TmyScope::AddTrace() {
  {
    TmyScopeLock hold(&lock_);
    traces_.Add(new TmyScopeTrace);
  }
  // TraceAdded receives the new index, while the return value is the new count. For example, with
  // 3 traces the new one has index 3 and the call returns 4.
  TraceAdded(traces_.Count() - 1);
  return traces_.Count();
}

int TmyScope::DeleteTrace(uint32_t index) {
  if (index >= traces_.Count()) return 0;
  {
    TmyScopeLock hold(&lock_);
    traces_.DeleteItem(index);
  }
  TraceDeleted(index);
  RedrawGraph();
  return 1;
}

void TmyScope::SetTraceColour(uint32_t index, COLORREF colour) {
  if (index >= traces_.Count()) return;
  traces_[index]->colour = colour;
  Invalidate();
}

COLORREF TmyScope::GetTraceColour(uint32_t index) {
  return index < traces_.Count() ? traces_[index]->colour : 0;
}

void TmyScope::ClearTraces() {
  {
    TmyScopeLock hold(&lock_);
    for (uint32_t i = 0; i < traces_.Count(); ++i) traces_[i]->pointCount = 0;
  }
  RedrawGraph();
}

int32_t TmyScope::SetData(uint32_t trace, const int16_t* values, uint32_t count) {
  TMY_PROFILE_SCOPE();
  // A count of 1 is rejected because count - 1 is the divisor that spreads samples over the x
  // range.
  if (count == 1 || trace >= traces_.Count()) return 0;
  {
    TmyScopeLock hold(&lock_);
    TmyScopeTrace* t = traces_[trace];
    if (count == 0) {
      t->pointCount = 0;
    } else if (count < 4 * W_) {
      t->Reserve(2 * count + 1);
      // This check guards against a failed Reserve that left the old, smaller storage.
      if (t->capacity >= 2 * count - 1) {
        POINT* p = t->points;
        for (uint32_t i = 0; i < count; ++i) {
          // Sample 0 lands on xMin_ and sample count - 1 on xMax_. yOffset_ is added before the
          // level is mapped.
          POINT pt = {XToPixel(xMin_ + int64_t(i) * (xMax_ - xMin_) / int64_t(count - 1)),
                      YToPixel(int32_t(values[i] + yOffset_))};
          if (i == 0) {
            p[0] = pt;
          } else {
            p[2 * i - 1] = pt;
            p[2 * i] = pt;
          }
        }
        t->pointCount = 2 * count - 1;
      }
    } else {
      // With many samples, each plot column gets one vertical segment spanning the minimum and
      // maximum of its samples.
      t->Reserve(2 * W_);
      if (t->capacity >= 2 * W_) {
        uint32_t last = count - 1;
        uint32_t from = PixelToIndex(x0_, last);
        for (uint32_t j = 0; j < W_; ++j) {
          // Each column's range starts at the previous column's end index, so neighbouring columns
          // share a sample and their segments join. For example, W_ = 100 and 1000 samples give
          // column 0 indices 0..10. The last column's end, 1009, is clamped to 999.
          uint32_t to = PixelToIndex(x0_ + int32_t(j) + 1, last);
          if (to > last) to = last;
          // These start at the int16 extremes so the first sample replaces both.
          int32_t lo = 32767, hi = -32768;
          for (uint32_t k = from; k <= to; ++k) {
            if (values[k] < lo) lo = values[k];
            if (values[k] > hi) hi = values[k];
          }
          // From the maximum's row to one past the minimum's: a line leaves out its last pixel,
          // and every row between the two must show, or a one-row peak would vanish.
          int32_t ya = YToPixel(int32_t(hi + yOffset_)), yb = YToPixel(int32_t(lo + yOffset_)) + 1;
          t->points[2 * j] = {x0_ + int32_t(j), ya};
          t->points[2 * j + 1] = {x0_ + int32_t(j), yb};
          from = to;
        }
        t->pointCount = 2 * W_;
      }
    }
  }
  RedrawGraph();
  return 1;
}

int32_t TmyScope::SetBars(uint32_t trace, const float* fractions, uint32_t count) {
  if (count == 1 || trace >= traces_.Count()) return 0;
  {
    // The lock covers the fill too: data may come from another thread than the paint.
    TmyScopeLock hold(&lock_);
    TmyScopeTrace* t = traces_[trace];
    // Bars stand on the bottom row. A fraction f reaches H_ x f rows up.
    int32_t bottom = y0_ + int32_t(H_);
    if (count == 0) {
      t->pointCount = 0;
    } else if (W_ < count) {
      t->Reserve(2 * W_);
      if (t->capacity >= 2 * W_) {
        uint32_t from = 0;
        for (uint32_t i = 0; i < W_; ++i) {
          uint32_t to = uint32_t(uint64_t(count) * i / (W_ - 1));
          if (to > count) to = count;
          // The peak starts at 0, so negative fractions show as empty bars.
          float peak = 0;
          for (uint32_t k = from; k < to; ++k)
            if (fractions[k] > peak) peak = fractions[k];
          from = to;
          t->points[2 * i] = {x0_ + int32_t(i), bottom - int32_t(float(H_) * peak) - 1};
          t->points[2 * i + 1] = {x0_ + int32_t(i), bottom};
        }
        t->pointCount = 2 * W_;
      }
    } else {
      t->Reserve(2 * count + 1);
      if (t->capacity >= 2 * count) {
        // With no more samples than columns, each sample gets its own bar at its mapped x
        // position.
        for (uint32_t i = 0; i < count; ++i) {
          int32_t x = XToPixel(xMin_ + int64_t(i) * (xMax_ - xMin_) / int64_t(count - 1));
          t->points[2 * i] = {x, bottom - int32_t(float(H_) * fractions[i]) - 1};
          t->points[2 * i + 1] = {x, bottom};
        }
        t->pointCount = 2 * count;
      }
    }
  }
  RedrawGraph();
  return 1;
}

// ---- labels and markers -----------------------------------------------------------------------

void TmyScope::SetLabel(uint32_t index, int64_t x, int64_t width, const TmyString& text,
                        COLORREF colour, uint32_t flags) {
  if (index >= kLabelCount) return;
  TmyScopeLabel& l = labels_[index];
  l.enabled = 1;
  l.x = x;
  l.width = width;
  l.text = text;
  l.leftColour = l.rightColour = colour;
  // The all-ones value keeps the label's previous flags. Both halves of the band take the one
  // colour.
  if (flags != 0xFFFFFFFFu) l.flags = flags;
  Redraw();
}

void TmyScope::SetMarker(uint32_t index, int64_t x, const TmyString& first, const TmyString& second,
                         COLORREF colour) {
  if (index >= kMarkerCount) return;
  // Only slots in use count: a marker removed earlier must not block its place.
  for (uint32_t i = 0; i < kMarkerCount; ++i)
    if (i != index && markers_[i].enabled && markers_[i].x == x) return;
  TmyScopeMarker& m = markers_[index];
  m.enabled = 1;
  m.x = x;
  m.first = first;
  m.second = second;
  m.reserved = 0;
  // A colour of -1 keeps the marker's previous colour.
  if (colour != COLORREF(-1)) m.colour = colour;
  Invalidate();
}

// ---- cursor and overlay -----------------------------------------------------------------------

void TmyScope::ShowCursor(int on) {
  cursorShown_ = on;
  Invalidate();
}

void TmyScope::SetCursor(int64_t x, float level) {
  cursorX_ = x;
  cursorLevel_ = level;
  RedrawGraph();
}

void TmyScope::SetCursorColour(COLORREF colour) {
  cursorColour_ = colour;
  Invalidate();
}

void TmyScope::SetOverlay(TmyBitmapBase* bitmap, int32_t x, int32_t y, uint8_t minAlpha,
                          uint8_t maxAlpha, int32_t alignment) {
  // Clearing an overlay when none is set returns without a repaint. A new overlay starts at
  // minAlpha.
  if (!bitmap && !overlay_) return;
  overlay_ = bitmap;
  overlayX_ = x;
  overlayY_ = y;
  overlayAlign_ = alignment;
  overlayAlpha_ = minAlpha_ = minAlpha;
  maxAlpha_ = maxAlpha;
  RedrawGraph();
}

void TmyScope::MoveMouseToX(int64_t x) {
  POINT origin = {0, 0};
  ClientToScreen(&origin, 1);
  POINT now;
  GetCursorPos(&now);
  // The pointer moves to the value's column in screen coordinates, past the frame, and keeps its
  // current height.
  SetCursorPos(origin.x + FrameSize() + XToPixel(x), now.y);
}

TmyBitmapDD* TmyScope::GetPicture() {
  // A null DC makes the paint only rebuild the invalid bitmaps, without drawing to the screen.
  WMPaint(nullptr);
  return graph_;
}

// ---- mouse ------------------------------------------------------------------------------------

void TmyScope::LabelPixels(const TmyScopeLabel& l, int32_t* left, int32_t* centre, int32_t* right) {
  *left = XToPixel(l.x - l.width / 2);
  *centre = XToPixel(l.x);
  *right = XToPixel(l.x + l.width / 2);
}

bool TmyScope::HitLabel(int32_t px, uint32_t* dragState, bool* pan) {
  *dragState = 0;
  *pan = false;
  COLORREF back = GetTextBackColour();
  bool hit = false;
  // Labels are scanned from the last index down, and each hit overwrites the state. Once a hit
  // exists, the scan stops below selectedLabel_. So the lowest-index hit at or above
  // selectedLabel_ wins, or else the highest hit below it. With the default selectedLabel_ of 128,
  // the highest-index hit wins.
  for (int i = int(kLabelCount) - 1; i >= 0; --i) {
    if (hit && uint32_t(i) < selectedLabel_) break;
    const TmyScopeLabel& l = labels_[i];
    if (!l.enabled) continue;
    int32_t L, C, R;
    LabelPixels(l, &L, &C, &R);
    uint32_t kind = 0;
    // The centre is tested before the edges, so in a band narrow enough that they lie within 3
    // pixels, the centre wins. For example, label 5's left edge gives a drag state of 5 x 65536 +
    // 1 = 327681.
    if ((l.flags & kLabelDragCentre) && abs(px - C) < 3)
      kind = kDragCentre;
    else if ((l.flags & kLabelDragLeft) && abs(px - L) < 3)
      kind = kDragLeftEdge;
    else if ((l.flags & kLabelDragRight) && abs(px - R) < 3)
      kind = kDragRightEdge;
    else if ((l.flags & kLabelDragBody) &&
             ((L < px && px < C && l.leftColour != back) || (C < px && px < R && l.rightColour != back)))
      kind = kDragBody;
    if (kind) {
      *dragState = uint32_t(i) * 65536 + kind;
      hit = true;
    } else if (l.flags & kLabelPan) {
      *pan = true;
    }
  }
  return hit;
}

void TmyScope::LButtonDown(uint32_t keys, int x, int y) {
  TmyControl::LButtonDown(keys, x, y);
  int fs = FrameSize();
  // Positions are shifted past the frame so they match the plot coordinates x0_ and y0_.
  x -= fs;
  y -= fs;
  lastKeys_ = int32_t(keys);
  int64_t v = PressValue(x);
  bool inColumns = x0_ <= x && x <= x0_ + int32_t(W_);
  // With the right button held, a press in the axis strip below the plot and within the columns
  // starts a selection. A press anywhere else cancels any selection and falls through to the label
  // checks.
  if (keys & MK_RBUTTON) {
    if (y > y0_ + int32_t(H_) && inColumns) {
      if (selStart_ != v) {
        selStart_ = v;
        Invalidate();
      }
      return;
    }
    if (selStart_ >= xMin_) {
      selStart_ = xMin_ - 1;
      Invalidate();
    }
  }
  bool pan;
  uint32_t state;
  if (HitLabel(x, &state, &pan)) {
    dragState_ = state;
    lastMouseX_ = x;
  } else if (pan) {
    dragState_ = kDragPan;
    lastMouseX_ = x;
  } else {
    dragState_ = 0;
  }
  // The pointer value is reported only when no drag started and the press lies inside the plot
  // rows and columns.
  if (!dragState_ && y0_ < y && y < y0_ + int32_t(H_) && inColumns) OnPointerValue(this, v, int32_t(keys));
}

void TmyScope::RButtonDown(uint32_t keys, int x, int y) {
  TmyControl::RButtonDown(keys, x, y);
  // Right presses use the same path, and keys still carries MK_RBUTTON for the selection branch.
  LButtonDown(keys, x, y);
}

void TmyScope::RButtonUp(uint32_t keys, int x, int y) {
  TmyControl::RButtonUp(keys, x, y);
  LButtonUp(keys, x, y);
}

void TmyScope::UpdatePointerShape(int32_t px, int y) {
  HCURSOR shape = nullptr;
  bool found = false;
  if (y0_ < y && y < y0_ + int32_t(H_)) {
    COLORREF back = GetTextBackColour();
    for (int i = int(kLabelCount) - 1; i >= 0; --i) {
      const TmyScopeLabel& l = labels_[i];
      if (!l.enabled) continue;
      int32_t L, C, R;
      LabelPixels(l, &L, &C, &R);
      HCURSOR match = nullptr;
      if (((l.flags & kLabelDragLeft) && abs(px - L) < 3) || ((l.flags & kLabelDragCentre) && abs(px - C) < 3) ||
          ((l.flags & kLabelDragRight) && abs(px - R) < 3)) {
        match = sizeCursor_;
      } else if ((l.flags & kLabelDragBody) && L < px && px < R) {
        if ((px < C && l.leftColour != back) || (px > C && l.rightColour != back)) match = handCursor_;
      } else if (l.flags & kLabelPan) {
        match = handCursor_;
      }
      if (!match) continue;
      shape = match;
      found = true;
      // Like HitLabel, later matches overwrite the shape. Here the scan stops at the first match
      // at or below selectedLabel_.
      if (uint32_t(i) <= selectedLabel_) break;
    }
  }
  // When no label matches, the shape falls back to the application's arrow, or to the system arrow
  // if there is no application.
  if (!found) shape = Application ? Application->GetArrowCursor() : LoadCursorA(nullptr, IDC_ARROW);
  TmyControl::SetCursor(shape);
}

void TmyScope::MouseMove(uint32_t keys, int x, int y) {
  TmyControl::MouseMove(keys, x, y);
  int fs = FrameSize();
  x -= fs;
  y -= fs;
  lastKeys_ = int32_t(keys);
  // Moves over the rows at or above y0_ are ignored. So are moves that stay in the same clamped
  // column.
  if (y <= y0_) return;
  int32_t px = x;
  if (px < x0_) px = x0_;
  if (px > x0_ + int32_t(W_)) px = x0_ + int32_t(W_);
  if (px == lastMouseX_) return;
  int64_t v = PointerValue(px);
  // While a selection is open and the right button is held, a move only updates the selection's
  // end.
  if (selStart_ >= xMin_ && (keys & MK_RBUTTON) && x0_ <= px && px <= x0_ + int32_t(W_)) {
    if (selEnd_ != v) {
      selEnd_ = v;
      Invalidate();
    }
    return;
  }
  if ((keys & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) && dragState_) {
    uint32_t kind = dragState_ & 0xFFFF;
    // The label index comes from the high 16 bits. A pan state (4) has index 0, and the modulo
    // keeps the index in the array.
    const TmyScopeLabel& l = labels_[(dragState_ >> 16) % kLabelCount];
    int64_t delta = 0;
    switch (kind) {
      // Edge and centre drags give the distance the label centre must move to put that part under
      // the pointer. For example, a left-edge drag with x = 1000, width = 200 and v = 950 gives
      // 950 + 100 - 1000 = 50.
      case kDragLeftEdge: delta = v + l.width / 2 - l.x; break;
      case kDragCentre: delta = v - l.x; break;
      case kDragRightEdge: delta = v - l.width / 2 - l.x; break;
      // Pan and body drags scale the pixel movement instead. For example, 2 pixels over W_ = 100
      // and a range of 36000 gives 720.
      default: delta = int64_t(px - lastMouseX_) * (xMax_ - xMin_) / int64_t(W_); break;
    }
    OnLabelDrag(this, int32_t(dragState_), delta);
  } else if (!(keys & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON))) {
    // The pointer shape is updated only when no button is held.
    UpdatePointerShape(px, y);
  }
  lastMouseX_ = px;
  // Pointer values are reported only with no open selection and no drag, and inside the plot. Here
  // the right column x0_ + W_ is excluded.
  if (selStart_ < xMin_ && !dragState_ && y0_ < y && y < y0_ + int32_t(H_) && x0_ <= px &&
      px < x0_ + int32_t(W_))
    OnPointerValue(this, v, int32_t(keys));
}

void TmyScope::LButtonUp(uint32_t keys, int x, int y) {
  TmyControl::LButtonUp(keys, x, y);
  // The drag is cleared before the trailing MouseMove, so the release cannot report one more drag
  // step.
  dragState_ = 0;
  lastKeys_ = int32_t(keys);
  MouseMove(keys, x, y);
  // A non-empty selection is reported with its ends in ascending order, then cleared.
  if (selStart_ >= xMin_ && selEnd_ >= xMin_ && selStart_ != selEnd_) {
    int64_t a = selStart_ < selEnd_ ? selStart_ : selEnd_;
    int64_t b = selStart_ < selEnd_ ? selEnd_ : selStart_;
    OnSelect(this, a, b);
    selStart_ = selEnd_ = xMin_ - 1;
    Invalidate();
  }
}
