// Process-wide state of the receiver library: the thread-owner slot, the module handle and the
// one-time choice of instruction-set variants.
#pragma once

#include <windows.h>

#include <cstdint>

// Process attach: allocates the thread-owner slot and runs init_library. False when no TLS index is left
// (the library then refuses to load).
bool library_attach(HINSTANCE module);
// Process detach: frees the thread-owner slot.
void library_detach();
HINSTANCE library_module();

// Runs the kernel selectors once, in their fixed order (CPU features first).
void init_library();

// The body of the exported CreateInstance.
BOOL create_instance(uint32_t id, void** result);
