/*
 * Times code sections against the application's profiler. Each TmyProfilerScope finds the profiler
 * through Application and claims a slot in its fixed table, keyed by file, line and function. When
 * the scope ends, it adds wall-clock ticks and, where the system provides them, thread cycles.
 * Report prints the entries sorted by time and stops further counting. A generation number from a
 * process-wide counter keeps a scope from writing into a later profiler, even one placed at the
 * same address.
 */
#include "foundation/myProfiler.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "foundation/myApplication.h"
#include "foundation/mySysInfo.h"

namespace {

using ThreadCycles = BOOL(WINAPI*)(HANDLE, PULONG64);
// Looked up again by each profiler's constructor; a null pointer leaves cycle figures at zero and
// out of the report.
ThreadCycles queryThreadCycleTime = nullptr;
ThreadCycles queryProcessCycleTime = nullptr;
volatile LONG64 profilersMade = 0;
// While non-null, profilers are allocated and freed through these blocks instead of malloc and
// free.
const TmyProfilerBlocks* blockSource = nullptr;

uint64_t ThreadCyclesNow() {
  ULONG64 c = 0;
  if (queryThreadCycleTime) queryThreadCycleTime(GetCurrentThread(), &c);
  return c;
}

}  // namespace

TmyProfiler::TmyProfiler()
    : running_(1), startCounter_(0), startProcessCycles_(0),
      generation_(uint64_t(InterlockedIncrement64(&profilersMade))) {
  RegisterType(this, 'A', "Profiler");
  memset(entries_, 0, sizeof entries_);
  HMODULE k32 = Kernel32Handle();
  queryThreadCycleTime = reinterpret_cast<ThreadCycles>(
      reinterpret_cast<void*>(GetProcAddress(k32, "QueryThreadCycleTime")));
  queryProcessCycleTime = reinterpret_cast<ThreadCycles>(
      reinterpret_cast<void*>(GetProcAddress(k32, "QueryProcessCycleTime")));
  // The start points are sampled last, after the table is cleared.
  startCounter_ = uint64_t(TmyTimeCounter::Now());
  if (queryProcessCycleTime) {
    ULONG64 c = 0;
    queryProcessCycleTime(GetCurrentProcess(), &c);
    startProcessCycles_ = c;
  }
}

TmyProfiler::~TmyProfiler() { Report(); }

void* TmyProfiler::operator new(size_t bytes) noexcept {
  return blockSource ? blockSource->take(bytes) : malloc(bytes);
}

void TmyProfiler::operator delete(void* block) noexcept {
  if (blockSource)
    blockSource->give(block);
  else
    free(block);
}

void TmyProfiler::SetBlocks(const TmyProfilerBlocks* blocks) { blockSource = blocks; }

// Probes from the section's line; wraps once around the table, never past its end.
TmyProfilerEntry* TmyProfiler::Claim(int line, const char* file, const char* function) {
  uint32_t first = uint32_t(line) % kEntries;
  for (uint32_t k = 0; k < kEntries; ++k) {
    TmyProfilerEntry* e = &entries_[(first + k) % kEntries];
    if (!e->function) {
      e->function = function;
      e->file = file;
      e->line = line;
      return e;
    }
    // File and function are compared as pointers, not as text.
    if (e->function == function && e->file == file && e->line == line) return e;
  }
  return nullptr;
}

void TmyProfiler::Report() {
  if (!running_) return;
  uint64_t stop = uint64_t(TmyTimeCounter::Now());
  uint64_t processCycles = 0;
  if (queryProcessCycleTime) {
    ULONG64 c = 0;
    queryProcessCycleTime(GetCurrentProcess(), &c);
    processCycles = c - startProcessCycles_;
  }
  // Cleared before the table is read, so scopes that end from now on add nothing, and a second
  // call returns at once.
  running_ = 0;

  TmyProfilerEntry* taken[kEntries];
  uint32_t n = 0;
  for (auto& e : entries_)
    if (e.function) taken[n++] = &e;
  // With no claimed section, not even the header is traced.
  if (n == 0) return;

  uint64_t total = stop - startCounter_;
  double seconds = double(counter_.TicksTo(total, 1000000)) / 1e6;
  if (queryProcessCycleTime)
    Trace(this, 0, "Profiler report [running %.6lf Gcycles = %.3lf seconds, avg %.3lf Mcycles/sec]",
          double(processCycles) / 1e9, seconds,
          double(processCycles) / (seconds > 0 ? seconds * 1e6 : 1.0));
  else
    Trace(this, 0, "Profiler report [running %.3lfsecs]", seconds);
  Trace(this, 0, "----------------");

  // Exchange sort by accumulated ticks, ascending; equal ticks keep table order.
  for (bool swapped = true; swapped;) {
    swapped = false;
    for (uint32_t i = 0; i + 1 < n; ++i)
      if (taken[i + 1]->ticks < taken[i]->ticks) {
        TmyProfilerEntry* t = taken[i];
        taken[i] = taken[i + 1];
        taken[i + 1] = t;
        swapped = true;
      }
  }
  // This only guards the percentage division; the seconds above used the real total.
  if (total == 0) total = 1;
  for (uint32_t i = 0; i < n; ++i) {
    const TmyProfilerEntry* e = taken[i];
    // Example: 250 ticks out of a 1000-tick run give 25.000%.
    double percent = double(e->ticks) * 100.0 / double(total);
    double sec = double(counter_.TicksTo(e->ticks, 1000000)) / 1e6;
    double ns = double(counter_.TicksTo(e->ticks, 1000000000));
    // Zero hits count as 1 in the per-hit averages, so nothing is divided by zero.
    double hits = e->hits ? double(e->hits) : 1.0;
    if (queryProcessCycleTime)
      Trace(this, 0,
            "%.3lf%% %s, %s[%d] %d hits, [%.6lf Gclocks=%.6lfsec] <%.6lf Mclocks=%.3lf\xB5" "sec per hit>",
            percent, e->function, e->file, e->line, int(e->hits), double(e->cycles) / 1e9, sec,
            double(e->cycles) / (hits * 1e6), ns / (hits * 1e3));
    else
      Trace(this, 0, "%.3lf%% %s, %s[%d] %d hits, [%.6lfsec] <%.3lf\xB5" "s/hit>", percent,
            e->function, e->file, e->line, int(e->hits), sec, ns / (hits * 1e3));
  }
  Trace(this, 0, "----------------");
}

// ---- TmyProfilerScope ------------------------------------------------------------------------

TmyProfilerScope::TmyProfilerScope(int line, const char* file, const char* function)
    : start_(0), startCycles_(0), entry_(nullptr), generation_(0) {
  TmyProfiler* profiler = Application ? Application->GetProfiler() : nullptr;
  // The scope then stays empty: entry_ remains null and the destructor does nothing.
  if (!profiler) return;
  if (!profiler->IsRunning()) return;  // after the report nothing is counted
  entry_ = profiler->Claim(line, file, function);
  if (!entry_) return;
  generation_ = profiler->Generation();
  start_ = uint64_t(TmyTimeCounter::Now());
  startCycles_ = ThreadCyclesNow();
  // Hits count every entry of the section, while nesting counts how deeply it is entered at this
  // moment.
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&entry_->hits));
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&entry_->nesting));
}

TmyProfilerScope::~TmyProfilerScope() {
  TmyProfiler* profiler = Application ? Application->GetProfiler() : nullptr;
  // The entry lives in the profiler the scope entered; a profiler made since then is another.
  if (!profiler || !entry_ || profiler->Generation() != generation_) return;
  // Only the outermost exit of a nested section adds time, measured from its own start, so
  // recursion is not counted twice.
  if (InterlockedDecrement(reinterpret_cast<volatile LONG*>(&entry_->nesting)) != 0) return;
  uint64_t ticks = uint64_t(TmyTimeCounter::Now()) - start_;
  uint64_t cycles = queryThreadCycleTime ? ThreadCyclesNow() - startCycles_ : 0;
  // If a report ran while the scope was open, its figures are frozen and this time is dropped.
  if (profiler->IsRunning()) {
    entry_->ticks += ticks;
    entry_->cycles += cycles;
  }
}
