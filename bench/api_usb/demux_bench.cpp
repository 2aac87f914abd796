// Stream demultiplexer throughput on one core: a recorded stream of six first-stage DDC streams
// (2044-byte packets of 509 samples, interleaved as the receiver sends them on its high-rate
// endpoint, with a control pair now and then), cut into 400384-byte transfers as the reader
// receives them, parsed with the carry in front of each transfer into 1667072-byte blocks that
// the consumers queue again at once. Beside it, memcpy of the same bytes. The receiver delivers
// about 200 MB/s. Twice: samples of a fixed pattern, and random samples as real ones look, sync
// bytes among them, so that the boundaries are found through payload that holds false headers.
#include "bench_timing.h"
#include "device/tests/demux_packets.h"
#include "device/vorlik_demux.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kBlockBytes = 416768 * 4;
constexpr size_t kTransfer = 400384;

struct recycler : vorlik_demux_callback {
    std::vector<std::pair<uint32_t, sample_block*>> done;
    uint64_t lost = 0;
    void on_notify(uint16_t, uint32_t) override {}
    void on_unmatched_reply(uint16_t, uint32_t) override {}
    void on_data_lost(uint64_t bytes) override { lost += bytes; }
    void on_block_done(sample_block* block, bool, int32_t) override { done.emplace_back(0, block); }
};

}  // namespace

static void measure(bool random)
{
    // About 64 MB of stream: 32768 packets, six streams in turn.
    std::vector<uint8_t> stream;
    std::vector<uint8_t> samples(509 * 4);
    std::mt19937 rng(7);
    uint32_t counters[6] = {};
    for (int k = 0; k < 32768; ++k) {
        const uint32_t ddc = uint32_t(k % 6);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = random ? uint8_t(rng()) : uint8_t(i * 13 + 7);
        auto p = demux_packets::ddc_packet(ddc, 1, counters[ddc], samples.data(), 509, 4);
        counters[ddc] += 509;
        stream.insert(stream.end(), p.begin(), p.end());
        if (k % 1000 == 999) {
            auto c = demux_packets::control_packet({{0xCD100004u, uint32_t(k)}});
            stream.insert(stream.end(), c.begin(), c.end());
        }
    }
    const double megabytes = double(stream.size()) / 1e6;

    recycler calls;
    vorlik_demux demux;
    demux.set_callback(&calls);
    demux.init();
    // Three blocks per stream, each owned by its stream (the block pointer names its buffer).
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    std::vector<uint32_t> owner_of;
    for (uint32_t ddc = 0; ddc < 6; ++ddc) {
        demux.add_ddc_stream(ddc, 4, 1);
        for (int b = 0; b < 3; ++b) {
            buffers.emplace_back(new uint8_t[kBlockBytes]);
            std::memset(buffers.back().get(), 0, kBlockBytes);
            owner_of.push_back(ddc);
            demux.queue_ddc_block(ddc, reinterpret_cast<sample_block*>(buffers.size() - 1), buffers.back().get(),
                                  kBlockBytes);
        }
    }
    // Head room for the tail the demultiplexer leaves, as the endpoint reader keeps it.
    constexpr size_t head = vorlik_demux::max_tail;
    std::vector<uint8_t> transfer(head + kTransfer);
    auto run = [&] {
        // Every pass replays the same counters: restart each stream's expectation.
        for (uint32_t ddc = 0; ddc < 6; ++ddc) {
            demux.flush_ddc_stream(ddc);
            demux.remove_ddc_stream(ddc);
            demux.add_ddc_stream(ddc, 4, 1);
        }
        calls.done.clear();
        for (size_t i = 0; i < buffers.size(); ++i)
            demux.queue_ddc_block(owner_of[i], reinterpret_cast<sample_block*>(i), buffers[i].get(), kBlockBytes);
        size_t carried = 0;
        for (size_t at = 0; at < stream.size(); at += kTransfer) {
            const size_t n = std::min(kTransfer, stream.size() - at);
            uint8_t* data = transfer.data() + head;
            std::memcpy(data, stream.data() + at, n);  // the driver's copy into the transfer
            uint8_t* start = data - carried;
            const size_t used = demux.parse(start, n + carried);
            carried = n + carried - used;
            std::memmove(transfer.data() + head - carried, start + used, carried);
            for (auto& d : calls.done) {
                const size_t i = reinterpret_cast<size_t>(d.second);
                demux.queue_ddc_block(owner_of[i], d.second, buffers[i].get(), kBlockBytes);
            }
            calls.done.clear();
        }
    };
    std::vector<uint8_t> target(stream.size());
    auto copy = [&] {
        for (size_t at = 0; at < stream.size(); at += kTransfer) {
            const size_t n = std::min(kTransfer, stream.size() - at);
            std::memcpy(transfer.data() + head, stream.data() + at, n);
            std::memcpy(target.data() + at, transfer.data() + head, n);
        }
    };
    run();
    const double demux_ns = bench::best_ns_per_sample(1, 3000, run);
    copy();
    const double copy_ns = bench::best_ns_per_sample(1, 3000, copy);
    std::printf("stream %.1f MB, six DDC streams, %s samples, transfers of %zu bytes, blocks of %u bytes\n", megabytes,
                random ? "random" : "patterned", kTransfer, kBlockBytes);
    std::printf("%-36s %10s %14s\n", "", "MB/s", "x receiver");
    std::printf("%-36s %10.0f %14.1f\n", "demultiplexer (transfer copy + parse)", megabytes / (demux_ns * 1e-9),
                megabytes / (demux_ns * 1e-9) / 200.0);
    std::printf("%-36s %10.0f %14.1f\n", "memcpy (transfer copy + one copy)", megabytes / (copy_ns * 1e-9),
                megabytes / (copy_ns * 1e-9) / 200.0);
    std::printf("lost bytes reported: %llu (0 expected)\n", (unsigned long long)calls.lost);
}

int main()
{
    measure(false);
    measure(true);
    return 0;
}
