// Launcher of every worker thread of a receiver interface.
//
// A thread started here runs suspended until its creator waits for it, reports once whether its
// start-up succeeded, and carries its creator in owner_slot for its whole life, so the receiver
// interface can refuse calls made on its own workers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>

class thread_creator {
public:
    thread_creator() = default;
    thread_creator(const thread_creator&) = delete;
    thread_creator& operator=(const thread_creator&) = delete;
    virtual ~thread_creator() = default;

    // Starts `body` on a new thread and waits until it calls signal_started or fail_start.
    // Returns 0, or the creation error or the thread's start-up error (the thread has then
    // ended and *thread is not valid). The caller owns the handle it gets.
    int32_t create_thread(HANDLE* thread, std::function<void()> body);

    // Called once by the new thread when its start-up succeeded.
    void signal_started();
    // Called by the new thread instead of signal_started when its start-up failed; ends the
    // thread with `code` as exit code (by unwinding its body, so its locals are released).
    [[noreturn]] void fail_start(int32_t code);

    // The creator that started the calling thread, or null on a thread not started by one.
    static thread_creator* current();

    // The TLS index behind current(): allocated at process attach (false when no index is
    // left, and the library then refuses to load) and freed at process detach.
    static bool alloc_owner_slot();
    static void free_owner_slot();

private:
    static unsigned __stdcall thread_entry(void* start_block);

    std::deque<HANDLE> start_events;  // used as a stack, newest last
    int32_t start_error = 0;
};
