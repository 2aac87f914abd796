// The diagnostic report (see diag_report.h).
#include "device/diag_report.h"

#include "device/device_io.h"
#include "device/pci_flash.h"
#include "device/vorlik_device_enumerator.h"
#include "device/vorlik_device_hw_drv.h"
#include "device/vorlik_device_interface.h"
#include "device/vorlik_library.h"

// The control interface after the library's own records (both name a bus and a fault flag).
#include "vorlik_ioctl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

diag_report diag_report::instance;

namespace {

// The fixed capacity of the report text (2 MiB). Output beyond it is cut off; the buffer never
// grows.
constexpr size_t kBufferSize = 2097152;
// Interfaces beyond the 32nd counted receiver are not visited.
constexpr uint32_t kMaxReceivers = 32;

struct text_buffer {
    char* data;
    size_t used = 0;

    void add(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length it wanted to write. When the text is cut, used moves up
        // only to the byte before the terminator. For example, with 10 bytes left and n = 25, used
        // grows by 9. So used stays below kBufferSize, and later adds write only a terminator.
        int n = vsnprintf(data + used, kBufferSize - used, format, args);
        va_end(args);
        if (n > 0)
            used += size_t(n) < kBufferSize - used ? size_t(n) : kBufferSize - used - 1;
    }
};

uint32_t elapsed_ms(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    // Converts the tick difference to milliseconds. For example, 30,000,000 ticks at a frequency
    // of 10,000,000 gives 3000 ms.
    return uint32_t((now.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart);
}

// other must hold "Unknown[255]" plus its terminator; the caller passes 24 bytes.
const char* bus_name(uint8_t bus, char* other)
{
    switch (bus) {
    case VORLIK_BUS_PCIE: return "PCIe";
    case VORLIK_BUS_USB2: return "USB2";
    case VORLIK_BUS_USB3: return "USB3";
    default: sprintf(other, "Unknown[%u]", bus); return other;
    }
}

// Reads a little-endian value at any alignment. p[3] is widened before the shift by 24 so that
// bytes of 0x80 and above do not land in the sign bit of int.
uint32_t u32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void report_receiver(text_buffer& out, const char* path)
{
    // This raw handle serves only the info and EEPROM requests. It is closed before
    // receiver->Open, because the table's open allows no sharing.
    HANDLE handle = device_io->open(path);
    if (handle == INVALID_HANDLE_VALUE) {
        out.add("    CreateFile failed [0x%08X].\n", unsigned(GetLastError()));
        return;
    }
    VORLIK_DRIVER_INFO info = {};
    if (uint32_t error = driver_request(handle, IOCTL_VORLIK_GET_INFO, nullptr, 0, &info, sizeof info)) {
        out.add("    Device info query failed [0x%08X].\n", unsigned(error));
        device_io->close(handle);
        return;
    }
    char other[24];
    out.add("    Bus type:           %s\n", bus_name(info.BusType, other));
    out.add("    Firmware:           0x%04X,0x%04X,0x%04X,0x%04X\n", info.Firmware[0], info.Firmware[1], info.Firmware[2],
            info.Firmware[3]);
    out.add("    HW Ids:             0x%04X,0x%04X,0x%04X,0x%04X\n", info.VendorId, info.ProductId, info.Reserved[0],
            info.Reserved[1]);
    out.add("    Driver interface:   v%u\n", info.InterfaceVersion);
    // A version mismatch ends this receiver's report before any EEPROM request and before the open
    // and power test.
    if (info.InterfaceVersion != VORLIK_INTERFACE_VERSION) {
        out.add("    Mismatched driver detected!\n");
        device_io->close(handle);
        return;
    }
    const bool usb = info.BusType == VORLIK_BUS_USB2 || info.BusType == VORLIK_BUS_USB3;
    uint8_t eeprom[256];
    uint32_t error = 0;
    if (usb) {
        VORLIK_MEMORY_ADDRESS address = {2, 0};
        error = driver_request(handle, IOCTL_VORLIK_USB_READ_MEMORY, &address, sizeof address, eeprom, sizeof eeprom);
    } else {
        // The last error is cleared first so a stale value is not reported. The lambda stores each
        // driver error as the last error. If pci_read_eeprom fails with nothing stored,
        // ERROR_IO_DEVICE is reported instead.
        SetLastError(0);
        if (!pci_read_eeprom(
                [handle](uint32_t code, const void* in, uint32_t in_length, void* out_buffer, uint32_t out_length) {
                    uint32_t e = driver_request(handle, code, in, in_length, out_buffer, out_length);
                    if (e)
                        SetLastError(e);
                    return e;
                },
                eeprom))
            error = GetLastError() ? GetLastError() : ERROR_IO_DEVICE;
    }
    if (error) {
        out.add("    Failed to read EEPROM [%u]\n", unsigned(error));
        device_io->close(handle);
        return;
    }
    // The precision bounds the serial to 8 bytes, so it prints correctly even without a terminator
    // in the record.
    out.add("    Serial number:      %.8s\n", reinterpret_cast<const char*>(eeprom + 5));
    out.add("    EEPROM version:     0x%02X\n", eeprom[0]);
    out.add("    HW version:         0x%04X\n", unsigned(eeprom[1] | eeprom[2] << 8));
    out.add("    Flags:              0x%08X\n", unsigned(u32_at(eeprom + 13)));
    out.add("    Freq calibration:   %u\n", unsigned(u32_at(eeprom + 17)));
    if (usb)
        driver_request(handle, IOCTL_VORLIK_USB_CANCEL_PORT_RESET, nullptr, 0, nullptr, 0);
    device_io->close(handle);

    // If this allocation fails, the receiver's report ends quietly without the open and power
    // lines.
    auto* receiver = new (std::nothrow) vorlik_device_interface();
    if (!receiver)
        return;
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    if (!receiver->Open(path)) {
        out.add("    Open:               Failed [0x%08X]\n", unsigned(GetLastError()));
    } else {
        out.add("    Open:               OK [%u ms]\n", elapsed_ms(start));
        // Restarts the clock so the power-on time excludes Open. Power then stays on for 500 ms,
        // and the result of switching it off is not checked.
        QueryPerformanceCounter(&start);
        if (receiver->SetPower(TRUE)) {
            out.add("    Power ON:           OK [%u ms]\n", elapsed_ms(start));
            Sleep(500);
            receiver->SetPower(FALSE);
        } else {
            out.add("    Power ON:           Failed [0x%08X]\n", unsigned(GetLastError()));
        }
        receiver->Close();
    }
    // Release is called even when Open failed; the object is not deleted directly.
    receiver->Release();
}

}  // namespace

// Returns malloc'd text for FreeReport, or null with ERROR_OUTOFMEMORY. On success the last error
// is left at ERROR_SUCCESS.
char* diag_report::CreateReport()
{
    text_buffer out;
    out.data = static_cast<char*>(std::malloc(kBufferSize));
    if (!out.data) {
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    out.data[0] = 0;
    out.add("VORLIKAPI diagnostic report - begin\n\n");
    // The array is one byte longer than the size passed in, so a path truncated at n == 1024 still
    // gets its terminator.
    char module[1025] = {};
    DWORD n = GetModuleFileNameA(library_module(), module, 1024);
    module[n < 1024 ? n : 1024] = 0;
    out.add("Path:               %s\n", module);
    out.add("Version:            %u.%u.%u.%u (%u-bit)\n", 1u, 0u, 2u, 67u, 64u);
    out.add("Driver interface:   v%u\n", unsigned(VORLIK_INTERFACE_VERSION));
    // The library file is opened only to read its last-write time, with every share mode so other
    // users are not blocked. If this fails, the Date line is just left out.
    HANDLE file = CreateFileA(module, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        FILETIME written;
        SYSTEMTIME t;
        if (GetFileTime(file, nullptr, nullptr, &written) && FileTimeToSystemTime(&written, &t))
            out.add("Date:               %04u-%02u-%02u %02u:%02u:%02u UTC\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                    t.wMinute, t.wSecond);
        CloseHandle(file);
    }
    out.add("\n");

    // The mutex is held for the whole walk and released only after the final realloc.
    HANDLE mutex = vorlik_enter_receiver_mutex();
    uint32_t count = 0;
    char path[1024];
    void* set = device_io->open_interfaces();
    if (!set)
        out.add("SetupDiGetClassDevs failed [0x%08X].\n", unsigned(GetLastError()));
    // The walk stops at the end of the list, on ERROR_OUTOFMEMORY, after 32 counted receivers, or
    // at once when no set was opened.
    for (DWORD index = 0; set && count < kMaxReceivers; ++index) {
        DWORD result = device_io->interface_path(set, index, path, sizeof path);
        if (result == ERROR_NO_MORE_ITEMS || result == ERROR_OUTOFMEMORY)
            break;
        if (result != 0)
            continue;  // detail data that cannot be fetched: passed over, not counted
        ++count;
        out.add("%u. receiver\n", count);
        out.add("    Device path:        %s\n", path);
        try {
            report_receiver(out, path);
        } catch (const std::bad_alloc&) {
            out.add("    Out of memory.\n");  // the report goes on with the next receiver
        }
        out.add("\n");
    }
    if (set)
        device_io->close_interfaces(set);
    if (count)
        out.add("Total receivers found: %u\n", count);
    else
        out.add("No VORLIK receiver found.\n");
    out.add("\nVORLIKAPI diagnostic report - end\n");
    // Trims the buffer to the text plus its terminator. If realloc fails, the full-size buffer,
    // still valid for FreeReport, is returned instead.
    char* shrunk = static_cast<char*>(std::realloc(out.data, out.used + 1));
    vorlik_leave_receiver_mutex(mutex);
    SetLastError(ERROR_SUCCESS);
    return shrunk ? shrunk : out.data;
}

// Pairs with the malloc/realloc in CreateReport; free(nullptr) does nothing.
void diag_report::FreeReport(char* text) { std::free(text); }
