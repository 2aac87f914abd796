#include "drm/drm_bridge.h"

#include <math.h>
#include <string.h>

#include "convert/conversion_kernels.h"
#include "fir/fir_design.h"
#include "util/aligned_buffer.h"

namespace olkdsp {

namespace {

constexpr uint32_t kIfCentreHz = 12000;
constexpr uint32_t kLowRateIfHz = 6000;
constexpr uint32_t kLowRateLimit = 34000;

struct SineTable {
  float values[kDrmRateHz];
  SineTable() {
    for (uint32_t i = 0; i < kDrmRateHz; ++i)
      values[i] = float(sin(double(i) * 0.0001308996938995747));
  }
};

// The internal rate the base's set-up gives for an input rate and a decimation word: the
// target of a target-rate word, else the resampler's output rate at 1:word.
double InternalRateOf(uint32_t input_rate, uint32_t word) {
  if (word & OLKDSP_DEMOD_TARGET_RATE) return double(word & ~OLKDSP_DEMOD_TARGET_RATE);
  return double(input_rate) * 1u / word;
}

// The IF filter can bring an internal rate to 48000 Hz (within 5 Hz): its two fixed set-ups,
// or factors found for it within the resampler's.
bool IfRatioExists(double fs) {
  if (fs == double(kDrmRateHz) || fs == double(kLowRateLimit)) return true;
  uint32_t l, m;
  return FindResampleRatio(fs, kDrmRateHz, &l, &m);
}

}  // namespace

const float* DrmSineTable() {
  static const SineTable table;
  return table.values;
}

TOlkDspDrmBridge::TOlkDspDrmBridge(std::unique_ptr<IDrmLink> link)
    : TOlkDspDemodBase(OLKDSP_CLASS_DRM_BRIDGE, 19000), link_(std::move(link)) {
  DrmSineTable();
  if_buffer_ = static_cast<float*>(AlignedAlloc(sizeof(float) * kIfBufferSamples));
  audio_ = static_cast<int16_t*>(AlignedAlloc(sizeof(int16_t) * 2 * kAudioFrames));
  noise_scale_ = 100.0f;
  two_workers_ = false;
  if_filter_.SetFilterType(kFirBandPass);
  image_filter_.SetFilterType(kFirBandPass);
  image_filter_.SetSampleRate(kDrmRateHz);
  image_filter_.SetEdge2(7000);
  image_filter_.SetEdge1(17000);
  image_filter_.SetTaps(128);
  audio_filter_.SetFilterType(kFirLowPass);
  audio_filter_.SetSampleRate(kDrmRateHz);
  audio_filter_.SetRatio(2, 3);
  audio_filter_.SetTaps(256);
  audio_filter_.SetEdge1(15500);
  if_mixer_ = {0, step_multiplier_ * kIfCentreHz, internal_table_size_, internal_table_};
  // The base's constructor ran its own hooks: the whole set-up runs again with this class's,
  // so that an IF filter short of memory leaves the bridge unusable like any set-up step.
  SetBandwidth(10000);
  ObjectLock hold(this);
  input_rate_ = 0;
  ApplyInputRate(48000);
}

TOlkDspDrmBridge::~TOlkDspDrmBridge() {
  link_.reset();  // ends the helper
  AlignedFree(if_buffer_);
  AlignedFree(audio_);
}

void TOlkDspDrmBridge::Reset() {
  ObjectLock lock(this);
  TOlkDspDemodBase::Reset();
  block_.MarkReset();
  sine_index_ = 0;
  if_filter_.Reset();
  image_filter_.Reset();
  audio_filter_.Reset();
  std::lock_guard<std::mutex> status(status_lock_);
  memset(status_record_, 0, sizeof status_record_);
}

// The helper takes its IF at 48000 Hz: the chain runs at 24000 Hz or more, from an input rate no
// lower, with factors that bring it to 48000 Hz.
bool TOlkDspDrmBridge::RatesAllowed(uint32_t hz, uint32_t word) {
  if (word == 0 || hz < kDrmMinInternalRate) return false;
  const double fs = InternalRateOf(hz, word);
  return fs >= kDrmMinInternalRate && IfRatioExists(fs) && TOlkDspDemodBase::RatesAllowed(hz, word);
}

OlkBool TOlkDspDrmBridge::SetDecimation(uint32_t word) {
  // A target below the helper's rates is refused even where the input rate would take it as 1.
  if ((word & OLKDSP_DEMOD_TARGET_RATE) && (word & ~OLKDSP_DEMOD_TARGET_RATE) < kDrmMinInternalRate)
    return Fail(87);
  return TOlkDspDemodBase::SetDecimation(word);
}

OlkBool TOlkDspDrmBridge::SetParameter(uint32_t id, const void* data, uint32_t size) {
  if (id != kDrmParameterFolder && id != kDrmParameterOptionA && id != kDrmParameterOptionB)
    return TOlkDspDemodBase::SetParameter(id, data, size);
  if (!data) return Fail(87);
  if (id != kDrmParameterFolder) {
    uint32_t value;
    if (size != 4) return Fail(87);
    memcpy(&value, data, 4);
    if (value > 4) return Fail(87);
    (id == kDrmParameterOptionA ? option_a_ : option_b_) = uint8_t(value);
    return Succeed();
  }
  uint32_t chars = size / 2;
  if (chars == 0) return Fail(87);
  if (chars > kDrmMaxFolderChars) return Fail(111);  // ERROR_BUFFER_OVERFLOW
  if (streaming_) return Succeed();                  // sent once per object
  uint16_t text[kDrmMaxFolderChars + 1] = {};
  memcpy(text, data, size_t(chars) * 2);
  uint32_t length = 0;
  while (length < chars && text[length] != 0) ++length;
  uint32_t answer;
  {
    std::lock_guard<std::mutex> pipe(pipe_lock_);
    answer = link_->SendDataFolder(text, length);
  }
  if (answer != 0) return Fail(answer);
  memcpy(folder_, text, sizeof folder_);
  folder_chars_ = length;
  block_.MarkReset();
  streaming_ = true;
  return Succeed();
}

uint32_t TOlkDspDrmBridge::GetParameter(uint32_t id, void* out, uint32_t size) {
  if (id == kDrmParameterFolder) {
    if (size == 0) {
      last_error_ = 0;
      return folder_chars_ ? 2 * (folder_chars_ + 1) : 0;
    }
    if (!out) return Fail(87);
    uint32_t chars = folder_chars_ + 1;
    if (chars > size / 2) chars = size / 2;
    memcpy(out, folder_, size_t(chars) * 2);
    // Reading the folder starts the options and the stream over.
    block_.MarkReset();
    option_a_ = option_b_ = 0;
    last_error_ = 0;
    return 2 * chars;
  }
  if (id == kDrmParameterOptionA || id == kDrmParameterOptionB) {
    if (size == 0) return 4;
    if (size != 4 || !out) return Fail(87);
    const uint32_t value = id == kDrmParameterOptionA ? option_a_ : option_b_;
    memcpy(out, &value, 4);
    last_error_ = 0;
    return 4;
  }
  return TOlkDspDemodBase::GetParameter(id, out, size);
}

uint32_t TOlkDspDrmBridge::GetStatus(uint32_t id, void* out, uint32_t size) {
  if (id != kDrmStatusRecord) return TOlkDspDemodBase::GetStatus(id, out, size);
  if (size == 0) return kDrmClientStatusBytes;
  if (!out || size != kDrmClientStatusBytes) return Fail(87);
  uint8_t copy[kDrmStatusRecordBytes];
  {
    std::lock_guard<std::mutex> status(status_lock_);
    memcpy(copy, status_record_, sizeof copy);
  }
  uint32_t valid;
  memcpy(&valid, copy, 4);
  if (valid == 1)
    BuildDrmClientStatus(copy, static_cast<uint8_t*>(out), link_->TextConverter());
  else
    memset(out, 0, kDrmClientStatusBytes);
  last_error_ = 0;
  return kDrmClientStatusBytes;
}

void TOlkDspDrmBridge::UpdateBandwidthRange() { bandwidth_min_ = bandwidth_max_ = 10000; }

void TOlkDspDrmBridge::UpdateOutputRate() { output_rate_ = 32000.0; }

void TOlkDspDrmBridge::OnInternalRateChanged() {
  TOlkDspDemodBase::OnInternalRateChanged();
  // 8192 / 48000 of a second of input per block: about one exchange per block.
  SetFramesPerBlockLimit(double(input_rate_) / internal_rate_ * internal_rate_ *
                         0.17066666666666666);
  ConfigureIfFilter();
  if_mixer_ = {0, step_multiplier_ * (low_rate_ ? kLowRateIfHz : kIfCentreHz),
               internal_table_size_, internal_table_};
  block_.MarkReset();
}

void TOlkDspDrmBridge::ConfigureIfFilter() {
  const double fs = internal_rate_;
  TOlkDspFirFloat& f = if_filter_;
  if (fs == double(kDrmRateHz)) {
    f.SetFilterType(kFirBandPass);
    f.SetSampleRate(fs);
    SetUpStep(f.SetRatio(1, 1));
    SetUpStep(f.SetTaps(256));
    f.SetEdge2(7000);
    f.SetEdge1(17000);
    low_rate_ = false;
    return;
  }
  if (fs == double(kLowRateLimit)) {
    f.SetFilterType(kFirHighPass);
    f.SetSampleRate(fs);
    SetUpStep(f.SetRatio(24, 17));
    SetUpStep(f.SetTaps(6144));
    f.SetEdge2(7000);
    low_rate_ = false;
    return;
  }
  uint32_t l = 1, m = 1;
  low_rate_ = fs < kLowRateLimit;
  if (!FindResampleRatio(fs, kDrmRateHz, &l, &m)) {
    // The rate setters refuse such a rate first; should one get here, the bridge takes no
    // frames rather than send the helper an IF at the wrong rate.
    SetUpStep(false);
    return;
  }
  f.SetFilterType(kFirBandPass);
  f.SetSampleRate(fs);
  SetUpStep(f.SetRatio(l, m));
  SetUpStep(f.SetTaps(l * 256));
  f.SetEdge2(low_rate_ ? 1000 : 7000);
  f.SetEdge1(low_rate_ ? 11000 : 17000);
}

void TOlkDspDrmBridge::Demodulate(OlkDspDemodBlock* b) {
  status_word_ = 0;
  const uint32_t n = b->count;
  b->count = 0;
  if (!streaming_ || internal_rate_ < kDrmMinInternalRate || !Usable() || !if_mixer_.table)
    return;
  // Real IF: Re(x exp(+j 2 pi f t)) through the conjugate of the table entry.
  float* work = b->work;
  const float* table = if_mixer_.table;
  uint32_t index = if_mixer_.index;
  for (uint32_t i = 0; i < n; ++i) {
    const float re = work[2 * i], im = work[2 * i + 1];
    work[i] = re * table[2 * index] + im * table[2 * index + 1];
    index = uint32_t((uint64_t(index) + if_mixer_.step) % if_mixer_.size);
  }
  if_mixer_.index = index;

  // k inputs give at most k L / M outputs, rounded up: the filter is given no more inputs at a
  // time than the IF buffer holds the outputs of, and each piece goes on before the next.
  uint32_t l = 1, m = 1;
  if_filter_.GetRatio(&l, &m);
  const uint64_t fit = uint64_t(kIfBufferSamples) * m / l;
  if (fit == 0) return;
  const uint32_t piece = fit < n ? uint32_t(fit) : n;

  block_.SetOptions(option_a_, option_b_);
  bool record_changed = false;
  uint32_t frames = 0;
  for (uint32_t done = 0; done < n;) {
    const uint32_t k = n - done < piece ? n - done : piece;
    const int32_t got = if_filter_.ProcessFloat(if_buffer_, work + done, int32_t(k));
    done += k;
    const uint32_t a = got > 0 ? uint32_t(got) : 0;
    if (low_rate_) {
      const float* sine = DrmSineTable();
      for (uint32_t i = 0; i < a; ++i) {
        if_buffer_[i] *= sine[sine_index_];
        sine_index_ = (sine_index_ + kLowRateIfHz) % kDrmRateHz;
      }
      image_filter_.ProcessFloat(if_buffer_, if_buffer_, int32_t(a));
    }
    bool changed = false;
    {
      std::lock_guard<std::mutex> pipe(pipe_lock_);
      frames += block_.Feed(link_.get(), if_buffer_, a, audio_ + 2 * size_t(frames),
                            kAudioFrames - frames, received_record_, &changed);
    }
    record_changed = record_changed || changed;
  }
  if (record_changed) {
    std::lock_guard<std::mutex> status(status_lock_);
    memcpy(status_record_, received_record_, sizeof status_record_);
  }
  if (frames == 0) return;
  const int32_t e = audio_filter_.ProcessShort(audio_, audio_, int32_t(frames));
  uint32_t out = e > 0 ? uint32_t(e) : 0;
  if (out > WorkFrames()) out = WorkFrames();
  const ConversionKernels& k = g_conversion_kernels;
  if (channels_ == 2)
    k.ConvertComplexShortToComplexFloat(work, audio_, out);
  else
    k.ConvertComplexShortMeanToFloat(work, audio_, out);
  b->count = out;
}

}  // namespace olkdsp
