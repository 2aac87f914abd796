// Plumbing shared by the decoders, the detector and the estimator: reference counting of an
// object handed out on its own, and the six input formats converted into a float block that is
// handed on each time it fills.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "convert/conversion_kernels.h"

namespace olkdsp {

template <class Derived, class Interface>
class TOlkDspRefCounted : public Interface {
 public:
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override {
    const uint32_t left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  uint32_t references_ = 1;
};

enum InputFormat : uint32_t {
  kInputFloat,
  kInputComplexFloat,
  kInputInt,
  kInputComplexInt,
  kInputShort,
  kInputComplexShort,
};

struct InputConverter {
  ConvertFn convert;  // to real float (of complex input the real part)
  size_t bytes;       // bytes of one input sample (a complex pair counts once)
};

inline InputConverter ConverterFor(InputFormat format) {
  const ConversionKernels& k = g_conversion_kernels;
  switch (format) {
    case kInputFloat: return {k.CopyFloat, 4};
    case kInputComplexFloat: return {k.ConvertComplexFloatRealToFloat, 8};
    case kInputInt: return {k.ConvertIntToFloat, 4};
    case kInputComplexInt: return {k.ConvertComplexIntRealToFloat, 8};
    case kInputShort: return {k.ConvertShortToFloat, 2};
    case kInputComplexShort: break;
  }
  return {k.ConvertComplexShortRealToFloat, 4};
}

// Converts n samples into block[fill..]; each time the block holds `size` samples the fill
// returns to 0 and full(block) runs. A partly filled block waits for the next call.
template <class Full>
void FeedBlock(float* block, uint32_t size, uint32_t* fill, InputFormat format, const void* in,
               uint32_t n, Full&& full) {
  const InputConverter c = ConverterFor(format);
  const unsigned char* src = static_cast<const unsigned char*>(in);
  while (n > 0) {
    const uint32_t take = n < size - *fill ? n : size - *fill;
    c.convert(block + *fill, src, take);
    src += take * c.bytes;
    n -= take;
    *fill += take;
    if (*fill == size) {
      *fill = 0;
      full(block);
    }
  }
}

}  // namespace olkdsp
