/*
 * Keeps the most recent client frames, converted to the ring's sample format, in backing memory
 * that is reached through one mapped view at a time. Beside them it keeps one information record
 * per slot of a tenth of a second. SetFormat and SetLength discard everything and rebuild the
 * geometry, slots and memory through ReleaseAll and Build. Store writes frames at the write
 * position, wrapping at capacity, and stamps the current record into each slot whose first frame
 * it writes. Read copies frames back and Lookup gives a frame's record, both by ring index. View
 * caches the single mapping that WriteFrames and Read share.
 */
#include "core/prerecord_ring.h"

#include <algorithm>
#include <cstring>

namespace olkwave {

// The ring starts with a mono 32-bit integer pass-through converter and a 4-byte frame copy,
// matching the default rate and frame sizes.
PreRecordRing::PreRecordRing(std::unique_ptr<RingMemory> memory)
    : memory_(std::move(memory)),
      converter_(FindConverter(1, kInt32, kInt32)->convert),
      copy_(FindFrameCopy(4)) {}

PreRecordRing::~PreRecordRing() { ReleaseAll(); }

void PreRecordRing::ReleaseAll() {
  // The memory is released only when Create has succeeded; the cached view is forgotten so the
  // next View maps again.
  if (hasMemory_) memory_->Release();
  hasMemory_ = false;
  mappedView_ = -1;
  viewAddress_ = nullptr;
  slots_.clear();
  slots_.shrink_to_fit();
}

void PreRecordRing::Empty() {
  start_ = write_ = held_ = 0;
  current_.timeValid = 0;
  std::fill(slots_.begin(), slots_.end(), TOlkWaveBlockInfo());
}

// Geometry from length and format, then slots and section. Rates below 10 Hz give no whole
// frame per tenth of a second: such a ring holds nothing.
uint32_t PreRecordRing::Build() {
  // Example: 48000 Hz gives 4800 frames per slot; a length of 50 tenths gives 240000 frames of
  // capacity.
  framesPerSlot_ = rate_ / 10;
  capacity_ = framesPerSlot_ ? uint64_t(length_) * rate_ / 10 : 0;
  // Views hold whole frames: with 6-byte frames, 873813 frames and 5242878 bytes.
  framesPerView_ = kRingViewBytes / ringFrameBytes_;
  viewBytes_ = framesPerView_ * ringFrameBytes_;
  // Positions are reset before the capacity check, so an empty ring also starts clean.
  Empty();
  if (capacity_ == 0) return kErrSuccess;
  // Frames past the last whole slot have no slot of their own; Lookup assigns them to the last
  // slot.
  const uint64_t slotCount = std::max<uint64_t>(1, capacity_ / framesPerSlot_);
  try {
    slots_.assign(size_t(slotCount), TOlkWaveBlockInfo());
  } catch (...) {
    return kErrOutOfMemory;
  }
  const uint32_t error = memory_->Create(Bytes());
  if (error) {
    slots_.clear();
    return error;
  }
  hasMemory_ = true;
  // Mapping view 0 up front tests that the memory can be seen; if it cannot, the ring is left
  // empty.
  if (!View(0)) {
    ReleaseAll();
    return kErrOutOfMemory;
  }
  return kErrSuccess;
}

uint32_t PreRecordRing::SetLength(uint32_t tenths) {
  // The early return needs memory to be present exactly when the new length asks for some, so a
  // previous failed Build is attempted again.
  const bool wantMemory = framesPerSlot_ != 0 && uint64_t(tenths) * rate_ / 10 != 0;
  if (tenths == length_ && wantMemory == hasMemory_) return kErrSuccess;
  ReleaseAll();
  length_ = tenths;
  return Build();
}

uint32_t PreRecordRing::SetFormat(uint32_t rate, uint32_t clientFrameBytes, uint32_t ringFrameBytes,
                                  SampleConverter converter) {
  const bool changed = rate != rate_ || clientFrameBytes != clientFrameBytes_ ||
                       ringFrameBytes != ringFrameBytes_ || converter != converter_;
  if (!changed && (hasMemory_ || capacity_ == 0)) return kErrSuccess;
  // Every argument is checked before ReleaseAll, so a rejected call leaves the old ring and its
  // contents intact. Ring frame sizes other than 2, 3, 4, 6 or 8 are rejected.
  FrameCopy copy = FindFrameCopy(ringFrameBytes);
  if (!rate || !clientFrameBytes || !converter || !copy) return kErrInvalidParameter;
  ReleaseAll();
  rate_ = rate;
  clientFrameBytes_ = clientFrameBytes;
  ringFrameBytes_ = ringFrameBytes;
  converter_ = converter;
  copy_ = copy;
  return Build();
}

uint8_t* PreRecordRing::View(uint64_t k) {
  if (int64_t(k) == mappedView_) return viewAddress_;
  const uint64_t offset = k * viewBytes_;
  // The last view can be shorter: 240000 six-byte frames are 1440000 bytes, so view 0 maps only
  // those.
  const uint64_t size = std::min(viewBytes_, Bytes() - offset);
  viewAddress_ = memory_->Map(offset, size);
  mappedView_ = viewAddress_ ? int64_t(k) : -1;
  return viewAddress_;
}

void PreRecordRing::WriteFrames(uint64_t p, const uint8_t* src, uint64_t n) {
  while (n) {
    const uint64_t k = p / framesPerView_, inView = p % framesPerView_;
    // Each chunk stays inside one view; the source advances by client frame bytes and the ring by
    // ring frame bytes.
    const uint64_t count = std::min(n, framesPerView_ - inView);
    uint8_t* view = View(k);
    if (!view) return;
    converter_(view + inView * ringFrameBytes_, src, size_t(count));
    src += count * clientFrameBytes_;
    p += count;
    n -= count;
  }
}

void PreRecordRing::Read(void* dst, uint64_t p, uint64_t n) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  // No wrap-around: a range running past capacity is refused, so callers split reads at the end.
  if (!hasMemory_ || p + n > capacity_) return;
  while (n) {
    const uint64_t k = p / framesPerView_, inView = p % framesPerView_;
    const uint64_t count = std::min(n, framesPerView_ - inView);
    uint8_t* view = View(k);
    if (!view) return;
    copy_(out, view + inView * ringFrameBytes_, size_t(count));
    out += count * ringFrameBytes_;
    p += count;
    n -= count;
  }
}

// Copies the current record into every slot that begins in ring indices [a, b).
void PreRecordRing::StampRange(uint64_t a, uint64_t b, uint64_t slotDuration) {
  // Starts at the first slot boundary at or after a. With 4800 frames per slot, a = 5000 and b =
  // 12000, only slot 2 (ring index 9600) is stamped. Each stamp moves the running time one slot
  // later.
  for (uint64_t r = (a + framesPerSlot_ - 1) / framesPerSlot_ * framesPerSlot_; r < b; r += framesPerSlot_) {
    const uint64_t k = r / framesPerSlot_;
    if (k >= slots_.size()) break;
    slots_[size_t(k)] = current_;
    current_.time += slotDuration;
  }
}

void PreRecordRing::Store(const void* samples, uint64_t n, uint64_t now) {
  if (n == 0 || !samples || !hasMemory_) return;
  const uint8_t* src = static_cast<const uint8_t*>(samples);
  if (!current_.timeValid) {
    current_.time = now;
    current_.timeValid = 1;
  } else {
    const uint64_t diff = now > current_.time ? now - current_.time : current_.time - now;
    // kRingResyncTime is one second in 100 ns units.
    if (diff > kRingResyncTime) current_.time = now;
  }
  // Example: 4800 frames at 48000 Hz gives 1000000, which is 0.1 second.
  const uint64_t slotDuration = framesPerSlot_ * 10000000ull / rate_;

  if (n < capacity_) {
    // The batch is split at the end of the ring, and the second piece starts over at index 0.
    const uint64_t first = std::min(n, capacity_ - write_);
    WriteFrames(write_, src, first);
    if (first < n) WriteFrames(0, src + first * clientFrameBytes_, n - first);
    StampRange(write_, write_ + first, slotDuration);
    if (first < n) StampRange(0, n - first, slotDuration);
    write_ = (write_ + n) % capacity_;
    held_ += n;
    // Once the ring is full, the oldest frame sits at the write position.
    if (held_ >= capacity_) {
      start_ = write_;
      held_ = capacity_;
    }
  } else {
    // Only the last capacity frames are kept; the time skips over the dropped frames so that the
    // stamps match the frames kept.
    current_.time += SamplesToTime100ns(rate_, n - capacity_);
    StampRange(0, capacity_, slotDuration);
    start_ = write_ = 0;
    held_ = capacity_;
    WriteFrames(0, src + (n - capacity_) * clientFrameBytes_, capacity_);
  }
}

// A slot's record is stamped when its first frame is written. In a full ring the slot that
// holds the write position has been stamped again for the newest frames: its older frames (from
// the write position on) take the next slot's record instead, its time moved back to them.
TOlkWaveBlockInfo PreRecordRing::Lookup(uint64_t p) const {
  if (!hasMemory_ || capacity_ == 0 || framesPerSlot_ == 0 || slots_.empty()) return current_;
  const uint64_t count = slots_.size();
  p %= capacity_;
  const uint64_t g = std::min(p / framesPerSlot_, count - 1);
  // Example: 4800 frames per slot, a full ring, write_ = 7000. Slot 1 (4800..9599) was stamped
  // again for frames 4800..6999. Frame 8000 then takes slot 2's record moved back by 1600 frames.
  const bool restamped = held_ == capacity_ && g == std::min(write_ / framesPerSlot_, count - 1) &&
                         g * framesPerSlot_ < write_ && p >= write_;
  if (!restamped) return slots_[size_t(g)];
  const uint64_t next = (g + 1) % count;
  // When the restamped slot is the last one, the following slot is slot 0, and the older frames
  // run up to capacity.
  const uint64_t begins = next ? next * framesPerSlot_ : capacity_;
  TOlkWaveBlockInfo r = slots_[size_t(next)];
  if (r.timeValid) r.time -= SamplesToTime100ns(rate_, begins - p);
  return r;
}

}  // namespace olkwave
