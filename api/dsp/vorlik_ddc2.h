// Second-stage DDC: turns one sonobuoy channel of a first-stage stream into 312500 Hz complex
// baseband, levels, an AFC offset and FM-demodulated audio.
//
// Two threads while running, both started through the receiver interface's thread_creator:
//  worker       source blocks from the input queue -> mix and decimate (ddc2_decimation) ->
//               cut into own blocks of B samples -> demodulator queue
//  demodulator  own blocks -> test signal (demo DDC) -> channel filter, levels, discriminator,
//               AFC (ddc2_demodulator) -> DDCStreamCallback -> resamplers -> audio chain
//               (ddc2_audio_chain) -> AudioStreamCallback types 0, 1, 2
// The demodulator holds the DDC lock for each block; controls take it through the
// waiting-controls counter, so they wait at most one block.
//
// Controls run on client threads under the interface's device lock.
#pragma once

#include "dsp/channel_plan.h"
#include "dsp/ddc2_decimation.h"
#include "dsp/ddc2_demodulator.h"
#include "dsp/demo_signal.h"
#include "dsp/vorlik_ddc.h"

class vorlik_ddc1;

class vorlik_ddc2 : public vorlik_ddc, private audio_sink {
public:
    // `source` serves to reach the receiver object; the channel (1 at construction) decides
    // the real source.
    vorlik_ddc2(vorlik_ddc1* source, uint32_t index);
    ~vorlik_ddc2() override;

    // Block length rounded up to a multiple of 64 (0 means 64; a length that would wrap to 0
    // is refused with ERROR_INVALID_PARAMETER); ERROR_NOT_READY while the source is stopped.
    uint32_t start(uint32_t block_length) override;
    // Stops audio and both threads; AFC offset 0, levels at their floor.
    void stop() override;
    void run() override;
    uint32_t set_frequency(int32_t hz) override;
    uint32_t alloc_blocks() override;
    void free_blocks() override;
    uint64_t block_count() override { return 8; }
    void push_block(sample_block* block, uint32_t sample_width) override;
    void wake_workers() override;

    // Called by the source's worker, once per delivered block: a running DDC takes its own
    // reference and queues the block (a full queue drops it and its reference at once).
    virtual void receive_block(sample_block* block);
    // Called whenever the DDC's offset or its source's centre changes.
    virtual void on_retune();
    // Called by the demodulator on every block before anything else.
    virtual void inject_test_signal(complex_float* samples);
    // The receiver's bandwidth (running DDCs) and audio rate (no DDC running) changed.
    virtual void apply_bandwidth();
    virtual void apply_audio_rate();

    // Controls.
    uint32_t set_channel(uint32_t channel_index);  // 0-98
    // StartAudio: ERROR_NOT_READY when stopped, ERROR_BUSY when audio runs,
    // ERROR_INVALID_PARAMETER for a length that rounds to 0, ERROR_OUTOFMEMORY.
    uint32_t start_audio(uint32_t requested);
    void stop_audio();
    void set_audio_filter(bool on);
    void set_audio_filter_params(uint32_t low, uint32_t high, double slope);
    // ERROR_BUSY while audio runs.
    uint32_t set_audio_filter_length(uint32_t taps);
    // ERROR_INVALID_PARAMETER when not finite or above max_audio_gain_db.
    uint32_t set_audio_gain(double db);
    void set_volume(uint32_t volume);
    void set_mute(bool on);
    void get_levels(float* peak, float* rms);
    void update_compensation();

    uint32_t get_index() const { return index; }
    uint32_t get_channel_index() const { return channel_index; }
    vorlik_ddc1* get_source() const { return source; }
    bool audio_running() const { return audio_on != 0; }
    int32_t get_afc_offset() const { return afc; }
    audio_band get_audio_band() const;
    uint32_t get_audio_filter_length() const { return audio.bandpass_shape.N; }
    double get_audio_gain() const { return audio.gain_db; }
    uint8_t get_volume() const { return audio.volume; }
    uint8_t get_mute() const { return audio.mute; }
    uint8_t get_audio_filter() const { return audio.filter_on; }
    // Blocks lost to a filter that could not be reconfigured (channel filter, resamplers,
    // band-pass), since construction.
    uint64_t filter_failures() const { return failures; }
    // Blocks dropped because the input queue was full.
    uint64_t dropped_blocks() const { return dropped; }

protected:
    vorlik_ddc1* source = nullptr;
    uint32_t index;
    uint32_t channel_index = 0xFFFFFFFF;

private:
    void demodulate();
    void audio_block(uint32_t type, const float* samples, uint32_t count) override;
    template <class Change> void locked_change(Change&& change);

    // Without events: a hand-off between threads costs no kernel object call.
    block_queue input_queue{false};
    block_queue demod_queue{false};
    CRITICAL_SECTION ddc_lock;
    volatile LONG waiting_controls = 0;
    ddc2_decimation decimation;
    fir_filter_complex channel_filter;
    fir_shape<0> channel_shape;
    ddc2_audio_chain audio;
    volatile uint8_t audio_on = 0;
    volatile LONG afc = 0;
    float ratio = 1.25f;
    float compensation = 1.0f;
    float peak_level = level_floor;
    float rms_level = level_floor;
    volatile LONG64 failures = 0;
    volatile LONG64 dropped = 0;
};

// The simulated receiver's second-stage DDC: adds the FM test signal to its blocks while it is
// tuned exactly to the test carrier's frequency.
class vorlik_ddc2_demo : public vorlik_ddc2 {
public:
    vorlik_ddc2_demo(vorlik_ddc1* source, uint32_t index) : vorlik_ddc2(source, index) {}
    ~vorlik_ddc2_demo() override { stop(); }

    void on_retune() override;
    void inject_test_signal(complex_float* samples) override;

    bool test_signal_enabled() const { return signal_on != 0; }

private:
    volatile uint8_t signal_on = 0;
    demo_fm_state phases;  // the demodulator thread's alone
};
