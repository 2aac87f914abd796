/*
 * Points Wine's audio at ALSA and lists the virtual card's ALSA device in the registry, then
 * locates the capture files through one path builder that reading, sizing and copying all share.
 * WithoutSilence strips the driver's zero runs from read samples, and ClosedWavDataBytes checks
 * that a WAV image's RIFF size and data chunk size both match its length.
 */
#include "sound_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

void UseCaptureSoundDevices() {
  HKEY key;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\Drivers", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    // The length 5 counts the terminating NUL of the four letters.
    RegSetValueExA(key, "Audio", 0, REG_SZ, reinterpret_cast<const BYTE*>("alsa"), 5);
    RegCloseKey(key);
  }
  // The explicit \0 plus the literal's own terminator give the double NUL that ends a REG_MULTI_SZ
  // list, and sizeof counts both.
  static const char devices[] = "Ostrevan Virtual Sound Card\0";
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\Drivers\\winealsa.drv", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    RegSetValueExA(key, "ALSAOutputDevices", 0, REG_MULTI_SZ,
                   reinterpret_cast<const BYTE*>(devices), sizeof(devices));
    RegCloseKey(key);
  }
}

std::string CapturePath(const char* name) {
  const char* dir = std::getenv("APP_CAPTURE_DIR");
  // With APP_CAPTURE_DIR unset, "sound_card.raw" becomes "Z:/tmp/sound_card.raw".
  return std::string("Z:") + (dir ? dir : "/tmp") + "/" + name;
}

std::vector<int16_t> ReadCapture(const char* name) {
  std::ifstream in(CapturePath(name), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  // A missing file reads as no bytes and gives no samples; an odd trailing byte is dropped, so 5
  // bytes give 2 samples.
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

size_t CaptureSamples(const char* name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // A missing file counts as 0 samples.
  if (!GetFileAttributesExA(CapturePath(name).c_str(), GetFileExInfoStandard, &data)) return 0;
  return size_t((uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow) / 2);
}

bool KeepCapture(const char* from, const char* to) {
  // FALSE lets the copy overwrite an earlier kept capture of the same name.
  return CopyFileA(CapturePath(from).c_str(), CapturePath(to).c_str(), FALSE) != 0;
}

std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& samples) {
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (size_t i = 0; i < samples.size();) {
    size_t j = i;
    while (j < samples.size() && samples[j] == 0) ++j;
    // A lone zero is kept as a real sample; longer runs vanish, so {5,0,7,0,0,0,9} becomes
    // {5,0,7,9}.
    if (j - i == 1) out.push_back(0);
    if (j > i) {
      i = j;
      continue;
    }
    out.push_back(samples[i++]);
  }
  return out;
}

int64_t ClosedWavDataBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  auto u32 = [&](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  // A missing file leaves bytes empty and fails here.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0 ||
      u32(4) != bytes.size() - 8)
    return -1;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t length = u32(at + 4);
    // The data chunk must end exactly at the file's end: with a 44-byte header, data found at 36
    // with length 1000 needs a 1044-byte file.
    if (std::memcmp(&bytes[at], "data", 4) == 0) return at + 8 + length == bytes.size() ? int64_t(length) : -1;
    // Odd-length chunks carry one pad byte, which length & 1 skips.
    at += 8 + length + (length & 1);
  }
  return -1;
}
