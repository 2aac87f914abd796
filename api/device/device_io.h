// The receiver library's one road to the driver and to the few user-facing platform calls
// around it: opening an interface path, control requests with their overlapped completion,
// cancelling, closing, listing the driver's device interfaces, message boxes and the module
// that carries the FPGA image resources. Production binds Win32; the simulated-hardware build
// and the tests bind the real driver sources on the simulated kernel. Bound once, before any
// receiver is opened, and only read afterwards.
#pragma once

#include <windows.h>

struct device_io_table {
    // CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share 0, OPEN_EXISTING, overlapped);
    // INVALID_HANDLE_VALUE and the last error on failure.
    HANDLE (*open)(const char* path);
    BOOL (*control)(HANDLE handle, DWORD code, void* in, DWORD in_length, void* out, DWORD out_length,
                    DWORD* returned, OVERLAPPED* overlapped);
    BOOL (*overlapped_result)(HANDLE handle, OVERLAPPED* overlapped, DWORD* returned, BOOL wait);
    // Cancels the calling thread's requests on the handle.
    BOOL (*cancel)(HANDLE handle);
    BOOL (*close)(HANDLE handle);
    // The present interfaces of the receivers' class, taken once so that a walk over them sees
    // one list however receivers come and go meanwhile; null with the last error on failure
    // (ERROR_OUTOFMEMORY). Walked with interface_path, freed with close_interfaces.
    void* (*open_interfaces)();
    // Path of the index-th interface of the set: 0, ERROR_NO_MORE_ITEMS past the end,
    // ERROR_INSUFFICIENT_BUFFER when the path with its terminator does not fit `size` characters
    // (the caller skips that interface rather than truncating it), or ERROR_OUTOFMEMORY.
    DWORD (*interface_path)(void* set, DWORD index, char* path, DWORD size);
    void (*close_interfaces)(void* set);
    int (*message_box_w)(const wchar_t* text, const wchar_t* caption, UINT flags);
    int (*message_box_a)(const char* text, const char* caption, UINT flags);
    // The module whose resources hold the FPGA images.
    HMODULE (*resource_module)();
};

extern const device_io_table* device_io;
const device_io_table* win32_device_io();
void bind_device_io(const device_io_table* table);
