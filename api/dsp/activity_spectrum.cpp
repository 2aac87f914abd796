// Activity spectrum: shared tables, the generic member, member selection, channel levels and
// the simulated snapshot signal.
#include "dsp/activity_spectrum.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

#include "core/cpu_features.h"
#include "core/vector_kernels.h"
#include "dsp/activity_spectrum_body.h"
#include "dsp/channel_plan.h"

namespace {

// Raw malloc memory, neither initialised nor constructed; fft_tables_free releases it with free,
// so the two must stay paired.
template <typename T>
T* alloc_table(size_t count)
{
    return static_cast<T*>(std::malloc(sizeof(T) * count));
}

// tables_lock guards table_users and shared_tables. table_users counts the holders of the shared
// tables, which are built at the first acquire and freed at the last release.
std::mutex tables_lock;
uint32_t table_users = 0;
fft_tables shared_tables{};

}  // namespace

// All three arrays are allocated before any is filled. On a partial failure fft_tables_free frees
// whatever was obtained (free accepts null) and leaves *t all-null.
bool fft_tables_build(fft_tables* t, double scale)
{
    t->bit_reverse = alloc_table<uint32_t>(activity_bins);
    t->twiddle = alloc_table<complex_float>(activity_bins);
    t->window = alloc_table<float>(activity_snapshot_length);
    if (!t->bit_reverse || !t->twiddle || !t->window) {
        fft_tables_free(t);
        return false;
    }
    // Reverses the low 16 bits of i, since activity_bins is 2^16: i = 1 gives 32768, i = 3 gives
    // 49152.
    for (uint32_t i = 0; i < activity_bins; ++i) {
        uint32_t r = 0;
        for (uint32_t b = 0; b < 16; ++b)
            r |= ((i >> b) & 1u) << (15 - b);
        t->bit_reverse[i] = r;
    }
    const double pi = 3.141592653589793;
    // The angles k pi / 65536 cover half a turn, enough both for the butterflies (entry j x 65536
    // / h) and for the split step (entry k).
    for (uint32_t k = 0; k < activity_bins; ++k) {
        const double a = k * pi / activity_bins;
        t->twiddle[k] = complex_float(float(std::cos(a)), float(-std::sin(a)));
    }
    // Blackman window over the 131072 samples, normalised to unit sum; the sample scale and the
    // factor 0.5 that cancels the doubling of the split are folded in.
    const uint32_t half = activity_snapshot_length / 2;
    double sum = 0.0;
    // Only the first half is computed and then mirrored. n = 0 gives 0.42 - 0.5 + 0.08 = 0 at both
    // ends, and n near 65536 approaches 1 at the centre.
    for (uint32_t n = 0; n < half; ++n) {
        const float v = float(0.42 - 0.5 * std::cos(pi * n / 65536.0) +
                              0.08 * std::cos(pi * n / 32768.0));
        t->window[n] = v;
        t->window[activity_snapshot_length - 1 - n] = v;
        sum += v;
    }
    // sum covers half the window, so 0.5 / sum equals 1 over the full window's sum.
    const float c = float((0.5 / sum) * scale);
    for (uint32_t n = 0; n < activity_snapshot_length; ++n)
        t->window[n] *= c;
    return true;
}

void fft_tables_free(fft_tables* t)
{
    std::free(t->bit_reverse);
    std::free(t->twiddle);
    std::free(t->window);
    *t = fft_tables{};
}

uint32_t fft_tables_acquire()
{
    std::lock_guard<std::mutex> hold(tables_lock);
    // Only the first user builds, with fft_sample_scale as chosen at load. A failed build leaves
    // table_users at 0, so the next acquire tries again.
    if (table_users == 0 && !fft_tables_build(&shared_tables, fft_sample_scale))
        return 14;  // ERROR_OUTOFMEMORY
    ++table_users;
    return 0;
}

void fft_tables_release()
{
    std::lock_guard<std::mutex> hold(tables_lock);
    // A release with no user held is ignored, so the count cannot go below zero.
    if (table_users != 0 && --table_users == 0)
        fft_tables_free(&shared_tables);
}

// Read without the lock; the contents stay fixed while any acquire is outstanding.
const fft_tables& fft_shared_tables()
{
    return shared_tables;
}

void fft_power_spectrum_generic(const fft_tables& t, float* work, complex_float* scratch,
                                const int16_t* samples)
{
    activity_body::power_spectrum<false>(t, work, scratch, samples);
}

const fft_kernel_member fft_kernel_members[4] = {
    {"avx", cpu_avx, 1.0 / 2147483648.0, fft_power_spectrum_avx},
    {"sse2", cpu_sse2, 1.0 / 2147483648.0, fft_power_spectrum_sse2},
    {"sse", cpu_sse, 1.0 / 32768.0, fft_power_spectrum_sse},
    {"generic", 0, 1.0 / 32768.0, fft_power_spectrum_generic},
};

const fft_kernel_member& fft_kernel_for(uint8_t features)
{
    for (const fft_kernel_member& m : fft_kernel_members)
        if ((features & m.required) == m.required)
            return m;
    // Reached only if no member matches, which the generic member's required value of 0 rules out.
    return fft_kernel_members[3];
}

fft_power_spectrum_fn fft_power_spectrum = fft_power_spectrum_generic;
double fft_sample_scale = 1.0 / 32768.0;

// fft_tables_acquire builds the window with fft_sample_scale, so this must run before the first
// acquire for the window's scale to match the chosen kernel.
void select_fft_kernel()
{
    const fft_kernel_member& m = fft_kernel_for(cpu_features);
    fft_power_spectrum = m.kernel;
    fft_sample_scale = m.sample_scale;
}

bool activity_channel_bins(uint32_t channel, int32_t d, int32_t bandwidth, uint32_t* lo,
                           uint32_t* hi)
{
    // Example: channel index 31 (136 MHz) with d = 30000000 gives g = 11250000; bandwidth 25000
    // gives half 12500, first = lround(7364.608) = 7365 and last = lround(7380.992) = 7381. An odd
    // bandwidth loses its half hertz in the integer division.
    const int64_t half = bandwidth / 2;
    const int64_t g = int64_t(d) + sonobuoy_channel_table[channel] - 154750000;
    // 131072 bins per 200 MHz, rounded half away from zero
    const int64_t first = std::lround(double(g - half) * 0.00065536);
    const int64_t last = std::lround(double(g + half) * 0.00065536);
    // A channel outside the first Nyquist zone has no bins to read.
    const int64_t a = first < 0 ? 0 : first;
    const int64_t b = last > int64_t(activity_bins) - 1 ? int64_t(activity_bins) - 1 : last;
    // a > b when the whole channel lies below bin 0 or above bin 65535; lo and hi are then left
    // unwritten.
    if (a > b)
        return false;
    *lo = uint32_t(a);
    *hi = uint32_t(b);
    return true;
}

void activity_levels(const float* power, int32_t d, int32_t bandwidth,
                     const float* compensation_db, float* level, float* amplitude)
{
    for (uint32_t j = 0; j < sonobuoy_channel_count; ++j) {
        float sum = 0.0f;
        uint32_t lo, hi;
        if (activity_channel_bins(j, d, bandwidth, &lo, &hi))
            for (uint32_t k = lo; k <= hi; ++k)
                sum += power[k];
        // Every level is written, empty channel or not.
        level[j] = compensation_db[j] + 10.0f * std::log10(sum * 0.5f);
    }
    // Amplitudes come in a second pass after every level, because amplitude may be the power array
    // itself; writing it in the first loop would overwrite bins not yet summed.
    for (uint32_t j = 0; j < sonobuoy_channel_count; ++j)
        amplitude[j] = std::pow(10.0f, level[j] * 0.05f) * 0.2236068f;
}

bool evaluate_activity(int16_t* snapshot, uint32_t count, int32_t spectrum_if, bool inverted,
                       int32_t bandwidth, const float* compensation_db, float* work,
                       complex_float* scratch, float* level, float* amplitude)
{
    // Shorter snapshots are refused untouched, since the transform always reads 131072 samples.
    if (count < activity_snapshot_length)
        return false;
    int32_t d = spectrum_if;
    if (inverted) {
        // A receiver frequency F, seen by the 200 MHz ADC at 200 MHz - F, lands at F - 100 MHz.
        vector_kernels.negate_odd_int16(snapshot, count);
        d = 100000000 - spectrum_if;
    }
    // The shared tables must be held through fft_tables_acquire here; the kernel and the window's
    // scale were paired at load.
    fft_power_spectrum(fft_shared_tables(), work, scratch, snapshot);
    activity_levels(work, d, bandwidth, compensation_db, level, amplitude);
    return true;
}

void fill_test_snapshot(int16_t* out, uint32_t count)
{
    // pm is the modulating tone's phase and pc the carrier's; each is wrapped at 2 pi with fmod so
    // the float phase keeps its precision.
    float pm = 0.0f, pc = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const float s = std::sin(pm);
        pm = std::fmod(pm + 3.1415926e-5f, 6.2831855f);  // 1000 Hz at 200 MHz
        const float f = 136000000.0f + 75000.0f * s;
        const int32_t v = int32_t(std::sin(pc) * 0.001f * 134217728.0f);
        // The step is f x pi / 1e8 = 2 pi f / 200 MHz per sample; at 136 MHz that is 0.68 of a
        // turn, which the ADC sees as 64 MHz.
        pc = std::fmod(pc + f * 3.1415926e-8f, 6.2831855f);
        // v peaks at 0.001 x 2^27, about 134218. Adding 2048 and shifting by 12 rounds to the
        // nearest multiple of 4096, giving a peak of about 33 in the 16-bit output.
        out[i] = int16_t((v + 2048) >> 12);
    }
}
