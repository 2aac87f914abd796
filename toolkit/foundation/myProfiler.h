// TmyProfiler: wall-clock and cycle timing of named code sections while tracing is on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/myObject.h"
#include "foundation/mySync.h"

struct TmyProfilerEntry {
  const char* function;  // null = free
  const char* file;
  int32_t line;
  volatile uint32_t hits;
  volatile uint32_t nesting;
  uint64_t ticks;
  uint64_t cycles;
};

// Where profilers are made: the heap, unless a test hands out the blocks (to give a new profiler
// the very block a deleted one had, say).
struct TmyProfilerBlocks {
  void* (*take)(size_t bytes);  // null when there is none
  void (*give)(void* block);
};

class TmyProfiler : public TmyObject {
 public:
  static constexpr uint32_t kEntries = 5000;

  TmyProfiler();
  ~TmyProfiler() override;

  // No memory gives no profiler (a null pointer), never an exception.
  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* block) noexcept;
  // null: the heap again.
  static void SetBlocks(const TmyProfilerBlocks* blocks);

  void Report();
  // The entry of a section (probing from its line); null when the table is full.
  TmyProfilerEntry* Claim(int line, const char* file, const char* function);
  bool IsRunning() const { return running_ != 0; }
  // Tells profilers apart even when a new one takes the address of a deleted one.
  uint64_t Generation() const { return generation_; }
  const TmyTimeCounter& Counter() const { return counter_; }

 private:
  TmyProfilerEntry entries_[kEntries];
  volatile uint32_t running_;
  uint64_t startCounter_;
  uint64_t startProcessCycles_;
  TmyTimeCounter counter_;
  uint64_t generation_;
};

// Times the enclosing scope as one section of the application's profiler (nothing without one).
class TmyProfilerScope {
 public:
  TmyProfilerScope(int line, const char* file, const char* function);
  ~TmyProfilerScope();
  TmyProfilerScope(const TmyProfilerScope&) = delete;
  TmyProfilerScope& operator=(const TmyProfilerScope&) = delete;

 private:
  uint64_t start_;
  uint64_t startCycles_;
  TmyProfilerEntry* entry_;
  // The profiler the entry belongs to: tracing switched off and on inside the scope deletes it.
  uint64_t generation_;
};

#define TMY_PROFILE_SCOPE() TmyProfilerScope tmyProfilerScope_(__LINE__, __FILE__, __func__)
