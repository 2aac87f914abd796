// Small helpers for tests that coordinate threads.
#pragma once

#include <windows.h>

#include <functional>

// Polls `condition` until it holds or `timeout_ms` passes; true when it held.
inline bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms = 5000)
{
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeout_ms)
            return false;
        Sleep(1);
    }
    return true;
}
