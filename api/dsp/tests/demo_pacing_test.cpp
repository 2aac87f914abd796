// Pacing of the simulated first-stage stream. Pure arithmetic: also built natively, where the
// sanitizers turn any signed overflow of long runs into a failure.
#include "dsp/demo_pacing.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(demo_pacing, first_block_due_at_once_then_one_per_block_time)
{
    const int64_t rate = 8333333, f = 10000000, n = 416768;
    demo_pacing pacing(rate, f, 5000, n);
    int64_t due = pacing.due(5000);
    EXPECT_EQ(n, due);
    due = pacing.delivered(n, due);
    EXPECT_EQ(0, due);
    // n samples later (50.0 ms) the next block is due, not before.
    int64_t block_ticks = (n * f + rate - 1) / rate;
    EXPECT_LT(pacing.due(5000 + block_ticks - 1), n);
    EXPECT_GE(pacing.due(5000 + block_ticks), n);
}

// Sleeping wait_ms after a delivery lands at or just past the next block's due time.
TEST(demo_pacing, wait_reaches_the_next_block)
{
    const int64_t rate = 8333333, f = 10000000, n = 416768;
    demo_pacing pacing(rate, f, 0, n);
    int64_t now = 0;
    int64_t due = pacing.delivered(n, pacing.due(now));
    for (int block = 0; block < 200; ++block) {
        const int64_t ms = pacing.wait_ms(due, n);
        EXPECT_GE(ms, 1);
        EXPECT_LE(ms, 52) << "a block lasts 50 ms";
        now += ms * f / 1000;
        due = pacing.due(now);
        ASSERT_GE(due, n) << "woke before the block was due, block " << block;
        ASSERT_LT(due, n + rate / 500) << "woke more than 2 ms late, block " << block;
        due = pacing.delivered(n, due);
    }
    EXPECT_EQ(1, pacing.wait_ms(n, n));
}

// Delivers as the worker does, every 10 ms of counter time, from `from` for `seconds`.
int64_t run_for(demo_pacing& pacing, int64_t from, int64_t f, int64_t seconds, int64_t n)
{
    int64_t blocks = 0;
    for (int64_t t = from; t < from + seconds * f; t += f / 100) {
        int64_t due = pacing.due(t);
        while (due >= n) {
            due = pacing.delivered(n, due);
            ++blocks;
        }
    }
    return blocks;
}

TEST(demo_pacing, stays_exact_after_weeks_and_drops_a_stall)
{
    const int64_t rate = 8333333, n = 416768;
    struct { int64_t frequency; int64_t start; } cases[] = {
        {10000000, 0},                       // the usual counter
        {3000000000LL, 123456789012LL},      // a counter at the processor clock
        {10000000, INT64_MAX / 2},           // a machine up for a long time
    };
    for (auto c : cases) {
        demo_pacing pacing(rate, c.frequency, c.start, n);
        int64_t first = run_for(pacing, c.start, c.frequency, 10, n);
        EXPECT_NEAR(double(first), 1 + 10.0 * rate / n, 1.0);

        // Three weeks of running: the pace is the same, with no burst and no stall.
        const int64_t weeks = 3 * 7 * 86400;
        int64_t later = c.start + weeks * c.frequency;
        int64_t due_after_stall = pacing.due(later);
        EXPECT_GE(due_after_stall, rate * (weeks - 11)) << "the whole backlog is owed";
        int64_t left = pacing.delivered(n, due_after_stall);
        EXPECT_EQ(0, left) << "a backlog of a second or more is dropped";
        int64_t blocks = run_for(pacing, later, c.frequency, 10, n);
        EXPECT_NEAR(double(blocks), 10.0 * rate / n, 1.5) << "frequency " << c.frequency;
    }
}

}  // namespace
