// Off-screen bitmaps that carry their own memory DC: 8-, 24- and 32-bit DIB sections whose pixels
// the program reads and writes directly, and the screen-compatible back buffer TmyBitmapDD.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myObject.h"

class TmyBitmapBase : public TmyObject {
 public:
  TmyBitmapBase();
  ~TmyBitmapBase() override;
  TmyBitmapBase(const TmyBitmapBase&) = delete;
  TmyBitmapBase& operator=(const TmyBitmapBase&) = delete;

  // One WriteFile; true only when every byte was written.
  virtual bool WriteBits(HANDLE file, const void* data, uint32_t count);
  // BitBlt of the source rectangle (null: the whole bitmap) to (x, y).
  virtual BOOL Blit(HDC target, int x, int y, const RECT* source, DWORD rop);
  // StretchBlt of the source rectangle (null: the whole bitmap) into the target rectangle.
  virtual BOOL StretchBlit(HDC target, const RECT* targetRect, const RECT* source, DWORD rop);
  // TransparentBlt of the whole bitmap to (x, y) at width x height (both 0: its own size).
  virtual BOOL TransparentBlit(HDC target, int x, int y, COLORREF transparent, int width,
                               int height);
  // A tinted copy of the source: bright pixels towards white, dark ones towards black around
  // the base colour; with the background flag, pixels equal to the source's top-left pixel
  // become 0 and no other pixel does.
  virtual int Colorize(TmyBitmapBase* source, COLORREF base, bool background);
  // AlphaBlend with a constant alpha; null rectangles are the whole bitmap.
  virtual BOOL AlphaBlend(HDC target, uint8_t alpha, const RECT* targetRect, const RECT* source);
  // Row y (0 = top); null out of range or without pixel memory.
  virtual uint8_t* ScanLine(int y);

  // The memory DC with the bitmap selected, created on demand.
  HDC GetDC();
  // Frees the memory DC so that the bitmap can be selected elsewhere.
  void ReleaseDC();
  HBITMAP GetBitmap() const { return bitmap_; }
  bool IsCreated() const { return bitmap_ != nullptr; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  int GetStride() const { return stride_; }
  uint8_t* GetBits() const { return bits_; }
  // A BITMAPINFO with a 256-entry colour table describing the bitmap (malloc; the caller frees).
  BITMAPINFO* CreateBitmapInfo();

  // Saving (myBitmapSave.cpp, library tmy_unused): a BMP file of the DIB section as it is; a
  // file made by the GDI+ encoder of a MIME type; or either, chosen by the path's extension,
  // optionally after a "Save file" dialog. 1 saved, 0 failed; SaveAs gives -1 for an empty path.
  int SaveBmp(const char* path);
  int SaveWithEncoder(const TmyString& path, const TmyString& mimeType);
  int SaveAs(HWND owner, TmyString& path, bool ask);

 protected:
  // Creates the DIB section (bits 8, 24 or 32) with its memory DC, zero-filled.
  void CreateDib(int width, int height, int bitsPerPixel, const RGBQUAD* colours);
  // Pixel address for the DIB kinds; null out of range.
  uint8_t* PixelAddress(int x, int y, int bytesPerPixel) const;

  HBITMAP bitmap_ = nullptr;
  HDC dc_ = nullptr;
  HGDIOBJ previous_ = nullptr;
  uint8_t* bits_ = nullptr;
  int32_t stride_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

class TmyBitmap8 : public TmyBitmapBase {
 public:
  // palette: a LOGPALETTE-shaped block (4-byte header, then red, green, blue, flags); entries the
  // palette does not hold, and all entries without one, are the grey ramp.
  TmyBitmap8(int width, int height, const LOGPALETTE* palette);
  int SetColour(int index, uint8_t red, uint8_t green, uint8_t blue);
  int SetColours(int first, int count, const RGBQUAD* entries);
  int SetPixel(int x, int y, uint32_t value);
  uint32_t GetPixel(int x, int y);
};

class TmyBitmap24 : public TmyBitmapBase {
 public:
  TmyBitmap24(int width, int height);
  // The three low bytes in memory order (blue, green, red of the DIB).
  int SetPixel(int x, int y, uint32_t value);
  uint32_t GetPixel(int x, int y);
};

class TmyBitmap32 : public TmyBitmapBase {
 public:
  TmyBitmap32(int width, int height);
  // A copy of the picture of the handle.
  static TmyBitmap32* FromHandle(HBITMAP handle);

  // As AlphaBlend, with the source's alpha bytes (premultiplied colours) as well.
  virtual BOOL AlphaBlendPerPixel(HDC target, uint8_t alpha, const RECT* targetRect,
                                  const RECT* source);

  // Pixels are 0xAARRGGBB words as the DIB stores them.
  int SetPixel(int x, int y, uint32_t value);
  uint32_t GetPixel(int x, int y);
  // Runs are clipped to the bitmap.
  void FillRow(int x, int y, int count, uint32_t value);
  void FillRowPattern(int x, int y, int count, const uint32_t pattern[4]);
  // Moves one row towards the top per pixel.
  void FillColumn(int x, int y, int count, uint32_t value);
  void FillColumnPattern(int x, int y, int count, const uint32_t pattern[4]);
};

// Screen-compatible back buffer; no direct pixel access.
class TmyBitmapDD : public TmyBitmapBase {
 public:
  TmyBitmapDD(int width, int height);
  static TmyBitmapDD* FromHandle(HBITMAP handle);
};

// Averages 2 x 2 blocks of a 24-bit source into the target's top-left quarter-size area; the
// target may be the source. 0 when the target is smaller than half the source.
int HalveBitmap(TmyBitmap24* source, TmyBitmap24* target);
