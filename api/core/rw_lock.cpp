/*
 * Implements the writer-preferring reader/writer lock with three parts. A critical section guards
 * every counter, a manual-reset event releases blocked readers together, and a semaphore admits
 * one waiting writer per release. state_ counts the readers holding the lock, or is writer_bit
 * while a writer holds it. A releasing holder passes ownership to a waiting writer by setting
 * state_ and decrementing waiting_writers_ before it signals, so the woken writer returns without
 * checking again.
 */
#include "core/rw_lock.h"

rw_lock::rw_lock()
{
    InitializeCriticalSection(&section_);
    readers_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    writer_semaphore_ = CreateSemaphoreW(nullptr, 0, 1, nullptr);
    alive_ = true;
}

void rw_lock::destroy()
{
    if (!alive_)
        return;
    alive_ = false;
    CloseHandle(readers_event_);
    CloseHandle(writer_semaphore_);
    DeleteCriticalSection(&section_);
}

void rw_lock::lock_shared()
{
    EnterCriticalSection(&section_);
    if (waiting_writers_ == 0 && state_ >= 0) {
        // The first reader to enter while other readers are still parked in the wait loop sets the
        // event, since those readers may now be admitted as well.
        if (state_++ == 0 && waiting_readers_ > 0)
            set_readers_event();
        LeaveCriticalSection(&section_);
        return;
    }
    ++waiting_readers_;
    // The event is reset under the lock before each wait, so a signal left over from earlier
    // cannot make the loop spin. The condition is checked again after waking because a writer may
    // have arrived in between.
    do {
        reset_readers_event();
        LeaveCriticalSection(&section_);
        WaitForSingleObject(readers_event_, INFINITE);
        EnterCriticalSection(&section_);
    } while (waiting_writers_ != 0 || state_ < 0);
    --waiting_readers_;
    ++state_;
    LeaveCriticalSection(&section_);
}

void rw_lock::unlock_shared()
{
    EnterCriticalSection(&section_);
    // Only the last reader out resets the event and hands over to a writer. state_ is set to
    // writer_bit before the semaphore is released, so no reader arriving meanwhile can enter.
    if (state_-- == 1) {
        reset_readers_event();
        if (waiting_writers_ > 0) {
            --waiting_writers_;
            state_ = writer_bit;
            ReleaseSemaphore(writer_semaphore_, 1, nullptr);
        }
    }
    LeaveCriticalSection(&section_);
}

void rw_lock::lock_exclusive()
{
    EnterCriticalSection(&section_);
    if (state_ == 0) {
        state_ = writer_bit;
        LeaveCriticalSection(&section_);
        return;
    }
    ++waiting_writers_;
    LeaveCriticalSection(&section_);
    // The releasing holder sets the writer bit on our behalf before it signals.
    WaitForSingleObject(writer_semaphore_, INFINITE);
}

void rw_lock::unlock_exclusive()
{
    EnterCriticalSection(&section_);
    // A waiting writer inherits the lock directly: state_ keeps writer_bit, and readers wait until
    // no writer is left.
    if (waiting_writers_ > 0) {
        --waiting_writers_;
        ReleaseSemaphore(writer_semaphore_, 1, nullptr);
    } else {
        state_ = 0;
        if (waiting_readers_ > 0)
            set_readers_event();
    }
    LeaveCriticalSection(&section_);
}

// Each event call is a round trip to the Wine server, so a release that changes nothing is
// skipped: without waiting writers the last reader's reset would otherwise cost one per hold.
void rw_lock::set_readers_event()
{
    if (!readers_event_set_) {
        readers_event_set_ = true;
        SetEvent(readers_event_);
    }
}

void rw_lock::reset_readers_event()
{
    if (readers_event_set_) {
        readers_event_set_ = false;
        ResetEvent(readers_event_);
    }
}
