// Body of the activity power spectrum, compiled once per member: sign-extended samples (generic,
// SSE) or samples x 65536 (SSE2, AVX), each file with its own instruction-set flags.
#pragma once

#include <cstring>

#include "dsp/activity_spectrum.h"

// Internal linkage: each including file is built with its own instruction-set flags, and
// the linker must never pick one file's copy for another.
namespace activity_body {
namespace {

constexpr uint32_t n_fft = activity_bins;  // complex points of the transform

template <bool widened>
inline void power_spectrum(const fft_tables& t, float* work, complex_float* scratch,
                           const int16_t* samples)
{
    // 1. Window the 131072 real samples and load them as 65536 complex values z[m] =
    //    x[2m] + i x[2m+1], in bit-reversed order.
    float* z = work;
    const float* w = t.window;
    for (uint32_t m = 0; m < n_fft; ++m) {
        const int32_t a = samples[2 * m], b = samples[2 * m + 1];
        const float re = widened ? float(a * 65536) : float(a);
        const float im = widened ? float(b * 65536) : float(b);
        const uint32_t d = 2 * t.bit_reverse[m];
        z[d] = re * w[2 * m];
        z[d + 1] = im * w[2 * m + 1];
    }

    // 2. Radix-2 decimation in time, in place. Twiddle of span 2h: e^(-i pi j / h), the table
    //    entry j x 65536 / h.
    const float* tw = reinterpret_cast<const float*>(t.twiddle);
    for (uint32_t h = 1; h < n_fft; h <<= 1) {
        const uint32_t stride = n_fft / h;
        for (uint32_t g = 0; g < n_fft; g += 2 * h) {
            float* lo = z + 2 * g;
            float* hi = lo + 2 * h;
            for (uint32_t j = 0; j < h; ++j) {
                const float wr = tw[2 * j * stride], wi = tw[2 * j * stride + 1];
                const float br = hi[2 * j] * wr - hi[2 * j + 1] * wi;
                const float bi = hi[2 * j] * wi + hi[2 * j + 1] * wr;
                const float ar = lo[2 * j], ai = lo[2 * j + 1];
                lo[2 * j] = ar + br;
                lo[2 * j + 1] = ai + bi;
                hi[2 * j] = ar - br;
                hi[2 * j + 1] = ai - bi;
            }
        }
    }

    // 3. Split into the spectrum of the real samples, without the factor 1/2:
    //    Y[k] = E - i W O, E = Z[k] + conj Z[N-k], O = Z[k] - conj Z[N-k], W = e^(-i pi k / N);
    //    Y[N-k] = conj E - i conj(W O). The powers go to scratch, then to the start of work.
    float* p = reinterpret_cast<float*>(scratch);
    p[0] = (z[0] + z[1]) * (z[0] + z[1]);
    for (uint32_t k = 1; k <= n_fft / 2; ++k) {
        const uint32_t r = n_fft - k;
        const float zr = z[2 * k], zi = z[2 * k + 1], cr = z[2 * r], ci = -z[2 * r + 1];
        const float er = zr + cr, ei = zi + ci, or_ = zr - cr, oi = zi - ci;
        const float wr = tw[2 * k], wi = tw[2 * k + 1];
        const float vr = wr * or_ - wi * oi, vi = wr * oi + wi * or_;  // W O
        // -i (vr + i vi) = vi - i vr
        const float yr = er + vi, yi = ei - vr;
        p[k] = yr * yr + yi * yi;
        if (r != k) {
            const float ur = er - vi, ui = -ei - vr;  // conj E - i conj(W O)
            p[r] = ur * ur + ui * ui;
        }
    }
    std::memcpy(work, p, sizeof(float) * n_fft);
}

}  // namespace
}  // namespace activity_body
