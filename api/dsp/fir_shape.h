// Prototype designers of the library's FIR filters.
//
// A shape holds the design parameters of one filter and a dirty flag; its filter (fir_filter.h)
// reads the geometry (L, M, N), calls generate() when the flag is set, and clears the flag.
#pragma once

#include <cstdint>

class fir_shape_generator {
public:
    uint32_t L = 1;      // interpolation factor
    uint32_t M = 1;      // decimation factor
    uint32_t N = 0;      // prototype length
    double gain = 1.0;   // the taps sum to L * gain (low-pass, boxcar)
    uint8_t dirty = 1;   // set by every design change, cleared by the filter after a redesign

    // Writes the N prototype taps.
    virtual void generate(float* out) = 0;
    virtual ~fir_shape_generator() = default;
};

// Length and ratio rules: N stays a multiple of L with N / L >= 4.
class fir_shape_size : public fir_shape_generator {
public:
    void set_size(uint32_t n);
    // Reduces L / M by their greatest common divisor; false (nothing changed) when N is not a
    // multiple of the reduced L.
    bool set_ratio(uint32_t l, uint32_t m);
    virtual void size_changed() {}

protected:
    // Ratio stored: lets the sinc shapes keep their derived rates in step.
    virtual void ratio_changed() {}
};

class fir_shape_window : public fir_shape_size {
public:
    uint32_t window_kind = 4;   // see fir_window.h
    void set_window(uint32_t kind);
};

// Windowed-sinc designs (low-pass and band-pass) and their sloped frequency-sampling form.
class fir_shape_sinc_filter : public fir_shape_window {
public:
    double rate = 48000.0;         // input sample rate, Hz
    double output_rate = 48000.0;  // L * rate / M
    double design_rate = 48000.0;  // L * rate
    double slope = 0.0;            // dB per octave; 0 selects the plain design
    double cutoff = 1000.0;        // Hz (the low edge of a band-pass)

    void set_rate(double hz);
    void set_cutoff(double hz);
    void set_slope(double db_per_octave);

    // Frequency-sampling design between lo and hi Hz with `slope` dB per octave above lo;
    // false when a temporary allocation failed.
    bool design_slope(float* out, double lo, double hi);

protected:
    void ratio_changed() override;
    // Shared by both sinc shapes: the fallback when the slope design cannot allocate.
    void write_bare_window(float* out);
};

// Shape kinds, numbered as the filters' owners name them.
template <int Kind> class fir_shape;

// Windowed-sinc low-pass.
template <> class fir_shape<0> : public fir_shape_sinc_filter {
public:
    fir_shape();
    void generate(float* out) override;
};

// Windowed band-pass between cutoff (low edge) and high_edge.
template <> class fir_shape<2> : public fir_shape_sinc_filter {
public:
    double high_edge = 3000.0;

    fir_shape();
    void generate(float* out) override;
    void set_low(double hz);
    void set_high(double hz);
};

// Cascade of `order` boxcars of length M (CIC-like decimation stage).
template <> class fir_shape<6> : public fir_shape_generator {
public:
    uint32_t order = 1;

    fir_shape();
    void generate(float* out) override;
    void set_order(uint32_t count);
    void set_decimation(uint32_t m);

private:
    void derive_size();
};

// Zero-phase frequency-sampling design: taps from the magnitude samples H[0 .. n/2] (n = N, or
// N - 1 for an even N), windowed by `kind` and scaled by 2 * g. False when the table cannot be
// allocated.
bool fir_frequency_sampling(float* out, const float* H, uint32_t kind, uint32_t N, double g);
