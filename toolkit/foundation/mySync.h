// TmyCriticalSection (named lock with optional statistics) and TmyTimeCounter (stopwatch).
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myObject.h"

// Performance-counter stopwatch running from its construction. Throws 0 when the system has no
// performance counter.
class TmyTimeCounter : public TmyObject {
 public:
  TmyTimeCounter();

  // Time since construction in units of 1/scale seconds (1000 = ms, 1000000000 = ns).
  uint64_t Elapsed(uint64_t scale) const { return TicksTo(uint64_t(Now() - start_), scale); }
  // ticks x scale / frequency, exact for any interval (128-bit product).
  uint64_t TicksTo(uint64_t ticks, uint64_t scale) const {
    return uint64_t((unsigned __int128)ticks * scale / uint64_t(frequency_));
  }
  static int64_t Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
  }
  int64_t Frequency() const { return frequency_; }
  int64_t Start() const { return start_; }

 private:
  int64_t frequency_;
  int64_t start_;
};

// The stopwatch of the trace's millisecond column; made at start-up after the application
// object and kept to the very end, so trace lines written at exit still find it.
extern TmyTimeCounter* TraceTimeCounter;

class TmyCriticalSection : public TmyObject {
 public:
  explicit TmyCriticalSection(const char* name = nullptr);
  ~TmyCriticalSection() override;

  void Enter();
  void Leave() { LeaveCriticalSection(&lock_); }

  const char* Name() const { return name_; }
  uint64_t Hits() const { return hits_; }
  uint64_t WaitNs() const { return wait_; }

 private:
  static bool StatisticsOn();

  char* name_;
  CRITICAL_SECTION lock_;
  TmyTimeCounter counter_;
  volatile uint64_t hits_;
  volatile uint64_t wait_;
};

// Watches critical sections; the application keeps a pointer to one but never makes one.
class TmyCriticalSectionsMonitor : public TmyObject {
 public:
  TmyCriticalSectionsMonitor();
  ~TmyCriticalSectionsMonitor() override;
  void Add(TmyCriticalSection* section);
  bool Remove(TmyCriticalSection* section);

 private:
  CRITICAL_SECTION lock_;
  TmyList* sections_;
};

// Holds a section for the life of a scope.
class TmyLock {
 public:
  explicit TmyLock(TmyCriticalSection& section) : section_(section) { section_.Enter(); }
  ~TmyLock() { section_.Leave(); }
  TmyLock(const TmyLock&) = delete;
  TmyLock& operator=(const TmyLock&) = delete;

 private:
  TmyCriticalSection& section_;
};
