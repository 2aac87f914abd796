// Portable polyphase FIR kernels: 25 tap classes x real/complex x resampler/decimator/plain.
//
// Every output follows one summation order, which makes all 150 kernels agree bit for bit:
// taps in groups of four, a group summed as ((c0*x0 + c1*x1) + c2*x2) + c3*x3, and the group
// sums added in order to the first one. The loop class starts its running sum at zero instead.
#include "dsp/fir_filter.h"

#include <array>
#include <utility>

namespace {

// Tap count of a class index (0 = the loop class, whose T comes from the filter).
constexpr uint64_t class_taps(unsigned tap_class)
{
    return tap_class == 0 ? 0 : tap_class == 24 ? 4 : 96 - 4 * (tap_class - 1);
}

// Sum of one group of four taps; Parts is the sample stride, the coefficient stride too
// (complex arrays hold each tap twice and only the first copy is read).
template <unsigned Parts>
inline float group_sum(const float* c, const float* x)
{
    float s = c[0] * x[0] + c[Parts] * x[Parts];
    s += c[2 * Parts] * x[2 * Parts];
    s += c[3 * Parts] * x[3 * Parts];
    return s;
}

// One output part (I or Q: x is offset by the part) over T taps.
template <unsigned Parts, uint64_t T>
inline float dot_unrolled(const float* c, const float* x)
{
    float acc = group_sum<Parts>(c, x);
    for (uint64_t g = 4; g < T; g += 4)
        acc += group_sum<Parts>(c + g * Parts, x + g * Parts);
    return acc;
}

template <unsigned Parts>
inline float dot_loop(const float* c, const float* x, uint64_t taps)
{
    float acc = 0.0f;
    uint64_t k = 0;
    for (; taps - k >= 32; k += 32)
        for (uint64_t g = 0; g < 32; g += 4)
            acc += group_sum<Parts>(c + (k + g) * Parts, x + (k + g) * Parts);
    for (; taps - k >= 8; k += 8) {
        acc += group_sum<Parts>(c + k * Parts, x + k * Parts);
        acc += group_sum<Parts>(c + (k + 4) * Parts, x + (k + 4) * Parts);
    }
    if (taps - k >= 4)
        acc += group_sum<Parts>(c + k * Parts, x + k * Parts);
    return acc;
}

template <unsigned Parts, uint64_t T>
inline float dot(const float* c, const float* x, uint64_t taps)
{
    if constexpr (T == 0)
        return dot_loop<Parts>(c, x, taps);
    else
        return dot_unrolled<Parts, T>(c, x);
}

// Computes one output sample (all parts) before storing any, so in-place filtering is exact.
template <unsigned Parts, uint64_t T>
inline void output(float* out, const float* c, const float* x, uint64_t taps)
{
    if constexpr (Parts == 1) {
        *out = dot<1, T>(c, x, taps);
    } else {
        const float i = dot<2, T>(c, x, taps);
        const float q = dot<2, T>(c, x + 1, taps);
        out[0] = i;
        out[1] = q;
    }
}

template <unsigned Parts, uint64_t T>
uint64_t resample(basic_fir_filter<Parts>* f, float* out, const float* in, uint64_t count)
{
    const uint64_t taps = T ? T : f->taps_per_phase;
    const int64_t up = int64_t(taps * f->interp);
    const int64_t down = int64_t(taps * f->decim);
    const float* coeffs = f->coeffs;
    int64_t p = f->position;
    uint32_t produced = 0;
    for (uint32_t j = 0; j < uint32_t(count); ++j) {
        p += up;
        while (p > 0) {
            output<Parts, T>(out + uint64_t(produced) * Parts, coeffs + (p - int64_t(taps)) * Parts,
                             in + uint64_t(j) * Parts, taps);
            ++produced;
            p -= down;
        }
    }
    f->position = p;
    return produced;
}

template <unsigned Parts, uint64_t T>
uint64_t decimate(basic_fir_filter<Parts>* f, float* out, const float* in, uint64_t count)
{
    const uint64_t taps = T ? T : f->taps_per_phase;
    const uint64_t step = f->decim;
    const float* coeffs = f->coeffs;
    uint64_t s = uint64_t(f->position);
    uint32_t produced = 0;
    for (; s < count; s += step, ++produced)
        output<Parts, T>(out + uint64_t(produced) * Parts, coeffs, in + s * Parts, taps);
    f->position = int64_t(s - count);
    return produced;
}

// The smallest real classes (and complex 8 and 4) share the loaded taps among four outputs.
constexpr bool four_per_pass(unsigned parts, uint64_t taps)
{
    return taps != 0 && (parts == 1 ? taps <= 16 : taps <= 8);
}

template <unsigned Parts, uint64_t T>
uint64_t plain(basic_fir_filter<Parts>* f, float* out, const float* in, uint64_t count)
{
    const uint64_t taps = T ? T : f->num_taps;
    const float* coeffs = f->coeffs;
    uint64_t j = 0;
    if constexpr (four_per_pass(Parts, T)) {
        for (; j + 4 <= count; j += 4) {
            float r[4 * Parts];
            for (unsigned k = 0; k < 4; ++k)
                for (unsigned part = 0; part < Parts; ++part)
                    r[k * Parts + part] = dot<Parts, T>(coeffs, in + (j + k) * Parts + part, taps);
            for (unsigned k = 0; k < 4 * Parts; ++k)
                out[j * Parts + k] = r[k];
        }
    }
    for (; j < count; ++j)
        output<Parts, T>(out + j * Parts, coeffs, in + j * Parts, taps);
    return count;
}

template <unsigned Parts>
using kernel_t = typename basic_fir_filter<Parts>::kernel_fn;

template <unsigned Parts, std::size_t... C>
constexpr std::array<std::array<kernel_t<Parts>, fir_tap_class_count>, 3>
make_table(std::index_sequence<C...>)
{
    return {{{{resample<Parts, class_taps(C)>...}},
             {{decimate<Parts, class_taps(C)>...}},
             {{plain<Parts, class_taps(C)>...}}}};
}

template <unsigned Parts>
constexpr auto kernels = make_table<Parts>(std::make_index_sequence<fir_tap_class_count>{});

}  // namespace

fir_kernel select_fir_kernel(const fir_filter* filter)
{
    return kernels<1>[fir_mode(filter->interp, filter->decim)][fir_tap_class(filter->taps_per_phase)];
}

fir_kernel_complex select_fir_kernel_complex(const fir_filter_complex* filter)
{
    return kernels<2>[fir_mode(filter->interp, filter->decim)][fir_tap_class(filter->taps_per_phase)];
}
