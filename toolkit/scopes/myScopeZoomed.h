// The zoomable graph: a scope whose visible x and y ranges are windows onto a larger full range,
// panned with two scroll bars and magnified by two zoom factors. Data handed to it describe a
// data window [centre - span / 2, centre + span / 2] inside the full x range.
//
// Written once over its scope class: TmyScopeZoomed zooms the toolkit's TmyScope, and the
// application zooms its own scope class the same way.
#pragma once

#include <cmath>
#include <cstdint>

#include "foundation/myProfiler.h"
#include "scopes/myScope.h"
#include "widgets/myScrollBar.h"

// Template over any scope class that supplies the members used here: W_, H_, x0_, y0_, the range
// fields, traces_, lock_, yOffset_, SetXRange, SetYRange, Resized, MakeBitmaps, DrawGrid and the
// pixel mappings. The full ranges live here, and the visible ones live in the scope.
template <class Scope>
class TmyScopeZoomedT : public Scope {
 public:
  TmyScopeZoomedT(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount)
      : Scope(parent, x, y, width, height, traceCount) {
    // Cleared first because SetRange below calls OnScrollBar, which fires OnViewChange.
    OnViewChange.Clear();
    RegisterType(this, 68, "ScopeZoomed");
    // Both bars start hidden with an empty range and report to OnScrollBar; a zoom other than 1
    // makes them visible.
    vbar_ = new Tmy_ScrollBar(this, true, 0, 0, 20, 20, kDockRight);
    vbar_->SetRange(0, 0, 0, 0, 0, 0);
    vbar_->OnChange.template Bind<TmyScopeZoomedT, &TmyScopeZoomedT::OnScrollBar>(this);
    vbar_->SetVisible(0);
    hbar_ = new Tmy_ScrollBar(this, false, 0, 0, 20, 20, kDockBottomInside);
    hbar_->SetRange(0, 0, 0, 0, 0, 0);
    hbar_->OnChange.template Bind<TmyScopeZoomedT, &TmyScopeZoomedT::OnScrollBar>(this);
    hbar_->SetVisible(0);
    fxMin_ = this->xMin_;
    fxMax_ = this->xMax_;
    fyMin_ = this->yMin_;
    fyMax_ = this->yMax_;
    span_ = fxMax_ - fxMin_;
    centre_ = (fxMin_ + fxMax_) / 2;
    // A centre and span of 0 select the whole full range as the data window. The call runs
    // OnScrollBar, which sets the visible x range once the plot has width.
    SetRange(0, 30000000, 0, 0);
    SetYRange(-140, 0);
    Resized();
  }
  // The zoomed scope deletes both bars it created.
  ~TmyScopeZoomedT() override {
    delete vbar_;
    delete hbar_;
  }

  // ---- overrides ----
  void Resized() override {
    // c is the view's centre as a fraction of the virtual width before the resize, so the same
    // point stays centred afterwards. E.g. maximum 2000, plot 1000 and position 500 give c 0.5,
    // and at width 800 the new position is 2 * 0.5 * 800 - 400 = 400. Without zoom c is 0.
    double c = zoomX_ > 1 && hbar_->GetMaximum() > 0
                   ? double(hbar_->GetPosition() + this->W_ / 2) / double(hbar_->GetMaximum())
                   : 0.0;
    Scope::Resized();
    this->Redraw();
    // DrawGrid runs the layout that sets W_ for the new size, and the bar range below reads that
    // W_.
    this->DrawGrid();
    int64_t w = this->W_;
    hbar_->SetRange(0, int64_t(double(w) * zoomX_), w, int64_t(zoomX_ * c * double(w) - double(w / 2)), 0, 0);
    OnScrollBar(hbar_);
  }
  void MakeBitmaps(int width, int height) override {
    // Visible bars take their width or height away from the bitmaps.
    if (vbar_ && !vbar_->TestState(kStateHidden)) width -= vbar_->GetWidth();
    if (hbar_ && !hbar_->TestState(kStateHidden)) height -= hbar_->GetHeight();
    Scope::MakeBitmaps(width, height);
  }
  // The full range; the visible one is GetViewXMin / GetViewXMax and the scope's fields.
  void SetYRange(int32_t min, int32_t max) override {
    if (min == fyMin_ && max == fyMax_) return;
    fyMin_ = min;
    fyMax_ = max;
    // The visible range is the bottom 1 / n of the full one, where n is the zoom truncated and at
    // least 1. E.g. -140 .. 0 at zoom 2 shows -140 .. -70.
    int32_t n = int32_t(zoomY_);
    if (n < 1) n = 1;
    Scope::SetYRange(min, min + (max - min) / n);
  }
  int64_t GetXMin() override { return fxMin_; }
  int64_t GetXMax() override { return fxMax_; }
  int32_t GetYMin() override { return fyMin_; }
  int32_t GetYMax() override { return fyMax_; }
  // A count of 1 is refused because DrawAll divides by count - 1. Fewer than 4 samples per virtual
  // pixel are drawn point by point; more are reduced to one min/max segment per column. E.g. a
  // plot of 1000 at zoom 1 draws 3000 samples whole and reduces 5000.
  int32_t SetData(uint32_t trace, const int16_t* values, uint32_t count) override {
    if (count == 1 || trace >= this->traces_.Count()) return 0;
    {
      TmyScopeLock hold(&this->lock_);
      if (double(this->W_) * zoomX_ * 4 > double(count))
        DrawAllInt16(trace, values, count);
      else
        DrawReducedInt16(trace, values, count);
    }
    this->RedrawGraph();
    return 1;
  }

  // ---- the zoomed scope's own operations ----
  virtual void OnScrollBar(TmyControl* bar) {
    // Horizontally, position .. position + page in virtual pixels maps linearly onto the full x
    // range. E.g. full 0 .. 30000000, virtual width 3000, position 1000 and page 1000 give
    // 10000000 .. 20000000. Vertically the bar counts from the top, so the range is measured from
    // max - page - position. The scope's SetYRange is called so the full y range stays as it is.
    if (bar == hbar_) {
      int64_t pos = hbar_->GetPosition(), page = hbar_->GetPageSize();
      int64_t d = int64_t(VirtualWidth());
      if (d > 0) {
        int64_t range = fxMax_ - fxMin_;
        this->SetXRange(fxMin_ + pos * range / d, fxMin_ + (pos + page) * range / d);
      }
    } else if (bar == vbar_) {
      int64_t max = vbar_->GetMaximum(), page = vbar_->GetPageSize(), pos = vbar_->GetPosition();
      int64_t d = int64_t(VirtualHeight());
      if (d > 0) {
        int64_t range = int64_t(fyMax_) - fyMin_;
        Scope::SetYRange(int32_t(fyMin_ + (max - page - pos) * range / d),
                         int32_t(fyMin_ + (max - pos) * range / d));
      }
    }
    // Fires for every call, whichever bar is passed.
    OnViewChange(this);
  }
  virtual void DrawAllFloat(uint32_t trace, const float* values, uint32_t count) { DrawAll(trace, values, count); }
  virtual void DrawAllInt16(uint32_t trace, const int16_t* values, uint32_t count) { DrawAll(trace, values, count); }
  virtual void DrawReducedFloat(uint32_t trace, const float* values, uint32_t count);
  virtual void DrawReducedInt16(uint32_t trace, const int16_t* values, uint32_t count);
  // Float data of the data window: 1, or 0 for a count of 1 or a trace that does not exist.
  virtual int32_t PaintGraph(uint32_t trace, const float* values, uint32_t count) {
    TMY_PROFILE_SCOPE();
    if (count == 1 || trace >= this->traces_.Count()) return 0;
    {
      TmyScopeLock hold(&this->lock_);
      // An empty full range is widened by 1 so the ratio below has no zero divisor, and the change
      // stays in fxMax_.
      if (fxMax_ == fxMin_) fxMax_ += 1;
      // k is the integer ratio of the data window to the full range, at least 1, and it scales the
      // point-by-point threshold.
      int64_t k = span_ / (fxMax_ - fxMin_);
      if (k == 0) k = 1;
      if (double(k) * zoomX_ * double(this->W_) * 4 > double(count))
        DrawAllFloat(trace, values, count);
      else
        DrawReducedFloat(trace, values, count);
    }
    this->RedrawGraph();
    return 1;
  }
  virtual float GetZoomY() { return zoomY_; }
  // Keeps the same unzoomed row at the view's centre: r is that row under the old zoom, and the
  // new position puts r * z at the centre. E.g. height 200, zoom 2 and position 100 give r 100,
  // and zoom 4 then gives position 300 of maximum 800. The layout is redone only when the bar's
  // visibility changes.
  virtual void SetZoomY(float z) {
    // Below 1 the view would be larger than the full range (and the y range divides by 0).
    if (!(z >= 1)) z = 1;
    int64_t h = this->H_;
    int64_t r = int64_t(double(vbar_->GetPosition() + h / 2) / zoomY_);
    zoomY_ = z;
    vbar_->SetRange(0, int64_t(z * float(h)), h, int64_t(z * float(r)) - h / 2, 0, 0);
    bool visible = z != 1;
    if (visible == (vbar_->TestState(kStateHidden) != 0)) {
      vbar_->SetVisible(visible);
      Scope::Resized();
    }
    OnScrollBar(vbar_);
    this->Redraw();
  }
  virtual float GetZoomX() { return zoomX_; }
  // Keeps the centre column as SetZoomY does, and rebuilds the bitmaps because showing or hiding
  // the bar changes the plot height. DrawGrid sets the new W_ before the bar range is computed
  // from it.
  virtual void SetZoomX(float z) {
    if (!(z >= 1)) z = 1;
    if (z == zoomX_) return;
    int64_t w = this->W_;
    int64_t c = int64_t(double(hbar_->GetPosition() + w / 2) / zoomX_);
    zoomX_ = z;
    hbar_->SetVisible(z != 1);
    this->FreeBitmaps();
    RECT client;
    this->GetClientRect(&client);
    MakeBitmaps(client.right - client.left, client.bottom - client.top);
    this->Redraw();
    this->DrawGrid();
    w = this->W_;
    hbar_->SetRange(0, int64_t(double(w) * z), w, int64_t(double(c) * z) - w / 2, 0, 0);
    OnScrollBar(hbar_);
  }
  // fraction_ is where the data window's left edge lies within the spare room that the full range
  // leaves around it. E.g. full 0 .. 30000000, centre 10000000 and span 4000000 leave 26000000 of
  // room with the edge at 8000000, about 0.31. fraction_ is updated even when nothing else changed
  // and the call returns early.
  virtual void SetRange(int64_t fullMin, int64_t fullMax, int64_t centre, int64_t span) {
    if (centre == 0 && span == 0) {
      centre = (fullMin + fullMax) / 2;
      span = fullMax - fullMin;
      fraction_ = 0.5;
    } else {
      double room = double((fullMax - fullMin) - span);
      fraction_ = room != 0 ? double(centre - span / 2 - fullMin) / room : 0.5;
    }
    if (fullMin == fxMin_ && fullMax == fxMax_ && centre == centre_ && span == span_) return;
    fxMin_ = fullMin;
    fxMax_ = fullMax;
    centre_ = centre;
    span_ = span;
    OnScrollBar(hbar_);
    this->Redraw();
  }
  virtual int64_t GetViewXMin() { return Scope::GetXMin(); }
  virtual int64_t GetViewXMax() { return Scope::GetXMax(); }
  virtual void SetVScrollPosition(int32_t position) { vbar_->SetPosition(int64_t(uint32_t(position))); }
  virtual int64_t GetVScrollPosition() { return vbar_->GetPosition(); }
  // Maps x to a virtual pixel, rounded to nearest by adding half the range before the division,
  // then places the page so that pixel sits at its middle. E.g. full 0 .. 30000000, virtual width
  // 3000 and x 15000000 give pixel 1500.
  virtual void CentreOn(int64_t x) {
    int64_t range = fxMax_ - fxMin_;
    if (range <= 0) return;
    double pos = (double(x - fxMin_) * VirtualWidth() + double(range / 2)) / double(range);
    hbar_->SetPosition(int64_t(pos) - hbar_->GetPageSize() / 2);
  }
  virtual void SetHScrollPosition(int32_t position) { hbar_->SetPosition(int64_t(uint32_t(position))); }
  virtual int64_t GetHScrollPosition() { return hbar_->GetPosition(); }

  // Draws the whole unzoomed graph, frame included, into a bitmap of any size; false when a
  // back bitmap could not be made.
  bool RenderToBitmap(TmyBitmapBase* bitmap) {
    // The lock is held throughout, so SetData and PaintGraph, which take the same lock, wait for
    // the render. Zoom and bar positions are saved, the zoom is set to 1 to show the whole graph,
    // and the bitmaps are remade at the target's size less the frame on each side.
    TmyScopeLock hold(&this->lock_);
    float zx = zoomX_, zy = zoomY_;
    int64_t hpos = hbar_->GetPosition(), vpos = vbar_->GetPosition();
    SetZoomX(1);
    SetZoomY(1);
    this->FreeBitmaps();
    MakeBitmaps(bitmap->GetWidth() - 2 * this->FrameSize(), bitmap->GetHeight() - 2 * this->FrameSize());
    bool ok = true;
    if (!this->background_ || !this->background_->IsCreated()) {
      Trace(this, 0, "myScope Grid not created");
      ok = false;
    }
    if (!this->graph_ || !this->graph_->IsCreated()) {
      Trace(this, 0, "myScope Bitmap not created");
      ok = false;
    }
    // Drawing goes on even when a bitmap is missing; ok only reports it. WMPaint then paints the
    // frame and the graph into the target's DC.
    this->DrawGrid();
    OnViewChange(this);
    this->RedrawGraph();
    this->WMPaint(bitmap->GetDC());
    // Zoom is restored before the bar positions because SetZoomX and SetZoomY recompute those
    // positions.
    SetZoomX(zx);
    SetZoomY(zy);
    hbar_->SetPosition(hpos);
    vbar_->SetPosition(vpos);
    Resized();
    return ok;
  }

  Tmy_ScrollBar* GetHorizontalBar() const { return hbar_; }
  Tmy_ScrollBar* GetVerticalBar() const { return vbar_; }
  int64_t GetSpan() const { return span_; }
  int64_t GetCentre() const { return centre_; }
  double GetPositionFraction() const { return fraction_; }

  TmyEvent<TmyControl*> OnViewChange;

 protected:
  // Plot width and height times the zoom: the virtual pixels that the bars' positions count in.
  double VirtualWidth() const { return double(this->W_) * zoomX_; }
  double VirtualHeight() const { return double(this->H_) * zoomY_; }
  // Every sample of the data window as a point, consecutive points joined.
  template <class Sample>
  void DrawAll(uint32_t trace, const Sample* values, uint32_t count);
  // One min/max segment per plot column over the samples' indexes first .. (column's end).
  template <class Sample, class Map>
  void DrawColumns(TmyScopeTrace* t, const Sample* values, uint32_t count, Sample lowStart,
                   Sample highStart, int64_t first, Map columnEnd);

  // Both zoom setters keep these at 1 or above.
  float zoomX_ = 1.0f;
  float zoomY_ = 1.0f;
  int32_t fyMin_ = -140;
  int32_t fyMax_ = 0;
  // Full x range; the visible one is the scope's xMin_ .. xMax_.
  int64_t fxMin_ = 0;
  int64_t fxMax_ = 30000000;
  Tmy_ScrollBar* vbar_ = nullptr;
  Tmy_ScrollBar* hbar_ = nullptr;
  // The data window that incoming data cover. fraction_ is where its left edge sits in the full
  // range's spare room, and it is 0.5 when there is none.
  int64_t span_ = 30000000;
  int64_t centre_ = 15000000;
  double fraction_ = 0.5;
};

template <class Scope>
template <class Sample>
void TmyScopeZoomedT<Scope>::DrawAll(uint32_t trace, const Sample* values, uint32_t count) {
  TmyScopeTrace* t = this->traces_[trace];
  t->Reserve(2 * count + 1);
  if (count == 0) {
    t->pointCount = 0;
    return;
  }
  // If Reserve left too little room, the trace keeps its previous points.
  if (t->capacity < 2 * count - 1) return;
  int64_t w = this->W_, range = fxMax_ - fxMin_;
  int64_t dw = range ? w * span_ / range : w;
  int64_t off = int64_t(double(dw - w) * zoomX_ * fraction_);
  int64_t dv = int64_t(zoomX_ * float(dw));
  int64_t hpos = hbar_->GetPosition(), vpos = vbar_->GetPosition();
  double vh = VirtualHeight();
  double yRange = double(int64_t(fyMax_) - fyMin_);
  if (yRange == 0) yRange = 1;
  POINT* p = t->points;
  for (uint32_t i = 0; i < count; ++i) {
    POINT pt;
    pt.x = LONG(this->x0_ + int64_t(i) * (dv - 1) / int64_t(count - 1) - off - hpos);
    pt.y = LONG(this->y0_ + int64_t(vh) -
                int64_t((double(values[i]) + this->yOffset_ - fyMin_) * vh / yRange) - vpos);
    // Every point after the first is stored twice, so the pairs (p[2k], p[2k + 1]) form the count
    // - 1 joined segments that DrawTraces draws as pointCount / 2 polylines.
    if (i == 0) {
      p[0] = pt;
    } else {
      p[2 * i - 1] = pt;
      p[2 * i] = pt;
    }
  }
  t->pointCount = 2 * count - 1;
}

template <class Scope>
template <class Sample, class Map>
void TmyScopeZoomedT<Scope>::DrawColumns(TmyScopeTrace* t, const Sample* values, uint32_t count,
                                         Sample lowStart, Sample highStart, int64_t first,
                                         Map columnEnd) {
  // Column i scans from the previous column's end to columnEnd(i), both clamped to the sample
  // indexes, so neighbouring columns share one sample and their segments meet. lowStart and
  // highStart are the starting values of the minimum and maximum. Each column gives one vertical
  // segment of two points, 2 * W_ points in all.
  uint32_t w = this->W_;
  int64_t last = int64_t(count) - 1;
  int64_t from = first < 0 ? 0 : first > last ? last : first;
  for (uint32_t i = 0; i < w; ++i) {
    int64_t to = columnEnd(i);
    if (to > last) to = last;
    if (to < 0) to = 0;
    Sample lo = lowStart, hi = highStart;
    for (int64_t k = from; k <= to; ++k) {
      if (values[k] < lo) lo = values[k];
      if (values[k] > hi) hi = values[k];
    }
    // From the maximum's row to one past the minimum's, so that every row between shows.
    int32_t ya, yb;
    if constexpr (sizeof(Sample) == sizeof(float)) {
      ya = this->YToPixelFloat(float(hi) + this->yOffset_);
      yb = this->YToPixelFloat(float(lo) + this->yOffset_) + 1;
    } else {
      ya = this->YToPixel(int32_t(float(hi) + this->yOffset_));
      yb = this->YToPixel(int32_t(float(lo) + this->yOffset_)) + 1;
    }
    t->points[2 * i] = {this->x0_ + int32_t(i), ya};
    t->points[2 * i + 1] = {this->x0_ + int32_t(i), yb};
    from = to;
  }
  t->pointCount = 2 * w;
}

template <class Scope>
void TmyScopeZoomedT<Scope>::DrawReducedFloat(uint32_t trace, const float* values, uint32_t count) {
  // Uses the same data-window placement as DrawAll, counted in sample indexes. n is how many
  // samples would span the full range at this density and a is the index at virtual pixel 0, so
  // pixel p maps to p * count / dv + a. E.g. plot 1000, full 30000000, span 3000000, 1000 samples,
  // fraction 0.5 and zoom 1 give dv 100, n 10000 and a -4500, so pixel 450 maps to sample 0, as in
  // DrawAll.
  TmyScopeTrace* t = this->traces_[trace];
  uint32_t w = this->W_;
  t->Reserve(2 * w);
  if (t->capacity < 2 * w || count == 0) return;
  int64_t range = fxMax_ - fxMin_;
  int64_t dw = range ? int64_t(w) * span_ / range : 0;
  if (dw == 0 || span_ == 0) return;  // the data window is narrower than one pixel
  int64_t dv = int64_t(double(dw) * zoomX_);
  if (dv == 0) return;
  int64_t n = int64_t(count) * range / span_;
  int64_t a = int64_t(double(int64_t(count) - n) * fraction_);
  int64_t hpos = hbar_->GetPosition();
  DrawColumns<float>(t, values, count, 1e9f, -1e9f, hpos * int64_t(count) / dv + a,
                     [&](uint32_t i) { return (hpos + i + 1) * int64_t(count) / dv + a; });
}

template <class Scope>
void TmyScopeZoomedT<Scope>::DrawReducedInt16(uint32_t trace, const int16_t* values, uint32_t count) {
  // Unlike the float path, the samples are spread over the whole virtual width with no data-window
  // offset, so virtual pixel p maps to p * count / VirtualWidth().
  TmyScopeTrace* t = this->traces_[trace];
  uint32_t w = this->W_;
  t->Reserve(2 * w);
  if (t->capacity < 2 * w || count == 0) return;
  double vw = VirtualWidth();
  int64_t hpos = hbar_->GetPosition();
  DrawColumns<int16_t>(t, values, count, int16_t(32767), int16_t(-32768), int64_t(double(hpos) * count / vw),
                       [&](uint32_t i) { return int64_t(double(hpos + i + 1) * count / vw); });
}

// The zoomed form of the toolkit's TmyScope; it registers under the same number and name as the
// template constructor does.
class TmyScopeZoomed : public TmyScopeZoomedT<TmyScope> {
 public:
  TmyScopeZoomed(TmyControl* parent, int x, int y, int width, int height, uint32_t traceCount)
      : TmyScopeZoomedT<TmyScope>(parent, x, y, width, height, traceCount) {
    RegisterType(this, 68, "ScopeZoomed");
  }
};
