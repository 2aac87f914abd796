// The Win32 binding of the device-I/O seam.
#include "device/device_io.h"

#include "vorlik_ioctl.h"

#include <initguid.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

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

DWORD interface_path(DWORD index, char* path, DWORD size)
{
    static const GUID guid = {VORLIK_INTERFACE_GUID_DATA};
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return ERROR_NO_MORE_ITEMS;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    DWORD result = ERROR_NO_MORE_ITEMS;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        std::vector<char> buffer(needed > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ? needed : 256);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, DWORD(buffer.size()), nullptr, nullptr)) {
            size_t length = strlen(detail->DevicePath);
            result = ERROR_INSUFFICIENT_BUFFER;
            if (length < size) {
                memcpy(path, detail->DevicePath, length + 1);
                result = 0;
            }
        } else {
            result = ERROR_INSUFFICIENT_BUFFER;  // present but unreadable: skipped, not the end
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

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
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&resource_module), &module);
    return module;
}

const device_io_table win32_table = {open_path,     control,       overlapped_result, cancel,      close,
                                     interface_path, message_box_w, message_box_a,     resource_module};

}  // namespace

const device_io_table* device_io = &win32_table;

const device_io_table* win32_device_io() { return &win32_table; }

void bind_device_io(const device_io_table* table) { device_io = table ? table : &win32_table; }
