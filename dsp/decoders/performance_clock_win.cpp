/*
 * Forwards the counter and frequency to QueryPerformanceCounter and QueryPerformanceFrequency,
 * asking the system on each call; the context pointer is ignored.
 */
#include <windows.h>

#include "decoders/performance_clock.h"

namespace olkdsp {

namespace {
int64_t Counter(void*) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}
int64_t Frequency(void*) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return f.QuadPart;
}
}  // namespace

PerformanceClock PlatformPerformanceClock() { return {Counter, Frequency, nullptr}; }

}  // namespace olkdsp
