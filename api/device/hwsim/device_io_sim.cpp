// The simulated-hardware binding of the library's device-I/O seam: handles, control requests
// and their overlapped completion go to the simulated kernel's I/O manager; NTSTATUS becomes
// the Win32 error as Windows maps it; a thread that ends has its requests cancelled, as the
// I/O manager does.
#include "device/device_io.h"
#include "sim_hardware.h"
#include "sim_kernel_bridge.h"

#include <winternl.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// This is the NTSTATUS pending value. It stays in Internal while the request runs, until
// completed() stores the real status.
constexpr LONG status_pending = 0x103;

// A HANDLE from open_path points at one of these, never at the kernel handle itself. requests is
// guarded by lock because requests may be started and collected on different threads.
struct sim_file {
    void* handle;
    std::mutex lock;
    std::map<OVERLAPPED*, void*> requests;  // started, not yet collected
};

// bind_at_load allocates this slot; if TlsAlloc fails it stays TLS_OUT_OF_INDEXES, and no thread
// is marked or cancelled on exit.
DWORD g_io_slot = TLS_OUT_OF_INDEXES;  // non-null for threads that issued requests
std::mutex g_box_lock;
std::vector<hwsim::message_record> g_boxes;
// Every message box gets this answer until set_message_box_answer changes it.
int g_box_answer = IDNO;

// Negative NTSTATUS values map to the Win32 codes callers of the real device functions expect.
DWORD win32_error(LONG status) { return RtlNtStatusToDosError(status); }

void note_io_thread()
{
    // The slot value only marks the thread; thread_detach reads it so that threads that never
    // issued I/O do not call into the kernel.
    if (g_io_slot != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_io_slot, reinterpret_cast<void*>(1));
}

// "\\?\" in user mode is "\??\" in the kernel's name space.
std::wstring kernel_path(const char* path)
{
    std::wstring wide(path, path + strlen(path));
    if (wide.compare(0, 4, L"\\\\?\\") == 0)
        wide.replace(0, 4, L"\\??\\");
    return wide;
}

void ensure_hardware();

HANDLE open_path(const char* path)
{
    ensure_hardware();
    void* handle = nullptr;
    LONG status = hwsim_bridge::create_file(kernel_path(path).c_str(), &handle);
    // A negative status fails the open the way CreateFile does: last-error is set and
    // INVALID_HANDLE_VALUE is returned.
    if (status < 0) {
        SetLastError(win32_error(status));
        return INVALID_HANDLE_VALUE;
    }
    auto* file = new sim_file();
    file->handle = handle;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(file);
}

// This runs when the kernel finishes a request. It stores the byte count and status in the
// OVERLAPPED, where finish() reads them.
void completed(void* request, void* context)
{
    auto* overlapped = static_cast<OVERLAPPED*>(context);
    overlapped->InternalHigh = ULONG_PTR(hwsim_bridge::request_information(request));
    overlapped->Internal = ULONG_PTR(LONG(hwsim_bridge::request_status(request)));
    // A set low bit in hEvent is a Win32 flag, not part of the handle, so it is masked off before
    // the event is signalled.
    HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR(1));
    if (event)
        SetEvent(event);
}

// Byte count is reported even when the status is a failure.
BOOL finish(OVERLAPPED* overlapped, DWORD* returned)
{
    LONG status = LONG(overlapped->Internal);
    if (returned)
        *returned = DWORD(overlapped->InternalHigh);
    if (status < 0) {
        SetLastError(win32_error(status));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL control(HANDLE handle, DWORD code, void* in, DWORD in_length, void* out, DWORD out_length, DWORD* returned,
             OVERLAPPED* overlapped)
{
    auto* file = reinterpret_cast<sim_file*>(handle);
    note_io_thread();
    // Synchronous calls get a local OVERLAPPED, so completed() always has somewhere to write.
    OVERLAPPED local = {};
    OVERLAPPED* target = overlapped ? overlapped : &local;
    // The event is reset and Internal is marked pending before the request starts, so an earlier
    // signal is not mistaken for this completion.
    target->Internal = ULONG_PTR(status_pending);
    target->InternalHigh = 0;
    HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(target->hEvent) & ~ULONG_PTR(1));
    if (event)
        ResetEvent(event);
    void* request = hwsim_bridge::ioctl_begin(file->handle, code, in, in_length, out, out_length, completed, target);
    // A synchronous call, or an overlapped one already done, is waited for and freed here and
    // returns its result at once instead of ERROR_IO_PENDING. The 60 s wait repeats until the
    // request ends.
    if (!overlapped || hwsim_bridge::request_done(request)) {
        while (!hwsim_bridge::request_wait(request, 60000)) {
        }
        hwsim_bridge::request_free(request);
        return finish(target, returned);
    }
    {
        std::lock_guard<std::mutex> hold(file->lock);
        // The entry is keyed by the caller's OVERLAPPED so overlapped_result can find it; it stays
        // until collected or until close.
        file->requests[overlapped] = request;
    }
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// With no entry, the request was already collected or finished inside control, and the result
// comes straight from the OVERLAPPED.
BOOL overlapped_result(HANDLE handle, OVERLAPPED* overlapped, DWORD* returned, BOOL wait)
{
    auto* file = reinterpret_cast<sim_file*>(handle);
    void* request = nullptr;
    {
        std::lock_guard<std::mutex> hold(file->lock);
        auto it = file->requests.find(overlapped);
        if (it != file->requests.end())
            request = it->second;
    }
    if (request) {
        if (!hwsim_bridge::request_done(request)) {
            // The entry is kept, so a later call with wait set can still collect the request.
            if (!wait) {
                SetLastError(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            while (!hwsim_bridge::request_wait(request, 60000)) {
            }
        }
        {
            // The lock is not held during the wait, so other requests on the handle can start or
            // be collected meanwhile.
            std::lock_guard<std::mutex> hold(file->lock);
            file->requests.erase(overlapped);
        }
        hwsim_bridge::request_free(request);
    }
    return finish(overlapped, returned);
}

BOOL cancel(HANDLE handle)
{
    // Results of the cancelled requests are still collected through overlapped_result or close.
    hwsim_bridge::cancel_io(reinterpret_cast<sim_file*>(handle)->handle);
    return TRUE;
}

BOOL close(HANDLE handle)
{
    auto* file = reinterpret_cast<sim_file*>(handle);
    hwsim_bridge::close_handle(file->handle);
    // Requests the caller never collected end with the handle's cleanup.
    for (auto& entry : file->requests) {
        while (!hwsim_bridge::request_wait(entry.second, 60000)) {
        }
        hwsim_bridge::request_free(entry.second);
    }
    delete file;
    return TRUE;
}

// The simulated kernel's interfaces, listed once.
void* open_interfaces()
{
    ensure_hardware();
    // The list goes to the library as an opaque pointer, and close_interfaces deletes it.
    auto* set = new (std::nothrow) std::vector<std::string>();
    if (!set) {
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    try {
        wchar_t wide[1024];
        bool too_long = false;
        // Indexing stops at the first index the kernel has no interface for.
        for (uint32_t index = 0; hwsim_bridge::interface_path(index, wide, 1024, &too_long); ++index) {
            std::string narrow;
            // Characters are narrowed by truncation. When too_long is set, nothing is copied.
            for (const wchar_t* p = wide; !too_long && *p; ++p)
                narrow.push_back(char(*p));
            // This undoes kernel_path's prefix change, so a listed path can be passed back to
            // open_path.
            if (narrow.compare(0, 4, "\\??\\") == 0)
                narrow.replace(0, 4, "\\\\?\\");
            set->push_back(too_long ? std::string() : narrow);  // empty: too long to list
        }
    } catch (const std::bad_alloc&) {
        delete set;
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    return set;
}

DWORD interface_path(void* set, DWORD index, char* path, DWORD size)
{
    const auto& paths = *static_cast<std::vector<std::string>*>(set);
    if (index >= paths.size())
        return ERROR_NO_MORE_ITEMS;
    const std::string& narrow = paths[index];
    // A 10-character path needs size 11 for its terminating NUL. Entries left empty as too long
    // always give ERROR_INSUFFICIENT_BUFFER.
    if (narrow.empty() || narrow.size() + 1 > size)
        return ERROR_INSUFFICIENT_BUFFER;
    memcpy(path, narrow.c_str(), narrow.size() + 1);
    return 0;
}

void close_interfaces(void* set) { delete static_cast<std::vector<std::string>*>(set); }

int message_box_w(const wchar_t* text, const wchar_t* caption, UINT flags)
{
    std::lock_guard<std::mutex> hold(g_box_lock);
    // A null text or caption is recorded as an empty string.
    g_boxes.push_back({text ? text : L"", caption ? caption : L"", flags});
    return g_box_answer;
}

int message_box_a(const char* text, const char* caption, UINT flags)
{
    std::string t = text ? text : "", c = caption ? caption : "";
    // Both variants land in one record list; the narrow text is widened byte by byte.
    return message_box_w(std::wstring(t.begin(), t.end()).c_str(), std::wstring(c.begin(), c.end()).c_str(), flags);
}

HMODULE resource_module()
{
    HMODULE module = nullptr;
    // This finds the module holding this code from one of its own addresses. The refcount is
    // unchanged, so nothing needs releasing.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&resource_module), &module);
    return module;
}

// The order must match the fields of device_io_table.
const device_io_table sim_table = {open_path,       control,        overlapped_result, cancel,
                                   close,           open_interfaces, interface_path,   close_interfaces,
                                   message_box_w,   message_box_a,   resource_module};

// The I/O manager cancels a thread's requests when the thread ends; the guard requests rely on it.
void NTAPI thread_detach(PVOID, DWORD reason, PVOID)
{
    // The loader calls this TLS callback for every thread event of the module, so only a detach of
    // a marked thread cancels its requests.
    if (reason == DLL_THREAD_DETACH && g_io_slot != TLS_OUT_OF_INDEXES && TlsGetValue(g_io_slot))
        hwsim_bridge::cancel_thread_io();
}

}  // namespace

extern "C" {
// The loader calls every pointer in the .CRT$XL sections as a TLS callback; used keeps the
// otherwise unreferenced pointer in the image.
__attribute__((section(".CRT$XLF"), used)) PIMAGE_TLS_CALLBACK hwsim_thread_detach = thread_detach;
}

namespace hwsim {
void start_kernel();
}

namespace {
std::once_flag g_hardware_once;
void (*g_attach_default)() = nullptr;

// The kernel and the receivers present from the start come up at the first use of the seam,
// not at load (a loader callback must not wait for threads).
void ensure_hardware()
{
    std::call_once(g_hardware_once, [] {
        // The simulated kernel's threads run this module's code until the process ends.
        HMODULE self = nullptr;
        // Pinning keeps the module loaded even after the library is freed, since kernel threads
        // still run its code.
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<const char*>(&ensure_hardware), &self);
        hwsim::start_kernel();
        // Default receivers are attached only once the kernel runs; a null callback attaches
        // nothing.
        if (g_attach_default)
            g_attach_default();
    });
}
}  // namespace

namespace hwsim {

void bind_at_load(void (*attach_default)())
{
    // The slot is allocated once, even if binding happens again.
    if (g_io_slot == TLS_OUT_OF_INDEXES)
        g_io_slot = TlsAlloc();
    g_attach_default = attach_default;
    // Binding only swaps the library's seam to sim_table; the kernel stays down until
    // ensure_hardware.
    bind_device_io(&sim_table);
}

void start()
{
    static std::once_flag bound;
    std::call_once(bound, [] { bind_at_load(nullptr); });
    ensure_hardware();
}

std::vector<message_record> message_boxes()
{
    std::lock_guard<std::mutex> hold(g_box_lock);
    // A copy is returned, so the caller reads it without holding the lock while boxes keep
    // arriving.
    return g_boxes;
}

void clear_message_boxes()
{
    std::lock_guard<std::mutex> hold(g_box_lock);
    g_boxes.clear();
}

void set_message_box_answer(int answer)
{
    std::lock_guard<std::mutex> hold(g_box_lock);
    g_box_answer = answer;
}

}  // namespace hwsim
