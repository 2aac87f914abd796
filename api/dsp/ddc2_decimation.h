// Mixing and decimation of one second-stage DDC: the first-stage stream (complex floats on a
// +-2^31 scale) is mixed with an oscillator at minus the channel offset and run through a fixed
// plan of decimation stages to 312500 Hz complex baseband on a +-1 scale.
//
// The DDC object owns one of these: prepare() and release() from its block allocation and
// release, start_worker(), process() and stop_worker() on its worker thread. A source block is
// taken in slices of mix_chunk samples, so that the mixed samples and every stage's data stay in
// the core's cache from the mixer to the last stage instead of passing through memory once per
// stage. For each slice every stage filters in place in one work buffer (history area, data
// area, save area); the history of all stages is restored and saved with one copy each way plus
// one copy of T samples per stage. The outputs of the slices gather in an output buffer.
#pragma once

#include <cstdint>

#include "dsp/complex_oscilator.h"
#include "dsp/demod_kernels.h"
#include "dsp/fir_filter.h"
#include "dsp/fir_shape.h"

// One row of the plan. Boxcar stages (1-3) use order and decimation; low-pass stages (4-5) use
// N, cut-off, L and M. A boxcar stage with decimation <= 1 or a low-pass stage with M = 0 is
// not used.
struct ddc2_stage_plan {
    uint8_t order, decimation;
    uint32_t taps, cutoff, interp, decim;
};
constexpr uint32_t ddc2_stage_count = 5;
// Boxcar cascade of order 4 by 3; low-pass by 5 (N 56, 224 kHz); low-pass 9/16 (N 396,
// 134.3 kHz): 8333333.33 Hz -> 2777777.78 -> 555555.56 -> 312500 Hz.
extern const ddc2_stage_plan ddc2_decimation_plan[ddc2_stage_count];

class ddc2_decimation {
public:
    ddc2_decimation();
    ~ddc2_decimation();
    ddc2_decimation(const ddc2_decimation&) = delete;
    ddc2_decimation& operator=(const ddc2_decimation&) = delete;

    // Sets up the plan for a source of `source_rate` Hz (its exact rate) delivering blocks of
    // `source_block_length` samples: marks the stages in use, designs them (the first in use
    // carries the gain 2^-31), allocates the work buffer and clears the saved history.
    // 0, or ERROR_OUTOFMEMORY (14) with no work buffer held.
    uint32_t prepare(double source_rate, uint64_t source_block_length);
    // Releases the work buffer; the filters keep their coefficients and running positions.
    void release();

    // Worker start: creates the oscillator and tunes it to -offset / nominal_rate cycles per
    // sample (nominal_rate: the source's integer rate). False when memory is short.
    bool start_worker(int32_t offset_hz, uint32_t nominal_rate);
    void stop_worker();

    // One source block of the prepared length: picks up a changed offset (the oscillator's phase
    // runs on), mixes the block into the data area and runs every stage in use. Returns the
    // number of 312500 Hz outputs and points *out at them (valid until the next call).
    uint64_t process(const complex_float* block, int32_t offset_hz, const complex_float** out);

    uint8_t stage_in_use[ddc2_stage_count] = {};
    uint64_t history_total = 0;  // sum of T over the stages in use (112 with the plan)
    // Source samples mixed and filtered at a time: 64 KB of complex floats.
    static constexpr uint64_t mix_chunk = 8192;
    fir_filter_complex filters[ddc2_stage_count];
    fir_shape<6> boxcar[3];
    fir_shape<0> sinc[2];

private:
    void retune(int32_t offset_hz);

    uint64_t process_chunk(const complex_float* block, uint64_t count, complex_float* out);

    complex_float* work = nullptr;  // history_total + mix_chunk + history_total samples
    complex_float* history_save = nullptr;
    complex_float* output = nullptr;  // room for the outputs of one source block
    uint64_t block_length = 0;      // S
    complex_oscilator::oscilator* oscillator = nullptr;
    int32_t offset = 0;             // offset the oscillator is tuned for
    uint32_t nominal = 0;
};
