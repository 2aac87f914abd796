// TmyHorizScrollingLabel: a windowless one-line label whose text runs sideways, one pixel per
// period, when it is wider than the label; TmyInvisiblePanel: a fill-aligned container window
// that paints only its parent's face colour.
#pragma once

#include <windows.h>

#include "foundation/myString.h"
#include "framework/myBitmap.h"
#include "framework/myComponents.h"
#include "framework/myControl.h"

class TmyHorizScrollingLabel : public TmyControl {
 public:
  TmyHorizScrollingLabel(TmyControl* parent, const TmyString& caption, uint32_t period, int x,
                         int y, int width);
  ~TmyHorizScrollingLabel() override;

  void SetText(const TmyString& text);
  const TmyString& GetText() const { return text_; }
  int GetTextWidth() const { return textWidth_; }
  int GetOffset() const { return offset_; }
  uintptr_t GetTimerId() const { return timer_; }

  void Paint(HDC dc) override;
  void Timer(uintptr_t id) override;

 private:
  // The text's width on the DC with the control's font; an empty text is measured as "X".
  SIZE Measure(HDC dc) const;

  TmyString text_;
  TmyWString wide_;
  uintptr_t timer_ = 0;
  int textWidth_ = 0;
  int offset_ = 0;
  TmyBitmapDD* back_ = nullptr;
};

class TmyInvisiblePanel : public TmyComponent {
 public:
  explicit TmyInvisiblePanel(HWND parent);
  ~TmyInvisiblePanel() override;
  int EraseBackground(HDC dc) override;
};
