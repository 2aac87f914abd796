// Oscillator tables: exp(-j 2 pi k / N) for k = 0 .. N-1 as (re, im) single-precision pairs,
// one table per size N, built once and shared by reference count among every oscillator and
// demodulator of the process. With N equal to a sample rate in Hz, walking the table s entries
// per sample makes a complex exponential of -s Hz without any trigonometry per sample.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace olkdsp {

// Position in a table of one user of MixComplexByTable.
struct MixerRecord {
  uint32_t index = 0;  // 0 .. size-1
  uint32_t step = 0;   // entries per sample
  uint32_t size = 0;   // table size N
  const float* table = nullptr;
};

// Returns the shared table of size n (building it on first use) and counts one more user.
// Null when n is 0 or the table cannot be allocated.
const float* AcquireOscTable(uint32_t n);
// Drops one user of the first table of size n; frees it with its last user. Unknown sizes are
// ignored.
void ReleaseOscTable(uint32_t n);
// At unload: frees every table, whatever its users.
void FreeOscTables();

// Registry inspection for tests: entries in use, slots of the entry array, users of size n.
uint32_t OscTableCount();
uint32_t OscTableCapacity();
uint32_t OscTableUsers(uint32_t n);

// The registry allocates tables through this function (malloc by default); tests swap in one
// that fails. Returns the previous one.
typedef void* (*OscTableAllocFn)(size_t bytes);
OscTableAllocFn SetOscTableAllocator(OscTableAllocFn alloc);

// Step through a table for a shift of hz Hz (positive: down) at `multiplier` entries per hertz,
// reduced into 0 .. size-1 (negative shifts wrap to size - ...).
uint32_t MixerStep(int64_t hz, uint32_t multiplier, uint32_t size);

// Mixer kernels, chosen once at load.
typedef void (*MixComplexFn)(float* data, uint32_t n, MixerRecord* mixer);
// Real input already scaled to float, out = s * table[index] with index += step mod size.
typedef void (*MixRealFn)(float* out, const float* in, uint32_t n, uint32_t* index,
                          uint32_t step, uint32_t size, const float* table);
struct MixerKernels {
  MixComplexFn MixComplexByTable;
  MixRealFn MixReal;
  const char* variant;
};
extern MixerKernels g_mixer_kernels;
void FillMixerX87(MixerKernels* k);
void FillMixerSse(MixerKernels* k);
void SelectMixerKernels(uint32_t cpu_flags);

// Multiplies n complex samples in place by the table and advances the record's index.
inline void MixComplexByTable(float* data, uint32_t n, MixerRecord* mixer) {
  if (n != 0 && mixer->table) g_mixer_kernels.MixComplexByTable(data, n, mixer);
}

}  // namespace olkdsp
