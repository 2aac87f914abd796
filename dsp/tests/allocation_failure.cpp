/*
 * Injects allocation failures into every heap path of the code under test through one shared
 * counter. Refuse counts allocations only while armed and refuses from the g_fail_from-th one on.
 * HeapThatFails, TableThatFails and the replaced operator new all consult it, so a single count
 * spans the library heap seam, the oscillator table allocator and C++ allocation together.
 * FailingBlocksOf instead refuses heap-seam requests of one exact size and counts nothing.
 */
#include "allocation_failure.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "osc/osc_tables.h"
#include "util/aligned_buffer.h"

namespace olkdsp_test {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint32_t> g_seen{0};
std::atomic<uint32_t> g_fail_from{0};
std::atomic<size_t> g_failing_bytes{0};

// True when this allocation is to fail.
bool Refuse() {
  if (!g_armed.load()) return false;
  // Example: nth 3 lets allocations 1 and 2 through and refuses allocation 3 and every later one.
  // nth 0 refuses all, because every n is at least 1.
  const uint32_t n = ++g_seen;
  return n >= g_fail_from.load();
}

void* HeapThatFails(size_t bytes) {
  return Refuse() ? nullptr : olkdsp::PlatformAlignedAlloc(bytes);
}

void* HeapWithoutBlocksOf(size_t bytes) {
  return bytes == g_failing_bytes.load() ? nullptr : olkdsp::PlatformAlignedAlloc(bytes);
}

// Oscillator tables are freed with free().
void* TableThatFails(size_t bytes) { return Refuse() ? nullptr : malloc(bytes); }

void* Allocate(size_t bytes) {
  if (Refuse()) return nullptr;
  // A zero-byte request still gets a distinct non-null block, as operator new must return one.
  return malloc(bytes ? bytes : 1);
}

void* AllocateAligned(size_t bytes, size_t alignment) {
  if (Refuse()) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return olkdsp::PlatformAlignedAllocOf(bytes ? bytes : 1, alignment);
}

}  // namespace

// The counter is reset so each instance starts from allocation 1, and arming comes last so
// installing the seams is not counted.
FailingAllocations::FailingAllocations(uint32_t nth) {
  g_seen = 0;
  g_fail_from = nth;
  olkdsp::SetHeapAllocator(HeapThatFails);
  olkdsp::SetOscTableAllocator(TableThatFails);
  g_armed = true;
}

// Disarmed before the seams are put back. Passing null restores malloc for the table seam.
FailingAllocations::~FailingAllocations() {
  g_armed = false;
  olkdsp::SetHeapAllocator(nullptr);
  olkdsp::SetOscTableAllocator(nullptr);
}

uint32_t FailingAllocations::Seen() { return g_seen.load(); }

FailingBlocksOf::FailingBlocksOf(size_t bytes) {
  g_failing_bytes = bytes;
  olkdsp::SetHeapAllocator(HeapWithoutBlocksOf);
}

FailingBlocksOf::~FailingBlocksOf() { olkdsp::SetHeapAllocator(nullptr); }

}  // namespace olkdsp_test

// The test program's own operator new: the road every C++ allocation of the code under test
// takes.
void* operator new(size_t bytes) {
  void* p = olkdsp_test::Allocate(bytes);
  if (!p) throw std::bad_alloc();
  return p;
}
// The array and nothrow forms share Allocate, and only the throwing forms turn null into
// std::bad_alloc.
void* operator new[](size_t bytes) { return operator new(bytes); }
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  return olkdsp_test::Allocate(bytes);
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
  return olkdsp_test::Allocate(bytes);
}
// Plain blocks come from malloc in Allocate, so every unaligned delete form releases with free().
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

void* operator new(size_t bytes, std::align_val_t a) {
  void* p = olkdsp_test::AllocateAligned(bytes, size_t(a));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t bytes, std::align_val_t a) { return operator new(bytes, a); }
void* operator new(size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return olkdsp_test::AllocateAligned(bytes, size_t(a));
}
void* operator new[](size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return olkdsp_test::AllocateAligned(bytes, size_t(a));
}
// Aligned blocks come from PlatformAlignedAllocOf and go back through AlignedFree, never through
// free().
void operator delete(void* p, std::align_val_t) noexcept { olkdsp::AlignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { olkdsp::AlignedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { olkdsp::AlignedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { olkdsp::AlignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  olkdsp::AlignedFree(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  olkdsp::AlignedFree(p);
}
