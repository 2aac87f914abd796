/*
 * Builds complex-exponential tables, shares them one per size through a registry guarded by one
 * mutex, and picks the mixer kernels. AcquireOscTable finds or builds an entry and counts one
 * user. ReleaseOscTable drops a user and frees the entry with its last one, and FreeOscTables
 * drops every entry. The entry array grows and shrinks in steps of kSlotStep slots through Resize.
 * Each table is one block from the swappable allocator, released with free(), so any allocator set
 * here must return memory that free() accepts.
 */
#include "osc/osc_tables.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "frame/cpu_features.h"
#include "util/lasting.h"

namespace olkdsp {

MixerKernels g_mixer_kernels;

// The kernels are filled into a local and then copied whole, so g_mixer_kernels goes from one
// complete set to another and is never built field by field in place.
void SelectMixerKernels(uint32_t cpu_flags) {
  MixerKernels k;
  if (cpu_flags & kCpuSse) {
    FillMixerSse(&k);
  } else {
    FillMixerX87(&k);
  }
  g_mixer_kernels = k;
}

// Example: hz = -1000, multiplier 1, size 48000 gives -1000 % 48000 = -1000, lifted to 47000. Size
// 0 yields step 0 without a division.
uint32_t MixerStep(int64_t hz, uint32_t multiplier, uint32_t size) {
  if (size == 0) return 0;
  int64_t step = (hz * int64_t(multiplier)) % int64_t(size);
  if (step < 0) step += size;
  return uint32_t(step);
}

namespace {

// One allocation: this header, then the 2 N floats.
struct TableEntry {
  uint32_t size;
  uint32_t users;
  float* values;
};

constexpr uint32_t kSlotStep = 8;

void* DefaultAlloc(size_t bytes) { return malloc(bytes); }

struct TableRegistry {
  std::mutex lock;
  TableEntry** entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  OscTableAllocFn alloc = DefaultAlloc;
};

TableRegistry& Registry() { return Lasting<TableRegistry>(); }

// The angle advances by adding the step (extended precision); an even table computes half the
// circle and negates it for the other half.
void FillTable(float* v, uint32_t n) {
  const long double d = 6.283185307179586476925286766559L / n;
  long double theta = 0;
  const uint32_t computed = (n % 2 == 0) ? n / 2 : n;
  for (uint32_t k = 0; k < computed; ++k, theta += d) {
    const float c = float(cosl(theta)), s = float(sinl(theta));
    v[2 * size_t(k)] = c;
    // The imaginary part is -sin because the table holds exp(-j theta), so the mirrored entry
    // below stores +s.
    v[2 * size_t(k) + 1] = -s;
    if (computed != n) {
      v[2 * (size_t(k) + n / 2)] = -c;
      v[2 * (size_t(k) + n / 2) + 1] = s;
    }
  }
}

// Requires capacity >= r.count, since the first count pointers are copied over. On failure the old
// array and capacity stay as they were, and capacity 0 only frees, so it cannot fail.
bool Resize(TableRegistry& r, uint32_t capacity) {
  TableEntry** array = nullptr;
  if (capacity != 0) {
    array = static_cast<TableEntry**>(malloc(sizeof(TableEntry*) * capacity));
    if (!array) return false;
    if (r.count) memcpy(array, r.entries, sizeof(TableEntry*) * r.count);
  }
  free(r.entries);
  r.entries = array;
  r.capacity = capacity;
  return true;
}

}  // namespace

const float* AcquireOscTable(uint32_t n) {
  if (n == 0) return nullptr;
  TableRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (uint32_t i = 0; i < r.count; ++i) {
    if (r.entries[i]->size == n) {
      ++r.entries[i]->users;
      return r.entries[i]->values;
    }
  }
  // 64-bit byte count: a table for a rate of a few hundred million entries is gigabytes.
  const size_t bytes = sizeof(TableEntry) + sizeof(float) * 2 * size_t(n);
  // The table block is obtained before the slot array grows, so a failure at either step leaves
  // the registry unchanged.
  TableEntry* e = static_cast<TableEntry*>(r.alloc(bytes));
  if (!e) return nullptr;
  if (r.count == r.capacity && !Resize(r, r.capacity + kSlotStep)) {
    free(e);
    return nullptr;
  }
  e->size = n;
  e->users = 1;
  e->values = reinterpret_cast<float*>(e + 1);
  // Filled while the lock is held and inserted only afterwards, so a concurrent acquire of the
  // same size waits and never finds a half-built table.
  FillTable(e->values, n);
  r.entries[r.count++] = e;
  return e->values;
}

void ReleaseOscTable(uint32_t n) {
  TableRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (uint32_t i = 0; i < r.count; ++i) {
    TableEntry* e = r.entries[i];
    if (e->size != n) continue;
    if (--e->users != 0) return;
    free(e);
    // Shifting the tail down keeps the other entries in order. Example: at capacity 16, count
    // falling to 8 leaves 8 free slots, and the array shrinks to 8.
    memmove(r.entries + i, r.entries + i + 1, sizeof(TableEntry*) * (r.count - i - 1));
    --r.count;
    if (r.count == 0) {
      Resize(r, 0);
    } else if (r.capacity - r.count >= kSlotStep) {
      Resize(r, r.capacity - kSlotStep);  // a failed shrink keeps the larger array
    }
    return;
  }
}

void FreeOscTables() {
  TableRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (uint32_t i = 0; i < r.count; ++i) free(r.entries[i]);
  r.count = 0;
  Resize(r, 0);
}

uint32_t OscTableCount() {
  TableRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.count;
}

uint32_t OscTableCapacity() {
  TableRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.capacity;
}

uint32_t OscTableUsers(uint32_t n) {
  TableRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (uint32_t i = 0; i < r.count; ++i)
    if (r.entries[i]->size == n) return r.entries[i]->users;
  return 0;
}

// Null restores DefaultAlloc. The swap happens under the lock, so an acquire already in progress
// finishes with a single allocator.
OscTableAllocFn SetOscTableAllocator(OscTableAllocFn alloc) {
  TableRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const OscTableAllocFn previous = r.alloc;
  r.alloc = alloc ? alloc : DefaultAlloc;
  return previous;
}

}  // namespace olkdsp
