// Process-wide table of small block kernels (sample conversions, scaling, int16 shifting and
// sign inversion, complex magnitude), one instruction-set variant per entry.
//
// Caller's contract: counts are multiples of 32 and buffers start on 32-byte boundaries; then
// every variant of an entry gives identical results (negate_odd_int16 aside, see below). A pair
// is one I/Q sample; a complex float is two floats (real, imaginary); counts are in elements.
#pragma once

#include <cstdint>

struct vector_kernel_table {
    // count packed 24-bit I/Q pairs (6 bytes, little-endian) to int32 pairs on the 32-bit scale
    // (value x 256); from the last pair down, so out may equal in.
    void (*convert_iq24_to_iq32)(int32_t* out, const uint8_t* in, uint64_t count);
    // Arithmetic right shift in place; 16 or more gives 0 or -1.
    void (*shift_right_int16)(int16_t* data, uint64_t count, int8_t shift);
    // out[i] = sqrt(re^2 + im^2) in single precision.
    void (*complex_magnitude)(float* out, const float* in, uint64_t count);
    // data[i] *= factor for count floats.
    void (*scale_real)(float* data, uint64_t count, float factor);
    // Both parts of count complex floats *= factor.
    void (*scale_complex)(float* data, uint64_t count, float factor);
    // count int16 pairs to float pairs, each value x 65536 (the +-2^31 scale); out may equal in.
    void (*convert_iq16_to_float)(float* out, const int16_t* in, uint64_t count);
    // Multiplies the block by +1, -1, +1, ... (spectrum mirror). The generic variant negates the
    // even positions instead of the odd ones: an overall sign apart, the same block.
    void (*negate_odd_int16)(int16_t* data, uint64_t count);
    // count int32 pairs to the nearest float pairs, unscaled; out may equal in.
    void (*convert_iq32_to_float)(float* out, const int32_t* in, uint64_t count);
};

// Written once by select_vector_kernels(); until then it holds the generic variants.
extern vector_kernel_table vector_kernels;

// Runs detect_cpu_features(), then fills vector_kernels from cpu_features.
void select_vector_kernels();

// The table select_vector_kernels() installs for a given feature byte.
vector_kernel_table vector_kernels_for(uint8_t features);
