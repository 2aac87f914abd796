// Sample-format conversion kernels, both versions of the two that have an SSE form.
#include <gtest/gtest.h>

#include "convert/conversion_kernels.h"
#include "frame/cpu_features.h"
#include "frame/library.h"

using namespace olkdsp;

namespace {

TEST(Conversion, IntegerToFloatAtTheLimits) {
  // Runs every check under the plain kernels (flags 0) and under the SSE ones.
  for (uint32_t flags : {0u, uint32_t(kCpuSse)}) {
    SelectAllKernels(flags);
    const ConversionKernels& k = g_conversion_kernels;
    const int16_t s16[8] = {-32768, 32767, 1, -1, 0, 16384, 32767, 32767};
    const int32_t s32[4] = {2147483647, -2147483647 - 1, 1 << 16, -5};
    float out[8];
    k.ConvertShortToFloat(out, s16, 2);
    // The scale is 1/32768, so -32768 maps to exactly -1 and 32767 maps to 32767/32768.
    EXPECT_EQ(-1.0f, out[0]);
    EXPECT_EQ(0.999969482421875f, out[1]);
    k.ConvertIntToFloat(out, s32, 2);
    // 2147483647 / 2^31 rounds to 1.0 in single precision.
    EXPECT_EQ(1.0f, out[0]);
    EXPECT_EQ(-1.0f, out[1]);
    for (uint32_t n : {1u, 3u}) {  // pairs: counts leave a remainder after the groups
      float c[8];
      for (float& v : c) v = 9.0f;
      k.ConvertComplexShortToComplexFloat(c, s16, n);
      for (uint32_t i = 0; i < 2 * n; ++i) EXPECT_EQ(s16[i] / 32768.0f, c[i]) << flags;
      EXPECT_EQ(9.0f, c[2 * n]);
      for (float& v : c) v = 9.0f;
      // Capped at 2 pairs because s32 holds only four values.
      k.ConvertComplexIntToComplexFloat(c, s32, n > 2 ? 2 : n);
      EXPECT_EQ(1.0f, c[0]);
    }
    const int16_t mean[4] = {32767, 32767, -32768, 32767};
    k.ConvertComplexShortMeanToFloat(out, mean, 2);
    EXPECT_EQ(0.999969482421875f, out[0]);
    // The mean of -32768 and 32767 is -0.5, and -0.5/32768 = -2^-16, so the mean is not rounded to
    // an integer first.
    EXPECT_EQ(-1.52587890625e-05f, out[1]);
    const int16_t re_only[4] = {100, -32768, -200, 32767};
    k.ConvertComplexShortRealToFloat(out, re_only, 2);
    EXPECT_EQ(100 / 32768.0f, out[0]);
    EXPECT_EQ(-200 / 32768.0f, out[1]);
  }
  SelectAllKernels(CpuFeatures());
}

// Scale 32767 with rounding half to even. 0.5 gives 16383.5, which rounds to 16384. 1.5 gives
// 49150.5, which saturates to 32767. -2.0 gives -65534, which saturates to -32768.
TEST(Conversion, FloatToShortRoundsToEvenAndSaturates) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16384},   {1.5f, 32767},
               {-2.0f, -32768}, {1e10f, 32767}, {-1e10f, -32768}, {0.0f, 0}};
  float in[8];
  int16_t out[9];
  for (int i = 0; i < 8; ++i) in[i] = cases[i].in;
  out[8] = 77;
  g_conversion_kernels.ConvertFloatToShort(out, in, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cases[i].out, out[i]) << cases[i].in;
  EXPECT_EQ(77, out[8]);
  // out[0] still holds 32767 from the call above.
  g_conversion_kernels.ConvertFloatToShort(out, in, 0);  // count 0 writes nothing
  EXPECT_EQ(32767, out[0]);
}

TEST(Conversion, CopiesKeepBits) {
  const uint32_t pairs[6] = {0x80000000u, 1, 0x7FC00001u, 2, 0x3F800000u, 3};
  uint32_t out[4] = {0, 0, 0, 0};
  // Takes the even-indexed words of three pairs, and out[3] must stay 0. Values are compared as
  // integers, so any change to the bits shows.
  g_conversion_kernels.ConvertComplexFloatRealToFloat(out, pairs, 3);
  EXPECT_EQ(0x80000000u, out[0]);
  EXPECT_EQ(0x7FC00001u, out[1]);
  EXPECT_EQ(0x3F800000u, out[2]);
  EXPECT_EQ(0u, out[3]);
  g_conversion_kernels.CopyFloat(out, pairs + 1, 4);
  EXPECT_EQ(1u, out[0]);
  EXPECT_EQ(0x3F800000u, out[3]);
}

}  // namespace
