#include "framework/myBitmapSave.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/myStringList.h"
#include "framework/myBitmap.h"
#include "unused_support.h"

namespace {

template <class T>
T At(const std::vector<uint8_t>& b, size_t offset) {
  T v{};
  if (offset + sizeof v <= b.size()) memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

// Known pixels: every pixel a colour of its own position.
template <class B>
void Fill(B& bitmap) {
  for (int y = 0; y < bitmap.GetHeight(); ++y)
    for (int x = 0; x < bitmap.GetWidth(); ++x)
      bitmap.SetPixel(x, y, uint32_t(x * 40 + 7) | uint32_t(y * 60 + 3) << 8 | uint32_t(x * y * 9) << 16);
}

std::string Raw(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// The header fields read at their offsets in the file, for each DIB kind.
TEST(BitmapSave, BmpHeaderAndPixels) {
  struct Case { const char* name; int bits; int width, height; uint32_t offset, pixels; };
  const Case cases[] = {
      {"bmp24.bmp", 24, 10, 3, 1078, 96},  // (10 x 24 + 31) / 32 x 4 x 3
      {"bmp8.bmp", 8, 7, 5, 1078, 40},
      {"bmp32.bmp", 32, 5, 4, 1078, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmyBitmapBase* b = nullptr;
    std::vector<RGBQUAD> palette(256);
    if (c.bits == 24) {
      auto* b24 = new TmyBitmap24(c.width, c.height);
      Fill(*b24);
      b = b24;
    } else if (c.bits == 32) {
      auto* b32 = new TmyBitmap32(c.width, c.height);
      Fill(*b32);
      b = b32;
    } else {
      auto* b8 = new TmyBitmap8(c.width, c.height, nullptr);
      for (int i = 0; i < 256; ++i) palette[i] = {BYTE(255 - i), BYTE(i * 3), BYTE(i / 2), 0};
      b8->SetColours(0, 256, palette.data());
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) b8->SetPixel(x, y, uint32_t(x * 11 + y * 3));
      b = b8;
    }
    const std::string path = OutPath(c.name);
    ASSERT_EQ(b->SaveBmp(path.c_str()), 1);
    std::vector<uint8_t> f = ReadWhole(path);
    ASSERT_EQ(f.size(), c.offset + c.pixels);
    EXPECT_EQ(At<uint16_t>(f, 0), 0x4D42);
    EXPECT_EQ(At<uint32_t>(f, 2), f.size());
    EXPECT_EQ(At<uint32_t>(f, 6), 0u);
    EXPECT_EQ(At<uint32_t>(f, 10), c.offset);
    EXPECT_EQ(At<uint32_t>(f, 14), 40u);
    EXPECT_EQ(At<int32_t>(f, 18), c.width);
    EXPECT_EQ(At<int32_t>(f, 22), c.height);
    EXPECT_EQ(At<uint16_t>(f, 28), c.bits);
    EXPECT_EQ(At<uint32_t>(f, 30), uint32_t(BI_RGB));
    for (int i = 0; i < 256; ++i) {
      RGBQUAD want = c.bits == 8 ? palette[i] : RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
      ASSERT_EQ(At<uint32_t>(f, 54 + 4 * size_t(i)), *reinterpret_cast<uint32_t*>(&want)) << i;
    }
    if (c.bits > 8) {
      EXPECT_EQ(At<uint32_t>(f, 46), 256u);  // colours used
    }
    EXPECT_EQ(memcmp(f.data() + c.offset, b->GetBits(), c.pixels), 0);
    delete b;
  }
}

TEST(BitmapSave, BmpFailures) {
  TmyBitmap24 b(4, 4);
  EXPECT_EQ(b.SaveBmp(OutPath("no\\such\\folder\\x.bmp").c_str()), 0);
  EXPECT_EQ(b.SaveBmp("NUL"), 0);  // not a disk file
}

TEST(BitmapSave, FilterTextFromTheEncoderList) {
  TmyStringList types;
  for (const char* t : {"image/bmp", "image/jpeg", "image/GIF", "image/tiff", "image/png", "x-raw"})
    types.Add(t);
  char buffer[1025];
  uint32_t n = BuildImageFilter(types, buffer, sizeof buffer);
  const char want[] =
      "bmp files\0*.bmp\0jpeg files\0*.jpeg\0png files\0*.png\0x-raw files\0*.x-raw\0";
  EXPECT_EQ(std::string(buffer, n), std::string(want, sizeof want));

  // More encoders than fit: whole pairs only, still ended by the double zero.
  TmyStringList many;
  for (int i = 0; i < 100; ++i) many.Add(("image/" + std::string(20, char('a' + i % 26))).c_str());
  n = BuildImageFilter(many, buffer, sizeof buffer);
  ASSERT_LE(n, sizeof buffer);
  std::vector<std::string> texts;
  for (uint32_t i = 0; i + 1 < n; i += uint32_t(texts.back().size()) + 1) texts.emplace_back(buffer + i);
  EXPECT_EQ(buffer[n - 1], 0);
  ASSERT_EQ(texts.size() % 2, 0u);
  EXPECT_GT(texts.size(), 4u);
  EXPECT_EQ(texts.back(), "*." + std::string(20, texts.back()[2]));
  EXPECT_GT(n + 27 + 23, sizeof buffer);  // no room was left for one more pair
}

// The system's encoders through GDI+: the extension picks the first MIME type that contains it.
// The PNG and its expected pixels are left for the decoding check in Python.
TEST(BitmapSave, SavesThroughTheSystemEncoders) {
  TmyStringList types;
  ASSERT_EQ(ListImageEncoders(&types), 1);
  bool png = false;
  for (uint32_t i = 0; i < types.Count(); ++i) png |= *types.Item(i) == "image/png";
  ASSERT_TRUE(png);

  TmyBitmap24 b(13, 7);
  Fill(b);
  struct Case { const char* name; int result; std::string magic; };
  const Case cases[] = {
      {"enc.png", 1, "\x89PNG\r\n\x1a\n"},
      {"enc.jpeg", 1, "\xFF\xD8"},
      {"enc.gif", 1, "GIF8"},
      {"enc.tif", 1, "II*"},
      {"enc.bmp", 1, "BM"},
      {"enc.jpg", 0, ""},  // no MIME type contains "jpg": nothing is written
      {"enc.xyz", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmyString path = OutPath(c.name).c_str();
    DeleteFileA(path.CStr());
    EXPECT_EQ(b.SaveAs(nullptr, path, false), c.result);
    std::vector<uint8_t> f = ReadWhole(path.CStr());
    if (c.magic.empty()) {
      EXPECT_TRUE(f.empty());
    } else {
      EXPECT_EQ(Raw(f).substr(0, c.magic.size()), c.magic);
    }
  }
  // The pixels as the PNG must hold them: rows from the top, red, green, blue.
  std::vector<uint8_t> rgb;
  for (int y = 0; y < b.GetHeight(); ++y)
    for (int x = 0; x < b.GetWidth(); ++x) {
      uint32_t p = b.GetPixel(x, y);
      rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
  WriteWhole(OutPath("enc.png.rgb"), rgb);
  TmyString empty;
  EXPECT_EQ(b.SaveAs(nullptr, empty, false), -1);
}
