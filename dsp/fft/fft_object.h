// The FFT classes: TOlkDspFftDouble (class 2, double-precision arithmetic) and TOlkDspFftFloat
// (class 1, single precision), one template with the same IOlkDspFft behaviour.
#pragma once

#include <stdint.h>

#include "fft/window.h"
#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

// Largest transform: beyond it byte counts of the work block and tables leave 32 bits.
constexpr uint32_t kMaxFftSize = 1u << 27;

template <class Real, uint32_t kClassId>
class TOlkDspFft final : public IOlkDspFft, public TOlkDspCountedObject {
 public:
  TOlkDspFft();
  ~TOlkDspFft() override;

  bool Usable() const { return work_block_ != nullptr; }

  uint32_t GetClassId() override { return kClassId; }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override;

#define OLK_FFT_TRANSFORMS(Name, OutType, InType)                                        \
  OlkBool Transform##Name##ToComplex(float* out, const InType* in) override;             \
  OlkBool Transform##Name##ToPower(float* out, const InType* in) override;               \
  OlkBool Transform##Name##ToDb(float* out, const InType* in) override;                  \
  OlkBool Transform##Name##ToDbShort(int16_t* out, const InType* in) override;
  OLK_FFT_TRANSFORMS(RealShort, float, int16_t)
  OLK_FFT_TRANSFORMS(ComplexShort, float, int16_t)
  OLK_FFT_TRANSFORMS(RealInt, float, int32_t)
  OLK_FFT_TRANSFORMS(ComplexInt, float, int32_t)
  OLK_FFT_TRANSFORMS(RealFloat, float, float)
  OLK_FFT_TRANSFORMS(ComplexFloat, float, float)
  OLK_FFT_TRANSFORMS(RealDouble, float, double)
  OLK_FFT_TRANSFORMS(ComplexDouble, float, double)
#undef OLK_FFT_TRANSFORMS

  void PowerToDbShort(int16_t* out, const float* in, OlkBool half) override;
  void PowerToDb(float* out, const float* in, OlkBool half) override;
  OlkBool SetWindowAlpha(double alpha) override;
  double GetWindowAlpha() override { return window_.alpha; }
  OlkBool SetWindowSigma(double sigma) override;
  double GetWindowSigma() override { return window_.sigma; }
  OlkBool SetDbFloor(int32_t db) override;
  int32_t GetDbFloor() override { return db_floor_; }
  uint32_t GetSize() override { return n_; }
  OlkBool SetSize(uint32_t n) override;
  uint32_t GetWindowType() override { return window_type_; }
  OlkBool SetWindowType(uint32_t type) override;
  uint32_t SetMirror(OlkBool mirror) override { return mirror_ = mirror ? 1 : 0; }
  uint32_t GetMirror() override { return mirror_; }

 private:
  enum Output { kComplex, kPower, kDb, kDbShort };

  template <class In>
  OlkBool TransformReal(Output kind, void* out, const In* in);
  template <class In>
  OlkBool TransformComplex(Output kind, void* out, const In* in);
  template <class In>
  const Real* WindowFor() const;
  bool HoldRealTables();
  bool HoldComplexTables();
  void ReleaseTables();
  // The window generator's array of N doubles (null without memory).
  double* TakeWindowArray(uint32_t n);
  // Rebuilds the three window tables from the generator's array `w` (N doubles), freeing it.
  void RebuildWindow(double* w);
  // Rebuilds the window tables for the current settings; false (and the tables as they were)
  // without memory.
  bool RebuildWindow();
  void WriteOutput(Output kind, void* out, const Real* bins, uint32_t count, bool conj);

  uint32_t references_ = 1;
  uint32_t n_ = 0;
  uint32_t half_ = 0;
  uint32_t window_type_ = kWindowBlackman;
  uint32_t mirror_ = 0;
  void* work_block_ = nullptr;
  Real* work_ = nullptr;
  Real* window_float_ = nullptr;  // float and double input
  Real* window_short_ = nullptr;  // x 2^-15
  Real* window_int_ = nullptr;    // x 2^-31
  const uint32_t* real_bit_reversal_ = nullptr;
  const uint32_t* complex_bit_reversal_ = nullptr;
  const Real* real_twiddles_ = nullptr;
  const Real* half_stage_twiddles_ = nullptr;  // N/2-point core of the real path
  const Real* stage_twiddles_ = nullptr;       // N-point core of the complex path
  int32_t db_floor_ = -140;
  float db_floor_f_ = -140.0f;
  WindowParams window_;
};

typedef TOlkDspFft<double, OLKDSP_CLASS_FFT_DOUBLE> TOlkDspFftDouble;
typedef TOlkDspFft<float, OLKDSP_CLASS_FFT_FLOAT> TOlkDspFftFloat;

}  // namespace olkdsp
