/*
 * Converts samples between formats: 16- and 32-bit integers (plain, complex, one part or the mean
 * of a pair) to float scaled by 2^-15 or 2^-31, float copies and real-part extraction, and float
 * to saturated 16-bit. SelectConversionKernels fills the global table from the CPU flags. With
 * SSE, only the two complex-integer-to-complex-float entries change.
 */
#include "convert/conversion_kernels.h"

#include <math.h>
#include <string.h>
#include <xmmintrin.h>
#include <emmintrin.h>

#include "frame/cpu_features.h"

namespace olkdsp {

ConversionKernels g_conversion_kernels;

namespace {

const float kShortScale = 3.0517578125e-05f;  // 2^-15
const float kIntScale = 4.656612873077393e-10f;  // 2^-31

// Integer to float: the integer is taken exactly and the product with the power-of-two scale
// rounded once (double holds every int32 exactly, and scaling by 2^-k is exact).
template <class In, int kStride, int kOffset>
void ScaleToFloat(void* dst, const void* src, uint32_t count, double scale) {
  float* d = static_cast<float*>(dst);
  const In* s = static_cast<const In*>(src);
  // kStride and kOffset pick every kStride-th word starting at kOffset: stride 2 with offset 0
  // takes the real parts of interleaved pairs and skips the imaginary ones.
  for (uint32_t i = 0; i < count; ++i) d[i] = float(double(s[kStride * i + kOffset]) * scale);
}

// -32768 maps to -1.0 and 32767 to about 0.99997.
void ShortToFloat(void* d, const void* s, uint32_t n) { ScaleToFloat<int16_t, 1, 0>(d, s, n, 0x1p-15); }
void ComplexShortToComplexFloat(void* d, const void* s, uint32_t n) {
  ScaleToFloat<int16_t, 1, 0>(d, s, 2 * n, 0x1p-15);
}
void ComplexShortRealToFloat(void* d, const void* s, uint32_t n) {
  ScaleToFloat<int16_t, 2, 0>(d, s, n, 0x1p-15);
}
void ComplexShortMeanToFloat(void* dst, const void* src, uint32_t n) {
  float* d = static_cast<float*>(dst);
  const int16_t* s = static_cast<const int16_t*>(src);
  // The pair is summed in int32, which cannot overflow, and 2^-16 halves and scales in one step:
  // re 32767 with im -32768 gives -1 · 2^-16 ≈ -1.5e-5.
  for (uint32_t i = 0; i < n; ++i) d[i] = float(double(int32_t(s[2 * i]) + s[2 * i + 1]) * 0x1p-16);
}
// Rounding happens only at the float conversion: 2147483647 · 2^-31 lies closer to 1.0f than to
// any float below it, so it becomes 1.0.
void IntToFloat(void* d, const void* s, uint32_t n) { ScaleToFloat<int32_t, 1, 0>(d, s, n, 0x1p-31); }
void ComplexIntToComplexFloat(void* d, const void* s, uint32_t n) {
  ScaleToFloat<int32_t, 1, 0>(d, s, 2 * n, 0x1p-31);
}
void ComplexIntRealToFloat(void* d, const void* s, uint32_t n) {
  ScaleToFloat<int32_t, 2, 0>(d, s, n, 0x1p-31);
}
// n counts 4-byte words; memcpy requires buffers that do not overlap.
void Copy(void* d, const void* s, uint32_t n) { memcpy(d, s, size_t(n) * 4); }
void ComplexFloatRealToFloat(void* dst, const void* src, uint32_t n) {
  uint32_t* d = static_cast<uint32_t*>(dst);
  const uint32_t* s = static_cast<const uint32_t*>(src);
  // Each real part is moved as a 32-bit word, so its bits pass through unchanged.
  for (uint32_t i = 0; i < n; ++i) d[i] = s[2 * i];
}
void FloatToShort(void* dst, const void* src, uint32_t n) {
  int16_t* d = static_cast<int16_t*>(dst);
  const float* s = static_cast<const float*>(src);
  for (uint32_t i = 0; i < n; ++i) {
    // Scaling by 32767 maps 1.0 to 32767 and -1.0 to -32767; only inputs at or below about
    // -1.000015 reach -32768. nearbyint ties to even in the default rounding mode, so 0.5 gives
    // 16383.5, stored as 16384.
    const double v = nearbyint(double(s[i]) * 32767.0);
    // NaN becomes 0.
    d[i] = v >= 32767.0 ? 32767 : v <= -32768.0 ? -32768 : v == v ? int16_t(v) : 0;
  }
}

// SSE versions: integers converted to single precision, then scaled in single precision
// (exact for the power-of-two scales, so bit-identical to the portable ones).
void ComplexShortToComplexFloatSse(void* dst, const void* src, uint32_t n) {
  float* d = static_cast<float*>(dst);
  const int16_t* s = static_cast<const int16_t*>(src);
  const __m128 scale = _mm_set1_ps(kShortScale);
  uint32_t i = 0;
  for (; i + 2 <= n; i += 2) {
    int64_t four;
    // Each step handles two complex samples, four int16 or 8 bytes, read through memcpy with no
    // alignment requirement.
    memcpy(&four, s + 2 * i, 8);
    const __m128i words = _mm_cvtsi64_si128(four);
    // Unpacking each word against itself fills both halves of a 32-bit lane, and the arithmetic
    // shift by 16 sign-extends it: 0x8000 becomes 0x80008000, then -32768.
    const __m128i ints = _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16);
    _mm_storeu_ps(d + 2 * i, _mm_mul_ps(_mm_cvtepi32_ps(ints), scale));
  }
  for (; i < n; ++i) {
    d[2 * i] = float(s[2 * i]) * kShortScale;
    d[2 * i + 1] = float(s[2 * i + 1]) * kShortScale;
  }
}

void ComplexIntToComplexFloatSse(void* dst, const void* src, uint32_t n) {
  // int32 -> float rounds once (cvtdq2ps), the power-of-two scale is then exact.
  float* d = static_cast<float*>(dst);
  const int32_t* s = static_cast<const int32_t*>(src);
  const __m128 scale = _mm_set1_ps(kIntScale);
  uint32_t i = 0;
  // Each step handles two complex samples, four int32 or 16 bytes, in one unaligned load.
  for (; i + 2 <= n; i += 2) {
    const __m128i ints = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    _mm_storeu_ps(d + 2 * i, _mm_mul_ps(_mm_cvtepi32_ps(ints), scale));
  }
  for (; i < n; ++i) {
    d[2 * i] = float(s[2 * i]) * kIntScale;
    d[2 * i + 1] = float(s[2 * i + 1]) * kIntScale;
  }
}

}  // namespace

// Writes straight into the global table, so it must run before any conversion is called.
void SelectConversionKernels(uint32_t cpu_flags) {
  ConversionKernels& k = g_conversion_kernels;
  const bool sse = (cpu_flags & kCpuSse) != 0;
  k.ConvertShortToFloat = ShortToFloat;
  k.ConvertComplexShortToComplexFloat = sse ? ComplexShortToComplexFloatSse : ComplexShortToComplexFloat;
  k.ConvertComplexShortRealToFloat = ComplexShortRealToFloat;
  k.ConvertComplexShortMeanToFloat = ComplexShortMeanToFloat;
  k.ConvertIntToFloat = IntToFloat;
  k.ConvertComplexIntToComplexFloat = sse ? ComplexIntToComplexFloatSse : ComplexIntToComplexFloat;
  k.ConvertComplexIntRealToFloat = ComplexIntRealToFloat;
  k.CopyFloat = Copy;
  k.ConvertComplexFloatRealToFloat = ComplexFloatRealToFloat;
  k.ConvertFloatToShort = FloatToShort;
}

}  // namespace olkdsp
