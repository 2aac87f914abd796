// The demodulators' worker threads, started with the platform's own call so that a thread that
// cannot start reports the system's error code (and no C++ exception).
#pragma once

#include <stdint.h>

#include <atomic>

namespace olkdsp {

// Identifies the calling thread among the running ones (never 0).
uintptr_t CurrentThreadToken();

class WorkerThread {
 public:
  typedef void (*Body)(void* arg);

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts body(arg): 0, or the system's error with nothing started.
  uint32_t Start(Body body, void* arg);
  bool Started() const { return handle_ != 0; }
  // True on the thread itself.
  bool IsCurrent() const { return handle_ != 0 && token_ == CurrentThreadToken(); }
  // Waits for the thread's end, then lets go of it.
  void Join();
  // Lets go of the thread without waiting (a thread ending its own object).
  void Detach();

 private:
  // The thread's entry: notes its token, then runs the body (and touches nothing after it, as
  // the body may have ended the object that holds this record).
  static void Run(WorkerThread* self) {
    self->token_ = CurrentThreadToken();
    const Body body = self->body_;
    body(self->arg_);
  }

  Body body_ = nullptr;
  void* arg_ = nullptr;
  uintptr_t handle_ = 0;
  std::atomic<uintptr_t> token_{0};
};

// Test seam: while set, every start first asks the gate, and a non-zero answer is that start's
// error (nothing is started). Null removes it. Returns the previous gate.
typedef uint32_t (*ThreadStartGate)();
inline std::atomic<ThreadStartGate> g_thread_start_gate{nullptr};
inline ThreadStartGate SetThreadStartGate(ThreadStartGate gate) {
  return g_thread_start_gate.exchange(gate);
}

}  // namespace olkdsp
