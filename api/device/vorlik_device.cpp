/*
 * Holds the receiver behaviour shared by every bus variant. It gives default answers for the
 * service operations, runs the power sequence that stops or starts the six first-stage DDCs, and
 * keeps the table of 32 second-stage DDCs that client calls fill and empty. The DDCs read settings
 * such as bandwidth and audio rate back through the ddc_owner accessors. Channel activity needs
 * power. Starting it allocates an aligned buffer, acquires FFT tables and starts a worker through
 * the owner. The worker calls evaluate_snapshot for each snapshot, and that call forwards the
 * results to the owning interface.
 */
#include "device/vorlik_device.h"

#include "device/vorlik_device_interface.h"
#include "dsp/activity_spectrum.h"
#include "dsp/channel_plan.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <cstring>
#include <new>

// Six centres 6,375,000 Hz apart, from 139 MHz to 170.875 MHz; init creates ddc1[i] tuned to
// ddc1_centres[i].
const uint32_t vorlik_device::ddc1_centres[ddc1_count] = {
    139000000, 145375000, 151750000, 158125000, 164500000, 170875000,
};

namespace {
// Block length passed to the start of each first-stage DDC during power-on.
constexpr uint32_t first_stage_block = 416768;
}

vorlik_device::vorlik_device(vorlik_device_interface* owning_interface)
    : owner(owning_interface), owner_interface(owning_interface)
{
    // Zeroing leaves every field not set here at zero; derived receivers fill in serial number and
    // bus type themselves.
    std::memset(&info, 0, sizeof info);
    info.ChannelCount = 32;
    // With the default reference_correction of 1.0 this gives 200,000,000 - 154,750,000 =
    // 45,250,000; evaluate_snapshot reads it under spectrum_lock.
    spectrum_if = 200000000 - static_cast<int32_t>(reference_correction * 154750000.0);
}

vorlik_device::~vorlik_device() = default;

// Service operations the base receiver does not support answer ERROR_NOT_SUPPORTED; vendor_reset,
// open and get_test_value succeed without doing anything.
uint32_t vorlik_device::vendor_command(uint16_t) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::upload_firmware(uint16_t, const void*, uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::set_reference_correction(uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::reload_calibration() { return ERROR_NOT_SUPPORTED; }
void vorlik_device::sync_power_state() {}
uint32_t vorlik_device::vendor_reset() { return 0; }
uint32_t vorlik_device::write_control_words(const void*, uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::write_register_pair(uint8_t, uint8_t) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::write_register_24(uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::set_test_value(const uint32_t*) { return ERROR_NOT_SUPPORTED; }

uint32_t vorlik_device::get_test_value(uint32_t* value)
{
    *value = 0;
    return 0;
}

uint32_t vorlik_device::open() { return 0; }
uint32_t vorlik_device::set_flash_write_enable(BOOL) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::read_flash(uint16_t, uint32_t, void*, uint32_t) { return ERROR_NOT_SUPPORTED; }
uint32_t vorlik_device::write_flash(uint16_t, uint32_t, const void*, uint32_t) { return ERROR_NOT_SUPPORTED; }

uint32_t vorlik_device::set_led(uint32_t mode)
{
    return mode == 0 ? 0 : ERROR_NOT_SUPPORTED;
}

uint32_t vorlik_device::create_activity_events()
{
    // Manual-reset and initially unsignalled: once stop_activity_thread sets it, every later wait
    // by the worker sees it signalled until it is closed.
    activity_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return activity_stop_event ? 0 : GetLastError();
}

void vorlik_device::close_activity_events()
{
    if (activity_stop_event)
        CloseHandle(activity_stop_event);
    activity_stop_event = nullptr;
    // A zero activity_interval is what the other activity methods take to mean that no activity is
    // running.
    activity_interval = 0;
}

void vorlik_device::relay_exercise() {}

vorlik_ddc2* vorlik_device::create_ddc2(vorlik_ddc1* source, uint32_t index)
{
    try {
        // An allocation failure becomes a null return, which create_ddc turns into an error code.
        return new vorlik_ddc2(source, index);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint32_t vorlik_device::init()
{
    // Stops at the first DDC that cannot be created; those already made stay in ddc1, where close
    // deletes them.
    for (int i = 0; i < ddc1_count; ++i) {
        ddc1[i] = create_ddc1(ddc1_centres[i]);
        if (!ddc1[i])
            return ERROR_OUTOFMEMORY;
    }
    return 0;
}

void vorlik_device::stop_all_ddcs()
{
    // Consumers are stopped before the first-stage DDCs that feed them.
    for (vorlik_ddc2* ddc : ddc2)
        if (ddc)
            ddc->stop();
    for (vorlik_ddc1* ddc : ddc1)
        if (ddc)
            ddc->stop();
}

uint32_t vorlik_device::set_power(bool on)
{
    // Asking for the current state succeeds without doing anything.
    if (on == (powered != 0))
        return 0;
    if (!on) {
        // Activity and all DDCs are stopped before apply_power turns the receiver off, so nothing
        // is still reading from it.
        stop_channel_activity();
        stop_all_ddcs();
    }
    // powered changes before apply_power, which may read it, and is restored on failure so that
    // the stored state matches the receiver.
    powered = on;
    if (uint32_t error = apply_power()) {
        powered = !on;
        return error;
    }
    if (on) {
        // Power-on order: tuning, then noise blanker, then each first-stage DDC; the first error
        // ends the sequence.
        uint32_t error = apply_tuning();
        if (!error)
            error = apply_noise_blanker();
        // A first-stage DDC that cannot start is a failed power-on like any other: the
        // receiver would otherwise report on while delivering nothing.
        for (int i = 0; i < ddc1_count && !error; ++i)
            if (ddc1[i])
                error = ddc1[i]->start(first_stage_block);
        // Any power-on failure stops the first-stage DDCs, clears powered and calls apply_power
        // again to turn the receiver back off; the first error is what is returned.
        if (error) {
            for (vorlik_ddc1* ddc : ddc1)
                if (ddc)
                    ddc->stop();
            powered = 0;
            apply_power();
            return error;
        }
    }
    // Runs after every successful change of state; the base version does nothing.
    relay_exercise();
    return 0;
}

void vorlik_device::close()
{
    // Powers off first so that no DDC is running when it is deleted; after the final delete this,
    // the caller must not touch the object.
    set_power(false);
    // Second-stage DDCs go first: they are consumers of the first-stage ones.
    for (vorlik_ddc2*& ddc : ddc2) {
        delete ddc;
        ddc = nullptr;
    }
    for (vorlik_ddc1*& ddc : ddc1) {
        delete ddc;
        ddc = nullptr;
    }
    delete this;
}

uint32_t vorlik_device::create_ddc(uint32_t* index)
{
    if (!index)
        return ERROR_INVALID_PARAMETER;
    // Takes the lowest free entry, and every new second-stage DDC is fed by ddc1[0]; e.g. with
    // entries 0 and 1 taken, *index becomes 2.
    for (uint32_t i = 0; i < ddc2_count; ++i) {
        if (ddc2[i])
            continue;
        // Clearing the last error lets a create_ddc2 that reports ERROR_NOT_SUPPORTED be told
        // apart from an allocation failure, which is reported as ERROR_OUTOFMEMORY.
        SetLastError(ERROR_SUCCESS);
        vorlik_ddc2* ddc = create_ddc2(ddc1[0], i);
        if (!ddc)
            return GetLastError() == ERROR_NOT_SUPPORTED ? ERROR_NOT_SUPPORTED : ERROR_OUTOFMEMORY;
        ddc2[i] = ddc;
        *index = i;
        return 0;
    }
    // A table with all 32 entries taken also reports ERROR_OUTOFMEMORY.
    return ERROR_OUTOFMEMORY;
}

void vorlik_device::delete_ddc(uint32_t index)
{
    if (index >= ddc2_count || !ddc2[index])
        return;
    ddc2[index]->stop();
    delete ddc2[index];
    ddc2[index] = nullptr;
}

void vorlik_device::set_bandwidth(int32_t hz)
{
    // Clamped to 1..250,000 Hz, e.g. 300,000 becomes 250,000 and 0 becomes 1; only running
    // second-stage DDCs are told of a change.
    if (hz < 1)
        hz = 1;
    if (hz > 250000)
        hz = 250000;
    if (hz == bandwidth)
        return;
    bandwidth = hz;
    for (vorlik_ddc2* ddc : ddc2)
        if (ddc && ddc->is_running())
            ddc->apply_bandwidth();
}

uint32_t vorlik_device::set_audio_rate(uint32_t index)
{
    // The current index succeeds even while DDCs run; a new one is refused with ERROR_BUSY while
    // any second-stage DDC runs.
    if (index == audio_rate_index)
        return 0;
    if (index >= audio_rate_count)
        return ERROR_INVALID_PARAMETER;
    for (vorlik_ddc2* ddc : ddc2)
        if (ddc && ddc->is_running())
            return ERROR_BUSY;
    audio_rate_index = index;
    for (vorlik_ddc2* ddc : ddc2)
        if (ddc)
            ddc->apply_audio_rate();
    return 0;
}

namespace {
// One 32-byte aligned block of 768 KiB: the first 512 KiB are the float work area and the
// remaining 256 KiB hold the activity record.
constexpr uint64_t activity_buffer_bytes = 786432;
constexpr uint64_t activity_work_bytes = 524288;
constexpr std::align_val_t activity_alignment{32};
}  // namespace

uint32_t vorlik_device::start_channel_activity(uint16_t interval)
{
    if (interval == 0)
        return ERROR_INVALID_PARAMETER;
    if (interval == activity_interval)
        return 0;
    // While activity runs, only the thread is restarted with the new interval; buffer and FFT
    // tables are kept, and are released only if the restart fails.
    if (activity_interval != 0) {
        stop_activity_thread();
        uint32_t error = start_activity_thread(interval);
        if (error) {
            fft_tables_release();
            free_activity_buffer();
        }
        return error;
    }
    if (!powered)
        return ERROR_NOT_READY;
    activity_buffer = ::operator new(activity_buffer_bytes, activity_alignment, std::nothrow);
    if (!activity_buffer)
        return ERROR_OUTOFMEMORY;
    activity_record = static_cast<char*>(activity_buffer) + activity_work_bytes;
    // Each failure undoes what was set up before it, in reverse order.
    if (uint32_t error = fft_tables_acquire()) {
        free_activity_buffer();
        return error;
    }
    uint32_t error = start_activity_thread(interval);
    if (error) {
        fft_tables_release();
        free_activity_buffer();
    }
    return error;
}

void vorlik_device::free_activity_buffer()
{
    ::operator delete(activity_buffer, activity_alignment, std::nothrow);
    // Both pointers are cleared because activity_record points into the same block.
    activity_buffer = nullptr;
    activity_record = nullptr;
}

uint32_t vorlik_device::start_activity_thread(uint32_t interval)
{
    if (interval == 0)
        return ERROR_INVALID_PARAMETER;
    if (!powered)
        return ERROR_NOT_READY;
    if (interval == activity_interval)
        return 0;
    // A running worker is stopped first, and activity_interval and snapshot_length are set before
    // the new thread starts, since the worker reads them.
    stop_activity_thread();
    activity_interval = interval;
    snapshot_length = activity_snapshot_length;
    if (uint32_t error = create_activity_events()) {
        activity_interval = 0;
        return error;
    }
    // The handle of the new worker lands in activity_thread; on failure the events are closed and
    // activity counts as stopped again.
    int32_t error = owner->create_thread(&activity_thread, [this] { activity_worker(); });
    if (error) {
        activity_thread = nullptr;
        close_activity_events();
        return uint32_t(error);
    }
    return 0;
}

void vorlik_device::stop_activity_thread()
{
    if (activity_interval == 0)
        return;
    // The stop event is closed only after the worker has returned, because the worker waits on it.
    SetEvent(activity_stop_event);
    WaitForSingleObject(activity_thread, INFINITE);
    CloseHandle(activity_thread);
    activity_thread = nullptr;
    close_activity_events();
}

void vorlik_device::stop_channel_activity()
{
    // The full teardown runs in order: the thread first, then the FFT tables, then the buffer the
    // thread wrote into.
    if (activity_interval == 0)
        return;
    stop_activity_thread();
    fft_tables_release();
    free_activity_buffer();
}

void vorlik_device::evaluate_snapshot(int16_t* snapshot, uint32_t count, uint16_t tag)
{
    // spectrum_lock holds 1 when free: the exchange sets it to 0 only if it was 1, so this spins
    // until it owns the lock, copies both settings, then writes 1 back.
    while (InterlockedCompareExchange(&spectrum_lock, 0, 1) != 1)
        YieldProcessor();
    const int32_t spectrum_at = spectrum_if;
    const bool inverted = spectrum_inverted != 0;
    InterlockedExchange(&spectrum_lock, 1);

    float compensation[sonobuoy_channel_count];
    for (uint32_t j = 0; j < sonobuoy_channel_count; ++j)
        compensation[j] = get_spectrum_compensation(j);
    // If evaluate_activity returns false, no callback reaches the client for this snapshot.
    auto* work = static_cast<float*>(activity_buffer);
    auto* record = static_cast<VORLIK_ACTIVITY*>(activity_record);
    // The levels land in the record only after the transform is done with its scratch.
    if (!evaluate_activity(snapshot, count, spectrum_at, inverted, bandwidth, compensation, work,
                           static_cast<complex_float*>(activity_record), record->Level, work))
        return;
    // Snapshot pointer and length go into the record just before the callback, so the client sees
    // the samples the levels came from.
    record->Snapshot = snapshot;
    record->SnapshotLength = count;
    owner_interface->notify_channel_activity(work, record, tag);
}

void vorlik_device::ddc_stream(vorlik_ddc2* ddc, const float* iq, uint32_t count, float peak, float rms)
{
    // IQ blocks from second-stage DDCs pass to the owning interface unchanged, with their peak and
    // rms.
    owner_interface->notify_ddc_stream(ddc, iq, count, peak, rms);
}

void vorlik_device::ddc_audio(vorlik_ddc2* ddc, uint32_t type, const float* samples, uint32_t count)
{
    owner_interface->notify_audio_stream(ddc, type, samples, count);
}
