/*
 * Fills the shared tables once, computing each entry in long double and rounding it once to the
 * stored precision.
 */
#include "frame/shared_tables.h"

#include <math.h>

namespace olkdsp {

float Log2FractionTable[kLog2FractionEntries];
double Log2FractionTableDouble[kLog2FractionEntries];
UnitCircle UnitCircleTables;
float DbPerOctave;

void BuildSharedTables() {
  const long double ln2 = logl(2.0L);
  for (int i = 0; i < kLog2FractionEntries; ++i) {
    // i/512 spans 1 to 2, so entry 512 is exactly 1 and entry 256 is log2(1.5), about 0.585.
    const long double v = logl(1.0L + i * 0.001953125L) / ln2;
    Log2FractionTable[i] = float(v);
    Log2FractionTableDouble[i] = double(v);
  }
  const double step = 0.006283185307179587;
  for (int j = 0; j < kUnitCircleEntries; ++j) {
    const long double angle = (long double)j * step;
    UnitCircleTables.cosine[j] = float(cosl(angle));
    UnitCircleTables.sine[j] = float(sinl(angle));
    // Negating the rounded float makes each entry the exact opposite of sine.
    UnitCircleTables.negated_sine[j] = -UnitCircleTables.sine[j];
  }
  DbPerOctave = float(10.0 * log10(2.0));
}

}  // namespace olkdsp
