/*
 * Starts, joins and detaches worker threads through pthreads, with the pthread_t value as the
 * thread's token. Join and Detach clear both handle and token, so Started turns false.
 */
#include <pthread.h>

#include "demod/worker_thread.h"

namespace olkdsp {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "a thread fits its token");

uintptr_t CurrentThreadToken() { return uintptr_t(pthread_self()); }

uint32_t WorkerThread::Start(Body body, void* arg) {
  if (ThreadStartGate gate = g_thread_start_gate.load()) {
    if (const uint32_t refused = gate()) return refused;
  }
  body_ = body;
  arg_ = arg;
  pthread_t t;
  const int error = pthread_create(
      &t, nullptr,
      [](void* self) -> void* {
        Run(static_cast<WorkerThread*>(self));
        return nullptr;
      },
      this);
  if (error) return uint32_t(error);
  handle_ = uintptr_t(t);
  // The token is stored here and again by Run inside the thread, so it is set whichever runs
  // first.
  token_ = uintptr_t(t);
  return 0;
}

void WorkerThread::Join() {
  if (!handle_) return;
  pthread_join(pthread_t(handle_), nullptr);
  handle_ = 0;
  token_ = 0;
}

void WorkerThread::Detach() {
  if (!handle_) return;
  pthread_detach(pthread_t(handle_));
  handle_ = 0;
  token_ = 0;
}

}  // namespace olkdsp
