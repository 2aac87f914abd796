// Simulated kernel core: dispatcher objects and waits, threads, IRQL, spin locks, DPCs, the
// virtual clock, pool accounting with failure injection, and the fault log.
#include "siminternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace sim {

// One lock covers all dispatcher state: object signal states, mutex owners, each thread's wait
// record, g_threads and the virtual clock. Any change that could release a waiter is followed by a
// notify on g_changed once the lock is dropped.
std::mutex g_lock;
// A single condition variable serves every waiter. Each woken waiter re-checks its whole wait, so
// every wake is a broadcast to all of them, not a targeted one.
std::condition_variable g_changed;

namespace {
// Deadline for a wait with no timeout. The clock never reaches this value, so such a wait ends
// only when its objects are signalled.
constexpr ULONGLONG kForever = ~0ull;
// Virtual time in 100-nanosecond units, counted from zero. Only SimAdvanceClock and
// KeStallExecutionProcessor move it, or RefreshNow while in real-time mode.
ULONGLONG g_now = 0;
// Real-time mode: the clock follows the host's steady clock from the moment it was switched on.
bool g_realTime = false;
std::chrono::steady_clock::time_point g_realBase;
// Virtual time equals g_nowAtBase plus the host time elapsed since g_realBase. SimUseRealTimeClock
// resets both on every switch, so the clock never jumps.
ULONGLONG g_nowAtBase = 0;
std::set<PKTHREAD> g_threads;  // every thread known to the dispatcher, simulated or not
// Simulated threads that have started and not yet ended. DPC runners are included because they
// also go through Spawn.
std::atomic<ULONG> g_liveSystemThreads{0};

std::mutex g_faultLock;
// Non-fatal fault messages, held until SimTakeFaults drains them. The run goes on after each one.
std::vector<std::string> g_faults;

std::mutex g_poolLock;
struct Allocation {
    ULONG tag;
    size_t bytes;
};
// Guard bytes on both sides of every pool block, checked when it is freed.
constexpr size_t kPoolGuardBytes = 16;
constexpr unsigned char kPoolGuardFill = 0xA5;
// Each live pool block, keyed by the address handed to the caller, with its tag and size. FreePool
// uses it to reject unknown pointers and tag mismatches and to find the trailing guard.
std::map<void *, Allocation> g_pool;
std::atomic<ULONG> g_allocationCalls{0};
// g_allocationCalls counts InjectFailure calls since SimFailAllocation. g_failAt is the 1-based
// call that fails, and 0 turns failure off. With SimFailAllocation(3), calls 1 and 2 succeed, call
// 3 fails, and calls 4 onward succeed again.
std::atomic<ULONG> g_failAt{0};
std::atomic<bool> g_failPageable{false};
// Net count of pageable-section locks: raised by MmLockPagableDataSection, lowered by
// MmUnlockPagableImageSection, and read by tests through SimPageableLocks.
std::atomic<LONG> g_pageableLocks{0};

// Dispatcher record of the calling host thread. RunSimulatedThread sets it for simulated threads,
// and Self sets it on first use for any other thread.
thread_local PKTHREAD t_self = nullptr;
}  // namespace

// vsnprintf truncates the text to 511 characters plus its terminator.
static std::string Format(const char *format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    return text;
}

// Flushes stderr before abort so the message is not lost. Callers need no cleanup after a Fatal
// check, because the process ends here.
void Fatal(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    fprintf(stderr, "simulated kernel: fatal: %s\n", text.c_str());
    fflush(stderr);
    abort();
}

// Records the message and returns. The append is taken under g_faultLock because faults can come
// from any thread.
void Fault(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    fprintf(stderr, "simulated kernel: fault: %s\n", text.c_str());
    std::lock_guard<std::mutex> guard(g_faultLock);
    g_faults.push_back(text);
}

// Pool allocations and system-thread creation both call this, so one counter steps through both
// kinds. Only an exact match fails, so each setting yields at most one failure.
bool InjectFailure()
{
    ULONG call = ++g_allocationCalls;
    ULONG failAt = g_failAt.load();
    return failAt != 0 && call == failAt;
}

// Zeroed host memory kept outside pool accounting. SimPoolOutstandingAll never counts it, and
// failure is never injected into it.
void *InternalAlloc(size_t bytes) { return calloc(1, bytes); }
void InternalFree(void *p) { free(p); }

static PKTHREAD Self()
{
    if (!t_self) {
        // A thread the simulation did not create (the test's own): known to the dispatcher,
        // never counted for quiescence, kept for the life of the process.
        PKTHREAD t = new _KTHREAD();
        t->Header.Type = kThread;
        t->references = 1;
        std::lock_guard<std::mutex> guard(g_lock);
        g_threads.insert(t);
        t_self = t;
    }
    return t_self;
}

// The record goes only when the last reference is dropped: the running thread's own, a handle's,
// or one taken through ObReferenceObjectByHandle. It is erased under g_lock, so IdleLocked and
// SimAdvanceClock never walk a freed record.
static void ReleaseThreadReference(PKTHREAD t)
{
    if (__atomic_sub_fetch(&t->references, 1, __ATOMIC_SEQ_CST) == 0) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_threads.erase(t);
        delete t;
    }
}

// setjmp gives PsTerminateSystemThread an exit. Its longjmp comes back here with a nonzero value,
// skips the rest of fn, and the thread then finishes like a normal return. The IRQL check reports
// a thread that ended still raised, for example holding a spin lock.
static void RunSimulatedThread(PKTHREAD t, std::function<void()> fn, KIRQL irql)
{
    t_self = t;
    t->irql = irql;
    if (setjmp(t->exitJump) == 0) fn();
    if (t->irql != irql) Fault("thread ended at IRQL %d", t->irql);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        t->exited = true;
        // Marking the thread record signalled under g_lock, followed by the notify, lets waits on
        // the thread object complete, such as ZwWaitForSingleObject on its handle. exited is never
        // cleared.
        t->Header.SignalState = 1;
        g_liveSystemThreads--;
    }
    g_changed.notify_all();
    // The thread's own reference is dropped last, after its final use of t.
    ReleaseThreadReference(t);
}

// Heap package passed through pthread_create's single pointer argument. ThreadStartRoutine takes
// ownership and frees it.
struct ThreadStart {
    PKTHREAD thread;
    std::function<void()> fn;
    KIRQL irql;
};

static void *ThreadStartRoutine(void *context)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(context));
    RunSimulatedThread(start->thread, std::move(start->fn), start->irql);
    return nullptr;
}

// references is the starting count: 1 for a Spawn thread that only runs, 2 for a system thread
// whose handle also holds one. The thread is registered and counted live before the host thread
// exists. It is not yet waiting, so IdleLocked reports not idle until it has run.
static PKTHREAD StartThread(std::function<void()> fn, KIRQL irql, LONG references)
{
    PKTHREAD t = new _KTHREAD();
    t->Header.Type = kThread;
    t->simulated = true;
    t->references = references;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_threads.insert(t);
        g_liveSystemThreads++;
    }
    // Created detached rather than std::thread(...).detach(): MinGW's thread library recycles the
    // record of a thread that ended before detach() reached it while its exit still refers to it,
    // and the exit then clears the record under the next thread, which spins for ever on its
    // thread-local storage.
    auto *start = new ThreadStart{t, std::move(fn), irql};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int error = pthread_create(&id, &attr, ThreadStartRoutine, start);
    pthread_attr_destroy(&attr);
    if (error != 0) Fatal("no host thread for a simulated thread (%d)", error);
    return t;
}

// The running thread holds the only reference, so the record is freed as soon as fn returns.
void Spawn(std::function<void()> fn, KIRQL irql) { StartThread(std::move(fn), irql, 1); }

// ---- dispatcher ---------------------------------------------------------------------------

static bool Satisfiable(PVOID object, PKTHREAD t)
{
    auto *header = static_cast<DISPATCHER_HEADER *>(object);
    // A mutex already owned by t can be taken even when SignalState is 0 or below, which allows
    // recursive holds. Each nested hold takes the count one lower: starting at 1, the first
    // acquire gives 0 and the second gives -1.
    if (header->Type == kMutex) return header->SignalState > 0 || static_cast<PKMUTEX>(object)->OwnerThread == t;
    return header->SignalState > 0;
}

// Notification events and thread objects stay signalled after a wait, so every waiter passes. A
// synchronization event resets, so one waiter passes per set.
static void Acquire(PVOID object, PKTHREAD t)
{
    auto *header = static_cast<DISPATCHER_HEADER *>(object);
    if (header->Type == kSynchronizationEvent) header->SignalState = 0;
    if (header->Type == kMutex) {
        header->SignalState--;
        static_cast<PKMUTEX>(object)->OwnerThread = t;
    }
}

// Under g_lock: would this waiting thread run now?
static bool WaitSatisfiable(PKTHREAD t)
{
    // Mirrors Wait's test for a thread that is asleep, and IdleLocked uses it to judge whether a
    // waiter is really stuck. An expired deadline counts as runnable even with nothing signalled.
    // A wait on zero objects, which is a delay, becomes runnable only at its deadline.
    if (t->waitDeadline <= g_now) return true;
    if (t->waitCount == 0) return false;
    if (t->waitType == WaitAny) {
        for (ULONG i = 0; i < t->waitCount; ++i)
            if (Satisfiable(t->waitObjects[i], t)) return true;
        return false;
    }
    for (ULONG i = 0; i < t->waitCount; ++i)
        if (!Satisfiable(t->waitObjects[i], t)) return false;
    return true;
}

// Under g_lock.
static void RefreshNow()
{
    // In virtual mode time never moves on its own. For example, with g_nowAtBase at 5000 and 2 ms
    // elapsed: 2,000,000 ns divided by 100 is 20,000, so g_now becomes 25,000.
    if (!g_realTime) return;
    auto elapsed = std::chrono::steady_clock::now() - g_realBase;
    g_now = g_nowAtBase + static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

// A negative timeout is relative, in 100-ns units from now; zero or a positive value is an
// absolute time. At g_now 50,000, a timeout of -10,000 gives 60,000, which is 1 ms later. Zero
// gives deadline 0, which has already passed, so the wait becomes a poll. Reads g_now, so it is
// called under g_lock after RefreshNow.
static ULONGLONG DeadlineOf(PLARGE_INTEGER timeout)
{
    if (!timeout) return kForever;
    if (timeout->QuadPart < 0) return g_now + static_cast<ULONGLONG>(-timeout->QuadPart);
    return static_cast<ULONGLONG>(timeout->QuadPart);
}

static NTSTATUS Wait(ULONG count, PVOID *objects, WAIT_TYPE type, PLARGE_INTEGER timeout)
{
    PKTHREAD t = Self();
    // A zero timeout is a poll that never blocks, so it is allowed at DISPATCH_LEVEL and above.
    bool poll = timeout && timeout->QuadPart == 0;
    if (t->irql >= DISPATCH_LEVEL && !poll) Fatal("blocking wait at IRQL %d", t->irql);
    std::unique_lock<std::mutex> lock(g_lock);
    RefreshNow();
    ULONGLONG deadline = DeadlineOf(timeout);
    for (;;) {
        // Refreshed on every pass because the real-time clock moves while the thread sleeps.
        RefreshNow();
        // WaitAny takes the first satisfiable object in array order and reports its index. If the
        // object at index 2 is ready, the result is STATUS_WAIT_0 + 2.
        if (type == WaitAny) {
            for (ULONG i = 0; i < count; ++i) {
                if (Satisfiable(objects[i], t)) {
                    Acquire(objects[i], t);
                    return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                }
            }
        } else if (count != 0) {
            // WaitAll acquires nothing until every object is satisfiable, so objects are never
            // taken one at a time. With count 0, both branches are skipped and only the deadline
            // check remains.
            bool all = true;
            for (ULONG i = 0; i < count && all; ++i) all = Satisfiable(objects[i], t);
            if (all) {
                for (ULONG i = 0; i < count; ++i) Acquire(objects[i], t);
                return STATUS_WAIT_0;
            }
        }
        // A wait on zero objects is a delay, so reaching its deadline is success rather than a
        // timeout.
        if (g_now >= deadline) return count == 0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
        // The wait record is published before sleeping so IdleLocked and SimAdvanceClock can see
        // what this thread waits for and when it gives up. objects may point into the caller's
        // stack, and it is only read while waiting is set.
        t->waitCount = count;
        t->waitObjects = objects;
        t->waitType = type;
        t->waitDeadline = deadline;
        t->waiting = true;
        // In real time, nothing notifies when a deadline passes, so the virtual deadline is turned
        // back into a host time point for a timed wait. Virtual-clock waits wake only on a notify,
        // for example from SimAdvanceClock.
        if (g_realTime && deadline != kForever)
            g_changed.wait_until(lock, g_realBase + std::chrono::nanoseconds((deadline - g_nowAtBase) * 100));
        else
            g_changed.wait(lock);
        t->waiting = false;
    }
}

static void Signalled()
{
    g_changed.notify_all();
}

}  // namespace sim

using namespace sim;

// ---- fault log ------------------------------------------------------------------------------

ULONG SimTakeFaults(char *text, ULONG textSize)
{
    // Returns how many faults were logged but copies only the first message, truncated to
    // textSize. The log is then cleared, so each fault is reported once. An empty log gives an
    // empty string.
    std::lock_guard<std::mutex> guard(g_faultLock);
    ULONG n = static_cast<ULONG>(g_faults.size());
    if (text && textSize) {
        snprintf(text, textSize, "%s", n ? g_faults.front().c_str() : "");
    }
    g_faults.clear();
    return n;
}

extern "C" void SimAssertPassiveOrApc(const char *function)
{
    if (KeGetCurrentIrql() > APC_LEVEL) Fatal("%s (pageable) called at IRQL %d", function, KeGetCurrentIrql());
}

// ---- IRQL and spin locks ----------------------------------------------------------------------

KIRQL KeGetCurrentIrql(void) { return Self()->irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    PKTHREAD t = Self();
    // Raising to the current level is allowed; only a lower target is fatal.
    if (newIrql < t->irql) Fatal("KeRaiseIrql to a lower IRQL");
    *oldIrql = t->irql;
    t->irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql)
{
    PKTHREAD t = Self();
    if (newIrql > t->irql) Fatal("KeLowerIrql to a higher IRQL");
    t->irql = newIrql;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    // The holder may be another host thread, so the loop yields rather than burning the processor.
    // The acquire exchange pairs with the release store in KeReleaseSpinLockFromDpcLevel.
    if (Self()->irql < DISPATCH_LEVEL) Fatal("spin lock taken below DISPATCH_LEVEL");
    while (__atomic_exchange_n(lock, static_cast<KSPIN_LOCK>(1), __ATOMIC_ACQUIRE) != 0) std::this_thread::yield();
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    // Checks that some thread holds the lock, not which one.
    if (*lock == 0) Fatal("release of a spin lock that is not held");
    __atomic_store_n(lock, static_cast<KSPIN_LOCK>(0), __ATOMIC_RELEASE);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql)
{
    // IRQL is raised before spinning so the DISPATCH_LEVEL check inside passes. Release undoes the
    // two steps in reverse order.
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql)
{
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(newIrql);
}

// ---- events, mutexes, waits -------------------------------------------------------------------

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    event->Header.Type = type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
    event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN)
{
    LONG previous;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        previous = event->Header.SignalState;
        // The waiters are woken after g_lock is released, so they can take the lock straight away.
        event->Header.SignalState = 1;
    }
    Signalled();
    return previous;
}

// No notify is needed, because clearing an event cannot release a waiter.
LONG KeResetEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> guard(g_lock);
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG)
{
    mutex->Header.Type = kMutex;
    // SignalState 1 means free. The level argument is ignored.
    mutex->Header.SignalState = 1;
    mutex->OwnerThread = nullptr;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN)
{
    PKTHREAD t = Self();
    LONG previous;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Only the owner, while it holds at least one acquisition (SignalState at or below 0), may
        // release. An extra release is fatal.
        if (mutex->OwnerThread != t || mutex->Header.SignalState > 0) Fatal("mutex released by a thread that does not own it");
        previous = mutex->Header.SignalState;
        // The owner is cleared only when the outermost hold goes. Going from -1 to 0 keeps the
        // owner; going from 0 to 1 clears it.
        if (++mutex->Header.SignalState == 1) mutex->OwnerThread = nullptr;
    }
    Signalled();
    return previous;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout)
{
    PVOID objects[1] = {object};
    return Wait(1, objects, WaitAny, timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PVOID waitBlocks)
{
    // Past three objects only the presence of a wait block array is required. Its contents are
    // never used.
    if (count > 3 && !waitBlocks) Fatal("more than three objects without a wait block array");
    return Wait(count, objects, type, timeout);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval)
{
    // A zero-object wait ends only at its deadline and then returns STATUS_SUCCESS.
    return Wait(0, nullptr, WaitAny, interval);
}

ULONGLONG KeQueryInterruptTime(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    RefreshNow();
    return g_now;
}

// Shares the virtual clock, so values start at zero rather than at a wall-clock date.
void KeQuerySystemTime(PLARGE_INTEGER time) { time->QuadPart = static_cast<LONGLONG>(KeQueryInterruptTime()); }

// A busy wait spends processor time: on the virtual clock it moves time forward, so polling
// loops with a time limit end as they would on hardware.
void KeStallExecutionProcessor(ULONG microseconds)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_realTime) return;
        // Microseconds times 10 gives 100-ns units, so a 50 µs stall adds 500. In real-time mode
        // the stall returns without waiting. The notify lets waiters whose deadline has just
        // passed re-check.
        g_now += static_cast<ULONGLONG>(microseconds) * 10;
    }
    g_changed.notify_all();
}

// ---- executive resources (recursive reader/writer lock) -----------------------------------

namespace {
// owner and exclusive record the exclusive holder and its nesting depth; shared maps each sharing
// thread to its count. The struct has its own lock instead of g_lock, so a thread blocked here is
// never marked waiting, and SimRunUntilIdle counts it as running.
struct ResourceImpl {
    std::mutex lock;
    std::condition_variable changed;
    PKTHREAD owner = nullptr;
    ULONG exclusive = 0;
    std::map<PKTHREAD, ULONG> shared;
};
// Counted by SimPoolOutstandingAll, so a resource that is never deleted shows up as outstanding.
std::atomic<ULONG> g_liveResources{0};
}  // namespace

NTSTATUS ExInitializeResourceLite(PERESOURCE resource)
{
    resource->Impl = new ResourceImpl();
    g_liveResources++;
    return STATUS_SUCCESS;
}

NTSTATUS ExDeleteResourceLite(PERESOURCE resource)
{
    auto *r = static_cast<ResourceImpl *>(resource->Impl);
    if (!r) Fatal("ExDeleteResourceLite on an uninitialised resource");
    if (r->exclusive || !r->shared.empty()) Fault("resource deleted while held");
    delete r;
    resource->Impl = nullptr;
    g_liveResources--;
    return STATUS_SUCCESS;
}

BOOLEAN ExAcquireResourceExclusiveLite(PERESOURCE resource, BOOLEAN wait)
{
    auto *r = static_cast<ResourceImpl *>(resource->Impl);
    PKTHREAD t = Self();
    std::unique_lock<std::mutex> lock(r->lock);
    for (;;) {
        // Granted when the resource is free, or already exclusive to the caller, and only if
        // nobody holds it shared. A shared hold blocks it, including one held by the caller.
        if ((r->exclusive == 0 || r->owner == t) && r->shared.empty()) {
            r->owner = t;
            r->exclusive++;
            return TRUE;
        }
        if (!wait) return FALSE;
        r->changed.wait(lock);
    }
}

BOOLEAN ExAcquireResourceSharedLite(PERESOURCE resource, BOOLEAN wait)
{
    auto *r = static_cast<ResourceImpl *>(resource->Impl);
    PKTHREAD t = Self();
    std::unique_lock<std::mutex> lock(r->lock);
    for (;;) {
        // An exclusive owner asking for shared access gets one more exclusive level, released
        // through the same path. Shared requests do not wait behind exclusive waiters.
        if (r->exclusive == 0 || r->owner == t) {
            if (r->owner == t) r->exclusive++;
            else r->shared[t]++;
            return TRUE;
        }
        if (!wait) return FALSE;
        r->changed.wait(lock);
    }
}

void ExReleaseResourceLite(PERESOURCE resource)
{
    auto *r = static_cast<ResourceImpl *>(resource->Impl);
    PKTHREAD t = Self();
    {
        std::lock_guard<std::mutex> guard(r->lock);
        // The exclusive hold is checked first, so an owner's nested shared acquisitions, counted
        // as exclusive levels, unwind here. The notify comes after the unlock, and all waiters
        // re-check.
        if (r->exclusive && r->owner == t) {
            if (--r->exclusive == 0) r->owner = nullptr;
        } else {
            auto it = r->shared.find(t);
            if (it == r->shared.end()) Fatal("release of a resource that is not held");
            if (--it->second == 0) r->shared.erase(it);
        }
    }
    r->changed.notify_all();
}

void KeEnterCriticalRegion(void) {}
void KeLeaveCriticalRegion(void) {}

// ---- DPCs ------------------------------------------------------------------------------------

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    // Inserted is the single flag that insertion, removal and the runner compete for: 1 while
    // queued, 0 otherwise.
    dpc->Inserted = 0;
}

extern "C" void SimDpcQueued(void);
extern "C" void SimDpcFinished(void);

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2)
{
    // The compare-exchange from 0 to 1 lets only one insert win. A second insert while queued
    // returns FALSE and spawns nothing.
    if (InterlockedCompareExchange(&dpc->Inserted, 1, 0) != 0) return FALSE;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    // SimDpcQueued here and SimDpcFinished in every runner pair one to one, even when the DPC was
    // removed and its routine skipped. Each DPC gets its own host thread at DISPATCH_LEVEL, so
    // several DPCs can run at once.
    SimDpcQueued();
    Spawn(
        [dpc] {
            // Dequeued before it runs, as on a processor's DPC queue; removed ones do not run.
            if (InterlockedCompareExchange(&dpc->Inserted, 0, 1) == 1)
                dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
            SimDpcFinished();
        },
        DISPATCH_LEVEL);
    return TRUE;
}

// Competes for the same 1 to 0 change as the runner. TRUE means the routine will not run for this
// insertion.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) { return InterlockedCompareExchange(&dpc->Inserted, 0, 1) == 1; }

// ---- threads and object references ------------------------------------------------------------

namespace {
// Only its address is handed out through PsThreadType. ObReferenceObjectByHandle ignores the type
// argument.
POBJECT_TYPE g_threadType = reinterpret_cast<POBJECT_TYPE>(0x7468);
// A handle is a pointer to one of these heap records. ZwClose deletes it.
struct HandleRecord {
    PKTHREAD thread;
};
// Counted by SimPoolOutstandingAll, so a handle that is never closed shows up as outstanding.
std::atomic<ULONG> g_liveHandles{0};
}  // namespace

POBJECT_TYPE *PsThreadType = &g_threadType;

NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE routine, PVOID context)
{
    // Failure here uses the same injection counter as pool allocations.
    if (InjectFailure()) return STATUS_INSUFFICIENT_RESOURCES;
    // One reference for the running thread, one for the handle.
    PKTHREAD t = StartThread([routine, context] { routine(context); }, PASSIVE_LEVEL, 2);
    auto *record = new HandleRecord{t};
    g_liveHandles++;
    *handle = record;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS)
{
    PKTHREAD t = Self();
    if (!t->simulated) Fatal("PsTerminateSystemThread outside a system thread");
    // Jumps back to the setjmp in RunSimulatedThread and never returns. Only threads created
    // through StartThread have exitJump set, which the simulated check guarantees.
    std::longjmp(t->exitJump, 1);
}

PETHREAD PsGetCurrentThread(void) { return Self(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    // The priority is stored and returned. Nothing in this file reads it.
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE, KPROCESSOR_MODE, PVOID *object, PVOID)
{
    auto *record = static_cast<HandleRecord *>(handle);
    // Adds a reference that the caller drops with ObDereferenceObject. This keeps the thread
    // record alive after ZwClose and after the thread exits, so it can still be waited on. Access
    // and type are not checked.
    __atomic_add_fetch(&record->thread->references, 1, __ATOMIC_SEQ_CST);
    *object = record->thread;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID object)
{
    auto *header = static_cast<DISPATCHER_HEADER *>(object);
    // Only thread objects carry reference counts here; any other object is fatal.
    if (header->Type != kThread) Fatal("ObDereferenceObject on an object the simulation does not count");
    ReleaseThreadReference(static_cast<PKTHREAD>(object));
}

NTSTATUS ZwClose(HANDLE handle)
{
    auto *record = static_cast<HandleRecord *>(handle);
    PKTHREAD t = record->thread;
    delete record;
    g_liveHandles--;
    // Drops the handle's reference. The thread record lives on until the running thread and any
    // other references have also let go.
    ReleaseThreadReference(t);
    return STATUS_SUCCESS;
}

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN, PLARGE_INTEGER timeout)
{
    // Waits on the thread record itself, which becomes signalled when the thread exits.
    return KeWaitForSingleObject(static_cast<HandleRecord *>(handle)->thread, Executive, KernelMode, FALSE, timeout);
}

// ---- pool --------------------------------------------------------------------------------------

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    // IRQL is checked before failure injection, so a call at the wrong IRQL is caught even when it
    // is the call chosen to fail.
    if (type == PagedPool && KeGetCurrentIrql() > APC_LEVEL) Fatal("paged pool allocated at IRQL %d", KeGetCurrentIrql());
    if (InjectFailure()) return nullptr;
    return PoolAllocate(bytes, tag);
}

PVOID sim::PoolAllocate(SIZE_T bytes, ULONG tag)
{
    // Block layout is leading guard, caller's bytes, trailing guard. A 10-byte request takes 42
    // host bytes: the caller's pointer is base+16 and the trailing guard starts at base+26. This
    // path skips the IRQL check and failure injection.
    auto *base = static_cast<unsigned char *>(malloc(bytes + 2 * kPoolGuardBytes));
    memset(base, kPoolGuardFill, kPoolGuardBytes);
    memset(base + kPoolGuardBytes + bytes, kPoolGuardFill, kPoolGuardBytes);
    void *p = base + kPoolGuardBytes;
    memset(p, 0xCD, bytes);  // callers must not rely on zeroed pool
    std::lock_guard<std::mutex> guard(g_poolLock);
    g_pool[p] = Allocation{tag, bytes};
    return p;
}

static void FreePool(PVOID p, const ULONG *tag)
{
    size_t bytes;
    {
        std::lock_guard<std::mutex> guard(g_poolLock);
        auto it = g_pool.find(p);
        if (it == g_pool.end()) Fatal("free of pool %p that is not allocated", p);
        // The tag is compared only when ExFreePoolWithTag supplies one; ExFreePool passes none.
        if (tag && it->second.tag != *tag) Fatal("pool %p freed with tag %08x, allocated with %08x", p, *tag, it->second.tag);
        bytes = it->second.bytes;
        g_pool.erase(it);
    }
    // The guards are checked after the entry leaves the map, outside g_poolLock.
    auto *base = static_cast<unsigned char *>(p) - kPoolGuardBytes;
    // Stops at the first damaged byte and reports one fault per block. It says "before" when that
    // position's leading guard byte differs, and "past" otherwise.
    for (size_t i = 0; i < kPoolGuardBytes; ++i)
        if (base[i] != kPoolGuardFill || base[kPoolGuardBytes + bytes + i] != kPoolGuardFill) {
            Fault("pool %p (%zu bytes) written %s its bounds", p, bytes, base[i] != kPoolGuardFill ? "before" : "past");
            break;
        }
    // The whole block, guards included, is overwritten before it goes back to the host.
    memset(base, 0xDD, bytes + 2 * kPoolGuardBytes);
    free(base);
}

void ExFreePoolWithTag(PVOID p, ULONG tag) { FreePool(p, &tag); }
void ExFreePool(PVOID p) { FreePool(p, nullptr); }

void RtlFreeUnicodeString(PUNICODE_STRING string)
{
    // The buffer must be pool memory. A string set up by RtlInitUnicodeString points at the
    // caller's memory, and ExFreePool would reject it as not allocated.
    if (string->Buffer) ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    // No copy is made: Buffer aliases source. Length counts bytes without the terminator, and
    // MaximumLength adds one character. With a 2-byte WCHAR, L"abc" gives 6 and 8. A null source
    // gives an empty string with a null buffer.
    size_t n = source ? wcslen(source) : 0;
    destination->Buffer = const_cast<PWSTR>(source);
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>(source ? destination->Length + sizeof(WCHAR) : 0);
}

ULONG SimPoolOutstanding(ULONG tag)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    ULONG n = 0;
    // Counts blocks carrying the tag, not bytes.
    for (auto &entry : g_pool) n += entry.second.tag == tag;
    return n;
}

ULONG SimPoolOutstandingAll(void)
{
    std::lock_guard<std::mutex> guard(g_poolLock);
    // One total for leak checks: pool blocks of every tag plus live resources and open handles.
    return static_cast<ULONG>(g_pool.size()) + g_liveResources.load() + g_liveHandles.load();
}

void SimFailAllocation(ULONG nth)
{
    // The counter restarts so nth is counted from this call. nth 0 turns injection off.
    g_allocationCalls = 0;
    g_failAt = nth;
}

ULONG SimAllocationCalls(void) { return g_allocationCalls.load(); }

// ---- pageable sections ----------------------------------------------------------------------

PVOID MmLockPagableDataSection(PVOID address)
{
    // With failure forced, returns null and counts nothing. Otherwise the address itself serves as
    // the handle.
    if (g_failPageable) return nullptr;
    g_pageableLocks++;
    return address;
}

void MmUnlockPagableImageSection(PVOID handle)
{
    if (!handle) Fatal("unlock of a null pageable section handle");
    // Only the count is checked. The handle is not matched against an earlier lock.
    if (--g_pageableLocks < 0) Fatal("pageable section unlocked more often than locked");
}

LONG SimPageableLocks(void) { return g_pageableLocks.load(); }
void SimFailPageableLock(BOOLEAN fail) { g_failPageable = fail != 0; }

// ---- register access --------------------------------------------------------------------------

namespace {
// A claimed register range, keyed in g_registers by its base address. Accesses inside it go to the
// callbacks with an offset from that base.
struct RegisterRange {
    ULONG length;
    SimRegisterRead read;
    SimRegisterWrite write;
    void *context;
};
std::mutex g_registerLock;
std::map<uintptr_t, RegisterRange> g_registers;

const RegisterRange *FindRange(volatile ULONG *address, ULONG *offset)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> guard(g_registerLock);
    // upper_bound finds the first base above the address, and the range just before it is the only
    // candidate. The whole 4-byte access must fit inside it. With base 0x1000 and length 0x100,
    // address 0x10FC gives offset 0xFC, while 0x10FE is rejected.
    auto it = g_registers.upper_bound(a);
    if (it == g_registers.begin()) return nullptr;
    --it;
    if (a + sizeof(ULONG) > it->first + it->second.length) return nullptr;
    *offset = static_cast<ULONG>(a - it->first);
    return &it->second;
}
}  // namespace

ULONG READ_REGISTER_ULONG(volatile ULONG *address)
{
    ULONG offset;
    const RegisterRange *range = FindRange(address, &offset);
    // An address outside every claimed range is read as plain memory. Each access ends with a full
    // barrier.
    ULONG value = range ? range->read(range->context, offset) : *address;
    KeMemoryBarrier();
    return value;
}

void WRITE_REGISTER_ULONG(volatile ULONG *address, ULONG value)
{
    ULONG offset;
    const RegisterRange *range = FindRange(address, &offset);
    if (range) range->write(range->context, offset, value);
    else *address = value;
    KeMemoryBarrier();
}

void SimMapRegisters(void *base, ULONG length, SimRegisterRead read, SimRegisterWrite write, void *context)
{
    std::lock_guard<std::mutex> guard(g_registerLock);
    // Mapping the same base again replaces the earlier range.
    g_registers[reinterpret_cast<uintptr_t>(base)] = RegisterRange{length, read, write, context};
}

void SimUnmapRegisters(void *base)
{
    std::lock_guard<std::mutex> guard(g_registerLock);
    g_registers.erase(reinterpret_cast<uintptr_t>(base));
}

// ---- virtual clock and quiescence ---------------------------------------------------------

ULONGLONG SimClockNow(void) { return KeQueryInterruptTime(); }

ULONG SimLiveSystemThreads(void) { return g_liveSystemThreads.load(); }

// Under g_lock: every simulated thread has ended or waits for something that has not come.
static bool IdleLocked()
{
    for (PKTHREAD t : g_threads) {
        // The test's own threads and threads that have exited are skipped. A running thread, or a
        // waiter that could go on now, means not idle.
        if (!t->simulated || t->exited) continue;
        if (!t->waiting || WaitSatisfiable(t)) return false;
    }
    return true;
}

BOOLEAN SimRunUntilIdle(void)
{
    using clock = std::chrono::steady_clock;
    // The limit is 20 seconds of host time, even when the virtual clock is in use.
    auto limit = clock::now() + std::chrono::seconds(20);
    // Idle must hold twice in a row: a thread just woken may not have marked itself running.
    int calm = 0;
    while (clock::now() < limit) {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            calm = IdleLocked() ? calm + 1 : 0;
        }
        // Needs three idle checks in a row. Polls every 1 ms once calm and every 2 ms otherwise.
        if (calm >= 3) return TRUE;
        std::this_thread::sleep_for(std::chrono::milliseconds(calm ? 1 : 2));
    }
    // A timeout is logged as a fault rather than being fatal, so the test goes on and sees it
    // through SimTakeFaults.
    Fault("simulated threads did not settle within 20 s");
    return FALSE;
}

void SimUseRealTimeClock(BOOLEAN on)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // RefreshNow runs before the switch so time gained in real-time mode is kept when
        // switching back. The rebase makes virtual time continue from its current value, and the
        // notify moves waiters onto the right kind of wait.
        RefreshNow();
        g_realTime = on != 0;
        g_realBase = std::chrono::steady_clock::now();
        g_nowAtBase = g_now;
    }
    g_changed.notify_all();
}

void SimAdvanceClock(ULONG milliseconds)
{
    // In real-time mode the clock follows the host, so the call just sleeps for that long.
    if (g_realTime) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    ULONGLONG target;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The target is in 100-ns units: milliseconds times 10,000, so 5 ms adds 50,000.
        target = g_now + static_cast<ULONGLONG>(milliseconds) * 10000;
    }
    // The clock moves to the earliest pending deadline short of the target, lets the woken threads
    // settle, and repeats. A thread that wakes and then starts a new short wait gets that deadline
    // in the same advance. With deadlines at +20,000 and +70,000 and a 5 ms target, the first step
    // goes to +20,000, the second to +50,000, and the loop ends there.
    for (;;) {
        SimRunUntilIdle();
        bool done;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            ULONGLONG next = target;
            for (PKTHREAD t : g_threads)
                if (t->waiting && !t->exited && t->waitDeadline > g_now) next = std::min(next, t->waitDeadline);
            g_now = next;
            done = next == target;
        }
        g_changed.notify_all();
        if (done) break;
    }
    // A final settle lets the threads released by reaching the target finish their work.
    SimRunUntilIdle();
}
