// Broadcast FM stereo: the discriminator gives the multiplex signal, a loop tracks its 19 kHz
// pilot, the difference signal is regained at twice the pilot phase, two resampling stages take
// sum and difference to 32 kHz (30 Hz - 15 kHz), then de-emphasis and the stereo matrix.
#include <math.h>
#include <string.h>

#include "demod/demod_classes.h"
#include "frame/last_error.h"
#include "util/aligned_buffer.h"

namespace olkdsp {

namespace {

// At 32000 Hz the de-emphasis response below is laid out in bins of rate / taps Hz.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kAudioRate = 32000.0;
// Bandwidths below this value make ChooseRoutine take the mono path.
constexpr uint32_t kStereoBandwidth = 190000;

struct RateEntry {
  uint32_t input, decimation;
};
// The input rates the class accepts, each with its decimation word.
constexpr RateEntry kRates[] = {
    {200000, 1},  {250000, 1},  {312500, 1},  {400000, 1},  {500000, 1},  {625000, 2},
    {800000, 2},  {1000000, 2}, {1250000, 4}, {2000000, 4}, {1562500, 5}, {2500000, 8},
    {3125000, 10}, {4000000, 10}, {5000000, 10}, {6250000, 20},
};

// Resampling plan for one internal rate: the discriminator decimates by disc_decimation, the first
// stage resamples by first_l / first_m to intermediate, and the second stage by second_l /
// second_m to 32000 Hz. For example, 250000 / 2 × 2 / 5 = 50000, and 50000 × 16 / 25 = 32000.
struct StageEntry {
  uint32_t internal, disc_decimation;
  uint32_t first_l, first_m;
  double intermediate;
  uint32_t second_taps, second_l, second_m;
};
constexpr StageEntry kStages[] = {
    {200000, 1, 1, 5, 40000, 512, 4, 5},   {250000, 2, 2, 5, 50000, 512, 16, 25},
    {312500, 2, 2, 5, 62500, 8192, 64, 125}, {400000, 3, 3, 10, 40000, 512, 4, 5},
    {500000, 4, 2, 5, 50000, 2048, 16, 25},
};

// The match on the internal rate is exact. Any other rate gives null, and OnInternalRateChanged
// then keeps a discriminator decimation of 1, leaves the first stages' ratios and the second
// stages untouched.
const StageEntry* StageFor(double internal) {
  for (const StageEntry& s : kStages)
    if (double(s.internal) == internal) return &s;
  return nullptr;
}

}  // namespace

TOlkDspDemodSubcarrier::TOlkDspDemodSubcarrier()
    : TOlkDspDemodBase(OLKDSP_CLASS_DEMOD_SUBCARRIER, 0) {
  // Types and tap counts are fixed here. Sample rates, ratios and edges of the resampling stages
  // follow in OnInternalRateChanged.
  for (IOlkDspFir* f : {static_cast<IOlkDspFir*>(&first_mono_), static_cast<IOlkDspFir*>(&first_stereo_)}) {
    f->SetFilterType(kFirBandPass);
    f->SetTaps(512);
  }
  second_mono_.SetFilterType(kFirBandPass);
  second_stereo_.SetFilterType(kFirBandPass);
  for (IOlkDspFir* f : {static_cast<IOlkDspFir*>(&deemphasis_mono_),
                        static_cast<IOlkDspFir*>(&deemphasis_stereo_)}) {
    f->SetFilterType(kFirUserResponse);
    f->SetTaps(128);
    f->SetSampleRate(kAudioRate);
  }
  noise_scale_ = 700000.0f;
  disc_forced_ = true;
  disc_on_ = true;
  ChooseRoutine();
  ObjectLock hold(this);
  // 200000 is the kRates entry with word 1, so the word is stored before the rate is applied, and
  // only a change from the base's earlier word is notified.
  const uint32_t old = decimation_;
  decimation_ = 1;
  input_rate_ = 0;  // run the whole set-up again, now with this class's hooks
  ApplyInputRate(200000);
  if (old != decimation_) Notify(OLKDSP_CHANGE_DECIMATION);
  // Without the first-stage buffer the block size is zeroed, and Demodulate gives empty blocks.
  if (!first_stage_) block_size_ = 0;
}

TOlkDspDemodSubcarrier::~TOlkDspDemodSubcarrier() {
  if (first_stage_) AlignedFree(first_stage_);
}

namespace {
const RateEntry* FindRate(uint32_t hz) {
  for (const RateEntry& r : kRates)
    if (r.input == hz) return &r;
  return nullptr;
}
}  // namespace

// Only an exact pair from kRates passes: 625000 with word 2 is allowed, but 625000 with word 1 is
// not.
bool TOlkDspDemodSubcarrier::RatesAllowed(uint32_t hz, uint32_t word) {
  const RateEntry* entry = FindRate(hz);
  return entry && entry->decimation == word;
}

OlkBool TOlkDspDemodSubcarrier::SetInputRate(uint32_t hz) {
  ObjectLock hold(this);
  // The word comes from kRates, not from the caller, and is stored before ApplyInputRate so the
  // set-up runs with it.
  const RateEntry* entry = FindRate(hz);
  if (!entry) return Fail(kErrorInvalidParameter);
  WaitFront();
  const uint32_t old = decimation_;
  decimation_ = entry->decimation;
  const OlkBool result = ApplyInputRate(hz);
  if (old != decimation_) Notify(OLKDSP_CHANGE_DECIMATION);
  return result;
}

OlkBool TOlkDspDemodSubcarrier::SetDecimation(uint32_t word) {
  ObjectLock hold(this);
  // The input rate fixes the word, so only the current word is accepted.
  if (word != decimation_) return Fail(kErrorInvalidParameter);
  if (rates_ready_) return Succeed();
  // The set-up of its input rate ran short of memory: given again, it runs again.
  return ApplyInputRate(input_rate_);
}

bool TOlkDspDemodSubcarrier::AllocateFirstStage(double frames_in) {
  // Sized in 64-bit (floating) arithmetic from the frames one block can bring: products of a
  // large block size and a rate overflow 32 bits.
  uint32_t l = 1, m = 1;
  first_mono_.GetRatio(&l, &m);
  // For example, 65536 frames in, a discriminator decimation of 2 and a ratio of 2 / 5 give 65536
  // / 2 × 2 / 5 + 64 = 13171.2, which becomes 13171 frames.
  const double frames = frames_in / (disc_decimation_ ? disc_decimation_ : 1) * l / m + 64;
  // The old buffer goes first, so any failure below leaves first_stage_ null and Demodulate gives
  // empty blocks.
  if (first_stage_) AlignedFree(first_stage_);
  first_stage_ = nullptr;
  first_stage_frames_ = 0;
  // Written as a negated test, so that a NaN size also fails.
  if (!(frames < 1e9)) return false;
  // Two floats per frame leave room for the stereo path's pairs.
  first_stage_ = static_cast<float*>(AlignedAlloc(sizeof(float) * 2 * size_t(frames)));
  if (!first_stage_) return false;
  first_stage_frames_ = size_t(frames);
  return true;
}

bool TOlkDspDemodSubcarrier::FitClassBuffers() { return AllocateFirstStage(WorkFrames()); }

OlkBool TOlkDspDemodSubcarrier::SetParameter(uint32_t id, const void* data, uint32_t size) {
  // Only ids 4 (non-zero means forced mono) and 5 (the de-emphasis value, where 0 skips the
  // filter) take a 4-byte value. The value is copied with memcpy because data need not be aligned.
  if ((id != 4 && id != 5) || size != 4 || !data) return Fail(kErrorInvalidParameter);
  int32_t value;
  memcpy(&value, data, 4);
  ObjectLock hold(this);
  if (id == 4) {
    const bool mono = value != 0;
    if (mono != forced_mono_) {
      forced_mono_ = mono;
      ChooseRoutine();
      Notify(OLKDSP_CHANGE_FORCED_MONO);
    }
  } else if (value != deemphasis_us_) {
    WaitBack();
    deemphasis_us_ = value;
    DesignDeemphasis();
    Notify(OLKDSP_CHANGE_DEEMPHASIS);
  }
  return Succeed();
}

uint32_t TOlkDspDemodSubcarrier::GetParameter(uint32_t id, void* out, uint32_t size) {
  ObjectLock hold(this);
  if (id == OLKDSP_CHANGE_FORCED_MONO) {
    const uint32_t mono = forced_mono_ ? 1 : 0;
    // Forced mono is answered as a 4-byte 0 or 1.
    return AnswerValue(&mono, 4, out, size);
  }
  if (id == OLKDSP_CHANGE_DEEMPHASIS) return AnswerValue(&deemphasis_us_, 4, out, size);
  return Fail(kErrorInvalidParameter);
}

// Every stage plan ends at 32000 Hz, whatever the input rate.
void TOlkDspDemodSubcarrier::UpdateOutputRate() { output_rate_ = kAudioRate; }

void TOlkDspDemodSubcarrier::ConfigureNoiseFilter() {
  // The noise meter's band, 16000 to 18000 Hz, lies above the 15000 Hz audio edge, at the first
  // stage's output rate.
  noise_filter_.SetSampleRate(first_mono_.GetOutputRate());
  noise_filter_.SetEdge2(16000);
  noise_filter_.SetEdge1(18000);
}

void TOlkDspDemodSubcarrier::OnInternalRateChanged() {
  const StageEntry* stage = StageFor(internal_rate_);
  disc_decimation_ = stage ? stage->disc_decimation : 1;
  // The discriminator filter's ratio is set before the base's hook runs, and disc_rate_ is read
  // only after that hook.
  SetUpStep(disc_filter_.SetRatio(1, disc_decimation_));
  TOlkDspDemodBase::OnInternalRateChanged();
  if (disc_decimation_ > 1) disc_filter_.SetEdge1(53000);
  const double fm = disc_rate_;
  for (IOlkDspFir* f : {static_cast<IOlkDspFir*>(&first_mono_), static_cast<IOlkDspFir*>(&first_stereo_)}) {
    f->SetSampleRate(fm);
    if (stage) SetUpStep(f->SetRatio(stage->first_l, stage->first_m));
    SetUpStep(f->SetTaps(512));
  }
  if (stage) {
    for (IOlkDspFir* f : {static_cast<IOlkDspFir*>(&second_mono_), static_cast<IOlkDspFir*>(&second_stereo_)}) {
      SetUpStep(f->SetTaps(stage->second_taps));
      f->SetSampleRate(stage->intermediate);
      SetUpStep(f->SetRatio(stage->second_l, stage->second_m));
    }
  }
  // The buffer is sized only after the stage ratios are set, since AllocateFirstStage reads
  // first_mono_'s ratio and disc_decimation_.
  class_buffers_fit_ = AllocateFirstStage(WorkFrames());
  SetUpStep(class_buffers_fit_);
  ConfigureNoiseFilter();
  for (IOlkDspFir* f : {static_cast<IOlkDspFir*>(&first_mono_), static_cast<IOlkDspFir*>(&first_stereo_),
                        static_cast<IOlkDspFir*>(&second_mono_), static_cast<IOlkDspFir*>(&second_stereo_)}) {
    // All four resampling filters pass 30 Hz to 15 kHz.
    f->SetEdge2(30);
    f->SetEdge1(15000);
  }
  // Both run last, because they read disc_rate_ and the de-emphasis filter's taps and rate.
  ResetPilot();
  DesignDeemphasis();
}

void TOlkDspDemodSubcarrier::ResetPilot() {
  const double fm = disc_rate_;
  // A fresh PilotLoop brings back the default kp and ki and zero phases, and the stereo indicator
  // is cleared with it.
  status_word_ = 0;
  PilotLoop p;
  // Each smoother has a retention of exp(-c / fm) and a weight of 1 - retention, so the two sum to
  // 1. At fm = 200000 the lock retention exp(-2 pi / 200000) is about 0.99997.
  const double alpha = exp(-125.66370614359172 / fm);
  p.arm_retention = float(alpha);
  p.arm_weight = float(1 - alpha);
  // At fm = 200000 the increment is 119380.52 / 200000 ≈ 0.597, and corrections are clipped to ±2
  // pi × 100 / 200000 ≈ 0.00314.
  p.increment = float(119380.52083641214 / fm);
  p.correction_max = float(kTwoPi * 100 / fm);
  p.correction_min = -p.correction_max;
  const double beta = exp(-kTwoPi / fm);
  p.lock_retention = float(beta);
  p.lock_weight = float(1 - beta);
  const double gamma = exp(-62831.853071795864 / fm);
  p.error_retention = float(gamma);
  p.error_weight = float(1 - gamma);
  pilot_ = p;
}

void TOlkDspDemodSubcarrier::DesignDeemphasis() {
  // A zero value keeps the previous response, and both paths then skip the de-emphasis filter.
  if (deemphasis_us_ == 0) return;
  const uint32_t n = deemphasis_mono_.GetTaps();
  const double rate = deemphasis_mono_.GetSampleRate();
  double response[4096] = {};
  const uint32_t half = n / 2 < 4096 ? n / 2 : 4096;
  const double delta = rate * 0.5 / half;
  // With 128 taps at 32000 Hz, half is 64 and delta is 250 Hz, so bins 1 to 60 (250 Hz to 15000
  // Hz) are set and bins 0 and 61 to 63 stay zero.
  for (uint32_t i = uint32_t(ceil(30 / delta)); i < half && delta * i <= 15000; ++i) {
    const double x = delta * i * deemphasis_us_ * 1e-11 * 628318.5307179586;
    response[i] = 1 / sqrt(x * x + 1);
  }
  deemphasis_mono_.SetResponse(response);
  deemphasis_stereo_.SetResponse(response);
}

void TOlkDspDemodSubcarrier::ChooseRoutine() {
  WaitBack();
  // Stereo needs both a bandwidth of at least 190000 and forced mono off.
  stereo_path_ = !(bandwidth_ < kStereoBandwidth || forced_mono_);
  if (!stereo_path_) status_word_ = 0;
}

void TOlkDspDemodSubcarrier::OnBandwidthChanged() {
  TOlkDspDemodBase::OnBandwidthChanged();
  ChooseRoutine();
}

void TOlkDspDemodSubcarrier::MonoPath(OlkDspDemodBlock* b) {
  const int32_t count1 =
      first_mono_.ProcessFloat(first_stage_, b->real, int32_t(b->real_count));
  if (noise_meter_on_ && count1 > 0) {
    noise_filter_.ProcessFloat(noise_buffer_, first_stage_, count1);
    double sum = 0;
    for (int32_t i = 0; i < count1; ++i) sum += fabs(noise_buffer_[i]);
    // A mean absolute level of 1e-4 gives 1e-4 × 700000 = 70. Values are clipped at 100, then
    // smoothed with 0.7 of the old level and 0.3 of the new.
    double v = sum * noise_scale_ / count1;
    if (v > 100) v = 100;
    noise_level_ = 0.7 * noise_level_ + 0.3 * v;
  }
  const int32_t count = second_mono_.ProcessFloat(b->work, first_stage_, count1);
  b->count = uint32_t(count > 0 ? count : 0);
  if (deemphasis_us_ != 0) deemphasis_mono_.ProcessFloat(b->work, b->work, count);
  if (channels_ == 2) {
    // The loop walks from the end backward, so slot i is read before slots 2i and 2i+1, which lie
    // at or beyond it, are written.
    for (uint32_t i = b->count; i-- > 0;) b->work[2 * i] = b->work[2 * i + 1] = b->work[i];
  }
}

void TOlkDspDemodSubcarrier::StereoPath(OlkDspDemodBlock* b) {
  // The pilot kernel reads b->real and writes pairs into b->work. A fallback to MonoPath reads
  // b->real again and overwrites those pairs.
  g_demod_kernels.pilot(&pilot_, b->real, b->work, b->real_count);
  const bool locked = pilot_.lock > 0.5f;
  status_word_ = locked ? 1 : 0;
  if (channels_ != 2 || !locked) {
    MonoPath(b);
    return;
  }
  const int32_t count1 =
      first_stereo_.ProcessFloat(first_stage_, b->work, int32_t(b->real_count));
  const int32_t count = second_stereo_.ProcessFloat(b->work, first_stage_, count1);
  b->count = uint32_t(count > 0 ? count : 0);
  if (deemphasis_us_ != 0) deemphasis_stereo_.ProcessFloat(b->work, b->work, count);
  g_demod_kernels.matrix(b->work, b->count);
}

void TOlkDspDemodSubcarrier::Demodulate(OlkDspDemodBlock* b) {
  // When the first-stage allocation has failed, the block comes out empty.
  if (!first_stage_) {
    b->count = 0;
    return;
  }
  if (stereo_path_) {
    StereoPath(b);
  } else {
    MonoPath(b);
  }
}

}  // namespace olkdsp
