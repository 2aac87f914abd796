// TOlkDspOscillator (class 0x30001): multiplies a real signal by a shared table, giving the
// complex signal shifted down by the set frequency.
#pragma once

#include <stdint.h>

#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

class TOlkDspOscillator final : public IOlkDspOscillator, public TOlkDspCountedObject {
 public:
  TOlkDspOscillator();
  ~TOlkDspOscillator() override;

  bool Usable() const { return true; }
  uint32_t Index() const { return index_; }

  uint32_t GetClassId() override { return OLKDSP_CLASS_OSCILLATOR; }
  uint32_t AddRef() override { return ++references_; }
  uint32_t Release() override;

  OlkBool SetSampleRate(uint32_t rate) override;
  uint32_t GetSampleRate() override { return rate_; }
  OlkBool SetFrequency(uint32_t hz) override;
  uint32_t GetFrequency() override { return frequency_; }
  void MixFloat(float* out, const float* in, uint32_t n) override;
  void MixInt(float* out, const int32_t* in, uint32_t n) override;
  void MixShort(float* out, const int16_t* in, uint32_t n) override;
  uint32_t GetError() override { return last_error_; }

 private:
  template <class T>
  void Mix(float* out, const T* in, uint32_t n, float scale);

  uint32_t references_ = 1;
  uint32_t rate_ = 48000;
  uint32_t frequency_ = 12000;
  uint32_t last_error_ = 0;
  const float* table_ = nullptr;
  uint32_t table_size_ = 0;  // size the held table was acquired with
  uint32_t index_ = 0;
};

}  // namespace olkdsp
