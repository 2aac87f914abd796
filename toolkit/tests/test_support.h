// Helpers shared by the toolkit tests: capturing the debugger output in process, and switching
// tracing on for a scope.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/myApplication.h"

// Collects every OutputDebugStringA of this process while it lives (the call raises
// DBG_PRINTEXCEPTION_C, which a vectored handler sees first).
class DebugCapture {
 public:
  DebugCapture() {
    active_ = this;
    handler_ = AddVectoredExceptionHandler(1, &Handler);
  }
  ~DebugCapture() {
    RemoveVectoredExceptionHandler(handler_);
    active_ = nullptr;
  }
  std::vector<std::string> lines;

  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // Lines holding the text; safe while other threads still write to the debugger.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static LONG CALLBACK Handler(EXCEPTION_POINTERS* e) {
    if (e->ExceptionRecord->ExceptionCode != DBG_PRINTEXCEPTION_C || !active_)
      return EXCEPTION_CONTINUE_SEARCH;
    const auto* r = e->ExceptionRecord;
    size_t n = size_t(r->ExceptionInformation[0]);
    const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
    std::lock_guard<std::mutex> lock(active_->mutex_);
    active_->lines.emplace_back(text, n && text[n - 1] == 0 ? n - 1 : n);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  static inline DebugCapture* active_ = nullptr;
  mutable std::mutex mutex_;
  void* handler_;
};

// Tracing to the debugger output for the life of the scope.
class TracingOn {
 public:
  explicit TracingOn(uint32_t flags = 1) { Application->SetTraceFlags(flags); }
  ~TracingOn() { Application->SetTraceFlags(0); }
};
