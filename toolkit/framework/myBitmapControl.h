// Windowless controls of the older generation that show bitmaps: TmyBitmapControl (a bitmap
// inside the control's frame) and TmyTransparentDC (a drawing surface blended over the parent).
#pragma once

#include <windows.h>

#include "framework/myBitmap.h"
#include "framework/myControl.h"

class TmyBitmapControl : public TmyControl {
 public:
  // A copy of the bitmap; the control is sized to it.
  TmyBitmapControl(TmyControl* parent, int x, int y, HBITMAP bitmap);
  // A new bitmap of width x height.
  TmyBitmapControl(TmyControl* parent, int x, int y, int width, int height);
  ~TmyBitmapControl() override;

  void Paint(HDC dc) override;
  // Frame width or kind changes size the control to the bitmap plus the frame.
  void SetStyleValue(int index, int32_t value) override;
  TmyBitmapDD* GetBitmapDD() const { return bitmap_; }

 private:
  TmyBitmapDD* bitmap_;
};

class TmyTransparentDC : public TmyControl {
 public:
  TmyTransparentDC(TmyControl* parent, int x, int y, int width, int height, uint8_t alpha);
  ~TmyTransparentDC() override;

  void Paint(HDC dc) override;
  // A new surface of the new size keeps the old picture in its top-left corner.
  void Resized() override;
  // The surface the owner draws into.
  TmyBitmapDD* GetSurface() const { return surface_; }
  uint8_t GetAlpha() const { return alpha_; }

 private:
  TmyBitmapDD* surface_;
  uint8_t alpha_;
};
