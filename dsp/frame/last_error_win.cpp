/*
 * Maps the last-error word onto the Win32 thread error value through SetLastError and
 * GetLastError.
 */
#include <windows.h>

#include "frame/last_error.h"

namespace olkdsp {

void SetThreadLastError(uint32_t code) { SetLastError(code); }
uint32_t GetThreadLastError() { return GetLastError(); }

}  // namespace olkdsp
