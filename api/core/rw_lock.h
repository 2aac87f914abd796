// Reader/writer lock in which writers are preferred: a reader arriving while any writer waits
// blocks until no writer waits, and a releasing holder hands the lock to a waiting writer first.
// Not re-entrant; operations wait without limit and cannot fail.
#pragma once

#include <windows.h>

#include <cstdint>

class rw_lock {
public:
    rw_lock();
    rw_lock(const rw_lock&) = delete;
    rw_lock& operator=(const rw_lock&) = delete;
    ~rw_lock() { destroy(); }

    void lock_shared();
    void unlock_shared();
    void lock_exclusive();
    void unlock_exclusive();
    // Releases the event, the semaphore and the critical section (idempotent).
    void destroy();

    // Readers holding the lock, or negative while a writer holds it.
    int32_t state() const { return state_; }
    int32_t waiting_readers() const { return waiting_readers_; }
    int32_t waiting_writers() const { return waiting_writers_; }

private:
    static constexpr int32_t writer_bit = INT32_MIN;

    // Both called inside section_, which also guards readers_event_set_.
    void set_readers_event();
    void reset_readers_event();


    CRITICAL_SECTION section_;
    int32_t state_ = 0;
    int32_t waiting_readers_ = 0;
    int32_t waiting_writers_ = 0;
    HANDLE readers_event_ = nullptr;
    bool readers_event_set_ = false;  // the event's state, so unchanged states skip the call
    HANDLE writer_semaphore_ = nullptr;
    bool alive_ = false;
};

// Scope guards for the two modes.
class shared_hold {
public:
    explicit shared_hold(rw_lock& lock) : lock_(lock) { lock_.lock_shared(); }
    ~shared_hold() { lock_.unlock_shared(); }
    shared_hold(const shared_hold&) = delete;
    shared_hold& operator=(const shared_hold&) = delete;
private:
    rw_lock& lock_;
};

class exclusive_hold {
public:
    explicit exclusive_hold(rw_lock& lock) : lock_(lock) { lock_.lock_exclusive(); }
    ~exclusive_hold() { lock_.unlock_exclusive(); }
    exclusive_hold(const exclusive_hold&) = delete;
    exclusive_hold& operator=(const exclusive_hold&) = delete;
private:
    rw_lock& lock_;
};
