#include "core/wav_header.h"

#include <cstring>

#include "core/sample_format.h"

namespace olkwave {

namespace {

void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, v); Put16(p + 2, v >> 16); }
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, as stored in a file.
const uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t kSubtypeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

size_t BuildWavHeader(TOlkWaveFormat format, uint8_t out[kWavHeaderMax]) {
  const bool isFloat = FormatType(format) == 1;
  const uint32_t bits = FormatBits(format), channels = FormatChannels(format);
  const uint32_t rate = FormatRate(format), align = FormatFrameBytes(format);
  const bool extensible = !isFloat && bits > 16;
  const size_t size = extensible ? 68 : 44;
  memset(out, 0, kWavHeaderMax);
  memcpy(out, "RIFF", 4);
  Put32(out + 4, uint32_t(size - 8));
  memcpy(out + 8, "WAVEfmt ", 8);
  Put32(out + 16, extensible ? 40 : 16);
  Put16(out + 20, extensible ? 0xFFFE : isFloat ? 3 : 1);
  Put16(out + 22, channels);
  Put32(out + 24, rate);
  Put32(out + 28, align * rate);
  Put16(out + 32, align);
  Put16(out + 34, bits);
  if (extensible) {
    Put16(out + 36, 22);
    Put16(out + 38, bits);
    Put32(out + 40, 0);
    memcpy(out + 44, kSubtypePcm, 16);
  }
  memcpy(out + size - 8, "data", 4);
  Put32(out + size - 4, 0);
  return size;
}

uint32_t WavDataSize(uint64_t fileSize, size_t headerSize) {
  const uint64_t data = fileSize > headerSize ? fileSize - headerSize : 0;
  const uint64_t most = 0xFFFFFFFFull - (headerSize - 8);
  return uint32_t(data < most ? data : most);
}

void CompleteWavHeader(uint8_t* header, size_t headerSize, uint64_t fileSize) {
  const uint32_t data = WavDataSize(fileSize, headerSize);
  Put32(header + headerSize - 4, data);
  Put32(header + 4, uint32_t(data + headerSize - 8));
}

bool WavHeaderMatches(const uint8_t* file, size_t fileBytes, const uint8_t* tmpl, size_t headerSize) {
  const size_t compared = headerSize - 8;  // everything before "data"
  if (fileBytes < headerSize) return false;
  return memcmp(file, tmpl, 4) == 0 && memcmp(file + 8, tmpl + 8, compared - 8) == 0;
}

uint32_t ParseWavHeader(const uint8_t* head, size_t headBytes, uint64_t fileSize, WavFileInfo* out) {
  if (headBytes > fileSize) headBytes = size_t(fileSize);
  if (headBytes < 44 || fileSize <= 44) return kErrBadFormat;
  if (memcmp(head, "RIFF", 4) || memcmp(head + 8, "WAVE", 4) || memcmp(head + 12, "fmt ", 4))
    return kErrBadFormat;
  const uint32_t fmtSize = Get32(head + 16);
  const uint32_t tag = Get16(head + 20), channels = Get16(head + 22);
  const uint32_t rate = Get32(head + 24), align = Get16(head + 32), bits = Get16(head + 34);
  // The fmt size comes from the file: only the sizes of the plain and extensible forms are
  // taken, so the data chunk is always looked for inside the bytes at hand.
  if (tag == 0xFFFE ? fmtSize != 40 : (fmtSize != 16 && fmtSize != 18)) {
    return (tag == 1 || tag == 3 || tag == 0xFFFE) ? kErrBadFormat : kErrNotSupported;
  }
  if (tag != 1 && tag != 3 && tag != 0xFFFE) return kErrNotSupported;
  if (bits != 16 && bits != 24 && bits != 32) return kErrNotSupported;
  if (rate == 0 || rate > 0x3FFFFFFF) return kErrNotSupported;
  if (channels != 1 && channels != 2) return kErrNotSupported;
  bool isFloat = tag == 3;
  if (tag == 0xFFFE) {
    if (headBytes < size_t(fmtSize) + 28) return kErrBadFormat;  // the sub-type lies past the bytes at hand
    if (Get16(head + 36) != 22 || Get32(head + 40) != 0 || Get16(head + 38) != bits)
      return kErrBadFormat;
    if (memcmp(head + 44, kSubtypePcm, 16) == 0) isFloat = false;
    else if (memcmp(head + 44, kSubtypeFloat, 16) == 0) isFloat = true;
    else return kErrBadFormat;
  }
  // A float file must hold 32-bit samples; anything else is not meaningful to read as float.
  if (isFloat && bits != 32) return kErrNotSupported;
  if (align != channels * bits / 8) return kErrBadFormat;

  const uint32_t dataOffset = fmtSize + 28;
  if (size_t(dataOffset) > headBytes || memcmp(head + 20 + fmtSize, "data", 4) != 0)
    return kErrBadFormat;
  if (fileSize < dataOffset) return kErrBadFormat;
  const uint64_t available = fileSize - dataOffset;
  const uint32_t declared = Get32(head + 24 + fmtSize);
  const uint32_t saturated = uint32_t(0xFFFFFFFFull - (dataOffset - 8));
  uint64_t dataBytes;
  if (declared == 0) {
    dataBytes = available;  // never completed: the recording runs to the end of the file
  } else if (declared >= saturated && available >= declared) {
    dataBytes = available;  // over 4 GB: the size fields are saturated
  } else if (declared <= available) {
    dataBytes = declared;  // whatever follows the data chunk is not samples
  } else {
    // Cut short (a crash or a copy): read the whole frames present, if there is one.
    if (available < align) return kErrBadFormat;
    dataBytes = available;
  }

  out->format = MakeFormat(isFloat, channels, bits, rate);
  out->dataOffset = dataOffset;
  out->frames = dataBytes / align;
  out->dataBytes = out->frames * align;
  return kErrSuccess;
}

}  // namespace olkwave
