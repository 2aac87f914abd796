// The second-stage chain of N channels on one thread, fed unpaced synthetic first-stage blocks,
// once per FIR kernel set (the oscillator, FIR and demodulator kernels all follow the forced
// feature byte) and once with the processor's own features ("host"). Per channel: real-time
// factor (signal seconds per CPU second) and ns per first-stage input sample of each stage.
// An optional second argument runs one set only.
#include "bench_levels.h"
#include "core/cpu_features.h"
#include "core/vector_kernels.h"
#include "dsp/channel_plan.h"
#include "dsp/ddc2_decimation.h"
#include "dsp/ddc2_demodulator.h"
#include "dsp/demod_kernels.h"
#include "dsp/fir_filter.h"
#include "simd/fir_kernel_set.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;
double seconds_since(bench_clock::time_point t)
{
    return std::chrono::duration<double>(bench_clock::now() - t).count();
}

using bench::level;
using bench::levels;

struct null_sink : audio_sink {
    uint64_t samples = 0;
    void audio_block(uint32_t, const float*, uint32_t count) override { samples += count; }
};

// One channel as the DDC's two threads run it, with the work of both on this thread.
struct channel {
    ddc2_decimation decimation;
    fir_shape<0> channel_shape;
    fir_filter_complex channel_filter;
    ddc2_demodulator demod;
    ddc2_audio_chain audio{64000};
    std::vector<complex_float> block;
    uint64_t fill = 0;
    int32_t offset;

    channel(int32_t offset_hz, uint32_t b) : block(b), offset(offset_hz)
    {
        channel_shape.set_window(4);
        channel_shape.set_size(256);
        channel_shape.set_rate(312500);
        channel_shape.set_cutoff(125000);
        channel_filter.set_shape(&channel_shape);
        decimation.prepare(200000000.0 / 24, 416768);
        decimation.start_worker(offset, 8333333);
        demod.prepare(channel_filter, b, 1);
        audio.start(4096);
    }
};

struct stage_times {
    double decimation = 0, channel = 0, audio = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 40;
    const char* only = argc > 2 ? argv[2] : nullptr;  // one set by name, e.g. avx_fma3
    select_vector_kernels();
    const uint8_t host = cpu_features;
    const uint64_t s = 416768;
    const uint32_t b = 15680;
    std::vector<complex_float> source(s);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 2e6f);
    for (uint64_t i = 0; i < s; ++i) {
        const double ph = 2 * 3.141592653589793 * -3000000.0 * double(i) / 8333333.33;
        source[i] = complex_float(float(2e6 * std::cos(ph)) + noise(rng),
                                  float(2e6 * std::sin(ph)) + noise(rng));
    }
    const double signal_seconds = double(blocks) * double(s) / 8333333.33;
    std::printf("cpu_features 0x%02X, %d first-stage blocks (%.2f s of signal) per channel, audio 64000 Hz, "
                "DDC blocks %u, one thread\n\n", host, blocks, signal_seconds, b);
    std::printf("%-10s%9s%14s%16s%16s%16s%14s\n", "set", "channels", "RT per chan.",
                "mix+decim ns", "chan+demod ns", "resamp+audio ns", "total ns");
    // The forced levels, then everything this processor has (what the receiver itself runs:
    // AVX2 picks the eight-lane oscillator, for one).
    std::vector<level> runs(std::begin(levels), std::end(levels));
    runs.push_back({"host", host});
    for (const level& l : runs) {
        if ((host & l.features) != l.features || (only && std::strcmp(only, l.name) != 0))
            continue;
        cpu_features = l.features;
        vector_kernels = vector_kernels_for(l.features);
        const fir_selector_pair pair = fir_kernel_set_for(l.features);
        active_fir_selector = pair.real;
        active_fir_selector_complex = pair.complex;
        const demod_kernel_set& dk = demod_kernels_for(l.features);
        fm_discriminator = dk.discriminator;
        iq_level = dk.level;
        for (uint32_t n : {1u, 8u, 32u}) {
            std::vector<std::unique_ptr<channel>> chans;
            for (uint32_t c = 0; c < n; ++c)
                chans.emplace_back(new channel(-3000000 + int32_t(c) * 187500, b));
            stage_times t;
            null_sink sink;
            // One untimed block per channel first: the first touch of the work buffers costs
            // page faults that a running receiver pays once, not per block.
            for (int k = -1; k < blocks; ++k) {
                if (k == 0)
                    t = stage_times{};
                for (auto& ch : chans) {
                    auto t0 = bench_clock::now();
                    const complex_float* out;
                    uint64_t m = ch->decimation.process(source.data(), ch->offset, &out);
                    t.decimation += seconds_since(t0);
                    while (m > 0) {
                        const uint64_t take = std::min<uint64_t>(m, b - ch->fill);
                        std::memcpy(ch->block.data() + ch->fill, out, take * sizeof(complex_float));
                        ch->fill += take;
                        out += take;
                        m -= take;
                        if (ch->fill < b)
                            break;
                        ch->fill = 0;
                        auto t1 = bench_clock::now();
                        ddc2_demodulator::levels lv;
                        ch->demod.channel_block(ch->channel_filter, ch->block.data(), 1.0f, 1.25f, &lv);
                        t.channel += seconds_since(t1);
                        auto t2 = bench_clock::now();
                        const float* a;
                        const uint64_t na = ch->demod.resample(&a);
                        ch->audio.push(a, na, sink);
                        t.audio += seconds_since(t2);
                    }
                }
            }
            const double inputs = double(blocks) * double(s) * n;
            const double total = t.decimation + t.channel + t.audio;
            std::printf("%-10s%9u%14.1f%16.3f%16.3f%16.3f%14.3f\n", l.name, n,
                        signal_seconds * n / total, t.decimation * 1e9 / inputs,
                        t.channel * 1e9 / inputs, t.audio * 1e9 / inputs, total * 1e9 / inputs);
        }
    }
    return 0;
}
