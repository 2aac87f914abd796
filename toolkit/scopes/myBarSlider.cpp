// BarSlider: layout of bar and read-out, mouse positioning and painting.
#include "scopes/myBarSlider.h"

#include <cstdio>
#include <cstring>

// Starts with no read-out, no unit and an empty selection; SetText(0, nullptr) also runs
// Recompute, so bar width and scale hold values before the first paint.
BarSlider::BarSlider(TmyControl* parent, int x, int y, int width, int height)
    : TmyControl(parent, x, y, width, height) {
  OnPositionChange.Clear();
  handCursor_ = LoadCursorA(nullptr, IDC_HAND);
  SetText(0, nullptr);
  ClearSelection();
}

BarSlider::~BarSlider() = default;

// The bar fills the control less the read-out width, or less a margin on each side when there is
// no read-out. Scale is pixels per unit: a 200-pixel control without text and a maximum of 1000
// give a 196-pixel bar and 0.196. A maximum of 0 gives scale 0, which PositionFromMouse treats as
// no range.
void BarSlider::Recompute() {
  barWidth_ = textShown_ ? GetWidth() - textWidth_ : GetWidth() - 2 * kMargin;
  scale_ = maximum_ ? double(uint32_t(barWidth_)) / double(maximum_) : 0.0;
}

void BarSlider::SetText(int show, const char* unit) {
  textWidth_ = 0;
  unit_[0] = 0;
  textShown_ = show != 0;
  if (textShown_) {
    char number[64];
    // The read-out is sized for two blanks plus the maximum, so SetText must follow SetMaximum;
    // SetMaximum itself never re-measures it.
    snprintf(number, sizeof number, "%s%lld", "  ", static_cast<long long>(maximum_));
    HDC dc = GetDC();
    if (dc) {
      HGDIOBJ old = SelectObject(dc, GetFont());
      SIZE s;
      // One character more than the text, for the blank before the unit.
      strcat(number, " ");
      // Each width counts only when measuring succeeds; without a device context the read-out
      // width stays 0.
      if (GetTextExtentPoint32A(dc, number, int(strlen(number)), &s)) textWidth_ = s.cx;
      if (unit) {
        snprintf(unit_, sizeof unit_, "%s", unit);
        if (GetTextExtentPoint32A(dc, unit_, int(strlen(unit_)), &s)) textWidth_ += s.cx;
      }
      SelectObject(dc, old);
      ReleaseDC(dc);
    }
  }
  Recompute();
}

void BarSlider::SetMaximum(uint64_t maximum) {
  maximum_ = maximum;
  // A new range drops the old position, which could lie beyond it; the selection is not clamped
  // here.
  position_ = 0;
  Recompute();
  Invalidate();
}

void BarSlider::SetPosition(int64_t value) {
  givenPosition_ = value;
  // Negative values count back from the maximum: with a maximum of 1000, -100 puts the bar at 900,
  // while the read-out still shows the given -100.
  position_ = value >= 0 ? uint64_t(value) : maximum_ + uint64_t(value);
  Invalidate();
}

void BarSlider::SetSegments(const uint64_t* lengths, uint32_t count) {
  segments_.clear();
  // All count lengths are copied as given; a null pointer leaves the list empty and no marks are
  // drawn.
  if (lengths) segments_.assign(lengths, lengths + count);
  Invalidate();
}

void BarSlider::SetSelection(int64_t start, int64_t end) {
  SetSelectionStart(start);
  SetSelectionEnd(end);
}

static uint64_t ClampToRange(int64_t v, uint64_t maximum) {
  // Negative input maps to 0 and anything past the maximum to the maximum, so 1200 with a maximum
  // of 1000 gives 1000.
  if (v < 0) return 0;
  return uint64_t(v) > maximum ? maximum : uint64_t(v);
}

void BarSlider::SetSelectionStart(int64_t start) {
  // An unchanged start returns before clamping and invalidating, which saves a redraw.
  if (uint64_t(start) == selStart_) return;
  selStart_ = ClampToRange(start, maximum_);
  Invalidate();
}

void BarSlider::SetSelectionEnd(int64_t end) {
  if (uint64_t(end) == selEnd_) return;
  selEnd_ = ClampToRange(end, maximum_);
  Invalidate();
}

void BarSlider::ClearSelection() {
  selStart_ = selEnd_ = 0;
  Invalidate();
}

void BarSlider::Resized() {
  Recompute();
  Invalidate();
}

int BarSlider::SetSize(int width, int height) {
  // The base class resizes first; recomputing afterwards makes the bar width follow the new width.
  int result = TmyControl::SetSize(width, height);
  Recompute();
  return result;
}

bool BarSlider::Hit(int x, int y) const {
  // The clickable area runs from the margin to the bar's right end and between the top and bottom
  // margins, so clicks on the read-out are ignored.
  return kMargin <= x && x <= barWidth_ && kMargin <= y && y <= GetHeight() - kMargin;
}

void BarSlider::PositionFromMouse(int x) {
  // Without a range there is no position to choose.
  if (scale_ <= 0.0) return;
  // Inverts the paint mapping: with scale 0.196, x = 100 gives (100 - 2) / 0.196 = 500. Listeners
  // receive the position after SetPosition has stored it.
  SetPosition(int64_t(uint64_t(double(x - kMargin) / scale_)));
  OnPositionChange(this, position_);
}

void BarSlider::LButtonDown(uint32_t, int x, int y) {
  if (Hit(x, y)) PositionFromMouse(x);
}

void BarSlider::RButtonDown(uint32_t, int, int) {}

void BarSlider::MouseMove(uint32_t keys, int x, int y) {
  // Outside the bar the cursor is set to null; inside it shows the hand, and a held left button
  // keeps repositioning, so a drag tracks the mouse.
  if (!Hit(x, y)) {
    TmyControl::SetCursor(nullptr);
    return;
  }
  TmyControl::SetCursor(handCursor_);
  if (keys & MK_LBUTTON) PositionFromMouse(x);
}

void BarSlider::Paint(HDC dc) {
  const int w = GetWidth(), h = GetHeight(), m = kMargin;
  // The stock DC pen and brush let colours change through SetDCPenColor and SetDCBrushColor
  // without creating GDI objects; the old ones are restored at the end.
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(DC_PEN));
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(DC_BRUSH));
  COLORREF back = GetTextBackColour();
  SetDCBrushColor(dc, back);
  RECT all = {0, 0, w, h};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
  bool enabled = IsEnabled() != 0;
  COLORREF line = enabled ? GetTextColour() : GetDisabledTextColour();
  SetDCPenColor(dc, line);
  RoundRect(dc, 0, 0, w, h, cornerSize_, cornerSize_);
  SetBkMode(dc, TRANSPARENT);
  if (textShown_) {
    HGDIOBJ oldFont = SelectObject(dc, GetFont());
    SetTextColor(dc, line);
    char text[160];
    snprintf(text, sizeof text, "%s%lld %s", "  ", static_cast<long long>(givenPosition_), unit_);
    SIZE s = {0, 0};
    GetTextExtentPoint32A(dc, text, int(strlen(text)), &s);
    // The read-out is right-aligned one margin from the edge and centred vertically.
    TextOutA(dc, w - s.cx - m, (h - s.cy) / 2, text, int(strlen(text)));
    SelectObject(dc, oldFont);
  }
  SetDCBrushColor(dc, line);
  if (position_ != 0)
    RoundRect(dc, m, m, m + m + int(double(position_) * scale_), h - m, cornerSize_, cornerSize_);
  if (selStart_ != selEnd_) {
    // XOR drawing keeps the hatch visible over both the filled bar and the background; the mode
    // returns to copy afterwards.
    SetROP2(dc, R2_XORPEN);
    COLORREF hatch = enabled ? GetFaceColour() : GetDisabledTextColour();
    SetDCPenColor(dc, hatch);
    LOGBRUSH lb = {BS_HATCHED, hatch, HS_BDIAGONAL};
    HBRUSH brush = CreateBrushIndirect(&lb);
    HGDIOBJ previous = SelectObject(dc, brush);
    Rectangle(dc, m + m + int(double(selStart_) * scale_), m + 2, m + m + int(double(selEnd_) * scale_), h - m - 2);
    SelectObject(dc, previous);
    DeleteObject(brush);
    SetROP2(dc, R2_COPYPEN);
  }
  if (!segments_.empty()) {
    SetROP2(dc, R2_XORPEN);
    HPEN pen = CreatePen(PS_DOT, 1, line);
    HGDIOBJ previous = SelectObject(dc, pen);
    int x = m, mark = -1;
    // Lengths accumulate, so each mark sits at the end of its segment; only two one-pixel dotted
    // ticks are drawn, at the top and bottom edges.
    for (uint64_t length : segments_) {
      x += int(double(length) * scale_);
      // A mark exactly one pixel right of the last drawn one is skipped, which thins out marks for
      // tiny segments.
      if (x == mark + 1) continue;
      mark = x;
      MoveToEx(dc, x + m, m - 1, nullptr);
      LineTo(dc, x + m, m);
      MoveToEx(dc, x + m, h - m, nullptr);
      LineTo(dc, x + m, h - m + 1);
    }
    SelectObject(dc, previous);
    DeleteObject(pen);
    SetROP2(dc, R2_COPYPEN);
  }
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
}
