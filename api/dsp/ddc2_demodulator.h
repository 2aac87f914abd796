// The per-block pieces of a second-stage DDC's demodulator thread and audio chain:
//
//  ddc2_demodulator  the thread's own state: smoother, the two resamplers to the audio rate and
//                    the complex and real work buffers. Per block it runs the DDC's channel
//                    filter, measures the levels, FM-demodulates, follows the AFC offset and, while
//                    audio runs, resamples the discriminator output to the audio rate.
//  ddc2_audio_chain  the DDC's audio settings and buffers: collects the resampled audio into
//                    blocks of A samples and runs gain, band-pass, volume and mute on each, with
//                    the three taps (types 0, 1, 2) to the client.
//
// No locking here: the DDC holds its lock around a block and around every change of settings.
#pragma once

#include <cstdint>
#include <memory>

#include "dsp/demod_kernels.h"
#include "dsp/fir_filter.h"
#include "dsp/fir_shape.h"
#include "dsp/iir_1.h"

class ddc2_demodulator {
public:
    ddc2_demodulator() = default;
    ~ddc2_demodulator();
    ddc2_demodulator(const ddc2_demodulator&) = delete;
    ddc2_demodulator& operator=(const ddc2_demodulator&) = delete;

    // Thread set-up for blocks of `block_length` samples: the smoother (2 Hz at 312500 Hz), the
    // resamplers of audio-rate row `audio_rate_index` (Blackman-Harris) and the buffers; the
    // channel filter is designed to learn its history length. 0, or ERROR_OUTOFMEMORY (14) with
    // nothing held.
    uint32_t prepare(fir_filter_complex& channel, uint32_t block_length,
                     uint32_t audio_rate_index);

    struct levels {
        float peak, rms;  // x compensation, at least 2e-16
        int32_t afc;      // Hz, negated mean offset of the signal from the channel centre
    };

    // One block of B samples: channel filter (in place behind its saved history), levels,
    // discriminator (scale from the rate-to-bandwidth ratio) and smoother. Returns the B
    // channel-filtered samples (valid until the next block), or null when the channel filter
    // could not be reconfigured: then nothing is measured or demodulated for the block (the
    // buffer holds unfiltered samples at a shifted position) and filter_failures counts it.
    const complex_float* channel_block(fir_filter_complex& channel, const complex_float* block,
                                       float compensation, float ratio, levels* out);

    // The discriminator output of the last block through both resamplers; returns the number
    // of audio-rate samples and points *out at them. 0 when a resampler could not be
    // reconfigured (counted in filter_failures).
    uint64_t resample(const float** out);

    // Blocks lost because a filter could not be reconfigured (memory short).
    uint64_t filter_failures = 0;

    // The discriminator output of the last block (B values).
    const float* discriminator_output() const { return real_buffer + resampler_total; }
    uint32_t resampler_history() const { return resampler_total; }  // R
    fir_filter resamplers[2];
    fir_shape<0> resampler_shapes[2];

private:
    void release();

    std::unique_ptr<iir_1<float>::iir> smoother;
    complex_float* complex_buffer = nullptr;  // H history, B block, H saved
    float* real_buffer = nullptr;             // R history, B discriminator output, R saved
    uint32_t block = 0;                       // B
    uint64_t channel_taps = 0;                // H
    uint32_t resampler_total = 0;             // R
    complex_float state{0.0f, 0.0f};          // last sample of the previous block
};

// Receives the audio blocks: type 0 after gain, 1 after the band-pass, 2 after volume.
class audio_sink {
public:
    virtual void audio_block(uint32_t type, const float* samples, uint32_t count) = 0;

protected:
    ~audio_sink() = default;
};

class ddc2_audio_chain {
public:
    ddc2_audio_chain(uint32_t audio_rate);
    ~ddc2_audio_chain();
    ddc2_audio_chain(const ddc2_audio_chain&) = delete;
    ddc2_audio_chain& operator=(const ddc2_audio_chain&) = delete;

    // Buffers for blocks of A samples (A from the rounding of StartAudio, never 0): false when
    // memory is short (nothing held) or A is 0.
    bool start(uint32_t block_length);
    void stop();
    bool running() const { return buffer != nullptr; }

    // Collects n samples; every full block of A runs the chain and reaches the sink.
    void push(const float* x, uint64_t n, audio_sink& sink);

    // Settings (the DDC changes them under its lock; factors through channel_plan.h).
    uint8_t filter_on = 0;
    uint8_t mute = 0;
    uint8_t volume = 20;
    // Audio blocks whose band-pass could not be reconfigured: they reach the sink as type 0
    // only, never unfiltered as types 1 and 2.
    uint64_t filter_failures = 0;
    float volume_factor;
    double gain_db = 0.0;
    float gain_factor = 1.0f;
    fir_filter bandpass;
    fir_shape<2> bandpass_shape;  // 256 taps, Blackman, 300-16000 Hz at the audio rate

private:
    void process(audio_sink& sink);

    float* buffer = nullptr;  // T history, then A samples being collected
    float* saved = nullptr;   // T band-pass inputs kept for the next block
    uint32_t taps = 0;        // T
    uint32_t block = 0;       // A
    uint64_t fill = 0;
};
