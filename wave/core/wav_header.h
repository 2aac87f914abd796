// RIFF/WAVE header packing and parsing. No Win32 here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "olkwave/olkwave_types.h"

namespace olkwave {

constexpr size_t kWavHeaderMax = 68;

// The wave format description (WAVEFORMATEX, or WAVE_FORMAT_EXTENSIBLE for 24- and 32-bit
// integer samples) of a file format, from its format tag on: 16 or 40 bytes.
void PackWaveFormat(TOlkWaveFormat format, uint8_t* out);
// The extension of a WAVE_FORMAT_EXTENSIBLE description (at its format tag) for samples of
// `bits`: false unless it is the plain one of an integer or float sub-type; *isFloat says which.
bool ParseExtensibleFormat(const uint8_t* in, uint32_t bits, bool* isFloat);

// Builds the header template for a file format: 44 bytes (16-bit integer, float) or the 68-byte
// WAVE_FORMAT_EXTENSIBLE form (24- and 32-bit integer). Returns its size.
size_t BuildWavHeader(TOlkWaveFormat format, uint8_t out[kWavHeaderMax]);

// Data size for a completed file, saturated so that the RIFF size never passes 0xFFFFFFFF.
uint32_t WavDataSize(uint64_t fileSize, size_t headerSize);
// Writes the data size and RIFF size of a completed file into a header.
void CompleteWavHeader(uint8_t* header, size_t headerSize, uint64_t fileSize);

// Compares an existing file's first bytes with a template, ignoring the RIFF size.
bool WavHeaderMatches(const uint8_t* file, size_t fileBytes, const uint8_t* tmpl, size_t headerSize);

struct WavFileInfo {
  TOlkWaveFormat format;
  uint32_t dataOffset;
  uint64_t dataBytes;
  uint64_t frames;
};

// Parses the first bytes of a file (head, at most 4096 of them) of fileSize bytes.
// Returns 0, kErrBadFormat (damaged or foreign layout) or kErrNotSupported (sample layout).
uint32_t ParseWavHeader(const uint8_t* head, size_t headBytes, uint64_t fileSize, WavFileInfo* out);

}  // namespace olkwave
