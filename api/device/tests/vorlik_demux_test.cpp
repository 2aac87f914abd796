// Stream demultiplexer: packet framing and resynchronisation, DDC and snapshot filling, lost-byte
// accounting, register replies and the stream table's errors. Builds natively (sanitizers) and
// for Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "device/tests/demux_packets.h"
#include "device/vorlik_demux.h"

namespace {

using demux_packets::packet;
using demux_packets::ddc_packet;
using demux_packets::snapshot_packet;
using demux_packets::control_packet;

struct recorder : vorlik_demux_callback {
    std::vector<std::pair<uint16_t, uint32_t>> notes, unmatched;
    uint64_t lost = 0;
    std::vector<uint32_t> loss_reports;
    // Blocks in the order they came back, with the snapshot value, or -1 when not filled.
    std::vector<std::pair<sample_block*, int32_t>> done;
    void on_notify(uint16_t reg, uint32_t value) override { notes.emplace_back(reg, value); }
    void on_unmatched_reply(uint16_t reg, uint32_t value) override { unmatched.emplace_back(reg, value); }
    void on_data_lost(uint32_t bytes) override
    {
        lost += bytes;
        loss_reports.push_back(bytes);
    }
    void on_block_done(sample_block* block, bool filled, int32_t value) override
    {
        EXPECT_TRUE(filled || value == -1);
        done.emplace_back(block, value);
        filled_count += filled;
    }
    int filled_count = 0;
};

// Blocks are opaque to the demultiplexer: a test block is a buffer whose address names it.
struct test_block {
    std::vector<uint8_t> bytes;
    explicit test_block(size_t n) : bytes(n, 0xEE) {}
    sample_block* id() { return reinterpret_cast<sample_block*>(this); }
};

struct DemuxTest : ::testing::Test {
    recorder calls;
    vorlik_demux demux;
    void SetUp() override
    {
        demux.set_callback(&calls);
        ASSERT_EQ(demux.init(), 0u);
    }
    size_t feed(const std::vector<uint8_t>& bytes) { return demux.parse(bytes.data(), bytes.size()); }
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(DemuxParse, ConsumesWholePacketsAndSkipsDamageByteByByte)
{
    const std::vector<uint8_t> a = packet(1, 0, 5, {}), b = packet(2, 0, 5, {});
    const std::vector<uint8_t> false_header = {0x02, 0, 5, 0x5A};  // the header behind it is bad
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t consumed;
    };
    const row rows[] = {
        {"fewer than four bytes", {0x01, 0, 0}, 0},
        {"two packets", cat({a, b}), a.size() + b.size()},
        {"last packet unconfirmed", a, a.size()},
        {"packet past the end stops at its header", cat({a, std::vector<uint8_t>(b.begin(), b.end() - 1)}), a.size()},
        {"length 0 headers", cat({{0, 0, 0, 0x5A, 0, 0, 0, 0x5A, 0, 0, 0, 0x5A}, a}), 12 + a.size()},
        {"wrong sync byte", cat({{1, 0, 5, 0x5B}, a}), 4 + a.size()},
        {"header behind is invalid", cat({false_header, std::vector<uint8_t>(8, 0x11), a}), 12 + a.size()},
        {"garbage tail shorter than a header", cat({a, {0x5A, 0x5A, 0x5A}}), a.size()},
    };
    for (const row& r : rows) {
        vorlik_demux demux;
        ASSERT_EQ(demux.init(), 0u);
        EXPECT_EQ(demux.parse(r.bytes.data(), r.bytes.size()), r.consumed) << r.what;
    }
}

TEST_F(DemuxTest, DdcSamplesFillQueuedBlocksAcrossPacketsAndReportGaps)
{
    ASSERT_EQ(demux.add_ddc_stream(2, 4, 7), 0u);
    test_block first(12), second(12);
    ASSERT_EQ(demux.queue_ddc_block(2, first.id(), first.bytes.data(), 12), 0u);
    ASSERT_EQ(demux.queue_ddc_block(2, second.id(), second.bytes.data(), 12), 0u);
    // Counter 100 first: 100 samples of 4 bytes before it were never seen.
    std::vector<uint8_t> samples(4 * 5);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint8_t(i);
    auto p1 = ddc_packet(2, 7, 100, samples.data(), 5, 4);
    EXPECT_EQ(feed(p1), p1.size());
    EXPECT_EQ(calls.loss_reports, std::vector<uint32_t>{400});
    ASSERT_EQ(calls.done.size(), 1u);
    EXPECT_EQ(calls.done[0].first, first.id());
    EXPECT_EQ(std::vector<uint8_t>(first.bytes.begin(), first.bytes.end()),
              std::vector<uint8_t>(samples.begin(), samples.begin() + 12));
    // A foreign tag touches neither the counter nor a block; the next counter continues.
    feed(ddc_packet(2, 8, 0, samples.data(), 5, 4));
    feed(ddc_packet(2, 7, 105, samples.data(), 1, 4));
    EXPECT_EQ(calls.lost, 400u);
    EXPECT_EQ(calls.done.size(), 2u);
    EXPECT_EQ(0, std::memcmp(second.bytes.data(), samples.data() + 12, 8));
    EXPECT_EQ(0, std::memcmp(second.bytes.data() + 8, samples.data(), 4));
    // A counter below the expected one reports its difference modulo 2^32.
    calls.loss_reports.clear();
    feed(ddc_packet(2, 7, 100, samples.data(), 1, 4));
    EXPECT_EQ(calls.loss_reports, std::vector<uint32_t>{uint32_t((100u - 106u) * 4u)});
}

TEST_F(DemuxTest, FullDdcPacketAdvancesTheCounterBy509)
{
    ASSERT_EQ(demux.add_ddc_stream(0, 4, 1), 0u);
    std::vector<uint8_t> samples(509 * 4, 3);
    feed(ddc_packet(0, 1, 0, samples.data(), 509, 4));
    ASSERT_EQ(ddc_packet(0, 1, 509, samples.data(), 509, 4).size(), 2044u);
    feed(ddc_packet(0, 1, 509, samples.data(), 509, 4));
    EXPECT_EQ(calls.lost, 0u);
}

TEST_F(DemuxTest, PartialSampleIsCountedLostAndLaterSamplesStayAligned)
{
    // Width 6: a payload of 3 x 8 bytes holds the counter, three samples and 2 spare bytes.
    ASSERT_EQ(demux.add_ddc_stream(1, 6, 9), 0u);
    test_block block(24);
    ASSERT_EQ(demux.queue_ddc_block(1, block.id(), block.bytes.data(), 24), 0u);
    std::vector<uint8_t> payload(20);
    for (size_t i = 0; i < 18; ++i)
        payload[i] = uint8_t(0x40 + i);
    payload[18] = payload[19] = 0xFF;  // the spare bytes
    std::vector<uint8_t> body = {0, 0, 0, 0};
    body.insert(body.end(), payload.begin(), payload.end());
    feed(packet(3, 9, 17, body));
    std::vector<uint8_t> next = {3, 0, 0, 0, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    feed(packet(3, 9, 17, next));  // counter 3 follows the three samples
    EXPECT_EQ(calls.loss_reports, (std::vector<uint32_t>{2, 2}));
    ASSERT_EQ(calls.done.size(), 1u);
    for (size_t i = 0; i < 18; ++i)
        EXPECT_EQ(block.bytes[i], 0x40 + i);
    EXPECT_EQ(block.bytes[18], 0x70);
    EXPECT_EQ(block.bytes[23], 0x75);
}

TEST_F(DemuxTest, StreamSplitAtEveryByteGivesTheSameBlocksAsOnePiece)
{
    // Two DDC streams, snapshots and control pairs interleaved, behind some garbage. (Garbage
    // between packets would cost the packet in front of it, which its header test rejects.)
    std::vector<uint8_t> stream = {0x00, 0x5A, 0x13, 0x00, 0x00, 0x00, 0x5A, 0x37};
    std::vector<uint8_t> samples(4 * 37);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint8_t(i * 7 + 1);
    uint32_t counter0 = 0, counter5 = 0;
    for (int k = 0; k < 6; ++k) {
        auto a = ddc_packet(0, 1, counter0, samples.data(), 37, 4);
        counter0 += 37;
        auto b = ddc_packet(5, 2, counter5, samples.data() + 4 * (k % 3), 3, 4);
        counter5 += 3;
        auto s = snapshot_packet(3, k % 2 == 0, uint16_t(0x1200 + k), samples.data(), 60);
        auto c = control_packet({{0xCD100009u, uint32_t(k)}});
        stream.insert(stream.end(), a.begin(), a.end());
        stream.insert(stream.end(), b.begin(), b.end());
        stream.insert(stream.end(), s.begin(), s.end());
        stream.insert(stream.end(), c.begin(), c.end());
    }
    auto run = [&](size_t split, recorder& seen, std::map<int, std::vector<uint8_t>>& out) {
        vorlik_demux demux;
        demux.set_callback(&seen);
        ASSERT_EQ(demux.init(), 0u);
        demux.add_ddc_stream(0, 4, 1);
        demux.add_ddc_stream(5, 4, 2);
        demux.add_snapshot_stream(3);
        std::vector<test_block> blocks;
        blocks.reserve(40);
        for (int i = 0; i < 12; ++i)
            blocks.emplace_back(100);
        for (int i = 0; i < 12; ++i)
            blocks.emplace_back(120);
        for (int i = 0; i < 12; ++i)
            blocks.emplace_back(16);
        for (int i = 0; i < 12; ++i)
            demux.queue_ddc_block(0, blocks[i].id(), blocks[i].bytes.data(), 100);
        for (int i = 12; i < 24; ++i)
            demux.queue_snapshot_block(blocks[i].id(), blocks[i].bytes.data(), 120);
        for (int i = 24; i < 36; ++i)
            demux.queue_ddc_block(5, blocks[i].id(), blocks[i].bytes.data(), 16);
        // The reader's way: present the unconsumed tail again in front of the next piece.
        std::vector<uint8_t> carry;
        for (size_t at = 0; at < stream.size(); at += split) {
            carry.insert(carry.end(), stream.begin() + at, stream.begin() + std::min(stream.size(), at + split));
            size_t used = demux.parse(carry.data(), carry.size());
            carry.erase(carry.begin(), carry.begin() + used);
        }
        for (size_t i = 0; i < blocks.size(); ++i)
            out[int(i)] = blocks[i].bytes;
        // Blocks are told apart by their place in the queues, in the order they came back.
        for (auto& d : seen.done)
            d.first = reinterpret_cast<sample_block*>(reinterpret_cast<test_block*>(d.first) - blocks.data());
    };
    recorder whole_calls;
    std::map<int, std::vector<uint8_t>> whole;
    run(stream.size(), whole_calls, whole);
    ASSERT_EQ(whole_calls.notes.size(), 6u);
    EXPECT_EQ(whole_calls.lost, 0u);
    for (size_t split = 1; split < 300; split += (split < 40 ? 1 : 37)) {
        recorder seen;
        std::map<int, std::vector<uint8_t>> pieces;
        run(split, seen, pieces);
        EXPECT_EQ(pieces, whole) << "split " << split;
        EXPECT_EQ(seen.done, whole_calls.done) << "split " << split;
        EXPECT_EQ(seen.notes, whole_calls.notes) << "split " << split;
        EXPECT_EQ(seen.lost, 0u) << "split " << split;
    }
}

TEST_F(DemuxTest, SnapshotsFillWholeBlocksAndReportCutShortOnes)
{
    ASSERT_EQ(demux.add_snapshot_stream(4), 0u);
    constexpr uint32_t n = 996;  // data bytes per packet; a snapshot is two packets
    test_block block(2 * n), spare(2 * n);
    std::vector<uint8_t> data(n, 0x33);
    // Continuation before any start: ignored.
    feed(snapshot_packet(4, false, 0, data.data(), n));
    ASSERT_EQ(demux.queue_snapshot_block(block.id(), block.bytes.data(), 2 * n), 0u);
    ASSERT_EQ(demux.queue_snapshot_block(spare.id(), spare.bytes.data(), 2 * n), 0u);
    feed(snapshot_packet(4, false, 0, data.data(), n));
    EXPECT_EQ(block.bytes[0], 0xEE);
    // A start, then another start while n bytes are still missing: reported, same block.
    feed(snapshot_packet(4, true, 0x0101, data.data(), n));
    EXPECT_EQ(calls.lost, 0u);
    std::vector<uint8_t> other(n, 0x44);
    feed(snapshot_packet(4, true, 0xBEEF, other.data(), n));
    EXPECT_EQ(calls.loss_reports, std::vector<uint32_t>{n});
    feed(snapshot_packet(4, false, 0, other.data(), n));
    ASSERT_EQ(calls.done.size(), 1u);
    EXPECT_EQ(calls.done[0], std::make_pair(block.id(), int32_t(0xBEEF)));
    EXPECT_EQ(block.bytes, std::vector<uint8_t>(2 * n, 0x44));
    // A foreign tag is ignored; the spare block stays queued and is handed back by a flush.
    feed(snapshot_packet(5, true, 1, data.data(), n));
    EXPECT_EQ(spare.bytes[0], 0xEE);
    demux.flush_snapshot_stream();
    ASSERT_EQ(calls.done.size(), 2u);
    EXPECT_EQ(calls.done[1], std::make_pair(spare.id(), int32_t(-1)));
    EXPECT_EQ(calls.filled_count, 1);
}

TEST_F(DemuxTest, PacketWithoutBlockIsDroppedAfterOnePauseAndTheNextOneFillsAgain)
{
    ASSERT_EQ(demux.add_ddc_stream(3, 4, 1), 0u);
    std::vector<uint8_t> samples(4 * 3, 0x5C);
    auto start = std::chrono::steady_clock::now();
    feed(ddc_packet(3, 1, 0, samples.data(), 3, 4));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4));
    EXPECT_EQ(calls.lost, 0u);  // dropped for want of a block, not reported
    feed(ddc_packet(3, 1, 3, samples.data(), 3, 4));  // still none: dropped without a pause
    EXPECT_EQ(demux.discarded_bytes(), 24u);
    test_block block(12);
    demux.queue_ddc_block(3, block.id(), block.bytes.data(), 12);
    feed(ddc_packet(3, 1, 6, samples.data(), 3, 4));
    ASSERT_EQ(calls.done.size(), 1u);
    EXPECT_EQ(block.bytes, samples);
    // A block queued from another thread within the pause is taken (a pause long enough for
    // that thread to run on a busy machine; it ends when the block comes).
    demux.set_block_wait(20000);
    test_block late(12);
    std::thread queuer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        demux.queue_ddc_block(3, late.id(), late.bytes.data(), 12);
    });
    feed(ddc_packet(3, 1, 9, samples.data(), 3, 4));
    queuer.join();
    EXPECT_EQ(calls.done.size(), 2u);
}

TEST_F(DemuxTest, FlushAndRemoveHandBackEveryBlockAndErrorsKeepBlocksUnqueued)
{
    ASSERT_EQ(demux.add_ddc_stream(4, 4, 1), 0u);
    test_block a(16), b(16), c(16);
    demux.queue_ddc_block(4, a.id(), a.bytes.data(), 16);
    demux.queue_ddc_block(4, b.id(), b.bytes.data(), 16);
    std::vector<uint8_t> samples(8, 1);
    feed(ddc_packet(4, 1, 0, samples.data(), 1, 4));  // a is a quarter full
    demux.flush_ddc_stream(4);
    ASSERT_EQ(calls.done.size(), 2u);
    EXPECT_EQ(calls.filled_count, 0) << "flushed blocks are not filled";
    EXPECT_EQ(calls.done[0].first, a.id());
    EXPECT_EQ(calls.done[1].first, b.id());
    demux.queue_ddc_block(4, c.id(), c.bytes.data(), 16);
    demux.remove_ddc_stream(4);
    ASSERT_EQ(calls.done.size(), 3u);
    EXPECT_EQ(calls.done[2].first, c.id());
    EXPECT_EQ(demux.queue_ddc_block(4, a.id(), a.bytes.data(), 16), vorlik_demux::error_internal);
    EXPECT_EQ(demux.queue_ddc_block(6, a.id(), a.bytes.data(), 16), vorlik_demux::error_gen_failure);
    EXPECT_EQ(demux.add_ddc_stream(6, 4, 1), vorlik_demux::error_gen_failure);
    // Stream 21 is gone: its packets are consumed and dropped.
    auto p = ddc_packet(4, 1, 1, samples.data(), 1, 4);
    EXPECT_EQ(feed(p), p.size());
    // Closed table: streams and snapshots refused, queued blocks not handed back.
    demux.add_ddc_stream(0, 4, 1);
    demux.queue_ddc_block(0, a.id(), a.bytes.data(), 16);
    demux.close();
    EXPECT_EQ(calls.done.size(), 3u);
    EXPECT_EQ(demux.table_size(), 0u);
    EXPECT_EQ(demux.add_ddc_stream(0, 4, 1), vorlik_demux::error_gen_failure);
    EXPECT_EQ(demux.add_snapshot_stream(1), vorlik_demux::error_gen_failure);
    EXPECT_EQ(demux.queue_snapshot_block(a.id(), a.bytes.data(), 16), vorlik_demux::error_internal);
}

TEST_F(DemuxTest, RegisterRepliesWakeTheOldestWaiterAndNotificationsReachTheOwner)
{
    register_waiter first, second;
    demux.add_register_waiter(&first);
    demux.add_register_waiter(&second);
    std::thread waiter([&] { EXPECT_TRUE(demux.wait_register_reply(&first, 5000)); });
    feed(control_packet({{0xCD400004u, 0x1234}}));
    waiter.join();
    EXPECT_EQ(first.value, 0x1234u);
    EXPECT_FALSE(first.linked);
    EXPECT_TRUE(second.linked);
    EXPECT_FALSE(demux.wait_register_reply(&second, 1));
    demux.remove_register_waiter(&second);
    demux.remove_register_waiter(&second);  // twice is harmless
    // No waiter left: the reply goes to the owner; a pair of kind 8 stops the payload.
    feed(control_packet({{0xCD400004u, 7}, {0xCD800004u, 8}, {0xCD100002u, 9}}));
    EXPECT_EQ(calls.unmatched, (std::vector<std::pair<uint16_t, uint32_t>>{{4, 7}}));
    EXPECT_TRUE(calls.notes.empty());
    feed(control_packet({{0xCD100002u, 9}, {0xAB100002u, 10}, {0xCD100002u, 11}}));
    EXPECT_EQ(calls.notes, (std::vector<std::pair<uint16_t, uint32_t>>{{2, 9}}));
}

}  // namespace
