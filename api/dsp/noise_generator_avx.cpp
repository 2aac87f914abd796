/*
 * Gives the avx member its fills from the shared 16-lane body, included in an anonymous namespace
 * so this file keeps its own copy.
 */
#include "dsp/noise_generator_members.h"

#include <immintrin.h>

namespace {
#include "dsp/noise_generator_sse_body.h"
}  // namespace

namespace noise_generator {

void avx::fill_int32(int32_t* out, uint64_t count, uint32_t shift)
{
    fill16_int32(lanes, out, count, shift);
}

void avx::fill_int16(int16_t* out, uint64_t count, uint32_t shift)
{
    fill16_int16(lanes, out, count, shift);
}

}  // namespace noise_generator
