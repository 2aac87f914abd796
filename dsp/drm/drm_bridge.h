// Digital-radio bridge (class 0x20009): a demodulator whose detector is the helper program
// olkdrm. The channel signal becomes a real 12 kHz IF at 48000 Hz, sent in blocks of 8192
// samples; the helper's 48 kHz stereo audio is resampled to 32000 Hz and delivered, and its
// status record is offered as status id 6. The helper is reached through an IDrmLink (the
// started process in the DLL, a stand-in in tests).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "demod/demod_base.h"
#include "drm/drm_protocol.h"
#include "fir/fir_object.h"
#include "osc/osc_tables.h"

namespace olkdsp {

enum : uint32_t {
  kDrmParameterFolder = 6,  // wide text: the decoder's data folder
  kDrmParameterOptionA = 7,
  kDrmParameterOptionB = 8,
  kDrmStatusRecord = 6,  // the 8740-byte client status record
};

constexpr uint32_t kDrmMaxFolderChars = 260;
constexpr uint32_t kDrmMinInternalRate = 24000;

class TOlkDspDrmBridge final : public TOlkDspDemodBase {
 public:
  explicit TOlkDspDrmBridge(std::unique_ptr<IDrmLink> link);
  ~TOlkDspDrmBridge() override;

  bool Usable() const { return TOlkDspDemodBase::Usable() && if_buffer_ && audio_ && block_.Usable(); }

  uint32_t GetClassId() override { return OLKDSP_CLASS_DRM_BRIDGE; }
  void Reset() override;
  OlkBool SetDecimation(uint32_t word) override;
  OlkBool SetParameter(uint32_t id, const void* data, uint32_t size) override;
  uint32_t GetParameter(uint32_t id, void* out, uint32_t size) override;
  uint32_t GetStatus(uint32_t id, void* out, uint32_t size) override;
  void UpdateBandwidthRange() override;
  void OnInternalRateChanged() override;
  void UpdateOutputRate() override;
  void Demodulate(OlkDspDemodBlock* block) override;

  // Inspection for tests.
  IOlkDspFir* IfFilter() { return &if_filter_; }
  bool LowRate() const { return low_rate_; }
  bool Streaming() const { return streaming_; }
  uint32_t FrameLimit() const { return frame_limit_; }
  uint32_t IfSamplesPending() const { return block_.Fill(); }  // collected towards the next block

 private:
  static constexpr uint32_t kIfBufferSamples = 16384;
  // Two replies can complete within one block; both are kept.
  static constexpr uint32_t kAudioFrames = 2 * kDrmMaxReplyFrames;

  bool RatesAllowed(uint32_t hz, uint32_t word) override;
  void ConfigureIfFilter();

  std::unique_ptr<IDrmLink> link_;
  TOlkDspFirFloat if_filter_;
  TOlkDspFirFloat image_filter_;
  TOlkDspFirComplexShort audio_filter_;
  MixerRecord if_mixer_;
  float* if_buffer_ = nullptr;
  int16_t* audio_ = nullptr;  // stereo frames of the block's replies
  uint8_t status_record_[kDrmStatusRecordBytes] = {};
  uint8_t received_record_[kDrmStatusRecordBytes] = {};
  DrmBlockAssembler block_;
  std::mutex status_lock_;
  std::mutex pipe_lock_;
  uint8_t option_a_ = 1;
  uint8_t option_b_ = 0;
  bool low_rate_ = false;
  uint32_t sine_index_ = 0;
  uint16_t folder_[kDrmMaxFolderChars + 1] = {};
  uint32_t folder_chars_ = 0;
  std::atomic<bool> streaming_{false};
};

// The 48000-point sine table of the low-rate path, built once per process.
const float* DrmSineTable();

}  // namespace olkdsp
