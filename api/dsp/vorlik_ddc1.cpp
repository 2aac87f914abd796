#include "dsp/vorlik_ddc1.h"

#include "core/vector_kernels.h"
#include "device/vorlik_device.h"
#include "dsp/demo_pacing.h"
#include "dsp/noise_generator.h"
#include "dsp/vorlik_ddc2.h"

#include <algorithm>
#include <memory>
#include <new>

vorlik_ddc1::vorlik_ddc1(vorlik_device* receiver, int32_t centre_hz) : vorlik_ddc(receiver, centre_hz)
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
        while (due >= n) {
            sample_block* block = free_queue.get(stop_event);
            if (!block)
                break;
            if (width == 16) {
                noise->fill_int16(static_cast<int16_t*>(block->data), 2 * uint64_t(n), 10);
                device->add_bytes_transferred(4 * uint64_t(n));
                push_block(block, 16);
            } else {
                noise->fill_int32(static_cast<int32_t*>(block->data), 2 * uint64_t(n), 15);
                device->add_bytes_transferred(6 * uint64_t(n));
                push_block(block, 32);
            }
            due = pacing.delivered(n, due);
        }
        if (WaitForSingleObject(stop_event, 10) == WAIT_OBJECT_0)
            break;
    }
}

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
