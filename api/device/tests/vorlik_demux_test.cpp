// Stream demultiplexer: packet framing and resynchronisation, DDC and snapshot filling, lost-byte
// accounting, register replies and the stream table's errors. Builds natively (sanitizers) and
// for Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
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
    std::vector<uint64_t> loss_reports;
    // Blocks in the order they came back, with the snapshot value, or -1 when not filled.
    std::vector<std::pair<sample_block*, int32_t>> done;
    void on_notify(uint16_t reg, uint32_t value) override { notes.emplace_back(reg, value); }
    void on_unmatched_reply(uint16_t reg, uint32_t value) override { unmatched.emplace_back(reg, value); }
    void on_data_lost(uint64_t bytes) override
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
    // One packet as a short read of its own: nothing follows it for now.
    size_t feed(const std::vector<uint8_t>& bytes) { return demux.parse(bytes.data(), bytes.size(), true); }
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Packets of DDC 0 (tag 7, 4-byte samples) with the counter they carry and n samples.
std::vector<uint8_t> ddc0(uint32_t counter, uint32_t n)
{
    std::vector<uint8_t> samples(4 * size_t(n), 0x21);
    return ddc_packet(0, 7, counter, samples.data(), n, 4);
}

TEST(DemuxParse, ConsumesConfirmedPacketsAndSkipsDamageWithoutReportingIt)
{
    const std::vector<uint8_t> a = ddc0(0, 1), b = ddc0(1, 3), c = ddc0(4, 1);
    const std::vector<uint8_t> false_header = {0x02, 7, 16, 0x5A};  // the header behind it is bad
    // A header whose length byte was damaged from 1 to 4: the two packets behind it would fit
    // exactly, and the header after them seems to confirm it.
    std::vector<uint8_t> swallower = ddc0(0, 1);
    swallower[0] = 4;
    // The same length holding bytes that only look like packets of a stream nobody sends.
    std::vector<uint8_t> data_packet = packet(4, 7, 16, cat({{0, 0, 0, 0}, packet(1, 0, 5, {}), packet(1, 0, 5, {})}));
    struct row {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ended;
        size_t consumed;
        uint64_t lost;
    };
    const row rows[] = {
        {"fewer than four bytes", {0x01, 0, 0}, true, 0, 0},
        {"two packets: the last waits for the header behind it", cat({a, b}), false, a.size(), 0},
        {"two packets at the end of a short read", cat({a, b}), true, a.size() + b.size(), 0},
        {"a lone packet waits", a, false, 0, 0},
        {"part of the next header waits with its packet", cat({a, {1, 7, 16}}), false, 0, 0},
        // A short read: the chain of headers holds to the end of what came; nothing is held back.
        {"part of the next header ends a short read", cat({a, {1, 7, 16}}), true, a.size(), 0},
        {"a register reply ends the data", control_packet({{0xCD400004u, 9}}), false, 12, 0},
        {"a reply with a damaged pair waits", control_packet({{0xCD400004u, 9}, {0x5A, 0}}), false, 0, 0},
        {"packet past the end stops at its header", cat({a, std::vector<uint8_t>(b.begin(), b.end() - 1)}), true,
         a.size(), 0},
        {"length 0 headers", cat({{0, 0, 0, 0x5A, 0, 0, 0, 0x5A, 0, 0, 0, 0x5A}, a, b}), false, 12 + a.size(), 0},
        {"wrong sync byte", cat({{1, 7, 16, 0x5B}, a, b}), false, 4 + a.size(), 0},
        {"header behind is invalid", cat({false_header, std::vector<uint8_t>(8, 0x11), a, b}), false, 12 + a.size(), 0},
        {"garbage tail shorter than a header", cat({a, b, c, {0x5A, 0x5A, 0x5A}}), true, a.size() + b.size() + c.size(),
         0},
        // Skipped, then sample 0 is missing in front of the next counter: 4 bytes, once.
        {"damaged length swallowing whole packets", cat({swallower, ddc0(1, 1), ddc0(2, 1), ddc0(3, 3), ddc0(6, 1)}),
         false, 12 + 12 + 12 + 20, 4},
        {"what fits inside is no stream the receiver sends: data", cat({data_packet, ddc0(7, 3), ddc0(10, 1)}), false,
         36 + 20, 0},
    };
    for (const row& r : rows) {
        recorder calls;
        vorlik_demux demux;
        demux.set_callback(&calls);
        demux.set_block_wait(0);
        ASSERT_EQ(demux.init(), 0u);
        ASSERT_EQ(demux.add_ddc_stream(0, 4, 7), 0u);
        EXPECT_EQ(demux.parse(r.bytes.data(), r.bytes.size(), r.ended), r.consumed) << r.what;
        EXPECT_EQ(calls.lost, r.lost) << r.what;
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
    EXPECT_EQ(calls.loss_reports, std::vector<uint64_t>{400});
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
    // A counter behind the expected one is no loss (it used to wrap to about 4 GiB); the next
    // counter continues from it.
    calls.loss_reports.clear();
    feed(ddc_packet(2, 7, 100, samples.data(), 1, 4));
    feed(ddc_packet(2, 7, 101, samples.data(), 1, 4));
    EXPECT_TRUE(calls.loss_reports.empty());
    // A gap beyond 4 GiB of bytes is reported whole.
    feed(ddc_packet(2, 7, 0x7FFFFFFFu, samples.data(), 1, 4));
    EXPECT_EQ(calls.loss_reports, std::vector<uint64_t>{uint64_t(0x7FFFFFFFu - 102u) * 4u});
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
    std::vector<uint8_t> body(4 + payload.size(), 0);  // counter 0, then the payload
    std::copy(payload.begin(), payload.end(), body.begin() + 4);
    feed(packet(3, 9, 17, body));
    std::vector<uint8_t> next = {3, 0, 0, 0, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    feed(packet(3, 9, 17, next));  // counter 3 follows the three samples
    EXPECT_EQ(calls.loss_reports, (std::vector<uint64_t>{2, 2}));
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
    EXPECT_EQ(whole_calls.lost, 0u) << "the garbage in front is no stream's data";
    for (size_t split = 1; split < 300; split += (split < 40 ? 1 : 37)) {
        recorder seen;
        std::map<int, std::vector<uint8_t>> pieces;
        run(split, seen, pieces);
        EXPECT_EQ(pieces, whole) << "split " << split;
        EXPECT_EQ(seen.done, whole_calls.done) << "split " << split;
        EXPECT_EQ(seen.notes, whole_calls.notes) << "split " << split;
        EXPECT_EQ(seen.lost, whole_calls.lost) << "split " << split;
    }
}

// Valid streams of two DDCs (4- and 6-byte samples), snapshots and notifications, with one field
// of one packet damaged, fed whole and in reads cut at several places. Every sample that reaches
// a block must be one of its own stream's, in order; only the damaged packet and the one in
// front of it (whose confirmation it spoiled) may go missing; each lost sample is reported once,
// besides at most the two snapshots around the damage, cut short.
TEST(DemuxDamage, EverySampleLandsInItsOwnStreamInOrder)
{
    constexpr uint8_t tag_a = 0x11, tag_b = 0x22, tag_snap = 0x33;
    constexpr uint32_t ddc_a = 0, ddc_b = 3, snap_bytes = 120;
    // Sample k of DDC d: {0xD0 + d, k, k >> 8, ..., 0xA5}, so a header or another stream's bytes
    // cannot pass for one.
    auto sample = [](uint32_t ddc, uint32_t width, uint32_t k, uint8_t* out) {
        std::memset(out, 0x3C, width);
        out[0] = uint8_t(0xD0 + ddc);
        out[1] = uint8_t(k);
        out[2] = uint8_t(k >> 8);
        out[width - 1] = 0xA5;
    };
    auto snapshot_byte = [](uint32_t snapshot, uint32_t i) { return uint8_t(snapshot * 17 + i * 3 + 1); };
    struct sent {
        std::vector<uint8_t> bytes;
        uint32_t ddc;  // 99: not a DDC packet
        uint32_t samples;
    };
    std::vector<sent> packets;
    uint32_t next_a = 0, next_b = 0;
    auto add_ddc = [&](uint32_t ddc, uint8_t tag, uint32_t width, uint32_t n, uint32_t& next) {
        std::vector<uint8_t> raw(size_t(n) * width);
        for (uint32_t k = 0; k < n; ++k)
            sample(ddc, width, next + k, raw.data() + size_t(k) * width);
        packets.push_back({ddc_packet(ddc, tag, next, raw.data(), n, width), ddc, n});
        next += n;
    };
    for (uint32_t round = 0; round < 6; ++round) {
        add_ddc(ddc_a, tag_a, 4, 7, next_a);
        add_ddc(ddc_b, tag_b, 6, 6, next_b);
        std::vector<uint8_t> data(snap_bytes / 2);
        for (uint32_t i = 0; i < data.size(); ++i)
            data[i] = snapshot_byte(round / 2, uint32_t((round % 2) * data.size() + i));
        packets.push_back({snapshot_packet(tag_snap, round % 2 == 0, uint16_t(round), data.data(), 60), 99, 0});
        add_ddc(ddc_a, tag_a, 4, 31, next_a);
        packets.push_back({control_packet({{0xCD100009u, round}}), 99, 0});
        add_ddc(ddc_b, tag_b, 6, 2, next_b);
    }
    // The stream goes on behind them, ending in a notification, so that every packet is decided
    // (also one whose damaged length runs 2 KB further).
    for (uint32_t k = 0; k < 9; ++k) {
        add_ddc(ddc_a, tag_a, 4, 31, next_a);
        packets.push_back({control_packet({{0xCD100009u, 100 + k}}), 99, 0});
    }

    struct damage {
        const char* what;
        bool ddc_only;
        std::function<void(std::vector<uint8_t>&, const std::vector<sent>&, size_t)> apply;
    };
    auto counter_add = [](std::vector<uint8_t>& p, uint32_t delta) {
        uint32_t c;
        std::memcpy(&c, p.data() + 4, 4);
        c += delta;
        std::memcpy(p.data() + 4, &c, 4);
    };
    const damage damages[] = {
        {"length one unit longer", false, [](auto& p, auto&, size_t) { p[0] = uint8_t(p[0] + 1); }},
        {"length one unit shorter", false, [](auto& p, auto&, size_t) { p[0] = uint8_t(p[0] - 1); }},
        {"length 255", false, [](auto& p, auto&, size_t) { p[0] = 255; }},
        {"length 0", false, [](auto& p, auto&, size_t) { p[0] = 0; }},
        {"length swallowing the two packets behind", false,
         [](auto& p, auto& all, size_t k) {
             p[0] = uint8_t((all[k].bytes.size() + all[k + 1].bytes.size() + all[k + 2].bytes.size() - 4) / 8);
         }},
        {"sync byte", false, [](auto& p, auto&, size_t) { p[3] = 0x5B; }},
        {"stream byte naming the other DDC", false, [](auto& p, auto&, size_t) { p[2] = p[2] == 16 ? 19 : 16; }},
        {"stream byte naming no stream", false, [](auto& p, auto&, size_t) { p[2] = 5; }},
        {"tag", false, [](auto& p, auto&, size_t) { p[1] ^= 0x40; }},
        {"counter two behind", true, [&](auto& p, auto&, size_t) { counter_add(p, uint32_t(-2)); }},
        {"counter two ahead", true, [&](auto& p, auto&, size_t) { counter_add(p, 2); }},
    };
    // Packets of rounds 1-3: DDC a (short and long), DDC b, a snapshot start, a notification.
    const size_t targets[] = {6, 9, 7, 14, 10};

    for (const damage& d : damages)
        for (size_t k : targets) {
            if (d.ddc_only && packets[k].ddc == 99)
                continue;
            std::vector<uint8_t> stream;
            size_t at_k = 0;
            for (size_t i = 0; i < packets.size(); ++i) {
                std::vector<uint8_t> bytes = packets[i].bytes;
                if (i == k) {
                    at_k = stream.size();
                    d.apply(bytes, packets, k);
                }
                stream.insert(stream.end(), bytes.begin(), bytes.end());
            }
            stream.insert(stream.end(), {1, 0, 0, 0x5A});
            // Reads: whole, byte by byte, 61 bytes, and one that ends where the damaged header says
            // its packet ends.
            const size_t claimed_end = at_k + 4 + 8 * size_t(stream[at_k]);
            for (size_t split : {stream.size(), size_t(1), size_t(61), claimed_end}) {
                SCOPED_TRACE(std::string(d.what) + ", packet " + std::to_string(k) + ", reads of " +
                             std::to_string(split));
                recorder calls;
                vorlik_demux demux;
                demux.set_callback(&calls);
                demux.set_block_wait(0);
                ASSERT_EQ(demux.init(), 0u);
                ASSERT_EQ(demux.add_ddc_stream(ddc_a, 4, tag_a), 0u);
                ASSERT_EQ(demux.add_ddc_stream(ddc_b, 6, tag_b), 0u);
                ASSERT_EQ(demux.add_snapshot_stream(tag_snap), 0u);
                std::deque<test_block> blocks;
                std::map<sample_block*, uint32_t> owner;  // 0, 3: DDC; 15: snapshots
                auto queue = [&](uint32_t which, size_t size, uint32_t count) {
                    for (uint32_t i = 0; i < count; ++i) {
                        blocks.emplace_back(size);
                        test_block& b = blocks.back();
                        owner[b.id()] = which;
                        if (which == 15)
                            ASSERT_EQ(demux.queue_snapshot_block(b.id(), b.bytes.data(), uint32_t(size)), 0u);
                        else
                            ASSERT_EQ(demux.queue_ddc_block(which, b.id(), b.bytes.data(), uint32_t(size)), 0u);
                    }
                };
                queue(ddc_a, 4, next_a);  // one sample per block: the hand-back order is the sample order
                queue(ddc_b, 6, next_b);
                queue(15, snap_bytes, 3);
                std::vector<uint8_t> carry;
                for (size_t at = 0; at < stream.size(); at += split) {
                    carry.insert(carry.end(), stream.begin() + long(at),
                                 stream.begin() + long(std::min(stream.size(), at + split)));
                    const size_t used = demux.parse(carry.data(), carry.size());
                    ASSERT_LE(carry.size() - used, size_t(vorlik_demux::max_tail));
                    carry.erase(carry.begin(), carry.begin() + long(used));
                }
                std::map<uint32_t, std::vector<uint32_t>> seen;  // DDC -> sample numbers in order
                for (const auto& [id, value] : calls.done) {
                    // Nothing is flushed here: every block that came back was filled.
                    const std::vector<uint8_t>& bytes = reinterpret_cast<test_block*>(id)->bytes;
                    const uint32_t ddc = owner[id];
                    if (ddc == 15) {
                        bool whole_snapshot = false;
                        for (uint32_t j = 0; j < 3; ++j) {
                            bool same = true;
                            for (uint32_t i = 0; i < snap_bytes; ++i)
                                same = same && bytes[i] == snapshot_byte(j, i);
                            whole_snapshot = whole_snapshot || same;
                        }
                        EXPECT_TRUE(whole_snapshot) << "a snapshot block holds foreign bytes";
                        EXPECT_GE(value, 0);
                        continue;
                    }
                    const uint32_t width = ddc == ddc_a ? 4 : 6;
                    uint8_t expect[6];
                    const uint32_t n = uint32_t(bytes[1] | bytes[2] << 8);
                    sample(ddc, width, n, expect);
                    ASSERT_EQ(0, std::memcmp(bytes.data(), expect, width)) << "foreign bytes in DDC " << ddc;
                    if (!seen[ddc].empty()) {
                        ASSERT_GT(n, seen[ddc].back()) << "DDC " << ddc << " out of order";
                    }
                    seen[ddc].push_back(n);
                }
                // Only the damaged packet and the one in front of it may be missing.
                uint64_t missing_bytes = 0;
                for (uint32_t ddc : {ddc_a, ddc_b}) {
                    const uint32_t width = ddc == ddc_a ? 4 : 6, total = ddc == ddc_a ? next_a : next_b;
                    uint32_t spared = 0;
                    for (size_t i : {k - 1, k})
                        if (packets[i].ddc == ddc)
                            spared += packets[i].samples;
                    EXPECT_GE(seen[ddc].size() + spared, total) << "DDC " << ddc;
                    missing_bytes += uint64_t(total - seen[ddc].size()) * width;
                }
                // A damaged counter that is taken shows a gap of its damage where there is none.
                const uint64_t counter_lie = d.ddc_only ? 2 * (packets[k].ddc == ddc_a ? 4 : 6) : 0;
                bool exact = false;
                for (uint64_t lie : {uint64_t(0), counter_lie})
                    for (uint64_t cut_short : {0u, snap_bytes / 2, snap_bytes})
                        exact = exact || calls.lost == missing_bytes + lie + cut_short;
                EXPECT_TRUE(exact) << calls.lost << " bytes reported lost, " << missing_bytes << " of them DDC samples";
                // Notifications that arrive are the ones sent, in order.
                for (size_t i = 0; i < calls.notes.size(); ++i) {
                    EXPECT_EQ(calls.notes[i].first, 9);
                    if (i > 0) {
                        EXPECT_GT(calls.notes[i].second, calls.notes[i - 1].second);
                    }
                }
            }
        }
}

// A damaged length byte whose end lands on bytes that carry the sync byte: sample data must not
// confirm it, whatever stream the bytes there seem to name. One stream of 16- or 24-bit samples
// in packets of 77 units (153 or 102 samples); packet 3's length is damaged. The samples that
// arrive are whole packets of the stream, in order, all but packet 3, and exactly its samples
// are reported lost.
TEST(DemuxDamage, LengthDamageEndingOnPlantedSyncBytesIsNotConfirmedBySampleData)
{
    constexpr uint8_t tag = 0x2C;
    constexpr uint32_t ddc = 2, packets = 12, damaged = 3;
    struct fake {
        const char* what;
        uint8_t bytes[3];  // length, tag, stream in front of the planted 0x5A
    };
    const fake fakes[] = {
        {"a one-unit register reply", {1, 1, 0}},
        {"the stream itself with its tag", {77, tag, 16 + ddc}},
        {"a DDC that is not read", {20, tag, 16 + 4}},
        {"snapshots nobody reads", {255, 0, 15}},
        {"a stream the receiver never sends", {2, 0, 5}},
    };
    const uint8_t lengths[] = {109, 78, 79, 76, 70, 255};
    for (uint32_t width : {4u, 6u}) {
        const uint32_t n = (8 * 77 - 4) / width;
        // Sample k: {0xD0, k, k >> 8, ...} with its last byte 0xA5.
        std::vector<uint8_t> stream;
        std::vector<size_t> starts;
        for (uint32_t j = 0; j < packets; ++j) {
            std::vector<uint8_t> raw(size_t(n) * width, 0x3C);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t k = j * n + i;
                raw[size_t(i) * width] = 0xD0;
                raw[size_t(i) * width + 1] = uint8_t(k);
                raw[size_t(i) * width + 2] = uint8_t(k >> 8);
                raw[size_t(i) * width + width - 1] = 0xA5;
            }
            starts.push_back(stream.size());
            const std::vector<uint8_t> p = ddc_packet(ddc, tag, j * n, raw.data(), n, width);
            ASSERT_EQ(p.size(), 620u);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        for (uint8_t length : lengths)
            for (const fake& f : fakes) {
                std::vector<uint8_t> bytes = stream;
                const size_t at = starts[damaged], end = at + 4 + 8 * size_t(length);
                bytes[at] = length;
                // The planted bytes replace sample bytes (never a header or a counter).
                std::memcpy(&bytes[end], f.bytes, 3);
                bytes[end + 3] = 0x5A;
                for (size_t s : starts)
                    ASSERT_TRUE(end + 4 <= s || end >= s + 8) << "planted over a header";
                // The samples as sent, after planting: what a block may hold.
                std::vector<std::vector<uint8_t>> sent(size_t(packets) * n);
                for (uint32_t j = 0; j < packets; ++j)
                    for (uint32_t i = 0; i < n; ++i) {
                        const uint8_t* first = &bytes[starts[j] + 8 + size_t(i) * width];
                        sent[size_t(j) * n + i].assign(first, first + width);
                    }
                for (size_t split : {bytes.size(), size_t(61), end, end + 2}) {
                    SCOPED_TRACE(std::to_string(width * 4) + "-bit samples, length " + std::to_string(length) + ", " +
                                 f.what + ", reads of " + std::to_string(split));
                    recorder calls;
                    vorlik_demux demux;
                    demux.set_callback(&calls);
                    demux.set_block_wait(0);
                    ASSERT_EQ(demux.init(), 0u);
                    ASSERT_EQ(demux.add_ddc_stream(ddc, width, tag), 0u);
                    std::deque<test_block> blocks;
                    for (size_t i = 0; i < sent.size(); ++i) {
                        blocks.emplace_back(width);
                        ASSERT_EQ(demux.queue_ddc_block(ddc, blocks.back().id(), blocks.back().bytes.data(), width), 0u);
                    }
                    // Reads of `split` bytes, the last one short.
                    std::vector<uint8_t> carry;
                    for (size_t from = 0; from < bytes.size(); from += split) {
                        const size_t to = std::min(bytes.size(), from + split);
                        carry.insert(carry.end(), bytes.begin() + long(from), bytes.begin() + long(to));
                        const size_t used = demux.parse(carry.data(), carry.size(), to == bytes.size());
                        ASSERT_LE(carry.size() - used, size_t(vorlik_demux::max_tail));
                        carry.erase(carry.begin(), carry.begin() + long(used));
                    }
                    // Match what arrived against the packets as sent, whole packets in order.
                    std::vector<uint32_t> missing;
                    size_t got = 0;
                    for (uint32_t j = 0; j < packets; ++j) {
                        bool whole = got + n <= calls.done.size();
                        for (uint32_t i = 0; whole && i < n; ++i)
                            whole = reinterpret_cast<test_block*>(calls.done[got + i].first)->bytes ==
                                    sent[size_t(j) * n + i];
                        if (whole)
                            got += n;
                        else
                            missing.push_back(j);
                    }
                    EXPECT_EQ(got, calls.done.size()) << "foreign or reordered bytes in the stream";
                    EXPECT_EQ(missing, std::vector<uint32_t>{damaged});
                    EXPECT_EQ(calls.lost, uint64_t(n) * width) << "each lost sample reported once";
                }
            }
    }
}

// The last packet of a read goes out with it when it ends a snapshot, or when nothing follows for
// now; a DDC packet at the end of a full read waits for the header behind it.
TEST_F(DemuxTest, LastPacketOfAReadGoesOutWhenItEndsASnapshotOrTheEndpointPaused)
{
    ASSERT_EQ(demux.add_snapshot_stream(4), 0u);
    ASSERT_EQ(demux.add_ddc_stream(1, 4, 9), 0u);
    constexpr uint32_t n = 996;
    test_block block(2 * n), next(2 * n);
    ASSERT_EQ(demux.queue_snapshot_block(block.id(), block.bytes.data(), 2 * n), 0u);
    ASSERT_EQ(demux.queue_snapshot_block(next.id(), next.bytes.data(), 2 * n), 0u);
    std::vector<uint8_t> data(n, 0x61);
    // A whole snapshot fills a read exactly: delivered with it, not when the next one comes.
    const std::vector<uint8_t> snapshot = cat(
        {snapshot_packet(4, true, 0x0102, data.data(), n), snapshot_packet(4, false, 0, data.data(), n)});
    EXPECT_EQ(demux.parse(snapshot.data(), snapshot.size(), false), snapshot.size());
    ASSERT_EQ(calls.done.size(), 1u);
    EXPECT_EQ(calls.done[0], std::make_pair(block.id(), int32_t(0x0102)));
    // Its first packet alone waits, as does a DDC packet that ends a full read.
    const std::vector<uint8_t> start = snapshot_packet(4, true, 0x0103, data.data(), n);
    EXPECT_EQ(demux.parse(start.data(), start.size(), false), 0u);
    const std::vector<uint8_t> samples(12, 0x33);
    const std::vector<uint8_t> ddc = ddc_packet(1, 9, 0, samples.data(), 3, 4);
    EXPECT_EQ(demux.parse(ddc.data(), ddc.size(), false), 0u);
    // A read that came back short: its last packet goes out.
    EXPECT_EQ(demux.parse(start.data(), start.size(), true), start.size());
    test_block ddc_block(12);
    ASSERT_EQ(demux.queue_ddc_block(1, ddc_block.id(), ddc_block.bytes.data(), 12), 0u);
    EXPECT_EQ(demux.parse(ddc.data(), ddc.size(), true), ddc.size());
    ASSERT_EQ(calls.done.size(), 2u);
    EXPECT_EQ(calls.done[1].first, ddc_block.id());
    EXPECT_EQ(calls.lost, 0u);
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
    EXPECT_EQ(calls.loss_reports, std::vector<uint64_t>{n});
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

// A read fails while a snapshot packet is coming in. The snapshot in progress is cut short
// there, its missing bytes reported, and nothing after the gap is joined to it: here the gap also
// took the next snapshot's start, whose continuations would otherwise complete the first block
// with foreign bytes; they show that snapshot lost whole. A snapshot whose start packet is cut
// off is lost whole, once.
TEST_F(DemuxTest, SnapshotPacketCutOffByAFailedReadIsCountedAndNothingIsJoinedAcrossTheGap)
{
    ASSERT_EQ(demux.add_snapshot_stream(4), 0u);
    constexpr uint32_t n = 60;  // data bytes per packet; a snapshot is three packets
    test_block block(3 * n), next(3 * n);
    ASSERT_EQ(demux.queue_snapshot_block(block.id(), block.bytes.data(), 3 * n), 0u);
    ASSERT_EQ(demux.queue_snapshot_block(next.id(), next.bytes.data(), 3 * n), 0u);
    auto data = [](uint8_t snapshot, uint32_t part) {
        std::vector<uint8_t> bytes(n);
        for (uint32_t i = 0; i < n; ++i)
            bytes[i] = uint8_t(0x80 | (snapshot * 16 + part * 5 + i));
        return bytes;
    };
    auto part = [&](uint8_t snapshot, uint32_t i) {
        const std::vector<uint8_t> d = data(snapshot, i);
        return snapshot_packet(4, i == 0, snapshot, d.data(), n);
    };
    // Snapshot 1's first packet and 20 bytes of its second end the last good read.
    const std::vector<uint8_t> second = part(1, 1);
    std::vector<uint8_t> tail = cat({part(1, 0), std::vector<uint8_t>(second.begin(), second.begin() + 20)});
    const size_t used = demux.parse(tail.data(), tail.size());
    EXPECT_EQ(used, tail.size() - 20);
    demux.parse_before_gap(tail.data() + used, tail.size() - used);
    EXPECT_EQ(calls.loss_reports, std::vector<uint64_t>{2 * n});
    // The gap took the rest of it and snapshot 2's start; then snapshot 2's continuations, more
    // than snapshot 1 still missed, and snapshot 3 whole.
    feed(cat({part(2, 1), part(2, 2), part(3, 0), part(3, 1), part(3, 2)}));
    ASSERT_EQ(calls.done.size(), 1u);
    EXPECT_EQ(calls.done[0], std::make_pair(block.id(), int32_t(3)));
    EXPECT_EQ(block.bytes, cat({data(3, 0), data(3, 1), data(3, 2)}));
    EXPECT_EQ(calls.loss_reports, (std::vector<uint64_t>{2 * n, 3 * n}));
    // Snapshot 4's start is cut off: the snapshot is lost whole, its continuations ignored.
    const std::vector<uint8_t> start = part(4, 0);
    demux.parse_before_gap(start.data(), 30);
    EXPECT_EQ(calls.loss_reports, (std::vector<uint64_t>{2 * n, 3 * n, 3 * n}));
    feed(cat({part(4, 1), part(4, 2)}));
    EXPECT_EQ(calls.loss_reports, (std::vector<uint64_t>{2 * n, 3 * n, 3 * n}));
    EXPECT_EQ(calls.done.size(), 1u);
    EXPECT_EQ(next.bytes, std::vector<uint8_t>(3 * n, 0xEE));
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
    // Before init there are no DDC streams at all: an index outside the table, not a missing stream.
    vorlik_demux fresh;
    EXPECT_EQ(fresh.queue_ddc_block(0, a.id(), a.bytes.data(), 16), vorlik_demux::error_gen_failure);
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
    EXPECT_EQ(demux.queue_ddc_block(0, a.id(), a.bytes.data(), 16), vorlik_demux::error_gen_failure);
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
