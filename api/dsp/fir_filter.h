// Polyphase FIR filter state and the kernel contract shared by every kernel set.
//
// A filter joins a prototype designer (fir_shape_generator), the prototype taps reordered into L
// phase blocks of T taps, and one kernel chosen per configuration. It interpolates by L,
// decimates by M, does both (rational resampler L/M) or neither.
//
// Kernel contract, kernel(filter, out, in, count) -> outputs written. Let w(b, s) be the dot
// product of T taps from coeffs[b] with T samples from in[s] (complex: I and Q summed apart, each
// with the same real tap). A kernel reads in[0 .. count + T - 2] (T - 1 samples of history, then
// the count new ones), coeffs[0 .. N - 1] (complex: 2N - 1), writes out[0 .. r - 1] and no more:
//  - plain (L <= 1, M <= 1): out[j] = w(0, j), j < count; returns count; position unused;
//  - decimator (L <= 1, M >= 2): s = position; while s < count { out[i++] = w(0, s); s += M; }
//    position = s - count (the next call's first window start);
//  - resampler (L >= 2): P = position; for each input j { P += L*T; while P > 0
//    { out[i++] = w(P - T, j); P -= M*T; } }; position = P (a multiple of T, never above 0).
// Outputs are stored in increasing order, each after its window was read, so out may equal in
// (or lie below it) whenever outputs never overtake inputs: plain, decimator, resampler L <= M.
// count and the outputs of one call stay below 2^32. Complex samples are (I, Q) float pairs,
// counted once per pair; complex coefficient arrays hold every tap twice, (c, c).
#pragma once

#include <cstdint>

class fir_shape_generator;

// Parts = floats per sample: 1 for real, 2 for complex (I, Q).
template <unsigned Parts>
class basic_fir_filter {
public:
    using kernel_fn = uint64_t (*)(basic_fir_filter* filter, float* out, const float* in,
                                   uint64_t count);
    using selector_fn = kernel_fn (*)(const basic_fir_filter* filter);

    fir_shape_generator* shape = nullptr;  // not owned; null: no filter configured
    float* coeffs = nullptr;               // owned, 32-byte aligned, Parts * num_taps floats
    uint64_t num_taps = 0;                 // N
    uint64_t interp = 0;                   // L
    uint64_t decim = 0;                    // M
    uint64_t taps_per_phase = 0;           // T = N / L
    int64_t position = 0;                  // carried from one kernel call to the next
    kernel_fn kernel = nullptr;

    basic_fir_filter() = default;
    ~basic_fir_filter();
    basic_fir_filter(const basic_fir_filter&) = delete;
    basic_fir_filter& operator=(const basic_fir_filter&) = delete;

    // A non-null shape is marked dirty so that the next reconfigure redesigns; a null shape
    // releases the coefficients.
    void set_shape(fir_shape_generator* s);

    // Brings coefficients, T, position and kernel up to date with the shape. False when a
    // buffer cannot be allocated or the shape's geometry cannot be served (L or M of 0, or a
    // T that is not a multiple of 4 of at least 4); the filter then stays stale and the shape
    // dirty. Requires a shape.
    bool reconfigure();

    // With a shape: reconfigures (result ignored) and returns T; without: 0. Owners size the
    // history kept in front of each block with it.
    uint64_t current_taps_per_phase();

    // Filters count new samples (in points at the T - 1 samples of history before them);
    // 0 outputs without a shape or when reconfiguration failed.
    uint64_t process(float* out, const float* in, uint64_t count);
};

using fir_filter = basic_fir_filter<1>;
using fir_filter_complex = basic_fir_filter<2>;

using fir_kernel = fir_filter::kernel_fn;
using fir_kernel_complex = fir_filter_complex::kernel_fn;
using fir_selector = fir_filter::selector_fn;
using fir_selector_complex = fir_filter_complex::selector_fn;

// Process-wide selector slots, filled once by select_fir_kernel_set() at library
// initialisation and only read afterwards. They start out holding the portable pair.
extern fir_selector active_fir_selector;
extern fir_selector_complex active_fir_selector_complex;

// Portable kernel set: pure functions of L, M and T.
//   tap class: T > 96 the loop class; T = 96, 92, ..., 12, 8 its own class; else the 4-tap class;
//   mode: L >= 2 resampler, else M >= 2 decimator, else plain.
fir_kernel select_fir_kernel(const fir_filter* filter);
fir_kernel_complex select_fir_kernel_complex(const fir_filter_complex* filter);

// The tap class index of the decision tree above, shared by every kernel set:
// 0 the loop class, 1 .. 23 the classes 96 down to 8, 24 the 4-tap class.
constexpr unsigned fir_tap_class_count = 25;
constexpr unsigned fir_tap_class(uint64_t taps_per_phase)
{
    if (taps_per_phase > 96) return 0;
    if (taps_per_phase >= 8 && taps_per_phase % 4 == 0) return unsigned(1 + (96 - taps_per_phase) / 4);
    return 24;
}

// Mode index of the decision tree: 0 resampler, 1 decimator, 2 plain.
constexpr unsigned fir_mode(uint64_t interp, uint64_t decim)
{
    return interp >= 2 ? 0 : decim >= 2 ? 1 : 2;
}
