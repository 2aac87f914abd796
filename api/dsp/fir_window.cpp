/*
 * Evaluates the window formulas one point at a time and writes them in one of three buffer
 * layouts. Only the first ceil(n / 2) points are computed. The full layout mirrors them, which
 * holds because each formula gives the same value at i and at n - 1 - i (cos(k theta) and the
 * distance from the centre are unchanged by that swap).
 */
#include "dsp/fir_window.h"

#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

// At the centre of an odd-length window theta is pi and each cos(k t) equals (-1)^k, so every term
// adds. The centre value is then the sum of the coefficients, for example 1.0 for the
// Blackman-Harris set.
double cosine_sum(double theta, const double* a, int terms)
{
    // a0 - a1 cos(t) + a2 cos(2t) - ..., each cos(k t) evaluated directly.
    double v = a[0];
    double sign = -1.0;
    for (int k = 1; k < terms; ++k, sign = -sign)
        v += sign * a[k] * std::cos(k * theta);
    return v;
}

double window_value(const fir_window_params& params, uint32_t kind, uint32_t n, uint32_t i)
{
    // span = n - 1, so i = 0 and i = n - 1 are the two ends. The caller rejects n below 2, so span
    // is never zero.
    const double span = double(n - 1);
    const double theta = 2.0 * pi * i / span;
    const double centre = span / 2.0;
    switch (kind) {
    case fir_window_triangular:
        // Example n = 4: centre is 1.5 and the values are 0.25 and 0.75 for i = 0 and 1
        // (mirrored), so the ends never reach zero.
        return (n / 2.0 - std::fabs(i - centre)) * 2.0 / n;
    case fir_window_sine:
        return std::sin(pi * i / span);
    case fir_window_hamming:
        return 0.54 - 0.46 * std::cos(theta);
    case fir_window_blackman:
        return (1.0 - params.alpha) / 2.0 - 0.5 * std::cos(theta) +
               params.alpha / 2.0 * std::cos(2.0 * theta);
    case fir_window_hann:
        // Example n = 5: theta = pi i / 2, giving 0, 0.5, 1, 0.5, 0.
        return 0.5 * (1.0 - std::cos(theta));
    case fir_window_lanczos: {
        const double u = pi * (2.0 * i / span - 1.0);
        // u runs from -pi to pi. At the centre of an odd-length window 2i / span is exactly 1, so
        // u is exactly 0, and the limit 1 is returned instead of 0 / 0.
        return u == 0.0 ? 1.0 : std::sin(u) / u;
    }
    case fir_window_gaussian: {
        // sigma scales the half-length. With sigma 0.4 the ends (r = -2.5 and 2.5) fall to
        // exp(-3.125), about 0.044.
        const double r = (i - centre) / (params.sigma * centre);
        return std::exp(-0.5 * r * r);
    }
    case fir_window_bartlett_hann:
        return 0.62 - 0.48 * std::fabs(i / span - 0.5) - 0.38 * std::cos(theta);
    case fir_window_nuttall: {
        static const double a[] = {0.355768, 0.487396, 0.144232, 0.012604};
        return cosine_sum(theta, a, 4);
    }
    case fir_window_blackman_harris: {
        static const double a[] = {0.35875, 0.48829, 0.14128, 0.01168};
        return cosine_sum(theta, a, 4);
    }
    case fir_window_blackman_nuttall: {
        static const double a[] = {0.3635819, 0.4891775, 0.1365995, 0.0106411};
        return cosine_sum(theta, a, 4);
    }
    case fir_window_flat_top: {
        static const double a[] = {1.0, 1.93, 1.29, 0.388, 0.032};
        return cosine_sum(theta, a, 5);
    }
    default:
        return 0.0;  // kind 0: no window
    }
}

}  // namespace

uint32_t fir_window(const fir_window_params& params, float* out, uint32_t n, uint32_t mode,
                    uint32_t kind)
{
    // The formulas divide by n - 1.
    if (n < 2 || kind > fir_window_flat_top || mode > fir_window_full)
        return 0;
    // h = ceil(n / 2). For n = 5, h is 3 and the centre is index 2; for n = 4, h is 2.
    const uint32_t h = n / 2 + n % 2;
    for (uint32_t j = 0; j < h; ++j) {
        const float v = float(window_value(params, kind, n, j));
        switch (mode) {
        case fir_window_first_half:
            out[j] = v;
            break;
        case fir_window_half_reversed:
            // Centre first: out[0] receives w(h - 1), which is the centre point for an odd n.
            out[h - 1 - j] = v;
            break;
        default:
            out[j] = v;
            // For an odd n the last pass has j = n - 1 - j, so the centre slot is written twice
            // with the same value.
            out[n - 1 - j] = v;
            break;
        }
    }
    return mode == fir_window_full ? n : h;
}
