// The clock the throughput meter reads: the platform's high-resolution counter in the library,
// a hand-driven one in tests.
#pragma once

#include <stdint.h>

namespace olkdsp {

struct PerformanceClock {
  int64_t (*counter)(void* context);
  int64_t (*frequency)(void* context);  // counts per second
  void* context;
};

// QueryPerformanceCounter in the DLL build, the monotonic clock in nanoseconds natively.
PerformanceClock PlatformPerformanceClock();

}  // namespace olkdsp
