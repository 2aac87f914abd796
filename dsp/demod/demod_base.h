// TOlkDspDemodBase: the chain every demodulator shares. Complex baseband is collected into
// blocks, shifted by the input offset, resampled to the internal rate (one or two FIR stages),
// channel-filtered (with an optional notch), levelled and gain-controlled; the class's detector
// (Demodulate) turns the block into audio, which is limited, converted and delivered. The work
// runs on the feeding thread or pipelined on one or two worker threads.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agc/agc_object.h"
#include "demod/worker_thread.h"
#include "fir/fir_object.h"
#include "frame/object_registry.h"
#include "olkdsp.h"
#include "osc/osc_tables.h"

// One block in flight. Counts are frames; a complex frame is two floats.
struct OlkDspDemodBlock {
  uint32_t fill;         // frames collected so far
  uint32_t input_count;  // frames of the closed block
  float* input;          // complex, F frames
  uint32_t count;        // frames in the work buffer
  float* work;           // complex, W frames; after Demodulate the audio (interleaved if stereo)
  uint32_t real_count;
  float* real;           // discriminator signal, W values (2 W floats: front-half scratch)
  uint32_t tap3_count;
  float* tap3;           // threaded only: copy of tap 3
  uint32_t tap4_count;
  float* tap4;           // threaded only: copy of tap 4
};

namespace olkdsp {

// Manual-reset event.
class DemodEvent {
 public:
  void Set();
  void Reset();
  void Wait();
  bool IsSet();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

enum DemodOutputFormat : uint32_t {
  kDemodShortMono = 0,
  kDemodShortStereo = 1,
  kDemodIntMono = 2,
  kDemodIntStereo = 3,
  kDemodFloatMono = 4,
  kDemodFloatStereo = 5,
};

class TOlkDspDemodBase : public IOlkDspDemodulator, public TOlkDspCountedObject {
 public:
  // minimum_frames: the smallest block buffer the class needs (0 for most classes).
  TOlkDspDemodBase(uint32_t class_id, uint32_t minimum_frames);
  ~TOlkDspDemodBase() override;

  // False when the first buffers or the first rate set-up could not be obtained.
  bool Usable() const { return block_size_ != 0 && rates_ready_; }

  uint32_t AddRef() override;
  uint32_t Release() override;
  void FeedComplexFloat(const float* data, uint32_t frames) override;
  void FeedComplexShort(const int16_t* data, uint32_t frames) override;
  void FeedComplexInt(const int32_t* data, uint32_t frames) override;
  void Reset() override;
  OlkBool SetInputRate(uint32_t hz) override;
  uint32_t GetInputRate() override;
  double GetInternalRate() override;
  double GetOutputRate() override;
  OlkBool SetOutputFormat(uint32_t format) override;
  uint32_t GetOutputFormat() override;
  OlkBool SetDecimation(uint32_t word) override;
  uint32_t GetDecimation() override;
  OlkBool SetBlockSize(uint32_t frames) override;
  uint32_t GetBlockSize() override;
  OlkBool SetAgcEnabled(int32_t on) override;
  int32_t IsAgcEnabled() override;
  OlkBool SetAgcParameters(double reference_db, double attack_s, double decay_s) override;
  void GetAgcParameters(double* reference_db, double* attack_s, double* decay_s) override;
  OlkBool SetAgcFixedGain(double db) override;
  double GetAgcFixedGain() override;
  OlkBool SetAgcMinGain(double db) override;
  double GetAgcMinGain() override;
  OlkBool SetAgcMaxGain(double db) override;
  double GetAgcMaxGain() override;
  double GetAgcGain() override;
  OlkBool SetNotchEnabled(int32_t on) override;
  int32_t IsNotchEnabled() override;
  OlkBool SetNotchFrequency(int32_t hz) override;
  int32_t GetNotchFrequency() override;
  OlkBool SetNotchWidth(uint32_t hz) override;
  uint32_t GetNotchWidth() override;
  int32_t GetNotchFrequencyMin() override;
  int32_t GetNotchFrequencyMax() override;
  uint32_t GetNotchWidthMin() override;
  uint32_t GetNotchWidthMax() override;
  int32_t GetBandwidthMin() override;
  int32_t GetBandwidthMax() override;
  OlkBool SetBandwidth(uint32_t hz) override;
  uint32_t GetBandwidth() override;
  int32_t GetInputOffsetMin() override;
  int32_t GetInputOffsetMax() override;
  OlkBool SetInputOffset(int32_t hz) override;
  int32_t GetInputOffset() override { return input_offset_; }
  int32_t GetShiftMin() override;
  int32_t GetShiftMax() override;
  OlkBool SetShift(int32_t hz) override;
  int32_t GetShift() override;
  OlkBool SetPassbandOffset(int32_t hz) override;
  int32_t GetPassbandOffset() override;
  int32_t GetPassbandOffsetMin() override;
  int32_t GetPassbandOffsetMax() override;
  OlkBool SetParameter(uint32_t id, const void* data, uint32_t size) override;
  uint32_t GetParameter(uint32_t id, void* out, uint32_t size) override;
  uint32_t GetStatus(uint32_t id, void* out, uint32_t size) override;
  OlkBool SetFilterTaps(uint32_t filter, uint32_t taps) override;
  OlkBool GetFilterTaps(uint32_t filter, uint32_t* out) override;
  OlkBool SetFilterWindow(uint32_t filter, uint32_t window) override;
  OlkBool GetFilterWindow(uint32_t filter, uint32_t* out) override;
  void SetCallback(IOlkDspDemodulatorCallback* callback) override;
  IOlkDspDemodulatorCallback* GetCallback() override;
  uint32_t SetFlags(uint32_t flags) override;
  uint32_t GetFlags() override { return flags_; }
  void WaitIdle() override;
  OlkBool IsIdle() override;
  OlkBool CopyStateFrom(IOlkDspDemodulator* other) override;
  OlkBool CopyPendingInputFrom(IOlkDspDemodulator* other) override;

  void Destroy() override;
  void UpdateBandwidthRange() override;
  void UpdateShiftRange() override;
  void ApplyPassbandOffset() override;
  void UpdatePassbandOffsetRange() override;
  void OnInputRateChanged() override;
  void OnInternalRateChanged() override;
  void OnOutputRateChanged() override;
  void OnBandwidthChanged() override;
  void OnShiftChanged() override;
  void OnPassbandOffsetChanged() override;
  void OnOutputFormatChanged() override;
  void OnChannelsChanged() override {}
  void UpdateOutputRate() override;
  void ConfigureNoiseFilter() override;
  void MeasureNoise(OlkDspDemodBlock* block) override;
  void GetPassband(int32_t* low, int32_t* high) override;
  uint32_t GetError() override { return last_error_; }

  // Inspection for tests and benchmarks.
  const MixerRecord& Mixer(int k) const { return mixers_[k]; }
  int32_t AppliedOffset() const { return applied_offset_; }
  uint32_t WorkFrames() const { return work_frames_; }
  IOlkDspFir* PreFilter() { return &pre_filter_; }
  IOlkDspFir* Resampler() { return &resampler_; }
  IOlkDspFir* ChannelFilter() { return &channel_filter_; }
  IOlkDspFir* NoiseFilter() { return &noise_filter_; }
  IOlkDspFir* DiscriminatorFilter() { return &disc_filter_; }
  bool TwoStage() const { return two_stage_; }
  uint32_t StepMultiplier() const { return step_multiplier_; }

 protected:
  // Holds the object lock while locking is on (flags bit 19), as decided when taken.
  class ObjectLock {
   public:
    explicit ObjectLock(TOlkDspDemodBase* d) : d_(d), held_(d->locking_on_) {
      if (held_) d_->lock_.lock();
    }
    ~ObjectLock() { Unlock(); }
    void Unlock() {
      if (held_) d_->lock_.unlock();
      held_ = false;
    }

   private:
    TOlkDspDemodBase* d_;
    bool held_;
  };

  OlkBool Succeed() {
    last_error_ = 0;
    return 1;
  }
  // A setting read under the object lock.
  template <typename T>
  T Locked(const T& value) {
    ObjectLock hold(this);
    return value;
  }
  // An AGC setting read, and one changed once the front worker is idle, under the object lock.
  double LockedAgc(double (TOlkDspAgc::*get)());
  OlkBool ChangeAgc(OlkBool (TOlkDspAgc::*set)(double), double db);
  // Runs update, which recomputes the range [*min, *max], and announces a changed range with
  // code. True when it changed.
  bool RangeChanged(void (TOlkDspDemodBase::*update)(), const int32_t* min, const int32_t* max,
                    uint32_t code);
  // The notch frequency range from the internal rate and the notch width (a change announced),
  // and the frequency brought into it. True when the frequency had to move.
  bool FitNotchFrequency();
  // The channel (0) or notch (1) filter; null for another number.
  TOlkDspFirComplex* FilterByNumber(uint32_t filter);
  // A filter setting changed once the front worker is idle, and one read, under the object lock.
  OlkBool SetFilterValue(uint32_t filter, uint32_t value, OlkBool (TOlkDspFirComplex::*set)(uint32_t));
  OlkBool GetFilterValue(uint32_t filter, uint32_t* out, uint32_t (TOlkDspFirComplex::*get)());
  // Stores v clamped into [lo, hi] in *value once the front worker is idle; false when that
  // changes nothing. Called under the object lock.
  template <typename T>
  bool ChangeClamped(T v, T lo, T hi, T* value) {
    v = v < lo ? lo : (v > hi ? hi : v);
    if (v == *value) return false;
    WaitFront();
    *value = v;
    return true;
  }
  OlkBool Fail(uint32_t code) {
    last_error_ = code;
    return 0;
  }
  void Notify(uint32_t code);
  void WaitFront();
  void WaitBack();
  void WaitAll();
  bool WorkersRunning() const { return worker_running_; }
  bool TwoWorkers() const { return two_workers_; }

  // Size rules of GetStatus and GetParameter for a value of `bytes` bytes.
  uint32_t AnswerValue(const void* value, uint32_t bytes, void* out, uint32_t size);

  // The cascades and mixer steps (classes call them after changing what they depend on).
  void BandwidthCascade();
  void ShiftCascade();
  void PassbandOffsetCascade();
  void NotchCascade();
  void ComputeMixerSteps();
  void RefreshInputMixerStep();
  // The base's rate set-up for the current input rate and decimation word.
  void SetUpRates();
  // Sets the frames-per-block limit from a frame count given in floating point: never 0,
  // never a wrapped integer.
  void SetFramesPerBlockLimit(double frames);

  // Whether this class runs with input rate hz and decimation word `word` (as stored) together:
  // the input-rate setter's test, and the one a state copy makes of the other's pair.
  virtual bool RatesAllowed(uint32_t hz, uint32_t word);
  // The base part of SetInputRate, without the range check (classes with own rate tables).
  OlkBool ApplyInputRate(uint32_t hz);
  // The base part of SetDecimation: stores the word as given and sets the rates up.
  OlkBool ApplyDecimation(uint32_t word);
  // Takes an input rate and a word together (a pair RatesAllowed accepts), the word as given.
  OlkBool ApplyRates(uint32_t hz, uint32_t word);
  OlkBool ApplyBlockSize(uint32_t frames);
  // After the block buffers were rebuilt for a new block size: the class's own buffers follow
  // them (WorkFrames() frames per block); false without memory.
  virtual bool FitClassBuffers() { return true; }
  // False while the class's buffers do not fit the block size (they failed to follow it).
  bool class_buffers_fit_ = true;
  // The steps of a rate set-up (the base's and the class's hooks) report here whether they got
  // the memory they need.
  void SetUpStep(bool done) {
    if (!done) setup_short_ = true;
  }
  // False after a rate set-up that ran short of memory: a chain partly set up for the new rates
  // would give wrong audio, so no frames are taken, and the same setting given again runs the
  // set-up again.
  bool rates_ready_ = true;

  // Fields the classes read or set.
  int32_t bandwidth_min_ = 1, bandwidth_max_ = 48000;
  uint32_t bandwidth_ = 4000;
  int32_t shift_min_ = -22000, shift_max_ = 22000;
  int32_t shift_ = 0;
  int32_t passband_offset_ = 0;
  int32_t applied_offset_ = 0;
  int32_t passband_min_ = -22000, passband_max_ = 22000;
  TOlkDspFirComplex pre_filter_;
  TOlkDspFirComplex resampler_;
  TOlkDspFirComplex channel_filter_;
  bool two_stage_ = false;
  uint32_t decimation_ = 1;
  MixerRecord input_mixer_;
  MixerRecord mixers_[4];  // [1] to [3] used; [0] unused (kept for numbering)
  bool notch_enabled_ = false;
  int32_t notch_frequency_ = 0;
  uint32_t notch_width_ = 2000;
  int32_t notch_frequency_min_ = -23000, notch_frequency_max_ = 23000;
  uint32_t notch_width_min_ = 1, notch_width_max_ = 2000;
  bool notch_active_ = false;
  TOlkDspFirFloat disc_filter_;
  uint32_t disc_decimation_ = 1;
  double disc_rate_ = 48000.0;
  bool disc_forced_ = false;
  bool disc_on_ = false;
  bool frequency_measure_on_ = false;
  double noise_level_ = 0.0;
  float* noise_buffer_ = nullptr;
  TOlkDspFirFloat noise_filter_;
  float noise_scale_ = 4000.0f;
  bool noise_meter_on_ = false;
  const float* input_table_ = nullptr;
  uint32_t input_table_size_ = 0;
  const float* internal_table_ = nullptr;
  uint32_t internal_table_size_ = 0;
  uint32_t step_multiplier_ = 1;
  uint32_t bytes_per_frame_ = 4;
  uint32_t input_rate_ = 0;
  double output_rate_ = 48000.0;
  double internal_rate_ = 48000.0;
  uint32_t channels_ = 1;
  uint32_t output_format_ = kDemodFloatMono;
  double signal_level_ = -160.0;
  int32_t status_word_ = 0;
  uint32_t last_error_ = 0;
  uint32_t block_size_ = 1024;
  uint32_t flags_ = OLKDSP_DEMOD_CALLER_DELIVERS | OLKDSP_DEMOD_OUTPUT;
  bool worker_running_ = false;
  bool output_on_ = true;
  bool tap_on_[6] = {};  // [2] to [5]
  bool caller_delivers_ = true;
  bool level_on_ = false;
  bool locking_on_ = false;
  std::recursive_mutex lock_;
  uint32_t minimum_frames_ = 0;
  uint32_t frame_limit_ = 0xFFFFFFFFu;
  bool two_workers_ = true;
  IOlkDspDemodulatorCallback* callback_ = nullptr;
  int32_t input_offset_min_ = 0, input_offset_max_ = 0;
  int32_t input_offset_ = 0;
  uint32_t references_ = 1;
  TOlkDspFirComplex notch_filter_;
  float average_weights_[2] = {0.0f, 1.0f};  // 1 - a, a
  float mean_frequency_ = 0.0f;
  float previous_sample_[2] = {0.0f, 0.0f};
  TOlkDspAgc agc_;

 private:
  void Feed(const void* data, uint32_t frames, void (*convert)(void*, const void*, uint32_t),
            uint32_t words_per_frame, uint32_t bytes_per_frame);
  void CloseBlock();
  void ProcessFront(OlkDspDemodBlock* b, bool deliver_taps);
  void ProcessBack(OlkDspDemodBlock* b, bool deliver_output);
  void DeliverTapsOf(OlkDspDemodBlock* b);
  void DeliverOutput(OlkDspDemodBlock* b);
  void Tap(uint32_t stage, float* data, uint32_t count);
  void Discriminate(OlkDspDemodBlock* b);
  void MeasureLevel(const OlkDspDemodBlock* b);
  bool BuildBuffers();
  void FreeBuffers();
  // No buffers and no blocks in flight.
  void DropBuffers();
  // Opens and closes a rate set-up: answers 1, or 0 with last error 14 when one of its steps
  // ran short (rates_ready_ then false).
  void BeginRateSetUp();
  OlkBool FinishRateSetUp();
  // 0, or the system's error of the thread that could not start (none left running).
  uint32_t StartWorkers();
  void StopWorkers();
  void FrontLoop();
  void BackLoop();
  bool OnWorkerThread() const;
  // Last reference released where the object cannot be destroyed at once (inside one of its
  // own callbacks): the thread that owns the running call finishes the job.
  bool DestroyIfPending();
  uint64_t WorkFramesNeeded();
  // Rebuilds the buffers when a rate change needs more (or less) room per resampled block.
  bool RoomForResampledBlock();

  void* buffer_ = nullptr;
  uint32_t work_frames_ = 0;
  OlkDspDemodBlock records_[3] = {};
  OlkDspDemodBlock* input_ = nullptr;
  OlkDspDemodBlock* front_ = nullptr;
  OlkDspDemodBlock* back_ = nullptr;
  std::atomic<bool> stop_{false};
  DemodEvent front_start_, front_done_, back_start_, back_done_;
  WorkerThread front_thread_, back_thread_;
  uintptr_t feeding_id_ = 0;
  std::atomic<bool> feeding_{false};
  std::mutex destroy_mutex_;
  std::atomic<bool> destroy_pending_{false};
  uintptr_t destroy_owner_ = 0;
  uint32_t target_rate_ = 0;  // internal rate given by a target word, else 0
  bool setup_short_ = false;  // a step of the running rate set-up lacked memory
};

// Process-wide kernels of the chain, chosen once at load.
struct DemodBaseKernels {
  // Mean power of count complex frames, in dB through the log2 fraction table.
  double (*SignalLevel)(const float* x, uint32_t count);
  // Limits n values to [-1, 1] in place (NaN becomes 0).
  void (*Limit)(float* x, uint32_t n);
  const char* variant;
};
extern DemodBaseKernels g_demod_base_kernels;
void SelectDemodBaseKernels(uint32_t cpu_flags);

}  // namespace olkdsp
