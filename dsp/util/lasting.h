// A process-wide object built on first use in static storage and never destroyed: objects
// released during static destruction (or leaked past the unload report) still find it, and
// building it takes no heap block (so it cannot fail or throw for lack of memory).
#pragma once

#include <new>

namespace olkdsp {

template <class T>
T& Lasting() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* object = new (storage) T();
  return *object;
}

}  // namespace olkdsp
