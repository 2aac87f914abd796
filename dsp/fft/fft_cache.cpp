#include "fft/fft_cache.h"

#include "fft/fft_core_layout.h"

#include <math.h>

#include <map>
#include <mutex>

#include "util/aligned_buffer.h"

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

struct Block {
  uint32_t references;
  void* values;
};

struct TableCache {
  std::mutex lock;
  std::map<uint32_t, Block> maps[kKindCount];
};

TableCache& Cache() {
  static TableCache* cache = new TableCache;  // outlives objects leaked at unload
  return *cache;
}

uint32_t Log2(uint32_t n) {
  uint32_t b = 0;
  while ((1u << b) < n) ++b;
  return b;
}

uint32_t ReverseBits(uint32_t v, uint32_t bits) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < bits; ++i) r = (r << 1) | ((v >> i) & 1u);
  return r;
}

void* BuildBitReversal(uint32_t count) {
  uint32_t* t = static_cast<uint32_t*>(AlignedAlloc(size_t(count) * sizeof(uint32_t)));
  if (!t) return nullptr;
  const uint32_t bits = Log2(count);
  for (uint32_t k = 0; k < count; ++k) t[k] = 2 * ReverseBits(k, bits);
  return t;
}

template <class Real>
void* BuildRealTwiddles(uint32_t n) {
  Real* t = static_cast<Real*>(AlignedAlloc(size_t(n) * sizeof(Real)));
  if (!t) return nullptr;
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
  Real* w = static_cast<Real*>(AlignedAlloc(size_t(nw) * sizeof(Real)));
  if (!w) return nullptr;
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
  Real* t = static_cast<Real*>(AlignedAlloc(size_t(count ? count : 1) * 2 * sizeof(Real)));
  if (!t) return nullptr;
  Real* p = t;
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

const void* Acquire(Kind kind, uint32_t n) {
  TableCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  auto& map = cache.maps[kind];
  auto it = map.find(n);
  if (it != map.end()) {
    ++it->second.references;
    return it->second.values;
  }
  void* values = Build(kind, n);
  if (!values) return nullptr;
  map[n] = Block{1, values};
  return values;
}

void Release(Kind kind, uint32_t n) {
  TableCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  auto& map = cache.maps[kind];
  auto it = map.find(n);
  if (it == map.end()) return;
  if (--it->second.references == 0) {
    AlignedFree(it->second.values);
    map.erase(it);
  }
}

}  // namespace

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
  for (const auto& map : cache.maps) count += uint32_t(map.size());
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
