/*
 * Runs worker threads through CreateThread, with the thread id as the token. Join waits, then
 * closes the handle. Detach only closes the handle, and the thread runs on.
 */
#include <windows.h>

#include "demod/worker_thread.h"

namespace olkdsp {

uintptr_t CurrentThreadToken() { return GetCurrentThreadId(); }

uint32_t WorkerThread::Start(Body body, void* arg) {
  if (ThreadStartGate gate = g_thread_start_gate.load()) {
    if (const uint32_t refused = gate()) return refused;
  }
  body_ = body;
  arg_ = arg;
  DWORD id = 0;
  HANDLE h = CreateThread(
      nullptr, 0,
      [](void* self) -> DWORD {
        Run(static_cast<WorkerThread*>(self));
        return 0;
      },
      this, CREATE_SUSPENDED, &id);
  if (!h) return GetLastError();
  handle_ = reinterpret_cast<uintptr_t>(h);
  token_ = id;
  ResumeThread(h);
  return 0;
}

void WorkerThread::Join() {
  if (!handle_) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  handle_ = 0;
  token_ = 0;
}

void WorkerThread::Detach() {
  if (!handle_) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
  token_ = 0;
}

}  // namespace olkdsp
