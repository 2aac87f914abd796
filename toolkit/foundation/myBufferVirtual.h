// TmyBufferVirtual (a buffer on reserved virtual memory that commits pages as it grows) and
// TmyCircularBuffer (a fixed ring that keeps the newest bytes written to it).
#pragma once

#include <cstdint>

#include "foundation/myContainers.h"

// The whole maximum size is reserved at construction and only the capacity in use is
// committed, so the data never moves and stays page-aligned (what unbuffered file I/O needs).
class TmyBufferVirtual : public TmyBuffer {
 public:
  // Throws the text "No memory" when not even one page can be reserved or the initial pages
  // cannot be committed.
  TmyBufferVirtual(uint32_t initialSize, uint32_t maxSize);
  ~TmyBufferVirtual() override;

  // Commits or decommits whole pages; returns the capacity now committed.
  uint32_t Reserve(uint32_t capacity) override;
  uint32_t PageSize() const { return pageSize_; }

 private:
  uint32_t RoundUp(uint64_t n) const;

  uint32_t pageSize_;
};

class TmyCircularBuffer : public TmyObject {
 public:
  explicit TmyCircularBuffer(uint32_t size);
  ~TmyCircularBuffer() override;

  // Stores the data at the write position, wrapping at the end; of data longer than the ring
  // only the last size bytes are kept, the newest just before the new write position.
  void Write(const void* data, uint32_t n);
  // Null when the ring could not be committed.
  uint8_t* DataAt(uint32_t offset) const { return memory_ ? memory_ + offset : nullptr; }
  // False when the memory could not be committed; such a ring ignores writes.
  bool IsValid() const { return memory_ != nullptr; }
  uint32_t Size() const { return size_; }
  uint32_t WritePosition() const { return position_; }

 private:
  uint8_t* memory_ = nullptr;
  uint32_t size_;
  uint32_t position_ = 0;
};
