#include "core/thread_creator.h"

#include <process.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// TLS index: per thread, the thread_creator that started it, or null.
DWORD owner_slot = TLS_OUT_OF_INDEXES;

struct start_block {
    thread_creator* creator;
    std::function<void()> body;
};

// Thrown by fail_start and caught by thread_entry: ends the worker with its code after its
// locals have been destroyed.
struct start_failure {
    int32_t code;
};

// Whether the calling worker has already answered its creator.
thread_local bool start_answered = false;

}  // namespace

int32_t thread_creator::create_thread(HANDLE* thread, std::function<void()> body)
{
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!started)
        return static_cast<int32_t>(GetLastError());
    start_error = 0;

    auto* block = new (std::nothrow) start_block{this, {}};
    if (block) {
        try {
            block->body = std::move(body);
        } catch (const std::bad_alloc&) {
            delete block;
            block = nullptr;
        }
    }
    if (!block) {
        CloseHandle(started);
        return ERROR_OUTOFMEMORY;
    }

    // On the stack before the thread exists, so no allocation can fail once it does.
    try {
        start_events.push_back(started);
    } catch (const std::bad_alloc&) {
        delete block;
        CloseHandle(started);
        return ERROR_OUTOFMEMORY;
    }
    _doserrno = 0;
    uintptr_t raw = _beginthreadex(nullptr, 0, &thread_creator::thread_entry, block,
                                   CREATE_SUSPENDED, nullptr);
    if (raw == 0) {
        int32_t code = _doserrno ? static_cast<int32_t>(_doserrno)
                                 : static_cast<int32_t>(ERROR_NOT_ENOUGH_MEMORY);
        start_events.pop_back();
        delete block;
        CloseHandle(started);
        return code;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(raw);

    ResumeThread(handle);
    WaitForSingleObject(started, INFINITE);
    start_events.pop_back();
    CloseHandle(started);

    if (start_error != 0) {
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
        return start_error;
    }
    if (thread)
        *thread = handle;
    else
        CloseHandle(handle);  // nobody wants it: the thread runs on without a handle
    return 0;
}

void thread_creator::signal_started()
{
    start_answered = true;
    start_error = 0;
    SetEvent(start_events.back());
}

void thread_creator::fail_start(int32_t code)
{
    throw start_failure{code};
}

bool thread_creator::alloc_owner_slot()
{
    owner_slot = TlsAlloc();
    return owner_slot != TLS_OUT_OF_INDEXES;
}

void thread_creator::free_owner_slot()
{
    if (owner_slot != TLS_OUT_OF_INDEXES)
        TlsFree(owner_slot);
    owner_slot = TLS_OUT_OF_INDEXES;
}

thread_creator* thread_creator::current()
{
    return static_cast<thread_creator*>(TlsGetValue(owner_slot));
}

unsigned __stdcall thread_creator::thread_entry(void* raw)
{
    auto* block = static_cast<start_block*>(raw);
    thread_creator* creator = block->creator;
    TlsSetValue(owner_slot, creator);
    unsigned exit_code = 0;
    try {
        block->body();
    } catch (const start_failure& failure) {
        exit_code = static_cast<unsigned>(failure.code);
    } catch (const std::bad_alloc&) {
        exit_code = ERROR_OUTOFMEMORY;
    } catch (...) {
        exit_code = ERROR_FUNCTION_FAILED;
    }
    // A worker that ends (or fails) before it answered must still release its creator, which
    // waits for the answer without limit.
    if (!start_answered) {
        creator->start_error = static_cast<int32_t>(exit_code ? exit_code : ERROR_FUNCTION_FAILED);
        SetEvent(creator->start_events.back());
    }
    delete block;
    return exit_code;
}
