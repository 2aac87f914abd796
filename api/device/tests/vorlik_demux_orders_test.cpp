// Stream demultiplexer against every packet order a receiver produces. A receiver interleaves
// its streams as they fall due: one run of packets per stream, or one by one over 4, 5 or 6
// streams, with snapshot and register packets among them. Against each order, the events a
// receiver produces in normal work: a gap in every stream (a FIFO overflow), first counters that
// are not 0, a stream stopped with packets in flight, a restart with a new tag, a snapshot joined
// in its middle, a length damaged at the end of a short read, and a read that fails while a
// header is coming in. Fed the reader's way (16 KB reads, the tail in front of the next one, a
// register notification at the end). Every stream must receive its own samples, in order, all
// but those the event takes, and the loss reported must be exactly what the counters (and a
// snapshot cut short) say was lost. Sample and snapshot bytes are random (sync bytes and zeros
// among them), so finding the boundaries again goes through payload that looks like headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/tests/demux_packets.h"
#include "device/vorlik_demux.h"

namespace {

constexpr uint32_t kSamples = 61;                     // per DDC packet: 31 units, 252 bytes
constexpr uint32_t kUnits = (4 + 4 * kSamples) / 8;   // 31
constexpr uint32_t kPacket = 4 + 8 * kUnits;          // 252
constexpr uint32_t kSnapBytes = 60;                   // per snapshot packet: 68 bytes
constexpr uint32_t kSnapParts = 4;                    // a snapshot: 240 bytes
constexpr uint8_t kSnapTag = 0x33;
constexpr size_t kRead = 16384;

// Random bytes that stand for one sample or snapshot byte position: every byte value occurs.
uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    return x ^ x >> 16;
}

// Sample k of DDC d in run r (a restart begins run 1).
void sample_bytes(uint32_t d, uint32_t run, uint32_t k, uint8_t* out)
{
    const uint32_t v = mix(k * 16 + run * 8 + d);
    std::memcpy(out, &v, 4);
}

uint8_t snapshot_byte(uint32_t snapshot, uint32_t i) { return uint8_t(mix(0x10000000u + snapshot * 4096 + i) >> 8); }
uint8_t tag_of(uint32_t ddc, uint32_t run) { return uint8_t(0x40 + 16 * run + ddc); }

// Packets of no stream of ours that a receiver may send too: every stream number is a packet, and
// a register packet's pairs end at the first one that is not a reply or notification.
enum class other_kind { none, stream5, stream22, kind8_pair, zero_pair };

struct order_case {
    const char* name;
    uint32_t streams;
    uint32_t run_length;  // packets of one stream in a row
    bool extras;          // snapshot and register packets among them
    uint32_t cycles;      // of every stream's run
    uint32_t event_cycle; // where the event happens
    uint32_t snapshot_run = 1;  // snapshot packets in a row (8: two snapshots back to back)
    other_kind others = other_kind::none;  // behind every tenth DDC packet and every snapshot packet
    uint32_t snapshot_pad = 0;  // the last packet of a snapshot carries this much less, padded
};

const order_case kOrders[] = {
    {"one run per stream", 6, 8, false, 10, 3},
    {"one run per stream, snapshots and replies among them", 6, 8, true, 10, 3},
    {"one by one over 4 streams", 4, 1, false, 40, 12},
    {"one by one over 5 streams", 5, 1, false, 40, 12},
    {"one by one over 6 streams", 6, 1, false, 40, 12},
    {"one by one over 6 streams, snapshots and replies among them", 6, 1, true, 40, 12},
    {"one by one over 6 streams, snapshots back to back", 6, 1, true, 10, 3, 8},
    {"one run per stream, snapshots back to back", 6, 8, true, 6, 2, 8},
    {"one by one over 6 streams, snapshots, stream 5 packets", 6, 1, true, 40, 12, 1, other_kind::stream5},
    {"one run per stream, snapshots, stream 22 packets", 6, 8, true, 10, 3, 1, other_kind::stream22},
    {"one by one over 5 streams, snapshots back to back, stream 5 packets", 5, 1, true, 10, 3, 8,
     other_kind::stream5},
    {"one by one over 6 streams, snapshots, register packets with a kind 8 pair", 6, 1, true, 40, 12, 1,
     other_kind::kind8_pair},
    {"one run per stream, snapshots back to back, register packets with a zero pair", 6, 8, true, 6, 2, 8,
     other_kind::zero_pair},
    // The receiver's own packing: a snapshot's last packet padded to whole 8-byte units.
    {"one by one over 6 streams, snapshots with a padded last packet", 6, 1, true, 40, 12, 1, other_kind::none, 4},
    {"one run per stream, snapshots back to back with a padded last packet", 6, 8, true, 6, 2, 8, other_kind::none,
     4},
    // The low-rate endpoint: snapshots back to back and register packets, no DDC stream.
    {"snapshots back to back and register packets", 0, 1, true, 6, 2, 8},
    {"snapshots back to back with a padded last packet and register packets", 0, 1, true, 6, 2, 8, other_kind::none,
     4},
};

enum class event_kind {
    none,
    gap,
    first_counters,
    stop,
    restart,
    join_snapshot,
    damage_short_read,
    failed_read,
    snapshot_failed_read,
    snapshot_start_lost,
    samples_like_headers,
    samples_like_snapshot_start,
    planted_chain,
    snapshot_gap,
    join_then_failed_read,
};

// Headers planted in a DDC packet's samples, a chain whose last header ends the packet.
enum planted_kind { plant_start, plant_continuation, plant_notification, plant_reply, plant_stream5, plant_ddc, plants };

struct event_case {
    event_kind kind;
    uint32_t n;  // packets in flight; header bytes in before the failed read
    std::string name() const
    {
        switch (kind) {
        case event_kind::none: return "nothing";
        case event_kind::gap: return "three packets of every stream missing";
        case event_kind::first_counters: return "first counters not 0";
        case event_kind::stop: return "a stream stopped with " + std::to_string(n) + " packets in flight";
        case event_kind::restart: return "a restart with a new tag";
        case event_kind::join_snapshot: return "a snapshot joined in its middle";
        case event_kind::damage_short_read: return "a length damage ending a short read";
        case event_kind::failed_read: return "a failed read after " + std::to_string(n) + " bytes of a header";
        case event_kind::snapshot_failed_read:
            return "a failed read from " + std::to_string(n) + " bytes into a snapshot's last packet into the next one";
        case event_kind::snapshot_start_lost:
            return "a failed read taking " + std::to_string(n) + " bytes of a snapshot's start";
        case event_kind::samples_like_headers: return "samples that read as two chained headers";
        case event_kind::samples_like_snapshot_start:
            return "samples that read as a snapshot's start and a header, the stream's next packet behind";
        case event_kind::planted_chain: {
            static const char* const what[plants] = {"a snapshot's start with the running tag",
                                                     "a snapshot's continuation with the running tag",
                                                     "a register notification", "a register reply",
                                                     "a stream 5 header", "a DDC header with its tag and a wrong counter"};
            return std::string("samples that read as ") + what[n] + " and a header ending the packet";
        }
        case event_kind::snapshot_gap:
            return "a failed read of " + std::to_string(n) + " bytes from inside a snapshot";
        case event_kind::join_then_failed_read: return "a snapshot joined in its middle, then a failed read";
        }
        return "";
    }
};

// One packet of the order, as the receiver makes it.
enum class packet_kind { ddc, snapshot, control, other };

struct slot {
    slot(packet_kind k, uint32_t d, uint32_t c) : what(k), ddc(d), cycle(c) {}
    packet_kind what;
    uint32_t ddc;
    uint32_t cycle;
    // Filled in when the packet is made:
    uint32_t run = 0, first = 0, counter = 0;  // DDC
    uint32_t snapshot = 0, part = 0;           // snapshot
    uint32_t value = 0;                        // control
    bool made = true;    // false: never sent (a stream stopped)
    bool dropped = false;  // made but lost before it reached the endpoint (a gap)
    size_t at = 0;       // byte position in the stream
    std::vector<uint8_t> bytes;
};

std::vector<slot> make_order(const order_case& o)
{
    std::vector<slot> slots;
    uint32_t ddc_packets = 0;
    auto other = [&](uint32_t c) {
        if (o.others != other_kind::none)
            slots.push_back({packet_kind::other, 0, c});
    };
    if (o.streams == 0) {
        for (uint32_t c = 0; c < o.cycles; ++c) {
            for (uint32_t i = 0; i < o.snapshot_run; ++i)
                slots.push_back({packet_kind::snapshot, 0, c});
            if (c % 2 == 1)
                slots.push_back({packet_kind::control, 0, c});
        }
        return slots;
    }
    for (uint32_t c = 0; c < o.cycles; ++c)
        for (uint32_t d = 0; d < o.streams; ++d) {
            for (uint32_t i = 0; i < o.run_length; ++i) {
                slots.push_back({packet_kind::ddc, d, c});
                if (++ddc_packets % 10 == 0)
                    other(c);
            }
            if (o.extras && d == 1)
                for (uint32_t i = 0; i < o.snapshot_run; ++i) {
                    slots.push_back({packet_kind::snapshot, 0, c});
                    other(c);
                }
            if (o.extras && d == 3 && c % 2 == 1)
                slots.push_back({packet_kind::control, 0, c});
        }
    return slots;
}

// A packet of no stream of ours; a register packet notifies `value` with its first pair only.
std::vector<uint8_t> other_packet(other_kind kind, uint32_t value, uint32_t seed)
{
    switch (kind) {
    case other_kind::kind8_pair:
        return demux_packets::control_packet({{0xCD100009u, value}, {0xCD800009u, 1}, {0xCD100009u, 2}});
    case other_kind::zero_pair: return demux_packets::control_packet({{0xCD100009u, value}, {0, 0}});
    default: {
        std::vector<uint8_t> payload(8 * (1 + seed % 20));
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(mix(seed * 256 + uint32_t(i)));
        return demux_packets::packet(uint8_t(payload.size() / 8), uint8_t(seed), kind == other_kind::stream5 ? 5 : 22,
                                     payload);
    }
    }
}

struct callbacks : vorlik_demux_callback {
    struct done {
        sample_block* block;
        bool filled;
        int32_t value;
    };
    std::vector<done> blocks;
    std::vector<uint32_t> notes;
    uint32_t replies = 0;
    uint64_t lost = 0;
    void on_notify(uint16_t, uint32_t value) override { notes.push_back(value); }
    void on_unmatched_reply(uint16_t, uint32_t) override { ++replies; }
    void on_data_lost(uint64_t bytes) override { lost += bytes; }
    void on_block_done(sample_block* block, bool filled, int32_t value) override { blocks.push_back({block, filled, value}); }
};

struct block {
    std::vector<uint8_t> bytes;
    uint32_t owner;  // DDC index, or 15 for snapshots
};

// What a reader does when its read fails: the held tail is all the demultiplexer will see of
// the stream before the gap.
void read_failed(vorlik_demux& demux, std::vector<uint8_t>& carry)
{
    demux.parse_before_gap(carry.data(), carry.size());
    carry.clear();
}

void run_case(const order_case& o, const event_case& e)
{
    std::vector<slot> slots = make_order(o);
    if (o.streams == 0 && (e.kind == event_kind::damage_short_read || e.kind == event_kind::failed_read ||
                           e.kind == event_kind::stop || e.kind == event_kind::restart))
        return;  // events of DDC streams
    if (!o.extras && (e.kind == event_kind::planted_chain || e.kind == event_kind::snapshot_gap ||
                      e.kind == event_kind::join_then_failed_read))
        return;
    const uint32_t snapshot_size = kSnapParts * kSnapBytes - o.snapshot_pad;
    auto part_bytes = [&](uint32_t part) { return part == kSnapParts - 1 ? kSnapBytes - o.snapshot_pad : kSnapBytes; };
    const uint32_t stopped = 2;  // the DDC that stops or restarts
    // The first slot of the event cycle: where a cut, a stop or a gap begins.
    size_t event_at = 0;
    while (slots[event_at].cycle < o.event_cycle)
        ++event_at;

    // ---- the packets ------------------------------------------------------------------------
    uint32_t next_k[6][2] = {}, next_snapshot_part = 0, snapshot_number = 0, value = 0;
    uint32_t counter_base[6] = {};
    if (e.kind == event_kind::first_counters)
        for (uint32_t d = 0; d < 6; ++d)
            counter_base[d] = 100 + 37 * d;
    uint32_t in_flight = 0, gap_left[6] = {};
    if (e.kind == event_kind::gap)
        for (uint32_t d = 0; d < 6; ++d)
            gap_left[d] = 3;
    if (e.kind == event_kind::samples_like_snapshot_start && o.run_length == 1)
        return;  // the stream's next packet is never right behind
    bool planted = false, snapshot_open = false;
    for (size_t i = 0; i < slots.size(); ++i) {
        slot& s = slots[i];
        const bool after = i >= event_at;
        if (s.what == packet_kind::snapshot)
            snapshot_open = next_snapshot_part != kSnapParts - 1;
        if (s.what == packet_kind::other) {
            s.value = value++;
            s.bytes = other_packet(o.others, s.value, uint32_t(i));
        } else if (s.what == packet_kind::ddc) {
            if (after && s.ddc == stopped && e.kind == event_kind::stop && in_flight++ >= e.n) {
                s.made = false;
                continue;
            }
            if (after && s.ddc == stopped && e.kind == event_kind::restart && in_flight++ >= 3)
                s.run = 1;
            s.first = next_k[s.ddc][s.run];
            next_k[s.ddc][s.run] += kSamples;
            s.counter = (s.run == 0 ? counter_base[s.ddc] : 0) + s.first;
            std::vector<uint8_t> raw(4 * kSamples);
            for (uint32_t k = 0; k < kSamples; ++k)
                sample_bytes(s.ddc, s.run, s.first + k, &raw[4 * k]);
            if (after && e.kind == event_kind::samples_like_headers && !planted) {
                // Samples 1 and 22 read as headers of two running DDC streams, the second ending
                // where the packet ends, as a length damaged over two packets would look.
                const uint8_t a[4] = {10, tag_of(0, 0), 16, 0x5A}, b[4] = {19, tag_of(1, 0), 17, 0x5A};
                std::memcpy(&raw[4 * 1], a, 4);
                std::memcpy(&raw[4 * 22], b, 4);
                planted = true;
            }
            if (after && e.kind == event_kind::samples_like_snapshot_start && !planted && s.ddc == 0 &&
                i + 1 < slots.size() && slots[i + 1].what == packet_kind::ddc && slots[i + 1].ddc == 0) {
                // As above, the first header a snapshot's start of the running snapshot stream:
                // only the stream's next packet, right behind, shows the packet whole.
                const uint8_t a[4] = {10, kSnapTag, 15, 0x5A}, flags[4] = {1, 0, 0, 0}, b[4] = {19, 0, 17, 0x5A};
                std::memcpy(&raw[4 * 1], a, 4);
                std::memcpy(&raw[4 * 2], flags, 4);
                std::memcpy(&raw[4 * 22], b, 4);
                planted = true;
            }
            if (after && e.kind == event_kind::planted_chain && !planted && (snapshot_open || o.snapshot_run > 1)) {
                // A chain of two headers in the samples, the second ending where the packet ends;
                // with a snapshot in progress where the order allows it.
                const uint8_t end[4] = {19, tag_of(1, 0), 17, 0x5A};
                if (e.n == plant_notification || e.n == plant_reply) {
                    const uint8_t a[4] = {1, 0, 0, 0x5A}, b[4] = {28, tag_of(1, 0), 17, 0x5A};
                    const uint32_t pair[2] = {e.n == plant_reply ? 0xCD400004u : 0xCD100009u, 0x4242};
                    std::memcpy(&raw[4 * 1], a, 4);
                    std::memcpy(&raw[4 * 2], pair, 8);
                    std::memcpy(&raw[4 * 4], b, 4);
                } else {
                    uint8_t a[4] = {10, kSnapTag, 15, 0x5A};
                    if (e.n == plant_stream5)
                        a[1] = 0x77, a[2] = 5;
                    if (e.n == plant_ddc)
                        a[1] = tag_of(3, 0), a[2] = 19;  // its counter: random sample bytes
                    std::memcpy(&raw[4 * 1], a, 4);
                    if (e.n == plant_start || e.n == plant_continuation) {
                        const uint8_t flags[4] = {uint8_t(e.n == plant_start ? 1 : 0), 0, 0x34, 0x12};
                        std::memcpy(&raw[4 * 2], flags, 4);
                    }
                    std::memcpy(&raw[4 * 22], end, 4);
                }
                planted = true;
            }
            s.bytes = demux_packets::ddc_packet(s.ddc, tag_of(s.ddc, s.run), s.counter, raw.data(), kSamples, 4);
            if (after && gap_left[s.ddc] > 0) {
                --gap_left[s.ddc];
                s.dropped = true;
            }
        } else if (s.what == packet_kind::snapshot) {
            s.snapshot = snapshot_number;
            s.part = next_snapshot_part;
            if (++next_snapshot_part == kSnapParts) {
                next_snapshot_part = 0;
                ++snapshot_number;
            }
            std::vector<uint8_t> data(kSnapBytes);  // the last packet's padding: zeros
            for (uint32_t b = 0; b < part_bytes(s.part); ++b)
                data[b] = snapshot_byte(s.snapshot, s.part * kSnapBytes + b);
            s.bytes = demux_packets::snapshot_packet(kSnapTag, s.part == 0, uint16_t(0x100 + s.snapshot), data.data(),
                                                     kSnapBytes);
        } else {
            s.value = value++;
            s.bytes = demux_packets::control_packet({{0xCD100009u, s.value}});
        }
    }
    // A register notification ends the stream, so that every packet before it is decided.
    slots.push_back({packet_kind::control, 0, o.cycles});
    slots.back().value = 0xFFFF;
    slots.back().bytes = demux_packets::control_packet({{0xCD100009u, 0xFFFF}});

    // ---- the event's place in the stream ------------------------------------------------------
    auto next_sent = [&](size_t i) {
        do
            ++i;
        while (i < slots.size() && (!slots[i].made || slots[i].dropped));
        return i;
    };
    size_t damaged = 0, failed = 0, joined = 0;
    if (e.kind == event_kind::damage_short_read || e.kind == event_kind::failed_read) {
        // A DDC packet with two DDC packets behind it; before a failed read, one that follows a
        // snapshot's start where the order has snapshots (held back with the header, it was lost).
        size_t i = event_at;
        for (;; ++i) {
            ASSERT_LT(i + 2, slots.size());
            const size_t a = next_sent(i), b = next_sent(a);
            if (slots[i].what != packet_kind::ddc || slots[a].what != packet_kind::ddc || slots[b].what != packet_kind::ddc)
                continue;
            size_t in_front = i - 1;
            while (in_front > 0 && slots[in_front].what == packet_kind::other)
                --in_front;
            if (e.kind == event_kind::failed_read && o.extras &&
                !(slots[in_front].what == packet_kind::snapshot && (o.snapshot_run > 1 || slots[in_front].part == 0)))
                continue;
            break;
        }
        (e.kind == event_kind::damage_short_read ? damaged : failed) = i;
    }
    // A failed read among the snapshots: from inside the header of a snapshot's last packet into
    // the next snapshot (its start is lost, its last two packets come); or from a snapshot's start
    // into the first bytes of it.
    size_t snapshot_gap_from = 0, snapshot_gap_to = 0;
    if (e.kind == event_kind::snapshot_failed_read || e.kind == event_kind::snapshot_start_lost) {
        if (!o.extras)
            return;
        size_t i = event_at;
        const uint32_t part = e.kind == event_kind::snapshot_failed_read ? kSnapParts - 1 : 0;
        while (!(slots[i].what == packet_kind::snapshot && slots[i].part == part))
            ++i;
        snapshot_gap_from = i;
        if (e.kind == event_kind::snapshot_failed_read) {
            do
                ++i;
            while (!(slots[i].what == packet_kind::snapshot && slots[i].part == 1));
            snapshot_gap_to = i;
        }
    }
    if (e.kind == event_kind::snapshot_gap) {
        // From inside a snapshot's packet (which one and how far in changes with the length).
        size_t i = event_at;
        while (!(slots[i].what == packet_kind::snapshot && slots[i].part == e.n % kSnapParts))
            ++i;
        snapshot_gap_from = i;
    }
    if (e.kind == event_kind::join_snapshot || e.kind == event_kind::join_then_failed_read) {
        if (!o.extras)
            return;
        // The stream is added behind the snapshot's second packet; before a failed read, behind
        // its first, so that a continuation reaches it before the gap.
        const uint32_t part = e.kind == event_kind::join_snapshot ? 1 : 0;
        joined = event_at;
        while (!(slots[joined].what == packet_kind::snapshot && slots[joined].part == part))
            ++joined;
        ++joined;
    }

    std::vector<uint8_t> stream;
    for (slot& s : slots) {
        if (!s.made || s.dropped)
            continue;
        s.at = stream.size();
        stream.insert(stream.end(), s.bytes.begin(), s.bytes.end());
    }
    if (damaged) {
        // The length grows from 31 to 94 units: the packet swallows the two behind it, which end
        // a short read.
        stream[slots[damaged].at] = uint8_t((3 * kPacket - 4) / 8);
    }

    // Reads: 16 KB each; a short read ends where the event acts (a stop, a restart, a join, the
    // damaged packets' end); a failed read takes the bytes from `fail_from` to `fail_to`.
    struct cut {
        size_t at;
        std::function<void()> action;
    };
    std::vector<cut> cuts;
    size_t fail_from = 0, fail_to = 0;

    callbacks calls;
    vorlik_demux demux;
    demux.set_callback(&calls);
    demux.set_block_wait(0);
    ASSERT_EQ(demux.init(), 0u);
    std::deque<block> blocks;
    auto queue_ddc = [&](uint32_t d, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back({std::vector<uint8_t>(4 * kSamples, 0xEE), d});
            ASSERT_EQ(demux.queue_ddc_block(d, reinterpret_cast<sample_block*>(&blocks.back()), blocks.back().bytes.data(),
                                            4 * kSamples),
                      0u);
        }
    };
    auto queue_snapshots = [&] {
        for (uint32_t i = 0; i < snapshot_number + 2; ++i) {
            blocks.push_back({std::vector<uint8_t>(snapshot_size, 0xEE), 15});
            ASSERT_EQ(demux.queue_snapshot_block(reinterpret_cast<sample_block*>(&blocks.back()),
                                                 blocks.back().bytes.data(), snapshot_size),
                      0u);
        }
    };
    for (uint32_t d = 0; d < o.streams; ++d) {
        ASSERT_EQ(demux.add_ddc_stream(d, 4, tag_of(d, 0)), 0u);
        ASSERT_NO_FATAL_FAILURE(queue_ddc(d, next_k[d][0] / kSamples + 2));
    }
    if (!joined) {
        ASSERT_EQ(demux.add_snapshot_stream(kSnapTag), 0u);
        ASSERT_NO_FATAL_FAILURE(queue_snapshots());
    }

    // Which packets each stream takes: those that reach the demultiplexer while the stream
    // exists with the packet's tag.
    size_t stream_to[6], run_of[6] = {};
    for (size_t& t : stream_to)
        t = SIZE_MAX;
    size_t snapshots_from = 0;
    size_t restart_at = SIZE_MAX;
    if (e.kind == event_kind::stop || e.kind == event_kind::restart) {
        const size_t at = slots[event_at].at;
        stream_to[stopped] = at;
        cuts.push_back({at, [&, at] {
                            demux.remove_ddc_stream(stopped);
                            if (e.kind == event_kind::restart) {
                                ASSERT_EQ(demux.add_ddc_stream(stopped, 4, tag_of(stopped, 1)), 0u);
                                queue_ddc(stopped, next_k[stopped][1] / kSamples + 2);
                            }
                        }});
        if (e.kind == event_kind::restart)
            restart_at = at;
    }
    if (joined) {
        snapshots_from = slots[joined].at;
        cuts.push_back({snapshots_from, [&] {
                            ASSERT_EQ(demux.add_snapshot_stream(kSnapTag), 0u);
                            queue_snapshots();
                        }});
    }
    if (damaged) {
        const slot& last = slots[next_sent(next_sent(damaged))];
        cuts.push_back({last.at + last.bytes.size(), nullptr});
    }
    if (failed) {
        fail_from = slots[failed].at + e.n;
        fail_to = slots[next_sent(failed)].at + 100;  // the read after it begins inside a packet
    }
    if (e.kind == event_kind::snapshot_failed_read) {
        fail_from = slots[snapshot_gap_from].at + e.n;
        fail_to = slots[snapshot_gap_to].at + 30;
    } else if (e.kind == event_kind::snapshot_start_lost) {
        fail_from = slots[snapshot_gap_from].at;
        fail_to = fail_from + e.n;
    } else if (e.kind == event_kind::snapshot_gap) {
        fail_from = slots[snapshot_gap_from].at + (7 * e.n) % (8 + kSnapBytes);
        fail_to = fail_from + e.n;
    } else if (e.kind == event_kind::join_then_failed_read) {
        // Inside the joined snapshot's third packet: its last packet still comes.
        size_t i = joined;
        while (!(slots[i].what == packet_kind::snapshot && slots[i].part == 2))
            ++i;
        fail_from = slots[i].at + 10;
        fail_to = fail_from + 30;
    }

    // ---- the reader -----------------------------------------------------------------------------
    std::vector<uint8_t> carry;
    size_t pos = 0, next_cut = 0;
    while (pos < stream.size()) {
        size_t end = std::min(stream.size(), pos + kRead);
        bool ended = end - pos < kRead || end == stream.size();
        const cut* c = next_cut < cuts.size() && cuts[next_cut].at <= end ? &cuts[next_cut] : nullptr;
        if (c) {
            end = c->at;
            ended = true;
        }
        const bool fails_next = fail_to && pos < fail_from && fail_from <= end;
        if (fails_next) {
            end = fail_from;
            ended = false;  // a full read, its last bytes the start of a header
        }
        carry.insert(carry.end(), stream.begin() + long(pos), stream.begin() + long(end));
        const size_t used = demux.parse(carry.data(), carry.size(), ended);
        ASSERT_LE(used, carry.size());
        ASSERT_LE(carry.size() - used, size_t(vorlik_demux::max_tail));
        carry.erase(carry.begin(), carry.begin() + long(used));
        pos = end;
        if (c) {
            if (c->action)
                c->action();
            ++next_cut;
        }
        if (fails_next) {
            read_failed(demux, carry);
            pos = fail_to;
        }
    }

    // ---- what should have arrived -----------------------------------------------------------------
    std::map<uint32_t, std::vector<uint8_t>> expected;  // DDC -> its sample bytes in order
    std::vector<uint32_t> expected_snapshots, expected_notes;
    uint64_t expected_lost = 0;
    uint32_t expected_counter[6] = {};
    bool filling = false, gap_passed = false;
    uint32_t to_fill = 0, filling_snapshot = 0;
    std::vector<uint32_t> starts_lost;  // snapshots whose start the failed read took
    for (const slot& s : slots) {
        if (!s.made || s.dropped)
            continue;
        const size_t end = s.at + s.bytes.size();
        const bool lost_in_read = fail_to && end > fail_from && s.at < fail_to;
        if (lost_in_read && !gap_passed) {
            // Nothing after a gap is joined to the snapshot in progress: it is cut short there.
            gap_passed = true;
            if (filling)
                expected_lost += to_fill;
            filling = false;
        }
        if (lost_in_read && s.what == packet_kind::snapshot && s.part == 0) {
            // Lost whole: known at once when its header and flags came before the gap, else by
            // its continuations.
            if (fail_from >= s.at + 5)
                expected_lost += snapshot_size;
            else
                starts_lost.push_back(s.snapshot);
        }
        if (lost_in_read || (damaged && &s == &slots[damaged]))
            continue;
        if (s.what == packet_kind::control) {
            expected_notes.push_back(s.value);
        } else if (s.what == packet_kind::other) {
            if (o.others == other_kind::kind8_pair || o.others == other_kind::zero_pair)
                expected_notes.push_back(s.value);
        } else if (s.what == packet_kind::snapshot) {
            if (s.at < snapshots_from)
                continue;
            // A snapshot whose start went with the failed read is lost whole, known by its
            // continuations.
            auto lost_start = std::find(starts_lost.begin(), starts_lost.end(), s.snapshot);
            if (s.part != 0 && lost_start != starts_lost.end()) {
                expected_lost += snapshot_size;
                starts_lost.erase(lost_start);
            }
            if (s.part == 0) {
                if (filling)
                    expected_lost += to_fill;
                filling = true;
                to_fill = snapshot_size;
                filling_snapshot = s.snapshot;
            } else if (!filling) {
                continue;
            }
            to_fill -= part_bytes(s.part);
            if (to_fill == 0) {
                filling = false;
                expected_snapshots.push_back(filling_snapshot);
            }
        } else {
            const uint32_t d = s.ddc;
            if (s.at >= stream_to[d] && !(s.at >= restart_at && s.run == 1))
                continue;
            if (s.at >= restart_at && s.run == 1 && run_of[d] == 0) {
                run_of[d] = 1;
                expected_counter[d] = 0;
            }
            if (s.counter > expected_counter[d])
                expected_lost += uint64_t(s.counter - expected_counter[d]) * 4;
            expected_counter[d] = s.counter + kSamples;
            expected[d].insert(expected[d].end(), s.bytes.begin() + 8, s.bytes.end());
        }
    }

    // ---- what did arrive ----------------------------------------------------------------------------
    std::map<uint32_t, std::vector<uint8_t>> got;
    std::vector<uint32_t> got_snapshots;
    for (const callbacks::done& d : calls.blocks) {
        if (!d.filled)
            continue;  // handed back by a stop
        const block& b = *reinterpret_cast<const block*>(d.block);
        if (b.owner == 15) {
            // A whole snapshot, its own bytes only.
            const uint32_t number = uint32_t(d.value - 0x100);
            bool whole = d.value >= 0x100;
            for (uint32_t i = 0; whole && i < b.bytes.size(); ++i)
                whole = b.bytes[i] == snapshot_byte(number, i);
            got_snapshots.push_back(whole ? number : 0xDEAD);
            continue;
        }
        got[b.owner].insert(got[b.owner].end(), b.bytes.begin(), b.bytes.end());
    }
    for (uint32_t d = 0; d < o.streams; ++d) {
        const auto& want = expected[d];
        const auto& have = got[d];
        EXPECT_EQ(have.size() / 4, want.size() / 4) << "DDC " << d << " samples";
        if (have != want) {
            const size_t i = size_t(std::mismatch(have.begin(), have.begin() + long(std::min(have.size(), want.size())),
                                                  want.begin())
                                        .first -
                                    have.begin());
            ADD_FAILURE() << "DDC " << d << " differs at sample " << i / 4 << " of " << want.size() / 4;
        }
    }
    EXPECT_EQ(got_snapshots, expected_snapshots);
    EXPECT_EQ(calls.notes, expected_notes);
    EXPECT_EQ(calls.replies, 0u) << "register replies the receiver never sent";
    EXPECT_EQ(calls.lost, expected_lost) << "bytes reported lost";
}

TEST(DemuxOrders, EveryStreamReceivesItsOwnSamplesAndTheExactLossInEveryOrder)
{
    std::vector<event_case> events = {{event_kind::none, 0},    {event_kind::gap, 0},
                                      {event_kind::first_counters, 0}, {event_kind::restart, 0},
                                      {event_kind::join_snapshot, 0},  {event_kind::damage_short_read, 0}};
    for (uint32_t n = 1; n <= 8; ++n)
        events.push_back({event_kind::stop, n});
    for (uint32_t n = 1; n <= 11; ++n)
        events.push_back({event_kind::failed_read, n});
    for (uint32_t n = 0; n <= 11; ++n)
        events.push_back({event_kind::snapshot_failed_read, n});
    for (uint32_t n = 1; n <= 12; ++n)
        events.push_back({event_kind::snapshot_start_lost, n});
    events.push_back({event_kind::samples_like_headers, 0});
    events.push_back({event_kind::samples_like_snapshot_start, 0});
    for (uint32_t n = 0; n < plants; ++n)
        events.push_back({event_kind::planted_chain, n});
    // Single gaps from one packet short of a snapshot's bytes to a byte short of all of them.
    for (uint32_t n = (kSnapParts - 1) * (8 + kSnapBytes); n < kSnapParts * (8 + kSnapBytes); ++n)
        events.push_back({event_kind::snapshot_gap, n});
    events.push_back({event_kind::join_then_failed_read, 0});
    for (const order_case& o : kOrders)
        for (const event_case& e : events) {
            SCOPED_TRACE(std::string(o.name) + "; " + e.name());
            run_case(o, e);
        }
}

}  // namespace
