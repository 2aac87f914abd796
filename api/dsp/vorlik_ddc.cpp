/*
 * Runs the shared life cycle of a down-converter: start checks its state, creates a manual-reset
 * stop event, queues the worker body, builds the block pool and launches the threads through
 * owner, and stop undoes this in reverse. Stopping reaches workers three ways: the rw lock makes
 * stop wait out a delivery, stop_lock_ with stop_wake_ ends timed sleeps early, and stop_event
 * wakes kernel waits.
 */
#include "dsp/vorlik_ddc.h"

#include <new>

vorlik_ddc::vorlik_ddc(ddc_owner* receiver, int32_t hz)
    : owner(receiver->ddc_thread_creator()), device(receiver), frequency(hz)
{
    InitializeCriticalSection(&stop_lock_);
}

vorlik_ddc::~vorlik_ddc()
{
    lock.destroy();
    free_queue.destroy();
    DeleteCriticalSection(&stop_lock_);
}

bool vorlik_ddc::wait_for_stop(DWORD ms)
{
    EnterCriticalSection(&stop_lock_);
    // A single wait, not a loop: a timeout, a spurious wake-up or a stop all return here, and the
    // caller tells them apart only by the result.
    if (running)
        SleepConditionVariableCS(&stop_wake_, &stop_lock_, ms);
    const bool stopping = !running;
    LeaveCriticalSection(&stop_lock_);
    return stopping;
}

void vorlik_ddc::wake_stop_waiters()
{
    // Through the lock: a waiter that saw running set is asleep before this wakes it.
    EnterCriticalSection(&stop_lock_);
    LeaveCriticalSection(&stop_lock_);
    WakeAllConditionVariable(&stop_wake_);
}

uint32_t vorlik_ddc::start(uint32_t n)
{
    if (n == 0)
        return ERROR_INVALID_PARAMETER;
    if (running)
        return ERROR_BUSY;
    if (!device->ddc_powered())
        return ERROR_NOT_READY;
    // Manual reset, so once set it stays signalled for every worker and every later wait until it
    // is closed.
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event)
        return GetLastError();
    block_length = n;

    // Undoes only the queued bodies and the stop event; callers free the pool and thread handles
    // themselves before calling it.
    auto abandon = [this](uint32_t code) {
        workers.clear();
        CloseHandle(stop_event);
        stop_event = nullptr;
        return code;
    };
    try {
        workers.push_back([this] { run(); });
    } catch (const std::bad_alloc&) {
        return abandon(ERROR_OUTOFMEMORY);
    }
    uint32_t error = alloc_blocks();
    if (error)
        return abandon(error);

    thread_count = static_cast<uint32_t>(workers.size());
    threads = new (std::nothrow) HANDLE[thread_count];
    if (!threads) {
        free_blocks();
        return abandon(ERROR_OUTOFMEMORY);
    }

    // running is set under the exclusive lock, so a new worker's first delivery, which takes the
    // lock shared, waits until every thread has been created.
    lock.lock_exclusive();
    running = 1;
    for (uint32_t i = 0; i < thread_count; ++i) {
        int32_t e = owner->create_thread(&threads[i], workers[i]);
        if (e != 0) {
            running = 0;
            SetEvent(stop_event);
            wake_stop_waiters();
            wake_workers();
            lock.unlock_exclusive();
            // Only threads 0 to i-1 exist; they are woken by the same steps as stop and joined
            // before their blocks are freed.
            if (i > 0)
                WaitForMultipleObjects(i, threads, TRUE, INFINITE);
            free_blocks();
            for (uint32_t k = i; k-- > 0;)
                CloseHandle(threads[k]);
            delete[] threads;
            threads = nullptr;
            thread_count = 0;
            return abandon(static_cast<uint32_t>(e));
        }
        SetThreadPriority(threads[i], THREAD_PRIORITY_HIGHEST);
    }
    lock.unlock_exclusive();
    workers.clear();
    return 0;
}

void vorlik_ddc::stop()
{
    if (!running)
        return;
    // Waits until a delivery in progress (a shared holder) has left.
    lock.lock_exclusive();
    running = 0;
    lock.unlock_exclusive();

    SetEvent(stop_event);
    wake_stop_waiters();
    wake_workers();
    WaitForMultipleObjects(thread_count, threads, TRUE, INFINITE);
    CloseHandle(stop_event);
    stop_event = nullptr;
    for (uint32_t i = 0; i < thread_count; ++i)
        CloseHandle(threads[i]);
    free_blocks();
    delete[] threads;
    threads = nullptr;
    thread_count = 0;
}

uint32_t vorlik_ddc::set_frequency(int32_t hz)
{
    // An atomic store, so a worker reading frequency sees either the old or the new word, never a
    // mix.
    InterlockedExchange(&frequency, hz);
    return 0;
}

uint32_t vorlik_ddc::alloc_blocks()
{
    pool_size = block_count();
    // Guards the byte count of the array against size_t overflow; too large a count is reported as
    // out of memory.
    pool = pool_size <= SIZE_MAX / sizeof(sample_block)
        ? new (std::nothrow) sample_block[static_cast<size_t>(pool_size)]
        : nullptr;
    if (!pool) {
        pool_size = 0;
        return ERROR_OUTOFMEMORY;
    }
    bool ok = true;
    // Every block is initialised before any is resized, so the failure path can free all of them,
    // resized or not.
    for (uint64_t i = 0; i < pool_size; ++i)
        sample_block_init(&pool[i]);
    for (uint64_t i = 0; i < pool_size && ok; ++i)
        ok = sample_block_resize(&pool[i], uint64_t{block_length} * 8);
    if (ok)
        ok = free_queue.set_capacity(pool_size);
    if (!ok) {
        for (uint64_t i = 0; i < pool_size; ++i)
            sample_block_free(&pool[i]);
        delete[] pool;
        pool = nullptr;
        pool_size = 0;
        return ERROR_OUTOFMEMORY;
    }
    for (uint64_t i = 0; i < pool_size; ++i) {
        pool[i].home_queue = &free_queue;
        free_queue.put(&pool[i]);
    }
    return 0;
}

void vorlik_ddc::free_blocks()
{
    // The queue is emptied before the blocks it points to are freed.
    free_queue.set_capacity(0);
    if (pool) {
        for (uint64_t i = 0; i < pool_size; ++i)
            sample_block_free(&pool[i]);
        delete[] pool;
        pool = nullptr;
    }
    pool_size = 0;
}
