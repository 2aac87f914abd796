#include "core/wav_header.h"

#include <cstring>

#include "core/byte_order.h"
#include "core/sample_format.h"

namespace olkwave {

namespace {

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, as stored in a file.
const uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
const uint8_t kSubtypeFloat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

bool IsExtensible(TOlkWaveFormat format) { return FormatType(format) != 1 && FormatBits(format) > 16; }

}  // namespace

void PackWaveFormat(TOlkWaveFormat format, uint8_t* out) {
  const bool isFloat = FormatType(format) == 1;
  const uint32_t bits = FormatBits(format), channels = FormatChannels(format);
  const uint32_t rate = FormatRate(format), align = FormatFrameBytes(format);
  const bool extensible = IsExtensible(format);
  Store16(out + 0, extensible ? 0xFFFE : isFloat ? 3 : 1);
  Store16(out + 2, channels);
  Store32(out + 4, rate);
  Store32(out + 8, align * rate);
  Store16(out + 12, align);
  Store16(out + 14, bits);
  if (extensible) {
    Store16(out + 16, 22);
    Store16(out + 18, bits);
    Store32(out + 20, 0);
    memcpy(out + 24, kSubtypePcm, 16);
  }
}

bool ParseExtensibleFormat(const uint8_t* in, uint32_t bits, bool* isFloat) {
  if (Load16(in + 16) != 22 || Load32(in + 20) != 0 || Load16(in + 18) != bits) return false;
  if (memcmp(in + 24, kSubtypePcm, 16) == 0) *isFloat = false;
  else if (memcmp(in + 24, kSubtypeFloat, 16) == 0) *isFloat = true;
  else return false;
  return true;
}

size_t BuildWavHeader(TOlkWaveFormat format, uint8_t out[kWavHeaderMax]) {
  const bool extensible = IsExtensible(format);
  const size_t size = extensible ? 68 : 44;
  memset(out, 0, kWavHeaderMax);
  memcpy(out, "RIFF", 4);
  Store32(out + 4, uint32_t(size - 8));
  memcpy(out + 8, "WAVEfmt ", 8);
  Store32(out + 16, extensible ? 40 : 16);
  PackWaveFormat(format, out + 20);
  memcpy(out + size - 8, "data", 4);
  Store32(out + size - 4, 0);
  return size;
}

uint32_t WavDataSize(uint64_t fileSize, size_t headerSize) {
  const uint64_t data = fileSize > headerSize ? fileSize - headerSize : 0;
  const uint64_t most = 0xFFFFFFFFull - (headerSize - 8);
  return uint32_t(data < most ? data : most);
}

void CompleteWavHeader(uint8_t* header, size_t headerSize, uint64_t fileSize) {
  const uint32_t data = WavDataSize(fileSize, headerSize);
  Store32(header + headerSize - 4, data);
  Store32(header + 4, uint32_t(data + headerSize - 8));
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
  const uint32_t fmtSize = Load32(head + 16);
  const uint32_t tag = Load16(head + 20), channels = Load16(head + 22);
  const uint32_t rate = Load32(head + 24), align = Load16(head + 32), bits = Load16(head + 34);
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
    if (!ParseExtensibleFormat(head + 20, bits, &isFloat)) return kErrBadFormat;
  }
  // A float file must hold 32-bit samples; anything else is not meaningful to read as float.
  if (isFloat && bits != 32) return kErrNotSupported;
  if (align != channels * bits / 8) return kErrBadFormat;

  const uint32_t dataOffset = fmtSize + 28;
  if (size_t(dataOffset) > headBytes || memcmp(head + 20 + fmtSize, "data", 4) != 0)
    return kErrBadFormat;
  if (fileSize < dataOffset) return kErrBadFormat;
  const uint64_t available = fileSize - dataOffset;
  const uint32_t declared = Load32(head + 24 + fmtSize);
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
