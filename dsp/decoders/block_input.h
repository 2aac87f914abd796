// Plumbing shared by the decoders, the detector and the estimator: reference counting of an
// object handed out on its own, the six input formats converted into a float block that is
// handed on each time it fills, and the error of the last call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "convert/conversion_kernels.h"
#include "frame/last_error.h"
#include "olkdsp.h"
#include "util/aligned_buffer.h"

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

// The six typed inputs of a block object, each handed to Derived::Feed with its format, and
// the error of the last call. Derived declares `friend BlockInput;` to keep Feed private.
template <class Derived, class Interface>
class TOlkDspBlockInput : public TOlkDspRefCounted<Derived, Interface> {
 public:
  void ProcessFloat(const float* in, uint32_t n) override { Self()->Feed(kInputFloat, in, n); }
  void ProcessComplexFloat(const float* in, uint32_t n) override {
    Self()->Feed(kInputComplexFloat, in, n);
  }
  void ProcessInt(const int32_t* in, uint32_t n) override { Self()->Feed(kInputInt, in, n); }
  void ProcessComplexInt(const int32_t* in, uint32_t n) override {
    Self()->Feed(kInputComplexInt, in, n);
  }
  void ProcessShort(const int16_t* in, uint32_t n) override { Self()->Feed(kInputShort, in, n); }
  void ProcessComplexShort(const int16_t* in, uint32_t n) override {
    Self()->Feed(kInputComplexShort, in, n);
  }
  uint32_t GetError() override { return last_error_; }

 protected:
  using BlockInput = TOlkDspBlockInput;

  OlkBool Fail(uint32_t code) {
    last_error_ = code;
    return 0;
  }

  // A block of `samples` floats in place of *block (the same one when the size stays); the
  // fill starts over. The old block stays when the new one cannot be had.
  OlkBool ResizeBlock(uint32_t samples, float** block, uint32_t* size, uint32_t* fill) {
    if (samples == 0) return Fail(kErrorInvalidParameter);
    if (samples != *size) {
      float* fresh = static_cast<float*>(AlignedAlloc(sizeof(float) * size_t(samples)));
      if (!fresh) return Fail(kErrorOutOfMemory);
      AlignedFree(*block);
      *block = fresh;
      *size = samples;
      *fill = 0;
    }
    last_error_ = 0;
    return 1;
  }

  uint32_t last_error_ = 0;

 private:
  Derived* Self() { return static_cast<Derived*>(this); }
};

}  // namespace olkdsp
