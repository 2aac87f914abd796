/*
 * Shows a pop-up of digit drums and turns drags and wheel steps over a drum into a new value. Each
 * column keeps a pixel offset, digit times digitHeight_; Roll moves one column, wraps it with a
 * carry or borrow into the next, and reads the value back by rounding every column to its nearest
 * digit. Run must come after SetRange and SetValue: it measures the fonts, sizes the bitmap,
 * counts columns from the maximum and places them where the owning edit shows its digits. A snap
 * timer eases the columns onto whole digits, and a close timer ends the pop-up through DoEnd.
 * Paint renders everything into the bitmap and then copies it into the frame.
 */
#include "widgets/myDigitSelector.h"

#include <initializer_list>

#include "framework/myBitmap.h"
#include "framework/myColour.h"
#include "framework/myDraw.h"

TmyFloatingSelection2::TmyFloatingSelection2(TmyControl* owner, int x, int y, int width, int height)
    : TmyComponent("", WS_POPUP, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, x, y, width, height, nullptr),
      owner_(owner) {
  OnValueChange.Clear();
  OnClose.Clear();
  RegisterType(this, 47, "FloatSel2");
  if (owner) {
    lowFont_ = owner->GetFont();
    SetFont(owner->GetFont());
    style_.Assign(*owner->GetStyle(), true);
  }
}

TmyFloatingSelection2::~TmyFloatingSelection2() {
  // DeletePopup clears OnClose before deleting, so in that case this call reaches no handler.
  OnClose(this);
  delete bitmap_;
  bitmap_ = nullptr;
}

// Reports the background as handled, so all drawing is left to Paint.
int TmyFloatingSelection2::EraseBackground(HDC) { return 1; }

LRESULT TmyFloatingSelection2::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return TmyComponent::WndProc(message, wParam, lParam);
}

void TmyFloatingSelection2::SetRange(int64_t minimum, int64_t maximum) {
  minimum_ = minimum;
  maximum_ = maximum;
}

void TmyFloatingSelection2::SetOffsetsFromValue() {
  // The magnitude is taken as unsigned so that negating the smallest value cannot overflow. For
  // value 305 and a digit height of 20, the offsets are 100, 0 and 60, then 0 for the remaining
  // columns.
  uint64_t v = value_ < 0 ? 0 - uint64_t(value_) : uint64_t(value_);
  for (int i = 0; i < kMaxDigits; ++i) {
    offsets_[i] = int32_t(v % 10) * digitHeight_;
    v /= 10;
  }
}

void TmyFloatingSelection2::SetValue(int64_t value) {
  value_ = value;
  SetOffsetsFromValue();
  Invalidate();
}

void TmyFloatingSelection2::SetLowDigitFont(HFONT font) {
  lowFont_ = font;
  Invalidate();
}

void TmyFloatingSelection2::DoEnd() {
  // WM_CLOSE is posted rather than sent, so the window closes only after the current message has
  // been handled.
  Trace(this, 0, "DoEnd");
  ::PostMessageA(GetHwnd(), WM_CLOSE, 0, 0);
}

// Columns count from the right, with 0 as the units column. The three lowest use the low width,
// and columns at or above pointIndex_ sit one point width further left. With a right edge of 168
// and widths 8 and 12, column 0 is at 160, column 2 at 144 and column 4 at 120.
int TmyFloatingSelection2::DigitX(int column) const {
  const int right = (bitmap_ ? bitmap_->GetWidth() : 0) - unitWidth_ - rightMargin_;
  int x = column < 3 ? right - (column + 1) * lowDigitWidth_
                     : right - 3 * lowDigitWidth_ - (column - 2) * digitWidth_;
  if (column >= pointIndex_) x -= pointWidth_;
  return x;
}

void TmyFloatingSelection2::MeasureDigits(HFONT font, TEXTMETRICA* metrics, ABC* widths, int* height,
                                          int* widest) {
  HDC dc = bitmap_->GetDC();
  HGDIOBJ old = SelectObject(dc, font);
  // When ABC widths cannot be read for the font, each digit's text extent serves as its width.
  if (!GetCharABCWidthsA(dc, '0', '9', widths)) {
    for (int i = 0; i < 10; ++i) {
      SIZE s = {0, 0};
      const char digit = char('0' + i);
      GetTextExtentPoint32A(dc, &digit, 1, &s);
      widths[i] = {0, UINT(s.cx), 0};
    }
  }
  GetTextMetricsA(dc, metrics);
  SIZE size = {0, 0};
  GetTextExtentPoint32A(dc, "0123456789", 10, &size);
  *height = size.cy > 0 ? size.cy : 1;
  *widest = 1;
  for (int i = 0; i < 10; ++i) {
    const int w = widths[i].abcA + int(widths[i].abcB) + widths[i].abcC;
    if (w > *widest) *widest = w;
  }
  SelectObject(dc, old);
}

void TmyFloatingSelection2::Run() {
  const int f = FrameSize();
  int w = GetWidth() - 2 * f - 2, h = GetHeight() - 2 * f - 2;
  delete bitmap_;
  // The bitmap fills the window inside the frame with one spare pixel on each side, and is at
  // least 1 x 1. When creation fails, bitmap_ stays null and Paint and MouseMove do nothing.
  bitmap_ = new TmyBitmap32(w < 1 ? 1 : w, h < 1 ? 1 : h);
  if (!bitmap_->IsCreated()) {
    delete bitmap_;
    bitmap_ = nullptr;
  }
  bevelWidth_ = GetFrameWidth();
  if (bitmap_) {
    MeasureDigits(GetFont(), &mainMetrics_, mainWidths_, &digitHeight_, &digitWidth_);
    MeasureDigits(lowFont_ ? lowFont_ : GetFont(), &lowMetrics_, lowWidths_, &lowDigitHeight_,
                  &lowDigitWidth_);
    HDC dc = bitmap_->GetDC();
    HGDIOBJ old = SelectObject(dc, GetFont());
    if (!GetCharABCWidthsA(dc, '.', '.', &pointAbc_)) {
      SIZE s = {0, 0};
      GetTextExtentPoint32A(dc, ".", 1, &s);
      pointAbc_ = {0, UINT(s.cx), 0};
    }
    SelectObject(dc, old);
    pointWidth_ = pointAbc_.abcA + int(pointAbc_.abcB) + pointAbc_.abcC;
  }
  // One column per decimal digit of the maximum, at most sixteen.
  digitCount_ = 1;
  // A maximum of 9999 gives 4 columns, and any maximum below 10 gives 1.
  for (int64_t m = maximum_; m >= 10 && digitCount_ < kMaxDigits; m /= 10) ++digitCount_;
  // Offsets set before Run used the default height of 1, so they are recomputed with the measured
  // height.
  SetOffsetsFromValue();
  bandHeight_ = digitHeight_;
  bandTop_ = bitmap_ ? (bitmap_->GetHeight() - bandHeight_) / 2 : 0;

  pointIndex_ = kNoPoint;
  rightMargin_ = 1;
  if (auto* edit = dynamic_cast<TmyDigitSelectorOwner*>(owner_)) {
    TmyDigitOwnerLayout layout;
    edit->GetDigitLayout(value_, &layout);
    const int p = layout.valueText.IndexOf('.');
    // pointIndex_ is the number of digits after the point: "12.345" gives 3. A text with no point,
    // or one starting with the point, keeps kNoPoint.
    if (p > 0) pointIndex_ = int(layout.valueText.Length()) - 1 - p;
    unitWidth_ = layout.unitWidth;
    unit_ = layout.unit;
    rightMargin_ = layout.rightMargin;
  }
  hovered_ = -1;
  // The window is shown without activation, so focus goes back to the owner. Capture lets presses
  // outside the pop-up arrive here so that they can close it.
  SetWindowPos(GetHwnd(), nullptr, 0, 0, 0, 0,
               SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
  if (owner_) owner_->SetFocus();
  SetState(kStateFocusPath, 1);
  SetCapture(GetHwnd());
  SetWindowTimer(kCloseTimer, 50);
}

int64_t TmyFloatingSelection2::ValueFromOffsets() const {
  const int H = digitHeight_;
  int64_t v = 0;
  for (int i = int(digitCount_) - 1; i >= 0; --i) {
    // Each column rounds to its nearest digit: with a height of 20, an offset of 29 reads as 1 and
    // 31 reads as 2.
    int c = H / 2 + offsets_[i];
    if (c < 0) c = 0;
    if (c > 9 * H) c = 9 * H;
    v = v * 10 + c / H;
  }
  return v;
}

bool TmyFloatingSelection2::Roll(int column, int pixels, bool snap) {
  if (column < 0 || uint32_t(column) >= digitCount_) return false;
  const int H = digitHeight_;
  const int old = offsets_[column];
  int c = old + pixels;
  // Going below half a digit under 0 wraps the column up by ten digits and borrows one digit from
  // the next column. The wrapped offset is stored first so that the neighbour's range check reads
  // it, and it is undone if the neighbour cannot move.
  if (c < -H / 2) {
    offsets_[column] = c + 10 * H;
    if (Roll(column + 1, -H, snap)) return true;
    offsets_[column] = old;
    return false;
  }
  // With a height of 20, an offset of 180 rolled by 15 reaches 195, wraps to -5 (read as 0) and
  // rolls the next column up by 20.
  if (c >= 9 * H + H / 2) {
    offsets_[column] = c - 10 * H;
    if (Roll(column + 1, H, snap)) return true;
    offsets_[column] = old;
    return false;
  }
  // Snapping rounds to a whole digit: 27 becomes 20.
  if (snap) c = ((c + H / 2) / H) * H;
  offsets_[column] = c;
  Invalidate();
  const int64_t v = ValueFromOffsets();
  if (v > maximum_ || v < minimum_) {
    offsets_[column] = old;
    return false;
  }
  // A move within the same digit changes no value and fires no event.
  if (v == value_) return true;
  value_ = v;
  Invalidate();
  Update();
  OnValueChange(this, v);
  return true;
}

void TmyFloatingSelection2::ArmSnap() { SetWindowTimer(kSnapTimer, 50); }

// ---- input --------------------------------------------------------------------------------------

void TmyFloatingSelection2::MouseMove(uint32_t keys, int x, int y) {
  if (!bitmap_) return;
  // Any move restarts the close countdown and ends the start-up grace, so leaving the window now
  // counts towards closing.
  closeCountdown_ = kCloseTicks;
  startup_ = false;
  if (keys & MK_LBUTTON) {
    // Dragging upward rolls the digit up. hovered_ is not updated while the button is held, so the
    // drag stays on the column where it began.
    Roll(hovered_, lastY_ - y, false);
    lastY_ = y;
  } else {
    int column = -1;
    // e is the distance from the right edge, mirroring DigitX. With unit room of 32 and widths 8
    // and 12, a remaining e of 5 gives column 0, 20 gives column 2 and 30 gives column 3.
    int e = bitmap_->GetWidth() + FrameSize() - x - 1;
    bool inUnit = false;
    if (e > unitWidth_ + rightMargin_)
      e -= unitWidth_ + rightMargin_;
    else
      inUnit = true;
    if (!inUnit && e >= 0) {
      if (e < 3 * lowDigitWidth_) {
        column = e / lowDigitWidth_;
      } else {
        column = (e - 3 * lowDigitWidth_) / digitWidth_ + 3;
        if (column >= pointIndex_) column = (e - 3 * lowDigitWidth_ - pointWidth_) / digitWidth_ + 3;
      }
      if (column >= int(digitCount_)) column = -1;
    }
    if (column != hovered_) {
      hovered_ = column;
      Invalidate();
    }
  }
  TmyComponent::MouseMove(keys, x, y);
}

void TmyFloatingSelection2::LButtonDown(uint32_t keys, int x, int y) {
  if (x >= 0 && y >= 0 && x < GetWidth() && y < GetHeight()) {
    lastY_ = y;
    TmyComponent::LButtonDown(keys, x, y);
  } else {
    // A press outside the window, which arrives only through capture, ends the selector.
    ReleaseCapture();
    DoEnd();
  }
}

void TmyFloatingSelection2::LButtonUp(uint32_t keys, int x, int y) {
  TmyComponent::LButtonUp(keys, x, y);
  // Capture is taken again after the base handler, so later presses outside still reach the
  // pop-up.
  SetCapture(GetHwnd());
  ArmSnap();
}

void TmyFloatingSelection2::MouseWheel(uint32_t keysAndSteps, TmyControl*) {
  // The signed high half is multiplied by the digit height, so each unit there rolls one whole
  // digit.
  Roll(hovered_, int(int16_t(keysAndSteps >> 16)) * digitHeight_, true);
  ArmSnap();
}

void TmyFloatingSelection2::DblClick(int, int) {
  Invalidate();
  DoEnd();
}

void TmyFloatingSelection2::KeyUp(uint32_t key, uint32_t flags) {
  TmyComponent::KeyUp(key, flags);
  if (key == VK_SHIFT) DoEnd();
}

void TmyFloatingSelection2::Timer(uintptr_t id) {
  if (id == kCloseTimer) {
    const bool shift = (GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0;
    POINT cursor;
    GetCursorPos(&cursor);
    RECT r;
    GetWindowRect(GetHwnd(), &r);
    Trace(this, 0, "Timer Startup=%d, hto=%d, shift=%d", int(startup_), closeCountdown_,
          int(GetModifierKeys()));
    // A tick counts down while Shift is not held, or, after the first move, while the cursor is
    // outside the window. The countdown is reset only by a move or by closing, so uncounted ticks
    // do not restart it.
    if ((!startup_ && !PtInRect(&r, cursor)) || !shift) {
      if (--closeCountdown_ <= 0) {
        closeCountdown_ = kCloseTicks;
        DoEnd();
      }
    }
  } else if (id == kSnapTimer) {
    const int H = digitHeight_;
    bool moved = false;
    for (uint32_t i = 0; i < digitCount_; ++i) {
      // m is the position within a digit, 0 to H-1, even for negative offsets. Each tick moves the
      // column towards the nearer whole digit by a third of the way plus one, without passing it:
      // with H 20 and m 4, it moves by 2, then 1, then 1. The timer stops once every column rests
      // on a whole digit.
      const int m = ((offsets_[i] % H) + H) % H;
      if (m == 0) continue;
      moved = true;
      if (m > H / 2) {
        int d = (m - H / 2) / 3 + 1;
        if (d > H - m) d = H - m;
        offsets_[i] += d;
      } else {
        int d = m / 3 + 1;
        if (d > m) d = m;
        offsets_[i] -= d;
      }
    }
    if (moved)
      Invalidate();
    else
      KillWindowTimer(kSnapTimer);
  }
  TmyComponent::Timer(id);
}

// ---- painting -----------------------------------------------------------------------------------

void TmyFloatingSelection2::Paint(HDC dc) {
  if (!bitmap_) return;
  Trace(this, 0, "Bitmap=%p", static_cast<void*>(bitmap_));
  HDC bdc = bitmap_->GetDC();
  const int bw = bitmap_->GetWidth(), bh = bitmap_->GetHeight();
  const int H = digitHeight_;
  const COLORREF back = GetTextBackColour(), text = GetTextColour();
  const int saved = SaveDC(bdc);
  SelectObject(bdc, GetFont());
  SetBkColor(bdc, back);
  SetTextColor(bdc, text);
  RECT all = {0, 0, bw, bh};
  FillRectColour(bdc, &all, back);

  // Leading columns: left of the point and resting at 0 with every column above.
  bool leading[kMaxDigits] = {};
  bool zeroAbove = true;
  for (int i = int(digitCount_) - 1; i >= 0; --i) {
    zeroAbove = zeroAbove && offsets_[i] == 0;
    leading[i] = zeroAbove && (pointIndex_ == kNoPoint || i >= pointIndex_);
  }
  for (int i = 0; i < int(digitCount_); ++i) {
    const int x = DigitX(i);
    const bool low = i < 3;
    const int width = low ? lowDigitWidth_ : digitWidth_;
    const bool hovered = i == hovered_;
    const COLORREF cellBack = hovered ? ShadeColour(back, 100) : back;
    const COLORREF cellText = hovered ? RGB(255, 0, 0) : text;
    SelectObject(bdc, low && lowFont_ ? lowFont_ : GetFont());
    // The low font is shifted down so that its baseline meets the main font's. With H 20, a low
    // height of 14 and descents of 3 and 4, the shift is 5.
    const int textOffset =
        low ? H + lowMetrics_.tmDescent - mainMetrics_.tmDescent - lowDigitHeight_ : 0;
    // The drum starts whole turns above the top, so the digit at the offset lands on the band.
    // With bandTop_ 30, H 20 and an offset of 60, drawing starts at -30 and the 3 lands at 30.
    int y = bandTop_ - offsets_[i];
    while (y > 0) y -= 10 * H;
    for (int k = 0; y < bh; ++k, y += H) {
      const char digit = char('0' + k % 10);
      SetBkColor(bdc, cellBack);
      SetTextColor(bdc, leading[i] && digit == '0' ? MixColours(cellBack, cellText, 32) : cellText);
      RECT cell = {x, y, x + width, y + H};
      ExtTextOutA(bdc, x, y + textOffset, ETO_CLIPPED | ETO_OPAQUE, &cell, &digit, 1, nullptr);
    }
  }
  SetBkMode(bdc, TRANSPARENT);
  SetTextColor(bdc, text);
  SelectObject(bdc, GetFont());
  if (pointIndex_ != kNoPoint) ExtTextOutA(bdc, DigitX(pointIndex_) + digitWidth_, bandTop_, 0, nullptr, ".", 1, nullptr);
  if (unit_.Length())
    ExtTextOutA(bdc, bw - unitWidth_, bandTop_, 0, nullptr, unit_.CStr(), UINT(unit_.Length()), nullptr);
  RestoreDC(bdc, saved);
  // Pending GDI drawing is finished before the pixels are read and written directly.
  GdiFlush();

  // Bevel at the sides of every column.
  const int shade = GetShade() & 0xFF;
  for (int i = 0; i < int(digitCount_) && bevelWidth_ > 0; ++i) {
    const int x = DigitX(i), width = i < 3 ? lowDigitWidth_ : digitWidth_;
    for (int j = 1; j <= bevelWidth_; ++j) {
      // The outermost pixel column gets the full shade and the inner ones less: with shade 60 and
      // width 3, the steps are -60, -40 and -20.
      const int amount = -(shade * j / bevelWidth_);
      for (int side : {x + bevelWidth_ - j, x + width - 1 - (bevelWidth_ - j)}) {
        if (side < 0 || side >= bw) continue;
        for (int y = 0; y < bh; ++y) bitmap_->SetPixel(side, y, ShadeColour(bitmap_->GetPixel(side, y), amount));
      }
    }
  }
  // Fade towards black at the top and bottom.
  const int n = (bh / 2) * 2 / 3;
  for (int k = 0; k < n; ++k)
    for (int row : {k, bh - 1 - k})
      for (int x = 0; x < bw; ++x)
        bitmap_->SetPixel(x, row, MixColours(0, bitmap_->GetPixel(x, row), k * 255 / n));
  // The highlighted band and its shadow.
  const uint32_t c = SwapRedBlue(text);
  auto mixRow = [&](int row, auto mix) {
    if (row < 0 || row >= bh) return;
    for (int x = 0; x < bw; ++x) bitmap_->SetPixel(x, row, mix(bitmap_->GetPixel(x, row)));
  };
  mixRow(bandTop_ - 1, [&](uint32_t p) { return MixColours(p, c, 150); });
  mixRow(bandTop_ + bandHeight_, [&](uint32_t p) { return MixColours(p, c, 200); });
  for (int r = bandTop_; r < bandTop_ + bandHeight_; ++r)
    mixRow(r, [&](uint32_t p) { return MixColours(c, p, 200 - (r - bandTop_) * 150 / bandHeight_); });
  // Shadow rows run from 2 to H/4 below the band. With H 20 the weights run from 135 up to 255.
  const int quarter = H / 4;
  for (int q = 2; q <= quarter; ++q)
    mixRow(bandTop_ + bandHeight_ + q, [&](uint32_t p) { return MixColours(0, p, q * 200 / quarter + 55); });

  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  DrawFrame(dc, &client, GetFrameKind(), GetFrameWidth(), GetShade(), GetFaceColour(), back);
  ::GetClientRect(GetHwnd(), &client);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  Rectangle(dc, client.left, client.top, client.right, client.bottom);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  bitmap_->Blit(dc, 1, 1, nullptr, SRCCOPY);
  TmyControl::Paint(dc);
}

void DeletePopup(TmyFloatingSelection2*& selector) {
  if (TmyFloatingSelection2* s = selector) {
    // The caller's pointer is cleared and the events are emptied before deletion, so the
    // destructor's OnClose reaches no handler.
    selector = nullptr;
    s->OnClose.Clear();
    s->OnValueChange.Clear();
    delete s;
  }
}
