// Driver handle layer: see vorlik_device_hw_drv.h.
#include "device/vorlik_device_hw_drv.h"

#include "device/device_io.h"
#include "device/vorlik_device_hw_drv_pci.h"
#include "device/vorlik_device_hw_drv_usb.h"
#include "device/vorlik_device_interface.h"

// The control interface after the library's own records (both name a bus and a fault flag).
#include "vorlik_ioctl.h"

#include <cstring>
#include <new>

namespace {

// Extracts the driver's power-level field from a state word by mask and shift.
uint32_t power_level_of(uint32_t word) { return (word & VORLIK_STATE_POWER_LEVEL) >> VORLIK_STATE_POWER_SHIFT; }

// A synchronous request returning a Win32 error. The byte count is not checked.
uint32_t query_driver_info(HANDLE handle, VORLIK_DRIVER_INFO* info)
{
    return driver_request(handle, IOCTL_VORLIK_GET_INFO, nullptr, 0, info, sizeof *info);
}

}  // namespace

// Shown by create when the driver's interface version differs from the library's.
const wchar_t driver_mismatch_text[] =
    L"Mismatched VORLIK device driver detected.\nPlease be sure both driver and API are from the same release.";

// The bus type selects which vendor and product pair must match. Any other bus is never accepted.
bool driver_identifies_receiver(const VORLIK_DRIVER_INFO& info)
{
    if (info.BusType == VORLIK_BUS_PCIE)
        return info.VendorId == VORLIK_PCI_VENDOR_ID && info.ProductId == VORLIK_PCI_DEVICE_ID;
    if (info.BusType == VORLIK_BUS_USB2 || info.BusType == VORLIK_BUS_USB3)
        return info.VendorId == VORLIK_USB_VENDOR_ID && info.ProductId == VORLIK_USB_PRODUCT_ID;
    return false;
}

// Each call gets its own manual-reset event, so concurrent callers never share an OVERLAPPED. A
// pending request is waited on to completion, so the call is synchronous, and *returned gets the
// byte count even on failure.
uint32_t driver_request(HANDLE handle, uint32_t code, const void* in, uint32_t in_length, void* out,
                        uint32_t out_length, uint32_t* returned)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
        return GetLastError();
    DWORD bytes = 0;
    uint32_t error = 0;
    if (!device_io->control(handle, code, const_cast<void*>(in), in_length, out, out_length, &bytes, &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING)
            error = device_io->overlapped_result(handle, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
    }
    CloseHandle(overlapped.hEvent);
    if (returned)
        *returned = bytes;
    return error;
}

// On failure this returns null with the last error set; on success it sets ERROR_SUCCESS. The
// opened handle either passes to the new object or is closed here.
vorlik_device_hw_drv* vorlik_device_hw_drv::create(vorlik_device_interface* owning_interface, const char* device_path)
{
    // A path the record cannot hold whole is not opened: a cut path would name another object.
    if (!device_path || strnlen(device_path, sizeof(VORLIK_DEVICE_INFO::DevicePath)) >= sizeof(VORLIK_DEVICE_INFO::DevicePath)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HANDLE handle = device_io->open(device_path);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    VORLIK_DRIVER_INFO driver_info = {};
    uint32_t error = query_driver_info(handle, &driver_info);
    // A failed request keeps its own error. A wrong identity or interface version becomes
    // ERROR_FILE_NOT_FOUND.
    if (!error && !driver_identifies_receiver(driver_info))
        error = ERROR_FILE_NOT_FOUND;
    if (!error && driver_info.InterfaceVersion != VORLIK_INTERFACE_VERSION) {
        // The warning is task-modal and topmost, and blocks this call until it is dismissed.
        device_io->message_box_w(driver_mismatch_text, L"VORLIKAPI", MB_TOPMOST | MB_TASKMODAL | MB_ICONWARNING);
        error = ERROR_FILE_NOT_FOUND;
    }
    vorlik_device_hw_drv* receiver = nullptr;
    if (!error) {
        // USB2 and USB3 get different classes; USB3 uses vorlik_device_hw_drv_usb.
        if (driver_info.BusType == VORLIK_BUS_USB2)
            receiver = new (std::nothrow) vorlik_device_hw_drv_usb2(owning_interface, device_path, handle, driver_info);
        else if (driver_info.BusType == VORLIK_BUS_USB3)
            receiver = new (std::nothrow) vorlik_device_hw_drv_usb(owning_interface, device_path, handle, driver_info);
        else if (driver_info.BusType == VORLIK_BUS_PCIE)
            receiver = new (std::nothrow) vorlik_device_hw_drv_pci(owning_interface, device_path, handle, driver_info);
        else
            error = ERROR_NOT_SUPPORTED;
        if (!error && !receiver)
            error = ERROR_OUTOFMEMORY;
    }
    if (error) {
        device_io->close(handle);
        SetLastError(error);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return receiver;
}

vorlik_device_hw_drv::vorlik_device_hw_drv(vorlik_device_interface* owning_interface, const char* device_path,
                                           HANDLE handle, const VORLIK_DRIVER_INFO& driver_info)
    : vorlik_device_hw(owning_interface, device_path, driver_info.BusType), device_handle(handle)
{
    // All four firmware words are kept, although only three reach the device record.
    for (int i = 0; i < 4; ++i)
        firmware_words[i] = driver_info.Firmware[i];
    // The result of this request is ignored.
    ioctl(IOCTL_VORLIK_LOCK_PAGEABLE, nullptr, 0, nullptr, 0);
}

vorlik_device_hw_drv::~vorlik_device_hw_drv()
{
    // The stop event wakes the monitor, which cancels its request. Waiting for it before closing
    // the events and device handle keeps it from using closed handles.
    if (monitor_thread) {
        SetEvent(monitor_stop_event);
        WaitForSingleObject(monitor_thread, INFINITE);
        CloseHandle(monitor_thread);
    }
    if (monitor_event)
        CloseHandle(monitor_event);
    if (monitor_stop_event)
        CloseHandle(monitor_stop_event);
    device_io->close(device_handle);
    if (io_event)
        CloseHandle(io_event);
}

uint32_t vorlik_device_hw_drv::ioctl(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                                     uint32_t* returned)
{
    HANDLE event = nullptr;
    // One preallocated event serves one caller at a time. A concurrent caller creates its own
    // event and closes it afterwards.
    bool shared = InterlockedCompareExchange(&io_event_busy, 1, 0) == 0;
    if (shared) {
        event = io_event;
    } else {
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!event && GetLastError() != 0)
            return GetLastError();
    }
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    DWORD bytes = 0;
    uint32_t result = 0;
    if (!device_io->control(device_handle, code, const_cast<void*>(in), in_length, out, out_length, &bytes, &overlapped)) {
        result = GetLastError();
        if (result == ERROR_IO_PENDING)
            result = device_io->overlapped_result(device_handle, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
    }
    if (returned)
        *returned = bytes;
    // The busy flag is released only after the request has completed, so the shared event is free
    // for the next caller.
    if (shared)
        InterlockedExchange(&io_event_busy, 0);
    else if (event)
        CloseHandle(event);
    return result;
}

uint32_t vorlik_device_hw_drv::open()
{
    // Order: the shared I/O event, the EEPROM read and decode, the monitor events, then the
    // monitor thread. An early return leaves later handles null, and the destructor skips them.
    io_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!io_event)
        return GetLastError();
    if (uint32_t error = read_eeprom_image())
        return error;
    // load_eeprom_info always returns 0.
    load_eeprom_info();
    monitor_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!monitor_event)
        return GetLastError();
    monitor_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!monitor_stop_event)
        return GetLastError();
    return uint32_t(owner->create_thread(&monitor_thread, [this] { monitor_state(); }));
}

void vorlik_device_hw_drv::monitor_state()
{
    monitor_started();
    owner->signal_started();
    // Each request sends the last word seen and receives the next one. An immediate completion is
    // stored and the loop repeats after checking for stop.
    uint32_t last = uint32_t(driver_state);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = monitor_event;
    HANDLE waits[2] = {monitor_stop_event, monitor_event};
    for (;;) {
        uint32_t word = last;
        DWORD bytes = 0;
        if (device_io->control(device_handle, IOCTL_VORLIK_WAIT_STATE, &word, 4, &word, 4, &bytes, &overlapped) ||
            GetLastError() == 0) {
            InterlockedExchange(&driver_state, LONG(word));
            last = word;
            if (WaitForSingleObject(monitor_stop_event, 0) == WAIT_OBJECT_0)
                return;
            continue;
        }
        if (GetLastError() != ERROR_IO_PENDING)
            return;
        // On stop, the request is cancelled and then waited for, so the stack OVERLAPPED and
        // `word` are no longer used when the thread returns.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
            device_io->cancel(device_handle);
            device_io->overlapped_result(device_handle, &overlapped, &bytes, TRUE);
            return;
        }
        if (!device_io->overlapped_result(device_handle, &overlapped, &bytes, TRUE) && GetLastError() != 0)
            return;
        // The exchange publishes the whole word for is_connected, get_device_state and
        // sync_power_state.
        InterlockedExchange(&driver_state, LONG(word));
        last = word;
    }
}

uint32_t vorlik_device_hw_drv::set_driver_power(uint8_t level)
{
    // The power level is sent as a single byte.
    return ioctl(IOCTL_VORLIK_SET_POWER, &level, 1, nullptr, 0);
}

// Sequence: settle, load the FPGA image (the debug file when confirmed, else the resource), wait,
// set level 7, rewrite the state for repeat_ms, then initialise the front end. Any error returns
// at once.
uint32_t vorlik_device_hw_drv::power_up()
{
    Sleep(settle_ms);
    uint32_t result;
    char executable[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, executable, MAX_PATH);
    // GetModuleFileNameA returns MAX_PATH for a cut path, and a cut path is not used.
    if (n == 0 || n >= MAX_PATH || !load_fpga_from_file(executable, &result))
        result = load_fpga_from_resource();
    if (result)
        return result;
    Sleep(level_ms);
    if ((result = set_driver_power(7)) != 0)
        return result;
    // The front end settles while its state is written again and again, back to back.
    FILETIME start_time, now_time;
    GetSystemTimeAsFileTime(&start_time);
    const uint64_t start = uint64_t(start_time.dwHighDateTime) << 32 | start_time.dwLowDateTime;
    for (;;) {
        VORLIK_CONTROL_STATE state;
        build_control_state(&state);
        if ((result = write_control_state(state)) != 0)
            return result;
        GetSystemTimeAsFileTime(&now_time);
        const uint64_t now = uint64_t(now_time.dwHighDateTime) << 32 | now_time.dwLowDateTime;
        // FILETIME counts 100 ns, so repeat_ms × 10000. For example, 200 ms is 2,000,000 units;
        // the unsigned difference stays valid across the subtraction.
        if (now - start >= uint64_t(repeat_ms) * 10000)
            break;
    }
    return init_front_end();
}

uint32_t vorlik_device_hw_drv::apply_power()
{
    // A receiver the driver has already switched off (a health fault, a failed health reading)
    // goes straight to level 0: passing through level 1 would clear the driver's health-fault
    // flag before the client could read why the receiver went off.
    if (!powered && driver_level_is_zero()) {
        set_driver_power(0);
        return 0;
    }
    // Every other case passes through level 1 first, then goes to level 0 when switching off, or
    // to a full power-up when switching on.
    if (uint32_t error = set_driver_power(1))
        return error;
    if (!powered) {
        set_driver_power(0);
        return 0;
    }
    uint32_t result = power_up();
    // A failed power-up drops to level 0 and yields the processor. The caller gets the power-up
    // error, not the power-down result.
    if (result) {
        set_driver_power(0);
        SwitchToThread();
    }
    return result;
}

// Reads the monitor's last word: connected while its started bit is set.
bool vorlik_device_hw_drv::is_connected() { return (uint32_t(driver_state) & VORLIK_STATE_STARTED) != 0; }

// A fresh read from the driver, not the monitor's word, which may predate a change just made.
bool vorlik_device_hw_drv::driver_level_is_zero()
{
    uint32_t word = 0, returned = 0;
    // Level 0 only when the request succeeds with exactly 4 bytes. Any failure counts as not zero.
    return ioctl(IOCTL_VORLIK_WAIT_STATE, nullptr, 0, &word, 4, &returned) == 0 && returned == 4 &&
           power_level_of(word) == 0;
}

void vorlik_device_hw_drv::sync_power_state()
{
    // Acts only when the receiver is marked powered while the monitor's word shows level 0.
    if (!powered || power_level_of(uint32_t(driver_state)) != 0)
        return;
    // The monitor's word may predate the power-up that just happened: switch off only when a
    // fresh read from the driver also shows level 0.
    uint32_t word = 0, returned = 0;
    if (ioctl(IOCTL_VORLIK_WAIT_STATE, nullptr, 0, &word, 4, &returned) == 0 && returned == 4 &&
        power_level_of(word) != 0)
        return;
    // A failed or short fresh read also ends here and switches the receiver off.
    set_power(false);
}

uint32_t vorlik_device_hw_drv::get_device_state(VORLIK_DEVICE_STATE* state)
{
    // Flags is 1 only when the driver reports a health fault, and 0 otherwise.
    state->Flags = (uint32_t(driver_state) & VORLIK_STATE_HEALTH_FAULT) ? 1u : 0u;
    state->BytesTransferred = get_bytes_transferred();
    state->BytesLost = uint64_t(InterlockedCompareExchange64(&lost_byte_count, 0, 0));
    return 0;
}

uint32_t vorlik_device_hw_drv::read_eeprom_image()
{
    // Reads the whole eeprom_size image into eeprom_image. Decoding is left to the caller.
    return read_flash(2, 0, eeprom_image, eeprom_size);
}
