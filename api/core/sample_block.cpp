/*
 * Manages sample buffers whose memory comes from VirtualAlloc, and the fixed-size ring that passes
 * them between threads. A block's reference count decides when sample_block_release returns it to
 * its home_queue through put. block_queue keeps a circular array of block pointers guarded by
 * lock: put writes at write_index and get reads at read_index. Waiters are woken by
 * available_event, which is set while count is non-zero, or by the condition variable available_
 * on a queue without an event. set_capacity must run before any put can succeed, since capacity 0
 * refuses every block.
 */
#include "core/sample_block.h"

#include <cstdlib>
#include <new>

void sample_block_init(sample_block* block)
{
    block->capacity = 0;
    block->length = 0;
    block->ref_count = 0;
    block->data = nullptr;
    block->home_queue = nullptr;
    block->overlapped = nullptr;
    block->event = nullptr;
}

bool sample_block_resize(sample_block* block, uint64_t size)
{
    // An equal size keeps the buffer and its contents. When both sizes are 0, this early return
    // also leaves the overlapped record and the event in place.
    if (size == block->capacity)
        return true;
    if (block->data)
        VirtualFree(block->data, 0, MEM_RELEASE);
    if (size != 0) {
        // A size that does not fit SIZE_T counts as a failed allocation. After any failure the
        // block has no buffer and capacity 0, because the old buffer has already been released.
        void* data = size <= SIZE_MAX
            ? VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)
            : nullptr;
        block->data = data;
        block->capacity = data ? size : 0;
        return data != nullptr;
    }
    // A size of 0 also drops the back-end record and the event, leaving the block with no buffer
    // state at all.
    block->capacity = 0;
    block->data = nullptr;
    std::free(block->overlapped);
    block->overlapped = nullptr;
    if (block->event) {
        CloseHandle(block->event);
        block->event = nullptr;
    }
    return true;
}

void sample_block_free(sample_block* block)
{
    if (block->data)
        VirtualFree(block->data, 0, MEM_RELEASE);
    if (block->event)
        CloseHandle(block->event);
    std::free(block->overlapped);
    // Re-initialising zeroes ref_count and home_queue too, so a freed block is no longer pooled.
    sample_block_init(block);
}

void sample_block_release(sample_block* block)
{
    // Only the decrement that reaches exactly zero hands the block back; a block with no
    // home_queue is simply left. If put refuses it (the queue is full or shut down), the block is
    // not queued.
    if (InterlockedDecrement(&block->ref_count) == 0 && block->home_queue)
        block->home_queue->put(block);
}

block_queue::block_queue(bool with_event)
{
    available_event = with_event ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    InitializeCriticalSection(&lock);
    alive_ = true;
}

// Every event call is a round trip to the Wine server: calls that change nothing are skipped.
void block_queue::signal_available()
{
    if (available_event && !event_set_) {
        event_set_ = true;
        SetEvent(available_event);
    }
}

void block_queue::reset_available()
{
    if (available_event && event_set_) {
        event_set_ = false;
        ResetEvent(available_event);
    }
}

bool block_queue::set_capacity(uint64_t slots)
{
    EnterCriticalSection(&lock);
    // Any non-zero request ends an interrupt, even when the capacity is unchanged.
    if (slots != 0)
        interrupted_ = false;
    if (slots == capacity) {
        LeaveCriticalSection(&lock);
        return true;
    }
    // Shut down entirely inside the lock: a put or get racing with us must never see the old
    // slots after they are freed.
    sample_block** old = items;
    if (old) {
        capacity = 0;
        count = 0;
        read_index = 0;
        write_index = 0;
        items = nullptr;
        // Setting the event and waking the sleepers lets every waiter in get see capacity 0 and
        // return null.
        signal_available();
        if (sleepers_ > 0)
            WakeAllConditionVariable(&available_);
    }
    LeaveCriticalSection(&lock);
    // The old array is deleted after the lock is left; items is already null by then. Until fresh
    // slots are installed, capacity is 0, so put fails and get returns null.
    delete[] old;
    if (slots == 0)
        return true;

    // Keeps slots times the pointer size from overflowing size_t in new[].
    if (slots > SIZE_MAX / sizeof(sample_block*))
        return false;
    auto* fresh = new (std::nothrow) sample_block*[static_cast<size_t>(slots)];
    if (!fresh)
        return false;
    EnterCriticalSection(&lock);
    items = fresh;
    capacity = slots;
    LeaveCriticalSection(&lock);
    return true;
}

sample_block* block_queue::get(HANDLE stop)
{
    HANDLE waits[2] = {available_event, stop};
    DWORD wait_count = stop ? 2 : 1;
    EnterCriticalSection(&lock);
    for (;;) {
        if (capacity == 0)
            break;
        if (count > 0) {
            sample_block* block = items[read_index];
            // The index wraps around the ring: with capacity 4, read index 3 is followed by 0.
            read_index = read_index + 1 == capacity ? 0 : read_index + 1;
            if (--count == 0)
                reset_available();
            LeaveCriticalSection(&lock);
            return block;
        }
        if (!available_event) {
            if (interrupted_)
                break;
            ++sleepers_;
            SleepConditionVariableCS(&available_, &lock, INFINITE);
            --sleepers_;
            continue;
        }
        // The event is reset under the lock while count is 0, and put sets it under the same lock.
        // Because the event is manual-reset, a put that lands after the lock is left is still seen
        // by the wait.
        reset_available();
        LeaveCriticalSection(&lock);
        DWORD result = WaitForMultipleObjects(wait_count, waits, FALSE, INFINITE);
        // WaitForMultipleObjects reports the lowest signalled index. When a block and stop are
        // both ready, the loop therefore takes the block.
        if (result == WAIT_OBJECT_0 + 1)
            return nullptr;
        EnterCriticalSection(&lock);
    }
    LeaveCriticalSection(&lock);
    return nullptr;
}

bool block_queue::put(sample_block* block)
{
    EnterCriticalSection(&lock);
    if (count >= capacity) {
        LeaveCriticalSection(&lock);
        return false;
    }
    items[write_index] = block;
    write_index = write_index + 1 == capacity ? 0 : write_index + 1;
    bool wake = false;
    // Only the change from empty to non-empty signals, because the event stays set while count is
    // above 0.
    if (count++ == 0) {
        signal_available();
        wake = sleepers_ > 0;
    }
    LeaveCriticalSection(&lock);
    // Woken after the lock is left, so the sleeper does not wake only to wait for it.
    if (wake)
        WakeAllConditionVariable(&available_);
    return true;
}

void block_queue::interrupt()
{
    EnterCriticalSection(&lock);
    interrupted_ = true;
    if (sleepers_ > 0)
        WakeAllConditionVariable(&available_);
    LeaveCriticalSection(&lock);
}

uint64_t block_queue::size()
{
    EnterCriticalSection(&lock);
    uint64_t n = count;
    LeaveCriticalSection(&lock);
    return n;
}

void block_queue::destroy()
{
    // alive_ makes a second call, including the one from the destructor, do nothing.
    if (!alive_)
        return;
    alive_ = false;
    if (available_event)
        CloseHandle(available_event);
    delete[] items;
    items = nullptr;
    capacity = 0;
    DeleteCriticalSection(&lock);
}
