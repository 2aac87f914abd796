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
  friend class TmyCriticalSectionsMonitor;  // reads the owner and counts for its dump
  static bool StatisticsOn();

  char* name_;
  CRITICAL_SECTION lock_;
  TmyTimeCounter counter_;
  volatile uint64_t hits_;
  volatile uint64_t wait_;
};

// Watchdog of the named critical sections: while it exists every section registers with it,
// and its watch thread wakes every period / 2 ms and writes the list of sections with their
// owners and counts, then a thread dump, to the debugger output when the application's activity
// tick is older than the period (once per tick) or when Alt, Shift and Ctrl are held.
class TmyCriticalSectionsMonitor : public TmyObject {
 public:
  // What the watch thread asks of the system; tests replace it.
  struct Probes {
    uint32_t (*tick)();          // milliseconds (GetTickCount)
    bool (*debuggerPresent)();
    uint32_t (*modifierKeys)();  // bit 0 Alt, 1 Shift, 2 Ctrl
  };
  static void SetProbes(const Probes* probes);  // null: the system's

  explicit TmyCriticalSectionsMonitor(uint32_t period);
  ~TmyCriticalSectionsMonitor() override;
  void Add(TmyCriticalSection* section);
  bool Remove(TmyCriticalSection* section);
  void Dump();
  uint32_t Period() const { return period_; }

 private:
  static DWORD WINAPI ThreadProc(void* monitor);
  void Watch();

  TmyCriticalSection* listLock_;
  TmyList* sections_;
  HANDLE stop_;
  HANDLE thread_;
  uint32_t period_;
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
