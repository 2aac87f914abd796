// The demodulator classes over the common chain: envelope AM (0x20000), carrier-tracking AM
// (0x20001 and 0x20006), CW (0x20002), lower and upper sideband (0x20003, 0x20004), two-channel
// sideband (0x20005), narrowband FM (0x20007) and broadcast FM stereo (0x20008).
#pragma once

#include <stdint.h>

#include "demod/demod_base.h"
#include "demod/demod_kernels.h"

namespace olkdsp {

class TOlkDspDemodAm final : public TOlkDspDemodBase {
 public:
  TOlkDspDemodAm();
  uint32_t GetClassId() override { return OLKDSP_CLASS_DEMOD_AM; }
  void Reset() override;
  uint32_t GetStatus(uint32_t id, void* out, uint32_t size) override;
  void OnInternalRateChanged() override;
  void Demodulate(OlkDspDemodBlock* block) override;

 private:
  void ComputeCoefficients();
  DcBlocker high_pass_;
  double depth_ = 0.0;
};

// Splits a complex signal into its two sidebands: the in-phase branch delayed to match a
// Hilbert-filtered quadrature branch, then their difference and sum.
class SidebandCombiner {
 public:
  SidebandCombiner();
  ~SidebandCombiner();
  // The argument is frames per half of the buffer. On failure it returns false and leaves the
  // capacity at 0.
  bool Allocate(uint32_t block_size);
  void SetRate(double rate);
  void SetMode(uint32_t mode);
  // The channel count selects both the kernel variant and the output stride in Run; only 2 counts
  // as stereo.
  void SetChannels(uint32_t channels) { channels_ = channels; }
  uint32_t Mode() const { return mode_; }
  void ResetFilter();
  void Run(OlkDspDemodBlock* block);

 private:
  uint32_t channels_ = 1;
  // Starts at 0 so that the constructor's first SetRate always recomputes.
  double rate_ = 0.0;
  TOlkDspFirFloat hilbert_;
  // Delay line for the in-phase branch. Its length must match kRingLength, which wraps
  // ring_index_.
  float ring_[256] = {};
  uint32_t ring_index_ = 0;
  float* buffer_ = nullptr;  // in-phase, then quadrature
  // Frames per half of buffer_. A value of 0 turns Run into a no-op.
  uint32_t capacity_ = 0;
  // 1 emits the difference and 2 the sum. 3 emits both: in stereo the difference goes left and the
  // sum right, and in mono their average is used.
  uint32_t mode_ = 3;
  // Two DC blockers. Combiner reads only the difference blocker's p and g, and SetRate sets both
  // pairs equal.
  CombinerState state_;
};

class TOlkDspDemodCarrierTrack final : public TOlkDspDemodBase {
 public:
  // GetClassId returns answered_id_, so one class answers under whichever id it was built with.
  // The base always receives OLKDSP_CLASS_DEMOD_CARRIER_TRACK.
  explicit TOlkDspDemodCarrierTrack(uint32_t answered_id = OLKDSP_CLASS_DEMOD_CARRIER_TRACK);
  uint32_t GetClassId() override { return answered_id_; }
  void Reset() override;
  bool FitClassBuffers() override;
  OlkBool SetParameter(uint32_t id, const void* data, uint32_t size) override;
  uint32_t GetParameter(uint32_t id, void* out, uint32_t size) override;
  uint32_t GetStatus(uint32_t id, void* out, uint32_t size) override;
  void OnInternalRateChanged() override;
  void OnChannelsChanged() override;
  void Demodulate(OlkDspDemodBlock* block) override;

  const CarrierLoop& Loop() const { return loop_; }
  // True only after the hold-off has passed with the lock value at least 0.75. Only ResetLoop
  // clears it.
  bool Locked() const { return locked_; }

 private:
  void ResetLoop();
  void ComputeCoefficients();
  uint32_t answered_id_;
  CarrierLoop loop_;
  bool locked_ = false;
  // Samples left before a lock may narrow the pull-in range; the count can go negative.
  int32_t hold_off_ = 0;
  double depth_ = 0.0;
  // 3 selects the in-phase path through high_pass_, while 1 and 2 select combiner output.
  uint32_t mode_ = 3;
  DcBlocker high_pass_;
  SidebandCombiner combiner_;
};

class TOlkDspDemodTwoChannel final : public TOlkDspDemodBase {
 public:
  TOlkDspDemodTwoChannel();
  uint32_t GetClassId() override { return OLKDSP_CLASS_DEMOD_TWO_CHANNEL; }
  void Reset() override;
  bool FitClassBuffers() override;
  OlkBool SetParameter(uint32_t id, const void* data, uint32_t size) override;
  uint32_t GetParameter(uint32_t id, void* out, uint32_t size) override;
  void OnInternalRateChanged() override;
  void OnChannelsChanged() override;
  void Demodulate(OlkDspDemodBlock* block) override;

 private:
  SidebandCombiner combiner_;
};

class TOlkDspDemodCw final : public TOlkDspDemodBase {
 public:
  TOlkDspDemodCw();
  uint32_t GetClassId() override { return OLKDSP_CLASS_DEMOD_CW; }
  OlkBool SetParameter(uint32_t id, const void* data, uint32_t size) override;
  uint32_t GetParameter(uint32_t id, void* out, uint32_t size) override;
  void OnInternalRateChanged() override;
  void Demodulate(OlkDspDemodBlock* block) override;

 private:
  void TakeTable();
  // Signed value, converted to a table step by MixerStep whenever it or the table changes.
  int32_t beat_ = 800;
  // Borrows the base's internal table. Its index persists across blocks, so the tone carries on
  // without restarting.
  MixerRecord oscillator_;
};

// Lower (0x20003, kUpper false) or upper (0x20004) sideband.
class TOlkDspDemodSideband final : public TOlkDspDemodBase {
 public:
  explicit TOlkDspDemodSideband(bool upper);
  uint32_t GetClassId() override {
    return upper_ ? OLKDSP_CLASS_DEMOD_SIDEBAND_SUM : OLKDSP_CLASS_DEMOD_SIDEBAND_DIFF;
  }
  void UpdateBandwidthRange() override;
  void UpdateShiftRange() override;
  void ApplyPassbandOffset() override;
  void UpdatePassbandOffsetRange() override;
  void OnBandwidthChanged() override;
  void Demodulate(OlkDspDemodBlock* block) override;

 private:
  // Sets the kernel sign and which side of the carrier the shift range, the passband range and the
  // applied offset fall on.
  bool upper_;
};

class TOlkDspDemodDirect final : public TOlkDspDemodBase {
 public:
  TOlkDspDemodDirect();
  uint32_t GetClassId() override { return OLKDSP_CLASS_DEMOD_DIRECT; }
  void Demodulate(OlkDspDemodBlock* block) override;
};

class TOlkDspDemodSubcarrier final : public TOlkDspDemodBase {
 public:
  TOlkDspDemodSubcarrier();
  ~TOlkDspDemodSubcarrier() override;
  uint32_t GetClassId() override { return OLKDSP_CLASS_DEMOD_SUBCARRIER; }
  OlkBool SetInputRate(uint32_t hz) override;
  OlkBool SetDecimation(uint32_t word) override;
  bool FitClassBuffers() override;
  OlkBool SetParameter(uint32_t id, const void* data, uint32_t size) override;
  uint32_t GetParameter(uint32_t id, void* out, uint32_t size) override;
  void OnInternalRateChanged() override;
  void OnBandwidthChanged() override;
  void UpdateOutputRate() override;
  void ConfigureNoiseFilter() override;
  // This class makes no noise measurement.
  void MeasureNoise(OlkDspDemodBlock*) override {}
  void Demodulate(OlkDspDemodBlock* block) override;

  const PilotLoop& Pilot() const { return pilot_; }
  IOlkDspFir* SecondStage() { return &second_mono_; }
  IOlkDspFir* DeemphasisFilter() { return &deemphasis_mono_; }

 private:
  // Only the rates of its table, each with its own word.
  bool RatesAllowed(uint32_t hz, uint32_t word) override;
  bool AllocateFirstStage(double frames_per_block);
  void ChooseRoutine();
  void DesignDeemphasis();
  void ResetPilot();
  void MonoPath(OlkDspDemodBlock* block);
  void StereoPath(OlkDspDemodBlock* block);

  // Each stage has a real filter and a complex filter, one for the mono path and one for the
  // stereo path.
  TOlkDspFirFloat first_mono_;
  TOlkDspFirComplex first_stereo_;
  TOlkDspFirFloat second_mono_;
  TOlkDspFirComplex second_stereo_;
  TOlkDspFirFloat deemphasis_mono_;
  TOlkDspFirComplex deemphasis_stereo_;
  int32_t deemphasis_us_ = 50;
  bool forced_mono_ = false;
  // State of the type that the pilot kernel advances, exposed read-only through Pilot().
  PilotLoop pilot_;
  float* first_stage_ = nullptr;
  size_t first_stage_frames_ = 0;
  bool stereo_path_ = false;
};

}  // namespace olkdsp
