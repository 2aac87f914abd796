// Writes 32-bit pixels, top row first, as a BMP file that image viewers open.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

inline void WriteBmp32(const std::string& path, int width, int height, const void* bits) {
  BITMAPFILEHEADER file = {};
  BITMAPINFOHEADER info = {};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + DWORD(4 * width * height);
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = -height;
  info.biPlanes = 1;
  info.biBitCount = 32;
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(&file, sizeof file, 1, f);
    fwrite(&info, sizeof info, 1, f);
    fwrite(bits, 4, size_t(width) * size_t(height), f);
    fclose(f);
  }
}
