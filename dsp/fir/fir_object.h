// The FIR classes: one template over the sample type, instantiated for real float (0x10000),
// complex float (0x10001), real int16 (0x10002) and complex int16 (0x10003).
#pragma once

#include <stdint.h>

#include "fir/fir_design.h"
#include "fir/fir_kernels.h"
#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

// Combines the interface chosen by Traits, the coefficient design base and the counted-object
// base. state_ and run_buffer_ hold the running filter, and entries_ holds the kernels that each
// Process call forwards to.
template <class Traits>
class TOlkDspFirBase : public Traits::Interface,
                       public TOlkDspFirDesign,
                       public TOlkDspCountedObject {
 public:
  TOlkDspFirBase();
  ~TOlkDspFirBase() override;

  // False when the run buffer could not be obtained; the factory refuses such objects.
  bool Usable() const { return run_buffer_ != nullptr; }
  const FirState& State() const { return state_; }

  // Takes over the running state of an identically built filter: same T, same M, same L
  // (L is compared too, so that rows and history always match). False changes nothing.
  bool CopyStateFrom(const TOlkDspFirBase& source);

  uint32_t GetClassId() override { return Traits::kClassId; }
  // A plain increment of the count, which starts at 1 when the object is constructed.
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override;

  OlkBool SetSampleRate(double rate) override;
  double GetSampleRate() override { return sample_rate_; }
  OlkBool SetRatio(uint32_t l, uint32_t m) override;
  void GetRatio(uint32_t* l, uint32_t* m) override;
  double GetOutputRate() override { return output_rate_; }
  double GetMaxFrequency() override { return max_frequency_; }
  double GetFilterRate() override { return filter_rate_; }
  OlkBool SetTaps(uint32_t taps) override;
  // Reports the stored count minus kTapsReportedLess: 32 stored taps read back as 32 for real
  // float and 31 for the complex and int16 classes.
  uint32_t GetTaps() override { return taps_ - Traits::kTapsReportedLess; }
  OlkBool SetFilterType(uint32_t type) override;
  uint32_t GetFilterType() override { return filter_type_; }
  void SetEdge1(double hz) override;
  double GetEdge1() override { return upper_edge_; }
  void SetEdge2(double hz) override;
  double GetEdge2() override { return lower_edge_; }
  void SetSlope(double db_per_octave) override;
  double GetSlope() override { return slope_; }
  void SetGain(double gain) override;
  double GetGain() override { return gain_; }
  uint32_t GetWindowType() override { return window_type_; }
  OlkBool SetWindowType(uint32_t type) override;
  OlkBool SetWindowAlpha(double alpha) override;
  double GetWindowAlpha() override { return window_params_.alpha; }
  OlkBool SetWindowSigma(double sigma) override;
  double GetWindowSigma() override { return window_params_.sigma; }
  void SetEdgeCorrection(OlkBool on) override;
  OlkBool GetEdgeCorrection() override { return edge_correction_ ? 1 : 0; }
  void Reset() override;
  void SetResponse(const double* values) override;
  void GetResponse(double* values) override;
  uint32_t GetError() override { return last_error_; }
  // Calls the kernel chosen for the short kind and returns whatever it returns; ChooseEntries has
  // filled entries_ since construction.
  int32_t ProcessShort(int16_t* out, const int16_t* in, int32_t n) override {
    return entries_[kKindShort](&state_, out, in, n);
  }

 protected:
  void LoadCoefficients(const double* h, bool reset) override;
  bool Allocate() override;
  void ChooseEntries();
  // Succeed and Fail return 1 and 0 and record the code that GetError returns.
  OlkBool Succeed() {
    last_error_ = 0;
    return 1;
  }
  OlkBool Fail(uint32_t code) {
    last_error_ = code;
    return 0;
  }

  // Read and advanced by the kernels; its history and coefficient pointers point into run_buffer_.
  FirState state_;
  // Null until ChooseEntries copies the grid row for the current mode.
  FirKernel entries_[kFirKindCount] = {};
  void* run_buffer_ = nullptr;
  uint32_t references_ = 1;
};

// The float classes add the six other sample-format entries.
template <class Traits>
class TOlkDspFirWide final : public TOlkDspFirBase<Traits> {
 public:
  // Each added entry forwards to the kernel for its sample-format kind, in the same way as
  // ProcessShort.
  int32_t ProcessShortToFloat(float* out, const int16_t* in, int32_t n) override {
    return this->entries_[kKindShortToFloat](&this->state_, out, in, n);
  }
  int32_t ProcessInt(int32_t* out, const int32_t* in, int32_t n) override {
    return this->entries_[kKindInt](&this->state_, out, in, n);
  }
  int32_t ProcessIntToFloat(float* out, const int32_t* in, int32_t n) override {
    return this->entries_[kKindIntToFloat](&this->state_, out, in, n);
  }
  int32_t ProcessFloat(float* out, const float* in, int32_t n) override {
    return this->entries_[kKindFloat](&this->state_, out, in, n);
  }
  int32_t ProcessFloatToShort(int16_t* out, const float* in, int32_t n) override {
    return this->entries_[kKindFloatToShort](&this->state_, out, in, n);
  }
  int32_t ProcessFloatToInt(int32_t* out, const float* in, int32_t n) override {
    return this->entries_[kKindFloatToInt](&this->state_, out, in, n);
  }
};

// The float coefficient is a plain conversion with no clamping; the layout flag is ignored.
struct FirFloatTraits {
  typedef float Value;
  typedef IOlkDspFir Interface;
  static constexpr int kLanes = 1;
  static constexpr uint32_t kClassId = OLKDSP_CLASS_FIR_FLOAT;
  static constexpr uint32_t kTapsReportedLess = 0;
  static FirKernelGrid& Grid() { return g_fir_float_kernels; }
  static float Coefficient(double c, bool) { return float(c); }
};

// Inherits the float value type, interface and conversion, with two lanes per tap.
struct FirComplexTraits : FirFloatTraits {
  static constexpr int kLanes = 2;
  static constexpr uint32_t kClassId = OLKDSP_CLASS_FIR_COMPLEX;
  static constexpr uint32_t kTapsReportedLess = 1;
  static FirKernelGrid& Grid() { return g_fir_complex_kernels; }
};

// Q15 coefficients: 1.0 and above saturate to 32767, -1.0 and below to -32768 (-32767 in the
// plain and decimator layout of the real class), the rest truncated toward zero.
struct FirShortTraits {
  typedef int16_t Value;
  typedef IOlkDspFirShort Interface;
  static constexpr int kLanes = 1;
  static constexpr uint32_t kClassId = OLKDSP_CLASS_FIR_SHORT;
  static constexpr uint32_t kTapsReportedLess = 1;
  static FirKernelGrid& Grid() { return g_fir_short_kernels; }
  // For example, 0.5 gives int16_t(16383.5) = 16383 and -0.5 gives -16383; the flag chooses -32768
  // or -32767 for -1.0.
  static int16_t Coefficient(double c, bool resampler) {
    if (c >= 1.0) return 32767;
    if (c <= -1.0) return resampler ? -32768 : -32767;
    return int16_t(c * 32767);
  }
};

struct FirComplexShortTraits : FirShortTraits {
  static constexpr int kLanes = 2;
  static constexpr uint32_t kClassId = OLKDSP_CLASS_FIR_COMPLEX_SHORT;
  static FirKernelGrid& Grid() { return g_fir_complex_short_kernels; }
  // Ignores the layout flag, so -1.2 gives -32768 in every layout.
  static int16_t Coefficient(double c, bool) {
    if (c >= 1.0) return 32767;
    if (c <= -1.0) return -32768;
    return int16_t(c * 32767);
  }
};

// The float classes use the wide template with its extra entries; the int16 classes use the base
// directly.
typedef TOlkDspFirWide<FirFloatTraits> TOlkDspFirFloat;
typedef TOlkDspFirWide<FirComplexTraits> TOlkDspFirComplex;
typedef TOlkDspFirBase<FirShortTraits> TOlkDspFirShort;
typedef TOlkDspFirBase<FirComplexShortTraits> TOlkDspFirComplexShort;


}  // namespace olkdsp
