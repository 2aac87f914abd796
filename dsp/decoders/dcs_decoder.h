// DCS code decoder (class 0x40001): low-passes and decimates the input to 1343-2686 Hz, slices
// it by sign, recovers the 134.4 bit/s clock from the sign changes and after every bit looks
// for all 23 rotations of the last 23 bits among the Golay (23,12) words of the 112 codes in
// both polarities. Codes seen within the hold time (0.2 s) form the active list; each change
// of the list goes to the callback.
#pragma once

#include <stdint.h>

#include "decoders/block_input.h"
#include "fir/fir_object.h"
#include "frame/object_registry.h"
#include "olkdsp.h"

namespace olkdsp {

constexpr uint32_t kDcsCodeCount = 112;
constexpr uint32_t kDcsWordMask = 0x7FFFFF;  // 23 bits
extern const int32_t kDcsCodeTable[kDcsCodeCount];
extern const uint32_t kDcsCodeWords[kDcsCodeCount];  // normal polarity

class TOlkDspDcsDecoder final : public TOlkDspBlockInput<TOlkDspDcsDecoder, IOlkDspDcsDecoder>,
                                public TOlkDspCountedObject {
 public:
  TOlkDspDcsDecoder();
  ~TOlkDspDcsDecoder() override;

  bool Usable() const { return block_ != nullptr; }

  uint32_t GetClassId() override { return OLKDSP_CLASS_DCS_DECODER; }
  OlkBool SetSampleRate(double rate) override;
  double GetSampleRate() override { return sample_rate_; }
  OlkBool SetBlockSize(uint32_t samples) override;
  uint32_t GetBlockSize() override { return block_size_; }
  uint32_t GetActiveCodes(int32_t* codes) override;
  void Reset() override;
  void SetCallback(IOlkDspDcsCallback* callback) override;

  uint32_t HoldSamples() const { return hold_; }
  double FilteredRate() { return code_filter_.GetOutputRate(); }

  // Room of the per-block and the active list; codes beyond it are ignored.
  static constexpr uint32_t kBlockListSize = 23;
  static constexpr uint32_t kActiveListSize = kDcsCodeCount;

 private:
  struct Seen {
    int32_t code;
    uint32_t time;
  };

  friend BlockInput;

  void Feed(InputFormat format, const void* in, uint32_t n);
  void ProcessBlock(float* block);
  void SearchRegister(Seen* found, uint32_t* found_count);

  TOlkDspFirFloat code_filter_;
  double sample_rate_ = 0;
  uint32_t block_size_ = 2048;
  float* block_ = nullptr;
  uint32_t block_fill_ = 0;
  float bit_step_ = 0;
  uint32_t previous_bit_ = 0;
  float bit_phase_ = 0;
  uint32_t shift_register_ = 0;
  IOlkDspDcsCallback* callback_ = nullptr;
  uint32_t sample_counter_ = 0;
  int32_t active_codes_[kActiveListSize] = {};
  uint32_t active_count_ = 0;
  uint32_t last_seen_[kActiveListSize] = {};
  uint32_t hold_ = 0;
};

}  // namespace olkdsp
