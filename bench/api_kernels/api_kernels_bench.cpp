// ns per input sample of the second-stage chain's FIR filters, per kernel set, and of the
// first-stage mixer, per oscillator member. Each row runs the filter over one block again and
// again for the given time and keeps the best of five rounds.
#include "bench_timing.h"
#include "core/cpu_features.h"
#include "dsp/complex_oscilator.h"
#include "dsp/fir_filter.h"
#include "simd/fir_kernel_set.h"
#include "dsp/fir_shape.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {


// Times the second-stage FIR filters under each kernel set the host supports, then the first-stage
// mixer under each oscillator member, and prints ns per input sample. Sets and members are
// described by the CPU feature bits they need, which main compares with query_cpu_features() to
// skip what the host lacks. For each filter and set it installs that set's complex selector
// globally, builds a fresh shape from the chain table, reconfigures a fir_filter_complex and hands
// repeated process calls to best_ns_per_sample. The optional argument gives milliseconds per row,
// 500 by default.
struct kernel_set {
    const char* name;
    uint8_t features;  // what the set needs, and the byte that selects it
};

// Listed in rising feature order; each set's bits include those of the sets it builds on, so one
// mask test per set decides whether it can run.
const kernel_set sets[] = {
    {"generic", 0},
    {"sse", cpu_sse},
    {"avx", cpu_sse | cpu_avx},
    {"avx_fma3", cpu_sse | cpu_avx | cpu_fma3},
};

// The chain's complex filters, configured as the second-stage DDC configures them.
struct chain_filter {
    const char* name;
    std::unique_ptr<fir_shape_generator> (*make)();
};

// An order-4 shape decimating by 3; its gain is set by hand rather than from a cutoff.
std::unique_ptr<fir_shape_generator> boxcar_by_3()
{
    auto s = std::make_unique<fir_shape<6>>();
    s->set_order(4);
    s->set_decimation(3);
    s->gain = 1.0 / 2147483648.0;
    return s;
}

// Each stage's rate is the first-stage rate divided by the decimation before it: 8333333.3 / 3 ≈
// 2777777.8 for the /5 decimator, and / 15 ≈ 555555.6 for the 9/16 resampler.
std::unique_ptr<fir_shape_generator> lowpass(double rate, uint32_t n, uint32_t l, uint32_t m,
                                             double cutoff)
{
    auto s = std::make_unique<fir_shape<0>>();
    s->set_window(10);
    s->set_rate(rate);
    s->set_size(n);
    s->set_ratio(l, m);
    s->set_cutoff(cutoff);
    return s;
}

const double first_stage_rate = 200e6 / 24;

const chain_filter chain[] = {
    {"decimator 12 taps /3", boxcar_by_3},
    {"decimator 56 taps /5", [] { return lowpass(first_stage_rate / 3, 56, 1, 5, 224000.0); }},
    {"resampler 9/16, 396 taps", [] { return lowpass(first_stage_rate / 15, 396, 9, 16, 134300.0); }},
    {"plain 256 taps", [] { return lowpass(312500.0, 256, 1, 1, 12500.0); }},
};

using bench::best_ns_per_sample;

}  // namespace

int main(int argc, char** argv)
{
    const double ms_per_row = argc > 1 ? std::atof(argv[1]) : 500.0;
    const uint8_t host = query_cpu_features();
    std::printf("cpu_features 0x%02X, %.0f ms per row, best of 5 rounds\n\n", host, ms_per_row);

    // Filters and mixer run over interleaved float I/Q, so each vector holds two floats per
    // complex sample.
    const uint64_t block = 16384;  // complex input samples per call
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> in(2 * (block + 512));
    for (float& x : in) x = noise(rng);
    std::vector<float> out(2 * block);

    std::printf("%-26s", "ns per input sample");
    for (const kernel_set& s : sets) std::printf("%10s", s.name);
    std::printf("\n");
    for (const chain_filter& c : chain) {
        std::printf("%-26s", c.name);
        for (const kernel_set& s : sets) {
            // Example: a host with sse and avx but no fma3 prints "-" under avx_fma3, because the
            // masked bits lack cpu_fma3.
            if ((host & s.features) != s.features) {
                std::printf("%10s", "-");
                continue;
            }
            // The selector is global, so it is set before the shape and filter are built for this
            // column.
            const fir_selector_pair pair = fir_kernel_set_for(s.features);
            active_fir_selector_complex = pair.complex;
            std::unique_ptr<fir_shape_generator> shape = c.make();
            fir_filter_complex f;
            f.set_shape(shape.get());
            // A filter that rejects its shape prints "refused" and the row moves on to the next
            // set.
            if (!f.reconfigure()) {
                std::printf("%10s", "refused");
                continue;
            }
            const double ns = best_ns_per_sample(block, ms_per_row, [&] {
                f.process(out.data(), in.data(), block);
            });
            std::printf("%10.3f", ns);
        }
        std::printf("\n");
    }

    std::printf("\n%-26s%10s\n", "mixer, ns per sample", "");
    // One eighth of the 416768-pair first-stage block, 52096 complex samples.
    const uint64_t mix_block = 416768 / 8;
    std::vector<float> mix_in(2 * mix_block), mix_out(2 * mix_block);
    for (float& x : mix_in) x = noise(rng);
    const struct {
        const char* name;
        uint8_t level;
    } members[] = {{"generic", 0},
                   {"sse3", cpu_sse3},
                   {"avx", cpu_sse3 | cpu_avx},
                   {"avx_fma3", cpu_sse3 | cpu_avx | cpu_fma3},
                   {"avx2", cpu_sse3 | cpu_avx | cpu_avx2},
                   {"avx2_fma3", cpu_sse3 | cpu_avx | cpu_avx2 | cpu_fma3}};
    for (const auto& [name, level] : members) {
        // Unlike the filter table, a member the host cannot run is left out entirely rather than
        // shown as "-".
        if ((host & level) != level) continue;
        std::unique_ptr<complex_oscilator::oscilator> o(complex_oscilator::create_for(level));
        o->set_frequency(-0.0123, true);
        const double ns = best_ns_per_sample(mix_block, ms_per_row, [&] {
            o->mix(mix_out.data(), mix_in.data(), mix_block);
        });
        std::printf("  %-24s%10.3f\n", name, ns);
    }
    return 0;
}
