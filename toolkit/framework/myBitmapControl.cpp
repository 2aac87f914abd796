/*
 * Two windowless controls that paint a TmyBitmapDD they own. TmyBitmapControl draws its frame,
 * then copies its bitmap, and sizes itself to the bitmap plus the frame whenever the frame width
 * or kind changes. TmyTransparentDC alpha-blends an offscreen surface, which its owner draws into,
 * over what the parent has painted. On a resize it replaces that surface and copies the old
 * picture into the top-left corner of the new one.
 */
#include "framework/myBitmapControl.h"

#include "framework/myStyle.h"

TmyBitmapControl::TmyBitmapControl(TmyControl* parent, int x, int y, HBITMAP bitmap)
    : TmyControl(parent, x, y, 0, 0), bitmap_(TmyBitmapDD::FromHandle(bitmap)) {
  RegisterType(this, '9', "BitmapControl");
  // A 100x50 bitmap with frame size 2 gives a 104x54 control. When FromHandle yields null, the
  // control keeps the 0x0 size it was built with.
  if (bitmap_) SetSize(bitmap_->GetWidth() + 2 * FrameSize(), bitmap_->GetHeight() + 2 * FrameSize());
}

TmyBitmapControl::TmyBitmapControl(TmyControl* parent, int x, int y, int width, int height)
    : TmyControl(parent, x, y, width, height), bitmap_(new TmyBitmapDD(width, height)) {
  RegisterType(this, '9', "BitmapControl");
}

TmyBitmapControl::~TmyBitmapControl() { delete bitmap_; }

void TmyBitmapControl::Paint(HDC dc) {
  RECT r = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &r);
  if (bitmap_) bitmap_->Blit(dc, r.left, r.top, nullptr, SRCCOPY);
  TmyControl::Paint(dc);
}

void TmyBitmapControl::SetStyleValue(int index, int32_t value) {
  TmyControl::SetStyleValue(index, value);
  if ((index == kStyleFrameWidth || index == kStyleFrameKind) && bitmap_)
    SetSize(bitmap_->GetWidth() + 2 * FrameSize(), bitmap_->GetHeight() + 2 * FrameSize());
}

// ---- TmyTransparentDC --------------------------------------------------------------------------

TmyTransparentDC::TmyTransparentDC(TmyControl* parent, int x, int y, int width, int height,
                                   uint8_t alpha)
    : TmyControl(parent, x, y, width, height), surface_(new TmyBitmapDD(width, height)),
      alpha_(alpha) {
  SetTransparent(1);
}

TmyTransparentDC::~TmyTransparentDC() { delete surface_; }

void TmyTransparentDC::Paint(HDC dc) {
  // IsCreated is checked because Resized keeps a new surface even when its creation failed.
  if (surface_ && surface_->IsCreated()) surface_->AlphaBlend(dc, alpha_, nullptr, nullptr);
  TmyControl::Paint(dc);
}

void TmyTransparentDC::Resized() {
  if (!surface_ || surface_->GetWidth() != GetWidth() || surface_->GetHeight() != GetHeight()) {
    auto* grown = new TmyBitmapDD(GetWidth(), GetHeight());
    // The old picture is copied only when both surfaces exist. The old surface is deleted in any
    // case, so a failed allocation leaves a blank surface rather than the stale one.
    if (surface_ && grown->IsCreated()) surface_->Blit(grown->GetDC(), 0, 0, nullptr, SRCCOPY);
    delete surface_;
    surface_ = grown;
  }
  TmyControl::Resized();
}
