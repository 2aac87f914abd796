// Scope peak helpers: one body over both scope classes.
#include "scopes/scope_peaks.h"

#include <cmath>

#include "core/app_helpers.h"
#include "scopes/libscopes.h"

namespace {

// Returns how many bins PeakAt searches around a frequency: the bins per plot pixel, rounded up,
// times 1.4, rounded to a whole number by RoundDecimals. Example: 65536 bins over a 1000-pixel
// plot give ceil(65.536) = 66, and 66 × 1.4 = 92.4, which rounds to 92.
template <class Scope>
uint32_t PeakWindow(Scope* scope, uint32_t bins) {
  double perPixel = std::ceil(double(bins) / double(scope->GetPlotWidth()));
  return uint32_t(RoundDecimals(perPixel * 1.4, 0));
}

template <class Scope>
void PeakAt(Scope* scope, uint64_t frequency, const float* values, uint32_t count, uint32_t window) {
  int64_t xMin = scope->GetXMin(), xMax = scope->GetXMax();
  if (!values || xMax <= xMin) return;
  // Maps the frequency linearly from the x range onto bin indexes. Example: x range 0 to 100 MHz
  // with 65536 values puts 25 MHz at bin 16384.
  double bin = (double(int64_t(frequency) - xMin) * double(count)) / double(xMax - xMin);
  int64_t i = int64_t(bin);
  if (i < 0 || i > int64_t(count) - 1) return;
  // Centres the window on the bin. When its start falls before bin 0, step counts the skipped
  // positions, so the search still ends where a full window would end.
  int64_t j = i - int64_t(window / 2);
  uint32_t step = 0;
  if (j < 0) {
    step = uint32_t(-j);
    j = 0;
  }
  // The floor the cursor gets when every searched value lies below it.
  float peak = -150.0f;
  for (; step < window && j < int64_t(count); ++step, ++j)
    if (values[j] > peak) peak = values[j];
  scope->SetCursor(int64_t(frequency), peak);
}

}  // namespace

// Each scope class gets its own entry point over the one template body.
uint32_t TmyScopePeakWindow(TmyScope* scope, uint32_t bins) { return PeakWindow(scope, bins); }
uint32_t LibScopePeakWindow(LibScope* scope, uint32_t bins) { return PeakWindow(scope, bins); }

void TmyScopePeakAt(TmyScope* scope, uint64_t frequency, const float* values, uint32_t count, uint32_t window) {
  PeakAt(scope, frequency, values, count, window);
}

void LibScopePeakAt(LibScope* scope, uint64_t frequency, const float* values, uint32_t count, uint32_t window) {
  PeakAt(scope, frequency, values, count, window);
}
