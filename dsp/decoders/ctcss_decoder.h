// CTCSS tone decoder (class 0x40000): band-limits and decimates the input to about 510 Hz,
// takes half-overlapping power spectra of about 1 Hz resolution and names one dominant peak
// between 30 and 254.1 Hz as a tone of the standard table; each change goes to the callback.
#pragma once

#include <stdint.h>

#include "decoders/block_input.h"
#include "fft/fft_object.h"
#include "fir/fir_object.h"
#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

constexpr uint32_t kCtcssToneCount = 52;
extern const int32_t kCtcssToneTable[kCtcssToneCount];  // 0.1 Hz, in search order

class TOlkDspCtcssDecoder final
    : public TOlkDspBlockInput<TOlkDspCtcssDecoder, IOlkDspCtcssDecoder>,
      public TOlkDspCountedObject {
 public:
  TOlkDspCtcssDecoder();
  ~TOlkDspCtcssDecoder() override;

  bool Usable() const { return block_ != nullptr && analysis_ != nullptr; }

  uint32_t GetClassId() override { return OLKDSP_CLASS_CTCSS_DECODER; }
  OlkBool SetSampleRate(double rate) override;
  double GetSampleRate() override { return sample_rate_; }
  OlkBool SetBlockSize(uint32_t samples) override;
  uint32_t GetBlockSize() override { return block_size_; }
  int32_t GetTone() override { return current_tone_; }
  void Reset() override;
  void SetCallback(IOlkDspCtcssCallback* callback) override;

  uint32_t AnalysisLength() const { return n_; }
  float BinWidth() const { return bin_width_; }

 private:
  friend BlockInput;

  void Feed(InputFormat format, const void* in, uint32_t n);
  void ProcessBlock(float* block);
  void Analyse();

  TOlkDspFirFloat band_filter_;
  TOlkDspFftFloat spectrum_;
  float bin_width_ = 0;
  uint32_t n_ = 0;
  float* analysis_ = nullptr;
  uint32_t analysis_fill_ = 0;
  double sample_rate_ = 0;
  uint32_t block_size_ = 2048;
  float* block_ = nullptr;
  uint32_t block_fill_ = 0;
  int32_t current_tone_ = 0;
  int32_t reported_tone_ = 0;
  IOlkDspCtcssCallback* callback_ = nullptr;
};

}  // namespace olkdsp
