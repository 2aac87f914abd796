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

namespace olkdsp {

constexpr size_t kBufferAlignment = 64;

// Returns a zeroed block of `bytes` starting on a 64-byte boundary, or null.
inline void* AlignedAlloc(size_t bytes) {
  if (bytes == 0) bytes = 1;
#if defined(_WIN32)
  void* p = _aligned_malloc(bytes, kBufferAlignment);
#else
  void* p = nullptr;
  if (posix_memalign(&p, kBufferAlignment, bytes) != 0) p = nullptr;
#endif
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
