// The thread's last-error word, set by the FFT setters (Win32 SetLastError in the DLL build,
// a thread-local word in the native build).
#pragma once

#include <stdint.h>

namespace olkdsp {

constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorOutOfMemory = 14;
constexpr uint32_t kErrorInvalidParameter = 87;

void SetThreadLastError(uint32_t code);
uint32_t GetThreadLastError();

}  // namespace olkdsp
