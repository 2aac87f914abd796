// LibScope, LibScopeZoomed and ActivityScope.
#include "scopes/libscopes.h"

#include <algorithm>
#include <cmath>

#include "core/app_helpers.h"
#include "foundation/myFormat.h"
#include "framework/myComponents.h"

TmyString& FormatChannelText(TmyString& out, uint32_t channel, uint32_t hertz, bool withWord) {
  out = withWord ? "Channel " : "";
  out += IntToString(channel, 0, 0);
  out += " - ";
  out += FormatHz(int64_t(uint64_t(hertz)), 3, 0);
  return out;
}

// ---- LibScope ---------------------------------------------------------------------------------

LibScope::LibScope(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount)
    : TmyScope(parent, x, y, width, height, traceCount) {
  RegisterType(this, 28, "Scope");
  // The base made the traces before this class's bookkeeping existed.
  for (uint32_t i = 0; i < traces_.Count(); ++i) pens_.push_back(MakePen(traces_[i]->colour, 1));
}

LibScope::~LibScope() {
  FreeBitmaps();
  for (HPEN pen : pens_) DeleteObject(pen);
}

HPEN LibScope::MakePen(COLORREF colour, int width) {
  LOGBRUSH brush = {BS_SOLID, colour, 0};
  return ExtCreatePen(PS_GEOMETRIC | PS_JOIN_MITER | PS_ENDCAP_FLAT | PS_INSIDEFRAME,
                      DWORD(width < 1 ? 1 : width), &brush, 0, nullptr);
}

void LibScope::TraceAdded(uint32_t index) {
  pens_.insert(pens_.begin() + index, MakePen(traces_[index]->colour, 1));
}

void LibScope::TraceDeleted(uint32_t index) {
  if (index >= pens_.size()) return;
  DeleteObject(pens_[index]);
  pens_.erase(pens_.begin() + index);
}

void LibScope::SetTraceWidth(uint32_t index, int width) {
  if (index >= traces_.Count()) return;
  DeleteObject(pens_[index]);
  pens_[index] = MakePen(traces_[index]->colour, width);
  Invalidate();
}

void LibScope::SetTraceColour(uint32_t index, COLORREF colour) {
  if (index >= traces_.Count()) return;
  traces_[index]->colour = colour;
  DeleteObject(pens_[index]);
  pens_[index] = MakePen(colour, 1);
  Invalidate();
}

void LibScope::SetChannelTable(const int32_t* table, uint32_t count) {
  channelTable_ = table;
  channelCount_ = count;
}

int32_t LibScope::YToPixel(int32_t y) {
  int32_t range = yMax_ - yMin_;
  if (range == 0) return int32_t(y0_ + H_);
  return int32_t(float(y0_) + float(H_) - float(y - yMin_) * float(H_ - 1) / float(range));
}

int64_t LibScope::PressValue(int32_t px) {
  return int64_t(double(xMin_) + double(px - x0_) * double(xMax_ - xMin_) / double(W_) + 0.5);
}

void LibScope::DrawGrid() {
  TmyScopeLock hold(&lock_);
  TmyScope::DrawGrid();
}

void LibScope::DrawTraces(HDC dc) {
  for (uint32_t i = traces_.Count(); i-- > 0;) {
    TmyScopeLock hold(&lock_);
    TmyScopeTrace* t = traces_[i];
    SelectObject(dc, i < pens_.size() ? pens_[i] : GetStockObject(DC_PEN));
    if (t->pointCount >= 2) PolyPolyline(dc, t->points, t->counts, t->pointCount / 2);
  }
  SelectObject(dc, GetStockObject(DC_PEN));
}

TmyString LibScope::CursorText() {
  // Only cursor positions that name a channel of the table are read out as one.
  if (!channelTable_ || cursorX_ < 1 || cursorX_ > int64_t(channelCount_)) return TmyString(" [");
  uint32_t channel = uint32_t(cursorX_);
  TmyString text;
  FormatChannelText(text, channel, uint32_t(channelTable_[ChannelIndex(channel)]), true);
  return text + " [";
}

// ---- LibScopeZoomed and ActivityScope ---------------------------------------------------------

LibScopeZoomed::LibScopeZoomed(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount)
    : TmyScopeZoomedT<LibScope>(parent, x, y, width, height, traceCount) {
  RegisterType(this, 68, "ScopeZoomed");
}

ActivityScope::ActivityScope(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount)
    : LibScopeZoomed(parent, x, y, width, height, traceCount) {
  RegisterType(this, 68, "ScopeZoomed");
}

void ActivityScope::RequestRepaint() {
  graphValid_ = 0;
  // Another thread never touches the window: it posts the request to the window's thread.
  TmyComponent* holder = GetWindowControl();
  HWND window = holder ? holder->GetHandle() : nullptr;
  if (window && GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId())
    PostControlMessage(this, 0, 0);
  else
    Invalidate();
}

int32_t ActivityScope::SetActivity(uint32_t trace, const float* levels, int32_t count) {
  if (trace >= traces_.Count() || count < 0) return 0;
  bool fits;
  {
    // The plot's layout and the traces are read and written under the lock: the levels may
    // come from another thread than the one that lays out and paints.
    TmyScopeLock hold(&lock_);
    fits = int64_t(W_) >= 2 * int64_t(count);
    if (!fits) {
      for (uint32_t i = 0; i < traces_.Count(); ++i) traces_[i]->pointCount = 0;
    } else {
      TmyScopeTrace* t = traces_[trace];
      t->Reserve(2 * uint32_t(count) + 1);
      if (t->capacity < 2 * uint32_t(count) + 1) return 0;
      double fxMin = double(GetXMin()), dx = double(GetXMax() - GetXMin());
      double fyMin = double(GetYMin()), dy = double(GetYMax() - GetYMin());
      // One channel has no spacing: it sits at the start of the range.
      double spacing = count > 1 ? dx / double(count - 1) : 0.0;
      int32_t bottom = y0_ + int32_t(H_);
      const int32_t right = x0_ + int32_t(W_) - 1;  // the last channel's column
      const int32_t inset = std::min(barHalfWidth_, int32_t(W_ / 2));
      double perPixel = dy / double(H_);
      for (int32_t i = 0; i < count; ++i) {
        int32_t px = XToPixel(int64_t(std::floor(fxMin + spacing * i + 0.5)));
        // Bars on the plot keep clear of its edges by their half-width; bars scrolled off it stay off.
        if (px >= x0_ && px <= right) px = std::min(std::max(px, x0_ + inset), right - inset);
        // A channel without any power reports minus infinity: no bar. Bars are cut a little
        // above the plot, which the clip hides anyway, so no level overflows the pixel type.
        double height = perPixel != 0 ? (double(levels[i]) - fyMin) / perPixel : 0.0;
        if (!(height > 0)) height = 0;
        if (height > double(H_) + 2) height = double(H_) + 2;
        t->points[2 * i] = {px, bottom - int32_t(height) + 1};
        t->points[2 * i + 1] = {px, bottom + 1};
      }
      t->pointCount = 2 * uint32_t(count);
    }
  }
  RequestRepaint();
  return fits ? 1 : 0;
}

void ActivityScope::SetPointerShape(HCURSOR shape) {
  pointerShape_ = shape;
  if (!shape) return;
  TmyControl::SetCursor(shape);
  // At once, not only from the next pointer move on.
  ::SetCursor(shape);
}

void ActivityScope::MouseMove(uint32_t keys, int x, int y) {
  LibScopeZoomed::MouseMove(keys, x, y);
  // The scope sets its own shape as the pointer moves; the owner's wins.
  if (pointerShape_) TmyControl::SetCursor(pointerShape_);
}
