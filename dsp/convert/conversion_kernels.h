// Sample-format conversion kernels: one process-wide table, filled at load, that every object
// converting samples calls through. (destination, source, count in samples; a pair counts once)
#pragma once

#include <stdint.h>

namespace olkdsp {

typedef void (*ConvertFn)(void* dst, const void* src, uint32_t count);

struct ConversionKernels {
  ConvertFn ConvertShortToFloat;
  ConvertFn ConvertComplexShortToComplexFloat;
  ConvertFn ConvertComplexShortRealToFloat;
  ConvertFn ConvertComplexShortMeanToFloat;
  ConvertFn ConvertIntToFloat;
  ConvertFn ConvertComplexIntToComplexFloat;
  ConvertFn ConvertComplexIntRealToFloat;
  ConvertFn CopyFloat;
  ConvertFn ConvertComplexFloatRealToFloat;
  ConvertFn ConvertFloatToShort;
};

extern ConversionKernels g_conversion_kernels;

void SelectConversionKernels(uint32_t cpu_flags);

}  // namespace olkdsp
