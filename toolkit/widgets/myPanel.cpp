/*
 * Fills, frames and sizes the two panels, each painting its own face and frame before its base
 * class paints the children. The windowless Tmy_Panel only fills and frames itself. The windowed
 * TmyPanel layers background, bitmap, caption, frame and focus rectangle in that order. From
 * LoadBitmap until FreeBitmaps or the destructor, TmyPanel keeps its face bitmap selected in a
 * memory DC, and PaintBitmap selects the normal or the disabled bitmap into that DC at each paint.
 * Both FitToChildren overrides widen the requested margins by the frame size.
 */
#include "widgets/myPanel.h"

#include "foundation/myApplication.h"
#include "framework/myBitmap.h"
#include "framework/myDraw.h"

// ---- Tmy_Panel ----------------------------------------------------------------------------------

Tmy_Panel::Tmy_Panel(TmyControl* parent, int x, int y, int width, int height)
    : TmyControl(parent, x, y, width, height) {
  RegisterType(this, 92, "_Panel");
  // An animated panel keeps the frame kind it was given; any other gets a raised frame.
  if (!IsAnimated()) SetFrameKind(kFrameRaised);
}

Tmy_Panel::~Tmy_Panel() = default;

void Tmy_Panel::Paint(HDC dc) {
  RECT fill;
  // A round frame is filled over the whole control, other frames only over the client rect inside
  // them; the frame is then drawn over the full bounds.
  if (GetFrameKind() == kFrameRound)
    fill = {0, 0, GetWidth(), GetHeight()};
  else
    GetClientRect(&fill);
  FillRectColour(dc, &fill, GetFaceColour());
  RECT all = {0, 0, GetWidth(), GetHeight()};
  DrawFrame(dc, &all, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  TmyControl::Paint(dc);
}

void Tmy_Panel::FitToChildren(int extraWidth, int extraHeight) {
  TmyControl::FitToChildren(extraWidth + FrameSize(), extraHeight + FrameSize());
}

// ---- TmyPanel -----------------------------------------------------------------------------------

TmyPanel::TmyPanel(const char* caption, HWND parent, int x, int y, int width, int height,
                   DWORD style, DWORD exStyle)
    : TmyComponent(caption, style, exStyle, x, y, width, height, parent) {
  // With no handler bound, PaintBackground falls back to BackgroundColour.
  OnPaintBackground.Clear();
  RegisterType(this, 4, "Panel");
  if (!IsAnimated()) SetFrameKind(kFrameRaised);
}

TmyPanel::~TmyPanel() { FreeBitmaps(); }

// The old bitmap goes back into the memory DC and the DC is deleted before the bitmaps are, since
// a bitmap still selected into a DC cannot be deleted. Every handle ends as null, so a second call
// does nothing.
void TmyPanel::FreeBitmaps() {
  if (memoryDC_) {
    SelectObject(memoryDC_, previousBitmap_);
    DeleteDC(memoryDC_);
    memoryDC_ = nullptr;
  }
  if (bitmap_) DeleteObject(bitmap_);
  if (disabledBitmap_) DeleteObject(disabledBitmap_);
  bitmap_ = disabledBitmap_ = nullptr;
  previousBitmap_ = nullptr;
}

void TmyPanel::SetCaptionAlignment(uint32_t flags) {
  captionAlignment_ = flags;
  Invalidate();
}
void TmyPanel::SetBitmapAlignment(uint32_t flags) {
  bitmapAlignment_ = flags;
  Invalidate();
}
void TmyPanel::SetFocusFrame(int on) {
  focusFrame_ = on != 0;
  Invalidate();
}
void TmyPanel::SetSunkenBackground(int on) {
  sunkenBackground_ = on != 0;
  Invalidate();
}
void TmyPanel::SetHalfSizeBitmap(int on) {
  halfSizeBitmap_ = on != 0;
  Invalidate();
}

int TmyPanel::EraseBackground(HDC) { return 1; }

void TmyPanel::FitToChildren(int extraWidth, int extraHeight) {
  TmyComponent::FitToChildren(extraWidth + FrameSize(), extraHeight + FrameSize());
}

COLORREF TmyPanel::BackgroundColour() {
  // A sunken frame with sunkenBackground_ set shows the text background colour; every other case
  // shows the face colour.
  return GetFrameKind() == kFrameSunken && sunkenBackground_ ? GetTextBackColour() : GetFaceColour();
}

int TmyPanel::LoadBitmap(const char* name, HINSTANCE module) {
  // Module -1 stands for the application's instance, or for the executable's own module when no
  // Application exists.
  if (module == reinterpret_cast<HINSTANCE>(intptr_t(-1)))
    module = Application ? Application->GetInstance() : GetModuleHandleA(nullptr);
  FreeBitmaps();
  bitmap_ = ::LoadBitmapA(module, name);
  if (!bitmap_) return 0;
  HDC dc = GetDC();
  memoryDC_ = CreateCompatibleDC(dc);
  // previousBitmap_ keeps what the fresh DC held, so that FreeBitmaps can put it back.
  previousBitmap_ = memoryDC_ ? SelectObject(memoryDC_, bitmap_) : nullptr;
  if (!memoryDC_ || !previousBitmap_) {
    ReleaseDC(dc);
    return 0;
  }
  // The silhouette: black where the picture has its background (top-left) colour, the disabled
  // text colour everywhere else.
  BITMAP info = {};
  GetObject(bitmap_, sizeof info, &info);
  TmyBitmap32 copy(info.bmWidth, info.bmHeight);
  if (copy.IsCreated())
    BitBlt(copy.GetDC(), 0, 0, info.bmWidth, info.bmHeight, memoryDC_, 0, 0, SRCCOPY);
  const uint32_t key = copy.GetPixel(0, 0) & 0xFFFFFF;
  // COLORREF keeps red in its low byte while 32-bit DIB pixels keep blue there, hence the swap
  // before writing ink into the copy.
  const uint32_t ink = SwapRedBlue(GetDisabledTextColour());
  for (int y = 0; y < info.bmHeight; ++y)
    for (int x = 0; x < info.bmWidth; ++x)
      copy.SetPixel(x, y, (copy.GetPixel(x, y) & 0xFFFFFF) == key ? 0 : ink);
  // When this bitmap cannot be created there is no disabled bitmap, and PaintBitmap shows the
  // normal one even while disabled.
  disabledBitmap_ = CreateCompatibleBitmap(dc, info.bmWidth, info.bmHeight);
  if (disabledBitmap_) {
    HDC temp = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(temp, disabledBitmap_);
    copy.Blit(temp, 0, 0, nullptr, SRCCOPY);
    SelectObject(temp, old);
    DeleteDC(temp);
  }
  ReleaseDC(dc);
  Invalidate();
  return 1;
}

int TmyPanel::LoadDisabledBitmap(const char* name, HINSTANCE module) {
  HBITMAP loaded = ::LoadBitmapA(module, name);
  if (!loaded) return 0;
  // The memory DC takes the face bitmap back first when it still holds the old disabled one, so
  // that the old one can be deleted.
  if (memoryDC_ && GetCurrentObject(memoryDC_, OBJ_BITMAP) == disabledBitmap_)
    SelectObject(memoryDC_, bitmap_);
  if (disabledBitmap_) DeleteObject(disabledBitmap_);
  disabledBitmap_ = loaded;
  Invalidate();
  return 1;
}

void TmyPanel::FitToText() {
  char text[1025] = {};
  if (GetHwnd())
    CallWindowProcA(DefWindowProcA, GetHwnd(), WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
  UINT flags = DT_CALCRECT | DT_NOPREFIX;
  // Left wins over right and right over centre; with none of them set, DrawText aligns left.
  if (captionAlignment_ & kAlignLeft)
    ;
  else if (captionAlignment_ & kAlignRight)
    flags |= DT_RIGHT;
  else if (captionAlignment_ & kAlignCentre)
    flags |= DT_CENTER;
  RECT r = {0, 0, 0, 0};
  if (HDC dc = GetDC()) {
    HGDIOBJ old = SelectObject(dc, GetFont());
    // DT_CALCRECT only measures into r. Empty text leaves r at zero, so the panel shrinks to twice
    // the frame size; text of 60x16 with frame size 2 gives 64x20.
    if (*text) ::DrawTextA(dc, text, -1, &r, flags);
    SelectObject(dc, old);
    ReleaseDC(dc);
  }
  SetSize(r.right - r.left + 2 * FrameSize(), r.bottom - r.top + 2 * FrameSize());
}

void TmyPanel::PaintFocus(HDC dc, RECT* rect) { DrawFocusRect(dc, rect); }

void TmyPanel::PaintBackground(HDC dc, RECT* rect) {
  if (OnPaintBackground.IsBound())
    OnPaintBackground(this, dc, rect);
  else
    FillRectColour(dc, rect, BackgroundColour());
}

void TmyPanel::PaintBitmap(HDC dc, RECT* rect) {
  if (!bitmap_ || !memoryDC_) return;
  HBITMAP shown = IsEnabled() || !disabledBitmap_ ? bitmap_ : disabledBitmap_;
  SelectObject(memoryDC_, shown);
  BITMAP info = {};
  GetObject(shown, sizeof info, &info);
  const int w = info.bmWidth, h = info.bmHeight;
  // The top-left pixel of the shown bitmap is the transparent colour for both TransparentBlt
  // calls.
  const COLORREF key = GetPixel(memoryDC_, 0, 0);
  if (bitmapAlignment_ == 0x33) {
    ::TransparentBlt(dc, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                     memoryDC_, 0, 0, w, h, key);
    return;
  }
  if (!halfSizeBitmap_) {
    RECT place = {0, 0, w, h};
    AlignRectIn(rect, bitmapAlignment_, &place);
    // Source and destination have the same size, so this copies at natural size to the aligned
    // place.
    StretchBlt(dc, place.left, place.top, w, h, memoryDC_, 0, 0, w, h, SRCCOPY);
    return;
  }
  RECT place = {0, 0, w / 2, h / 2};
  AlignRectIn(rect, bitmapAlignment_, &place);
  // For half size the picture is first drawn over the background colour at full size, so its
  // transparent pixels blend with the background when halved; only the w/2 by h/2 top-left result
  // is shown, e.g. 32x20 becomes 16x10.
  TmyBitmap24 work(w, h);
  if (!work.IsCreated()) return;
  RECT all = {0, 0, w, h};
  FillRectColour(work.GetDC(), &all, BackgroundColour());
  ::TransparentBlt(work.GetDC(), 0, 0, w, h, memoryDC_, 0, 0, w, h, key);
  // GdiFlush finishes the batched GDI drawing before HalveBitmap works on the work bitmap.
  GdiFlush();
  HalveBitmap(&work, &work);
  RECT half = {0, 0, w / 2, h / 2};
  work.Blit(dc, place.left, place.top, &half, SRCCOPY);
}

void TmyPanel::Paint(HDC dc) {
  RECT outer;
  ::GetClientRect(GetHwnd(), &outer);
  RECT inner;
  if (GetFrameKind() == kFrameRound)
    inner = outer;
  else
    TmyComponent::GetClientRect(&inner);
  PaintBackground(dc, &inner);
  PaintBitmap(dc, &inner);
  TmyString text = GetText();
  if (text.Length()) {
    int32_t values[kStyleValueCount];
    for (int i = 0; i < kStyleValueCount; ++i) values[i] = GetStyleValue(i);
    // The caption keeps the style values except its colours: the disabled text colour when
    // disabled, and the face colour as text background.
    values[kStyleText] = int32_t(IsEnabled() ? GetTextColour() : GetDisabledTextColour());
    values[kStyleTextBack] = int32_t(GetFaceColour());
    DrawTextInRect(dc, &inner, text.CStr(), GetFont(), captionAlignment_, values);
  }
  RECT frame = outer;
  DrawFrame(dc, &frame, GetFrameKind(), GetFrameWidth(), GetShade() & 0xFF, GetFaceColour());
  // The focus rectangle needs both SetFocusFrame and the keyboard focus on this panel's window.
  if (focusFrame_ && ::GetFocus() == GetHwnd()) PaintFocus(dc, &outer);
  TmyComponent::Paint(dc);
}
