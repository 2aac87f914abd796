/*
 * Shifts complex samples by an offset frequency and decimates them. Each block is cut into chunks,
 * each chunk is mixed by the oscillator and run through the boxcar and sinc stages in use, and the
 * outputs are gathered in one buffer. prepare sizes that buffer and must come before process;
 * start_worker creates the oscillator that process and retune need.
 */
#include "dsp/ddc2_decimation.h"

#include <cstring>
#include <new>

// The first three entries are boxcar stages, in use only when their decimation exceeds 1; the last
// two are sinc stages, in use only when decim is above 0.
const ddc2_stage_plan ddc2_decimation_plan[ddc2_stage_count] = {
    {4, 3, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0},
    {0, 0, 56, 224000, 1, 5},
    {0, 0, 396, 134300, 9, 16},
};

namespace {

constexpr std::align_val_t work_alignment{32};
// prepare returns this when the work buffer cannot be allocated, and 0 on success.
constexpr uint32_t error_outofmemory = 14;

}  // namespace

ddc2_decimation::ddc2_decimation()
{
    // Filters 0 to 2 take the boxcar shapes and filters 3 to 4 the sinc shapes, in the plan's
    // order.
    for (uint32_t i = 0; i < 3; ++i)
        filters[i].set_shape(&boxcar[i]);
    for (uint32_t i = 0; i < 2; ++i) {
        sinc[i].set_window(10);  // Blackman-Harris
        filters[3 + i].set_shape(&sinc[i]);
    }
}

ddc2_decimation::~ddc2_decimation()
{
    stop_worker();
    release();
}

uint32_t ddc2_decimation::prepare(double source_rate, uint64_t source_block_length)
{
    // Freeing first means a failed prepare leaves no buffer and block_length 0, so process then
    // yields nothing.
    release();
    // The first stage in use brings the +-2^31 scale of the first-stage samples to +-1.
    double pending_gain = 1.0 / 2147483648.0;
    // The first stage that asks receives the pending gain and every later stage 1.0, so the scale
    // is applied once.
    auto take_gain = [&pending_gain] {
        const double g = pending_gain != 0.0 ? pending_gain : 1.0;
        pending_gain = 0.0;
        return g;
    };
    double rate = source_rate;
    for (uint32_t i = 0; i < 3; ++i) {
        const ddc2_stage_plan& p = ddc2_decimation_plan[i];
        stage_in_use[i] = p.decimation > 1;
        if (!stage_in_use[i])
            continue;
        boxcar[i].set_order(p.order);
        boxcar[i].set_decimation(p.decimation);
        boxcar[i].gain = take_gain();
        boxcar[i].dirty = 1;
        rate /= p.decimation;
    }
    for (uint32_t i = 0; i < 2; ++i) {
        const ddc2_stage_plan& p = ddc2_decimation_plan[3 + i];
        stage_in_use[3 + i] = p.decim > 0;
        if (!stage_in_use[3 + i])
            continue;
        fir_shape<0>& s = sinc[i];
        s.set_ratio(1, 1);  // so that the size is accepted whatever L was before
        s.set_rate(rate);
        s.set_size(p.taps);
        s.set_ratio(p.interp, p.decim);
        s.set_cutoff(p.cutoff);
        rate = rate * p.interp / p.decim;
        s.dirty = 1;
        s.gain = take_gain();
    }
    history_total = 0;
    for (uint32_t i = 0; i < ddc2_stage_count; ++i)
        if (stage_in_use[i])
            history_total += filters[i].current_taps_per_phase();  // designs the stage

    // Outputs of one block: the window starts in a stage's input never depend on how the input
    // was sliced, so each stage gives at most ceil(n L / M) + 1 of them.
    uint64_t outputs = source_block_length;
    for (uint32_t i = 0; i < ddc2_stage_count; ++i) {
        if (!stage_in_use[i])
            continue;
        const uint64_t l = filters[i].interp > 1 ? filters[i].interp : 1;
        const uint64_t m = filters[i].decim > 1 ? filters[i].decim : 1;
        // Example: 1000 inputs into a stage with L 1 and M 4 give (1000 + 3) / 4 + 1 = 251; the
        // bound then compounds stage by stage.
        outputs = (outputs * l + m - 1) / m + 1;
    }
    const uint64_t chunk = source_block_length < mix_chunk ? source_block_length : mix_chunk;
    // Layout: h history slots, the mixed chunk, h saved-history slots, then the outputs of one
    // whole block.
    const uint64_t samples = chunk + 2 * history_total + outputs;
    work = static_cast<complex_float*>(
        ::operator new(samples * sizeof(complex_float), work_alignment, std::nothrow));
    if (!work)
        return error_outofmemory;
    block_length = source_block_length;
    history_save = work + history_total + chunk;
    output = history_save + history_total;
    // With zeroed history, the first chunk is filtered as if zero samples preceded it.
    std::memset(static_cast<void*>(history_save), 0, history_total * sizeof(complex_float));
    return 0;
}

void ddc2_decimation::release()
{
    ::operator delete(work, work_alignment, std::nothrow);
    work = nullptr;
    history_save = nullptr;
    output = nullptr;
    block_length = 0;
}

bool ddc2_decimation::start_worker(int32_t offset_hz, uint32_t nominal_rate)
{
    // Any previous oscillator is dropped first; if creation fails none remains, and process and
    // retune must not run.
    stop_worker();
    try {
        oscillator = complex_oscilator::create();
    } catch (const std::bad_alloc&) {
        return false;
    }
    nominal = nominal_rate;
    offset = offset_hz;
    // Example: an offset of 12000 Hz at 48000 gives -0.25 cycles per sample, which moves a tone at
    // the offset down to 0 Hz.
    const double f = -double(offset_hz) / nominal_rate;
    // Skipping an unchanged frequency avoids rebuilding the oscillator state.
    if (oscillator->frequency != f)
        oscillator->set_frequency(f, false);
    return true;
}

void ddc2_decimation::stop_worker()
{
    delete oscillator;
    oscillator = nullptr;
}

void ddc2_decimation::retune(int32_t offset_hz)
{
    offset = offset_hz;
    const double f = -double(offset_hz) / nominal;
    if (oscillator->frequency != f)
        oscillator->set_frequency(f, false);  // no phase jump
}

uint64_t ddc2_decimation::process(const complex_float* block, int32_t offset_hz,
                                  const complex_float** out)
{
    if (offset_hz != offset)
        retune(offset_hz);
    uint64_t outputs = 0;
    // Each chunk is at most mix_chunk samples, which fits the chunk space prepare reserved; each
    // chunk's outputs follow the previous ones.
    for (uint64_t done = 0; done < block_length; done += mix_chunk) {
        const uint64_t count = block_length - done < mix_chunk ? block_length - done : mix_chunk;
        outputs += process_chunk(block + done, count, output + outputs);
    }
    *out = output;
    return outputs;
}

uint64_t ddc2_decimation::process_chunk(const complex_float* block, uint64_t count, complex_float* out)
{
    const uint64_t h = history_total;
    complex_float* data = work + h;
    oscillator->mix(reinterpret_cast<float*>(data), reinterpret_cast<const float*>(block), count);
    // The stage histories saved by the previous chunk are laid back in front of the mixed data.
    std::memcpy(static_cast<void*>(work), history_save, h * sizeof(complex_float));

    uint64_t n = count;
    complex_float* p = data;
    complex_float* q = history_save + h;
    // Each stage steps p back by its taps per phase, onto its own history. The previous stage
    // wrote its outputs starting at its own p, which is right after this history, so history and
    // input are contiguous.
    for (uint32_t i = 0; i < ddc2_stage_count; ++i) {
        if (!stage_in_use[i])
            continue;
        const uint64_t t = filters[i].taps_per_phase;
        p -= t;
        q -= t;
        // The last t samples of history plus input are saved before the in-place filter overwrites
        // them.
        std::memcpy(static_cast<void*>(q), p + n, t * sizeof(complex_float));
        // A stage that gets no input is not called and passes on zero samples.
        n = n > 0 ? filters[i].process(reinterpret_cast<float*>(p),
                                       reinterpret_cast<const float*>(p), n)
                  : 0;
    }
    std::memcpy(static_cast<void*>(out), p, n * sizeof(complex_float));
    return n;
}
