/*
 * Second-stage DDC that takes blocks from a first-stage source, mixes and decimates them on a
 * worker thread, cuts the output into own blocks of block_length samples and hands them to a
 * demodulator thread. The demodulator filters the channel, measures levels and AFC, streams
 * baseband to the device and feeds the audio chain. Own blocks circulate from free_queue to the
 * worker's filling block, then to demod_queue and back to free_queue, while source blocks arrive
 * through receive_block into input_queue, each holding a reference until released. Controls change
 * shared filter and audio state only inside locked_change, and alloc_blocks must succeed before
 * either thread runs.
 */
#include "dsp/vorlik_ddc2.h"

#include "dsp/vorlik_ddc1.h"

#include <cmath>
#include <cstring>
#include <new>

// The source given here only reaches the device; set_channel(0) then picks the real source by
// frequency, and since channel_index starts at 0xFFFFFFFF that first call is never skipped as
// unchanged.
vorlik_ddc2::vorlik_ddc2(vorlik_ddc1* src, uint32_t ddc_index)
    : vorlik_ddc(src->get_device(), 0),
      index(ddc_index),
      audio(audio_rate_table[src->get_device()->ddc_audio_rate_index()].rate)
{
    InitializeCriticalSection(&ddc_lock);
    sample_rate = ddc2_sample_rate;
    bandwidth = 250000;
    sample_width = 32;
    channel_shape.set_window(4);  // Blackman
    channel_shape.set_size(256);
    channel_filter.set_shape(&channel_shape);
    // Computed again in alloc_blocks and apply_bandwidth, whenever the device bandwidth may have
    // changed.
    ratio = rate_to_bandwidth_ratio(device->ddc_bandwidth());
    set_channel(0);
    update_compensation();
}

vorlik_ddc2::~vorlik_ddc2()
{
    // Threads stop before the consumer registration and the lock go away, and the lock is deleted
    // last because stop_audio takes it through locked_change.
    vorlik_ddc2::stop();
    if (source)
        source->remove_consumer(this);
    DeleteCriticalSection(&ddc_lock);
}

template <class Change>
void vorlik_ddc2::locked_change(Change&& change)
{
    // Announce the wait first: the demodulator yields after its block when someone waits.
    InterlockedIncrement(&waiting_controls);
    EnterCriticalSection(&ddc_lock);
    // The count drops as soon as the lock is held, so the demodulator yields only while some other
    // control is still waiting.
    InterlockedDecrement(&waiting_controls);
    change();
    LeaveCriticalSection(&ddc_lock);
}

// --- lifecycle -------------------------------------------------------------------------------

uint32_t vorlik_ddc2::start(uint32_t n)
{
    // Blocks come only from the source's worker, so a stopped or missing source would leave both
    // threads idle.
    if (!source || !source->is_running())
        return ERROR_NOT_READY;
    uint32_t rounded;
    // A request of 100 samples, for example, becomes 128; the base starts with the rounded length.
    if (!round_block_length(n, &rounded))
        return ERROR_INVALID_PARAMETER;
    return vorlik_ddc::start(rounded);
}

void vorlik_ddc2::stop()
{
    // Audio goes first, while the demodulator still runs; AFC and levels are reset after the
    // threads end, so no late block can overwrite them.
    stop_audio();
    vorlik_ddc::stop();
    InterlockedExchange(&afc, 0);
    peak_level = level_floor;
    rms_level = level_floor;
}

uint32_t vorlik_ddc2::alloc_blocks()
{
    // The base's own blocks are allocated first; undo frees them last.
    if (uint32_t error = vorlik_ddc::alloc_blocks())
        return error;
    // Every failure point below calls this, whichever step failed, and each reports
    // ERROR_OUTOFMEMORY.
    auto undo = [this] {
        input_queue.set_capacity(0);
        demod_queue.set_capacity(0);
        decimation.release();
        vorlik_ddc::free_blocks();
        return uint32_t(ERROR_OUTOFMEMORY);
    };
    // A source keeps at most its whole pool in flight, so a delivered block always finds room.
    if (!input_queue.set_capacity(source->get_pool_size()) || !demod_queue.set_capacity(block_count()))
        return undo();
    // A nonzero result is a failure; decimation is sized for the first-stage rate and the source's
    // block length.
    if (decimation.prepare(exact_sample_rate(vorlik_ddc1::rate), source->get_block_length()))
        return undo();
    try {
        // The demodulator runs as an extra worker beside run().
        workers.push_back([this] { demodulate(); });
    } catch (const std::bad_alloc&) {
        return undo();
    }
    const int32_t bw = device->ddc_bandwidth();
    // The channel filter's cutoff is half the device bandwidth: a bandwidth of 250000 gives
    // 125000.
    channel_shape.set_rate(ddc2_sample_rate);
    channel_shape.set_cutoff(bw * 0.5);
    ratio = rate_to_bandwidth_ratio(bw);
    update_compensation();
    return 0;
}

void vorlik_ddc2::free_blocks()
{
    // The worker drains the input queue before it ends; a failed start never filled it. Any
    // block still there would hold its source's pool, so release it whatever happened.
    while (input_queue.size() > 0) {
        // No wait event: an empty queue ends the loop at once.
        sample_block* block = input_queue.get(nullptr);
        if (!block)
            break;
        sample_block_release(block);
    }
    input_queue.set_capacity(0);
    demod_queue.set_capacity(0);
    decimation.release();
    vorlik_ddc::free_blocks();
}

void vorlik_ddc2::receive_block(sample_block* block)
{
    // The running check and the queueing happen under a shared hold of the base lock, so they
    // cannot interleave with code holding it exclusively.
    shared_hold hold(lock);
    if (!running)
        return;
    // The reference is taken before the put; the source's block stays out of its pool until every
    // consumer releases it.
    sample_block_add_ref(block);
    if (!input_queue.put(block)) {
        // Only for a moment after a change of source: dropping keeps the source's pool whole.
        InterlockedIncrement64(&dropped);
        sample_block_release(block);
    }
}

void vorlik_ddc2::push_block(sample_block* block, uint32_t)
{
    // A full demodulator queue drops the block's samples and returns it to the free queue instead
    // of blocking the worker; the width argument is not used.
    if (!demod_queue.put(block))
        free_queue.put(block);
}

void vorlik_ddc2::wake_workers()
{
    // Both threads may be blocked in get; interrupting lets them see that running has changed.
    input_queue.interrupt();
    demod_queue.interrupt();
}

// --- worker: mixing, decimation, cutting into blocks -----------------------------------------

void vorlik_ddc2::run()
{
    // The decimation worker starts with the current offset; signal_started follows in every case.
    if (!decimation.start_worker(frequency, vorlik_ddc1::rate))
        owner->fail_start(ERROR_OUTOFMEMORY);
    owner->signal_started();

    const uint64_t b = block_length;
    sample_block* filling = nullptr;
    uint64_t fill = 0;
    while (running) {
        // Null on stop or interrupt: the loop re-checks running.
        sample_block* in = input_queue.get(stop_event);
        if (!in)
            continue;
        const complex_float* out = nullptr;
        // Each block is mixed with the frequency read at this moment, so a retune takes effect at
        // the next source block; only out is read after the release.
        uint64_t n = decimation.process(static_cast<const complex_float*>(in->data), frequency, &out);
        sample_block_release(in);
        while (n > 0) {
            if (!filling) {
                filling = free_queue.get(stop_event);
                if (!filling)
                    break;  // stopping: the rest of this block's outputs are dropped
                fill = 0;
            }
            // Example: b = 1024, fill = 1000, n = 300 gives take = 24, the block completes and is
            // pushed, and the remaining 276 outputs start the next free block.
            const uint64_t take = n < b - fill ? n : b - fill;
            std::memcpy(static_cast<complex_float*>(filling->data) + fill, out, take * sizeof(complex_float));
            fill += take;
            out += take;
            n -= take;
            if (fill == b) {
                // The length is in bytes, not samples.
                filling->length = b * sizeof(complex_float);
                push_block(filling, 32);
                filling = nullptr;
            }
        }
    }
    // Blocks still queued hold references into their source's pool.
    while (input_queue.size() > 0) {
        sample_block* block = input_queue.get(stop_event);
        if (!block)
            break;
        sample_block_release(block);
    }
    decimation.stop_worker();
}

// --- demodulator thread ----------------------------------------------------------------------

void vorlik_ddc2::demodulate()
{
    // The demodulator state belongs to this thread alone; it is prepared for the channel filter,
    // the block length and the current audio rate.
    ddc2_demodulator demod;
    channel_filter.current_taps_per_phase();
    if (uint32_t error = demod.prepare(channel_filter, block_length, device->ddc_audio_rate_index()))
        owner->fail_start(int32_t(error));
    owner->signal_started();

    const uint32_t b = block_length;
    while (running) {
        sample_block* block = demod_queue.get(stop_event);
        if (!block)
            continue;
        auto* x = static_cast<complex_float*>(block->data);
        inject_test_signal(x);

        // The lock is held for the whole block, so a control waits at most one block.
        EnterCriticalSection(&ddc_lock);
        // Counters are read before the block so only this block's losses are added below.
        const uint64_t lost_before = demod.filter_failures + audio.filter_failures;
        ddc2_demodulator::levels lv;
        // A null p means no output came from this block: levels, AFC and callbacks are skipped.
        // The input block returns to the free queue at once; only p is read afterwards.
        const complex_float* p = demod.channel_block(channel_filter, x, compensation, ratio, &lv);
        free_queue.put(block);
        if (p) {
            peak_level = lv.peak;
            rms_level = lv.rms;
            InterlockedExchange(&afc, lv.afc);
            // The b complex samples are passed as interleaved float pairs.
            device->ddc_stream(this, reinterpret_cast<const float*>(p), b, lv.peak, lv.rms);
            // audio_on is read under ddc_lock, and stop_audio clears it under the same lock, so no
            // push can reach the chain once audio.stop runs.
            if (audio_on) {
                const float* q = nullptr;
                const uint64_t n = demod.resample(&q);
                if (n > 0)
                    audio.push(q, n, *this);
            }
        }
        // A block can lose outputs in the channel filter and in the audio chain; both are counted.
        const uint64_t lost = demod.filter_failures + audio.filter_failures - lost_before;
        if (lost) {
            InterlockedAdd64(&failures, int64_t(lost));
            OutputDebugStringA("VORLIKAPI: a DDC filter could not be reconfigured; block skipped\n");
        }
        LeaveCriticalSection(&ddc_lock);
        // Giving up the time slice lets a waiting control take the lock before the next block.
        if (waiting_controls != 0)
            Sleep(0);
    }
}

void vorlik_ddc2::audio_block(uint32_t type, const float* samples, uint32_t count)
{
    // The audio chain's output for each type is forwarded to the device with this DDC.
    device->ddc_audio(this, type, samples, count);
}

// No test signal here; the simulated receiver's DDC overrides this.
void vorlik_ddc2::inject_test_signal(complex_float*) {}

// --- controls --------------------------------------------------------------------------------

uint32_t vorlik_ddc2::set_frequency(int32_t hz)
{
    // Stored atomically; the worker reads it once per source block.
    InterlockedExchange(&frequency, hz);
    on_retune();
    return 0;
}

void vorlik_ddc2::on_retune()
{
    update_compensation();
}

uint32_t vorlik_ddc2::set_channel(uint32_t channel)
{
    // The first call after construction always passes, since channel_index starts at 0xFFFFFFFF.
    if (channel == channel_index)
        return 0;
    channel_index = channel;
    const int32_t f = sonobuoy_channel_table[channel];
    vorlik_ddc1* chosen = nullptr;
    // The first occupied slot whose centre c satisfies c - first_stage_capture <= f <= c +
    // first_stage_capture wins, computed in 64 bits so the bounds cannot overflow; with no match
    // the DDC is left without a source.
    for (int slot = 0; slot < ddc_owner::ddc1_slots; ++slot) {
        vorlik_ddc1* candidate = device->ddc1_at(slot);
        if (!candidate)
            continue;
        const int32_t c = candidate->get_frequency_word();
        if (int64_t(c) - first_stage_capture <= f && f <= int64_t(c) + first_stage_capture) {
            chosen = candidate;
            break;
        }
    }
    // Leaving the old source before switching stops its deliveries; the new one is joined only
    // after the offset is set, so its first blocks are mixed with the right offset.
    const bool changed = chosen != source;
    if (changed) {
        if (source)
            source->remove_consumer(this);
        source = chosen;
    }
    if (source) {
        // The offset is the channel's frequency relative to the source's centre.
        const int32_t offset = f - source->get_frequency_word();
        if (offset != frequency)
            set_frequency(offset);
        else
            on_retune();  // same offset at another channel: compensation and test signal follow
    }
    if (changed && source)
        source->add_consumer(this);
    return 0;
}

void vorlik_ddc2::update_compensation()
{
    // Without a valid channel the compensation keeps its last value.
    if (channel_index >= sonobuoy_channel_count)
        return;
    // The factor is computed outside the lock; only the assignment waits for the demodulator.
    const float factor = compensation_factor(device->ddc_channel_compensation(channel_index));
    locked_change([&] { compensation = factor; });
}

void vorlik_ddc2::apply_bandwidth()
{
    const int32_t bw = device->ddc_bandwidth();
    locked_change([&] {
        // The cutoff is reshaped only when half the bandwidth differs from it.
        if (bw * 0.5 != channel_shape.cutoff)
            channel_shape.set_cutoff(bw * 0.5);
        ratio = rate_to_bandwidth_ratio(bw);
    });
}

void vorlik_ddc2::apply_audio_rate()
{
    // The rate changes first, so the current band is clamped again against the new Nyquist limit
    // below.
    audio.bandpass_shape.set_rate(audio_rate_table[device->ddc_audio_rate_index()].rate);
    const audio_band band = get_audio_band();
    set_audio_filter_params(uint32_t(round_band_edge(band.low)), uint32_t(round_band_edge(band.high)),
                            band.slope);
}

audio_band vorlik_ddc2::get_audio_band() const
{
    return {audio.bandpass_shape.cutoff, audio.bandpass_shape.high_edge, audio.bandpass_shape.slope};
}

void vorlik_ddc2::set_audio_filter_params(uint32_t low, uint32_t high, double slope)
{
    // With a rate of 48000, nyq is 24000: low 30000 becomes 23999, high 0 becomes 1, high 30000
    // becomes 24000, slope 2 becomes 0 and slope -15 becomes -9.9.
    const uint32_t nyq = audio_rate_table[device->ddc_audio_rate_index()].rate / 2;
    const double lo = low < nyq ? low : nyq - 1.0;
    const double hi = high == 0 ? 1.0 : high < nyq ? high : nyq;
    const double sl = slope > 0.0 ? 0.0 : (slope >= -9.9 ? slope : -9.9);  // NaN fails both
    fir_shape<2>& shape = audio.bandpass_shape;
    locked_change([&] {
        // Only edges that changed are reset.
        if (lo != shape.cutoff)
            shape.set_low(lo);
        if (hi != shape.high_edge)
            shape.set_high(hi);
        if (sl != shape.slope)
            shape.set_slope(sl);
    });
}

uint32_t vorlik_ddc2::set_audio_filter_length(uint32_t taps)
{
    if (audio_on)
        return ERROR_BUSY;
    // The band-pass has L = 1, so every length is accepted; the demodulator does not touch it
    // while audio is off.
    audio.bandpass_shape.set_size(limit_audio_filter_length(taps));
    // Takes effect at the next start_audio.
    return 0;
}

void vorlik_ddc2::set_audio_filter(bool on)
{
    // The flag is stored as a byte, so the comparison is done in that type.
    if (uint8_t(on) != audio.filter_on)
        locked_change([&] { audio.filter_on = on; });
}

void vorlik_ddc2::set_mute(bool on)
{
    if (uint8_t(on) != audio.mute)
        locked_change([&] { audio.mute = on; });
}

void vorlik_ddc2::set_volume(uint32_t volume)
{
    // Only the low byte counts, then limit_volume bounds it: 0x1FF is handled as 0xFF.
    const uint8_t v = limit_volume(volume & 0xFF);
    if (v == audio.volume)
        return;
    locked_change([&] {
        audio.volume = v;
        audio.volume_factor = volume_factor(v);
    });
}

uint32_t vorlik_ddc2::set_audio_gain(double db)
{
    // A gain that is not a number, or so large that loud audio overflows a float on its way,
    // would turn audio samples into NaN or infinity.
    if (!std::isfinite(db) || db > max_audio_gain_db)
        return ERROR_INVALID_PARAMETER;
    // An unchanged gain returns without taking the lock.
    const float factor = audio_gain_factor(db);
    if (db == audio.gain_db)
        return 0;
    locked_change([&] {
        audio.gain_db = db;
        audio.gain_factor = factor;
    });
    return 0;
}

void vorlik_ddc2::get_levels(float* peak, float* rms)
{
    // Both values are written by the demodulator under this lock, so peak and rms always come from
    // the same block.
    EnterCriticalSection(&ddc_lock);
    *peak = peak_level;
    *rms = rms_level;
    LeaveCriticalSection(&ddc_lock);
}

uint32_t vorlik_ddc2::start_audio(uint32_t requested)
{
    // Audio needs the demodulator thread, which runs only while the DDC runs.
    if (!running)
        return ERROR_NOT_READY;
    if (audio_on)
        return ERROR_BUSY;
    uint32_t length;
    // A length of 4294967233 or more would round to 0 and never fill a block.
    if (!round_block_length(requested, &length))
        return ERROR_INVALID_PARAMETER;
    // Any failure here is reported as ERROR_OUTOFMEMORY.
    if (!audio.start(length))
        return ERROR_OUTOFMEMORY;
    // The buffers are complete before the demodulator may see the flag.
    MemoryBarrier();
    audio_on = 1;
    return 0;
}

void vorlik_ddc2::stop_audio()
{
    if (!audio_on)
        return;
    // Clearing the flag under the lock means the demodulator has finished any block using audio
    // before audio.stop releases the buffers.
    locked_change([&] { audio_on = 0; });
    audio.stop();
}

// --- the simulated receiver's DDC ------------------------------------------------------------

void vorlik_ddc2_demo::on_retune()
{
    // The signal needs a source; it depends on that source's centre and this DDC's offset, and is
    // decided before the base recomputes compensation.
    signal_on = source && demo_signal_enabled(source->get_frequency_word(), frequency);
    vorlik_ddc2::on_retune();
}

void vorlik_ddc2_demo::inject_test_signal(complex_float* samples)
{
    // phases carries across blocks, so the signal stays continuous.
    if (signal_on)
        demo_signal_kernel(&phases, ddc2_sample_rate, samples, block_length);
}
