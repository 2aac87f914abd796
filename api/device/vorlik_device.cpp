#include "device/vorlik_device.h"

#include "device/vorlik_device_interface.h"
#include "dsp/channel_plan.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <cstring>
#include <new>

const uint32_t vorlik_device::ddc1_centres[ddc1_count] = {
    139000000, 145375000, 151750000, 158125000, 164500000, 170875000,
};

namespace {
constexpr uint32_t first_stage_block = 416768;
}

vorlik_device::vorlik_device(vorlik_device_interface* owning_interface)
    : owner(owning_interface), owner_interface(owning_interface)
{
    std::memset(&info, 0, sizeof info);
    info.ChannelCount = 32;
    spectrum_if = 200000000 - static_cast<int32_t>(reference_correction * 154750000.0);
}

vorlik_device::~vorlik_device() = default;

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
    activity_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return activity_stop_event ? 0 : GetLastError();
}

void vorlik_device::close_activity_events()
{
    if (activity_stop_event)
        CloseHandle(activity_stop_event);
    activity_stop_event = nullptr;
    activity_interval = 0;
}

void vorlik_device::relay_exercise() {}

vorlik_ddc2* vorlik_device::create_ddc2(vorlik_ddc1*, uint32_t)
{
    // The second-stage chain is not part of this build yet; create_ddc tells this apart from a
    // memory shortage by the last error.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

uint32_t vorlik_device::init()
{
    for (int i = 0; i < ddc1_count; ++i) {
        ddc1[i] = create_ddc1(ddc1_centres[i]);
        if (!ddc1[i])
            return ERROR_OUTOFMEMORY;
    }
    return 0;
}

void vorlik_device::stop_all_ddcs()
{
    for (vorlik_ddc2* ddc : ddc2)
        if (ddc)
            ddc->stop();
    for (vorlik_ddc1* ddc : ddc1)
        if (ddc)
            ddc->stop();
}

uint32_t vorlik_device::set_power(bool on)
{
    if (on == (powered != 0))
        return 0;
    if (!on) {
        stop_channel_activity();
        stop_all_ddcs();
    }
    powered = on;
    if (uint32_t error = apply_power()) {
        powered = !on;
        return error;
    }
    if (on) {
        uint32_t error = apply_tuning();
        if (!error)
            error = apply_noise_blanker();
        // A first-stage DDC that cannot start is a failed power-on like any other: the
        // receiver would otherwise report on while delivering nothing.
        for (int i = 0; i < ddc1_count && !error; ++i)
            if (ddc1[i])
                error = ddc1[i]->start(first_stage_block);
        if (error) {
            for (vorlik_ddc1* ddc : ddc1)
                if (ddc)
                    ddc->stop();
            powered = 0;
            apply_power();
            return error;
        }
    }
    relay_exercise();
    return 0;
}

void vorlik_device::close()
{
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
    for (uint32_t i = 0; i < ddc2_count; ++i) {
        if (ddc2[i])
            continue;
        SetLastError(ERROR_SUCCESS);
        vorlik_ddc2* ddc = create_ddc2(ddc1[0], i);
        if (!ddc)
            return GetLastError() == ERROR_NOT_SUPPORTED ? ERROR_NOT_SUPPORTED : ERROR_OUTOFMEMORY;
        ddc2[i] = ddc;
        *index = i;
        return 0;
    }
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

uint32_t vorlik_device::start_channel_activity(uint16_t)
{
    // Channel activity is not part of this build yet.
    return ERROR_NOT_SUPPORTED;
}

void vorlik_device::stop_channel_activity()
{
    // Nothing can be running until channel activity is built.
}
