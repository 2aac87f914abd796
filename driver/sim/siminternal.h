// Internals shared by the simulated kernel's parts.
#pragma once

#include "simcontrol.h"

#include <condition_variable>
#include <csetjmp>
#include <functional>
#include <mutex>
#include <string>

namespace sim {

enum ObjectType : UCHAR { kNotificationEvent = 0, kSynchronizationEvent = 1, kMutex = 2, kThread = 3 };

// One lock and one condition variable for all dispatcher state: waits, the clock and
// request completion. Simple, and enough for a handful of threads.
extern std::mutex g_lock;
extern std::condition_variable g_changed;

[[noreturn]] void Fatal(const char *format, ...);
void Fault(const char *format, ...);

// Counts an allocating call; true when failure injection picks this one.
bool InjectFailure();

// Runs fn on a new simulated kernel thread (counted for quiescence) at the given IRQL.
void Spawn(std::function<void()> fn, KIRQL irql = PASSIVE_LEVEL);

void *InternalAlloc(size_t bytes);
/* Pool that the simulation allocates for itself (the I/O manager's MDLs): counted and guarded
 * like the driver's, but never failed by injection, which is aimed at the driver. */
PVOID PoolAllocate(SIZE_T bytes, ULONG tag);
void InternalFree(void *p);

}  // namespace sim

struct _KTHREAD {
    DISPATCHER_HEADER Header;
    bool simulated = false;  // created by the simulation (counted for quiescence)
    bool waiting = false;
    bool exited = false;
    KIRQL irql = PASSIVE_LEVEL;
    LONG references = 0;
    KPRIORITY priority = 8;
    // Current wait.
    ULONG waitCount = 0;
    PVOID *waitObjects = nullptr;
    WAIT_TYPE waitType = WaitAny;
    ULONGLONG waitDeadline = 0;
    std::jmp_buf exitJump;
};
