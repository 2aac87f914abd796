// Pixel checks for the drawing tests: a 32-bit DIB canvas read back exactly, compared with an
// expected picture, and both written as BMP files when they differ.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "framework/myBitmap.h"
#include "framework/myColour.h"

// Expected picture: COLORREF per pixel.
struct Picture {
  Picture(int w, int h, COLORREF fill) : width(w), height(h), pixels(size_t(w) * size_t(h), fill) {}
  COLORREF& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  COLORREF at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  int width, height;
  std::vector<COLORREF> pixels;
};

// The canvas pixel as a COLORREF (the DIB stores blue, green, red, unused).
inline COLORREF CanvasPixel(TmyBitmap32& canvas, int x, int y) {
  return SwapRedBlue(canvas.GetPixel(x, y));
}

inline Picture ReadCanvas(TmyBitmap32& canvas) {
  GdiFlush();
  Picture p(canvas.GetWidth(), canvas.GetHeight(), 0);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) p.at(x, y) = CanvasPixel(canvas, x, y);
  return p;
}

inline void FillCanvas(TmyBitmap32& canvas, COLORREF colour) {
  for (int y = 0; y < canvas.GetHeight(); ++y) canvas.FillRow(0, y, canvas.GetWidth(), SwapRedBlue(colour));
}

// Writes the picture as a 24-bit BMP.
inline void WriteBmp(const Picture& p, const std::string& path) {
  const int stride = (3 * p.width + 3) & ~3;
  BITMAPFILEHEADER file = {};
  BITMAPINFOHEADER info = {};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + DWORD(stride * p.height);
  info.biSize = sizeof info;
  info.biWidth = p.width;
  info.biHeight = p.height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(&file, sizeof file, 1, f);
  fwrite(&info, sizeof info, 1, f);
  std::vector<uint8_t> row(size_t(stride), 0);
  for (int y = p.height - 1; y >= 0; --y) {
    for (int x = 0; x < p.width; ++x) {
      COLORREF c = p.at(x, y);
      row[size_t(3 * x)] = uint8_t(BlueOf(c));
      row[size_t(3 * x + 1)] = uint8_t(GreenOf(c));
      row[size_t(3 * x + 2)] = uint8_t(RedOf(c));
    }
    fwrite(row.data(), row.size(), 1, f);
  }
  fclose(f);
}

inline std::string SafeName(std::string name) {
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Compares and, on a difference, reports the first pixels that differ and writes
// <name>-actual.bmp and <name>-expected.bmp into the working directory.
inline ::testing::AssertionResult SamePicture(const Picture& actual, const Picture& expected,
                                              const std::string& name) {
  int differ = 0;
  std::string report;
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x)
      if (actual.at(x, y) != expected.at(x, y) && ++differ <= 6) {
        char line[96];
        snprintf(line, sizeof line, " (%d,%d) got %06lX want %06lX", x, y,
                 (unsigned long)actual.at(x, y), (unsigned long)expected.at(x, y));
        report += line;
      }
  if (!differ) return ::testing::AssertionSuccess();
  WriteBmp(actual, SafeName(name) + "-actual.bmp");
  WriteBmp(expected, SafeName(name) + "-expected.bmp");
  return ::testing::AssertionFailure() << name << ": " << differ << " pixels differ:" << report;
}
