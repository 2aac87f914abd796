/*
 * Implements the per-block work of a second-stage DDC's demodulator thread and of its audio chain.
 * prepare() must run before any block: it builds the smoother and the two resamplers, learns the
 * channel filter's history length H and the resamplers' total history R, and lays out each buffer
 * as history, block, saved history. channel_block() filters a block in place behind its restored
 * history, measures levels, discriminates and smooths. resample() then filters that block's
 * discriminator output through both resamplers in the same real buffer. ddc2_audio_chain gathers
 * the audio into blocks of A samples and hands each one to the sink after gain, after band-pass
 * and after volume.
 */
#include "dsp/ddc2_demodulator.h"

#include <cstring>
#include <new>

#include "core/vector_kernels.h"
#include "dsp/channel_plan.h"

namespace {

constexpr std::align_val_t buffer_alignment{32};
constexpr uint32_t error_outofmemory = 14;

template <typename T>
T* allocate(uint64_t count)
{
    // Uses the nothrow aligned form, so a failed allocation yields null instead of throwing; every
    // caller checks for null.
    return static_cast<T*>(::operator new(count * sizeof(T), buffer_alignment, std::nothrow));
}

void release_buffer(void* p)
{
    ::operator delete(p, buffer_alignment, std::nothrow);
}

}  // namespace

ddc2_demodulator::~ddc2_demodulator()
{
    release();
}

void ddc2_demodulator::release()
{
    release_buffer(complex_buffer);
    release_buffer(real_buffer);
    complex_buffer = nullptr;
    real_buffer = nullptr;
    smoother.reset();
}

uint32_t ddc2_demodulator::prepare(fir_filter_complex& channel, uint32_t block_length,
                                   uint32_t audio_rate_index)
{
    // Drops any earlier buffers and smoother first, so a repeated prepare never leaks and a
    // failure leaves nothing held.
    release();
    try {
        smoother.reset(iir_1<float>::create(2.0 / 312500));
    } catch (const std::bad_alloc&) {
        return error_outofmemory;
    }
    // Asking for the taps designs the channel filter, which gives H before the buffers are sized.
    channel_taps = channel.current_taps_per_phase();

    const audio_rate_row& row = audio_rate_table[audio_rate_index];
    const uint32_t stage[2][4] = {{row.n1, row.cutoff1, row.l1, row.m1},
                                  {row.n2, row.cutoff2, row.l2, row.m2}};
    uint32_t rate = ddc2_sample_rate;
    resampler_total = 0;
    for (int i = 0; i < 2; ++i) {
        fir_shape<0>& s = resampler_shapes[i];
        resamplers[i].set_shape(&s);
        s.set_window(10);  // Blackman-Harris
        s.set_ratio(1, 1);  // so that the size is accepted whatever L was before
        s.set_size(stage[i][0]);
        s.set_rate(rate);
        s.set_ratio(stage[i][2], stage[i][3]);
        s.set_cutoff(stage[i][1]);
        resampler_total += uint32_t(resamplers[i].current_taps_per_phase());
        // Each stage's output rate feeds the next stage's design, in integer arithmetic: L 2 and M
        // 5 turn 312500 into 125000.
        rate = rate * stage[i][2] / stage[i][3];
    }

    block = block_length;
    complex_buffer = allocate<complex_float>(block + 2 * channel_taps);
    real_buffer = allocate<float>(uint64_t(block) + 2 * resampler_total);
    if (!complex_buffer || !real_buffer) {
        release();
        return error_outofmemory;
    }
    // Only the saved areas need zeros, because the first block copies them in as history and
    // writes every other sample itself.
    std::memset(static_cast<void*>(complex_buffer + channel_taps + block), 0,
                channel_taps * sizeof(complex_float));
    std::memset(real_buffer + resampler_total + block, 0, resampler_total * sizeof(float));
    // A zero previous sample makes the first discriminator step atan2(0, 0), which is 0.
    state = complex_float(0.0f, 0.0f);
    return 0;
}

const complex_float* ddc2_demodulator::channel_block(fir_filter_complex& channel,
                                                     const complex_float* in,
                                                     float compensation, float ratio,
                                                     levels* out)
{
    const uint64_t h = channel_taps;
    complex_float* p = complex_buffer;
    complex_float* save = complex_buffer + h + block;
    // Restores the H saved samples in front of the block, then saves the last H of history plus
    // block for the next call. Restoring must come first because the save step overwrites that
    // area.
    std::memcpy(static_cast<void*>(p), save, h * sizeof(complex_float));
    std::memcpy(static_cast<void*>(p + h), in, uint64_t(block) * sizeof(complex_float));
    std::memcpy(static_cast<void*>(save), p + block, h * sizeof(complex_float));
    // A filter that cannot be reconfigured leaves the buffer unfiltered and misaligned: such a
    // block must reach neither the levels nor the discriminator.
    if (block > 0 &&
        channel.process(reinterpret_cast<float*>(p), reinterpret_cast<const float*>(p), block) != block) {
        ++filter_failures;
        return nullptr;
    }

    float peak, rms;
    iq_level(nullptr, p, block, &peak, &rms);
    out->peak = floor_level(peak * compensation);
    out->rms = floor_level(rms * compensation);

    // Writes straight behind the R history slots, so resample() can filter in place without a
    // copy.
    float* discriminated = real_buffer + resampler_total;
    fm_discriminator(discriminated, p, block, &state, discriminator_scale(ratio));
    float lo, hi;
    smoother->run_minmax(discriminated, block, &lo, &hi);
    // The AFC offset comes from the smoother's state after it has run over the whole block.
    out->afc = afc_offset(smoother->state, ratio);
    return p;
}

uint64_t ddc2_demodulator::resample(const float** out)
{
    const uint32_t r = resampler_total;
    float* save = real_buffer + r + block;
    // The front layout is the second resampler's history, then the first's, then the block. The
    // saved area follows the same order, so one copy restores both histories.
    std::memcpy(real_buffer, save, r * sizeof(float));
    float* q = real_buffer + r;
    float* s = save + r;
    uint64_t n = block;
    for (fir_filter& f : resamplers) {
        const uint64_t t = f.taps_per_phase;
        // Stepping q back by t puts this resampler's history right before its input, which is the
        // previous stage's output.
        q -= t;
        s -= t;
        // Saves the last t samples of history plus input before filtering overwrites them. With n
        // = 0 this copies the history back unchanged.
        std::memcpy(s, q + n, t * sizeof(float));
        if (n > 0) {
            const uint64_t got = f.process(q, q, n);
            if (got == 0) {
                ++filter_failures;
                return 0;
            }
            n = got;
        }
    }
    *out = q;
    return n;
}

ddc2_audio_chain::ddc2_audio_chain(uint32_t audio_rate)
    : volume_factor(::volume_factor(20))
{
    bandpass.set_shape(&bandpass_shape);
    bandpass_shape.set_size(256);
    bandpass_shape.set_rate(audio_rate);
    bandpass_shape.set_window(4);  // Blackman
    bandpass_shape.set_high(16000);
    bandpass_shape.set_low(300);
    bandpass_shape.set_slope(0);
}

ddc2_audio_chain::~ddc2_audio_chain()
{
    stop();
}

bool ddc2_audio_chain::start(uint32_t block_length)
{
    stop();
    if (block_length == 0)
        return false;  // a length that rounded to 0 never reaches the chain
    // Asking for the taps designs the band-pass for the current rate and edges.
    taps = uint32_t(bandpass.current_taps_per_phase());
    buffer = allocate<float>(uint64_t(taps) + block_length);
    saved = allocate<float>(taps);
    if (!buffer || !saved) {
        stop();
        return false;
    }
    // The first block's history must be silence.
    std::memset(saved, 0, taps * sizeof(float));
    block = block_length;
    fill = 0;
    return true;
}

void ddc2_audio_chain::stop()
{
    release_buffer(buffer);
    release_buffer(saved);
    buffer = nullptr;
    saved = nullptr;
}

void ddc2_audio_chain::push(const float* x, uint64_t n, audio_sink& sink)
{
    bandpass.current_taps_per_phase();  // redesigns after a change of the band edges
    while (n > 0) {
        const uint64_t room = block - fill;
        // Strictly less, so input that exactly fills the block is processed now: with A 1024, fill
        // 1000 and n 24, room is 24 and the block runs.
        if (n < room) {
            std::memcpy(buffer + taps + fill, x, n * sizeof(float));
            fill += n;
            return;
        }
        std::memcpy(buffer + taps + fill, x, room * sizeof(float));
        process(sink);
        fill = 0;
        n -= room;
        x += room;
    }
}

void ddc2_audio_chain::process(audio_sink& sink)
{
    float* fresh = buffer + taps;
    // A gain of 0 dB skips the multiply.
    if (gain_db != 0.0)
        vector_kernels.scale_real(fresh, block, gain_factor);
    sink.audio_block(0, fresh, block);

    // Same history swap as channel_block: restore T saved inputs, then save the last T of history
    // plus block.
    std::memcpy(buffer, saved, taps * sizeof(float));
    std::memcpy(saved, buffer + block, taps * sizeof(float));
    float* out;
    if (filter_on) {
        // A band-pass that cannot be reconfigured would leave the block unfiltered and shifted:
        // the filtered taps are skipped for this block.
        if (bandpass.process(buffer, buffer + 1, block) != block) {
            ++filter_failures;
            return;
        }
        out = buffer;
    } else {
        out = buffer + taps / 2;  // the band-pass's delay, T/2 samples
    }
    sink.audio_block(1, out, block);

    // Mute and volume apply after the type 1 tap, so that tap never carries them. Volume 31 and
    // above passes unscaled.
    if (volume == 0 || mute)
        std::memset(out, 0, block * sizeof(float));
    else if (volume < 31)
        vector_kernels.scale_real(out, block, volume_factor);
    sink.audio_block(2, out, block);
}
