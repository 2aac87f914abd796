// How the OKF and OZB code groups the blocks it reads: many blocks of a file to one read, in a
// buffer of bounded size, and with a bounded share of blocks read but not used. No Win32 here.
#pragma once

#include <cstdint>

namespace olkwave {

// Blocks a read may take beyond those it uses: as many as it uses, plus 1 MB of them.
constexpr uint64_t kMaxSkipBytes = 1u << 20;

// Bytes read at a time where the blocks' headers or prefixes are scanned in file order: 16
// blocks, within 1 MB (small blocks) and 8 MB (large ones), a whole number of blocks and at
// least one.
inline uint64_t ScanWindowBytes(uint64_t blockBytes) {
  uint64_t window = 16 * blockBytes;
  if (window < (1u << 20)) window = 1u << 20;
  if (window > (8u << 20)) window = 8u << 20;
  window = window / blockBytes * blockBytes;
  return window ? window : blockBytes;
}

// Whether one read of blocks lo..hi, `used` of them wanted, stays within maxBlocks blocks and
// takes no more unwanted blocks than kMaxSkipBytes allows.
inline bool SpanWorthReading(uint64_t lo, uint64_t hi, uint64_t used, uint64_t maxBlocks, uint64_t blockBytes) {
  const uint64_t span = hi - lo + 1;
  return span <= maxBlocks && span >= used && (span - used) * blockBytes <= used * blockBytes + kMaxSkipBytes;
}

}  // namespace olkwave
