#include "dsp/fir_filter.h"

#include "dsp/fir_shape.h"

#include <new>

fir_selector active_fir_selector = select_fir_kernel;
fir_selector_complex active_fir_selector_complex = select_fir_kernel_complex;

namespace {

constexpr std::align_val_t coeff_alignment{32};

float* allocate_coeffs(uint64_t count)
{
    return static_cast<float*>(
        ::operator new(count * sizeof(float), coeff_alignment, std::nothrow));
}

void release_coeffs(float* p)
{
    ::operator delete(p, coeff_alignment, std::nothrow);
}

template <unsigned Parts>
typename basic_fir_filter<Parts>::selector_fn active_selector();

template <>
fir_filter::selector_fn active_selector<1>()
{
    return active_fir_selector;
}

template <>
fir_filter_complex::selector_fn active_selector<2>()
{
    return active_fir_selector_complex;
}

// The kernels need L >= 1, M >= 1 (a resampler with M = 0 never leaves its output loop) and a
// T that is a multiple of 4 of at least 4; no kernel can serve anything else correctly.
bool geometry_servable(const fir_shape_generator& s)
{
    if (s.L == 0 || s.M == 0)
        return false;
    const uint32_t t = s.N / s.L;
    return t >= 4 && t % 4 == 0;
}

}  // namespace

template <unsigned Parts>
basic_fir_filter<Parts>::~basic_fir_filter()
{
    release_coeffs(coeffs);
}

template <unsigned Parts>
void basic_fir_filter<Parts>::set_shape(fir_shape_generator* s)
{
    shape = s;
    if (s) {
        s->dirty = 1;
        return;
    }
    num_taps = 0;
    interp = 0;
    release_coeffs(coeffs);
    coeffs = nullptr;
}

template <unsigned Parts>
bool basic_fir_filter<Parts>::reconfigure()
{
    fir_shape_generator& s = *shape;
    if (!s.dirty)
        return true;
    if (!geometry_servable(s))
        return false;

    if (s.N != num_taps || s.L != interp) {
        release_coeffs(coeffs);
        taps_per_phase = s.N / s.L;
        coeffs = allocate_coeffs(uint64_t(Parts) * s.N);
        if (!coeffs)
            return false;  // geometry kept; the shape stays dirty so the next call retries
        position = 0;
        decim = s.M;
        interp = s.L;
        num_taps = s.N;
        kernel = active_selector<Parts>()(this);
    } else if (s.M != decim) {
        position = 0;
        decim = s.M;
        kernel = active_selector<Parts>()(this);
    }
    // Same geometry: position and kernel carry on, so a redesign causes no phase jump.

    float* proto = new (std::nothrow) float[num_taps];
    if (!proto)
        return false;
    s.generate(proto);
    s.dirty = 0;

    const uint64_t T = taps_per_phase;
    for (uint64_t p = 0; p < interp; ++p)
        for (uint64_t j = 0; j < T; ++j)
            for (unsigned part = 0; part < Parts; ++part)
                coeffs[Parts * (p * T + j) + part] = proto[p + j * interp];
    delete[] proto;
    return true;
}

template <unsigned Parts>
uint64_t basic_fir_filter<Parts>::current_taps_per_phase()
{
    if (!shape)
        return 0;
    reconfigure();
    return taps_per_phase;
}

template <unsigned Parts>
uint64_t basic_fir_filter<Parts>::process(float* out, const float* in, uint64_t count)
{
    if (!shape || !reconfigure() || !coeffs)
        return 0;
    return kernel(this, out, in, count);
}

template class basic_fir_filter<1>;
template class basic_fir_filter<2>;
