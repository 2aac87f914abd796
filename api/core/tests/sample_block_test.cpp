/*
 * Tests sample_block buffers and block_queue. The blocks fixture owns a fixed set of blocks,
 * initialised on construction and freed on destruction. The resize tests check page alignment,
 * that a same-size resize keeps buffer and contents, that resizing to 0 releases the buffer, event
 * and OVERLAPPED, and that a failed resize leaves no buffer. The queue tests check first-in
 * first-out order as slots wrap, refusal when full, zero capacity acting as shut-down that makes
 * get return null, a stop event that only counts when the queue is empty, waking an event-less
 * queue by put and interrupt, and return of a block to its home_queue on its last release.
 */
#include "core/sample_block.h"

#include "core/tests/test_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct blocks {
    // The vector is sized once and never grows, so the pointers operator[] hands out stay valid
    // for the fixture's whole life.
    explicit blocks(size_t n) : items(n)
    {
        for (auto& b : items)
            sample_block_init(&b);
    }
    ~blocks()
    {
        for (auto& b : items)
            sample_block_free(&b);
    }
    sample_block* operator[](size_t i) { return &items[i]; }
    std::vector<sample_block> items;
};

TEST(sample_block, resize_keeps_same_size_and_releases_everything_at_zero)
{
    blocks b(1);
    sample_block* block = b[0];
    ASSERT_TRUE(sample_block_resize(block, 4096 * 3));
    ASSERT_NE(nullptr, block->data);
    // The buffer must start on a 4096-byte boundary.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block->data) % 4096) << "page aligned";
    std::memset(block->data, 0x5A, 16);
    void* data = block->data;

    // Same capacity again: the test requires the same buffer, with the bytes written above still
    // in place.
    EXPECT_TRUE(sample_block_resize(block, 4096 * 3));
    EXPECT_EQ(data, block->data);
    EXPECT_EQ(0x5A, static_cast<unsigned char*>(block->data)[15]);

    // Event and OVERLAPPED are attached by hand so that the resize to 0 has to release them along
    // with the data.
    block->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    block->overlapped = static_cast<OVERLAPPED*>(std::calloc(1, sizeof(OVERLAPPED)));
    EXPECT_TRUE(sample_block_resize(block, 0));
    EXPECT_EQ(0u, block->capacity);
    EXPECT_EQ(nullptr, block->data);
    EXPECT_EQ(nullptr, block->event);
    EXPECT_EQ(nullptr, block->overlapped);
}

TEST(sample_block, failed_resize_leaves_no_buffer)
{
    blocks b(1);
    ASSERT_TRUE(sample_block_resize(b[0], 65536));
    // 2^62 bytes cannot be allocated; the expected result is no buffer at all, not the old 64 KiB
    // one kept.
    EXPECT_FALSE(sample_block_resize(b[0], uint64_t{1} << 62));
    EXPECT_EQ(0u, b[0]->capacity);
    EXPECT_EQ(nullptr, b[0]->data);
}

TEST(block_queue, keeps_order_across_wrap_and_refuses_when_full_or_shut_down)
{
    blocks b(5);
    block_queue queue;
    // A default-constructed queue has no slots until set_capacity.
    EXPECT_FALSE(queue.put(b[0])) << "a queue without slots takes nothing";

    ASSERT_TRUE(queue.set_capacity(3));
    size_t next_in = 0, next_out = 0;
    // Each round puts two and takes two, so at most 2 of the 3 slots are in use while the slot
    // positions wrap many times; next_in % 5 and next_out % 5 walk the same block sequence, so
    // every get is checked against the block put at that position.
    for (int round = 0; round < 7; ++round) {  // 14 puts and gets through 3 slots
        ASSERT_TRUE(queue.put(b[next_in++ % 5]));
        ASSERT_TRUE(queue.put(b[next_in++ % 5]));
        EXPECT_EQ(b[next_out++ % 5], queue.get(nullptr));
        EXPECT_EQ(b[next_out++ % 5], queue.get(nullptr));
    }
    ASSERT_TRUE(queue.put(b[0]));
    ASSERT_TRUE(queue.put(b[1]));
    ASSERT_TRUE(queue.put(b[2]));
    // Three slots are full, so the fourth put is refused.
    EXPECT_FALSE(queue.put(b[3]));
    EXPECT_EQ(3u, queue.size());
    EXPECT_EQ(b[0], queue.get(nullptr)) << "a refused put changes nothing";

    // Capacity 0 shuts the queue down: put is refused and get answers null at once instead of
    // waiting.
    ASSERT_TRUE(queue.set_capacity(0));
    EXPECT_FALSE(queue.put(b[3]));
    EXPECT_EQ(nullptr, queue.get(nullptr));
}

TEST(block_queue, stop_event_counts_only_when_empty)
{
    blocks b(1);
    block_queue queue;
    ASSERT_TRUE(queue.set_capacity(2));
    // Created signalled: an empty queue returns null because of it, yet a queued block is still
    // handed out while it stays signalled.
    HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(nullptr, queue.get(stop));
    ASSERT_TRUE(queue.put(b[0]));
    EXPECT_EQ(b[0], queue.get(stop));
    CloseHandle(stop);
}

TEST(block_queue, shut_down_wakes_a_waiter_without_stop_event)
{
    block_queue queue;
    ASSERT_TRUE(queue.set_capacity(2));
    std::atomic<bool> returned{false};
    // A non-null start value, so the null checked later can only come from get.
    sample_block* got = reinterpret_cast<sample_block*>(1);
    std::thread waiter([&] {
        got = queue.get(nullptr);
        returned = true;
    });
    // Gives the waiter time to reach its wait; it must still be blocked afterwards.
    Sleep(30);
    EXPECT_FALSE(returned);
    ASSERT_TRUE(queue.set_capacity(0));
    waiter.join();
    EXPECT_EQ(nullptr, got);
}

// A queue without event: a sleeping get() is woken by a put with that block and by interrupt()
// with null; after an interrupt queued blocks still come out, an empty queue answers null at
// once, and the next set_capacity makes get() wait again.
TEST(block_queue, without_event_wakes_on_put_and_on_interrupt)
{
    blocks b(2);
    block_queue queue(false);
    // With false the queue has no available_event.
    EXPECT_EQ(nullptr, queue.available_event);
    ASSERT_TRUE(queue.set_capacity(2));

    // Starts a thread blocked in get, confirms it is still asleep after 30 ms, runs wake, and
    // returns what get produced.
    auto sleeping_get = [&](auto&& wake) {
        std::atomic<bool> returned{false};
        sample_block* got = reinterpret_cast<sample_block*>(1);
        std::thread waiter([&] {
            got = queue.get(nullptr);
            returned = true;
        });
        Sleep(30);
        EXPECT_FALSE(returned) << "get() must sleep on an empty queue";
        wake();
        if (!wait_until([&] { return returned.load(); }, 60000)) {
            ADD_FAILURE() << "the waiter was not woken";
            queue.set_capacity(0);  // ends the wait, so the test fails instead of hanging
        }
        waiter.join();
        return got;
    };
    // The woken get must return the very block the put supplied.
    EXPECT_EQ(b[0], sleeping_get([&] { ASSERT_TRUE(queue.put(b[0])); }));
    EXPECT_EQ(nullptr, sleeping_get([&] { queue.interrupt(); }));

    ASSERT_TRUE(queue.put(b[1]));
    EXPECT_EQ(b[1], queue.get(nullptr)) << "an interrupt still hands out queued blocks";
    EXPECT_EQ(nullptr, queue.get(nullptr));

    ASSERT_TRUE(queue.set_capacity(2));
    EXPECT_EQ(b[0], sleeping_get([&] { ASSERT_TRUE(queue.put(b[0])); })) << "set_capacity ends the interrupt";
    // Shutting down also wakes an event-less sleeper, with null.
    EXPECT_EQ(nullptr, sleeping_get([&] { ASSERT_TRUE(queue.set_capacity(0)); }));
}

TEST(block_queue, last_release_returns_a_block_home)
{
    blocks b(2);
    block_queue home;
    ASSERT_TRUE(home.set_capacity(2));
    // Only b[0] has a home; b[1] has none.
    b[0]->home_queue = &home;

    // Two references: one release on another thread leaves one party holding the block.
    sample_block_add_ref(b[0]);
    sample_block_add_ref(b[0]);
    std::thread consumer([&] { sample_block_release(b[0]); });
    consumer.join();
    EXPECT_EQ(0u, home.size()) << "one party still holds the block";
    // The last release puts the block into its home queue.
    sample_block_release(b[0]);
    EXPECT_EQ(1u, home.size());
    EXPECT_EQ(b[0], home.get(nullptr));

    sample_block_add_ref(b[1]);  // not pooled: simply dropped
    sample_block_release(b[1]);
    EXPECT_EQ(0, b[1]->ref_count);
    EXPECT_EQ(0u, home.size());
}

// Resizing and shutting the queue down while other threads put and get must never touch slots
// that have been freed.
TEST(block_queue, resize_races_with_producers_and_consumers)
{
    blocks b(8);
    block_queue queue;
    ASSERT_TRUE(queue.set_capacity(8));
    std::atomic<bool> done{false};
    // Each worker puts its own four blocks (0 to 3 or 4 to 7) and takes four; refused puts and
    // null gets are expected while capacity changes.
    auto worker = [&](size_t first) {
        while (!done) {
            for (size_t i = first; i < first + 4; ++i)
                queue.put(b[i]);
            for (int i = 0; i < 4; ++i) {
                sample_block* got = queue.get(nullptr);
                if (got) {
                    // Any block returned must be one of the eight; a read from a freed slot would
                    // show up as another pointer.
                    ASSERT_TRUE(got >= b[0] && got <= b[7]);
                }
            }
        }
    };
    std::thread t1(worker, 0), t2(worker, 4);
    for (int i = 0; i < 300; ++i) {
        // Even i sets 8 + i % 5 slots (8 to 12); odd i shuts down to 0 and reopens with 4 + i % 3
        // (i = 1: 0, then 5).
        EXPECT_TRUE(queue.set_capacity(i % 2 ? 0 : 8 + i % 5));
        if (i % 2) {
            EXPECT_TRUE(queue.set_capacity(4 + i % 3));
        }
    }
    done = true;
    queue.set_capacity(0);  // wakes a worker waiting in get
    t1.join();
    t2.join();
    // Capacity 0 leaves the queue empty.
    EXPECT_EQ(0u, queue.size());
}

}  // namespace
