/*
 * Runs the shared demodulator chain. Fed frames are converted into blocks, and each closed block
 * passes through a front half (input offset mix, resampling, channel mixers and filter, notch,
 * level, AGC) and then a back half (discriminator, the class's Demodulate, noise meter, output
 * conversion and delivery). The halves run inline on the feeding thread, or on worker threads: one
 * worker takes the front half while the feeder runs the back half, or two workers take both
 * halves, with block records rotating between them and start and done events pacing each step.
 * Rate, block-size and flag setters rebuild filters, oscillator tables and one aligned buffer
 * while the workers are idle, and they cascade range limits with change notifications. Reference
 * counting defers destruction when the last release comes from inside one of the object's own
 * calls.
 */
#include "demod/demod_base.h"

#include <math.h>
#include <string.h>


#include "convert/conversion_kernels.h"
#include "fir/fir_design.h"
#include "frame/cpu_features.h"
#include "frame/last_error.h"
#include "frame/shared_tables.h"
#include "util/aligned_buffer.h"

namespace olkdsp {

// ---------------------------------------------------------------------------------------------
// Events

void DemodEvent::Set() {
  // Set stays latched until Reset and wakes every waiter, so a Wait that begins after Set returns
  // at once.
  std::lock_guard<std::mutex> hold(mutex_);
  set_ = true;
  changed_.notify_all();
}

// Clears without notifying, because waiters only ever wait for the set state.
void DemodEvent::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  set_ = false;
}

void DemodEvent::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate returns at once when the event is already set and absorbs spurious wake-ups.
  changed_.wait(hold, [this] { return set_; });
}

bool DemodEvent::IsSet() {
  std::lock_guard<std::mutex> hold(mutex_);
  return set_;
}

// ---------------------------------------------------------------------------------------------
// Chain kernels

DemodBaseKernels g_demod_base_kernels;

namespace {

constexpr double kTwoPi = 6.283185307179586;
// This is 1/(2π); it turns a phase step in radians into cycles per sample in Discriminate.
constexpr float kInvTwoPi = 0.15915494f;
// RatesAllowed accepts input rates from 5 Hz to 200 MHz inclusive.
constexpr uint32_t kMinInputRate = 5;
constexpr uint32_t kMaxInputRate = 200000000;
// Input rates above this go through pre_filter_ at 1:1 and then through resampler_.
constexpr uint32_t kTwoStageAbove = 100000;
// The largest block size SetBlockSize accepts before rounding to a multiple of 4, which is 2^28
// frames.
constexpr uint32_t kMaxBlockFrames = 0x10000000;
// Frames a resampler may give beyond F L / M for one block (rounding of its phase).
constexpr uint32_t kResampleMargin = 16;

// Mean power of count complex frames, taken over all 2 × count floats. The count must be non-zero,
// which MeasureLevel checks; otherwise the mean is 0/0.
double LevelX87(const float* x, uint32_t count) {
  long double sum = 0;
  for (uint32_t i = 0; i < 2 * count; ++i) sum += (long double)x[i] * x[i];
  const float p = float(sum / (2.0L * count));
  uint32_t bits;
  memcpy(&bits, &p, 4);
  // log2 of p is split into the exponent and a table entry indexed by the top 9 mantissa bits: p =
  // 0.25 gives e = −2 and index 0. A zero power has exponent field 0, so e = −127 gives a finite
  // floor.
  const int e = int((bits >> 23) & 0xFF) - 127;
  return (e + double(Log2FractionTable[(bits >> 14) & 0x1FF])) * double(DbPerOctave);
}

// Same computation as LevelX87, but with a double accumulator and the double copy of the fraction
// table.
double LevelSse2(const float* x, uint32_t count) {
  double sum = 0;
  for (uint32_t i = 0; i < 2 * count; ++i) sum += double(x[i]) * x[i];
  const float p = float(sum / (2.0 * count));
  uint32_t bits;
  memcpy(&bits, &p, 4);
  const int e = int((bits >> 23) & 0xFF) - 127;
  return (e + Log2FractionTableDouble[(bits >> 14) & 0x1FF]) * double(DbPerOctave);
}

void LimitValues(float* x, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const float v = x[i];
    // Clamps to [−1, 1]. A NaN fails all three comparisons and becomes 0, so the integer
    // conversions never receive it.
    x[i] = v > 1.0f ? 1.0f : (v >= -1.0f ? v : (v < -1.0f ? -1.0f : 0.0f));
  }
}

// Output conversions of limited values, in place (narrowing front to back is safe).
void ToShort(float* x, uint32_t n) {
  // The int16 for index i lands in bytes 2i..2i+1, inside the float at index i/2 or below, and
  // x[i] is read before the write.
  int16_t* d = reinterpret_cast<int16_t*>(x);
  // Limited input keeps x × 32767 within the int16 range; lrintf rounds in the current rounding
  // mode.
  for (uint32_t i = 0; i < n; ++i) d[i] = int16_t(lrintf(x[i] * 32767.0f));
}

void ToInt(float* x, uint32_t n) {
  // int32 has the same width as float, so each write replaces exactly the value just read. The
  // product is formed in double, so 1.0 gives 2147483647 exactly.
  int32_t* d = reinterpret_cast<int32_t*>(x);
  for (uint32_t i = 0; i < n; ++i) d[i] = int32_t(lrint(double(x[i]) * 2147483647.0));
}

int32_t Clamp(int64_t v, int32_t lo, int32_t hi) {
  // Takes int64 so that an unsigned 32-bit bandwidth and int32 limits compare without wrapping.
  return int32_t(v < lo ? lo : (v > hi ? hi : v));
}

}  // namespace

void SelectDemodBaseKernels(uint32_t cpu_flags) {
  // The kernels are filled in a local and stored with one assignment. The SSE2 flag picks the
  // double-accumulating level kernel; Limit is the same on both paths.
  DemodBaseKernels k;
  k.SignalLevel = (cpu_flags & kCpuSse2) ? LevelSse2 : LevelX87;
  k.Limit = LimitValues;
  k.variant = (cpu_flags & kCpuSse2) ? "sse2" : "x87";
  g_demod_base_kernels = k;
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

TOlkDspDemodBase::TOlkDspDemodBase(uint32_t class_id, uint32_t minimum_frames)
    : TOlkDspCountedObject(class_id), minimum_frames_(minimum_frames) {
  // Default filter set-up. SetUpRates sets the pre-filter and resampler edges again,
  // OnBandwidthChanged sets the channel edge, and NotchCascade sets the notch edge.
  pre_filter_.SetFilterType(kFirLowPass);
  pre_filter_.SetEdge1(2000);
  pre_filter_.SetTaps(96);
  pre_filter_.SetWindowType(4);
  pre_filter_.SetEdgeCorrection(0);
  resampler_.SetFilterType(kFirLowPass);
  resampler_.SetEdge1(2000);
  resampler_.SetTaps(1024);
  resampler_.SetWindowType(4);
  resampler_.SetEdgeCorrection(0);
  channel_filter_.SetFilterType(kFirLowPass);
  channel_filter_.SetEdge1(2000);
  channel_filter_.SetTaps(600);
  channel_filter_.SetEdgeCorrection(0);
  disc_filter_.SetFilterType(kFirLowPass);
  disc_filter_.SetTaps(100);
  noise_filter_.SetTaps(128);
  noise_filter_.SetFilterType(kFirBandPass);
  notch_filter_.SetFilterType(kFirHighPass);
  notch_filter_.SetEdge2(1000);
  notch_filter_.SetTaps(256);
  // The AGC starts enabled at 48000 Hz; OnInternalRateChanged replaces that rate.
  agc_.SetParameters(-10, 0.005, 0.2);
  agc_.SetEnabled(1);
  agc_.SetFixedGain(0);
  agc_.SetSampleRate(48000);

  // Both tables start at the 48000 size. A failed acquisition leaves size 0, and the mixer records
  // built here carry that size.
  input_table_ = AcquireOscTable(48000);
  input_table_size_ = input_table_ ? 48000 : 0;
  internal_table_ = AcquireOscTable(48000);
  internal_table_size_ = internal_table_ ? 48000 : 0;
  input_mixer_ = {0, 0, input_table_size_, input_table_};
  for (MixerRecord& m : mixers_) m = {0, 0, internal_table_size_, internal_table_};

  // The buffers come before the rate set-up; if they fail, block size 0 makes Feed refuse frames.
  // ApplyInputRate then builds the rates, tables and mixer steps, unless 48000 is already the rate
  // with rates_ready_ set.
  if (!BuildBuffers()) block_size_ = 0;
  ApplyInputRate(48000);
}

TOlkDspDemodBase::~TOlkDspDemodBase() {
  // Workers are stopped before the buffers they use are freed. Each table is released by the size
  // it was acquired for.
  StopWorkers();
  FreeBuffers();
  if (input_table_) ReleaseOscTable(input_table_size_);
  if (internal_table_) ReleaseOscTable(internal_table_size_);
}

void TOlkDspDemodBase::Destroy() {
  // Workers first: the class's own buffers, freed by its destructor, are theirs to use.
  StopWorkers();
  // The destructor's StopWorkers then finds worker_running_ false and returns at once.
  delete this;
}

uint32_t TOlkDspDemodBase::AddRef() {
  ObjectLock hold(this);
  // The object lock orders count changes made from different threads.
  return ++references_;
}

uint32_t TOlkDspDemodBase::Release() {
  ObjectLock hold(this);
  const uint32_t left = --references_;
  // Only the release that brings the count to 0 continues. The lock is dropped first, because
  // Destroy deletes the object that owns it.
  if (left != 0) return left;
  hold.Unlock();
  // Inside one of its own calls (a callback on a worker, or on the feeding thread during a
  // feed) the object cannot be destroyed here: joining its own thread would never return and
  // the running call would go on in freed memory. The owner of that call finishes the job.
  {
    std::lock_guard<std::mutex> guard(destroy_mutex_);
    if (OnWorkerThread() || (feeding_ && CurrentThreadToken() == feeding_id_)) {
      destroy_owner_ = CurrentThreadToken();
      destroy_pending_ = true;
      // Returns 0 although the object still exists. The recorded owner thread destroys it, either
      // in DestroyIfPending or at the end of Feed.
      return 0;
    }
  }
  Destroy();
  return 0;
}

bool TOlkDspDemodBase::DestroyIfPending() {
  // A quick check before taking the lock.
  if (!destroy_pending_) return false;
  {
    std::lock_guard<std::mutex> hold(destroy_mutex_);
    const uintptr_t self = CurrentThreadToken();
    // Threads other than the recorded owner leave destruction to that owner.
    if (destroy_owner_ != self) return false;
    // A feed call in progress on another thread (it may be waiting for this worker) finishes
    // the job when it returns.
    if (feeding_ && feeding_id_ != self) {
      destroy_owner_ = feeding_id_;
      return false;
    }
  }
  // On a worker thread, Destroy's StopWorkers detaches this thread instead of joining it, and the
  // caller's loop returns without touching any member.
  Destroy();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Buffers

uint64_t TOlkDspDemodBase::WorkFramesNeeded() {
  // minimum_frames_ is the class's own floor on a block's frame count.
  const uint64_t f = block_size_ > minimum_frames_ ? block_size_ : minimum_frames_;
  // The work and tap buffers hold the resampled block: with a target rate above the input rate
  // that is more frames than were fed.
  uint32_t l = 1, m = 1;
  resampler_.GetRatio(&l, &m);
  // Only an interpolating ratio makes the block grow. Block 4096 with l = 3 and m = 2 needs (12288
  // + 1) / 2 = 6144 frames plus the margin of 16, which is 6160. Plain decimation, or l ≤ m, keeps
  // f.
  if (decimation_ != 1 && l > m) return (f * l + m - 1) / m + kResampleMargin;
  return f;
}

bool TOlkDspDemodBase::RoomForResampledBlock() {
  // The buffers are rebuilt only when the needed work size has changed, for example after a new
  // resampling ratio; block size 0 needs no buffers.
  if (block_size_ == 0 || (buffer_ && WorkFramesNeeded() == work_frames_)) return true;
  // Without room the buffers are gone (nothing is taken); the block size stays, so that the
  // set-up given again can build them.
  return BuildBuffers();
}

void TOlkDspDemodBase::DropBuffers() {
  FreeBuffers();
  for (OlkDspDemodBlock& r : records_) r = OlkDspDemodBlock{};
}

bool TOlkDspDemodBase::BuildBuffers() {
  // Dropping first clears every record, so records this layout does not use hold null pointers and
  // zero counts.
  DropBuffers();
  if (block_size_ == 0) return false;
  const uint64_t f = block_size_ > minimum_frames_ ? block_size_ : minimum_frames_;
  const uint64_t w = WorkFramesNeeded();
  // One record when inline. A single worker rotates an input and a front record, and two workers
  // also need a back record.
  const uint32_t records = !worker_running_ ? 1 : (two_workers_ ? 3 : 2);
  const uint64_t per_record =
      (2 * f + 2 * w + 2 * w + (worker_running_ ? 4 * w : 0)) * sizeof(float);
  // The noise buffer adds 8w bytes (2w floats). For example, f = w = 4096 without workers gives 3
  // × 8192 floats × 4 = 98304 bytes per record, plus 32768 and 64, for 131136 in all.
  const uint64_t bytes = records * per_record + 8 * w + 64;
  // w is kept within 31 bits so work_frames_ fits in 32 bits. Byte totals above half of SIZE_MAX
  // are refused before allocating.
  if (w > 0x7FFFFFFF || bytes > (uint64_t(SIZE_MAX) >> 1)) return false;
  buffer_ = AlignedAlloc(size_t(bytes));
  if (!buffer_) return false;
  work_frames_ = uint32_t(w);
  float* p = static_cast<float*>(buffer_);
  for (uint32_t i = 0; i < records; ++i) {
    OlkDspDemodBlock& r = records_[i];
    r.input = p, p += 2 * f;
    r.work = p, p += 2 * w;
    r.real = p, p += 2 * w;
    if (worker_running_) {
      r.tap3 = p, p += 2 * w;
      r.tap4 = p, p += 2 * w;
    }
  }
  noise_buffer_ = p;
  // front_ and back_ are set even with one record; they then point at cleared records, which the
  // inline path never processes.
  input_ = &records_[0];
  front_ = &records_[1];
  back_ = &records_[2];
  return true;
}

void TOlkDspDemodBase::FreeBuffers() {
  if (buffer_) AlignedFree(buffer_);
  buffer_ = nullptr;
  noise_buffer_ = nullptr;
  work_frames_ = 0;
}

void TOlkDspDemodBase::SetFramesPerBlockLimit(double frames) {
  // Values are truncated (2.7 gives 2) and saturate at 2^32 − 1. Feed closes blocks at the smaller
  // of this and block_size_.
  if (!(frames >= 1.0)) frames = 1.0;  // also NaN
  frame_limit_ = frames >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(frames);
}

// ---------------------------------------------------------------------------------------------
// Threads

bool TOlkDspDemodBase::OnWorkerThread() const {
  // Release uses this to hand destruction to the worker that is running the call.
  return worker_running_ && (front_thread_.IsCurrent() || back_thread_.IsCurrent());
}

void TOlkDspDemodBase::WaitFront() {
  // The front worker sets its done event only after its step returns. If a callback on that worker
  // called a setter that waited here, it would wait for itself and never return.
  if (worker_running_ && !front_thread_.IsCurrent()) front_done_.Wait();
}

void TOlkDspDemodBase::WaitBack() {
  // A back worker exists only with two workers. With one worker, the back half runs on the feeding
  // thread.
  if (worker_running_ && two_workers_ && !back_thread_.IsCurrent()) back_done_.Wait();
}

void TOlkDspDemodBase::WaitAll() {
  WaitFront();
  WaitBack();
}

uint32_t TOlkDspDemodBase::StartWorkers() {
  // The start events are reset so the loops block. The done events are set so the first CloseBlock
  // does not wait for work that was never given.
  stop_ = false;
  front_start_.Reset();
  back_start_.Reset();
  front_done_.Set();
  back_done_.Set();
  uint32_t error = front_thread_.Start(
      [](void* self) { static_cast<TOlkDspDemodBase*>(self)->FrontLoop(); }, this);
  if (error || !two_workers_) return error;
  error = back_thread_.Start(
      [](void* self) { static_cast<TOlkDspDemodBase*>(self)->BackLoop(); }, this);
  // If the back thread fails, the front thread is woken with stop_ set and joined, so no thread is
  // left running.
  if (error) {
    stop_ = true;
    front_start_.Set();
    front_thread_.Join();
  }
  return error;
}

void TOlkDspDemodBase::StopWorkers() {
  if (!worker_running_) return;
  // stop_ is set before the start events, so each loop that wakes sees it and returns.
  stop_ = true;
  front_start_.Set();
  back_start_.Set();
  // A thread cannot join itself, so a worker that ends the object detaches its own thread instead.
  for (WorkerThread* t : {&front_thread_, &back_thread_}) {
    if (t->IsCurrent()) {
      t->Detach();  // the worker ending the object ends itself on return
    } else {
      t->Join();
    }
  }
  worker_running_ = false;
}

void TOlkDspDemodBase::FrontLoop() {
  for (;;) {
    front_start_.Wait();
    if (stop_) return;
    // The start event is reset before the work. CloseBlock sets it again only after front_done_,
    // so a new start is never lost.
    front_start_.Reset();
    OlkDspDemodBlock* b = front_;
    // The copied-tap counts start at 0, so a block with no tap copies delivers none.
    b->tap3_count = b->tap4_count = 0;
    // Taps are delivered here unless the feeding thread delivers them; in that case ProcessFront
    // copies them for CloseBlock.
    ProcessFront(b, !caller_delivers_);
    // A callback may have made the last release. After destruction the loop returns without
    // touching any member.
    if (DestroyIfPending()) return;
    front_done_.Set();
  }
}

void TOlkDspDemodBase::BackLoop() {
  for (;;) {
    back_start_.Wait();
    if (stop_) return;
    back_start_.Reset();
    // Output goes to the callback from this worker unless the feeding thread delivers it.
    ProcessBack(back_, !caller_delivers_);
    if (DestroyIfPending()) return;
    back_done_.Set();
  }
}

// ---------------------------------------------------------------------------------------------
// Feeding and the chain

void TOlkDspDemodBase::FeedComplexFloat(const float* data, uint32_t frames) {
  // Each converter is given frames × words_per_frame words, and src advances bytes_per_frame per
  // frame: complex float 2 and 8, complex short 1 and 4, complex int 1 and 8.
  Feed(data, frames, g_conversion_kernels.CopyFloat, 2, 8);
}

void TOlkDspDemodBase::FeedComplexShort(const int16_t* data, uint32_t frames) {
  Feed(data, frames, g_conversion_kernels.ConvertComplexShortToComplexFloat, 1, 4);
}

void TOlkDspDemodBase::FeedComplexInt(const int32_t* data, uint32_t frames) {
  Feed(data, frames, g_conversion_kernels.ConvertComplexIntToComplexFloat, 1, 8);
}

void TOlkDspDemodBase::Feed(const void* data, uint32_t frames,
                            void (*convert)(void*, const void*, uint32_t),
                            uint32_t words_per_frame, uint32_t bytes_per_frame) {
  ObjectLock hold(this);
  // Blocks close at the frame limit when that limit is below the block size.
  const uint32_t limit = frame_limit_ < block_size_ ? frame_limit_ : block_size_;
  // No buffers (a failed allocation) or no room per block: nothing can be collected, and a
  // loop closing blocks of 0 frames would never end. A chain whose rate set-up ran short of
  // memory would give wrong audio: nothing is taken either.
  if (limit == 0 || !buffer_ || !rates_ready_ || frames == 0 || !data) return;
  // Only a Feed that starts when no feed is in progress records itself as the feeder and makes the
  // final destroy decision.
  const bool outer = !feeding_;
  if (outer) {
    std::lock_guard<std::mutex> guard(destroy_mutex_);
    feeding_id_ = CurrentThreadToken();
    feeding_ = true;
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  // Frames collected beyond a limit that has since been lowered are dropped.
  if (input_->fill > limit) input_->fill = 0;
  // Example: limit 1000, fill 900 and 250 new frames. The first 100 frames fill and close the
  // block, and the other 150 start the next one. Exactly room frames also close the block.
  while (frames != 0 && !destroy_pending_) {
    OlkDspDemodBlock* in = input_;
    const uint32_t room = limit - in->fill;
    if (frames < room) {
      // Frame fill starts at float 2 × fill, because input holds interleaved pairs.
      convert(in->input + 2 * size_t(in->fill), src, frames * words_per_frame);
      in->fill += frames;
      break;
    }
    convert(in->input + 2 * size_t(in->fill), src, room * words_per_frame);
    in->input_count = limit;
    in->fill = 0;
    src += size_t(room) * bytes_per_frame;
    frames -= room;
    CloseBlock();
  }
  // The object lock is released before the destroy decision, because Destroy deletes the object
  // that owns the lock.
  hold.Unlock();
  if (!outer) return;
  bool mine;
  {
    // Once the feed is over, a worker may destroy the object at any moment: decide here, under
    // the same lock the worker decides under, and touch nothing afterwards unless it is ours.
    std::lock_guard<std::mutex> guard(destroy_mutex_);
    feeding_ = false;
    // Destruction falls to this call only if it is the recorded owner; otherwise a worker holds
    // that duty.
    mine = destroy_pending_ && destroy_owner_ == CurrentThreadToken();
  }
  if (mine) Destroy();
}

void TOlkDspDemodBase::CloseBlock() {
  // Inline: both halves run on the one record, which is then cleared and reused for the next
  // input.
  if (!worker_running_) {
    OlkDspDemodBlock* b = input_;
    ProcessFront(b, true);
    ProcessBack(b, true);
    b->count = b->real_count = b->input_count = 0;
    return;
  }
  // Taps and output of blocks processed by workers reach the callback from the feeding thread only
  // when the caller-delivers flag is set.
  const bool deliver = callback_ && caller_delivers_;
  // The front block must be finished, and with two workers the back block too, before the records
  // rotate.
  front_done_.Wait();
  if (two_workers_) back_done_.Wait();
  // The block the front worker finished moves on; the filled input block goes to the front.
  OlkDspDemodBlock* ready = front_;
  OlkDspDemodBlock* finished = back_;  // with two workers: the block the back worker finished
  // Rotation with three records: input A, front B and back C become front A, back B and input C.
  front_ = input_;
  front_->tap3_count = front_->tap4_count = front_->real_count = 0;
  // front_done_ is reset before the start, so the next CloseBlock waits for this block.
  front_done_.Reset();
  front_start_.Set();
  // Taps of the ready block go out before its back half starts, because the back half overwrites
  // work with audio.
  if (deliver) DeliverTapsOf(ready);
  if (two_workers_) {
    back_ = ready;
    // A block the resampler gave no frames skips the back worker, whose done event stays set.
    if (ready->count != 0) {
      back_done_.Reset();
      back_start_.Set();
    }
    // With caller delivery, the finished block's output is delivered here. The block is then
    // cleared and becomes the next input.
    if (deliver && output_on_ && finished->count != 0) DeliverOutput(finished);
    finished->count = finished->real_count = finished->input_count = 0;
    input_ = finished;
  } else {
    // With one worker, the back half runs here while the worker processes the new front block.
    if (ready->count != 0) ProcessBack(ready, true);
    ready->count = ready->real_count = ready->input_count = 0;
    input_ = ready;
  }
}

void TOlkDspDemodBase::Tap(uint32_t stage, float* data, uint32_t count) {
  if (!callback_ || !tap_on_[stage]) return;
  // Tap records carry zero format and byte fields; tap data are the chain's complex float frames.
  OlkDspTapRecord record = {data, count, 0, 0};
  callback_->OnData(this, stage, &record);
}

void TOlkDspDemodBase::DeliverTapsOf(OlkDspDemodBlock* b) {
  if (b->input_count == 0) return;  // never processed (a pipeline still filling)
  Tap(2, b->input, b->input_count);
  if (b->tap3_count) Tap(3, b->tap3, b->tap3_count);
  if (b->tap4_count) Tap(4, b->tap4, b->tap4_count);
  // Tap 5 is the AGC output still held in work.
  if (b->count) Tap(5, b->work, b->count);
}

void TOlkDspDemodBase::ProcessFront(OlkDspDemodBlock* b, bool deliver_taps) {
  // 1-2: input offset, tap 2.
  if (input_offset_ != 0) MixComplexByTable(b->input, b->input_count, &input_mixer_);
  if (deliver_taps) Tap(2, b->input, b->input_count);
  // 3: resampling into the work buffer.
  if (decimation_ == 1) {
    // The input is copied, so the later stages change only work.
    memcpy(b->work, b->input, sizeof(float) * 2 * size_t(b->input_count));
    b->count = b->input_count;
  } else if (two_stage_) {
    // The first stage goes through the real buffer (free until the back half), so that the
    // input stays intact for tap 2 and an interpolating second stage never runs in place.
    const int32_t n = pre_filter_.ProcessFloat(b->real, b->input, int32_t(b->input_count));
    // The resampler may return fewer frames than it was fed; its count becomes the block's count.
    b->count = uint32_t(resampler_.ProcessFloat(b->work, b->real, n));
  } else {
    b->count = uint32_t(resampler_.ProcessFloat(b->work, b->input, int32_t(b->input_count)));
  }
  // With no resampled frames nothing downstream runs, and count 0 keeps the back half idle for
  // this block.
  if (b->count == 0) return;
  // With workers and caller delivery the tap is copied, because work changes further before
  // CloseBlock sees the block.
  auto copy_or_tap = [&](uint32_t stage, float* copy, uint32_t* copy_count) {
    if (!tap_on_[stage] || !callback_) return;
    if (deliver_taps) {
      Tap(stage, b->work, b->count);
    } else {
      memcpy(copy, b->work, sizeof(float) * 2 * size_t(b->count));
      *copy_count = b->count;
    }
  };
  copy_or_tap(3, b->tap3, &b->tap3_count);
  // 5: channel selection.
  if (mixers_[1].step) MixComplexByTable(b->work, b->count, &mixers_[1]);
  channel_filter_.ProcessFloat(b->work, b->work, int32_t(b->count));
  if (mixers_[2].step) MixComplexByTable(b->work, b->count, &mixers_[2]);
  if (notch_active_) notch_filter_.ProcessFloat(b->work, b->work, int32_t(b->count));
  if (mixers_[3].step) MixComplexByTable(b->work, b->count, &mixers_[3]);
  copy_or_tap(4, b->tap4, &b->tap4_count);
  // The level is measured after channel selection and before the AGC changes the amplitude.
  if (level_on_) MeasureLevel(b);
  agc_.ProcessComplexFloatMagnitude(b->work, b->work, b->count);
  // Tap 5 needs no copy, because CloseBlock delivers it from work before the back half starts.
  if (deliver_taps) Tap(5, b->work, b->count);
}

void TOlkDspDemodBase::MeasureLevel(const OlkDspDemodBlock* b) {
  // An empty block keeps the last level and never reaches the kernel's division.
  if (b->count) signal_level_ = g_demod_base_kernels.SignalLevel(b->work, b->count);
}

void TOlkDspDemodBase::Discriminate(OlkDspDemodBlock* b) {
  // The previous sample and the mean carry over between blocks, so a block's first phase step uses
  // the last frame of the block before.
  float pr = previous_sample_[0], pi = previous_sample_[1];
  float mean = mean_frequency_;
  const float keep = average_weights_[1], take = average_weights_[0];
  const float* x = b->work;
  float* out = b->real;
  for (uint32_t i = 0; i < b->count; ++i) {
    const float xr = x[2 * i], xi = x[2 * i + 1];
    // x times the conjugate of the previous sample: its angle is the phase step.
    const float dr = xr * pr + xi * pi;
    const float di = xi * pr - xr * pi;
    // The phase step lies within ±π. A 1000 Hz tone at 48000 Hz gives 0.1309 rad, written out as
    // 0.0208 cycles per sample.
    const float phase = atan2f(di, dr);
    out[i] = phase * kInvTwoPi;
    // A one-pole average in radians per sample. GetStatus scales it by rate / 2π back to hertz,
    // which gives 1000 Hz in this example.
    mean = mean * keep + phase * take;
    pr = xr;
    pi = xi;
  }
  previous_sample_[0] = pr;
  previous_sample_[1] = pi;
  mean_frequency_ = mean;
  b->real_count = b->count;
  // With discriminator decimation, the real buffer is filtered in place and real_count becomes the
  // filter's output count.
  if (disc_decimation_ >= 2) {
    b->real_count = uint32_t(disc_filter_.ProcessFloat(b->real, b->real, int32_t(b->count)));
  }
}

void TOlkDspDemodBase::ProcessBack(OlkDspDemodBlock* b, bool deliver_output) {
  // A front block without frames gives the back half nothing to do.
  if (b->count == 0) return;
  if (disc_on_) Discriminate(b);
  Demodulate(b);
  // The class's Demodulate may leave count 0, which skips the noise meter and output.
  if (b->count == 0) return;
  // Noise is measured before delivery, because delivery converts work to integers in place.
  if (noise_meter_on_) MeasureNoise(b);
  if (deliver_output && callback_ && output_on_) DeliverOutput(b);
}

void TOlkDspDemodBase::DeliverOutput(OlkDspDemodBlock* b) {
  // Limit and conversion work on frames × channels values, 1 for mono and 2 for stereo.
  const uint32_t values = b->count * channels_;
  g_demod_base_kernels.Limit(b->work, values);
  // Which branch runs depends on the order of the format values: short formats become int16, int
  // formats become int32, and float formats stay as limited floats.
  if (output_format_ <= kDemodShortStereo) {
    ToShort(b->work, values);
  } else if (output_format_ <= kDemodIntStereo) {
    ToInt(b->work, values);
  }
  OlkDspTapRecord record = {b->work, b->count, output_format_, bytes_per_frame_};
  callback_->OnData(this, 1, &record);
}

void TOlkDspDemodBase::MeasureNoise(OlkDspDemodBlock* b) {
  const float* audio = b->work;
  if (channels_ == 2) {
    // Stereo output is first turned into one float stream in noise_buffer_, which the filter then
    // processes in place.
    g_conversion_kernels.ConvertComplexFloatRealToFloat(noise_buffer_, b->work, b->count);
    audio = noise_buffer_;
  }
  const int32_t n = noise_filter_.ProcessFloat(noise_buffer_, audio, int32_t(b->count));
  if (n <= 0) return;
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += fabs(noise_buffer_[i]);
  // The mean absolute value is multiplied by noise_scale_ and capped at 100. With the AM scale of
  // 10000, a mean of 0.005 gives 50.
  double v = sum * noise_scale_ / n;
  if (v > 100) v = 100;
  // The new value dominates: starting from 0, a steady 50 gives 45 and then 49.5.
  noise_level_ = 0.1 * noise_level_ + 0.9 * v;
}

// ---------------------------------------------------------------------------------------------
// Rates

namespace {
// A target-rate word needs factors that give its rate from the input rate within 5 Hz; the
// internal rate is the target, so the chain must not run at another rate instead.
bool TargetReachable(uint32_t input_rate, uint32_t word) {
  // Without the target flag, the word is a plain decimation factor and needs no ratio.
  if (!(word & OLKDSP_DEMOD_TARGET_RATE)) return true;
  uint32_t l, m;
  return FindResampleRatio(input_rate, word & 0x7FFFFFFFu, &l, &m);
}
}  // namespace

bool TOlkDspDemodBase::RatesAllowed(uint32_t hz, uint32_t word) {
  // A zero word is refused, since it is neither a factor nor a target.
  return hz >= kMinInputRate && hz <= kMaxInputRate && word != 0 && TargetReachable(hz, word);
}

OlkBool TOlkDspDemodBase::SetInputRate(uint32_t hz) {
  ObjectLock hold(this);
  // The check uses the current word, so a target the new rate cannot reach is refused before
  // anything changes.
  if (!RatesAllowed(hz, decimation_)) return Fail(kErrorInvalidParameter);
  return ApplyInputRate(hz);
}

OlkBool TOlkDspDemodBase::ApplyInputRate(uint32_t hz) {
  // The rate it has: nothing to do, unless its set-up ran short of memory (it runs again).
  if (hz == input_rate_ && rates_ready_) return Succeed();
  // Workers must be idle before the rates, filters and tables change under them.
  WaitAll();
  input_rate_ = hz;
  BeginRateSetUp();
  // The old output rate is kept so that OnOutputRateChanged runs only on a real change.
  const double old_output = output_rate_;
  SetUpRates();
  OnInputRateChanged();
  OnInternalRateChanged();
  if (output_rate_ != old_output) OnOutputRateChanged();
  // The steps are recomputed last, with the final tables and multiplier.
  ComputeMixerSteps();
  return FinishRateSetUp();
}

void TOlkDspDemodBase::BeginRateSetUp() {
  // Feed refuses frames while rates_ready_ is false. setup_short_, cleared here, decides
  // rates_ready_ in FinishRateSetUp.
  rates_ready_ = false;
  setup_short_ = false;
}

OlkBool TOlkDspDemodBase::FinishRateSetUp() {
  // A new resampling ratio can change the work size, so the buffers are fitted before the outcome
  // is decided.
  SetUpStep(RoomForResampledBlock());
  rates_ready_ = !setup_short_;
  return rates_ready_ ? Succeed() : Fail(kErrorOutOfMemory);
}

void TOlkDspDemodBase::SetUpRates() {
  // A plain word decimates by M with l = 1; a target word asks FindResampleRatio for l and m.
  uint32_t l = 1, m = decimation_;
  target_rate_ = 0;
  if (decimation_ & OLKDSP_DEMOD_TARGET_RATE) {
    target_rate_ = decimation_ & 0x7FFFFFFFu;
    m = 1;
    // The setters refuse a word without factors; should one get here, the chain takes no
    // frames rather than run at a rate that was not asked.
    if (!FindResampleRatio(input_rate_, target_rate_, &l, &m)) {
      SetUpStep(false);
      return;
    }
  }
  const uint32_t floor_taps = input_rate_ > kTwoStageAbove ? 2048 : 1024;
  // Taps grow with the interpolation factor. l = 3 gives 1536, which beats the floor of 1024, but
  // above 100 kHz input the floor of 2048 wins.
  const uint32_t taps = uint64_t(l) * 512 > floor_taps ? l * 512 : floor_taps;
  // A filter left with its old length or ratio (no memory) would resample wrongly.
  if (input_rate_ > kTwoStageAbove) {
    SetUpStep(pre_filter_.SetTaps(128));
    // At 1:1 the pre-filter only filters; the resampler then runs at the pre-filter's output rate.
    SetUpStep(pre_filter_.SetRatio(1, 1));
    pre_filter_.SetSampleRate(input_rate_);
    SetUpStep(resampler_.SetTaps(taps));
    resampler_.SetSampleRate(pre_filter_.GetOutputRate());
    SetUpStep(resampler_.SetRatio(l, m));
    two_stage_ = true;
  } else {
    SetUpStep(resampler_.SetTaps(taps));
    SetUpStep(resampler_.SetRatio(l, m));
    resampler_.SetSampleRate(input_rate_);
    two_stage_ = false;
  }
  // A target rate is used exactly; otherwise the internal rate is whatever the resampler reports
  // as its output rate.
  internal_rate_ = target_rate_ ? double(target_rate_) : resampler_.GetOutputRate();
  // The anti-alias edges sit at 0.4936 of the internal rate, which is 23692.8 Hz at 48000 Hz.
  pre_filter_.SetEdge1(internal_rate_ * 0.5 - internal_rate_ * 0.0064);
  resampler_.SetEdge1(internal_rate_ * 0.5 - internal_rate_ * 0.0064);
}

void TOlkDspDemodBase::OnInputRateChanged() {
  Notify(OLKDSP_CHANGE_INPUT_RATE);
  // The new table is acquired before the old one is released, so a failure leaves the mixer with
  // its old table and size.
  const float* table = AcquireOscTable(input_rate_);
  if (!table) {
    // The old table stays (its size rules the steps), so the mixer never walks a null table.
    SetUpStep(false);
  } else {
    if (input_table_) ReleaseOscTable(input_table_size_);
    input_table_ = table;
    input_table_size_ = input_rate_;
  }
  // OnInternalRateChanged, which always follows, sets this record's step through
  // RefreshInputMixerStep.
  input_mixer_ = {0, 0, input_table_size_, input_table_};
}

void TOlkDspDemodBase::OnInternalRateChanged() {
  WaitFront();
  // A target rate walks a table of its own size; a decimation M walks the input rate's table
  // M entries per hertz.
  const uint32_t size = target_rate_ ? target_rate_ : input_rate_;
  // The table already held is reused when the size matches, so no acquire or release happens.
  const float* table = size == internal_table_size_ ? internal_table_ : AcquireOscTable(size);
  if (!table) {
    SetUpStep(false);  // the old table and multiplier stay
  } else {
    if (table != internal_table_) {
      if (internal_table_) ReleaseOscTable(internal_table_size_);
      internal_table_ = table;
      internal_table_size_ = size;
    }
    // Decimation 4 at 48000 Hz input, for example, keeps the 48000-entry table and a multiplier of
    // 4.
    step_multiplier_ = target_rate_ ? 1 : (decimation_ & OLKDSP_DEMOD_TARGET_RATE ? 1 : decimation_);
  }
  // The internal mixers restart on the current table; ComputeMixerSteps at the end sets their
  // steps.
  for (int k = 1; k <= 3; ++k) mixers_[k] = {0, 0, internal_table_size_, internal_table_};
  agc_.SetSampleRate(internal_rate_);
  // The old mean was measured at another rate.
  mean_frequency_ = 0;
  Notify(OLKDSP_CHANGE_INTERNAL_RATE);
  disc_filter_.SetSampleRate(internal_rate_);
  disc_rate_ = disc_filter_.GetOutputRate();
  // a = exp(−2π / rate) gives the mean frequency average a 1 Hz corner.
  const double a = exp(-kTwoPi / internal_rate_);
  average_weights_[0] = float(1.0 - a);
  average_weights_[1] = float(a);
  channel_filter_.SetSampleRate(internal_rate_);
  notch_filter_.SetSampleRate(internal_rate_);
  UpdateOutputRate();

  // Room to shift the input before the band is cut to the internal rate. An upsampling chain
  // cuts nothing: it has no room (and no need) to shift, and its limits must never cross.
  const double room = (double(input_rate_) - internal_rate_) * 0.5;
  // Example: 192000 Hz input and 48000 Hz internal allow offsets within ±72000 Hz. An internal
  // rate at or above the input rate allows only 0.
  const int32_t x = room > 0 ? int32_t(room) : 0;
  if (x != input_offset_max_ || -x != input_offset_min_) {
    input_offset_min_ = -x;
    input_offset_max_ = x;
    Notify(OLKDSP_CHANGE_INPUT_OFFSET_LIMITS);
    if (input_offset_ < input_offset_min_ || input_offset_ > input_offset_max_) {
      // Only an offset outside the new limits is clamped and reported.
      input_offset_ = Clamp(input_offset_, input_offset_min_, input_offset_max_);
      Notify(OLKDSP_CHANGE_INPUT_OFFSET);
    }
  }
  const uint32_t internal = uint32_t(internal_rate_);
  // The notch width is limited to the internal rate, and to 2000 Hz at most.
  const uint32_t width_max = internal < 2000 ? internal : 2000;
  notch_width_min_ = 1;
  if (width_max != notch_width_max_) {
    notch_width_max_ = width_max;
    Notify(OLKDSP_CHANGE_NOTCH_WIDTH_LIMITS);
  }
  // Each cascade returns early when its limits did not move, so calling them again here reports
  // only real changes.
  BandwidthCascade();
  ShiftCascade();
  PassbandOffsetCascade();
  // A width now out of range is clamped and the notch reconfigured, which also fits the frequency;
  // otherwise only the frequency limits are refitted.
  if (notch_width_ > notch_width_max_ || notch_width_ < notch_width_min_) {
    notch_width_ = notch_width_ > notch_width_max_ ? notch_width_max_ : notch_width_min_;
    NotchCascade();
  } else if (FitNotchFrequency()) {
    Notify(OLKDSP_CHANGE_NOTCH_FREQUENCY);
  }
  // The steps follow the possibly clamped offsets and the new table sizes.
  RefreshInputMixerStep();
  ComputeMixerSteps();
}

void TOlkDspDemodBase::OnOutputRateChanged() {
  Notify(OLKDSP_CHANGE_OUTPUT_RATE);
  ConfigureNoiseFilter();
}

// In the base, the output runs at the internal rate.
void TOlkDspDemodBase::UpdateOutputRate() { output_rate_ = internal_rate_; }

void TOlkDspDemodBase::ConfigureNoiseFilter() {
  noise_filter_.SetSampleRate(output_rate_);
  noise_filter_.SetEdge2(4000);
  // Above 30000 Hz the edges are 4000 and 15000 Hz. Below that, edge 1 sits 1 Hz under half the
  // rate, for example 11999 Hz at 24000 Hz.
  noise_filter_.SetEdge1(output_rate_ > 30000 ? 15000 : output_rate_ * 0.5 - 1);
}

OlkBool TOlkDspDemodBase::SetDecimation(uint32_t word) {
  ObjectLock hold(this);
  if (word == 0) return Fail(kErrorInvalidParameter);
  // A target at or below the input rate becomes 1. At 48000 Hz input, target 48000 runs without
  // resampling, while target 96000 stays a target.
  if ((word & OLKDSP_DEMOD_TARGET_RATE) && (word & 0x7FFFFFFFu) <= input_rate_) word = 1;
  // A factor that would leave less than 1 Hz internal rate has no meaningful chain, and one the
  // resampler cannot take would leave it half set up: refused while the chain is still whole.
  if (!(word & OLKDSP_DEMOD_TARGET_RATE) && (word > input_rate_ || word > kMaxResampleFactor))
    return Fail(kErrorInvalidParameter);
  // This also refuses a target for which no ratio can be found.
  if (!RatesAllowed(input_rate_, word)) return Fail(kErrorInvalidParameter);
  return ApplyDecimation(word);
}

OlkBool TOlkDspDemodBase::ApplyDecimation(uint32_t word) {
  // The word it has: nothing to do, unless the last set-up ran short of memory (it runs again).
  if (word == decimation_ && rates_ready_) return Succeed();
  WaitAll();
  const bool changed = word != decimation_;
  decimation_ = word;
  BeginRateSetUp();
  const double old_output = output_rate_;
  SetUpRates();
  // An input rate whose set-up ran short may still lack its table.
  if (input_table_size_ != input_rate_) OnInputRateChanged();
  OnInternalRateChanged();
  // Only a real change is reported. Repeating the word after a short set-up just runs the set-up
  // again.
  if (changed) Notify(OLKDSP_CHANGE_DECIMATION);
  if (output_rate_ != old_output) OnOutputRateChanged();
  return FinishRateSetUp();
}

OlkBool TOlkDspDemodBase::ApplyRates(uint32_t hz, uint32_t word) {
  if (word == decimation_) return ApplyInputRate(hz);
  if (hz == input_rate_) return ApplyDecimation(word);
  // Both change: the new rate's set-up runs once, with the new word already in place.
  WaitAll();
  // The word goes in first, so ApplyInputRate's single set-up uses both new values. Its early
  // return cannot apply here, because hz differs from the current rate.
  decimation_ = word;
  const OlkBool result = ApplyInputRate(hz);
  Notify(OLKDSP_CHANGE_DECIMATION);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Cascades and mixers

bool TOlkDspDemodBase::RangeChanged(void (TOlkDspDemodBase::*update)(), const int32_t* min,
                                    const int32_t* max, uint32_t code) {
  // Snapshots the limits, runs the update, and reports code only if either limit moved. The return
  // value tells the caller to reclamp.
  const int32_t lo = *min, hi = *max;
  (this->*update)();
  if (lo == *min && hi == *max) return false;
  Notify(code);
  return true;
}

void TOlkDspDemodBase::BandwidthCascade() {
  if (!RangeChanged(&TOlkDspDemodBase::UpdateBandwidthRange, &bandwidth_min_, &bandwidth_max_,
                    OLKDSP_CHANGE_BANDWIDTH_LIMITS))
    return;
  // bandwidth_ is unsigned, so the comparison is done in int64. A clamped bandwidth goes through
  // OnBandwidthChanged, which cascades the shift and the passband offset; otherwise only the shift
  // range is rechecked.
  if (int64_t(bandwidth_) < bandwidth_min_) {
    bandwidth_ = uint32_t(bandwidth_min_);
    OnBandwidthChanged();
  } else if (int64_t(bandwidth_) > bandwidth_max_) {
    bandwidth_ = uint32_t(bandwidth_max_);
    OnBandwidthChanged();
  } else {
    ShiftCascade();
  }
}

void TOlkDspDemodBase::ShiftCascade() {
  if (!RangeChanged(&TOlkDspDemodBase::UpdateShiftRange, &shift_min_, &shift_max_, OLKDSP_CHANGE_SHIFT_LIMITS))
    return;
  // A clamped shift goes through OnShiftChanged, which also rechecks the passband offset.
  if (shift_ < shift_min_ || shift_ > shift_max_) {
    shift_ = Clamp(shift_, shift_min_, shift_max_);
    OnShiftChanged();
  } else {
    PassbandOffsetCascade();
  }
}

void TOlkDspDemodBase::PassbandOffsetCascade() {
  if (!RangeChanged(&TOlkDspDemodBase::UpdatePassbandOffsetRange, &passband_min_, &passband_max_,
                    OLKDSP_CHANGE_PASSBAND_OFFSET_LIMITS))
    return;
  // The applied offset changes only through OnPassbandOffsetChanged.
  if (passband_offset_ < passband_min_ || passband_offset_ > passband_max_) {
    passband_offset_ = Clamp(passband_offset_, passband_min_, passband_max_);
    OnPassbandOffsetChanged();
  }
}

bool TOlkDspDemodBase::FitNotchFrequency() {
  // The limits are ±(half rate − half width): an internal rate of 12000 Hz and a width of 1000 Hz
  // give ±5500 Hz. Returns true only when the frequency had to be clamped, and leaves the
  // notification to the caller.
  const int32_t r = int32_t(internal_rate_ / 2);
  const int32_t h = int32_t(notch_width_ / 2);
  if (h - r != notch_frequency_min_ || r - h != notch_frequency_max_) {
    notch_frequency_min_ = h - r;
    notch_frequency_max_ = r - h;
    Notify(OLKDSP_CHANGE_NOTCH_FREQUENCY_LIMITS);
  }
  if (notch_frequency_ >= notch_frequency_min_ && notch_frequency_ <= notch_frequency_max_) return false;
  notch_frequency_ = Clamp(notch_frequency_, notch_frequency_min_, notch_frequency_max_);
  return true;
}

void TOlkDspDemodBase::NotchCascade() {
  // The notch edge is half the width, so a width of 1000 Hz gives 500 Hz.
  notch_filter_.SetEdge2(notch_width_ * 0.5);
  Notify(OLKDSP_CHANGE_NOTCH_WIDTH);
  const bool moved = FitNotchFrequency();
  ComputeMixerSteps();
  if (moved) Notify(OLKDSP_CHANGE_NOTCH_FREQUENCY);
}

void TOlkDspDemodBase::ComputeMixerSteps() {
  // notch_active_ follows notch_enabled_ only here, so the filter switches together with the steps
  // that surround it.
  notch_active_ = notch_enabled_;
  const int64_t s1 = int64_t(applied_offset_) + shift_;
  const int64_t s2 = notch_active_ ? notch_frequency_ - s1 : 0;
  // The three steps always add up to shift_ alone. For example, offset 300, shift 100 and notch
  // 500 give 400, 100 and −400.
  const int64_t s3 = -(int64_t(applied_offset_) + s2);
  const int64_t s[4] = {0, s1, s2, s3};
  for (int k = 1; k <= 3; ++k)
    mixers_[k].step = MixerStep(s[k], step_multiplier_, mixers_[k].size);
}

void TOlkDspDemodBase::RefreshInputMixerStep() {
  // The input mixer works at the input rate, so its multiplier is 1.
  input_mixer_.step = MixerStep(input_offset_, 1, input_mixer_.size);
}

void TOlkDspDemodBase::UpdateBandwidthRange() {
  bandwidth_min_ = 1;
  // The bandwidth may span the whole internal rate, down to 1 Hz.
  bandwidth_max_ = int32_t(internal_rate_);
}

void TOlkDspDemodBase::UpdateShiftRange() {
  const int32_t h = int32_t(bandwidth_ / 2), r = int32_t(internal_rate_ / 2);
  // The band must stay inside ±half the rate: an internal rate of 12000 Hz and a bandwidth of 3000
  // Hz give ±4500 Hz.
  shift_min_ = h - r;
  shift_max_ = r - h;
}

void TOlkDspDemodBase::ApplyPassbandOffset() { applied_offset_ = passband_offset_; }

void TOlkDspDemodBase::UpdatePassbandOffsetRange() {
  const int32_t h = int32_t(bandwidth_ / 2), r = int32_t(internal_rate_ / 2);
  passband_min_ = h - r;
  passband_max_ = r - h;
  // A shift narrows the side it moves toward. With shift 500 and the numbers above, the range is
  // −4500..4000, so the passband top (offset + half bandwidth + shift) stays at or below 6000 Hz.
  if (shift_ < 0) passband_min_ = (h - r) - shift_;
  if (shift_ > 0) passband_max_ = (r - h) - shift_;
}

void TOlkDspDemodBase::OnBandwidthChanged() {
  // The shift and offset limits depend on the bandwidth, so they are refitted before the new
  // bandwidth is reported and filtered.
  ShiftCascade();
  PassbandOffsetCascade();
  Notify(OLKDSP_CHANGE_BANDWIDTH);
  // The complex low-pass covers ±edge, so the edge is half the bandwidth: 3000 Hz gives 1500 Hz.
  channel_filter_.SetEdge1(bandwidth_ * 0.5);
}

void TOlkDspDemodBase::OnShiftChanged() {
  Notify(OLKDSP_CHANGE_SHIFT);
  // The front half uses the mixer steps, so it must be idle before they change.
  WaitFront();
  RefreshInputMixerStep();
  ComputeMixerSteps();
  PassbandOffsetCascade();
}

void TOlkDspDemodBase::OnPassbandOffsetChanged() {
  Notify(OLKDSP_CHANGE_PASSBAND_OFFSET);
  ApplyPassbandOffset();
  ComputeMixerSteps();
}

void TOlkDspDemodBase::OnOutputFormatChanged() {
  Notify(OLKDSP_CHANGE_OUTPUT_FORMAT);
  // SetOutputFormat refuses formats above kDemodFloatStereo before these six-entry tables are
  // indexed.
  static const uint32_t kChannels[6] = {1, 2, 1, 2, 1, 2};
  static const uint32_t kBytes[6] = {2, 4, 4, 8, 4, 8};
  const uint32_t old = channels_;
  channels_ = kChannels[output_format_];
  bytes_per_frame_ = kBytes[output_format_];
  // The class is told of a channel change, since that changes how many values each frame holds.
  if (channels_ != old) OnChannelsChanged();
}

void TOlkDspDemodBase::GetPassband(int32_t* low, int32_t* high) {
  const int32_t h = int32_t(bandwidth_ / 2);
  // For example, offset 0, bandwidth 3000 and shift 500 give edges of −1000 and 2000 Hz.
  if (low) *low = passband_offset_ - h + shift_;
  if (high) *high = passband_offset_ + h + shift_;
}

void TOlkDspDemodBase::Notify(uint32_t code) {
  // Without a callback nothing is reported; OnChange runs on the calling thread.
  if (callback_) callback_->OnChange(this, code);
}

// ---------------------------------------------------------------------------------------------
// Setters and getters

void TOlkDspDemodBase::Reset() {
  ObjectLock hold(this);
  // The workers finish before any counts or histories are cleared. The channel and notch filters,
  // the AGC and the discriminator's previous sample are left as they are.
  WaitAll();
  if (input_) input_->fill = 0;
  if (front_) front_->count = front_->real_count = front_->input_count = 0;
  if (back_) back_->count = back_->real_count = back_->input_count = 0;
  mean_frequency_ = 0;
  pre_filter_.Reset();
  resampler_.Reset();
  noise_level_ = 0;
  // −160 dB is the value reported until a level is measured; SetFlags uses the same value when
  // level measuring is off.
  signal_level_ = -160.0;
}

uint32_t TOlkDspDemodBase::GetInputRate() { return Locked(input_rate_); }
double TOlkDspDemodBase::GetInternalRate() { return Locked(internal_rate_); }
double TOlkDspDemodBase::GetOutputRate() { return Locked(output_rate_); }

OlkBool TOlkDspDemodBase::SetOutputFormat(uint32_t format) {
  ObjectLock hold(this);
  if (format > kDemodFloatStereo) return Fail(kErrorInvalidParameter);
  if (format != output_format_) {
    // Workers may still be converting output with the old format.
    WaitAll();
    output_format_ = format;
    OnOutputFormatChanged();
  }
  return Succeed();
}

uint32_t TOlkDspDemodBase::GetOutputFormat() { return Locked(output_format_); }
uint32_t TOlkDspDemodBase::GetDecimation() { return Locked(decimation_); }

OlkBool TOlkDspDemodBase::SetBlockSize(uint32_t frames) {
  ObjectLock hold(this);
  // The size it has: nothing is rebuilt, so collected frames and blocks in flight go on. Not
  // when the class's buffers failed to follow it: asked again, they are fitted.
  if (frames != 0 && frames <= kMaxBlockFrames && ((frames + 3) & ~3u) == block_size_ && buffer_ &&
      class_buffers_fit_)
    return Succeed();
  if (!ApplyBlockSize(frames)) return 0;
  // FitClassBuffers gives the class its own buffers for the new size.
  class_buffers_fit_ = FitClassBuffers();
  if (!class_buffers_fit_) {
    // The class cannot demodulate without them: as for the block buffers, block size 0.
    block_size_ = 0;
    DropBuffers();
    return Fail(kErrorOutOfMemory);
  }
  return Succeed();
}

OlkBool TOlkDspDemodBase::ApplyBlockSize(uint32_t frames) {
  if (frames == 0 || frames > kMaxBlockFrames) return Fail(kErrorInvalidParameter);
  WaitAll();
  // Rounded up to a multiple of 4.
  block_size_ = (frames + 3) & ~3u;
  if (!BuildBuffers()) {
    // Block size 0 makes Feed refuse frames until a size is set again.
    block_size_ = 0;
    return Fail(kErrorOutOfMemory);
  }
  return Succeed();
}

uint32_t TOlkDspDemodBase::GetBlockSize() { return Locked(block_size_); }

OlkBool TOlkDspDemodBase::SetAgcEnabled(int32_t on) {
  ObjectLock hold(this);
  // The AGC runs in the front half, so the front worker must be idle before it changes.
  WaitFront();
  agc_.SetEnabled(on);
  return Succeed();
}
int32_t TOlkDspDemodBase::IsAgcEnabled() {
  ObjectLock hold(this);
  return agc_.IsEnabled();
}
OlkBool TOlkDspDemodBase::SetAgcParameters(double reference_db, double attack_s, double decay_s) {
  ObjectLock hold(this);
  WaitFront();
  agc_.SetParameters(reference_db, attack_s, decay_s);
  return Succeed();
}
void TOlkDspDemodBase::GetAgcParameters(double* reference_db, double* attack_s, double* decay_s) {
  ObjectLock hold(this);
  agc_.GetParameters(reference_db, attack_s, decay_s);
}
// AGC getters read under the object lock without waiting for the workers.
double TOlkDspDemodBase::LockedAgc(double (TOlkDspAgc::*get)()) {
  ObjectLock hold(this);
  return (agc_.*get)();
}
OlkBool TOlkDspDemodBase::ChangeAgc(OlkBool (TOlkDspAgc::*set)(double), double db) {
  ObjectLock hold(this);
  WaitFront();
  (agc_.*set)(db);
  return Succeed();
}
OlkBool TOlkDspDemodBase::SetAgcFixedGain(double db) { return ChangeAgc(&TOlkDspAgc::SetFixedGain, db); }
double TOlkDspDemodBase::GetAgcFixedGain() { return LockedAgc(&TOlkDspAgc::GetFixedGain); }
OlkBool TOlkDspDemodBase::SetAgcMinGain(double db) { return ChangeAgc(&TOlkDspAgc::SetMinGain, db); }
double TOlkDspDemodBase::GetAgcMinGain() { return LockedAgc(&TOlkDspAgc::GetMinGain); }
OlkBool TOlkDspDemodBase::SetAgcMaxGain(double db) { return ChangeAgc(&TOlkDspAgc::SetMaxGain, db); }
double TOlkDspDemodBase::GetAgcMaxGain() { return LockedAgc(&TOlkDspAgc::GetMaxGain); }
double TOlkDspDemodBase::GetAgcGain() { return LockedAgc(&TOlkDspAgc::GetGain); }

OlkBool TOlkDspDemodBase::SetNotchEnabled(int32_t on) {
  ObjectLock hold(this);
  const bool now = on != 0;
  // An unchanged state does nothing and sends no notification.
  if (now != notch_enabled_) {
    WaitFront();
    notch_enabled_ = now;
    ComputeMixerSteps();
    Notify(OLKDSP_CHANGE_NOTCH_ENABLED);
  }
  return Succeed();
}
int32_t TOlkDspDemodBase::IsNotchEnabled() {
  ObjectLock hold(this);
  return notch_enabled_ ? 1 : 0;
}

OlkBool TOlkDspDemodBase::SetNotchFrequency(int32_t hz) {
  ObjectLock hold(this);
  if (ChangeClamped(hz, notch_frequency_min_, notch_frequency_max_, &notch_frequency_)) {
    ComputeMixerSteps();
    Notify(OLKDSP_CHANGE_NOTCH_FREQUENCY);
  }
  return Succeed();
}
int32_t TOlkDspDemodBase::GetNotchFrequency() { return Locked(notch_frequency_); }

OlkBool TOlkDspDemodBase::SetNotchWidth(uint32_t hz) {
  ObjectLock hold(this);
  // Clamped to the limits OnInternalRateChanged set. An unchanged width does nothing.
  if (hz < notch_width_min_) hz = notch_width_min_;
  if (hz > notch_width_max_) hz = notch_width_max_;
  if (hz != notch_width_) {
    notch_width_ = hz;
    WaitFront();
    NotchCascade();
  }
  return Succeed();
}
uint32_t TOlkDspDemodBase::GetNotchWidth() { return Locked(notch_width_); }
int32_t TOlkDspDemodBase::GetNotchFrequencyMin() { return Locked(notch_frequency_min_); }
int32_t TOlkDspDemodBase::GetNotchFrequencyMax() { return Locked(notch_frequency_max_); }
uint32_t TOlkDspDemodBase::GetNotchWidthMin() { return Locked(notch_width_min_); }
uint32_t TOlkDspDemodBase::GetNotchWidthMax() { return Locked(notch_width_max_); }
int32_t TOlkDspDemodBase::GetBandwidthMin() { return Locked(bandwidth_min_); }
int32_t TOlkDspDemodBase::GetBandwidthMax() { return Locked(bandwidth_max_); }

OlkBool TOlkDspDemodBase::SetBandwidth(uint32_t hz) {
  ObjectLock hold(this);
  // Computed in int64 so that a uint32 above 2^31 − 1 does not wrap before clamping.
  const int64_t clamped = Clamp(int64_t(hz), bandwidth_min_, bandwidth_max_);
  if (uint32_t(clamped) != bandwidth_) {
    WaitFront();
    bandwidth_ = uint32_t(clamped);
    OnBandwidthChanged();
  }
  return Succeed();
}
uint32_t TOlkDspDemodBase::GetBandwidth() { return Locked(bandwidth_); }
int32_t TOlkDspDemodBase::GetInputOffsetMin() { return Locked(input_offset_min_); }
int32_t TOlkDspDemodBase::GetInputOffsetMax() { return Locked(input_offset_max_); }

OlkBool TOlkDspDemodBase::SetInputOffset(int32_t hz) {
  ObjectLock hold(this);
  if (ChangeClamped(hz, input_offset_min_, input_offset_max_, &input_offset_)) {
    RefreshInputMixerStep();
    ComputeMixerSteps();
    Notify(OLKDSP_CHANGE_INPUT_OFFSET);
  }
  return Succeed();
}

int32_t TOlkDspDemodBase::GetShiftMin() { return Locked(shift_min_); }
int32_t TOlkDspDemodBase::GetShiftMax() { return Locked(shift_max_); }

OlkBool TOlkDspDemodBase::SetShift(int32_t hz) {
  ObjectLock hold(this);
  if (ChangeClamped(hz, shift_min_, shift_max_, &shift_)) OnShiftChanged();
  return Succeed();
}
int32_t TOlkDspDemodBase::GetShift() { return Locked(shift_); }

OlkBool TOlkDspDemodBase::SetPassbandOffset(int32_t hz) {
  hz = Clamp(hz, passband_min_, passband_max_);
  ObjectLock hold(this);
  if (hz != passband_offset_) {
    passband_offset_ = hz;
    OnPassbandOffsetChanged();
  }
  return Succeed();
}
int32_t TOlkDspDemodBase::GetPassbandOffset() { return Locked(passband_offset_); }
int32_t TOlkDspDemodBase::GetPassbandOffsetMin() { return Locked(passband_min_); }
int32_t TOlkDspDemodBase::GetPassbandOffsetMax() { return Locked(passband_max_); }

OlkBool TOlkDspDemodBase::SetParameter(uint32_t, const void*, uint32_t) {
  // The base knows no parameter ids, so every call fails.
  return Fail(kErrorInvalidParameter);
}
uint32_t TOlkDspDemodBase::GetParameter(uint32_t, void*, uint32_t) {
  // A get reports 0 bytes along with the error.
  last_error_ = kErrorInvalidParameter;
  return 0;
}

uint32_t TOlkDspDemodBase::AnswerValue(const void* value, uint32_t bytes, void* out,
                                       uint32_t size) {
  // Size 0 asks for the value's size; for the noise level the answer is 8. Any other size must
  // match exactly.
  if (size == 0) return bytes;
  if (!out || size != bytes) {
    last_error_ = kErrorInvalidParameter;
    return 0;
  }
  memcpy(out, value, bytes);
  last_error_ = 0;
  return bytes;
}

uint32_t TOlkDspDemodBase::GetStatus(uint32_t id, void* out, uint32_t size) {
  ObjectLock hold(this);
  if (!out && size != 0) {
    last_error_ = kErrorInvalidParameter;
    return 0;
  }
  switch (id) {
    case OLKDSP_STATUS_MEAN_FREQUENCY: {
      const double f =
          frequency_measure_on_ ? mean_frequency_ * internal_rate_ * 0.15915494309189535 : 0.0;
      return AnswerValue(&f, 8, out, size);
    }
    case OLKDSP_STATUS_NOISE_LEVEL: return AnswerValue(&noise_level_, 8, out, size);
    case OLKDSP_STATUS_WORD: return AnswerValue(&status_word_, 4, out, size);
    case OLKDSP_STATUS_SIGNAL_LEVEL: return AnswerValue(&signal_level_, 8, out, size);
    default: last_error_ = kErrorInvalidParameter; return 0;
  }
}

TOlkDspFirComplex* TOlkDspDemodBase::FilterByNumber(uint32_t filter) {
  // 0 selects the channel filter and 1 the notch filter; any other number gives null, so the calls
  // fail.
  return filter == 0 ? &channel_filter_ : (filter == 1 ? &notch_filter_ : nullptr);
}

OlkBool TOlkDspDemodBase::SetFilterValue(uint32_t filter, uint32_t value,
                                         OlkBool (TOlkDspFirComplex::*set)(uint32_t)) {
  TOlkDspFirComplex* f = FilterByNumber(filter);
  if (!f) return Fail(kErrorInvalidParameter);
  ObjectLock hold(this);
  // Both filters run in the front half, so the front worker must be idle before their taps or
  // window change.
  WaitFront();
  const OlkBool ok = (f->*set)(value);
  // The filter's own error is passed on.
  last_error_ = f->GetError();
  return ok;
}

OlkBool TOlkDspDemodBase::GetFilterValue(uint32_t filter, uint32_t* out,
                                         uint32_t (TOlkDspFirComplex::*get)()) {
  TOlkDspFirComplex* f = FilterByNumber(filter);
  if (!f || !out) return Fail(kErrorInvalidParameter);
  ObjectLock hold(this);
  *out = (f->*get)();
  return Succeed();
}

OlkBool TOlkDspDemodBase::SetFilterTaps(uint32_t filter, uint32_t taps) {
  return SetFilterValue(filter, taps, &TOlkDspFirComplex::SetTaps);
}
OlkBool TOlkDspDemodBase::GetFilterTaps(uint32_t filter, uint32_t* out) {
  return GetFilterValue(filter, out, &TOlkDspFirComplex::GetTaps);
}
OlkBool TOlkDspDemodBase::SetFilterWindow(uint32_t filter, uint32_t window) {
  return SetFilterValue(filter, window, &TOlkDspFirComplex::SetWindowType);
}
OlkBool TOlkDspDemodBase::GetFilterWindow(uint32_t filter, uint32_t* out) {
  return GetFilterValue(filter, out, &TOlkDspFirComplex::GetWindowType);
}

void TOlkDspDemodBase::SetCallback(IOlkDspDemodulatorCallback* callback) {
  // Waits before taking the lock, so the workers finish any callbacks to the old pointer.
  WaitAll();
  ObjectLock hold(this);
  callback_ = callback;
}

IOlkDspDemodulatorCallback* TOlkDspDemodBase::GetCallback() { return Locked(callback_); }

uint32_t TOlkDspDemodBase::SetFlags(uint32_t flags) {
  ObjectLock hold(this);
  WaitAll();
  const uint32_t old = flags_;
  flags_ = flags;
  output_on_ = (flags & OLKDSP_DEMOD_OUTPUT) != 0;
  caller_delivers_ = (flags & OLKDSP_DEMOD_CALLER_DELIVERS) != 0;
  tap_on_[2] = (flags & OLKDSP_DEMOD_TAP_INPUT) != 0;
  tap_on_[3] = (flags & OLKDSP_DEMOD_TAP_RESAMPLED) != 0;
  tap_on_[4] = (flags & OLKDSP_DEMOD_TAP_CHANNEL) != 0;
  tap_on_[5] = (flags & OLKDSP_DEMOD_TAP_AGC) != 0;
  frequency_measure_on_ = (flags & OLKDSP_DEMOD_DISCRIMINATOR) != 0;
  // The discriminator also runs when disc_forced_ is set, without reporting its frequency.
  disc_on_ = frequency_measure_on_ || disc_forced_;
  noise_meter_on_ = (flags & OLKDSP_DEMOD_NOISE_METER) != 0;
  level_on_ = (flags & OLKDSP_DEMOD_SIGNAL_LEVEL) != 0;
  locking_on_ = (flags & OLKDSP_DEMOD_LOCKING) != 0;
  if (!level_on_) signal_level_ = -160.0;
  const uint32_t changed = old ^ flags;
  // A noise meter or discriminator that is switched on or off starts again from 0.
  if (changed & OLKDSP_DEMOD_NOISE_METER) noise_level_ = 0;
  if (changed & OLKDSP_DEMOD_DISCRIMINATOR) mean_frequency_ = 0;
  // Without a thread change, no buffers are rebuilt.
  if (!(changed & OLKDSP_DEMOD_THREADS)) return flags_;
  if (flags & OLKDSP_DEMOD_THREADS) {
    // worker_running_ is set first, so BuildBuffers lays out the worker records and tap copies.
    worker_running_ = true;
    const bool built = block_size_ != 0 && BuildBuffers();
    const uint32_t error = built ? StartWorkers() : kErrorOutOfMemory;
    if (!error) return Succeed();
    // On failure the thread flag is removed and the inline layout rebuilt; if even that fails, the
    // block size becomes 0.
    worker_running_ = false;
    flags_ &= ~OLKDSP_DEMOD_THREADS;
    if (block_size_ != 0 && !BuildBuffers()) block_size_ = 0;
    return Fail(error);
  }
  // The workers stop before the layout shrinks to one record.
  StopWorkers();
  if (block_size_ != 0 && !BuildBuffers()) {
    block_size_ = 0;
    return Fail(kErrorOutOfMemory);
  }
  return Succeed();
}

void TOlkDspDemodBase::WaitIdle() { WaitAll(); }

OlkBool TOlkDspDemodBase::IsIdle() {
  if (!worker_running_) return 1;
  // Idle means the done event of every running worker is set.
  return front_done_.IsSet() && (!two_workers_ || back_done_.IsSet()) ? 1 : 0;
}

OlkBool TOlkDspDemodBase::CopyStateFrom(IOlkDspDemodulator* other_if) {
  TOlkDspDemodBase* other = dynamic_cast<TOlkDspDemodBase*>(other_if);
  if (!other || other == this) return Fail(kErrorInvalidParameter);
  // Both objects' workers finish before any state is read or written.
  WaitAll();
  ObjectLock hold(this);
  other->WaitAll();
  // The other's input rate and word are one state, taken together as they stand: a target at
  // or below the input rate stays a target (the word setter alone would store 1 and run another
  // internal rate). A pair this class cannot run is refused before anything changes.
  const uint32_t rate = other->input_rate_, word = other->decimation_;
  if (!RatesAllowed(rate, word)) return Fail(kErrorInvalidParameter);
  // An other whose block size set-up ran short (block size 0) has no stream to continue, and
  // its size would be refused by the setter after the rest had been taken.
  if (other->block_size_ == 0) return Fail(kErrorInvalidParameter);
  // A block size or rate set-up that ran short leaves a demodulator that takes no frames: the
  // copy fails with that error (a later set-up that succeeded makes up for an earlier one).
  uint32_t error = 0;
  // The setters run in dependency order: block size and rates first, bandwidth before the offsets,
  // and notch width before notch frequency, since each setter clamps to limits that the earlier
  // ones set.
  if (!SetBlockSize(other->block_size_)) error = last_error_;
  if (!ApplyRates(rate, word)) error = last_error_;
  SetOutputFormat(other->output_format_);
  SetBandwidth(other->bandwidth_);
  SetInputOffset(other->input_offset_);
  SetFlags(other->flags_);
  SetNotchEnabled(other->notch_enabled_);
  SetNotchWidth(other->notch_width_);
  SetNotchFrequency(other->notch_frequency_);
  // Filter, discriminator and AGC histories are copied after the setters, so the stream continues
  // from the other object's state.
  pre_filter_.CopyStateFrom(other->pre_filter_);
  resampler_.CopyStateFrom(other->resampler_);
  notch_filter_.CopyStateFrom(other->notch_filter_);
  previous_sample_[0] = other->previous_sample_[0];
  previous_sample_[1] = other->previous_sample_[1];
  agc_.CopyStateFrom(other->agc_);
  noise_level_ = other->noise_level_;
  // Usable decides the outcome; if a set-up error was recorded, the last one is returned.
  if (!Usable()) return Fail(error ? error : kErrorOutOfMemory);
  return Succeed();
}

OlkBool TOlkDspDemodBase::CopyPendingInputFrom(IOlkDspDemodulator* other_if) {
  TOlkDspDemodBase* other = dynamic_cast<TOlkDspDemodBase*>(other_if);
  if (!other) return Fail(kErrorInvalidParameter);
  ObjectLock hold(this);
  // Frames fit only when both block sizes match and both objects have buffers; other->GetBlockSize
  // takes the other object's lock.
  if (other->GetBlockSize() != block_size_ || !buffer_ || !other->buffer_)
    return Fail(kErrorInvalidParameter);
  const uint32_t limit = frame_limit_ < block_size_ ? frame_limit_ : block_size_;
  // The copy is capped at this object's limit, so a fill of 700 with a limit of 512 copies 512
  // frames.
  const uint32_t n = other->input_->fill < limit ? other->input_->fill : limit;
  memcpy(input_->input, other->input_->input, sizeof(float) * 2 * size_t(n));
  input_->fill = n;
  return Succeed();
}

}  // namespace olkdsp
