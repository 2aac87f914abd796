// The Win32 binding of the device-I/O seam.
#include "device/device_io.h"

#include "vorlik_ioctl.h"

#include <initguid.h>
#include <setupapi.h>

#include <cstdlib>
#include <cstring>

namespace {

HANDLE open_path(const char* path)
{
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

BOOL control(HANDLE handle, DWORD code, void* in, DWORD in_length, void* out, DWORD out_length, DWORD* returned,
             OVERLAPPED* overlapped)
{
    return DeviceIoControl(handle, code, in, in_length, out, out_length, returned, overlapped);
}

BOOL overlapped_result(HANDLE handle, OVERLAPPED* overlapped, DWORD* returned, BOOL wait)
{
    return GetOverlappedResult(handle, overlapped, returned, wait);
}

BOOL cancel(HANDLE handle) { return CancelIo(handle); }
BOOL close(HANDLE handle) { return CloseHandle(handle); }

// The receivers' interface class GUID. open_interfaces and interface_path both filter on it, so
// the set that is walked and each lookup inside it agree.
const GUID interface_guid = {VORLIK_INTERFACE_GUID_DATA};

void* open_interfaces()
{
    HDEVINFO set = SetupDiGetClassDevsA(&interface_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // The header promises a nonzero last error when the result is null. A failure that leaves
    // ERROR_SUCCESS is therefore reported as ERROR_OUTOFMEMORY.
    if (set == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    return set;
}

DWORD interface_path(void* set, DWORD index, char* path, DWORD size)
{
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    // Any enumeration failure, not only the end of the list, comes back as ERROR_NO_MORE_ITEMS,
    // and that ends the caller's walk.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interface_guid, index, &data))
        return ERROR_NO_MORE_ITEMS;
    DWORD needed = 0;
    // This first call only measures the detail record, and it is expected to fail. If it reports
    // no size larger than the bare struct, 256 bytes are tried. When 256 bytes are too small, the
    // second call fails and the interface is skipped.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
    const DWORD length = needed > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ? needed : 256;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(length));
    if (!detail)
        return ERROR_OUTOFMEMORY;
    // cbSize must be the fixed struct size, not the size of the allocation.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // Present but unreadable: skipped, not the end.
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, length, nullptr, nullptr)) {
        const size_t chars = strlen(detail->DevicePath);
        // The test chars < size keeps room for the terminator: a 100-character path needs a size
        // of at least 101.
        if (chars < size) {
            memcpy(path, detail->DevicePath, chars + 1);
            result = 0;
        }
    }
    std::free(detail);
    return result;
}

void close_interfaces(void* set) { SetupDiDestroyDeviceInfoList(set); }

int message_box_w(const wchar_t* text, const wchar_t* caption, UINT flags)
{
    return MessageBoxW(nullptr, text, caption, flags);
}

int message_box_a(const char* text, const char* caption, UINT flags)
{
    return MessageBoxA(nullptr, text, caption, flags);
}

HMODULE resource_module()
{
    HMODULE module = nullptr;
    // Asks for the module that contains this function's own code, so the images come from the
    // library whichever executable loaded it. UNCHANGED_REFCOUNT means the caller has nothing to
    // release.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&resource_module), &module);
    return module;
}

const device_io_table win32_table = {open_path,       control,        overlapped_result, cancel,
                                     close,           open_interfaces, interface_path,   close_interfaces,
                                     message_box_w,   message_box_a,   resource_module};

}  // namespace

const device_io_table* device_io = &win32_table;

const device_io_table* win32_device_io() { return &win32_table; }

// A null table restores the Win32 binding instead of leaving the seam empty.
void bind_device_io(const device_io_table* table) { device_io = table ? table : &win32_table; }
