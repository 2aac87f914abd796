/*
 * Scroll bar logic shared by the windowless and the windowed bar through TmyScrollBarCore,
 * instantiated here over each kind of panel. The core keeps min ≤ position ≤ max − page, lays out
 * two square arrow buttons and a thumb sized in proportion to the page, and turns arrow presses,
 * track clicks and thumb drags into SetPosition calls, which clamp, lay out and then call Changed.
 * Each subclass supplies Changed, the paging timer and the capture test: Tmy_ScrollBar uses
 * control timers and paints a band between two limits, while TmyScrollBar uses a window timer and
 * rounds drags to the line step. Layout does nothing until CreateParts has built the three
 * buttons.
 */
#include "widgets/myScrollBar.h"

#include <initializer_list>

#include "framework/myDraw.h"

namespace {

// Delay before the first repeat of a held track click; kPageRate is the interval between later
// repeats.
constexpr uint32_t kPageDelay = 500;
constexpr uint32_t kPageRate = 100;
// Layout replaces a track longer than this, or a negative one, by minThumb_.
constexpr int kLongestTrack = 10000;

using Wide = __int128;

int64_t Saturate(Wide v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return int64_t(v);
}

}  // namespace

// ---- shared core --------------------------------------------------------------------------------

template <class Base>
TmyScrollBarCore<Base>::~TmyScrollBarCore() = default;

template <class Base>
void TmyScrollBarCore<Base>::CreateParts(int alignMode) {
  RECT c;
  this->GetClientRect(&c);
  // Arrows are squares whose side is the smaller client dimension, never negative.
  int s = c.right - c.left < c.bottom - c.top ? c.right - c.left : c.bottom - c.top;
  if (s < 0) s = 0;
  if (vertical_) {
    first_ = new Tmy_Btn2("", this, c.left, c.top, s, s);
    first_->SetSymbol(kGlyphUp);
    second_ = new Tmy_Btn2("", this, c.left, c.bottom - s, s, s);
    second_->SetSymbol(kGlyphDown);
    thumb_ = new Tmy_Btn2("", this, c.left, c.top + s, s, s);
  } else {
    first_ = new Tmy_Btn2("", this, c.left, c.top, s, s);
    first_->SetSymbol(kGlyphLeft);
    second_ = new Tmy_Btn2("", this, c.right - s, c.top, s, s);
    second_->SetSymbol(kGlyphRight);
    thumb_ = new Tmy_Btn2("", this, c.left + s, c.top, s, s);
  }
  first_->GetStyle()->MakeUnique();
  // The thumb and the second arrow copy the first arrow's style, so all three parts start alike.
  thumb_->GetStyle()->Assign(*first_->GetStyle(), true);
  second_->GetStyle()->Assign(*first_->GetStyle(), true);
  // The thumb is driven only through its mouse down, move and up events bound below.
  thumb_->SetClickable(0);
  first_->OnPress.template Bind<TmyScrollBarCore, &TmyScrollBarCore::ArrowPress>(this);
  second_->OnPress.template Bind<TmyScrollBarCore, &TmyScrollBarCore::ArrowPress>(this);
  thumb_->OnMouseDown.template Bind<TmyScrollBarCore, &TmyScrollBarCore::ThumbDown>(this);
  thumb_->OnMouseMove.template Bind<TmyScrollBarCore, &TmyScrollBarCore::ThumbMove>(this);
  thumb_->OnMouseUp.template Bind<TmyScrollBarCore, &TmyScrollBarCore::ThumbUp>(this);
  (void)alignMode;
}

template <class Base>
bool TmyScrollBarCore<Base>::StoreRange(int64_t minimum, int64_t maximum, int64_t page,
                                        int64_t position) {
  // Example: min 0, max 100, page 150, position 95 gives page 100 and position 0; with page 10 the
  // position becomes 90.
  if (maximum < minimum) maximum = minimum;
  // A negative page has no meaning: it would let the position run past the maximum.
  if (page < 0) page = 0;
  // Wide keeps max − min from overflowing; Saturate caps a range such as INT64_MIN..INT64_MAX at
  // INT64_MAX.
  if (Wide(page) > Wide(maximum) - minimum) page = Saturate(Wide(maximum) - minimum);
  if (position < minimum) position = minimum;
  if (position > maximum - page) position = maximum - page;
  // True when the limits, the page or the position changed. Changed fires only for a new position,
  // and before any layout, which is left to the caller.
  bool changed = minimum != min_ || maximum != max_ || page != page_;
  min_ = minimum;
  max_ = maximum;
  page_ = page;
  if (position != position_) {
    position_ = position;
    Changed();
    changed = true;
  }
  return changed;
}

template <class Base>
void TmyScrollBarCore<Base>::SetPosition(int64_t position) {
  // The maximum is applied first; since page ≤ max − min, the later minimum clamp cannot break it.
  if (position > max_ - page_) position = max_ - page_;
  if (position < min_) position = min_;
  if (position == position_) return;
  position_ = position;
  Layout();
  Changed();
}

template <class Base>
void TmyScrollBarCore<Base>::SetPageSize(int64_t page) {
  if (page < 0) page = 0;
  if (Wide(page) > Wide(max_) - min_) page = Saturate(Wide(max_) - min_);
  page_ = page;
  // A position that still fits gets the PageSizeFits hook and a repaint; otherwise SetPosition
  // moves to the last position, which lays out and fires Changed instead.
  if (position_ <= max_ - page) {
    PageSizeFits(page);
    Layout();
    this->Invalidate();
  } else {
    SetPosition(max_ - page);
  }
}

template <class Base>
void TmyScrollBarCore<Base>::SetReversed(int on) {
  reversed_ = on != 0;
  Layout();
}

template <class Base>
void TmyScrollBarCore<Base>::SetMinThumb(int pixels) {
  minThumb_ = pixels;
  Layout();
}

template <class Base>
void TmyScrollBarCore<Base>::Layout() {
  if (!first_ || !second_ || !thumb_) return;
  const Wide range = Wide(max_) - min_;
  RECT c;
  this->GetClientRect(&c);
  int s = c.right - c.left < c.bottom - c.top ? c.right - c.left : c.bottom - c.top;
  if (s < 0) s = 0;
  // The arrows are squares of the bar's thickness, also after the bar was resized.
  if (first_->GetWidth() != s || first_->GetHeight() != s) first_->SetSize(s, s);
  if (second_->GetWidth() != s || second_->GetHeight() != s) second_->SetSize(s, s);
  first_->SetPosition(c.left, c.top);
  if (vertical_) {
    second_->SetPosition(c.left, c.bottom - s);
    thumb_->SetBounds(c.left, thumb_->GetTop(), s, thumb_->GetHeight());
  } else {
    second_->SetPosition(c.right - s, c.top);
    thumb_->SetBounds(thumb_->GetLeft(), c.top, thumb_->GetWidth(), s);
  }
  // range == page means the page covers everything, which includes an empty range, so free below
  // is never zero. Thumb and arrows also go dead while the bar is disabled.
  if (range == page_ || !this->IsEnabled()) {
    thumb_->SetVisible(0);
    first_->Enable(0);
    second_->Enable(0);
    return;
  }
  first_->Enable(1);
  second_->Enable(1);
  thumb_->SetVisible(1);

  const int length = vertical_ ? c.bottom - c.top : c.right - c.left;
  int64_t track = int64_t(length) - Length(first_) - Length(second_);
  // The unsigned comparison also catches a negative track, from a bar shorter than its arrows.
  if (uint64_t(track) > uint64_t(kLongestTrack)) track = minThumb_;
  // Example: track 200, page 10, range 100 gives a 20-pixel thumb, then raised to the frame and
  // minThumb_ minimums.
  Wide thumb = range == 0 ? Wide(minThumb_) : Wide(track) * page_ / range;
  if (thumb < 2 * thumb_->FrameSize()) thumb = 2 * thumb_->FrameSize();
  if (thumb < minThumb_) thumb = minThumb_;
  const Wide free = range - page_;
  // Rounded to the nearest pixel: with track 200, thumb 20, free 90 and position 45, (180·45 + 45)
  // / 90 = 90.
  Wide offset = ((Wide(track) - thumb) * (Wide(position_) - min_) + free / 2) / free;
  if (reversed_) offset = Wide(track) - thumb - offset;
  const int start = int(offset) + Length(first_) + (vertical_ ? c.top : c.left);
  if (vertical_) {
    // Size and place are set only when they differ, so an unchanged layout moves nothing.
    if (thumb_->GetHeight() != int(thumb)) thumb_->SetSize(thumb_->GetWidth(), int(thumb));
    if (thumb_->GetTop() != start) thumb_->SetPosition(thumb_->GetLeft(), start);
  } else {
    if (thumb_->GetWidth() != int(thumb)) thumb_->SetSize(int(thumb), thumb_->GetHeight());
    if (thumb_->GetLeft() != start) thumb_->SetPosition(start, thumb_->GetTop());
  }
}

template <class Base>
void TmyScrollBarCore<Base>::Resized() {
  Layout();
  // Handlers of OnResize see the parts already laid out.
  this->OnResize(this);
}

template <class Base>
void TmyScrollBarCore<Base>::StateChanged() {
  // Enabling or disabling hides or shows the thumb and arrows through Layout.
  Layout();
}

template <class Base>
void TmyScrollBarCore<Base>::ArrowPress(TmyControl* sender) {
  int64_t step = lineStep_;
  uint32_t keys = GetModifierKeys();
  // Integer division: a step of 50 becomes 5 with Shift and 0 with Ctrl; a zero step leaves the
  // position, but Scrolled still runs.
  if (keys & kModifierShift) step /= 10;
  if (keys & kModifierCtrl) step /= 100;
  bool back = sender == first_;
  // On a reversed bar the first arrow moves forward.
  if (reversed_) back = !back;
  SetPosition(Saturate(Wide(position_) + (back ? -Wide(step) : Wide(step))));
  Scrolled();
}

template <class Base>
void TmyScrollBarCore<Base>::LButtonDown(uint32_t, int x, int y) {
  trackX_ = x;
  trackY_ = y;
  // One page at the press, the next after kPageDelay, then one every kPageRate through Timer.
  StartPageTimer(kPageDelay);
  DoPageStep();
}

template <class Base>
void TmyScrollBarCore<Base>::MouseMove(uint32_t keys, int x, int y) {
  Base::MouseMove(keys, x, y);
  // The paging target follows the pointer only while the button is down, so paging stops once the
  // thumb reaches it.
  if (keys & MK_LBUTTON) {
    trackX_ = x;
    trackY_ = y;
  }
}

template <class Base>
void TmyScrollBarCore<Base>::LButtonUp(uint32_t, int, int) {
  StopPageTimer();
}

template <class Base>
void TmyScrollBarCore<Base>::DoPageStep() {
  const int point = vertical_ ? trackY_ : trackX_;
  const int begin = vertical_ ? thumb_->GetTop() : thumb_->GetLeft();
  const int end = vertical_ ? thumb_->GetBottom() : thumb_->GetRight();
  Wide step = 0;
  // Before the thumb pages back, at or past its end pages forward, on the thumb gives a zero step.
  if (point < begin)
    step = -Wide(PageStep());
  else if (point >= end)
    step = PageStep();
  if (reversed_) step = -step;
  SetPosition(Saturate(Wide(position_) + step));
  Scrolled();
}

template <class Base>
void TmyScrollBarCore<Base>::Timer(uintptr_t id) {
  if (!IsPageTimer(id)) return;
  // The timer is restarted only while TrackHeld; otherwise this step is the last.
  StopPageTimer();
  if (TrackHeld()) StartPageTimer(kPageRate);
  DoPageStep();
}

template <class Base>
int64_t TmyScrollBarCore<Base>::DragDelta(int pixels) {
  RECT c;
  this->GetClientRect(&c);
  const int length = vertical_ ? c.bottom - c.top : c.right - c.left;
  // Example: length 240, arrows 20, thumb 20 give a 180-pixel track; with range 100 and page 10,
  // 30 pixels move the position by 30·90/180 = 15.
  int64_t track = int64_t(length) - 2 * Length(first_) - Length(thumb_);
  // A bar too short for its parts has no track to drag along: one pixel, never a negative one.
  if (track <= 0) track = 1;
  Wide delta = Wide(pixels) * (Wide(max_) - min_ - page_) / track;
  // A negative line step and a reversed bar each flip the direction.
  if (lineStep_ < 0) delta = -delta;
  if (reversed_) delta = -delta;
  return Saturate(delta);
}

template <class Base>
void TmyScrollBarCore<Base>::ThumbDown(TmyControl*, uint32_t, int x, int y) {
  // The grab point; the move before the press may be stale when the thumb moved under the pointer.
  anchorX_ = x;
  anchorY_ = y;
}

template <class Base>
void TmyScrollBarCore<Base>::ThumbMove(TmyControl*, uint32_t keys, int x, int y) {
  // Without the button the anchor follows the pointer, so a drag measures from where the press
  // began.
  if (!(keys & MK_LBUTTON)) {
    anchorX_ = x;
    anchorY_ = y;
    return;
  }
  int pixels = vertical_ ? y - anchorY_ : x - anchorX_;
  // The delta is added to the current position; Saturate and then SetPosition keep it in range.
  SetPosition(Saturate(Wide(position_) + DragDelta(pixels)));
}

template <class Base>
void TmyScrollBarCore<Base>::ThumbUp(TmyControl*, uint32_t, int, int) {
  ThumbReleased();
}

template <class Base>
void TmyScrollBarCore<Base>::SetTextColour(COLORREF colour) {
  Base::SetTextColour(colour);
  // Both arrow symbols take the text colour, pressed or not; the thumb has no symbol.
  for (Tmy_Btn2* arrow : {first_, second_}) {
    if (!arrow) continue;
    arrow->SetSymbolColour(colour);
    arrow->SetSymbolDownColour(colour);
  }
}

template <class Base>
void TmyScrollBarCore<Base>::SetFrameWidth(int width) {
  Base::SetFrameWidth(width);
  RefitAfterFrameChange();
}

template <class Base>
void TmyScrollBarCore<Base>::SetFrameKind(int kind) {
  Base::SetFrameKind(kind);
  RefitAfterFrameChange();
}

template <class Base>
void TmyScrollBarCore<Base>::RefitAfterFrameChange() {
  if (!thumb_) return;
  RECT c;
  this->GetClientRect(&c);
  // A new frame changes the client rect, so the thumb's cross extent is reset to it before Layout
  // sets its length and offset.
  if (vertical_)
    thumb_->SetBounds(c.left, thumb_->GetTop(), c.right - c.left, thumb_->GetHeight());
  else
    thumb_->SetBounds(thumb_->GetLeft(), c.top, thumb_->GetWidth(), c.bottom - c.top);
  Layout();
}

template <class Base>
void TmyScrollBarCore<Base>::PaintTrack(HDC dc, bool band, int64_t low, int64_t high) {
  const int w = this->GetWidth(), h = this->GetHeight();
  RECT all = {0, 0, w, h};
  FillRectColour(dc, &all, this->GetFaceColour());
  COLORREF ink = this->IsEnabled() ? this->GetTextColour() : this->GetDisabledTextColour();
  const int across = vertical_ ? w : h;
  // Two track lines symmetric about the centre: thickness 16 gives lines at 6 and 9, and the band
  // fills 7 and 8.
  const int a = across / 2 - 2, b = across - a - 1;
  const int from = vertical_ ? first_->GetBottom() : first_->GetRight();
  const int to = vertical_ ? second_->GetTop() : second_->GetLeft();
  auto line = [&](int at, int p0, int p1) {
    // Lines outside the bar's thickness or of no length are skipped, so thin bars draw less.
    if (at < 0 || at >= across || p1 <= p0) return;
    RECT r = vertical_ ? RECT{at, p0, at + 1, p1} : RECT{p0, at, p1, at + 1};
    FillRectColour(dc, &r, ink);
  };
  line(a, from, to);
  line(b, from, to);
  // The band needs two different values and a non-empty range, which is the divisor of place.
  if (band && low != high && max_ != min_) {
    auto place = [&](int64_t v) {
      return from + int(Wide(to - from) * (Wide(v) - min_) / (Wide(max_) - min_));
    };
    int p0 = place(low), p1 = place(high);
    if (p1 < p0) {
      int t = p0;
      p0 = p1;
      p1 = t;
    }
    // A band narrower than a pixel still shows as one.
    if (p1 == p0) ++p1;
    for (int at = a + 1; at <= b - 1; ++at) line(at, p0, p1);
  }
}

// The member templates are defined only in this file, so both bars are instantiated here.
template class TmyScrollBarCore<Tmy_Panel>;
template class TmyScrollBarCore<TmyPanel>;

// ---- Tmy_ScrollBar ------------------------------------------------------------------------------

Tmy_ScrollBar::Tmy_ScrollBar(TmyControl* parent, bool vertical, int x, int y, int width, int height,
                             int alignMode)
    : TmyScrollBarCore<Tmy_Panel>(vertical, parent, x, y, width, height) {
  OnChange.Clear();
  OnScroll.Clear();
  RegisterType(this, 6, "ScrollBar");
  CreateParts(alignMode);
  // Out of the defaults, so that the first range is stored and laid out.
  max_ = page_ = -1;
  SetRange(0, 100, 10, 0, 0, 0);
  SetAlign(alignMode);
  if (IsAnimated())
    for (TmyControl* c = GetFirstChild(); c; c = c->GetNextSibling()) c->SetAnimated(1);
}

Tmy_ScrollBar::~Tmy_ScrollBar() { StopPageTimer(); }

void Tmy_ScrollBar::Changed() { OnChange(this); }

void Tmy_ScrollBar::SetRange(int64_t minimum, int64_t maximum, int64_t page, int64_t position,
                             int64_t low, int64_t high) {
  if (maximum < minimum) maximum = minimum;
  // A zero limit is kept as zero; others are clamped to the new range.
  if (low && low < minimum) low = minimum;
  if (high && high > maximum) high = maximum;
  bool limits = low != low_ || high != high_;
  low_ = low;
  high_ = high;
  bool changed = StoreRange(minimum, maximum, page, position);
  if (!changed && !limits) return;
  // The page step follows the page size whenever the range or the limits change.
  pageStep_ = page_;
  Layout();
  Invalidate();
}

void Tmy_ScrollBar::SetLimits(int64_t low, int64_t high) {
  // Unlike SetRange, zero limits are clamped too; limits only repaint the band, so no layout.
  if (low < min_) low = min_;
  if (high > max_) high = max_;
  if (low == low_ && high == high_) return;
  low_ = low;
  high_ = high;
  Invalidate();
}

int Tmy_ScrollBar::IsScrolling() {
  return GetCaptureChild() == thumb_ || first_->IsPressed() || second_->IsPressed();
}

void Tmy_ScrollBar::StartPageTimer(uint32_t milliseconds) {
  StopPageTimer();
  uintptr_t id = StartTimer(milliseconds);
  // -1 marks no timer; an id of 0 from StartTimer counts as none.
  pageTimer_ = id ? intptr_t(id) : -1;
}

void Tmy_ScrollBar::StopPageTimer() {
  if (pageTimer_ != -1) StopTimer(uintptr_t(pageTimer_));
  pageTimer_ = -1;
}

// Held while the bar itself is its parent's capture child.
bool Tmy_ScrollBar::TrackHeld() { return parent_ && parent_->GetCaptureChild() == this; }

void Tmy_ScrollBar::Paint(HDC dc) {
  if (!IsAnimated()) {
    Tmy_Panel::Paint(dc);
    return;
  }
  // Animated bars draw the track with the limits band, then TmyControl::Paint adds the children
  // without Tmy_Panel's frame.
  PaintTrack(dc, true, low_, high_);
  TmyControl::Paint(dc);
}

// ---- TmyScrollBar -------------------------------------------------------------------------------

TmyScrollBar::TmyScrollBar(HWND parent, bool vertical, int x, int y, int width, int height,
                           int alignMode)
    : TmyScrollBarCore<TmyPanel>(vertical, "", parent, x, y, width, height,
                                 WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0) {
  OnChange.Clear();
  RegisterType(this, 93, "_ScrollBar");
  // The background stays the face colour even under a sunken frame.
  SetSunkenBackground(0);
  CreateParts(alignMode);
  max_ = page_ = -1;
  SetRange(0, 100, 10, 0);
  SetAlign(alignMode);
  if (IsAnimated())
    for (TmyControl* c = GetFirstChild(); c; c = c->GetNextSibling()) c->SetAnimated(1);
}

TmyScrollBar::~TmyScrollBar() { StopPageTimer(); }

void TmyScrollBar::Changed() { OnChange(this); }

void TmyScrollBar::SetRange(int64_t minimum, int64_t maximum, int64_t page, int64_t position) {
  if (!StoreRange(minimum, maximum, page, position)) return;
  Layout();
  Invalidate();
}

int TmyScrollBar::IsScrolling() { return GetCaptureChild() == thumb_; }

void TmyScrollBar::StartPageTimer(uint32_t milliseconds) {
  // One fixed timer id, killed and set again, so every start restarts the delay.
  KillWindowTimer(kPageTimerId);
  SetWindowTimer(kPageTimerId, milliseconds);
}

void TmyScrollBar::StopPageTimer() { KillWindowTimer(kPageTimerId); }

// Both the toolkit's capture child and the Win32 capture must point at this bar.
bool TmyScrollBar::TrackHeld() { return GetCaptureChild() == this && ::GetCapture() == GetHwnd(); }

int64_t TmyScrollBar::DragDelta(int pixels) {
  int64_t delta = TmyScrollBarCore<TmyPanel>::DragDelta(pixels);
  int64_t step = lineStep_ < 0 ? -lineStep_ : lineStep_;
  // No step, no rounding; rounding half away from zero keeps both directions alike.
  if (step <= 1) return delta;
  Wide magnitude = delta < 0 ? -Wide(delta) : Wide(delta);
  // Example with step 10: 15 gives 20, −15 gives −20 and 4 gives 0.
  magnitude = (magnitude + step / 2) / step * step;
  return Saturate(delta < 0 ? -magnitude : magnitude);
}

void TmyScrollBar::Paint(HDC dc) {
  if (!IsAnimated()) {
    TmyPanel::Paint(dc);
    return;
  }
  // The windowed bar draws its track without a band.
  PaintTrack(dc, false, 0, 0);
  TmyComponent::Paint(dc);
}
