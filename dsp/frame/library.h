// The library's attach work and its class factory, free of platform calls so that the native
// build can run them; the DLL entry (dll_main.cpp) calls them.
#pragma once

#include <stdint.h>

#include "frame/cpu_features.h"

namespace olkdsp {

// Detects the CPU flags (probing with `probe`), builds the shared tables and selects every
// kernel family once. Returns the flags.
uint32_t AttachLibrary(ProbeFn probe);

// Fills every kernel table for the given flags. Tests call it to force a variant set; objects
// take their entries when they are built (FIR: also when their ratio is set).
void SelectAllKernels(uint32_t cpu_flags);

// CreateInstance without the export: 0 and *out set, or a Win32 error code.
uint32_t CreateObject(uint32_t class_id, void** out);

// The digital-radio bridge starts a helper process, which only the DLL can do: its entry
// installs the factory at attach. Without one the class id is refused like an unknown one.
typedef uint32_t (*DrmBridgeFactoryFn)(void** out);
void SetDrmBridgeFactory(DrmBridgeFactoryFn factory);

}  // namespace olkdsp
