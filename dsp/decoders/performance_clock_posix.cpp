/*
 * Reads CLOCK_MONOTONIC as a single nanosecond count, so the frequency is a fixed 10^9 counts per
 * second; the context pointer is ignored.
 */
#include <time.h>

#include "decoders/performance_clock.h"

namespace olkdsp {

namespace {
int64_t Counter(void*) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
int64_t Frequency(void*) { return 1000000000; }
}  // namespace

PerformanceClock PlatformPerformanceClock() { return {Counter, Frequency, nullptr}; }

}  // namespace olkdsp
