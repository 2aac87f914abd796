/*
 * Stores the last-error code in a thread-local word, so each thread reads back only its own code,
 * starting at 0.
 */
#include "frame/last_error.h"

namespace olkdsp {

namespace {
thread_local uint32_t t_last_error = 0;
}

void SetThreadLastError(uint32_t code) { t_last_error = code; }
uint32_t GetThreadLastError() { return t_last_error; }

}  // namespace olkdsp
