/*
 * Implements a one-line marquee label and a bare container panel. The label keeps its text twice,
 * as a narrow string for measuring and as a wide string for drawing, and caches the text's pixel
 * width. A timer moves a pixel offset forward while the text is wider than the label. Paint draws
 * into a back buffer that it keeps between calls and shows the text once, or twice one after the
 * other when it scrolls.
 */
#include "framework/myScrollingLabel.h"

#include "framework/myDraw.h"
#include "framework/myStyle.h"

TmyHorizScrollingLabel::TmyHorizScrollingLabel(TmyControl* parent, const TmyString& caption,
                                               uint32_t period, int x, int y, int width)
    : TmyControl(parent, x, y, width, 1) {
  RegisterType(this, '+', "ScrollLabel");
  SetText(caption);
  timer_ = StartTimer(period);
}

TmyHorizScrollingLabel::~TmyHorizScrollingLabel() {
  // The timer id stays 0 when no timer was started.
  if (timer_) StopTimer(timer_);
  delete back_;
}

SIZE TmyHorizScrollingLabel::Measure(HDC dc) const {
  SIZE size = {0, 0};
  // Measuring "X" for an empty text keeps the label's height at one line instead of zero.
  const char* text = text_.Length() ? text_.CStr() : "X";
  GetTextExtentPoint32A(dc, text, int(strlen(text)), &size);
  return size;
}

void TmyHorizScrollingLabel::SetText(const TmyString& text) {
  text_ = text;
  // The wide copy is what Paint draws; the narrow text is only measured.
  wide_ = TmyWString(text.CStr(), CP_ACP, -1);
  SIZE size = {0, 0};
  GetTextExtent(text_.Length() ? text_.CStr() : "X", &size);
  textWidth_ = size.cx;
  SetSize(GetWidth(), size.cy + 2 * FrameSize());
  Invalidate();
}

void TmyHorizScrollingLabel::Timer(uintptr_t id) {
  TmyControl::Timer(id);
  if (id != timer_ || !IsVisible() || !IsEnabled()) return;
  // Text that fits inside the frame is not scrolled, and the offset stays where it is.
  if (GetWidth() - 2 * FrameSize() >= textWidth_) return;
  // The offset wraps back by one text width. With textWidth_ 100, the step to 101 gives 1, so the
  // offset runs from 1 to the text width.
  if (++offset_ > textWidth_) offset_ -= textWidth_;
  Invalidate();
}

void TmyHorizScrollingLabel::Paint(HDC dc) {
  HGDIOBJ oldFont = SelectObject(dc, GetFont());
  SIZE size = Measure(dc);
  textWidth_ = size.cx;
  const int frame = FrameSize();
  // After a font change the height no longer matches. The label is resized and this paint skips
  // the text, leaving the drawing to the repaint that follows the resize.
  if (GetHeight() != size.cy + 2 * frame) {
    SetSize(GetWidth(), size.cy + 2 * frame);
    SelectObject(dc, oldFont);
    TmyControl::Paint(dc);
    return;
  }
  // The back buffer is rebuilt only when the label's size has changed.
  if (!back_ || back_->GetWidth() != GetWidth() || back_->GetHeight() != GetHeight()) {
    delete back_;
    back_ = new TmyBitmapDD(GetWidth(), GetHeight());
  }
  HDC b = back_->GetDC();
  RECT inner = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(b, &inner);
  FillRectColour(b, &inner, GetFaceColour());
  // The text area is inset two pixels on each side.
  RECT area = {inner.left + 2, inner.top, inner.right - 2, inner.bottom};
  const int areaWidth = area.right - area.left;
  if (textWidth_ < areaWidth) offset_ = 0;
  int32_t values[kStyleValueCount];
  for (int i = 0; i < kStyleValueCount; ++i) values[i] = GetStyleValue(i);
  // The text is shadowed over the face colour and uses the disabled colour while the label is
  // disabled.
  values[kStyleTextBack] = int32_t(GetFaceColour());
  values[kStyleText] = int32_t(IsEnabled() ? GetTextColour() : GetDisabledTextColour());
  const int x = area.left - offset_;
  if (textWidth_ > areaWidth) {
    // The marquee has no gap: a second copy follows the first directly.
    RECT first = area, second = area;
    // Example: area 2..80, offset_ 30 and textWidth_ 100 give x = -28. The first copy is clipped
    // at 72, and the second copy starts at 72 and is clipped to 72..80.
    if (x + textWidth_ < first.right) first.right = x + textWidth_;
    second.left = x + textWidth_ > area.left ? x + textWidth_ : area.left;
    TextOutShadowed(b, x, inner.top, wide_.CStr(), GetFont(), values, &first);
    if (second.left < second.right)
      TextOutShadowed(b, x + textWidth_, inner.top, wide_.CStr(), GetFont(), values, &second);
  } else {
    TextOutShadowed(b, x, inner.top, wide_.CStr(), GetFont(), values, &area);
  }
  BitBlt(dc, 0, 0, GetWidth(), GetHeight(), b, 0, 0, SRCCOPY);
  SelectObject(dc, oldFont);
  TmyControl::Paint(dc);
}

// ---- TmyInvisiblePanel -------------------------------------------------------------------------

TmyInvisiblePanel::TmyInvisiblePanel(HWND parent)
    : TmyComponent("", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP, 0,
                   0, 0, 10, 10, parent) {
  RegisterType(this, 16, "InvisiblePanel");
  SetAlign(7);
}

TmyInvisiblePanel::~TmyInvisiblePanel() = default;

int TmyInvisiblePanel::EraseBackground(HDC dc) {
  RECT client;
  ::GetClientRect(GetHwnd(), &client);
  TmyControl* parent = GetParent();
  // The panel takes its parent's face colour, and its own only when it has no parent.
  FillRectColour(dc, &client, parent ? parent->GetFaceColour() : GetFaceColour());
  return 1;
}
