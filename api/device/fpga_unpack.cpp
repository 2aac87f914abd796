// FPGA image unpacking: see fpga_unpack.h.
#include "device/fpga_unpack.h"

#include <cstdlib>

extern "C" {
#include "LzmaDec.h"
}

namespace fpga_image {

namespace {
// The allocator pair handed to LZMA receives a context pointer it does not use and forwards
// straight to malloc and free.
void* allocate(void*, size_t size) { return malloc(size); }
void release_memory(void*, void* address) { free(address); }
ISzAlloc c_allocator = {allocate, release_memory};
}  // namespace

uint32_t unpack(const uint8_t* stream, size_t length, uint8_t** image, size_t* size)
{
    *image = nullptr;
    *size = 0;
    if (length < stream_header_size)
        return error_invalid_data;
    uint64_t declared = 0;
    // The declared unpacked size is little-endian in bytes 5 to 12. For example, bytes 00 10 00 00
    // 00 00 00 00 give 0x1000, which is 4096.
    for (int i = 0; i < 8; ++i)
        declared |= uint64_t(stream[5 + i]) << (8 * i);
    if (declared > max_unpacked_size)
        return error_invalid_data;

    // malloc(0) may return null, which would read as out of memory, so an empty image still gets
    // one byte.
    auto* out = static_cast<uint8_t*>(malloc(declared ? size_t(declared) : 1));
    if (!out)
        return error_outofmemory;
    CLzmaDec decoder;
    LzmaDec_Construct(&decoder);
    SRes res = LzmaDec_Allocate(&decoder, stream, LZMA_PROPS_SIZE, &c_allocator);
    if (res != SZ_OK) {
        free(out);
        // A properties byte outside the format is damaged data, not a want of memory.
        return res == SZ_ERROR_MEM ? error_outofmemory : error_invalid_data;
    }
    LzmaDec_Init(&decoder);
    SizeT produced = SizeT(declared);
    SizeT consumed = length - stream_header_size;
    ELzmaStatus status;
    res = LzmaDec_DecodeToBuf(&decoder, out, &produced, stream + stream_header_size, &consumed, LZMA_FINISH_END,
                              &status);
    // The decoder's own tables are freed before the result is checked; out is still owned here.
    LzmaDec_Free(&decoder, &c_allocator);
    // Success needs exactly the declared byte count; a stream that ends early is reported as
    // damaged data.
    if (res != SZ_OK || produced != declared) {
        free(out);
        return res == SZ_ERROR_MEM ? error_outofmemory : error_invalid_data;
    }
    *image = out;
    *size = size_t(declared);
    return 0;
}

void release(uint8_t* image) { free(image); }

}  // namespace fpga_image
