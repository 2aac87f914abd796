// Pooled sample buffers and the bounded queue that carries them between threads.
//
// Reference protocol: whoever hands a block on first adds one reference; a consumer that keeps
// the block beyond the call adds one before it queues it; every party drops its reference with
// sample_block_release, and the last one puts the block back into its home queue.
#pragma once

#include <windows.h>

#include <cstdint>

struct block_queue;

struct sample_block {
    uint64_t capacity;          // bytes committed at data; 0 without a buffer
    uint64_t length;            // bytes the producer is asked to deliver (or a snapshot header)
    volatile LONG ref_count;    // changed only atomically
    void* data;                 // page-aligned VirtualAlloc region, or null
    block_queue* home_queue;    // takes the block back at the last release; null if not pooled
    OVERLAPPED* overlapped;     // C-heap record of the PCI Express back end, or null
    HANDLE event;               // manual-reset event of the stream back ends, or null
};

void sample_block_init(sample_block* block);
// Gives the block a buffer of exactly `size` bytes (none for 0); the old contents are lost.
bool sample_block_resize(sample_block* block, uint64_t size);
void sample_block_free(sample_block* block);

// Adds one reference.
inline void sample_block_add_ref(sample_block* block)
{
    InterlockedIncrement(&block->ref_count);
}
// Drops one reference; the last one returns the block to its home queue.
void sample_block_release(sample_block* block);

// A queue made with an event keeps available_event for callers that wait on it beside other
// handles. One made without keeps none: its get() sleeps on a condition variable, which costs
// no kernel object call (under Wine, no server round trip) per hand-off, and is ended by
// interrupt() instead of a stop event.
struct block_queue {
    explicit block_queue(bool with_event = true);
    block_queue(const block_queue&) = delete;
    block_queue& operator=(const block_queue&) = delete;
    ~block_queue() { destroy(); }

    // Sets up, resizes or (with 0) shuts down the ring; waiters in get() then return null.
    // Setting up a ring also ends an interrupt.
    bool set_capacity(uint64_t slots);
    // Oldest block; waits while empty. Null when the queue is shut down, or when `stop` is
    // signalled (without event: after interrupt()) while the queue is empty.
    sample_block* get(HANDLE stop);
    // False (and nothing changes) when the queue is full or shut down.
    bool put(sample_block* block);
    // Queue without event: from now until the next set_capacity, get() on an empty queue
    // returns null at once, and waiters return.
    void interrupt();
    void destroy();

    uint64_t size();            // blocks currently queued

    HANDLE available_event;     // signalled while count > 0, and after a shut-down; null without
    CRITICAL_SECTION lock;
    uint64_t capacity = 0;
    uint64_t count = 0;
    uint64_t read_index = 0;
    uint64_t write_index = 0;
    sample_block** items = nullptr;

private:
    void signal_available();
    void reset_available();

    CONDITION_VARIABLE available_ = CONDITION_VARIABLE_INIT;
    uint32_t sleepers_ = 0;     // threads asleep in get() on a queue without event
    bool interrupted_ = false;
    bool event_set_ = false;    // the event's state, so unchanged states skip the call
    bool alive_ = false;
};
