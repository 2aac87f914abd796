// What a test's work costs the process: its commit charge and the elapsed time.
#pragma once

#include <windows.h>
#include <psapi.h>

#include <cstdint>

// The process's commit charge (PagefileUsage; Wine reports the resident anonymous memory there,
// which is what the heap has touched, and leaves PrivateUsage at 0).
inline uint64_t ProcessCommitBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  return K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) ? counters.PagefileUsage : 0;
}

inline double SecondsSince(ULONGLONG startTicks) { return double(GetTickCount64() - startTicks) / 1000.0; }
