// CreateInstance for the digital-radio bridge: start the helper first, then build the object.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace olkdsp {

// Starts the helper carried by `module` (whose folder is also searched for the decoder
// library) and builds a bridge on it: 0 and *out set, the start-up's Win32 error, or 14.
uint32_t CreateDrmBridge(HMODULE module, void** out);

}  // namespace olkdsp
