/*
 * Tests rw_lock: a waiting writer blocks new readers and goes before them, a released writer hands
 * over to a waiting writer before readers, the last reader leaves the lock free, and under load no
 * reader sees half a write. Each test starts its next thread only after wait_until has seen,
 * through state(), waiting_writers() or waiting_readers(), that the previous one holds or waits.
 * In what these tests expect, state() is 2 with two readers, 1 with one, negative while held
 * exclusively and 0 when free.
 */
#include "core/rw_lock.h"

#include "core/tests/test_wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

namespace {

// Records the order in which parties obtained the lock.
class order_log {
public:
    void add(char who)
    {
        // Readers and the writer log from different threads at once.
        std::lock_guard<std::mutex> hold(mutex_);
        text_ += who;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

TEST(rw_lock, waiting_writer_blocks_new_readers_and_goes_first)
{
    rw_lock lock;
    order_log log;
    // Manual reset, so the one SetEvent below releases both readers.
    HANDLE readers_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    auto reader = [&](char name) {
        lock.lock_shared();
        log.add(name);
        WaitForSingleObject(readers_release, INFINITE);
        lock.unlock_shared();
    };
    std::thread r1(reader, '1'), r2(reader, '2');
    // Both readers must hold the lock before the writer starts, so the writer really has to wait
    // behind them.
    ASSERT_TRUE(wait_until([&] { return lock.state() == 2; }));

    std::thread writer([&] {
        lock.lock_exclusive();
        log.add('W');
        // Holding the lock a while gives r3 every chance to slip in before 'W' if the lock allowed
        // it.
        Sleep(20);
        lock.unlock_exclusive();
    });
    ASSERT_TRUE(wait_until([&] { return lock.waiting_writers() == 1; }));

    std::thread r3([&] {
        lock.lock_shared();
        log.add('3');
        lock.unlock_shared();
    });
    // Readers still hold the lock here, so only the waiting writer can be what keeps r3 out.
    ASSERT_TRUE(wait_until([&] { return lock.waiting_readers() == 1; }))
        << "a reader must block while a writer waits, although readers hold the lock";

    SetEvent(readers_release);
    r1.join();
    r2.join();
    writer.join();
    r3.join();
    std::string order = log.text();
    // The first two entries are '1' and '2' in either order; only the last two are fixed.
    ASSERT_EQ(4u, order.size());
    EXPECT_EQ("W3", order.substr(2));
    EXPECT_EQ(0, lock.state());
    CloseHandle(readers_release);
}

TEST(rw_lock, writer_release_hands_the_lock_to_the_waiting_writer_before_readers)
{
    rw_lock lock;
    order_log log;
    lock.lock_exclusive();

    std::thread writer([&] {
        lock.lock_exclusive();
        log.add('W');
        Sleep(30);
        log.add('w');
        lock.unlock_exclusive();
    });
    ASSERT_TRUE(wait_until([&] { return lock.waiting_writers() == 1; }));
    std::thread reader([&] {
        lock.lock_shared();
        log.add('R');
        lock.unlock_shared();
    });
    ASSERT_TRUE(wait_until([&] { return lock.waiting_readers() == 1; }));

    // Both a writer and a reader now wait; "WwR" shows the reader got in only after the writer's
    // whole hold, including its 30 ms sleep.
    lock.unlock_exclusive();
    writer.join();
    reader.join();
    EXPECT_EQ("WwR", log.text());
}

TEST(rw_lock, last_reader_leaves_the_lock_free)
{
    rw_lock lock;
    lock.lock_shared();
    lock.lock_shared();  // two holders on one thread: allowed while no writer can wait
    lock.unlock_shared();
    EXPECT_EQ(1, lock.state());
    lock.unlock_shared();
    EXPECT_EQ(0, lock.state());

    // Free means a writer gets it at once, and readers after it.
    lock.lock_exclusive();
    // A negative state marks the exclusive hold.
    EXPECT_LT(lock.state(), 0);
    lock.unlock_exclusive();
    lock.lock_shared();
    EXPECT_EQ(1, lock.state());
    lock.unlock_shared();
}

TEST(rw_lock, readers_and_writers_exclude_each_other_under_load)
{
    rw_lock lock;
    // Volatile keeps the two increments as two separate writes, so a reader could see the odd
    // value in between if exclusion failed.
    volatile long value = 0;  // written only under the exclusive hold, in two steps
    long torn_reads = 0;   // a reader seeing an odd value saw a writer half-way
    std::mutex torn_mutex;

    auto writer = [&] {
        for (int i = 0; i < 2000; ++i) {
            exclusive_hold hold(lock);
            ++value;
            ++value;
        }
    };
    auto reader = [&] {
        for (int i = 0; i < 2000; ++i) {
            shared_hold hold(lock);
            if (value & 1) {
                std::lock_guard<std::mutex> g(torn_mutex);
                ++torn_reads;
            }
        }
    };
    std::thread w1(writer), w2(writer), r1(reader), r2(reader), r3(reader);
    w1.join();
    w2.join();
    r1.join();
    r2.join();
    r3.join();
    // 2 writers x 2000 rounds x 2 increments = 8000.
    EXPECT_EQ(8000, value);
    EXPECT_EQ(0, torn_reads);
    EXPECT_EQ(0, lock.state());
}

}  // namespace
