// Receiver enumeration: see vorlik_device_enumerator.h.
#include "device/vorlik_device_enumerator.h"
#include "device/pci_flash.h"

#include "device/device_io.h"
#include "device/vorlik_device_hw.h"
#include "device/vorlik_device_hw_drv.h"

// The control interface after the library's own records (both name a bus and a fault flag).
#include "vorlik_ioctl.h"

#include <cstdlib>
#include <cstring>
#include <new>

HANDLE vorlik_enter_receiver_mutex()
{
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"__VORLIKAPI_MUTEX__");
    if (mutex)
        WaitForSingleObject(mutex, INFINITE);
    return mutex;
}

void vorlik_leave_receiver_mutex(HANDLE mutex)
{
    if (!mutex)
        return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

vorlik_device_enumerator::~vorlik_device_enumerator() { clear(); }

void vorlik_device_enumerator::clear()
{
    std::free(records_);
    records_ = nullptr;
    count_ = 0;
}

BOOL vorlik_device_enumerator::Release()
{
    DWORD error = GetLastError();
    delete this;
    SetLastError(error);
    return TRUE;
}

BOOL vorlik_device_enumerator::Enumerate()
{
    uint32_t error = enumerate();
    SetLastError(error);
    return error == 0;
}

BOOL vorlik_device_enumerator::GetDeviceInfo(UINT32 index, VORLIK_DEVICE_INFO* info)
{
    if (index >= count_ || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::memcpy(info, &records_[index], sizeof *info);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool vorlik_device_enumerator::read_receiver(const char* path, VORLIK_DEVICE_INFO* record, bool* warned)
{
    // Exclusive: a receiver that is open already (here or in another process) is not listed.
    HANDLE handle = device_io->open(path);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    VORLIK_DRIVER_INFO driver = {};
    bool accepted = driver_request(handle, IOCTL_VORLIK_GET_INFO, nullptr, 0, &driver, sizeof driver) == 0 &&
                    driver_identifies_receiver(driver);
    if (accepted && driver.InterfaceVersion != VORLIK_INTERFACE_VERSION) {
        if (!*warned)
            device_io->message_box_w(driver_mismatch_text, L"VORLIKAPI", MB_ICONWARNING | MB_TASKMODAL | MB_TOPMOST);
        *warned = true;
        accepted = false;
    }
    const bool usb = driver.BusType == VORLIK_BUS_USB2 || driver.BusType == VORLIK_BUS_USB3;
    uint8_t eeprom[256];
    if (accepted) {
        if (usb) {
            VORLIK_MEMORY_ADDRESS address = {2, 0};
            accepted = driver_request(handle, IOCTL_VORLIK_USB_READ_MEMORY, &address, sizeof address, eeprom,
                                      sizeof eeprom) == 0;
        } else {
            accepted = pci_read_eeprom(
                [handle](uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length) {
                    return driver_request(handle, code, in, in_length, out, out_length);
                },
                eeprom);
        }
    }
    if (accepted) {
        std::memset(record, 0, sizeof *record);
        record->ChannelCount = 32;
        record->BusType = driver.BusType;
        std::strncpy(record->DevicePath, path, sizeof record->DevicePath - 1);
        decode_eeprom_record(record, eeprom, driver.Firmware);
    }
    // Closing the handle must not reset the receiver's port.
    if (usb)
        driver_request(handle, IOCTL_VORLIK_USB_CANCEL_PORT_RESET, nullptr, 0, nullptr, 0);
    device_io->close(handle);
    return accepted;
}

uint32_t vorlik_device_enumerator::enumerate()
{
    clear();
    HANDLE mutex = vorlik_enter_receiver_mutex();
    auto* found = static_cast<VORLIK_DEVICE_INFO*>(std::malloc(max_receivers * sizeof(VORLIK_DEVICE_INFO)));
    if (!found) {
        vorlik_leave_receiver_mutex(mutex);
        return ERROR_OUTOFMEMORY;
    }
    // One list of interfaces for the whole walk: a receiver plugged or pulled meanwhile is
    // neither listed twice nor makes the walk skip another.
    void* set = device_io->open_interfaces();
    if (!set) {
        // Whatever the call failed with is the answer: no list is not an empty list.
        const DWORD error = GetLastError();
        std::free(found);
        vorlik_leave_receiver_mutex(mutex);
        return error ? error : ERROR_GEN_FAILURE;
    }
    uint32_t count = 0;
    bool warned = false;
    char path[sizeof(VORLIK_DEVICE_INFO::DevicePath)];
    DWORD result = 0;
    for (DWORD index = 0; count < max_receivers; ++index) {
        result = device_io->interface_path(set, index, path, sizeof path);
        if (result == ERROR_NO_MORE_ITEMS || result == ERROR_OUTOFMEMORY)
            break;
        // A path the record cannot hold whole is skipped rather than cut.
        try {
            if (result == 0 && read_receiver(path, &found[count], &warned))
                ++count;
        } catch (const std::bad_alloc&) {
            result = ERROR_OUTOFMEMORY;  // reading a board's record ran out of memory
            break;
        }
    }
    device_io->close_interfaces(set);
    if (result == ERROR_OUTOFMEMORY) {
        std::free(found);
        vorlik_leave_receiver_mutex(mutex);
        return ERROR_OUTOFMEMORY;
    }
    if (count > 0) {
        void* shrunk = std::realloc(found, count * sizeof(VORLIK_DEVICE_INFO));
        records_ = static_cast<VORLIK_DEVICE_INFO*>(shrunk ? shrunk : found);
        count_ = count;
    } else {
        std::free(found);
    }
    vorlik_leave_receiver_mutex(mutex);
    return 0;
}
