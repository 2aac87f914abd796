/*
 * Draws a box beside a caption and toggles the check when a left press is released while the
 * control is hot, then fires OnChange. hot_ is set by a move or a press over the control and is
 * cleared only by a polling timer that finds the cursor outside the control's screen rectangle.
 * pressed_ lasts from press to release, and Paint reads both to invert the box while the pointer
 * is held over it.
 */
#include "widgets/myCheckBox.h"

#include "framework/myDraw.h"

namespace {
constexpr uint32_t kHoverCheck = 100;
}

TCheckBox::TCheckBox(TmyControl* parent, const TmyString& caption, int x, int y, int width, int height)
    : TmyControl(parent, x, y, width, height), caption_(caption) {
  OnChange.Clear();
}

TCheckBox::~TCheckBox() {
  // hoverTimer_ holds -1 while no hover poll runs.
  if (hoverTimer_ != -1) StopTimer(uintptr_t(hoverTimer_));
}

void TCheckBox::SetChecked(int checked) {
  bool value = checked != 0;
  if (value == checked_) return;
  checked_ = value;
  Invalidate();
}

void TCheckBox::SetBoxSide(int side) {
  boxSide_ = side;
  Invalidate();
}

void TCheckBox::Changed() { OnChange(this); }

// The box is kBoxSize pixels wide at the left or right edge, centred vertically when the control
// is taller, otherwise as tall as the control; for 100 x 20 with the box at the left it is (0, 3,
// 13, 16).
RECT TCheckBox::BoxRect() const {
  const int w = GetWidth(), h = GetHeight();
  RECT box;
  box.left = boxSide_ == 2 ? 0 : w - kBoxSize;
  box.right = box.left + kBoxSize;
  if (h > kBoxSize) {
    box.top = (h - kBoxSize) / 2;
    box.bottom = box.top + kBoxSize;
  } else {
    box.top = 0;
    box.bottom = h;
  }
  return box;
}

void TCheckBox::Paint(HDC dc) {
  const int w = GetWidth(), h = GetHeight();
  const bool enabled = IsEnabled() != 0;
  RECT box = BoxRect();
  RECT caption = boxSide_ == 2 ? RECT{16, 0, w, h} : RECT{0, 0, w - 15, h};
  const uint32_t alignment = boxSide_ == 2 ? 0x41 : 0x42;

  RECT all = {0, 0, w, h};
  // The box is cut out of the clip so the opaque fill paints only the rest; RestoreDC brings the
  // clip back before the box is drawn.
  SaveDC(dc);
  ExcludeClipRect(dc, box.left, box.top, box.right, box.bottom);
  SetBkColor(dc, GetFaceColour());
  ExtTextOutA(dc, 0, 0, ETO_OPAQUE, &all, "", 0, nullptr);
  RestoreDC(dc, -1);

  DrawFrame(dc, &box, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour(),
            enabled ? GetTextColour() : GetDisabledTextColour());
  // While the press is held over the control, the box is filled with the text colour and the mark
  // is drawn in the back colour.
  const bool inverted = enabled && pressed_ && hot_;
  if (inverted) {
    HGDIOBJ pen = SelectObject(dc, GetStockObject(DC_PEN));
    HGDIOBJ brush = SelectObject(dc, GetStockObject(DC_BRUSH));
    COLORREF oldPen = SetDCPenColor(dc, GetTextBackColour());
    COLORREF oldBrush = SetDCBrushColor(dc, GetTextColour());
    Rectangle(dc, box.left, box.top, box.right, box.bottom);
    SetDCPenColor(dc, oldPen);
    SetDCBrushColor(dc, oldBrush);
    SelectObject(dc, pen);
    SelectObject(dc, brush);
  } else {
    FillRectColour(dc, &box, GetTextBackColour());
  }
  DrawText(dc, &caption, caption_.CStr(), alignment, enabled ? GetTextColour() : GetDisabledTextColour());

  if (checked_) {
    COLORREF ink = !enabled ? GetDisabledTextColour() : inverted ? GetTextBackColour() : GetTextColour();
    HPEN pen = CreatePen(PS_SOLID, 2, ink);
    HGDIOBJ old = SelectObject(dc, pen);
    RECT in = box;
    InflateRectBy(&in, -1);
    // For a box at (0, 3), the inset box is (1, 4, 12, 15), d is 10 and the mark runs through (1,
    // 9), (6, 14) and (11, 4).
    const int d = in.right - in.left - 1;
    POINT mark[3] = {{in.left, in.top + d / 2}, {in.left + d / 2, in.bottom - 1}, {in.right - 1, in.top}};
    Polyline(dc, mark, 3);
    SelectObject(dc, old);
    DeleteObject(pen);
  }
  TmyControl::Paint(dc);
}

void TCheckBox::StartHover() {
  if (hoverTimer_ != -1) return;
  uintptr_t id = StartTimer(kHoverCheck);
  // A failed start leaves -1, so the next move or press tries again.
  hoverTimer_ = id ? intptr_t(id) : -1;
}

void TCheckBox::LButtonDown(uint32_t keys, int x, int y) {
  pressed_ = 1;
  // A press with the pointer held still since the box appeared under it brings no move first.
  if (!hot_ && x >= 0 && y >= 0 && x < GetWidth() && y < GetHeight()) {
    hot_ = 1;
    StartHover();
  }
  Invalidate();
  TmyControl::LButtonDown(keys, x, y);
}

void TCheckBox::LButtonUp(uint32_t keys, int x, int y) {
  // Once the timer has cleared hot_ because the cursor left, a release does not toggle.
  if (hot_) {
    checked_ = !checked_;
    Changed();
  }
  pressed_ = 0;
  Invalidate();
  TmyControl::LButtonUp(keys, x, y);
}

void TCheckBox::MouseMove(uint32_t, int x, int y) {
  if (hot_) return;
  // While pressed, only a move inside the bounds makes the control hot, and the repaint shows the
  // inverted box.
  if (pressed_) {
    if (x >= 0 && y >= 0 && x < GetWidth() && y < GetHeight()) {
      hot_ = 1;
      StartHover();
      Invalidate();
    }
    return;
  }
  hot_ = 1;
  StartHover();
}

void TCheckBox::Timer(uintptr_t id) {
  if (hoverTimer_ == -1 || id != uintptr_t(hoverTimer_)) return;
  // The cursor against the box's own place on the screen, which holds for windowless parents too.
  POINT cursor, origin = {0, 0};
  GetCursorPos(&cursor);
  ClientToScreen(&origin, 0);
  if (cursor.x >= origin.x && cursor.x < origin.x + GetWidth() && cursor.y >= origin.y &&
      cursor.y < origin.y + GetHeight())
    return;
  StopTimer(id);
  hoverTimer_ = -1;
  hot_ = 0;
  // Only a held press looks different when hot, so only then is a repaint needed.
  if (pressed_) Invalidate();
}
