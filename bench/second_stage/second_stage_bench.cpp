// ns per input sample of the second-stage chain, per instruction-set member: mixing and
// decimation (8333333 Hz in), the discriminator and level kernels, the smoother, the demo signal
// and the demodulator's per-block pieces (312500 Hz in). Each row repeats one block for the
// given time, best of five rounds.
#include "bench_levels.h"
#include "bench_timing.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mm_malloc.h>
#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "core/vector_kernels.h"
#include "dsp/activity_spectrum.h"
#include "dsp/channel_plan.h"
#include "dsp/complex_oscilator.h"
#include "dsp/ddc2_decimation.h"
#include "dsp/ddc2_demodulator.h"
#include "dsp/demo_signal.h"
#include "dsp/demod_kernels.h"
#include "dsp/iir_1.h"
#include "simd/fir_kernel_set.h"

namespace {


using bench::best_ns_per_sample;

// Owns n elements of T at a 32-byte boundary, taken with _mm_malloc and released with _mm_free
// when the object leaves scope.
template <typename T>
struct aligned {
    T* p;
    explicit aligned(size_t n) : p(static_cast<T*>(_mm_malloc(n * sizeof(T), 32))) {}
    ~aligned() { _mm_free(p); }
};

using bench::level;
using bench::levels;

}  // namespace

int main(int argc, char** argv)
{
    // Milliseconds each row is repeated for, from the first argument, or 500 when none is given.
    const double ms = argc > 1 ? std::atof(argv[1]) : 500.0;
    select_vector_kernels();  // detects the CPU features
    // The detected feature byte is kept here because cpu_features is overwritten for each level
    // below and is restored from this value afterwards.
    const uint8_t host = cpu_features;
    std::printf("cpu_features 0x%02X, %.0f ms per row, best of 5 rounds\n\n", host, ms);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);

    // Mixing and decimation: one first-stage block (416768 samples) per call; the oscillator
    // member and the FIR kernel set both follow the forced feature byte.
    const uint64_t source_block = 416768;
    aligned<complex_float> in(source_block), mixed(source_block);
    for (uint64_t i = 0; i < source_block; ++i)
        in.p[i] = complex_float(noise(rng) * 2e9f, noise(rng) * 2e9f);
    std::printf("%-32s%12s%12s%12s%10s\n", "mix + decimation, ns/sample", "mix", "decimation",
                "total", "% of core");
    // A level runs only when the host has every one of its feature bits; for example, a level
    // needing 0x0F is skipped on a host reporting 0x07.
    for (const level& l : levels) {
        if ((host & l.features) != l.features)
            continue;
        // The forced feature byte and the FIR selectors are set before the oscillator is created,
        // so create() and the decimator both pick this level's members.
        cpu_features = l.features;
        const fir_selector_pair pair = fir_kernel_set_for(l.features);
        active_fir_selector = pair.real;
        active_fir_selector_complex = pair.complex;
        std::unique_ptr<complex_oscilator::oscilator> o(complex_oscilator::create());
        o->set_frequency(-0.36, true);
        // Mixing is timed on its own; the decimation column is the process total minus this
        // figure.
        const double mix = best_ns_per_sample(source_block, ms, [&] {
            o->mix(reinterpret_cast<float*>(mixed.p), reinterpret_cast<const float*>(in.p),
                   source_block);
        });
        ddc2_decimation d;
        d.prepare(200000000.0 / 24, source_block);
        d.start_worker(-3000000, 8333333);
        const double total = best_ns_per_sample(source_block, ms, [&] {
            const complex_float* out;
            d.process(in.p, -3000000, &out);
        });
        // The last column is the share of one core at the source rate: ns per sample times 8333333
        // samples/s over 1e9, as a percentage. For example, 1.2 ns/sample gives 10.0 %.
        std::printf("  %-30s%12.3f%12.3f%12.3f%10.1f\n", l.name, mix, total - mix, total,
                    total * 8333333.33 / 1e7);
    }
    // Restoring the real feature byte and reselecting the FIR kernel set makes the later sections
    // run with what this processor would pick.
    cpu_features = host;
    select_fir_kernel_set();

    // Demodulator kernels per member, on one DDC block.
    const uint64_t block = 15680;
    aligned<complex_float> iq(block);
    aligned<float> disc(block);
    for (uint64_t i = 0; i < block; ++i)
        iq.p[i] = complex_float(noise(rng), noise(rng));
    std::printf("\n%-32s%12s%12s\n", "demodulator kernels, ns/sample", "discrim.", "level");
    // Demodulator kernel sets follow the same rule: any set needing a feature the host lacks is
    // skipped.
    for (const demod_kernel_set& k : demod_kernel_sets) {
        if ((host & k.required) != k.required)
            continue;
        // prev carries the last input sample between calls, so each repeat continues from the
        // previous block.
        complex_float prev = 0;
        const double t_disc = best_ns_per_sample(block, ms, [&] {
            k.discriminator(disc.p, iq.p, block, &prev, 0.4f);
        });
        float peak, rms;
        const double t_level = best_ns_per_sample(block, ms, [&] {
            k.level(nullptr, iq.p, block, &peak, &rms);
        });
        std::printf("  %-30s%12.3f%12.3f\n", k.name, t_disc, t_level);
    }

    // The smoother as the demodulator runs it (run_minmax over the discriminator output) and
    // the demo signal, per member of their tables.
    std::printf("\nsmoother run_minmax, ns/sample\n");
    for (unsigned i = 0; i < iir_1<float>::member_count; ++i) {
        const iir_1<float>::member& m = iir_1<float>::members[i];
        if ((host & m.needs) != m.needs)
            continue;
        // A fresh filter is built for each member from 2.0 / 312500 and that member's feature
        // bits.
        std::unique_ptr<iir_1<float>::iir> f(iir_1<float>::create_for(2.0 / 312500, m.needs));
        float lo, hi;
        const double t = best_ns_per_sample(block, ms, [&] {
            f->run_minmax(disc.p, block, &lo, &hi);
        });
        std::printf("  %-30s%12.3f\n", m.name, t);
    }
    std::printf("\ndemo signal, ns/sample\n");
    for (unsigned i = 0; i < demo_signal_member_count; ++i) {
        const demo_signal_member& m = demo_signal_members[i];
        if ((host & m.needs) != m.needs)
            continue;
        // Each member starts from a fresh demo state.
        demo_fm_state st;
        const double t = best_ns_per_sample(block, ms, [&] {
            m.fn(&st, 312500, iq.p, block);
        });
        std::printf("  %-30s%12.3f\n", m.name, t);
    }

    // The demodulator's per-block pieces with the kernels chosen for this processor.
    select_demod_kernels();
    std::printf("\n%-32s%12s%12s%10s\n", "demodulator block, ns/sample", "channel", "resample",
                "% of core");
    // One row per entry of the audio rate table. Each row uses a 256-tap channel filter at 312500
    // Hz with a 125000 Hz cutoff, prepared for the block length and that rate index.
    for (uint32_t index = 0; index < audio_rate_count; ++index) {
        fir_filter_complex channel;
        fir_shape<0> shape;
        shape.set_window(4);
        shape.set_size(256);
        channel.set_shape(&shape);
        shape.set_rate(312500);
        shape.set_cutoff(125000);
        ddc2_demodulator d;
        d.prepare(channel, block, index);
        ddc2_demodulator::levels lv;
        const double t_channel = best_ns_per_sample(block, ms, [&] {
            d.channel_block(channel, iq.p, 1.0f, 1.25f, &lv);
        });
        const double t_resample = best_ns_per_sample(block, ms, [&] {
            const float* a;
            d.resample(&a);
        });
        char name[32];
        std::snprintf(name, sizeof name, "audio %u Hz", audio_rate_table[index].rate);
        // The share of one core is counted at 312500 samples/s: for example, 3.2 ns/sample in
        // total gives 100.0 %.
        std::printf("  %-30s%12.3f%12.3f%10.1f\n", name, t_channel, t_resample,
                    (t_channel + t_resample) * 312500 / 1e7);
    }

    // Channel activity: one 131072-sample snapshot per call.
    aligned<int16_t> snapshot(activity_snapshot_length);
    for (uint32_t i = 0; i < activity_snapshot_length; ++i)
        snapshot.p[i] = int16_t(noise(rng) * 30000);
    aligned<float> work(activity_snapshot_length);
    aligned<complex_float> scratch(activity_bins / 2);
    std::printf("\n%-32s%12s%12s\n", "activity spectrum", "ns/sample", "ms/snapshot");
    for (const fft_kernel_member& m : fft_kernel_members) {
        if ((host & m.required) != m.required)
            continue;
        fft_tables t;
        // Tables are built per member with its sample scale and freed after its row; a failed
        // build ends the program with code 1.
        if (!fft_tables_build(&t, m.sample_scale))
            return 1;
        const double ns = best_ns_per_sample(activity_snapshot_length, ms, [&] {
            m.kernel(t, work.p, scratch.p, snapshot.p);
        });
        // ms per snapshot is ns per sample times the snapshot length over 1e6.
        std::printf("  %-30s%12.3f%12.3f\n", m.name, ns, ns * activity_snapshot_length / 1e6);
        fft_tables_free(&t);
    }
    return 0;
}
