// Unpacking of the FPGA images the library carries: an LZMA-alone stream (5 property bytes,
// u64 unpacked size, compressed data) becomes one heap buffer of exactly the declared size.
// Pure code: no Win32 call, so it also builds natively under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fpga_image {

constexpr uint32_t error_invalid_data = 13;  // ERROR_INVALID_DATA
constexpr uint32_t error_outofmemory = 14;   // ERROR_OUTOFMEMORY
constexpr size_t stream_header_size = 13;
constexpr uint64_t max_unpacked_size = 33554432;  // 32 MiB; also refuses the "size unknown" marker

// Unpacks `length` bytes of an LZMA-alone stream. On success (0) *image holds *size bytes,
// released with release(); otherwise a Win32 error code and *image stays null.
uint32_t unpack(const uint8_t* stream, size_t length, uint8_t** image, size_t* size);
void release(uint8_t* image);

}  // namespace fpga_image
