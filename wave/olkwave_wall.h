// Every method of the library's objects is an exported entry: no C++ exception may leave one.
#pragma once

#include <windows.h>

#include <new>

namespace olkwave {

// Runs an entry's body and returns its result. An exception ends the call with `failed` and the
// last error set: ERROR_NOT_ENOUGH_MEMORY when memory ran out, ERROR_INTERNAL_ERROR otherwise.
template <class Result, class Body>
Result Wall(Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    SetLastError(ERROR_INTERNAL_ERROR);
  }
  return failed;
}

// The same on a thread of the library, whose body answers 0 or an error code: an exception
// becomes ERROR_OUTOFMEMORY when memory ran out, ERROR_INTERNAL_ERROR otherwise.
template <class Body>
DWORD ThreadWall(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

template <class Body>
void Wall(Body&& body) noexcept {
  Wall(0, [&] {
    body();
    return 0;
  });
}

}  // namespace olkwave
