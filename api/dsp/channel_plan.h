// The sonobuoy channel plan, the audio-rate table, and the limits and rounding rules of the
// second-stage DDC controls (pure functions; the DDC object applies them under its locks).
#pragma once

#include <cstdint>

// Channel n (1-99) is entry n - 1, in Hz.
constexpr uint32_t sonobuoy_channel_count = 99;
extern const int32_t sonobuoy_channel_table[sonobuoy_channel_count];

// One row per audio-rate index (0-4): the audio rate and the two resampling stages that take
// the 312500 Hz channel signal to it (prototype length N, cut-off Hz, interpolation L,
// decimation M each).
struct audio_rate_row {
    uint32_t rate;
    uint32_t n1, cutoff1, l1, m1;
    uint32_t n2, cutoff2, l2, m2;
};
static_assert(sizeof(audio_rate_row) == 36, "nine unsigned 32-bit values");
constexpr uint32_t audio_rate_count = 5;
constexpr uint32_t default_audio_rate_index = 1;
extern const audio_rate_row audio_rate_table[audio_rate_count];

// Rate of the second-stage output and of the demodulator.
constexpr int32_t ddc2_sample_rate = 312500;
// Half width of the window in which a first-stage DDC captures a channel.
constexpr int32_t first_stage_capture = 3075000;

// Index of the first of `count` first-stage centres (Hz, in the receiver's order) whose capture
// window holds `frequency`, or -1 when none does.
int first_stage_for(int32_t frequency, const int32_t* centres, uint32_t count);

// Channel numbers at the interface are 1-99.
inline bool valid_channel_number(uint32_t channel)
{
    return channel >= 1 && channel <= sonobuoy_channel_count;
}

// Block lengths of StartDDC and StartAudio: 0 means 64, others round up to a multiple of 64 in
// 32-bit arithmetic. False for a request of 4294967233 or more, which would wrap to 0: such a
// length must be refused (ERROR_INVALID_PARAMETER), never used.
bool round_block_length(uint32_t requested, uint32_t* rounded);

// Audio band-pass length: up to a multiple of 8 (32-bit), then limited to 64..32768.
uint32_t limit_audio_filter_length(uint32_t taps);

// Audio band-pass edges (Hz) and slope (dB per octave).
struct audio_band {
    double low;
    double high;
    double slope;
};
constexpr audio_band default_audio_band = {300.0, 16000.0, 0.0};

// SetAudioFilterParams at audio rate `rate`: low at most nyq - 1, high 0 -> 1 and at most nyq,
// slope limited to -9.9..0 (not a number -> -9.9); then the low edge is set first (pushing the
// high edge to low + 1 when it is not above), then the high edge (pushing the low edge to
// high - 1 when it is not below), as the band-pass shape's setters do.
audio_band limit_audio_band(const audio_band& current, uint32_t rate, uint32_t low,
                            uint32_t high, double slope);

// GetAudioFilterParams: an edge rounded to the nearest integer, halves to even; 0 outside the
// signed 32-bit range.
int32_t round_band_edge(double hz);

// Volume 0-255 (the low byte of the caller's value): above 31 becomes 31.
inline uint8_t limit_volume(uint32_t volume_low_byte)
{
    return static_cast<uint8_t>(volume_low_byte > 31 ? 31 : volume_low_byte);
}
// (volume / 31)^3 in double, as float: 0 gives silence, 31 leaves the audio unchanged.
float volume_factor(uint8_t volume);
// 10^(dB / 20) in double, as float; no limit.
float audio_gain_factor(double db);
// The largest audio gain a DDC takes: full-scale audio (amplitude 1) becomes 1e15, which the
// audio band-pass's sums and a block's energy summed in single precision still hold.
constexpr double max_audio_gain_db = 300.0;
// Amplitude factor of the channel's gain compensation: 10^(dB / 20) x sqrt(0.05), in float.
float compensation_factor(float db);
// 312500 / bandwidth for 0 < bandwidth < 312500, else 1.
float rate_to_bandwidth_ratio(int32_t bandwidth);
// Discriminator scale: ratio / pi in double, as float (a deviation of +-bandwidth / 2 gives
// +-1.0).
float discriminator_scale(float ratio);
// AFC offset in Hz from the smoother state: -(state / ratio x 156250), rounded to the nearest
// integer in single precision, ties to even.
int32_t afc_offset(float smoother_state, float ratio);
// Levels never fall below the float nearest 2e-16, so a client may take their logarithm.
constexpr float level_floor = 2e-16f;
float floor_level(float level);
// Receiver bandwidth limit of SetBandwidth: 1..250000 Hz.
int32_t limit_bandwidth(int32_t bandwidth);
