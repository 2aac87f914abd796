// The pre-record ring: the latest samples in the file's format, one information record per
// tenth of a second. The samples live in memory seen through one view at a time (a paging-file
// section on Windows, RingMemory below), so the ring logic itself needs no Win32.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/sample_format.h"

namespace olkwave {

// Backing memory of the ring, looked at through one mapped view at a time.
class RingMemory {
 public:
  virtual ~RingMemory() {}
  virtual uint32_t Create(uint64_t bytes) = 0;  // Win32 error code
  virtual void Release() = 0;
  // Maps [offset, offset + size) and returns the address of offset (null on failure); the
  // previous view is unmapped first.
  virtual uint8_t* Map(uint64_t offset, uint64_t size) = 0;
};

constexpr uint64_t kRingViewBytes = 5242880;
// The ring's running time follows the clock again once they are further apart than this (100 ns).
constexpr uint64_t kRingResyncTime = 10000000;

class PreRecordRing {
 public:
  explicit PreRecordRing(std::unique_ptr<RingMemory> memory);
  ~PreRecordRing();

  uint32_t SetLength(uint32_t tenths);
  // Rate, client frame size, ring frame size and the converter between them.
  uint32_t SetFormat(uint32_t rate, uint32_t clientFrameBytes, uint32_t ringFrameBytes,
                     SampleConverter converter);
  void Empty();  // positions 0, time-valid cleared, slots zeroed

  // Puts n client frames into the ring; now is the current UTC FILETIME.
  void Store(const void* samples, uint64_t n, uint64_t now);
  // Copies n frames from ring index p (not crossing the end) into dst.
  void Read(void* dst, uint64_t p, uint64_t n);
  // The record of the frame at ring index p: its time and the information current at it.
  TOlkWaveBlockInfo Lookup(uint64_t p) const;

  TOlkWaveBlockInfo& Current() { return current_; }
  uint32_t Length() const { return length_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t Bytes() const { return capacity_ * ringFrameBytes_; }
  uint64_t Held() const { return held_; }
  uint64_t Start() const { return start_; }
  uint64_t WritePos() const { return write_; }
  uint32_t RingFrameBytes() const { return ringFrameBytes_; }
  uint64_t FramesPerView() const { return framesPerView_; }
  uint64_t FramesPerSlot() const { return framesPerSlot_; }
  uint64_t SlotCount() const { return slots_.size(); }
  bool HasMemory() const { return hasMemory_; }

 private:
  void ReleaseAll();
  uint32_t Build();
  uint8_t* View(uint64_t k);
  void WriteFrames(uint64_t p, const uint8_t* src, uint64_t n);
  void StampRange(uint64_t a, uint64_t b, uint64_t slotDuration);

  std::unique_ptr<RingMemory> memory_;
  uint32_t length_ = 0;
  uint32_t rate_ = 32000;
  uint32_t clientFrameBytes_ = 4;
  uint32_t ringFrameBytes_ = 4;
  SampleConverter converter_;
  FrameCopy copy_;
  uint64_t capacity_ = 0;
  uint64_t framesPerSlot_ = 0;
  uint64_t framesPerView_ = 0;
  uint64_t viewBytes_ = 0;
  std::vector<TOlkWaveBlockInfo> slots_;
  TOlkWaveBlockInfo current_ = {};
  uint64_t start_ = 0, write_ = 0, held_ = 0;
  bool hasMemory_ = false;
  int64_t mappedView_ = -1;
  uint8_t* viewAddress_ = nullptr;
};

}  // namespace olkwave
