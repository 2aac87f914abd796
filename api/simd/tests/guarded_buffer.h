// Memory whose neighbouring pages fault on any access, so that a kernel reading one position
// beyond its window (or before it) crashes the test instead of passing unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

class guarded_buffer {
public:
  // bytes of read-write memory between two inaccessible pages.
  explicit guarded_buffer(size_t bytes) {
    page_ = page_size();
    usable_ = (bytes + page_ - 1) / page_ * page_;
    total_ = usable_ + 2 * page_;
#ifdef _WIN32
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_) {
      VirtualProtect(base_, page_, PAGE_NOACCESS, &old);
      VirtualProtect(base_ + page_ + usable_, page_, PAGE_NOACCESS, &old);
    }
#else
    void* p = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (base_) {
      mprotect(base_, page_, PROT_NONE);
      mprotect(base_ + page_ + usable_, page_, PROT_NONE);
    }
#endif
  }
  ~guarded_buffer() {
#ifdef _WIN32
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_) munmap(base_, total_);
#endif
  }
  guarded_buffer(const guarded_buffer&) = delete;
  guarded_buffer& operator=(const guarded_buffer&) = delete;

  bool ok() const { return base_ != nullptr; }
  size_t capacity() const { return usable_; }
  // First usable byte (right after the lower guard page) and one past the last (the upper one).
  uint8_t* begin() const { return base_ + page_; }
  uint8_t* end() const { return base_ + page_ + usable_; }
  // n floats that end exactly at the upper guard page.
  float* floats_at_end(size_t n) const { return reinterpret_cast<float*>(end()) - n; }
  // n floats that start exactly at the lower guard page.
  float* floats_at_begin() const { return reinterpret_cast<float*>(begin()); }

private:
  static size_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
  }
  uint8_t* base_ = nullptr;
  size_t page_ = 0, usable_ = 0, total_ = 0;
};
