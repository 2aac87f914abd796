/*
 * Tests thread_creator::create_thread: it returns only after the worker has signalled, the worker
 * finds its creator through current(), a start failure is returned only after the worker has ended
 * and unwound, a worker can start further threads before it signals, and a worker that ends
 * without answering still releases its creator. Answers go to the newest event in start_events,
 * which is what makes nesting work.
 */
#include "core/thread_creator.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Sets a flag when destroyed: shows that a worker's locals were released.
struct destroyed_flag {
    // Reference to the test's flag, so the result outlives the worker.
    std::atomic<bool>& flag;
    ~destroyed_flag() { flag = true; }
};

TEST(thread_creator, returns_only_after_the_worker_signalled_and_marks_it)
{
    thread_creator creator;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> prepared{false};
    thread_creator* seen_owner = nullptr;
    HANDLE thread = nullptr;

    ASSERT_EQ(0, creator.create_thread(&thread, [&] {
        Sleep(30);  // a slow start-up must still be waited for
        prepared = true;
        seen_owner = thread_creator::current();
        creator.signal_started();
        WaitForSingleObject(release, INFINITE);
    }));
    // Set only after the 30 ms sleep, so true shows create_thread waited for the answer.
    EXPECT_TRUE(prepared);
    EXPECT_EQ(&creator, seen_owner);
    EXPECT_EQ(nullptr, thread_creator::current()) << "client threads carry no mark";

    SetEvent(release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    DWORD exit_code = 1;
    GetExitCodeThread(thread, &exit_code);
    // A body that signalled and returned normally ends with exit code 0.
    EXPECT_EQ(0u, exit_code);
    CloseHandle(thread);
    CloseHandle(release);
}

TEST(thread_creator, start_failure_returns_the_code_after_the_worker_ended)
{
    thread_creator creator;
    std::atomic<bool> locals_released{false};
    std::atomic<bool> ran_past_failure{false};
    HANDLE thread = nullptr;

    // The code given to fail_start becomes create_thread's result, returned only after the thread
    // has ended.
    EXPECT_EQ(14, creator.create_thread(&thread, [&] {
        destroyed_flag guard{locals_released};
        Sleep(20);
        creator.fail_start(14);
        ran_past_failure = true;
    }));
    // The guard's destructor ran, so the throw from fail_start unwound the body's locals.
    EXPECT_TRUE(locals_released) << "create_thread returned before the worker ended";
    // fail_start throws, so the line after it never runs.
    EXPECT_FALSE(ran_past_failure);
}

TEST(thread_creator, worker_may_start_further_threads_before_it_signals)
{
    thread_creator creator;
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE inner = nullptr, outer = nullptr;
    int32_t inner_result = -1;
    thread_creator* inner_owner = nullptr;

    ASSERT_EQ(0, creator.create_thread(&outer, [&] {
        // The inner call pushes its own event above the outer one, so the inner signal_started
        // reaches the inner event and the outer one the outer event.
        inner_result = creator.create_thread(&inner, [&] {
            inner_owner = thread_creator::current();
            creator.signal_started();
            WaitForSingleObject(release, INFINITE);
        });
        creator.signal_started();
        WaitForSingleObject(release, INFINITE);
    }));
    EXPECT_EQ(0, inner_result);
    EXPECT_EQ(&creator, inner_owner);

    SetEvent(release);
    HANDLE both[2] = {outer, inner};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 60000));
    CloseHandle(outer);
    CloseHandle(inner);
    CloseHandle(release);
}

TEST(thread_creator, worker_that_never_answers_does_not_hang_its_creator)
{
    thread_creator creator;
    HANDLE thread = nullptr;
    // A body that returns without answering gets ERROR_FUNCTION_FAILED, as its exit code is 0; one
    // that throws bad_alloc gets ERROR_OUTOFMEMORY.
    EXPECT_EQ(ERROR_FUNCTION_FAILED, creator.create_thread(&thread, [] {}));
    EXPECT_EQ(ERROR_OUTOFMEMORY, creator.create_thread(&thread, [] { throw std::bad_alloc(); }));
}

}  // namespace
