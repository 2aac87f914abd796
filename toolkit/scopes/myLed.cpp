// Led: lazy rendering of the lamp and its caption.
#include "scopes/myLed.h"

#include <cmath>

namespace {
// One table shared by every Led, so SetStateColour on any lamp changes them all; entries are in
// 0x00RRGGBB pixel order, and index 0 also serves as the disabled colour.
uint32_t stateColours[Led::kStateCount] = {0x606060, 0x00FF00, 0xFFFF00, 0xFF0000};
}

Led::Led(const TmyString& caption, TmyControl* parent, int x, int y, int width, int height)
    : TmyControl(parent, x, y, width, height), caption_(caption) {
  // With outerRadius_ 8.5 the lamp centre sits at x = 9 and, for a 20-pixel height, y = 9.
  centreX_ = int32_t(outerRadius_ + 1);
  centreY_ = int32_t(uint32_t(height) / 2 - 1);
}

Led::~Led() { Discard(); }

void Led::Discard() {
  delete bitmap_;
  bitmap_ = nullptr;
  upToDate_ = false;
}

void Led::SetState(uint32_t index) {
  // Out-of-range states are clamped to the last one rather than rejected.
  if (index >= kStateCount) index = kStateCount - 1;
  if (index == state_) return;
  state_ = index;
  upToDate_ = false;
  Invalidate();
}

void Led::SetStateColour(uint32_t index, uint32_t colour) {
  if (index >= kStateCount) return;
  stateColours[index] = colour;
  if (index == state_) {
    upToDate_ = false;
    Invalidate();
  }
}

uint32_t Led::GetStateColour(uint32_t index) { return index < kStateCount ? stateColours[index] : 0; }

void Led::SetStyle(const TmyStyleRef* style) {
  TmyControl::SetStyle(style);
  // Style, position, size and enabled changes all drop the cached bitmap, so the next paint
  // renders it afresh at the current size.
  Discard();
  Invalidate();
}

int Led::SetPosition(int x, int y) {
  int result = TmyControl::SetPosition(x, y);
  Discard();
  Invalidate();
  return result;
}

int Led::SetSize(int width, int height) {
  int result = TmyControl::SetSize(width, height);
  Discard();
  Invalidate();
  return result;
}

void Led::Enable(int enabled) {
  int before = IsEnabled();
  TmyControl::Enable(enabled);
  if ((enabled != 0) != (before != 0)) {
    Discard();
    Invalidate();
  }
}

void Led::Render() {
  centreX_ = int32_t(outerRadius_ + 1);
  centreY_ = int32_t(uint32_t(GetHeight()) / 2 - 1);
  int w = GetWidth(), h = GetHeight();
  // The bitmap is at least 1 by 1, so a zero-sized control still gets a drawing surface.
  if (!bitmap_) bitmap_ = new TmyBitmap32(w > 0 ? w : 1, h > 0 ? h : 1);
  bool enabled = IsEnabled() != 0;
  HDC dc = bitmap_->GetDC();
  HGDIOBJ oldFont = SelectObject(dc, GetFont());
  SIZE s = {0, 0};
  GetTextExtentPoint32A(dc, caption_.CStr(), int(caption_.Length()), &s);
  SetTextAlign(dc, TA_LEFT);
  SetTextColor(dc, enabled ? GetTextColour() : GetDisabledTextColour());
  SetBkColor(dc, GetTextBackColour());
  RECT all = {0, 0, w, h};
  // Opaque output fills the whole bitmap with the background, then puts the caption right of the
  // lamp at twice the outer radius.
  ExtTextOutA(dc, int(2 * outerRadius_), (h - s.cy) / 2, ETO_OPAQUE, &all, caption_.CStr(),
              UINT(caption_.Length()), nullptr);
  // GDI output must be flushed before pixels are read and written directly.
  GdiFlush();

  int b = int(outerRadius_ + 1);
  // Only the lamp's bounding square, clipped to the bitmap, is visited.
  int left = centreX_ - b < 0 ? 0 : centreX_ - b, top = centreY_ - b < 0 ? 0 : centreY_ - b;
  int right = centreX_ + b > w ? w : centreX_ + b, bottom = centreY_ + b > h ? h : centreY_ + b;
  uint32_t colour = stateColours[enabled ? state_ : 0];
  bool glow = enabled && state_ != 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      double dx = centreX_ - x, dy = centreY_ - y;
      double d = std::sqrt(dx * dx + dy * dy);
      if (d <= innerRadius_) {
        bitmap_->SetPixel(x, y, colour);
      } else if (glow && d < outerRadius_) {
        // Between the radii the glow fades quadratically: at d = 5.5, g = (8.5 - 5.5) / 6 = 0.5
        // and f = 0.1875, so that share of the lamp colour is mixed into each of the three colour
        // bytes. A disabled or off lamp gets no glow.
        double g = (outerRadius_ - d) / (outerRadius_ - innerRadius_);
        if (g > 1) g = 1;
        double f = 0.75 * g * g;
        uint32_t p = bitmap_->GetPixel(x, y), mixed = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
          double c = (1 - f) * double((p >> shift) & 0xFF) + f * double((colour >> shift) & 0xFF);
          mixed |= uint32_t(c) << shift;
        }
        bitmap_->SetPixel(x, y, mixed);
      }
    }
  }
  SelectObject(dc, oldFont);
  bitmap_->ReleaseDC();
  upToDate_ = true;
}

void Led::DoPaint(HDC dc) {
  // Rendering happens lazily at paint time and only when something has marked the image stale.
  if (!upToDate_) Render();
  if (bitmap_) bitmap_->Blit(dc, 0, 0, nullptr, SRCCOPY);
}
