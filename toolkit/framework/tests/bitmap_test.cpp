// Bitmaps: memory layout, pixel access, the blits and colour operations, checked through the
// pixels that land in a 32-bit DIB.
#include "framework/myBitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../../tests/test_support.h"
#include "draw_support.h"

namespace {

// Canvas pixel in DIB order (0x00RRGGBB), the alpha byte masked.
uint32_t Rgb(TmyBitmap32& b, int x, int y) { return b.GetPixel(x, y) & 0xFFFFFF; }

TEST(Bitmap, LayoutAndRows) {
  struct Case {
    int bits, width, stride;
  } cases[] = {{8, 5, 8}, {8, 8, 8}, {24, 5, 16}, {24, 4, 12}, {32, 5, 20}, {32, 10, 40}};
  for (const auto& c : cases) {
    std::unique_ptr<TmyBitmapBase> b;
    if (c.bits == 8) b.reset(new TmyBitmap8(c.width, 4, nullptr));
    if (c.bits == 24) b.reset(new TmyBitmap24(c.width, 4));
    if (c.bits == 32) b.reset(new TmyBitmap32(c.width, 4));
    ASSERT_TRUE(b->IsCreated()) << c.bits;
    EXPECT_EQ(b->GetStride(), c.stride) << c.bits << "-bit, width " << c.width;
    // Bottom-up rows: the top row is the last one in memory.
    EXPECT_EQ(b->ScanLine(0), b->GetBits() + 3 * c.stride);
    EXPECT_EQ(b->ScanLine(3), b->GetBits());
    EXPECT_EQ(b->ScanLine(4), nullptr);
    EXPECT_EQ(b->ScanLine(-1), nullptr);
    std::vector<uint8_t> zero(size_t(c.stride) * 4, 0);
    EXPECT_EQ(memcmp(b->GetBits(), zero.data(), zero.size()), 0) << "zero-filled";
    DIBSECTION ds;
    ASSERT_EQ(GetObject(b->GetBitmap(), sizeof ds, &ds), int(sizeof ds));
    EXPECT_EQ(ds.dsBm.bmWidthBytes, c.stride);
    EXPECT_GT(ds.dsBmih.biHeight, 0);
  }
  TmyBitmap32 none(0, 4);  // cannot be created: every accessor answers 0
  EXPECT_FALSE(none.IsCreated());
  EXPECT_EQ(none.ScanLine(0), nullptr);
  EXPECT_EQ(none.SetPixel(0, 0, 1), 0);
  EXPECT_EQ(none.GetPixel(0, 0), 0u);
  none.FillRow(0, 0, 4, 1);
}

TEST(Bitmap, PixelAccessRefusesEveryPositionOutside) {
  TmyBitmap8 b8(3, 2, nullptr);
  TmyBitmap24 b24(3, 2);
  TmyBitmap32 b32(3, 2);
  EXPECT_EQ(b8.SetPixel(2, 1, 0x1FF), 1);
  EXPECT_EQ(b8.GetPixel(2, 1), 0xFFu);
  EXPECT_EQ(b8.ScanLine(1)[2], 0xFF);
  EXPECT_EQ(b24.SetPixel(1, 0, 0xAA112233), 1);
  EXPECT_EQ(b24.ScanLine(0)[3], 0x33);  // memory order: low byte first
  EXPECT_EQ(b24.ScanLine(0)[5], 0x11);
  EXPECT_EQ(b24.GetPixel(1, 0), 0x112233u);
  EXPECT_EQ(b32.SetPixel(0, 1, 0xAABBCCDD), 1);
  EXPECT_EQ(b32.GetPixel(0, 1), 0xAABBCCDDu);

  const std::vector<uint8_t> before8(b8.GetBits(), b8.GetBits() + 8);
  const std::vector<uint8_t> before24(b24.GetBits(), b24.GetBits() + 24);
  const std::vector<uint8_t> before32(b32.GetBits(), b32.GetBits() + 24);
  const int outside[][2] = {{3, 0}, {0, 2}, {-1, 0}, {0, -1}, {0x7FFFFFFF, 0}, {-2147483647 - 1, 1}};
  for (const auto& p : outside) {
    EXPECT_EQ(b8.SetPixel(p[0], p[1], 7), 0);
    EXPECT_EQ(b24.SetPixel(p[0], p[1], 7), 0);
    EXPECT_EQ(b32.SetPixel(p[0], p[1], 7), 0);
    EXPECT_EQ(b8.GetPixel(p[0], p[1]), 0u);
    EXPECT_EQ(b24.GetPixel(p[0], p[1]), 0u);
    EXPECT_EQ(b32.GetPixel(p[0], p[1]), 0u);
  }
  EXPECT_EQ(std::vector<uint8_t>(b8.GetBits(), b8.GetBits() + 8), before8);
  EXPECT_EQ(std::vector<uint8_t>(b24.GetBits(), b24.GetBits() + 24), before24);
  EXPECT_EQ(std::vector<uint8_t>(b32.GetBits(), b32.GetBits() + 24), before32);
}

TEST(Bitmap, FillsStayInsideTheBitmap) {
  const uint32_t pattern[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    std::function<void(TmyBitmap32&)> fill;
    std::vector<uint32_t> expected;  // 4 x 3, rows top to bottom
  } cases[] = {
      {"row", [](TmyBitmap32& b) { b.FillRow(1, 1, 2, 9); }, {0, 0, 0, 0, 0, 9, 9, 0, 0, 0, 0, 0}},
      {"row pattern from the left of the bitmap",
       [&](TmyBitmap32& b) { b.FillRowPattern(-2, 0, 9, pattern); },
       {3, 4, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"row past the end", [](TmyBitmap32& b) { b.FillRow(2, 2, 100, 5); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5}},
      {"row outside", [](TmyBitmap32& b) { b.FillRow(0, 3, 4, 5); b.FillRow(4, 0, 4, 5); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // A column grows towards the top.
      {"column upwards", [](TmyBitmap32& b) { b.FillColumn(3, 2, 2, 7); },
       {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 7}},
      {"column pattern from below the bitmap",
       [&](TmyBitmap32& b) { b.FillColumnPattern(0, 4, 100, pattern); },
       {1, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0}},
      {"column outside", [](TmyBitmap32& b) { b.FillColumn(4, 2, 3, 7); b.FillColumn(0, -1, 3, 7); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    TmyBitmap32 b(4, 3);
    c.fill(b);
    std::vector<uint32_t> got;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) got.push_back(b.GetPixel(x, y));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(Bitmap, PaletteIsReadOnlyAsFarAsItGoes) {
  // A palette that holds two entries, followed by memory that is no part of it.
  std::vector<uint8_t> block(sizeof(LOGPALETTE) + 8 * sizeof(PALETTEENTRY), 0xEE);
  auto* palette = reinterpret_cast<LOGPALETTE*>(block.data());
  palette->palVersion = 0x300;
  palette->palNumEntries = 2;
  palette->palPalEntry[0] = {10, 20, 30, 0};
  palette->palPalEntry[1] = {200, 100, 50, 0};
  TmyBitmap8 b(4, 1, palette);
  RGBQUAD table[4];
  ASSERT_EQ(GetDIBColorTable(b.GetDC(), 0, 4, table), 4u);
  EXPECT_EQ(table[0].rgbRed, 10);
  EXPECT_EQ(table[1].rgbBlue, 50);
  EXPECT_EQ(table[2].rgbRed, 2);  // past the palette: the grey ramp
  EXPECT_EQ(table[3].rgbGreen, 3);

  // Drawn: each index shows its table colour; SetColour changes one entry.
  for (int x = 0; x < 4; ++x) b.SetPixel(x, 0, uint32_t(x));
  EXPECT_EQ(b.SetColour(3, 0x12, 0x34, 0x56), 1);
  EXPECT_EQ(b.SetColour(256, 1, 2, 3), 0);
  TmyBitmap32 canvas(4, 1);
  ASSERT_TRUE(b.Blit(canvas.GetDC(), 0, 0, nullptr, SRCCOPY));
  GdiFlush();
  EXPECT_EQ(Rgb(canvas, 0, 0), 0x0A141Eu);
  EXPECT_EQ(Rgb(canvas, 1, 0), 0xC86432u);
  EXPECT_EQ(Rgb(canvas, 2, 0), 0x020202u);
  EXPECT_EQ(Rgb(canvas, 3, 0), 0x123456u);

  // Without a palette: the grey ramp.
  TmyBitmap8 grey(1, 1, nullptr);
  BITMAPINFO* info = grey.CreateBitmapInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->bmiHeader.biBitCount, 8);
  EXPECT_EQ(info->bmiColors[200].rgbGreen, 200);
  free(info);
}

// A 4 x 3 32-bit picture with a different colour in every pixel.
std::unique_ptr<TmyBitmap32> Numbered() {
  auto b = std::make_unique<TmyBitmap32>(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) b->SetPixel(x, y, uint32_t(0x101010 * (y * 4 + x + 1)));
  return b;
}
uint32_t NumberedAt(int x, int y) { return uint32_t(0x101010 * (y * 4 + x + 1)); }

TEST(Bitmap, BlitAndStretch) {
  auto source = Numbered();
  TmyBitmap32 canvas(10, 8);
  ASSERT_TRUE(source->Blit(canvas.GetDC(), 1, 2, nullptr, SRCCOPY));
  RECT part = {2, 1, 4, 3};
  ASSERT_TRUE(source->Blit(canvas.GetDC(), 6, 0, &part, SRCCOPY));
  GdiFlush();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) {
      uint32_t want = 0;
      if (x >= 1 && x < 5 && y >= 2 && y < 5) want = NumberedAt(x - 1, y - 2);
      if (x >= 6 && x < 8 && y < 2) want = NumberedAt(x - 6 + 2, y + 1);
      ASSERT_EQ(Rgb(canvas, x, y), want) << x << "," << y;
    }

  TmyBitmap32 big(8, 6);
  SetStretchBltMode(big.GetDC(), COLORONCOLOR);
  RECT target = {0, 0, 8, 6};
  ASSERT_TRUE(source->StretchBlit(big.GetDC(), &target, nullptr, SRCCOPY));
  GdiFlush();
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(Rgb(big, x, y), NumberedAt(x / 2, y / 2)) << x << "," << y;
}

TEST(Bitmap, TransparentBlitSkipsTheKeyColour) {
  auto source = Numbered();
  source->SetPixel(1, 1, 0x00FF00);  // key colour (COLORREF 0x00FF00 is green as well)
  TmyBitmap32 canvas(10, 9);
  FillCanvas(canvas, 0x0000FF);
  ASSERT_TRUE(source->TransparentBlit(canvas.GetDC(), 0, 0, 0x00FF00, 0, 0));  // own size
  ASSERT_TRUE(source->TransparentBlit(canvas.GetDC(), 2, 3, 0x00FF00, 8, 6));  // doubled
  GdiFlush();
  EXPECT_EQ(Rgb(canvas, 1, 1), 0xFF0000u);  // the background (red) shows through
  EXPECT_EQ(Rgb(canvas, 0, 1), NumberedAt(0, 1));
  EXPECT_EQ(Rgb(canvas, 1, 0), NumberedAt(1, 0));
  // Doubled copy at (2, 3): the key pixel covers (4..5, 5..6).
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool key = x / 2 == 1 && y / 2 == 1;
      ASSERT_EQ(Rgb(canvas, 2 + x, 3 + y), key ? 0xFF0000u : NumberedAt(x / 2, y / 2)) << x << "," << y;
    }
}

TEST(Bitmap, AlphaBlends) {
  TmyBitmap32 white(2, 1);
  white.FillRow(0, 0, 2, 0xFFFFFFFF);
  TmyBitmap32 canvas(2, 1);
  ASSERT_TRUE(white.AlphaBlend(canvas.GetDC(), 128, nullptr, nullptr));
  GdiFlush();
  const uint32_t half = Rgb(canvas, 0, 0) & 0xFF;
  EXPECT_NEAR(double(half), 128.0, 1.0);

  // Per pixel: premultiplied source; alpha 0 leaves the target, alpha 255 replaces it.
  TmyBitmap32 mixed(2, 1);
  mixed.SetPixel(0, 0, 0x00000000);
  mixed.SetPixel(1, 0, 0xFF336699);
  TmyBitmap32 target(2, 1);
  FillCanvas(target, 0x102030);
  ASSERT_TRUE(mixed.AlphaBlendPerPixel(target.GetDC(), 255, nullptr, nullptr));
  GdiFlush();
  EXPECT_EQ(Rgb(target, 0, 0), 0x302010u);
  EXPECT_EQ(Rgb(target, 1, 0), 0x336699u);
}

TEST(Bitmap, ColorizeTintsAndMarksTheBackground) {
  // Corner (background) colour, white, black and mid grey, as COLORREFs.
  TmyBitmap32 source(4, 1);
  const COLORREF pixels[4] = {0x00FF00, 0xFFFFFF, 0x000000, 0x808080};
  for (int x = 0; x < 4; ++x) source.SetPixel(x, 0, SwapRedBlue(pixels[x]));
  source.SetPixel(0, 0, SwapRedBlue(0x00FF00));
  const COLORREF base = 0x204080;
  // White: each channel moves 255/256 of the way up; black down to 1; grey (amount 1) keeps the
  // base colour.
  const COLORREF expected[4] = {0, 0xFEFEFE, 0x010101, 0x204080};
  TmyBitmap32 tinted(5, 2);
  ASSERT_EQ(tinted.Colorize(&source, base, true), 1);
  GdiFlush();
  for (int x = 0; x < 4; ++x) EXPECT_EQ(CanvasPixel(tinted, x, 0), expected[x]) << x;

  // Without the background flag the corner is tinted too; a pure black result becomes 0x010101.
  TmyBitmap32 all(4, 1);
  all.Colorize(&source, 0x000000, false);
  GdiFlush();
  for (int x = 0; x < 4; ++x) EXPECT_NE(CanvasPixel(all, x, 0), 0u) << x;
  EXPECT_EQ(CanvasPixel(all, 2, 0), 0x010101u);

  // The same from a 24-bit source into a back buffer (read and written through GDI there).
  TmyBitmap24 source24(4, 1);
  for (int x = 0; x < 4; ++x) source24.SetPixel(x, 0, SwapRedBlue(pixels[x]));
  TmyBitmapDD buffer(4, 1);
  ASSERT_EQ(buffer.Colorize(&source24, base, true), 1);
  TmyBitmap32 shown(4, 1);
  buffer.Blit(shown.GetDC(), 0, 0, nullptr, SRCCOPY);
  GdiFlush();
  for (int x = 0; x < 4; ++x) EXPECT_EQ(CanvasPixel(shown, x, 0), expected[x]) << x;

  // A smaller target takes only what it covers.
  TmyBitmap32 small(2, 1);
  small.Colorize(&source, base, true);
  GdiFlush();
  EXPECT_EQ(CanvasPixel(small, 1, 0), 0xFEFEFEu);
}

TEST(Bitmap, CopiesFromHandlesAndTheBackBuffer) {
  auto source = Numbered();
  source->ReleaseDC();  // a bitmap selected into a DC cannot be selected into another
  std::unique_ptr<TmyBitmap32> copy(TmyBitmap32::FromHandle(source->GetBitmap()));
  ASSERT_TRUE(copy && copy->IsCreated());
  std::unique_ptr<TmyBitmapDD> dd(TmyBitmapDD::FromHandle(source->GetBitmap()));
  ASSERT_TRUE(dd && dd->IsCreated());
  EXPECT_EQ(dd->GetStride(), 4);
  EXPECT_EQ(dd->ScanLine(0), nullptr);
  TmyBitmap32 canvas(4, 3);
  ASSERT_TRUE(dd->Blit(canvas.GetDC(), 0, 0, nullptr, SRCCOPY));
  GdiFlush();
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(copy->GetPixel(x, y) & 0xFFFFFF, NumberedAt(x, y));
      EXPECT_EQ(Rgb(canvas, x, y), NumberedAt(x, y));  // exact at 24-bit screen depth
    }
  // After ReleaseDC the bitmap can be selected elsewhere, and GetDC brings the DC back.
  copy->ReleaseDC();
  HDC other = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(other, copy->GetBitmap());
  EXPECT_NE(old, nullptr);
  SelectObject(other, old);
  DeleteDC(other);
  EXPECT_NE(copy->GetDC(), nullptr);
}

TEST(Bitmap, BackBufferFailureIsTraced) {
  DebugCapture capture;
  TmyBitmapDD huge(200000, 200000);
  EXPECT_FALSE(huge.IsCreated());
  EXPECT_TRUE(capture.Contains("BitmapDD [200000x200000] not created, err="));
}

TEST(Bitmap, HalveAveragesBlocks) {
  TmyBitmap24 source(5, 4);  // odd width: the last column is left out
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) source.SetPixel(x, y, uint32_t(0x010204 * (y * 5 + x)));
  TmyBitmap24 small(1, 2);
  EXPECT_EQ(HalveBitmap(&source, &small), 0);
  TmyBitmap24 half(2, 2);
  ASSERT_EQ(HalveBitmap(&source, &half), 1);
  // Block (0,0): values 0, 1, 5, 6 -> channel sums 12 x (1, 2, 4) >> 2 = 3 x (1, 2, 4).
  EXPECT_EQ(half.GetPixel(0, 0), 0x03060Cu);
  EXPECT_EQ(half.GetPixel(1, 1), uint32_t(0x010204 * ((12 + 13 + 17 + 18) / 4)));
  ASSERT_EQ(HalveBitmap(&source, &source), 1);  // in place
  EXPECT_EQ(source.GetPixel(1, 1), half.GetPixel(1, 1));
  EXPECT_EQ(source.GetPixel(1, 0), half.GetPixel(1, 0));
}

}  // namespace
