// Allocation failure injected into the code under test: while a FailingAllocations lives, the
// n-th allocation after it was made fails, and every later one too (0: every one). Every road to
// the heap fails alike: C++ allocation (operator new, replaced in the test program, throws
// std::bad_alloc or answers null for the nothrow forms), the library's heap seam and the
// oscillator tables' allocator (null).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace olkdsp_test {

class FailingAllocations {
 public:
  explicit FailingAllocations(uint32_t nth = 0);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Allocations seen so far (the failed ones included).
  static uint32_t Seen();
};

// Allocations of exactly `bytes` through the library's heap seam fail while it lives.
class FailingBlocksOf {
 public:
  explicit FailingBlocksOf(size_t bytes);
  ~FailingBlocksOf();
  FailingBlocksOf(const FailingBlocksOf&) = delete;
  FailingBlocksOf& operator=(const FailingBlocksOf&) = delete;
};

}  // namespace olkdsp_test
