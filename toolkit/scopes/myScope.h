// TmyScope: the windowless graph control. Traces over a 64-bit integer x axis (Hz in the
// application) and a 32-bit integer y axis (dB), a grid with axis texts, label bands, marker
// lines, a cursor with its read-out, an x-interval selection and a fading overlay picture.
// Everything is drawn into two back bitmaps (background: grid and bands; graph: background plus
// traces and texts) that are rebuilt only when invalid, so an ordinary paint is one blit.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "foundation/mySync.h"
#include "framework/myBitmap.h"
#include "framework/myControl.h"
#include "framework/myEvent.h"

// One trace: prepared pixel segments drawn with one PolyPolyline. Storage only grows, and the
// count array (every entry 2) is filled once when it does, so updates write only points.
class TmyScopeTrace {
 public:
  TmyScopeTrace();
  ~TmyScopeTrace();
  TmyScopeTrace(const TmyScopeTrace&) = delete;
  TmyScopeTrace& operator=(const TmyScopeTrace&) = delete;

  // Room for n points; a growth empties the trace.
  void Reserve(uint32_t n);

  COLORREF colour = 0x00FFFF;
  POINT* points = nullptr;
  DWORD* counts = nullptr;
  uint32_t capacity = 0;
  uint32_t pointCount = 0;
};

struct TmyScopeLabel {
  int32_t enabled = 0;
  TmyString text;
  int64_t x = 0;
  int64_t width = 0;
  COLORREF leftColour = COLORREF(-1);
  COLORREF rightColour = COLORREF(-1);
  uint32_t flags = 0;
};

struct TmyScopeMarker {
  int32_t enabled = 0;
  int64_t x = 0;
  TmyString first;
  TmyString second;
  COLORREF colour = 0x0000FF;
  int32_t reserved = 0;
};

// Label flags.
enum : uint32_t {
  kLabelDragLeft = 0x01,
  kLabelDragCentre = 0x02,  // also draws the centre line
  kLabelDragRight = 0x04,
  kLabelPan = 0x08,         // the whole plot can be dragged
  kLabelDragBody = 0x10,    // the body can be dragged where its half is coloured
};

// Drag kinds in the low 16 bits of the drag state.
enum : uint32_t {
  kDragLeftEdge = 1,
  kDragCentre = 2,
  kDragRightEdge = 3,
  kDragPan = 4,
  kDragBody = 5,
};

// How the x axis writes its values: scaled by a power of 1000 with " k", " M" or " G" before
// the unit, and as many decimals as the step needs.
struct TmyScopeAxisFormat {
  int64_t divisor = 1;
  int decimals = 0;
  TmyString suffix;
  // The format for grid values first .. last spaced by step.
  static TmyScopeAxisFormat For(int64_t first, int64_t last, int64_t step, const TmyString& unit);
  TmyString Text(int64_t value) const;
};

class TmyScope : public TmyControl {
 public:
  static constexpr uint32_t kLabelCount = 128;
  static constexpr uint32_t kMarkerCount = 16;

  TmyScope(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount);
  ~TmyScope() override;

  // ---- overrides of TmyControl ----
  void Paint(HDC dc) override { WMPaint(dc); }
  void LButtonUp(uint32_t keys, int x, int y) override;
  void RButtonDown(uint32_t keys, int x, int y) override;
  void RButtonUp(uint32_t keys, int x, int y) override;
  void MouseMove(uint32_t keys, int x, int y) override;
  void Resized() override;
  void StateChanged() override { Redraw(); }
  void LButtonDown(uint32_t keys, int x, int y) override;
  void ControlMessage(uint32_t n, WPARAM wParam) override;
  void SetFont(HFONT font) override;
  void SetTextBackColour(COLORREF colour) override;
  void SetTextColour(COLORREF colour) override;
  void SetDisabledTextColour(COLORREF colour) override;
  void SetFrameWidth(int width) override;
  void SetFrameKind(int kind) override;

  // ---- the scope's own virtual operations ----
  virtual void DrawLabelBand(uint32_t index);
  virtual int ReturnsTrue(int value);
  virtual void MakeBitmaps(int width, int height);
  virtual void FreeBitmaps();
  virtual int32_t XToPixel(int64_t x);
  virtual int32_t YToPixelFloat(float y);
  virtual int32_t YToPixel(int32_t y);
  virtual uint32_t PixelToIndex(int32_t px, int64_t n);
  virtual void DrawGrid();
  virtual void SetXRange(int64_t min, int64_t max);
  virtual void SetYRange(int32_t min, int32_t max);
  virtual int64_t GetXMin();
  virtual int64_t GetXMax();
  virtual int32_t GetYMin();
  virtual int32_t GetYMax();
  // 1, or 0 for a count of 1 or a trace that does not exist (nothing changes).
  virtual int32_t SetData(uint32_t trace, const int16_t* values, uint32_t count);
  // Fractions of the plot height, 0 at the bottom; results as SetData.
  virtual int32_t SetBars(uint32_t trace, const float* fractions, uint32_t count);

  // ---- traces ----
  virtual uint32_t AddTrace();
  virtual int DeleteTrace(uint32_t index);
  virtual void SetTraceColour(uint32_t index, COLORREF colour);
  COLORREF GetTraceColour(uint32_t index);
  void ClearTraces();
  uint32_t GetTraceCount() const { return traces_.Count(); }
  // The trace's storage (null past the count); read it under GetLock.
  const TmyScopeTrace* GetTrace(uint32_t index) const { return traces_.ItemOrNull(index) ? traces_[index] : nullptr; }
  void SetYOffset(float offset) { yOffset_ = offset; }

  // ---- axes, grid and look ----
  void SetUnit(const TmyString& unit);
  void SetOptions(COLORREF gridColour);
  void SetSolidGrid(int on);
  void SetRightAxis(int on);
  void SetStepRounding(int on);
  void SetSelectedLabel(uint32_t index);
  void SetMinMargins(int32_t left, int32_t right);
  void SetLabelTextColour(COLORREF colour);
  uint32_t GetPlotWidth() const { return W_; }
  uint32_t GetPlotHeight() const { return H_; }
  int32_t GetPlotLeft() const { return x0_; }
  int32_t GetPlotTop() const { return y0_; }
  // The grid step for a range over pixels, at least minimum pixels apart; rounding: 1-2-5 rule.
  int64_t GetStep(uint32_t pixels, int64_t range, uint32_t minimum, int rounding);

  // ---- labels and markers ----
  void SetLabel(uint32_t index, int64_t x, int64_t width, const TmyString& text, COLORREF colour,
                uint32_t flags);
  const TmyScopeLabel* GetLabel(uint32_t index) const { return index < kLabelCount ? &labels_[index] : nullptr; }
  // Ignored when another slot in use already holds the same x.
  void SetMarker(uint32_t index, int64_t x, const TmyString& first, const TmyString& second,
                 COLORREF colour);
  // The marker record (null past the last slot); clearing its enabled word removes it.
  TmyScopeMarker* GetMarker(uint32_t index) { return index < kMarkerCount ? &markers_[index] : nullptr; }

  // ---- cursor, overlay, pointer ----
  void ShowCursor(int on);
  void SetCursor(int64_t x, float level);
  using TmyControl::SetCursor;
  int64_t GetCursorX() const { return cursorX_; }
  float GetCursorLevel() const { return cursorLevel_; }
  void SetCursorColour(COLORREF colour);
  void SetOverlay(TmyBitmapBase* bitmap, int32_t x, int32_t y, uint8_t minAlpha, uint8_t maxAlpha,
                  int32_t alignment);
  uint8_t GetOverlayAlpha() const { return overlayAlpha_; }
  void MoveMouseToX(int64_t x);
  // Brings both back bitmaps up to date and hands out the graph bitmap (still the scope's).
  TmyBitmapDD* GetPicture();
  int64_t GetSelectionStart() const { return selStart_; }
  int64_t GetSelectionEnd() const { return selEnd_; }
  uint32_t GetDragState() const { return dragState_; }

  void Redraw();
  void RedrawGraph();
  // The lock "myScope" around the trace storage and the bitmaps.
  TmyCriticalSection* GetLock() { return &lock_; }

  // The paint: rebuilds what is invalid, then (with a DC) frame, graph and selection strip.
  void WMPaint(HDC dc);

  TmyEvent<TmyControl*, int32_t, int64_t> OnLabelDrag;
  TmyEvent<TmyControl*, int64_t, int32_t> OnPointerValue;
  TmyEvent<TmyControl*, int64_t, int64_t> OnSelect;

 protected:
  // The traces, last to first, on the graph bitmap's DC (clipped to the plot).
  virtual void DrawTraces(HDC dc);
  // The left part of the cursor read-out, up to and including " [".
  virtual TmyString CursorText();
  // The x value of a press at plot pixel px.
  virtual int64_t PressValue(int32_t px);
  // The x value under the pointer at plot pixel px (clamped into the range).
  int64_t PointerValue(int32_t px);
  // Trace bookkeeping for subclasses that keep something per trace.
  virtual void TraceAdded(uint32_t index) { (void)index; }
  virtual void TraceDeleted(uint32_t index) { (void)index; }
  // Name in the trace line of a zero grid step.
  virtual const char* ClassText() const { return "TmyScope"; }

  // The grid of the x axis: its values first, first + step, ... last, and how they read.
  struct XGrid {
    int64_t first = 0, last = 0, step = 1;
    TmyScopeAxisFormat format;
  };
  // Places the plot (x0, y0, W, H) for the texts; answers the room one plain x value takes.
  int LayOutPlot(HDC dc, int m, int* yTextLine);
  XGrid ChooseXGrid(HDC dc, int spacing);
  void DrawXGrid(HDC dc, HPEN gridPen, int m, const XGrid& grid);
  void DrawYGrid(HDC dc, HPEN gridPen, int m, int yTextLine);
  void RebuildGraph();
  void DrawCursorReadout(HDC dc);
  void DrawLabelTextsAndMarkers(HDC dc);
  void DrawOverlay(HDC dc);
  // Left edge, centre and right edge of a label's band in plot pixels.
  void LabelPixels(const TmyScopeLabel& label, int32_t* left, int32_t* centre, int32_t* right);
  // True when a press at plot pixel px grabs a label (drag state: index x 65536 + kind); pan
  // tells whether a label without a hit lets the whole plot be dragged.
  bool HitLabel(int32_t px, uint32_t* dragState, bool* pan);
  void UpdatePointerShape(int32_t px, int y);
  void RemakeBitmaps();

  TmyScopeLabel labels_[kLabelCount];
  TmyScopeMarker markers_[kMarkerCount];
  uint32_t selectedLabel_ = kLabelCount;
  int32_t showGrid_ = 1;
  int32_t showYAxis_ = 1;
  int32_t showXAxis_ = 1;
  int32_t selectionEnabled_ = 1;
  HCURSOR sizeCursor_ = nullptr;
  HCURSOR handCursor_ = nullptr;
  int32_t rightAxis_ = 0;
  TmyString unit_;
  int64_t xMin_ = -18000;
  int64_t xMax_ = 18000;
  int32_t yMin_ = -100;
  int32_t yMax_ = 0;
  int32_t lastKeys_ = 0;
  int32_t solidGrid_ = 0;
  COLORREF gridColour_ = 0x8800;
  int32_t lastMouseX_ = 0;
  uint32_t dragState_ = 0;
  int32_t cursorShown_ = 0;
  int64_t cursorX_ = 0;
  float cursorLevel_ = 0;
  COLORREF cursorColour_ = 0;
  COLORREF labelTextColour_ = 0x0000FF;
  int32_t stepRounding_ = 1;
  int64_t selStart_ = 0;
  int64_t selEnd_ = 0;
  TmyBitmapDD* graph_ = nullptr;
  TmyBitmapDD* background_ = nullptr;
  TmyBitmapBase* overlay_ = nullptr;
  uint8_t overlayAlpha_ = 0;
  uint8_t minAlpha_ = 0;
  uint8_t maxAlpha_ = 0;
  int32_t overlayX_ = 0;
  int32_t overlayY_ = 0;
  int32_t overlayAlign_ = 0;
  TmyTypeList<TmyScopeTrace> traces_;
  int32_t backgroundValid_ = 0;
  int32_t graphValid_ = 0;
  TmyCriticalSection lock_{"myScope"};
  uint32_t W_ = 2;
  uint32_t H_ = 2;
  int32_t x0_ = 0;
  int32_t y0_ = 0;
  int32_t minLeft_ = 0;
  int32_t minRight_ = 0;
  float yOffset_ = 0;
};

// Holds a scope's lock for a scope of code.
class TmyScopeLock {
 public:
  explicit TmyScopeLock(TmyCriticalSection* lock) : lock_(lock) { lock_->Enter(); }
  ~TmyScopeLock() { lock_->Leave(); }
  TmyScopeLock(const TmyScopeLock&) = delete;
  TmyScopeLock& operator=(const TmyScopeLock&) = delete;

 private:
  TmyCriticalSection* lock_;
};
