/*
 * Implements the windowed label and the logo. The label is a frameless panel that can size itself
 * to its caption. The logo turns a bitmap into 8-bit palette indices by brightness above its
 * top-left pixel. Its palette then blends from the face colour to the logo colour, and is rebuilt
 * whenever the face colour changes, including to follow the parent.
 */
#include "widgets/myLabels.h"

#include "framework/myBitmap.h"
#include "framework/myDraw.h"

// ---- TmyLabel -----------------------------------------------------------------------------------

TmyLabel::TmyLabel(const char* caption, HWND parent, int x, int y, int width, int height, DWORD style)
    : TmyPanel(caption, parent, x, y, width, height, style, 0) {
  RegisterType(this, 19, "Label");
  SetFrameKind(kFrameNone);
  SetCaptionAlignment(0x11);
  if (!width && !height) FitToText();
}

TmyLabel::~TmyLabel() = default;

// Only repaints; the panel's own resize handling is not called.
void TmyLabel::Resized() { Invalidate(); }

int TmyLabel::SetCaption(const TmyString& text, int fit) { return SetCaptionText(text.CStr(), fit); }

int TmyLabel::SetCaptionText(const char* text, int fit) {
  SetTextRaw(text);
  if (fit) FitToText();
  Invalidate();
  // Returns 1 only when the label has a window.
  return GetHwnd() ? 1 : 0;
}

// ---- TmyLogo ------------------------------------------------------------------------------------

TmyLogo::TmyLogo(TmyControl* parent, int x, int y, HBITMAP bitmap, COLORREF logoColour)
    : TmyControl(parent, x, y, 0, 0), logoColour_(logoColour) {
  RegisterType(this, 55, "Logo");
  TmyBitmap32* source = TmyBitmap32::FromHandle(bitmap);
  if (!source) return;
  const int w = source->GetWidth(), h = source->GetHeight();
  SetSize(w, h);
  picture_ = new TmyBitmap8(w, h, nullptr);
  // Brightness above the top-left pixel's, scaled to 0..255 (768: the full scale plus one step).
  // Logos keep their darkest colour in that corner; anything darker shows as the background.
  const int k = int(ColourBrightness(source->GetPixel(0, 0) & 0xFFFFFF));
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px) {
      int b = int(ColourBrightness(source->GetPixel(px, py) & 0xFFFFFF));
      // Example: with a black corner (k 0), a brightness of 384 gives index 384*255/768, which is
      // 127.
      int index = b <= k ? 0 : (b - k) * 255 / (768 - k);
      picture_->SetPixel(px, py, uint32_t(index));
    }
  // Builds the palette now that picture_ exists.
  SetFaceColour(GetFaceColour());
  delete source;
}

TmyLogo::~TmyLogo() { delete picture_; }

void TmyLogo::SetFaceColour(COLORREF colour) {
  TmyControl::SetFaceColour(colour);
  if (!picture_) return;
  RGBQUAD table[256];
  for (int i = 0; i < 256; ++i) {
    // Entry i mixes the face colour with the logo colour by i. Index 0 covers pixels at or darker
    // than the corner.
    COLORREF c = MixColours(colour, logoColour_, i);
    table[i] = {uint8_t(BlueOf(c)), uint8_t(GreenOf(c)), uint8_t(RedOf(c)), 0};
  }
  picture_->SetColours(0, 256, table);
}

void TmyLogo::Paint(HDC dc) {
  // Follows the parent's face colour so the logo blends into whatever it sits on.
  if (parent_ && parent_->GetFaceColour() != GetFaceColour()) SetFaceColour(parent_->GetFaceColour());
  if (picture_) picture_->Blit(dc, 0, 0, nullptr, SRCCOPY);
  TmyControl::Paint(dc);
}
