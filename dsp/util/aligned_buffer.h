// Aligned heap blocks for sample buffers and tables (no exceptions: null on failure). The block
// is exactly the size asked for, so that the address sanitizer sees any read past its end.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <malloc.h>
#endif

#include <atomic>

namespace olkdsp {

constexpr size_t kBufferAlignment = 64;

// The heap under every AlignedAlloc: the platform's aligned allocation by default; tests swap in
// one that fails (it must return blocks AlignedFree can free, or null).
typedef void* (*HeapAllocFn)(size_t bytes);

inline void* PlatformAlignedAllocOf(size_t bytes, size_t alignment) {
#if defined(_WIN32)
  return _aligned_malloc(bytes, alignment);
#else
  void* p = nullptr;
  if (posix_memalign(&p, alignment, bytes) != 0) p = nullptr;
  return p;
#endif
}

inline void* PlatformAlignedAlloc(size_t bytes) {
  return PlatformAlignedAllocOf(bytes, kBufferAlignment);
}

inline std::atomic<HeapAllocFn> g_heap_alloc{PlatformAlignedAlloc};

// Returns the previous allocator; null restores the platform's.
inline HeapAllocFn SetHeapAllocator(HeapAllocFn alloc) {
  return g_heap_alloc.exchange(alloc ? alloc : PlatformAlignedAlloc);
}

// Returns a zeroed block of `bytes` starting on a 64-byte boundary, or null.
inline void* AlignedAlloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = g_heap_alloc.load()(bytes);
  if (p) memset(p, 0, bytes);
  return p;
}

inline void AlignedFree(void* p) {
#if defined(_WIN32)
  _aligned_free(p);
#else
  free(p);
#endif
}

}  // namespace olkdsp
