/*
 * Creates GDI bitmaps that each carry a memory DC and offers pixel, blit and fill operations on
 * them. TmyBitmapBase holds the handle, the DC and the object it displaced, and for DIB sections
 * also the pixel pointer and the row stride. CreateDib sets all of these; GetDC rebuilds a DC on
 * demand after ReleaseDC, which restores the displaced object and deletes the DC. The typed
 * subclasses reach pixels through PixelAddress, which maps top-down coordinates onto the bottom-up
 * rows. TmyBitmapDD has no pixel memory and is used only through GDI calls.
 */
#include "framework/myBitmap.h"

#include <cstdlib>
#include <cstring>

#include "framework/myColour.h"

namespace {
int StrideOf(int width, int bitsPerPixel) {
  switch (bitsPerPixel) {
    // DIB rows are padded to a multiple of 4 bytes. Width 5 at 8 bits gives 8, at 24 bits 15
    // becomes 16, and 32-bit rows need no padding.
    case 8: return (width + 3) & ~3;
    case 24: return (3 * width + 3) & ~3;
    default: return 4 * width;
  }
}

// The whole bitmap when the rectangle is null.
RECT RectOrAll(const RECT* r, int width, int height) { return r ? *r : RECT{0, 0, width, height}; }

// Clips the run [start, start + count) to [0, limit); false when nothing is left.
bool ClipRun(int* start, int* count, int limit) {
  // The end is computed in 64 bits so that start + count cannot overflow. For start -3, count 10
  // and limit 5, the run becomes start 0, count 5.
  int64_t from = *start, to = int64_t(*start) + *count;
  if (from < 0) from = 0;
  if (to > limit) to = limit;
  if (from >= to) return false;
  *start = int(from);
  *count = int(to - from);
  return true;
}
}  // namespace

// ---- TmyBitmapBase -----------------------------------------------------------------------------

TmyBitmapBase::TmyBitmapBase() {
  traceFlags_ = 1;  // a bitmap's failure line always reaches the debugger
}

TmyBitmapBase::~TmyBitmapBase() {
  // The DC is released first so the bitmap is no longer selected into it when DeleteObject runs.
  ReleaseDC();
  if (bitmap_) DeleteObject(bitmap_);
}

HDC TmyBitmapBase::GetDC() {
  if (!dc_) {
    HDC screen = ::GetDC(nullptr);
    dc_ = CreateCompatibleDC(screen);
    ::ReleaseDC(nullptr, screen);
    // previous_ is kept so ReleaseDC can put the displaced object back before deleting the DC.
    if (dc_) previous_ = SelectObject(dc_, bitmap_);
  }
  return dc_;
}

void TmyBitmapBase::ReleaseDC() {
  if (!dc_) return;
  if (previous_) SelectObject(dc_, previous_);
  DeleteDC(dc_);
  dc_ = nullptr;
  previous_ = nullptr;
}

void TmyBitmapBase::CreateDib(int width, int height, int bitsPerPixel, const RGBQUAD* colours) {
  width_ = width;
  height_ = height;
  stride_ = StrideOf(width, bitsPerPixel);
  // The size is recorded even when creation is refused, so the getters report it while IsCreated
  // is false. The limit keeps the pixel memory within int range: 32-bit 40000 x 20000 needs 3.2e9
  // bytes and is refused.
  if (width <= 0 || height <= 0 || int64_t(stride_) * height > 0x7FFFFFFF) return;

  const bool paletted = bitsPerPixel == 8;
  // Only the 8-bit kind gets a colour table, and colours must then hold 256 entries.
  size_t size = sizeof(BITMAPINFOHEADER) + (paletted ? 256 * sizeof(RGBQUAD) : 0);
  auto* info = static_cast<BITMAPINFO*>(calloc(1, size));
  if (!info) return;
  info->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info->bmiHeader.biWidth = width;
  info->bmiHeader.biHeight = height;  // positive: bottom-up rows
  info->bmiHeader.biPlanes = 1;
  info->bmiHeader.biBitCount = WORD(bitsPerPixel);
  info->bmiHeader.biCompression = BI_RGB;
  if (paletted) {
    info->bmiHeader.biClrUsed = 256;
    memcpy(info->bmiColors, colours, 256 * sizeof(RGBQUAD));
  }

  HDC screen = ::GetDC(nullptr);
  dc_ = CreateCompatibleDC(screen);
  void* bits = nullptr;
  bitmap_ = CreateDIBSection(dc_, info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  free(info);

  // On failure both handles are dropped and bits_ stays null, so every pixel call returns null or
  // 0.
  if (!bitmap_ || !bits) {
    if (bitmap_) DeleteObject(bitmap_);
    bitmap_ = nullptr;
    if (dc_) DeleteDC(dc_);
    dc_ = nullptr;
    return;
  }
  bits_ = static_cast<uint8_t*>(bits);
  previous_ = SelectObject(dc_, bitmap_);
  memset(bits_, 0, size_t(stride_) * size_t(height_));
}

uint8_t* TmyBitmapBase::ScanLine(int y) {
  if (!bits_ || y < 0 || y >= height_) return nullptr;
  // Rows are stored bottom-up: with height 10, y 0 is stored row 9, at offset 9 * stride.
  return bits_ + size_t(height_ - 1 - y) * size_t(stride_);
}

uint8_t* TmyBitmapBase::PixelAddress(int x, int y, int bytesPerPixel) const {
  // The unsigned casts reject negative coordinates in the same compare, since -1 becomes
  // 0xFFFFFFFF.
  if (!bits_ || uint32_t(x) >= uint32_t(width_) || uint32_t(y) >= uint32_t(height_)) return nullptr;
  return bits_ + size_t(height_ - 1 - y) * size_t(stride_) + size_t(x) * size_t(bytesPerPixel);
}

bool TmyBitmapBase::WriteBits(HANDLE file, const void* data, uint32_t count) {
  DWORD written = 0;
  return WriteFile(file, data, count, &written, nullptr) && written == count;
}

BOOL TmyBitmapBase::Blit(HDC target, int x, int y, const RECT* source, DWORD rop) {
  RECT s = RectOrAll(source, width_, height_);
  return BitBlt(target, x, y, s.right - s.left, s.bottom - s.top, GetDC(), s.left, s.top, rop);
}

BOOL TmyBitmapBase::StretchBlit(HDC target, const RECT* targetRect, const RECT* source, DWORD rop) {
  RECT s = RectOrAll(source, width_, height_);
  // targetRect has no null default and must point to a rectangle.
  const RECT& t = *targetRect;
  return StretchBlt(target, t.left, t.top, t.right - t.left, t.bottom - t.top, GetDC(), s.left,
                    s.top, s.right - s.left, s.bottom - s.top, rop);
}

BOOL TmyBitmapBase::TransparentBlit(HDC target, int x, int y, COLORREF transparent, int width,
                                    int height) {
  // Only both sizes zero selects the bitmap's own size. The whole bitmap is always the source and
  // is stretched to the given size.
  if (width == 0 && height == 0) {
    width = width_;
    height = height_;
  }
  return TransparentBlt(target, x, y, width, height, GetDC(), 0, 0, width_, height_, transparent);
}

BOOL TmyBitmapBase::AlphaBlend(HDC target, uint8_t alpha, const RECT* targetRect,
                               const RECT* source) {
  RECT t = RectOrAll(targetRect, width_, height_), s = RectOrAll(source, width_, height_);
  // The last flag is 0, so the source's alpha bytes are ignored and only the constant alpha
  // applies.
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, alpha, 0};
  return ::AlphaBlend(target, t.left, t.top, t.right - t.left, t.bottom - t.top, GetDC(), s.left,
                      s.top, s.right - s.left, s.bottom - s.top, blend);
}

namespace {
// Pixel access for Colorize: straight into the pixel memory of 24- and 32-bit DIB sections, and
// through GDI for the other kinds (palette look-ups, device-dependent bitmaps).
class PixelAccess {
 public:
  PixelAccess(TmyBitmapBase* b) : bitmap_(b), dc_(b->GetDC()) {
    DIBSECTION ds = {};
    // Any other depth, an 8-bit DIB, or a bitmap without pixel memory leaves bytes_ at 0, and the
    // pixels then go through GDI.
    if (b->GetBits() && GetObject(b->GetBitmap(), sizeof ds, &ds) == sizeof ds)
      bytes_ = ds.dsBm.bmBitsPixel == 24 ? 3 : ds.dsBm.bmBitsPixel == 32 ? 4 : 0;
  }
  COLORREF Get(int x, int y) const {
    if (!bytes_) return ::GetPixel(dc_, x, y);
    // In the pixel memory blue comes first and red third.
    const uint8_t* p = bitmap_->ScanLine(y) + size_t(x) * size_t(bytes_);
    return RgbColour(p[2], p[1], p[0]);
  }
  void Set(int x, int y, COLORREF c) const {
    if (!bytes_) {
      ::SetPixel(dc_, x, y, c);
      return;
    }
    uint8_t* p = bitmap_->ScanLine(y) + size_t(x) * size_t(bytes_);
    p[0] = uint8_t(BlueOf(c));
    p[1] = uint8_t(GreenOf(c));
    p[2] = uint8_t(RedOf(c));
    // The fourth byte of a 32-bit pixel is cleared.
    if (bytes_ == 4) p[3] = 0;
  }

 private:
  TmyBitmapBase* bitmap_;
  HDC dc_;
  int bytes_ = 0;
};
}  // namespace

int TmyBitmapBase::Colorize(TmyBitmapBase* source, COLORREF base, bool background) {
  GdiFlush();  // pending GDI drawing must reach the pixel memory first
  const PixelAccess from(source), to(this);
  // The top-left source pixel, read once, is the key colour for the background test.
  const COLORREF corner = from.Get(0, 0);
  // Only the part both bitmaps cover: a smaller target is not written past its edges.
  const int width = source->width_ < width_ ? source->width_ : width_;
  const int height = source->height_ < height_ ? source->height_ : height_;
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) {
      COLORREF p = from.Get(j, i);
      COLORREF out = 0;
      if (!background || p != corner) {
        // A brightness of 255 gives 255*2/3 - 255 = -85, and one of 0 gives -255.
        int amount = int(ColourBrightness(p)) * 2 / 3 - 255;
        out = ShadeColour(base, amount);
        if (out == 0) out = 0x010101;  // black is kept for the background
      }
      to.Set(j, i, out);
    }
  // The result is always 1.
  return 1;
}

BITMAPINFO* TmyBitmapBase::CreateBitmapInfo() {
  DIBSECTION ds = {};
  if (!bitmap_ || GetObject(bitmap_, sizeof(ds), &ds) != sizeof(ds)) return nullptr;
  // With BI_BITFIELDS, three DWORD masks follow the header, and the colour table is placed after
  // them.
  const bool masks = ds.dsBmih.biCompression == BI_BITFIELDS;
  const size_t header = sizeof(BITMAPINFOHEADER) + (masks ? 3 * sizeof(DWORD) : 0);
  auto* info = static_cast<BITMAPINFO*>(calloc(1, header + 256 * sizeof(RGBQUAD)));
  if (!info) return nullptr;
  memcpy(&info->bmiHeader, &ds.dsBmih, sizeof(BITMAPINFOHEADER));
  if (masks) memcpy(reinterpret_cast<uint8_t*>(info) + sizeof(BITMAPINFOHEADER), ds.dsBitfields,
                    3 * sizeof(DWORD));
  auto* table = reinterpret_cast<RGBQUAD*>(reinterpret_cast<uint8_t*>(info) + header);
  const int bits = ds.dsBmih.biPlanes * ds.dsBmih.biBitCount;
  // Above 8 bits the table is filled with a grey ramp. Otherwise the DIB's own table is fetched, 1
  // << bits entries (16 for 4 bits), and the rest stay zero from calloc.
  if (bits > 8) {
    for (int i = 0; i < 256; ++i) table[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
    info->bmiHeader.biClrUsed = 256;
  } else {
    GetDIBColorTable(GetDC(), 0, 1u << bits, table);
  }
  return info;
}

// ---- TmyBitmap8 --------------------------------------------------------------------------------

TmyBitmap8::TmyBitmap8(int width, int height, const LOGPALETTE* palette) {
  RGBQUAD colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = {BYTE(i), BYTE(i), BYTE(i), 0};
  if (palette) {
    // Only the entries the palette holds; the rest of the table keeps the grey ramp.
    const int n = palette->palNumEntries < 256 ? palette->palNumEntries : 256;
    for (int i = 0; i < n; ++i) {
      const PALETTEENTRY& e = palette->palPalEntry[i];
      // The palette flags byte becomes the reserved byte of the table entry.
      colours[i] = {e.peBlue, e.peGreen, e.peRed, e.peFlags};
    }
  }
  CreateDib(width, height, 8, colours);
}

int TmyBitmap8::SetColour(int index, uint8_t red, uint8_t green, uint8_t blue) {
  RGBQUAD q = {blue, green, red, 0};
  return SetColours(index, 1, &q);
}

int TmyBitmap8::SetColours(int first, int count, const RGBQUAD* entries) {
  if (!bitmap_ || first < 0 || first >= 256 || count <= 0) return 0;
  // The count is cut to the end of the table: first 250 with count 10 sets 6 entries.
  if (count > 256 - first) count = 256 - first;
  return int(SetDIBColorTable(GetDC(), UINT(first), UINT(count), entries));
}

int TmyBitmap8::SetPixel(int x, int y, uint32_t value) {
  uint8_t* p = PixelAddress(x, y, 1);
  if (!p) return 0;
  *p = uint8_t(value);
  return 1;
}

uint32_t TmyBitmap8::GetPixel(int x, int y) {
  const uint8_t* p = PixelAddress(x, y, 1);
  return p ? *p : 0;
}

// ---- TmyBitmap24 -------------------------------------------------------------------------------

TmyBitmap24::TmyBitmap24(int width, int height) { CreateDib(width, height, 24, nullptr); }

int TmyBitmap24::SetPixel(int x, int y, uint32_t value) {
  uint8_t* p = PixelAddress(x, y, 3);
  if (!p) return 0;
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 16);
  return 1;
}

uint32_t TmyBitmap24::GetPixel(int x, int y) {
  const uint8_t* p = PixelAddress(x, y, 3);
  return p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 : 0;
}

// ---- TmyBitmap32 -------------------------------------------------------------------------------

TmyBitmap32::TmyBitmap32(int width, int height) { CreateDib(width, height, 32, nullptr); }

TmyBitmap32* TmyBitmap32::FromHandle(HBITMAP handle) {
  BITMAP bm = {};
  if (!GetObject(handle, sizeof(bm), &bm)) return nullptr;
  HDC temp = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(temp, handle);
  auto* copy = new TmyBitmap32(bm.bmWidth, bm.bmHeight);
  // A failed copy is still returned, not created, and the caller owns it either way.
  if (copy->IsCreated()) BitBlt(copy->GetDC(), 0, 0, bm.bmWidth, bm.bmHeight, temp, 0, 0, SRCCOPY);
  SelectObject(temp, old);
  DeleteDC(temp);
  return copy;
}

BOOL TmyBitmap32::AlphaBlendPerPixel(HDC target, uint8_t alpha, const RECT* targetRect,
                                     const RECT* source) {
  RECT t = RectOrAll(targetRect, width_, height_), s = RectOrAll(source, width_, height_);
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
  return ::AlphaBlend(target, t.left, t.top, t.right - t.left, t.bottom - t.top, GetDC(), s.left,
                      s.top, s.right - s.left, s.bottom - s.top, blend);
}

int TmyBitmap32::SetPixel(int x, int y, uint32_t value) {
  uint8_t* p = PixelAddress(x, y, 4);
  if (!p) return 0;
  // The word is stored in memory order, so on little-endian Windows the bytes are blue, green,
  // red, alpha.
  memcpy(p, &value, 4);
  return 1;
}

uint32_t TmyBitmap32::GetPixel(int x, int y) {
  const uint8_t* p = PixelAddress(x, y, 4);
  uint32_t value = 0;
  if (p) memcpy(&value, p, 4);
  return value;
}

void TmyBitmap32::FillRow(int x, int y, int count, uint32_t value) {
  const uint32_t pattern[4] = {value, value, value, value};
  FillRowPattern(x, y, count, pattern);
}

void TmyBitmap32::FillRowPattern(int x, int y, int count, const uint32_t pattern[4]) {
  const int start = x;
  // The unclipped start fixes the pattern phase. For x=-2, the first kept pixel at x=0 uses
  // pattern[(0+2)&3] = pattern[2].
  if (!bits_ || uint32_t(y) >= uint32_t(height_) || !ClipRun(&x, &count, width_)) return;
  auto* row = reinterpret_cast<uint32_t*>(ScanLine(y));
  for (int i = 0; i < count; ++i) row[x + i] = pattern[(int64_t(x) + i - start) & 3];
}

void TmyBitmap32::FillColumn(int x, int y, int count, uint32_t value) {
  const uint32_t pattern[4] = {value, value, value, value};
  FillColumnPattern(x, y, count, pattern);
}

void TmyBitmap32::FillColumnPattern(int x, int y, int count, const uint32_t pattern[4]) {
  if (!bits_ || uint32_t(x) >= uint32_t(width_) || count <= 0) return;
  // Pixel k lies on row y - k; clip k to the rows that exist.
  int first = y - (height_ - 1) > 0 ? y - (height_ - 1) : 0;  // rows below the bitmap
  int last = count - 1 < y ? count - 1 : y;                    // rows above it
  for (int k = first; k <= last; ++k)
    reinterpret_cast<uint32_t*>(ScanLine(y - k))[x] = pattern[k & 3];
}

// ---- TmyBitmapDD -------------------------------------------------------------------------------

TmyBitmapDD::TmyBitmapDD(int width, int height) {
  width_ = width;
  height_ = height;
  // stride_ is the width here, but bits_ stays null, so PixelAddress and ScanLine return null.
  stride_ = width;
  HDC screen = ::GetDC(nullptr);
  bitmap_ = CreateCompatibleBitmap(screen, width, height);
  if (!bitmap_)
    Trace(this, 0, "BitmapDD [%dx%d] not created, err=%d", width, height, int(GetLastError()));
  dc_ = CreateCompatibleDC(screen);
  if (dc_) previous_ = SelectObject(dc_, bitmap_);
  ::ReleaseDC(nullptr, screen);
}

TmyBitmapDD* TmyBitmapDD::FromHandle(HBITMAP handle) {
  BITMAP bm = {};
  if (!GetObject(handle, sizeof(bm), &bm)) return nullptr;
  auto* copy = new TmyBitmapDD(bm.bmWidth, bm.bmHeight);
  HDC temp = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(temp, handle);
  if (copy->IsCreated()) BitBlt(copy->GetDC(), 0, 0, bm.bmWidth, bm.bmHeight, temp, 0, 0, SRCCOPY);
  SelectObject(temp, old);
  DeleteDC(temp);
  return copy;
}

// ---- HalveBitmap -------------------------------------------------------------------------------

int HalveBitmap(TmyBitmap24* source, TmyBitmap24* target) {
  // Odd sizes drop the last column and row: 7 x 5 halves to 3 x 2.
  const int w = source->GetWidth() / 2, h = source->GetHeight() / 2;
  if (target->GetWidth() < w || target->GetHeight() < h) return 0;
  if (!source->GetBits() || !target->GetBits()) return 0;
  // Row i reads rows 2i and 2i + 1 and pixel j reads pixels 2j and 2j + 1, all at or after what
  // has been written, so the target may be the source.
  for (int i = 0; i < h; ++i) {
    const uint8_t* a = source->ScanLine(2 * i);
    const uint8_t* b = source->ScanLine(2 * i + 1);
    uint8_t* out = target->ScanLine(i);
    for (int j = 0; j < w; ++j)
      for (int c = 0; c < 3; ++c) {
        const int k = 6 * j + c;
        // k is a byte of pixel 2j and k + 3 the same byte of pixel 2j + 1. The shift truncates the
        // mean: 10, 11, 12 and 13 sum to 46, and 46 >> 2 = 11.
        out[3 * j + c] = uint8_t((a[k] + a[k + 3] + b[k] + b[k + 3]) >> 2);
      }
  }
  return 1;
}
