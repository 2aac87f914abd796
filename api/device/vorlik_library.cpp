/*
 * Holds the library's process-wide state and the body of the object factory. library_attach must
 * allocate the thread-owner slot before it stores the module handle and runs the kernel selectors,
 * and library_detach frees that slot. create_instance maps a numeric id to a newly allocated
 * device, enumerator or service object, or to the single diagnostic report object. It reports
 * every outcome through the thread's last-error value.
 */
#include "device/vorlik_library.h"

#include "core/thread_creator.h"
#include "core/vector_kernels.h"
#include "device/vorlik_device_enumerator.h"
#include "device/vorlik_device_interface.h"
#include "device/vorlik_device_interface_ex.h"
#include "device/diag_report.h"
#include "dsp/activity_spectrum.h"
#include "dsp/demo_signal.h"
#include "dsp/demod_kernels.h"
#include "simd/fir_kernel_set.h"

#include <new>

namespace {
HINSTANCE module_handle = nullptr;
}

bool library_attach(HINSTANCE module)
{
    // When the slot cannot be allocated, neither the module handle nor the kernels are set, and
    // the false return makes DllMain fail the load.
    if (!thread_creator::alloc_owner_slot())
        return false;
    module_handle = module;
    init_library();
    return true;
}

void library_detach()
{
    thread_creator::free_owner_slot();
}

HINSTANCE library_module()
{
    return module_handle;
}

void init_library()
{
    // The selectors after it read cpu_features (select_fft_kernel does so through fft_kernel_for),
    // so this call has to stay at the top.
    select_vector_kernels();    // detects cpu_features first
    select_fir_kernel_set();
    select_demod_kernels();
    select_fft_kernel();
    select_demo_signal_kernel();
}

BOOL create_instance(uint32_t id, void** result)
{
    // A null result pointer is refused rather than written through.
    if (!result) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    switch (id) {
    case 0x66F902: {
        vorlik_device_interface* device = nullptr;
        try {
            // Plain new throws on failure, so bad_alloc is caught and leaves device null. That
            // joins the same ERROR_OUTOFMEMORY path as the nothrow cases below.
            device = new vorlik_device_interface();
        } catch (const std::bad_alloc&) {
        }
        if (!device) {
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
        *result = static_cast<IVORLIKDevice*>(device);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    case 0x66F901: {  // receiver enumerator, listed once before it is handed out
        auto* enumerator = new (std::nothrow) vorlik_device_enumerator();
        if (!enumerator) {
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
        // The list is filled before the caller sees the pointer; whatever Enumerate yields does
        // not change the success returned here.
        enumerator->Enumerate();
        *result = static_cast<IVORLIKDeviceEnumerator*>(enumerator);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    case 0x66F773: {  // service-command interface, nothing attached
        auto* service = new (std::nothrow) vorlik_device_interface_ex();
        if (!service) {
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
        *result = static_cast<IVORLIKDeviceEx*>(service);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    case 0xD1A63A7F:  // diagnostic report: the one process-wide object
        *result = static_cast<IOLKDiagReport*>(&diag_report::instance);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    // Any other id leaves *result unwritten.
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}
