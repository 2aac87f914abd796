// The layer between the hardware receiver logic and the VORLIKx64 driver: turns an interface
// path into a receiver object of the right bus class, owns the driver handle, carries every
// control request through one overlapped routine, keeps the driver's state word current with a
// long-poll thread, and runs the power-up sequence (power levels, FPGA image, front end). All
// driver calls go through the device-I/O seam (device_io.h).
#pragma once

#include "device/vorlik_device_hw.h"

struct VORLIK_DRIVER_INFO;

// Shared with the enumeration, which works on bare driver handles.
extern const wchar_t driver_mismatch_text[];
// The bus type and identifiers name one of the maker's receivers.
bool driver_identifies_receiver(const VORLIK_DRIVER_INFO& info);
// One control request on a handle opened for overlapped I/O, waited for: 0 or the Win32 error.
uint32_t driver_request(HANDLE handle, uint32_t code, const void* in, uint32_t in_length, void* out,
                        uint32_t out_length, uint32_t* returned = nullptr);

class vorlik_device_hw_drv : public vorlik_device_hw {
public:
    // A receiver object for the interface path, or null with the Win32 last error set.
    static vorlik_device_hw_drv* create(vorlik_device_interface* owning_interface, const char* device_path);
    ~vorlik_device_hw_drv() override;

    uint32_t get_device_state(VORLIK_DEVICE_STATE* state) override;
    void sync_power_state() override;
    bool is_connected() override;
    uint32_t open() override;
    uint32_t apply_power() override;
    uint32_t read_eeprom_image() override;

    // One control request to the driver: 0 or the Win32 error; `returned` may be null.
    uint32_t ioctl(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                   uint32_t* returned = nullptr);

    // Pauses of the power-up sequence (ms): after level 1, after the FPGA load, and the time the
    // control state is written again and again before the front end is set up.
    uint32_t settle_ms = 300;
    uint32_t level_ms = 50;
    uint32_t repeat_ms = 100;

    HANDLE device_handle;
    volatile LONG driver_state = 0;
    volatile LONG io_event_busy = 0;
    HANDLE io_event = nullptr;
    HANDLE monitor_thread = nullptr;
    HANDLE monitor_event = nullptr;
    HANDLE monitor_stop_event = nullptr;

protected:
    // Runs first on the state-monitor thread, before the open that started it goes on.
    virtual void monitor_started() {}

    vorlik_device_hw_drv(vorlik_device_interface* owning_interface, const char* device_path, HANDLE handle,
                         const VORLIK_DRIVER_INFO& driver_info);

private:
    void monitor_state();
    uint32_t set_driver_power(uint8_t level);
    bool driver_level_is_zero();
    uint32_t power_up();
};
