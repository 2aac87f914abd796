// A library whose CreateInstance hands out nothing: 0 with a null object (a refusal for the
// receiver library's convention, a "success" without an object for olkdsp's).
#include <windows.h>

#include <cstdint>

extern "C" __declspec(dllexport) uint32_t CreateInstance(uint32_t, void** out) {
  if (out) *out = nullptr;
  return 0;
}
