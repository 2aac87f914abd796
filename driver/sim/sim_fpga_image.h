// The test FPGA image format the simulated receivers check, as hardware checks a bitstream:
// a header naming the receiver family and the whole length, varied content, and a CRC-32
// (IEEE, reflected, as zlib computes it) of everything before the trailer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simfpga {

constexpr uint8_t kMagic[4] = {'V', 'F', 'P', 'G'};
constexpr uint8_t kFamilyUsb = 1;
constexpr uint8_t kFamilyPcie = 2;
constexpr size_t kHeaderSize = 12;  // magic, family, 3 reserved, u32 total length
constexpr size_t kTrailerSize = 4;  // u32 CRC-32 of the bytes before it
constexpr uint32_t kImageSize = 2632660;

inline uint32_t Crc32(const uint8_t *data, size_t length, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline uint32_t ReadU32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// True when the image is a whole, undamaged image of the family.
inline bool Accepts(const uint8_t *image, size_t length, uint8_t family)
{
    if (length < kHeaderSize + kTrailerSize) return false;
    for (int i = 0; i < 4; ++i)
        if (image[i] != kMagic[i]) return false;
    if (image[4] != family || ReadU32(image + 8) != length) return false;
    return Crc32(image, length - kTrailerSize) == ReadU32(image + length - kTrailerSize);
}

}  // namespace simfpga
