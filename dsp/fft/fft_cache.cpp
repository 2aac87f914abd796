/*
 * Keeps one table per kind and FFT size. The first Acquire builds it, and it is shared until the
 * same number of Releases brings its count to zero. Each table sits in one aligned allocation
 * whose 64-byte header holds the size, the reference count and the link to the next block of its
 * kind. Acquire and Release hold the cache mutex across lookup, build and unlink.
 */
#include "fft/fft_cache.h"

#include "fft/fft_core_layout.h"

#include <math.h>

#include <mutex>

#include "util/aligned_buffer.h"
#include "util/lasting.h"

namespace olkdsp {

namespace {

typedef long double Ext;
const Ext kPi = 3.141592653589793238462643383279502884L;

enum Kind {
  kRealBitReversal,
  kComplexBitReversal,
  kRealTwiddlesFloat,
  kRealTwiddlesDouble,
  kComplexTwiddlesFloat,
  kComplexTwiddlesDouble,
  kStageTwiddlesFloat,
  kStageTwiddlesDouble,
  kKindCount
};

// A table block: this header, then the values on the next 64-byte boundary. The blocks of a
// kind are chained through the header, so that entering a new table into the cache takes no
// allocation beyond the block itself (nothing can fail or throw after it was built).
struct Block {
  uint32_t size;        // the FFT size N, the key
  uint32_t references;
  Block* next;
};
constexpr size_t kValuesOffset = 64;
static_assert(sizeof(Block) <= kValuesOffset, "the header fits before the values");

// Release frees the allocation's start, not this returned pointer; BlockOf steps back by the same
// offset to reach it.
void* NewValues(size_t bytes) {
  uint8_t* block = static_cast<uint8_t*>(AlignedAlloc(kValuesOffset + bytes));
  return block ? block + kValuesOffset : nullptr;
}

Block* BlockOf(void* values) {
  return reinterpret_cast<Block*>(static_cast<uint8_t*>(values) - kValuesOffset);
}

void* ValuesOf(Block* block) { return reinterpret_cast<uint8_t*>(block) + kValuesOffset; }

struct TableCache {
  std::mutex lock;
  Block* chains[kKindCount] = {};
};

TableCache& Cache() {
  return Lasting<TableCache>();  // outlives objects leaked at unload
}

// The link that points at the block of size n, or at the chain's end.
Block** Find(Block** chain, uint32_t n) {
  while (*chain && (*chain)->size != n) chain = &(*chain)->next;
  return chain;
}

// Rounds up: Log2(8) = 3 and Log2(6) = 3, while 0 or 1 give 0.
uint32_t Log2(uint32_t n) {
  uint32_t b = 0;
  while ((1u << b) < n) ++b;
  return b;
}

// With bits = 3, v = 1 (001) gives 4 (100) and v = 3 (011) gives 6 (110).
uint32_t ReverseBits(uint32_t v, uint32_t bits) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < bits; ++i) r = (r << 1) | ((v >> i) & 1u);
  return r;
}

void* BuildBitReversal(uint32_t count) {
  uint32_t* t = static_cast<uint32_t*>(NewValues(size_t(count) * sizeof(uint32_t)));
  if (!t) return nullptr;
  const uint32_t bits = Log2(count);
  // Doubling gives a component index: for count = 8, t[1] = 2 * 4 = 8.
  for (uint32_t k = 0; k < count; ++k) t[k] = 2 * ReverseBits(k, bits);
  return t;
}

template <class Real>
void* BuildRealTwiddles(uint32_t n) {
  Real* t = static_cast<Real*>(NewValues(size_t(n) * sizeof(Real)));
  if (!t) return nullptr;
  // theta grows by repeated steps; for n = 8, k = 2 reaches theta = pi/2, which stores about (-1,
  // 0).
  const Ext step = 2 * kPi / n;
  Ext theta = 0;
  for (uint32_t k = 0; k < n / 2; ++k) {
    t[2 * k] = Real(-sinl(theta));
    t[2 * k + 1] = Real(cosl(theta));
    theta += step;
  }
  return t;
}

template <class Real>
void* BuildComplexTwiddles(uint32_t n) {
  const uint32_t nw = n / 2, nwh = n / 4;
  Real* w = static_cast<Real*>(NewValues(size_t(nw) * sizeof(Real)));
  if (!w) return nullptr;
  // Index j counts reals, so pair j/2 has angle j * delta = 2 pi (j/2) / n. The mirror pair at nw
  // - j stores the same values swapped, because cos(pi/2 - x) = sin x.
  const Ext delta = (kPi / 4) / nwh;
  const Real c45 = Real(cosl(kPi / 4));
  w[0] = 1;
  w[1] = 0;
  w[nwh] = c45;
  w[nwh + 1] = c45;
  for (uint32_t j = 2; j + 2 <= nwh; j += 2) {
    const Real c = Real(cosl(j * delta)), s = Real(sinl(j * delta));
    w[j] = c;
    w[j + 1] = s;
    w[nw - j] = s;
    w[nw - j + 1] = c;
  }
  // Bit-reverses the n/4 pairs and swaps each couple once (only when m < r); for n = 16 the pairs
  // at 0, pi/8, pi/4, 3pi/8 end as 0, pi/4, pi/8, 3pi/8.
  const uint32_t pairs = nw / 2, bits = Log2(pairs);
  for (uint32_t m = 0; m < pairs; ++m) {
    const uint32_t r = ReverseBits(m, bits);
    if (m < r) {
      Real a = w[2 * m], b = w[2 * m + 1];
      w[2 * m] = w[2 * r];
      w[2 * m + 1] = w[2 * r + 1];
      w[2 * r] = a;
      w[2 * r + 1] = b;
    }
  }
  return w;
}

template <class Real>
void* BuildStageTwiddles(uint32_t n) {
  const uint32_t count = StageTwiddleCount(n);
  // With no radix-4 stage (n = 2, count 0) one pair is still allocated, because a null return
  // means the allocation failed.
  Real* t = static_cast<Real*>(NewValues(size_t(count ? count : 1) * 2 * sizeof(Real)));
  if (!t) return nullptr;
  Real* p = t;
  // Uses the same stage walk as RunCorePlan, so the core reads the stages in table order: for n =
  // 32 that is m = 2 (6 values) and then m = 8 (24 values).
  for (uint32_t m = (Log2(n) & 1) ? 2 : 1; 4 * m <= n; m *= 4) {
    const Ext step = -2 * kPi / (4 * Ext(m));
    for (uint32_t k = 0; k < m; ++k) {
      for (uint32_t j = 1; j <= (CompactTwiddles(m) ? 1u : 3u); ++j) {
        const Ext angle = step * Ext(j * k);
        *p++ = Real(cosl(angle));
        *p++ = Real(sinl(angle));
      }
    }
  }
  return t;
}

void* Build(Kind kind, uint32_t n) {
  switch (kind) {
    case kRealBitReversal: return BuildBitReversal(n / 2);
    case kComplexBitReversal: return BuildBitReversal(n);
    case kRealTwiddlesFloat: return BuildRealTwiddles<float>(n);
    case kRealTwiddlesDouble: return BuildRealTwiddles<double>(n);
    case kComplexTwiddlesFloat: return BuildComplexTwiddles<float>(n);
    case kComplexTwiddlesDouble: return BuildComplexTwiddles<double>(n);
    case kStageTwiddlesFloat: return BuildStageTwiddles<float>(n);
    case kStageTwiddlesDouble: return BuildStageTwiddles<double>(n);
    default: return nullptr;
  }
}

// Building under the lock means a missing size is built only once, and later callers find it. A
// new block joins at the chain's end, where Find stopped.
const void* Acquire(Kind kind, uint32_t n) {
  TableCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  Block** link = Find(&cache.chains[kind], n);
  if (*link) {
    ++(*link)->references;
    return ValuesOf(*link);
  }
  void* values = Build(kind, n);
  if (!values) return nullptr;  // the cache stays as it was
  Block* block = BlockOf(values);
  block->size = n;
  block->references = 1;
  block->next = nullptr;
  *link = block;
  return values;
}

// An unknown size is ignored; each Release must pair with a successful Acquire of the same kind
// and size.
void Release(Kind kind, uint32_t n) {
  TableCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  Block** link = Find(&cache.chains[kind], n);
  Block* block = *link;
  if (!block) return;
  if (--block->references == 0) {
    *link = block->next;
    AlignedFree(block);
  }
}

}  // namespace

// Adds 3m complex values per stage below kCompactTwiddlesFrom and m per stage from there on.
uint32_t StageTwiddleCount(uint32_t n) {
  uint32_t count = 0;
  for (uint32_t m = (Log2(n) & 1) ? 2 : 1; 4 * m <= n; m *= 4)
    count += uint32_t(StageTwiddleReals(m) / 2);
  return count;
}

uint32_t FftCacheBlockCount() {
  TableCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  uint32_t count = 0;
  for (Block* chain : cache.chains)
    for (Block* b = chain; b; b = b->next) ++count;
  return count;
}

#define OLK_CACHE_KIND(Name, Type, kind)                                                       \
  const Type* Acquire##Name(uint32_t n) { return static_cast<const Type*>(Acquire(kind, n)); } \
  void Release##Name(uint32_t n) { Release(kind, n); }

OLK_CACHE_KIND(RealBitReversal, uint32_t, kRealBitReversal)
OLK_CACHE_KIND(ComplexBitReversal, uint32_t, kComplexBitReversal)
OLK_CACHE_KIND(RealTwiddlesFloat, float, kRealTwiddlesFloat)
OLK_CACHE_KIND(RealTwiddlesDouble, double, kRealTwiddlesDouble)
OLK_CACHE_KIND(ComplexTwiddlesFloat, float, kComplexTwiddlesFloat)
OLK_CACHE_KIND(ComplexTwiddlesDouble, double, kComplexTwiddlesDouble)
OLK_CACHE_KIND(StageTwiddlesFloat, float, kStageTwiddlesFloat)
OLK_CACHE_KIND(StageTwiddlesDouble, double, kStageTwiddlesDouble)

#undef OLK_CACHE_KIND

}  // namespace olkdsp
