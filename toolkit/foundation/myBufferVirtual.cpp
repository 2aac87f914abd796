/*
 * Page-granular buffers built on virtual memory. TmyBufferVirtual reserves address space up to its
 * maximum once and then commits or decommits pages as Reserve asks, so data_ never moves.
 * TmyCircularBuffer commits one fixed block and overwrites its oldest bytes as writes wrap. Sizes
 * are rounded to the page size read at construction; a failed construction throws for the virtual
 * buffer and leaves the circular buffer empty with size 0.
 */
#include "foundation/myBufferVirtual.h"

#include <windows.h>

#include <cstring>

TmyBufferVirtual::TmyBufferVirtual(uint32_t initialSize, uint32_t maxSize) {
  RegisterType(this, 'H', "BufferVirtual");
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  pageSize_ = info.dwPageSize;

  // Reserves the larger of the two sizes: with 4096-byte pages, initialSize 10000 and maxSize 0
  // give 12288.
  uint32_t reserve = RoundUp(initialSize > maxSize ? initialSize : maxSize);
  if (reserve == 0) reserve = pageSize_;
  // Large reservations may not fit the address space at once: give up a page at a time.
  for (; reserve >= pageSize_; reserve -= pageSize_) {
    data_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, reserve, MEM_RESERVE | MEM_TOP_DOWN, PAGE_NOACCESS));
    if (data_) break;
  }
  if (!data_) throw "No memory";
  maxSize_ = reserve;
  uint32_t commit = RoundUp(initialSize);
  if (commit > reserve) commit = reserve;
  if (commit && !VirtualAlloc(data_, commit, MEM_COMMIT, PAGE_READWRITE)) {
    VirtualFree(data_, 0, MEM_RELEASE);
    data_ = nullptr;
    throw "No memory";
  }
  capacity_ = minCapacity_ = commit;
}

TmyBufferVirtual::~TmyBufferVirtual() {
  if (data_) VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;  // TmyBuffer's destructor must not free it again
}

// Sums above 0xFFFFFFFF clamp to the largest page multiple below it instead of wrapping.
uint32_t TmyBufferVirtual::RoundUp(uint64_t n) const {
  uint64_t r = (n + pageSize_ - 1) / pageSize_ * pageSize_;
  return r > 0xFFFFFFFFu ? 0xFFFFFFFFu / pageSize_ * pageSize_ : uint32_t(r);
}

uint32_t TmyBufferVirtual::Reserve(uint32_t wanted) {
  if (wanted < minCapacity_) wanted = minCapacity_;
  if (wanted > maxSize_) wanted = maxSize_;
  // Applied last, so the pages that still hold size_ bytes of data are never decommitted.
  if (wanted < size_) wanted = size_;
  uint32_t target = RoundUp(wanted);
  // A failed commit or decommit leaves capacity_ as it was; the caller reads the returned value to
  // learn what it has.
  if (target > capacity_) {
    if (VirtualAlloc(data_ + capacity_, target - capacity_, MEM_COMMIT, PAGE_READWRITE))
      capacity_ = target;
  } else if (target < capacity_) {
    if (VirtualFree(data_ + target, capacity_ - target, MEM_DECOMMIT)) capacity_ = target;
  }
  return capacity_;
}

// ---- TmyCircularBuffer -------------------------------------------------------------------------

TmyCircularBuffer::TmyCircularBuffer(uint32_t size) : size_(size) {
  RegisterType(this, 'I', "CircularBuffer");
  if (size)
    memory_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE));
  if (!memory_) {
    Trace(this, 0, "CircularBuffer: %u bytes not committed, err=%d", size, int(GetLastError()));
    size_ = 0;
  }
}

TmyCircularBuffer::~TmyCircularBuffer() {
  if (memory_) VirtualFree(memory_, 0, MEM_RELEASE);
}

void TmyCircularBuffer::Write(const void* data, uint32_t n) {
  if (!memory_) return;
  const uint8_t* from = static_cast<const uint8_t*>(data);
  // Taken from the full n before any clamping: size 8, position 6 and n 5 give end 3, copying 2
  // bytes at 6 and 3 at 0.
  uint32_t end = uint32_t((uint64_t(position_) + n) % size_);
  if (n >= size_) {
    // Only the newest size bytes survive; they end just before the new write position.
    from += n - size_;
    n = size_;
    position_ = end;
  }
  uint32_t first = size_ - position_ < n ? size_ - position_ : n;
  memcpy(memory_ + position_, from, first);
  memcpy(memory_, from + first, n - first);
  position_ = end;
}
