// Plain containers. Tmy_Panel is the windowless panel (face colour and a frame), the base of the
// scroll bar, splitter and up-down control. TmyPanel is the windowed panel: background, an
// optional bitmap, its window text as a caption and a frame.
#pragma once

#include "foundation/myContainers.h"
#include "framework/myComponents.h"
#include "framework/myControl.h"

class Tmy_Panel : public TmyControl {
 public:
  Tmy_Panel(TmyControl* parent, int x, int y, int width, int height);
  ~Tmy_Panel() override;

  void Paint(HDC dc) override;
  // The children end inside the frame.
  void FitToChildren(int extraWidth, int extraHeight) override;
};

class TmyPanel : public TmyComponent {
 public:
  TmyPanel(const char* caption, HWND parent, int x, int y, int width, int height, DWORD style,
           DWORD exStyle);
  ~TmyPanel() override;

  void Paint(HDC dc) override;
  void FitToChildren(int extraWidth, int extraHeight) override;
  // The paint covers the whole client area.
  int EraseBackground(HDC dc) override;

  virtual void PaintFocus(HDC dc, RECT* rect);
  virtual void PaintBackground(HDC dc, RECT* rect);
  virtual void PaintBitmap(HDC dc, RECT* rect);
  // Sizes the panel to its window text plus the frame.
  virtual void FitToText();

  uint32_t GetCaptionAlignment() const { return captionAlignment_; }
  void SetCaptionAlignment(uint32_t flags);
  // 0x33 stretches the bitmap over the client area.
  void SetBitmapAlignment(uint32_t flags);
  void SetFocusFrame(int on);
  void SetSunkenBackground(int on);
  void SetHalfSizeBitmap(int on);

  // Loads the face bitmap (module -1: the application's instance) and builds its disabled
  // silhouette. 0 when the bitmap did not load or could not be selected.
  int LoadBitmap(const char* name, HINSTANCE module);
  int LoadDisabledBitmap(const char* name, HINSTANCE module);
  HBITMAP GetBitmap() const { return bitmap_; }
  HBITMAP GetDisabledBitmap() const { return disabledBitmap_; }

  TmyEvent<TmyControl*, HDC, RECT*> OnPaintBackground;

 protected:
  COLORREF BackgroundColour();
  void FreeBitmaps();

  uint32_t captionAlignment_ = 0x44;
  uint32_t bitmapAlignment_ = 0x44;
  bool focusFrame_ = false;
  HBITMAP bitmap_ = nullptr;
  HBITMAP disabledBitmap_ = nullptr;
  HGDIOBJ previousBitmap_ = nullptr;
  HDC memoryDC_ = nullptr;
  bool sunkenBackground_ = true;
  bool halfSizeBitmap_ = true;
};

// Owned groups of windowless panels.
using TmyPanelList = TmyTypeList<Tmy_Panel>;
