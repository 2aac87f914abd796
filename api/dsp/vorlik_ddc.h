// Base of every digital down-converter: rate, sample width and frequency, a pool of sample
// blocks with its free queue, the worker threads (started through the receiver interface's
// thread_creator at THREAD_PRIORITY_HIGHEST), the stop event and the lock over the running
// state. Subclasses supply the worker body, the pool size and the delivery of a filled block.
//
// start, stop and set_frequency are called on client threads under the interface's device lock.
#pragma once

#include "core/rw_lock.h"
#include "core/sample_block.h"
#include "core/thread_creator.h"
#include "dsp/ddc_owner.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

class vorlik_ddc {
public:
    vorlik_ddc(ddc_owner* device, int32_t frequency);
    vorlik_ddc(const vorlik_ddc&) = delete;
    vorlik_ddc& operator=(const vorlik_ddc&) = delete;

    // Starts the workers with blocks of `block_length` sample pairs. 0 or a Win32 error;
    // on failure nothing stays allocated or running.
    virtual uint32_t start(uint32_t block_length);
    // Stops and joins the workers and frees the pool; nothing when idle.
    virtual void stop();
    // Subclass destructors stop first, so the pool is gone before the base part.
    virtual ~vorlik_ddc();
    // The worker body: prepares, then signal_started or fail_start on owner, then runs until
    // stop_event is set or running is cleared.
    virtual void run() = 0;
    virtual uint32_t set_frequency(int32_t hz);
    virtual uint32_t alloc_blocks();
    virtual void free_blocks();
    virtual uint64_t block_count() = 0;
    // Called by the DDC's own worker for every filled block.
    virtual void push_block(sample_block* block, uint32_t sample_width) = 0;
    // Called once running is cleared and stop_event is set: wakes workers that sleep on
    // something other than stop_event.
    virtual void wake_workers() {}

    int32_t get_frequency_word() const { return frequency; }
    bool is_running() const { return running != 0; }
    uint32_t get_sample_rate() const { return sample_rate; }
    uint32_t get_sample_width() const { return sample_width; }
    uint32_t get_block_length() const { return block_length; }
    uint64_t free_block_count() { return free_queue.size(); }
    uint64_t get_pool_size() const { return pool_size; }
    ddc_owner* get_device() const { return device; }

protected:
    // Sleeps up to `ms` milliseconds or until the DDC stops; true when stopping. A worker's
    // timed sleep waits here rather than on stop_event: a condition variable costs no kernel
    // object call (under Wine, no server round trip) per wait.
    bool wait_for_stop(DWORD ms);

    thread_creator* owner;
    uint32_t sample_rate = 0;
    uint32_t bandwidth = 0;
    uint32_t sample_width = 0;
    block_queue free_queue;
    ddc_owner* device;
    volatile LONG frequency;
    volatile uint8_t running = 0;
    uint32_t block_length = 0;
    HANDLE stop_event = nullptr;
    HANDLE* threads = nullptr;
    uint32_t thread_count = 0;
    rw_lock lock;
    std::vector<std::function<void()>> workers;
    sample_block* pool = nullptr;
    uint64_t pool_size = 0;

private:
    // Called right after running is cleared and stop_event is set.
    void wake_stop_waiters();

    CRITICAL_SECTION stop_lock_;
    CONDITION_VARIABLE stop_wake_ = CONDITION_VARIABLE_INIT;
};
