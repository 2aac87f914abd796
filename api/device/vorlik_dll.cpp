// Entry points of VORLIKAPI.dll: the loader's attach and detach, and the object factory.
#include "device/vorlik_library.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return library_attach(module) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        library_detach();
        return TRUE;
    default:
        return TRUE;
    }
}

// Creates the object named by `id` and stores its interface pointer through `result`; sets the
// last error on every return.
extern "C" BOOL CreateInstance(UINT32 id, void** result)
{
    return create_instance(id, result);
}
