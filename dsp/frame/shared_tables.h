// Lookup tables shared by the dB and level kernels, built once at load.
#pragma once

namespace olkdsp {

constexpr int kLog2FractionEntries = 513;
constexpr int kUnitCircleEntries = 1001;

// log2(1 + i/512), indexed by the top 9 mantissa bits of a single-precision value.
extern float Log2FractionTable[kLog2FractionEntries];
extern double Log2FractionTableDouble[kLog2FractionEntries];

struct UnitCircle {
  float cosine[kUnitCircleEntries];
  float sine[kUnitCircleEntries];
  float negated_sine[kUnitCircleEntries];
};
extern UnitCircle UnitCircleTables;

// 10 log10(2) in single precision: dB per binary order of magnitude of a power.
extern float DbPerOctave;

void BuildSharedTables();

}  // namespace olkdsp
