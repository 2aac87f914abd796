#include "device/vorlik_device_demo.h"

#include "dsp/vorlik_ddc1.h"

#include <cstring>
#include <new>

vorlik_device_demo::vorlik_device_demo(vorlik_device_interface* owning_interface)
    : vorlik_device(owning_interface)
{
    std::memcpy(info.SerialNumber, "DEMO  ", 7);
    info.BusType = VORLIK_BUS_SIMULATED;
}

uint32_t vorlik_device_demo::get_device_state(VORLIK_DEVICE_STATE* state)
{
    std::memset(state, 0, sizeof *state);
    state->BytesTransferred = get_bytes_transferred();
    return 0;
}

void vorlik_device_demo::activity_worker()
{
    // Never started: channel activity refuses to start until it is built.
    owner->fail_start(ERROR_NOT_SUPPORTED);
}

vorlik_ddc1* vorlik_device_demo::create_ddc1(uint32_t centre_hz)
{
    try {
        return new vorlik_ddc1_demo(this, static_cast<int32_t>(centre_hz));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
