// One-pole IIR smoother: y <- (1 - a) x + a y, a = exp(-2 pi fc / fs), on float samples.
//
// The demodulator follows the mean of the FM discriminator output with it (the AFC estimate).
// Three members give bit-identical results; the factory picks one from cpu_features.
#pragma once

#include <cstdint>

template <typename T>
struct iir_1;

template <>
struct iir_1<float> {
    class iir {
    public:
        float gain = 1.0f;   // 1 - pole, in single precision
        float pole = 0.0f;   // exp(-2 pi x), computed in double
        float state = 0.0f;  // the smoothed value y

        // The min/max forms report the extremes of the input (not the output); they need n >= 1.
        virtual void run_minmax(const float* x, uint64_t n, float* min, float* max) = 0;
        virtual void run(const float* x, uint64_t n) = 0;
        virtual void filter_minmax(float* out, const float* in, uint64_t n, float* min,
                                   float* max) = 0;
        virtual void filter(float* out, const float* in, uint64_t n) = 0;
        virtual void remove_minmax(float* out, const float* in, uint64_t n, float* min,
                                   float* max) = 0;
        virtual void remove(float* out, const float* in, uint64_t n) = 0;
        virtual void set_cutoff(double x);
        virtual float get_state(float* out);
        virtual void reset();
        // Owners hold and delete the members through this base.
        virtual ~iir() = default;
    };

    class iir_generic : public iir {
    public:
        void run_minmax(const float* x, uint64_t n, float* min, float* max) override;
        void run(const float* x, uint64_t n) override;
        void filter_minmax(float* out, const float* in, uint64_t n, float* min,
                           float* max) override;
        void filter(float* out, const float* in, uint64_t n) override;
        void remove_minmax(float* out, const float* in, uint64_t n, float* min,
                           float* max) override;
        void remove(float* out, const float* in, uint64_t n) override;
    };

    // Same (scalar) code as the generic member.
    class iir_sse : public iir_generic {};

    // Operations 1-6 in AVX encoding; same arithmetic, so bit-identical to the generic member.
    class iir_avx : public iir_sse {
    public:
        void run_minmax(const float* x, uint64_t n, float* min, float* max) override;
        void run(const float* x, uint64_t n) override;
        void filter_minmax(float* out, const float* in, uint64_t n, float* min,
                           float* max) override;
        void filter(float* out, const float* in, uint64_t n) override;
        void remove_minmax(float* out, const float* in, uint64_t n, float* min,
                           float* max) override;
        void remove(float* out, const float* in, uint64_t n) override;
    };

    // The family's table, in order of preference: create_for takes the first member whose
    // features the processor has; tests and benchmarks walk the same table. The SSE member
    // runs the generic member's code (built for the x86-64 baseline, which includes SSE).
    struct member {
        const char* name;
        uint8_t needs;  // cpu_features bits
        iir* (*make)();
    };
    static const member members[];
    static const unsigned member_count;

    // x is the normalised cut-off fc / fs. Member by cpu_features: AVX, else SSE, else generic.
    // Throws std::bad_alloc when memory is exhausted; the caller deletes the instance.
    static iir* create(double x);
    // The same for a given feature byte (tests and benchmarks force a member with it).
    static iir* create_for(double x, uint8_t features);
};
