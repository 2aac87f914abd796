// Small helpers for tests that coordinate threads.
#pragma once

#include <windows.h>

#include <functional>

// Polls `condition` until it holds or `timeout_ms` passes; true when it held. The default is a
// watchdog for what must happen, long enough for a starved thread on a busy machine.
inline bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms = 60000)
{
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeout_ms)
            return false;
        Sleep(1);
    }
    return true;
}
