#include "dsp/vorlik_ddc.h"

#include "core/tests/test_wait.h"
#include "dsp/tests/ddc_fakes.h"
#include "dsp/vorlik_ddc1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace {

// A DDC whose workers only wait for the stop event (or, with sleep_ms, sleep in timed waits
// for the stop); a second worker (added the way the second stage adds its demodulator) may
// fail its start-up.
class probe_ddc : public vorlik_ddc {
public:
    explicit probe_ddc(vorlik_device* device) : vorlik_ddc(device, 0) {}
    ~probe_ddc() override { stop(); }

    void run() override
    {
        ++runs;
        owner->signal_started();
        if (drain_pool) {
            while (free_queue.get(stop_event))
                ++taken;
            got_null = true;
        } else if (sleep_ms) {
            while (!wait_for_stop(sleep_ms))
                ++timeouts;
        } else {
            WaitForSingleObject(stop_event, INFINITE);
        }
        ++exits;
    }
    uint32_t alloc_blocks() override
    {
        uint32_t error = vorlik_ddc::alloc_blocks();
        if (!error && second_worker)
            workers.push_back([this] {
                ++runs;
                if (second_fails_with)
                    owner->fail_start(second_fails_with);
                owner->signal_started();
                WaitForSingleObject(stop_event, INFINITE);
                ++exits;
            });
        return error;
    }
    void free_blocks() override
    {
        blocks_home_at_free = free_queue.size();
        vorlik_ddc::free_blocks();
    }
    uint64_t block_count() override { return 3; }
    void push_block(sample_block*, uint32_t) override {}

    bool has_pool() const { return pool != nullptr; }
    uint32_t threads_started() const { return thread_count; }

    bool second_worker = false;
    int32_t second_fails_with = 0;
    bool drain_pool = false;
    DWORD sleep_ms = 0;
    std::atomic<int> runs{0}, exits{0}, taken{0}, timeouts{0};
    std::atomic<bool> got_null{false};
    uint64_t blocks_home_at_free = ~uint64_t{0};
};

class ddc_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        receiver = new vorlik_device_demo(holder.iface);
        receiver->powered = 1;
    }
    void TearDown() override { delete receiver; }

    test_interface_holder holder;
    vorlik_device_demo* receiver = nullptr;
};

TEST_F(ddc_test, start_refuses_bad_length_busy_and_unpowered)
{
    probe_ddc ddc(receiver);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ddc.start(0));
    EXPECT_FALSE(ddc.has_pool());

    receiver->powered = 0;
    EXPECT_EQ(ERROR_NOT_READY, ddc.start(64));
    receiver->powered = 1;

    ASSERT_EQ(0u, ddc.start(64));
    EXPECT_EQ(ERROR_BUSY, ddc.start(64));
    ddc.stop();
    ddc.stop();  // idle: returns at once
    EXPECT_FALSE(ddc.is_running());
    EXPECT_EQ(1, ddc.exits);
}

TEST_F(ddc_test, worker_start_failure_undoes_the_whole_start)
{
    probe_ddc ddc(receiver);
    ddc.second_worker = true;
    ddc.second_fails_with = 5;
    EXPECT_EQ(5u, ddc.start(64));
    EXPECT_FALSE(ddc.is_running());
    EXPECT_FALSE(ddc.has_pool());
    EXPECT_EQ(1, ddc.exits) << "the worker started before the failure has ended";

    // The failed start left no worker bodies behind: the next start makes exactly two threads.
    ddc.second_fails_with = 0;
    ddc.runs = 0;
    ASSERT_EQ(0u, ddc.start(64));
    EXPECT_EQ(2u, ddc.threads_started());
    EXPECT_TRUE(wait_until([&] { return ddc.runs == 2; }));
    ddc.stop();
    EXPECT_EQ(3, ddc.exits);
}

// A worker asleep in a long timed wait for the stop is woken by stop and by a failed start at
// once (a missed wake-up would hold either for the whole minute); short waits time out.
TEST_F(ddc_test, timed_waits_for_the_stop_time_out_and_end_at_stop_or_a_failed_start)
{
    probe_ddc ddc(receiver);
    ddc.sleep_ms = 5;
    ASSERT_EQ(0u, ddc.start(64));
    EXPECT_TRUE(wait_until([&] { return ddc.timeouts >= 3; })) << "short waits time out";
    ddc.stop();
    EXPECT_EQ(1, ddc.exits);

    ddc.sleep_ms = 60000;
    ASSERT_EQ(0u, ddc.start(64));
    ASSERT_TRUE(wait_until([&] { return ddc.runs == 2; }));
    Sleep(50);  // asleep in the wait by now
    DWORD asked = GetTickCount();
    ddc.stop();
    EXPECT_LT(GetTickCount() - asked, 30000u);
    EXPECT_EQ(2, ddc.exits);

    ddc.second_worker = true;
    ddc.second_fails_with = 5;
    asked = GetTickCount();
    EXPECT_EQ(5u, ddc.start(64));
    EXPECT_LT(GetTickCount() - asked, 30000u) << "the failed start woke the sleeping worker";
    EXPECT_EQ(3, ddc.exits);
}

TEST_F(ddc_test, every_start_gets_a_fresh_full_pool_and_stop_wakes_a_waiting_worker)
{
    probe_ddc ddc(receiver);
    ASSERT_EQ(0u, ddc.start(128));
    EXPECT_EQ(3u, ddc.free_block_count());
    EXPECT_EQ(3u, ddc.get_pool_size());
    ddc.stop();
    EXPECT_EQ(3u, ddc.blocks_home_at_free);

    ddc.drain_pool = true;  // the worker takes every block, then waits for more
    ASSERT_EQ(0u, ddc.start(128));
    ASSERT_TRUE(wait_until([&] { return ddc.taken == 3; }));
    ddc.stop();
    EXPECT_TRUE(ddc.got_null);
    EXPECT_EQ(0u, ddc.get_pool_size());
}

// A first-stage DDC driven by hand: its worker only waits, the test delivers blocks.
class manual_ddc1 : public vorlik_ddc1 {
public:
    explicit manual_ddc1(vorlik_device* device) : vorlik_ddc1(device, 139000000) {}
    ~manual_ddc1() override { stop(); }
    void run() override
    {
        owner->signal_started();
        WaitForSingleObject(stop_event, INFINITE);
    }
    uint64_t block_count() override { return 4; }
    sample_block* take() { return free_queue.get(nullptr); }
};

void fill_pattern(sample_block* block, uint32_t pairs)
{
    auto* samples = static_cast<int16_t*>(block->data);
    for (uint32_t i = 0; i < 2 * pairs; ++i)
        samples[i] = static_cast<int16_t>(int(i % 61) - 30);
}

TEST_F(ddc_test, first_stage_without_consumers_returns_blocks_unconverted)
{
    manual_ddc1 ddc(receiver);
    ASSERT_EQ(0u, ddc.start(64));
    sample_block* block = ddc.take();
    fill_pattern(block, 64);
    ddc.push_block(block, 16);
    EXPECT_EQ(4u, ddc.free_block_count());
    EXPECT_EQ(-30, static_cast<int16_t*>(block->data)[0]);
    EXPECT_EQ(-29, static_cast<int16_t*>(block->data)[1]);
    ddc.stop();
}

TEST_F(ddc_test, first_stage_shares_one_converted_block_with_every_consumer)
{
    manual_ddc1 ddc(receiver);
    fake_ddc2 a(&ddc, 0), b(&ddc, 1);
    ddc.add_consumer(&a);
    ddc.add_consumer(&b);
    ASSERT_EQ(0u, ddc.start(64));

    sample_block* block = ddc.take();
    fill_pattern(block, 64);
    ddc.push_block(block, 16);
    ASSERT_EQ(1u, a.received_copy().size());
    EXPECT_EQ(block, a.received_copy()[0]);
    EXPECT_EQ(block, b.received_copy()[0]) << "both consumers get the same block, not a copy";
    const float* f = static_cast<const float*>(block->data);
    for (uint32_t i = 0; i < 128; ++i)
        ASSERT_EQ(float(int(i % 61) - 30) * 65536.0f, f[i]) << "at " << i;

    EXPECT_EQ(3u, ddc.free_block_count());
    a.release_held();
    EXPECT_EQ(3u, ddc.free_block_count()) << "the second consumer still holds it";
    b.release_held();
    EXPECT_EQ(4u, ddc.free_block_count());

    // Retunes reach the consumers; removing one that is not attached changes nothing.
    ddc.set_frequency(140000000);
    EXPECT_EQ(1, a.retunes);
    EXPECT_EQ(1, b.retunes);
    fake_ddc2 stranger(&ddc, 2);
    ddc.remove_consumer(&stranger);
    EXPECT_EQ(2u, ddc.consumer_count());
    ddc.remove_consumer(&a);
    ddc.remove_consumer(&b);
    EXPECT_EQ(0u, ddc.consumer_count());
    ddc.stop();
}

TEST_F(ddc_test, width_32_blocks_convert_unscaled)
{
    manual_ddc1 ddc(receiver);
    fake_ddc2 a(&ddc, 0, nullptr, 0);
    ddc.add_consumer(&a);
    ASSERT_EQ(0u, ddc.start(64));
    sample_block* block = ddc.take();
    auto* raw = static_cast<int32_t*>(block->data);
    for (int i = 0; i < 128; ++i)
        raw[i] = (i - 64) * 100000;
    ddc.push_block(block, 32);
    const float* f = static_cast<const float*>(block->data);
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(float((i - 64) * 100000), f[i]);
    ddc.remove_consumer(&a);
    ddc.stop();
}

// A simulated first-stage DDC that counts its blocks at home when its pool is freed.
class counted_demo_ddc1 : public vorlik_ddc1_demo {
public:
    explicit counted_demo_ddc1(vorlik_device* device) : vorlik_ddc1_demo(device, 139000000) {}
    ~counted_demo_ddc1() override { stop(); }
    void free_blocks() override
    {
        blocks_home_at_free = free_queue.size();
        vorlik_ddc1_demo::free_blocks();
    }
    uint64_t blocks_home_at_free = 0;
};

// Counter milliseconds, read by the test itself.
double counter_ms()
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * double(now.QuadPart) / double(frequency.QuadPart);
}

// A consumer that notes when each block reached it, on the counter the first stage paces by.
class stamped_ddc2 : public fake_ddc2 {
public:
    using fake_ddc2::fake_ddc2;
    void receive_block(sample_block* block) override
    {
        {
            std::lock_guard<std::mutex> hold(stamps_mutex_);
            stamps_.push_back(counter_ms());
        }
        fake_ddc2::receive_block(block);
    }
    std::vector<double> stamps()
    {
        std::lock_guard<std::mutex> hold(stamps_mutex_);
        return stamps_;
    }

private:
    std::mutex stamps_mutex_;
    std::vector<double> stamps_;
};

TEST_F(ddc_test, demo_first_stage_delivers_paced_noise_and_gets_every_block_back)
{
    counted_demo_ddc1 ddc(receiver);
    stamped_ddc2 consumer(&ddc, 0);
    ddc.add_consumer(&consumer);
    ASSERT_EQ(0u, consumer.start(64));

    const uint32_t n = vorlik_ddc1::block_samples;
    const double period_ms = 1000.0 * n / 8333333.0;  // one block every 50 ms
    // Timed on the counter the worker paces by (the tick count is Wine's server's and may lag
    // it on a loaded machine), by what this test saw: when the start began and returned, and
    // when each block arrived.
    const double started = counter_ms();
    ASSERT_EQ(0u, ddc.start(n));
    const double returned = counter_ms();
    // A second of the blocks' own gaps, leaving out gaps of a second or more: a worker held that
    // long drops what it owes. Among the block counts at each arrival, the best against its
    // span: a worker held for less catches up at once, after which it has every block it owes.
    double best_share = 0;
    auto judged = [&] {
        const std::vector<double> at = consumer.stamps();
        double span = 0;
        size_t gaps = 0;
        best_share = 0;
        for (size_t k = 1; k < at.size(); ++k) {
            if (at[k] - at[k - 1] < 1000) {
                span += at[k] - at[k - 1];
                ++gaps;
            }
            if (span >= 1000)
                best_share = std::max(best_share, gaps * period_ms / span);
        }
        return at.size() >= 12 && span >= 1000;
    };
    ASSERT_TRUE(wait_until(judged, 60000));
    const std::vector<double> at = consumer.stamps();
    const double ended = counter_ms();
    size_t blocks = consumer.received_copy().size();
    double expected = 1 + (ended - started) / period_ms;
    EXPECT_LE(double(blocks), expected + 3) << "faster than its pace";
    EXPECT_GE(best_share, 0.75) << "blocks short of the pace over " << at.back() - at.front() << " ms";
    // The first block is due at once and each later one a period after it: some block (each
    // one that ends a catch-up) came within its period, counted from when the start returned
    // (the worker reads its start just after it lets the start return).
    double earliest = 1e9;
    for (size_t k = 0; k < at.size(); ++k)
        earliest = std::min(earliest, at[k] - returned - k * period_ms);
    EXPECT_LT(earliest, 0.75 * period_ms) << "every block late by a period; the start took " << returned - started
                                          << " ms";

    // Noise of width 16 with shift 10, converted to the +-2^31 scale.
    sample_block* last = consumer.received_copy().back();
    const float* f = static_cast<const float*>(last->data);
    int nonzero = 0;
    for (uint32_t i = 0; i < 2 * n; i += 97) {
        ASSERT_LE(std::fabs(f[i]), 32.0f * 65536.0f);
        ASSERT_EQ(0.0f, std::fmod(f[i], 65536.0f));
        nonzero += f[i] != 0.0f;
    }
    EXPECT_GT(nonzero, 1000);
    EXPECT_GE(receiver->get_bytes_transferred(), uint64_t{4} * n * blocks);

    ddc.stop();
    EXPECT_FALSE(consumer.is_running()) << "stopping the first stage stops its consumers";
    EXPECT_EQ(4u, ddc.blocks_home_at_free) << "a block of the pool leaked";
    ddc.remove_consumer(&consumer);
}

// The largest audio gain a second-stage DDC accepts leaves full-scale audio (a tone of amplitude
// 1, the discriminator's output at full deviation) finite through the whole audio chain: every
// sample of the three types, and a block's energy summed in single precision.
TEST_F(ddc_test, the_largest_accepted_audio_gain_keeps_full_scale_audio_finite)
{
    manual_ddc1 source(receiver);
    fake_ddc2 ddc(&source, 0);
    double accepted = 0.0, refused = 1e6;
    ASSERT_EQ(0u, ddc.set_audio_gain(accepted));
    ASSERT_EQ(uint32_t(ERROR_INVALID_PARAMETER), ddc.set_audio_gain(refused));
    for (int i = 0; i < 100; ++i) {
        const double middle = (accepted + refused) / 2;
        (ddc.set_audio_gain(middle) == 0 ? accepted : refused) = middle;
    }
    EXPECT_GE(accepted, 120.0) << "room for any real use";
    ASSERT_EQ(0u, ddc.set_audio_gain(accepted));
    EXPECT_EQ(accepted, ddc.get_audio_gain());

    struct finite_sink : audio_sink {
        int blocks = 0, infinite = 0;
        void audio_block(uint32_t, const float* samples, uint32_t count) override
        {
            float energy = 0;
            for (uint32_t i = 0; i < count; ++i) {
                infinite += !std::isfinite(samples[i]);
                energy += samples[i] * samples[i];
            }
            infinite += !std::isfinite(energy);
            ++blocks;
        }
    } sink;
    const uint32_t A = 4800;
    ddc2_audio_chain chain(48000);
    chain.filter_on = 1;
    chain.volume = 31;
    chain.volume_factor = volume_factor(31);
    chain.gain_db = accepted;
    chain.gain_factor = audio_gain_factor(accepted);
    ASSERT_TRUE(chain.start(A));
    std::vector<float> tone(3 * A);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(std::sin(2 * 3.141592653589793 * 1000 * double(i) / 48000));
    chain.push(tone.data(), tone.size(), sink);
    EXPECT_EQ(9, sink.blocks);
    EXPECT_EQ(0, sink.infinite) << "at " << accepted << " dB";
}

TEST(exact_sample_rate, nominal_rates_of_the_200_mhz_clock)
{
    struct { uint32_t nominal; double exact; } cases[] = {
        {1666667, 200000000.0 / 120}, {3333333, 200000000.0 / 60}, {8333333, 200000000.0 / 24},
        {16666667, 200000000.0 / 12}, {33333333, 200000000.0 / 6}, {66666667, 200000000.0 / 3},
        {1000, 1000.0},
    };
    for (auto c : cases)
        EXPECT_EQ(c.exact, exact_sample_rate(c.nominal)) << c.nominal;
}

}  // namespace
