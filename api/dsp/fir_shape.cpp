/*
 * Builds the prototype taps that a polyphase filter splits into L phases. Setters set dirty only
 * on a real change, so the filter's next reconfigure calls generate, which writes all N taps.
 * fir_shape<0> is a windowed-sinc low-pass whose taps sum to L * gain, fir_shape<2> a
 * cosine-modulated sinc passing cutoff to high_edge, and a nonzero slope turns either into
 * frequency sampling of a dB-per-octave slope. fir_shape<6> convolves order boxcars of length M.
 * Frequencies are relative to design_rate, which is L times rate.
 */
#include "dsp/fir_shape.h"

#include "dsp/fir_window.h"

#include <cmath>
#include <new>

namespace {

constexpr double pi = 3.14159265358979323846;

const fir_window_params window_params{};  // alpha 0.16, sigma 0.4

// Stein's binary GCD; a zero argument returns the other. For gcd(12, 18), shift 1 leaves 6 and 9,
// a becomes 3, b goes 9, 6, 3, 0, giving 3 << 1 = 6.
uint32_t binary_gcd(uint32_t a, uint32_t b)
{
    if (a == 0) return b;
    if (b == 0) return a;
    int shift = 0;
    while (((a | b) & 1) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1) == 0) a >>= 1;
    do {
        while ((b & 1) == 0) b >>= 1;
        if (a > b) {
            const uint32_t t = a;
            a = b;
            b = t;
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

// Multiplies taps[0 .. count-1] by factor, as the designs normalise.
void scale_taps(float* taps, uint32_t count, double factor)
{
    for (uint32_t i = 0; i < count; ++i)
        taps[i] = float(taps[i] * factor);
}

}  // namespace

// --- length and ratio ------------------------------------------------------------------------

void fir_shape_size::set_size(uint32_t n)
{
    // Ignored when unchanged, not a multiple of L, or under 4 taps per phase.
    if (n == N || n % L != 0 || n / L < 4)
        return;
    N = n;
    dirty = 1;
    size_changed();
}

bool fir_shape_size::set_ratio(uint32_t l, uint32_t m)
{
    // A zero factor would break every filter (no phase, or a resampler that never stops).
    if (l == 0 || m == 0)
        return false;
    const uint32_t g = binary_gcd(l, m);
    l /= g;
    m /= g;
    if (l == L && m == M)
        return true;
    // Refused, with nothing changed, when N cannot split into l phases of at least 4 taps; a ratio
    // of 6/4 arrives here as 3/2.
    if (N % l != 0 || N / l < 4)
        return false;
    L = l;
    M = m;
    dirty = 1;
    // For sinc designs, rate 48000 at 3/2 gives design_rate 144000 and output_rate 72000.
    ratio_changed();
    return true;
}

void fir_shape_window::set_window(uint32_t kind)
{
    if (kind > fir_window_flat_top || kind == window_kind)
        return;
    window_kind = kind;
    dirty = 1;
}

// --- sinc designs ----------------------------------------------------------------------------

void fir_shape_sinc_filter::ratio_changed()
{
    design_rate = L * rate;
    output_rate = design_rate / M;
}

void fir_shape_sinc_filter::set_rate(double hz)
{
    if (hz == 0.0 || hz == rate)
        return;
    rate = hz;
    design_rate = L * rate;
    output_rate = L * rate / M;
    dirty = 1;
}

void fir_shape_sinc_filter::set_cutoff(double hz)
{
    if (hz == cutoff)
        return;
    cutoff = hz;
    dirty = 1;
}

void fir_shape_sinc_filter::set_slope(double db_per_octave)
{
    if (db_per_octave == slope)
        return;
    slope = db_per_octave;
    dirty = 1;
}

void fir_shape_sinc_filter::write_bare_window(float* out)
{
    out[N - 1] = 0.0f;
    fir_window(window_params, out, N - 1, fir_window_full, window_kind);
}

bool fir_shape_sinc_filter::design_slope(float* out, double lo, double hi)
{
    // Bins are 1/N cycles per sample apart and start at zero, so bins outside lo..hi stay 0.
    const uint32_t K = N / 2;
    // One spare sample: an odd N makes the frequency sampling read H[K].
    float* H = new (std::nothrow) float[K + 1]();
    if (!H)
        return false;
    // lo is raised to 1 Hz because the log of a zero edge is infinite.
    if (lo <= 0.0) lo = 1.0;
    if (hi <= lo) hi = lo + 1.0;
    const double lo_n = lo / design_rate;
    const double hi_n = hi / design_rate;
    const double step = 1.0 / N;
    const double amp = 1.0 / (N - 1);
    const uint64_t k0 = uint64_t(lo_n / step);
    if (k0 < K)
        H[k0] = float(amp);
    const double log2_lo = std::log10(lo_n) / std::log10(2.0);
    double f = lo_n;
    for (uint64_t m = 1; k0 + m < K; ++m) {
        f += step;
        if (f > hi_n)
            break;
        const double log2_f = std::log10(f) / std::log10(2.0);
        // Rises slope dB per octave above lo's amplitude of 1/(N - 1): with slope 6, a bin at 2*lo
        // gets 10^0.3 times it, about twice.
        H[k0 + m] = float(amp * std::pow(10.0, (log2_f - log2_lo) * slope * 0.05));
    }
    const bool ok = fir_frequency_sampling(out, H, window_kind, N, L * gain);
    delete[] H;
    return ok;
}

bool fir_frequency_sampling(float* out, const float* H, uint32_t kind, uint32_t N, double g)
{
    uint32_t n = N;
    // An even N designs odd length N - 1 with the last tap 0: N = 32 gives taps 0..30 symmetric
    // about 15.
    if (N % 2 == 0) {
        n = N - 1;
        out[N - 1] = 0.0f;
    }
    const uint32_t half = n / 2;
    float* table = new (std::nothrow) float[uint64_t(n) + half + 2];
    if (!table)
        return false;
    float* cosines = table;              // n + 1 values
    float* window = table + n + 1;       // half + 1 values, centre first
    for (uint32_t i = 0; i <= n; ++i)
        cosines[i] = float(std::cos(2.0 * pi * i / n));
    for (uint32_t j = 0; j <= half; ++j)
        window[j] = 0.0f;
    fir_window(window_params, window, n, fir_window_half_reversed, kind);
    for (uint32_t j = 0; j <= half; ++j) {
        double s = 0.0;
        for (uint32_t k = 0; k <= half; ++k)
            s += H[k] * cosines[uint64_t(j) * k % n];
        const float v = float(window[j] * s * 2.0 * g);
        out[half + j] = v;
        out[half - j] = v;
    }
    delete[] table;
    return true;
}

fir_shape<0>::fir_shape()
{
    N = 32;
}

void fir_shape<0>::generate(float* out)
{
    for (uint32_t i = 0; i < N; ++i)
        out[i] = 0.0f;
    // A nonzero slope replaces the sinc with frequency sampling from 0 to cutoff.
    if (slope != 0.0) {
        if (!design_slope(out, 0.0, cutoff))
            write_bare_window(out);
        return;
    }
    const uint32_t n = N - 1;
    const uint32_t half = n / 2;
    // wc is cutoff over half the design rate; the centre tap takes the sinc's limit, wc.
    const double wc = 2.0 * cutoff / design_rate;
    fir_window(window_params, out, n, fir_window_first_half, window_kind);
    out[half] = float(out[half] * wc);
    for (uint32_t i = 1; i <= half; ++i) {
        // Reads the window at half - i before that slot is overwritten.
        const double v = std::sin(i * pi * wc) * out[half - i] / (i * pi);
        out[half + i] = float(v);
        out[half - i] = float(v);
    }
    double side = 0.0;
    for (uint32_t i = 1; i <= half; ++i)
        side += out[half + i];
    // Taps are scaled to total L * gain, or zeroed when their sum is 0.
    const double s = out[half] + 2.0 * side;
    scale_taps(out, n, s != 0.0 ? L * gain / s : 0.0);
}

fir_shape<2>::fir_shape()
{
    N = 32;
}

void fir_shape<2>::set_low(double hz)
{
    if (hz == cutoff)
        return;
    cutoff = hz;
    if (cutoff >= high_edge)
        high_edge = hz + 1.0;
    dirty = 1;
}

void fir_shape<2>::set_high(double hz)
{
    if (hz == high_edge)
        return;
    high_edge = hz;
    if (high_edge <= cutoff)
        cutoff = hz - 1.0;
    dirty = 1;
}

void fir_shape<2>::generate(float* out)
{
    for (uint32_t i = 0; i < N; ++i)
        out[i] = 0.0f;
    if (slope != 0.0) {
        if (!design_slope(out, cutoff, high_edge))
            write_bare_window(out);
        return;
    }
    const uint32_t n = N - 1;
    const uint32_t half = n / 2;
    // b is the band width and c the radians per tap at the band's centre, both against
    // design_rate.
    const double b = (high_edge - cutoff) / design_rate;
    const double c = (cutoff + high_edge) / design_rate * pi;
    // The 2 offsets the halving of gain by the cosine; these taps are not normalised by their sum.
    const double scale = 2.0 * L * gain;
    fir_window(window_params, out, n, fir_window_first_half, window_kind);
    out[half] = float(out[half] * b * scale);
    for (uint32_t i = 1; i <= half; ++i) {
        const double v = scale * std::sin(i * pi * b) * std::cos(i * c) * out[half - i] / (i * pi);
        out[half + i] = float(v);
        out[half - i] = float(v);
    }
}

// --- boxcar cascade --------------------------------------------------------------------------

fir_shape<6>::fir_shape()
{
    N = 4;
}

void fir_shape<6>::derive_size()
{
    // Rounds (M - 1) * order + 4 down to a multiple of 4, never below the cascade length: M = 4
    // and order 3 give 12 for 10 taps.
    N = ((M - 1) * order + 4) & ~3u;
}

void fir_shape<6>::set_order(uint32_t count)
{
    if (count == order)
        return;
    order = count;
    derive_size();
    dirty = 1;
}

void fir_shape<6>::set_decimation(uint32_t m)
{
    // A boxcar of length 0 has no taps to cascade.
    if (m == 0 || m == M)
        return;
    M = m;
    derive_size();
    dirty = 1;
}

void fir_shape<6>::generate(float* out)
{
    uint32_t len = 0;
    if (order > 0) {
        for (uint32_t i = 0; i < M; ++i)
            out[i] = 1.0f;
        len = M;
        // Each pass convolves with one more length-M boxcar: M = 3 and order 2 turn 1 1 1 into 1 2
        // 3 2 1.
        for (uint32_t pass = 1; pass < order; ++pass) {
            for (uint32_t i = 0; i < M - 1; ++i)
                out[len + i] = 0.0f;
            len += M - 1;
            // Downwards, so each sum reads the previous pass's values.
            for (uint32_t b = len; b-- > 0;) {
                float sum = out[b];
                for (uint32_t k = 1; k < M && k <= b; ++k)
                    sum += out[b - k];
                out[b] = sum;
            }
        }
        double s = 0.0;
        for (uint32_t i = 0; i < len; ++i)
            s += out[i];
        if (s != 0.0) {
            const float factor = float(L * gain / s);
            for (uint32_t i = 0; i < len; ++i)
                out[i] *= factor;
        }
    }
    // With order 0, every tap is zero.
    for (uint32_t i = len; i < N; ++i)
        out[i] = 0.0f;
}
