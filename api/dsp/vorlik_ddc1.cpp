/*
 * Implements the first-stage converters: a shared base that fans each filled block out to attached
 * second-stage converters, a demo worker that paces generated noise to the sample rate, and a
 * hardware worker that keeps reads queued on the bus. Both workers deliver filled blocks through
 * push_block, which converts integer pairs to floats under the shared lock, while add_consumer,
 * remove_consumer and stop take that lock exclusive. The hardware variant holds a bus channel from
 * alloc_blocks until free_blocks.
 */
#include "dsp/vorlik_ddc1.h"

#include "core/vector_kernels.h"
#include "dsp/demo_pacing.h"
#include "dsp/noise_generator.h"
#include "dsp/vorlik_ddc2.h"

#include <algorithm>
#include <memory>
#include <new>

vorlik_ddc1::vorlik_ddc1(ddc_owner* receiver, int32_t centre_hz) : vorlik_ddc(receiver, centre_hz)
{
    sample_rate = rate;
    bandwidth = 6400000;
    sample_width = 16;
    consumers.reserve(32);  // a receiver has at most 32 second-stage DDCs
}

vorlik_ddc1::~vorlik_ddc1()
{
    stop();
}

void vorlik_ddc1::stop()
{
    if (!running)
        return;
    // Second stages are stopped first, while this stage's pool still exists, since they receive
    // its blocks by reference.
    for (vorlik_ddc2* consumer : consumers)
        consumer->stop();
    vorlik_ddc::stop();
}

uint32_t vorlik_ddc1::set_frequency(int32_t hz)
{
    InterlockedExchange(&frequency, hz);
    for (vorlik_ddc2* consumer : consumers)
        consumer->on_retune();
    return 0;
}

void vorlik_ddc1::add_consumer(vorlik_ddc2* consumer)
{
    // Exclusive, so the vector never changes while push_block iterates it under the shared lock.
    exclusive_hold hold(lock);
    try {
        consumers.push_back(consumer);
    } catch (const std::bad_alloc&) {
        // Cannot happen for the receiver's 32 DDCs: room for them is reserved at construction.
    }
}

void vorlik_ddc1::remove_consumer(vorlik_ddc2* consumer)
{
    exclusive_hold hold(lock);
    auto it = std::find(consumers.begin(), consumers.end(), consumer);
    if (it != consumers.end())
        consumers.erase(it);
}

void vorlik_ddc1::push_block(sample_block* block, uint32_t width)
{
    // The extra reference keeps the block held while consumers are handed it; the release at the
    // end balances it.
    sample_block_add_ref(block);
    lock.lock_shared();
    if (!consumers.empty()) {
        // In place: the kernels run from the end, so the wider floats never overwrite input
        // that is still to be read.
        float* out = static_cast<float*>(block->data);
        if (width == 16)
            vector_kernels.convert_iq16_to_float(out, static_cast<const int16_t*>(block->data), block_length);
        else
            vector_kernels.convert_iq32_to_float(out, static_cast<const int32_t*>(block->data), block_length);
        for (vorlik_ddc2* consumer : consumers)
            consumer->receive_block(block);
    }
    lock.unlock_shared();
    sample_block_release(block);
}

void vorlik_ddc1_demo::run()
{
    std::unique_ptr<noise_generator::ng> noise;
    try {
        noise.reset(noise_generator::create());
    } catch (const std::bad_alloc&) {
        owner->fail_start(ERROR_OUTOFMEMORY);
    }
    owner->signal_started();

    const int64_t n = block_length;
    const uint32_t width = sample_width;
    LARGE_INTEGER frequency_ticks, now;
    QueryPerformanceFrequency(&frequency_ticks);
    QueryPerformanceCounter(&now);
    demo_pacing pacing(sample_rate, frequency_ticks.QuadPart, now.QuadPart, n);

    while (running) {
        QueryPerformanceCounter(&now);
        int64_t due = pacing.due(now.QuadPart);
        // Delivers whole blocks only while at least n samples are due; a shorter remainder waits
        // for a later pass.
        while (due >= n) {
            sample_block* block = free_queue.get(stop_event);
            // A null block from the queue ends the burst and falls through to the timed wait.
            if (!block)
                break;
            if (width == 16) {
                noise->fill_int16(static_cast<int16_t*>(block->data), 2 * uint64_t(n), 10);
                device->ddc_bytes_transferred(4 * uint64_t(n));
                push_block(block, 16);
            } else {
                noise->fill_int32(static_cast<int32_t*>(block->data), 2 * uint64_t(n), 15);
                device->ddc_bytes_transferred(6 * uint64_t(n));
                push_block(block, 32);
            }
            due = pacing.delivered(n, due);
        }
        // Asleep until the next block is due (counted from after the deliveries): one
        // wake-up per block.
        QueryPerformanceCounter(&now);
        const DWORD wait = static_cast<DWORD>(pacing.wait_ms(pacing.due(now.QuadPart), n));
        if (wait_for_stop(wait))
            break;
    }
}

// For example 8333333 maps to 200000000 / 24 = 8333333.33...; a rate not listed is returned as it
// is.
double exact_sample_rate(uint32_t nominal)
{
    switch (nominal) {
    case 1666667: return 200000000.0 / 120;
    case 3333333: return 200000000.0 / 60;
    case 8333333: return 200000000.0 / 24;
    case 16666667: return 200000000.0 / 12;
    case 33333333: return 200000000.0 / 6;
    case 66666667: return 200000000.0 / 3;
    default: return nominal;
    }
}

// --- hardware first stage --------------------------------------------------------------------

vorlik_ddc1_hw::vorlik_ddc1_hw(ddc_owner* receiver, ddc1_hw_port* bus, int32_t centre_hz)
    : vorlik_ddc1(receiver, centre_hz), hw(bus)
{
}

uint32_t vorlik_ddc1_hw::set_frequency(int32_t hz)
{
    vorlik_ddc1::set_frequency(hz);
    return hw->apply_ddc1_frequency(this);
}

uint32_t vorlik_ddc1_hw::alloc_blocks()
{
    const int32_t channel = hw->claim_ddc1_channel(this);
    if (channel < 0)
        return ERROR_GEN_FAILURE;
    hw_index = channel;
    // The channel is claimed before the pool and released again if the pool cannot be built, so a
    // failed allocation holds nothing.
    uint32_t error = vorlik_ddc::alloc_blocks();
    if (error) {
        hw->release_ddc1_channel(channel);
        hw_index = -1;
    }
    return error;
}

void vorlik_ddc1_hw::free_blocks()
{
    vorlik_ddc::free_blocks();
    if (hw_index >= 0) {
        hw->release_ddc1_channel(hw_index);
        hw_index = -1;
    }
}

uint32_t vorlik_ddc1_hw::tuning_word()
{
    // With a correction of 1.0 and a centre of 70000000, t is 70000000, d is 130000000 and the
    // word is 130000000 x 2^32 / 200000000 = 2791728742 after truncation. Out-of-range products
    // become INT32_MIN, and the subtraction is done unsigned so it wraps rather than overflows.
    double x = double(get_frequency()) * device->ddc_reference_correction();
    int32_t t = x > -2147483649.0 && x < 2147483648.0 ? static_cast<int32_t>(x) : INT32_MIN;
    auto d = static_cast<int32_t>(uint32_t(200000000) - static_cast<uint32_t>(t));
    // |d| <= 2^31, so d x 2^32 stays within the signed 64-bit range.
    int64_t word = int64_t(d) * 4294967296LL / 200000000;
    return static_cast<uint32_t>(word);
}

void vorlik_ddc1_hw::run()
{
    const uint32_t width = sample_width;
    ++start_count;
    const uint32_t bits = hw->sample_bits(this);
    // Bytes per read are pairs x bits x 2 / 8: 416768 pairs at 24 bits give 2500608 bytes, at 16
    // bits 1667072.
    const uint64_t bytes = uint32_t(uint64_t(block_length) * bits * 2) / 8;

    // Ring of the reads in flight, oldest first (thrown allocation failures end the start-up
    // with ERROR_OUTOFMEMORY before anything is opened).
    std::vector<sample_block*> in_flight(static_cast<size_t>(pool_size));
    size_t oldest = 0, next = 0, count = 0;

    if (uint32_t error = hw->open_stream(this))
        owner->fail_start(int32_t(error));

    auto begin_read = [&](sample_block* block) -> uint32_t {
        // The completion event is created once per block and kept on it across reads.
        if (!block->event) {
            block->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!block->event)
                return GetLastError();
        }
        block->length = bytes;
        return hw->begin_stream_read(this, block);
    };

    uint32_t error = 0;
    // Primes the bus with every free block, so the whole pool is in flight before the hardware
    // starts; a failed begin_read returns its block and ends priming.
    while (!error && free_queue.size() > 0) {
        sample_block* block = free_queue.get(nullptr);
        error = begin_read(block);
        if (!error)
            in_flight[count++] = block;
        else
            free_queue.put(block);
    }
    if (!error)
        error = hw->start_ddc1(this);
    if (error) {
        hw->cancel_stream_reads(this);
        for (size_t i = count; i-- > 0;)
            hw->complete_read(in_flight[i]);
        hw->close_stream(this);
        owner->fail_start(int32_t(error));
    }
    // After priming the whole pool, count equals the ring size, so next wraps to 0.
    next = count % in_flight.size();
    owner->signal_started();

    for (;;) {
        // stop_event comes first because WaitForMultipleObjects reports the lowest signalled
        // index, so a stop wins over pending work; only the oldest read's event is waited on,
        // which keeps delivery in start order.
        HANDLE waits[3] = {stop_event, free_queue.available_event, nullptr};
        DWORD wait_count = 2;
        if (count > 0)
            waits[wait_count++] = in_flight[oldest]->event;
        DWORD result = WaitForMultipleObjects(wait_count, waits, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0)
            break;
        if (result == WAIT_OBJECT_0 + 1) {
            // The event may be signalled with the queue already drained, so the size is checked
            // again.
            if (free_queue.size() == 0)
                continue;
            sample_block* block = free_queue.get(nullptr);
            if (!block || begin_read(block)) {
                if (block)
                    free_queue.put(block);
                break;
            }
            if (count == 0)
                oldest = next;
            in_flight[next] = block;
            next = (next + 1) % in_flight.size();
            ++count;
        } else if (result == WAIT_OBJECT_0 + 2) {
            sample_block* block = in_flight[oldest];
            const uint32_t failed = hw->complete_read(block);
            if (failed) {
                // Completed, if unsuccessfully: out of the reads still to complete at the end.
                oldest = (oldest + 1) % in_flight.size();
                --count;
                break;
            }
            // 24-bit reads are widened in place to 32-bit pairs before delivery.
            if (bits == 24)
                vector_kernels.convert_iq24_to_iq32(static_cast<int32_t*>(block->data),
                                                    static_cast<const uint8_t*>(block->data), block_length);
            oldest = (oldest + 1) % in_flight.size();
            --count;
            push_block(block, width);
        }
    }

    // The hardware is stopped first, then outstanding reads are cancelled and each one still in
    // the ring is completed oldest first, before the stream closes.
    hw->stop_ddc1(this);
    hw->cancel_stream_reads(this);
    for (size_t i = 0; i < count; ++i)
        hw->complete_read(in_flight[(oldest + i) % in_flight.size()]);
    hw->close_stream(this);
}
