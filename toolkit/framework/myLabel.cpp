/*
 * Draws a caption inside an optional frame on a windowless control and can resize the control to
 * the measured text. Setting a caption repaints the control. Fitting measures the text with the
 * control's font, adds the frame on both sides, and adds two more pixels when a text shadow is on.
 */
#include "framework/myLabel.h"

#include "framework/myDraw.h"

Tmy_Label::Tmy_Label(const TmyString& caption, TmyControl* parent, int x, int y, int width,
                     int height)
    : TmyControl(parent, x, y, width, height) {
  RegisterType(this, 40, "_Label");
  SetFrameKind(kFrameNone);
  // A given size is kept and the caption is stored without measuring; with both sizes zero the
  // caption is fitted.
  if (width || height)
    caption_ = caption;
  else
    SetCaption(caption, 1);
}

Tmy_Label::~Tmy_Label() = default;

void Tmy_Label::SetAlignment(uint32_t flags) {
  alignment_ = flags;
  Invalidate();
}

int Tmy_Label::SetCaptionText(const char* text, int fit) { return SetCaption(TmyString(text), fit); }

int Tmy_Label::SetCaption(const TmyString& text, int fit) {
  // An unchanged caption returns at once, with no refit and no repaint.
  if (text == caption_) return 1;
  caption_ = text;
  if (fit) {
    RECT r = {0, 0, 0, 0};
    if (HDC dc = GetDC()) {
      HGDIOBJ old = SelectObject(dc, GetFont());
      ::DrawTextA(dc, caption_.CStr(), -1, &r, DT_CALCRECT | DT_NOPREFIX);
      SelectObject(dc, old);
      ReleaseDC(dc);
    }
    int frame = 2 * FrameSize();
    // For text measured at 40 by 13 and a frame of 1, the label becomes 42 by 15, or 44 by 17 with
    // the shadow.
    int width = r.right - r.left + frame, height = r.bottom - r.top + frame;
    if (width != GetWidth() || height != GetHeight()) {
      if (GetStyleValue(kStyleTextShadow)) {
        width += 2;
        height += 2;
      }
      SetSize(width, height);
    }
  }
  Invalidate();
  return 1;
}

void Tmy_Label::Paint(HDC dc) {
  RECT r = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &r);
  if (!IsTransparent()) FillRectColour(dc, &r, GetFaceColour());
  int32_t values[kStyleValueCount];
  for (int i = 0; i < kStyleValueCount; ++i) values[i] = GetStyleValue(i);
  // The copied style values keep the shadow settings. Only the back and text colours are replaced
  // by the label's own, using the disabled colour while the control is disabled.
  values[kStyleTextBack] = int32_t(GetFaceColour());
  values[kStyleText] = int32_t(IsEnabled() ? GetTextColour() : GetDisabledTextColour());
  DrawTextInRect(dc, &r, caption_.CStr(), GetFont(), alignment_, values);
  TmyControl::Paint(dc);
}

void Tmy_Label::Resized() {
  Invalidate();
  TmyControl::Resized();
}
