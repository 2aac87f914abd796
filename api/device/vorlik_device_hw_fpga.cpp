// FPGA images of hardware receivers: the one the library carries as a resource, or a debug
// image beside the executable that the user confirms.
#include "device/device_io.h"
#include "device/fpga_unpack.h"
#include "device/vorlik_device_hw.h"

#include <process.h>

#include <cstdlib>
#include <cstring>

namespace {

// Debug files larger than this are refused before any byte is read.
constexpr uint64_t debug_file_limit = 16000000;
// A confirmed file of at least this size is loaded as it stands; a smaller one is taken to be in
// the packed resource layout.
constexpr uint64_t raw_image_minimum = 2600000;
// The 8-byte time stamp plus the stream header: a packed image shorter than this is rejected
// before unpacking.
constexpr size_t resource_header = 8 + fpga_image::stream_header_size;

unsigned __stdcall ask(void* answer)
{
    *static_cast<bool*>(answer) = device_io->message_box_a("Do you want to use fpga_debug.rbf?", "Confirm",
                                                           MB_TOPMOST | MB_ICONQUESTION | MB_YESNO) == IDYES;
    return 0;
}

}  // namespace

bool confirm_debug_image()
{
    bool answer = false;
    // If the asking thread cannot be created, the question is asked on the calling thread instead,
    // so an answer is always returned.
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ask, &answer, 0, nullptr));
    if (!thread) {
        ask(&answer);
        return answer;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return answer;
}

// Unpacks an image in the resource layout (time stamp, then the stream) and loads it.
uint32_t vorlik_device_hw::load_packed_image(const uint8_t* packed, size_t length)
{
    if (length < resource_header)
        return ERROR_INVALID_DATA;
    uint8_t* image = nullptr;
    size_t size = 0;
    // The unpacker is given the data after the 8-byte time stamp.
    if (uint32_t error = fpga_image::unpack(packed + 8, length - 8, &image, &size))
        return error;
    // The unpacked image is released whether or not the load succeeded.
    uint32_t result = load_fpga(image, uint32_t(size));
    fpga_image::release(image);
    return result;
}

uint32_t vorlik_device_hw::load_fpga_from_resource()
{
    HMODULE module = device_io->resource_module();
    // The resource is raw data (type 10) under the receiver's own id, for example 66 for the USB
    // receivers.
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(fpga_resource_id()), MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    if (!found)
        return GetLastError();
    DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    if (!loaded)
        return GetLastError();
    auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    if (!data)
        return ERROR_OUTOFMEMORY;
    return load_packed_image(data, size);
}

bool vorlik_device_hw::load_fpga_from_file(const char* executable_path, uint32_t* error)
{
    char full[MAX_PATH];
    char* name = nullptr;
    // `name` points at the file-name part of the full path; it is overwritten below so the debug
    // file is looked for beside the executable. A result of MAX_PATH or more means the path did
    // not fit.
    DWORD n = GetFullPathNameA(executable_path, MAX_PATH, full, &name);
    if (n == 0 || n >= MAX_PATH || !name)
        return false;
    static const char debug_name[] = "fpga_debug.rbf";
    if (size_t(name - full) + sizeof debug_name > MAX_PATH)
        return false;
    std::memcpy(name, debug_name, sizeof debug_name);

    HANDLE file = CreateFileA(full, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    const uint64_t size = uint64_t(high) << 32 | low;
    if ((low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || size > debug_file_limit) {
        CloseHandle(file);
        return false;
    }
    // One byte is allocated for an empty file so a null result still means out of memory.
    auto* bytes = static_cast<uint8_t*>(std::malloc(size ? size_t(size) : 1));
    DWORD read = 0;
    if (!bytes || !ReadFile(file, bytes, DWORD(size), &read, nullptr) || read != size) {
        std::free(bytes);
        CloseHandle(file);
        return false;
    }
    CloseHandle(file);
    // A false return means nothing was loaded and `*error` is left untouched; a true return means
    // `*error` holds the load result.
    if (!confirm_debug_image()) {
        std::free(bytes);
        return false;
    }
    // Confirmed: the file is used whatever it holds.
    if (size >= raw_image_minimum)
        *error = load_fpga(bytes, uint32_t(size));
    else
        *error = load_packed_image(bytes, size_t(size));
    std::free(bytes);
    return true;
}
