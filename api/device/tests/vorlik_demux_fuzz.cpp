// Fuzz harness of the stream demultiplexer. The input's first bytes choose the sample widths,
// block sizes and how the stream is cut into transfers; the rest is the byte stream, fed the
// way an endpoint reader feeds it (the unconsumed tail in front of the next transfer). Checks:
// no memory fault (the sanitizers), the tail stays within the bound the readers make room for,
// every block comes back once.
//
// With clang's libFuzzer it is a fuzz target. Otherwise main() below drives it for a number of
// seconds with random streams of valid packets that it then damages (dropped, cut, flipped and
// inserted bytes). Every other stream it leaves clean: DDC packets of all six streams in any
// order, with gaps in their counters, foreign tags, register replies, register packets whose
// pairs end early and packets of stream numbers we do not read among them; then the loss
// reported must be exactly what the counters say, so a packet that was not delivered shows as a
// gap that was never sent.
#include "device/tests/demux_packets.h"
#include "device/vorlik_demux.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

struct checker : vorlik_demux_callback {
    std::map<sample_block*, int> handed_back;
    uint64_t lost = 0;
    void on_notify(uint16_t, uint32_t) override {}
    void on_unmatched_reply(uint16_t, uint32_t) override {}
    void on_data_lost(uint64_t bytes) override { lost += bytes; }
    void on_block_done(sample_block* block, bool, int32_t) override
    {
        if (++handed_back[block] > 1) {
            std::fprintf(stderr, "block handed back twice\n");
            std::abort();
        }
    }
};

}  // namespace

namespace {

// Runs one input; returns the bytes reported lost.
uint64_t run_input(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    const uint8_t widths = data[0], block_shift = data[1], cut = data[2], tags = data[3];
    const uint32_t seed = uint32_t(data[4]) | uint32_t(data[5]) << 8;
    data += 8;
    size -= 8;

    checker calls;
    vorlik_demux demux;
    demux.set_callback(&calls);
    demux.set_block_wait(0);
    if (demux.init())
        return 0;
    // Blocks are exact-size heap buffers so that any overrun is caught.
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::vector<uint32_t> sizes;
    auto queue = [&](uint32_t entry, uint32_t bytes) {
        buffers.emplace_back(new uint8_t[bytes]);
        sizes.push_back(bytes);
        auto* id = reinterpret_cast<sample_block*>(buffers.back().get());
        if (entry == vorlik_demux::snapshot_entry)
            demux.queue_snapshot_block(id, buffers.back().get(), bytes);
        else
            demux.queue_ddc_block(entry - vorlik_demux::first_ddc_entry, id, buffers.back().get(), bytes);
    };
    for (uint32_t i = 0; i < 6; ++i) {
        demux.add_ddc_stream(i, (widths >> i) & 1 ? 6 : 4, uint8_t(tags + i));
        for (int k = 0; k < 4; ++k)
            queue(vorlik_demux::first_ddc_entry + i, 1u + ((seed * (i + 3) + k * 977u) >> (block_shift & 7)) % 4096);
    }
    demux.add_snapshot_stream(tags);
    for (int k = 0; k < 3; ++k)
        queue(vorlik_demux::snapshot_entry, 8u + (seed * 31u + k) % 3000);

    std::vector<uint8_t> pending;
    size_t at = 0, step = 0;
    while (at < size) {
        size_t piece = 1 + (size_t(cut) * 131 + step * 977 + seed) % 3000;
        piece = piece < size - at ? piece : size - at;
        pending.insert(pending.end(), data + at, data + at + piece);
        at += piece;
        ++step;
        const size_t used = demux.parse(pending.data(), pending.size());
        if (used > pending.size() || pending.size() - used > vorlik_demux::max_tail) {
            std::fprintf(stderr, "bad consumption %zu of %zu\n", used, pending.size());
            std::abort();
        }
        pending.erase(pending.begin(), pending.begin() + long(used));
    }
    demux.remove_snapshot_stream();
    for (uint32_t i = 0; i < 6; ++i)
        demux.remove_ddc_stream(i);
    if (calls.handed_back.size() != buffers.size()) {
        std::fprintf(stderr, "%zu of %zu blocks came back\n", calls.handed_back.size(), buffers.size());
        std::abort();
    }
    return calls.lost;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    run_input(data, size);
    return 0;
}

#ifndef VORLIK_LIBFUZZER
// Standalone driver: seconds to run (default 10), then an optional seed.
int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::mt19937 rng(argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 0)) : 12345u);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0, bytes = 0;
    std::vector<uint8_t> samples(2040);
    for (auto& s : samples)
        s = uint8_t(rng());
    while (std::chrono::steady_clock::now() < end) {
        std::vector<uint8_t> input(8);
        for (auto& b : input)
            b = uint8_t(rng());
        const uint8_t tags = input[3];
        const uint8_t widths = input[0];
        const bool clean = runs % 2 == 1;
        uint32_t counters[6] = {}, expected[6] = {};
        uint64_t expected_lost = 0;
        const int packets = 1 + int(rng() % 200);
        for (int k = 0; k < packets; ++k) {
            std::vector<uint8_t> p;
            const uint32_t kind = rng() % (clean ? 9 : 10);
            if (kind < 6) {
                const uint32_t width = (widths >> kind) & 1 ? 6 : 4;
                // Whole samples mostly; sometimes a payload with a partial sample. The padding to
                // 8 bytes may hold one more whole sample: the packet carries it.
                uint32_t n = 1 + rng() % (2036 / width);
                uint32_t payload = 4 + n * width;
                payload = (payload + 7) / 8 * 8;
                n = (payload - 4) / width;
                const bool foreign = rng() % 16 == 0;
                p = demux_packets::packet(uint8_t(payload / 8), uint8_t(tags + kind + foreign), uint8_t(16 + kind), {});
                std::memcpy(p.data() + 4, &counters[kind], 4);
                std::memcpy(p.data() + 8, samples.data(), payload - 4);
                if (!foreign) {
                    // What the demultiplexer reports for it: the gap in front of its counter,
                    // and the bytes of a partial sample.
                    expected_lost += uint64_t(counters[kind] - expected[kind]) * width + (payload - 4 - n * width);
                    expected[kind] = counters[kind] + n;
                }
                counters[kind] += n + (rng() % 8 == 0 ? rng() % 100 : 0);
            } else if (clean && kind == 6) {
                p = demux_packets::control_packet({{0xCD400004u, rng()}});
            } else if (clean && kind == 7) {
                // Processing stops at the pair of kind 8 or the zero pair; the packet is whole.
                p = demux_packets::control_packet(
                    {{0xCD400004u, rng()}, {rng() % 2 ? 0xCD800004u : 0u, rng()}, {0xCD100004u, rng()}});
            } else if (clean) {
                // A stream number that is none of ours, with sample data for its payload.
                uint8_t number = uint8_t(1 + rng() % 255);
                if (number == 15 || (number >= 16 && number <= 21))
                    number = uint8_t(22 + rng() % 200);
                p = demux_packets::packet(uint8_t(1 + rng() % 255), uint8_t(rng()), number, samples);
            } else if (kind < 8) {
                const uint32_t n = 4 + 8 * (rng() % 250);
                p = demux_packets::snapshot_packet(tags, rng() % 3 == 0, uint16_t(rng()), samples.data(), n);
            } else if (kind == 8) {
                p = demux_packets::control_packet({{0xCD400004u, rng()}, {0xCD100000u | (rng() & 0xFFFF), rng()}});
            } else {
                p = demux_packets::packet(uint8_t(1 + rng() % 255), uint8_t(rng()), uint8_t(rng()), {});
            }
            // Damage: drop a tail, flip a byte, insert garbage.
            switch (clean ? 3 : rng() % 12) {
            case 0: p.resize(rng() % p.size()); break;
            case 1: p[rng() % p.size()] ^= uint8_t(1 + rng() % 255); break;
            case 2: p.insert(p.begin() + long(rng() % p.size()), uint8_t(rng() % 2 ? 0x5A : rng())); break;
            default: break;
            }
            input.insert(input.end(), p.begin(), p.end());
        }
        // A clean stream ends with a register reply, so that its last DDC packets are decided.
        if (clean) {
            const std::vector<uint8_t> last = demux_packets::control_packet({{0xCD400004u, 0}});
            input.insert(input.end(), last.begin(), last.end());
        }
        const uint64_t lost = run_input(input.data(), input.size());
        if (clean && lost != expected_lost) {
            std::fprintf(stderr, "clean stream of run %llu: %llu bytes reported lost, %llu expected\n",
                         (unsigned long long)runs, (unsigned long long)lost, (unsigned long long)expected_lost);
            std::abort();
        }
        ++runs;
        bytes += input.size();
    }
    std::printf("%llu runs, %llu bytes, no fault\n", (unsigned long long)runs, (unsigned long long)bytes);
    return 0;
}
#endif
