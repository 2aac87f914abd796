// Aligned heap blocks for sample buffers and tables (no exceptions: null on failure).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace olkdsp {

constexpr size_t kBufferAlignment = 64;

// Returns a block of `bytes` starting on a 64-byte boundary, zeroed, or null.
inline void* AlignedAlloc(size_t bytes) {
  if (bytes > SIZE_MAX - kBufferAlignment - sizeof(void*)) return nullptr;
  void* raw = malloc(bytes + kBufferAlignment + sizeof(void*));
  if (!raw) return nullptr;
  uintptr_t p = (uintptr_t(raw) + sizeof(void*) + kBufferAlignment - 1) & ~(kBufferAlignment - 1);
  reinterpret_cast<void**>(p)[-1] = raw;
  memset(reinterpret_cast<void*>(p), 0, bytes);
  return reinterpret_cast<void*>(p);
}

inline void AlignedFree(void* p) {
  if (p) free(reinterpret_cast<void**>(p)[-1]);
}

}  // namespace olkdsp
