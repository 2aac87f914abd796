// Receiver enumeration: every present interface of the driver's class whose driver and hardware
// identity match this library, up to 32 receivers, one VORLIK_DEVICE_INFO record each. Serialised
// with opening across processes by the named mutex "__VORLIKAPI_MUTEX__" (recursive within one
// thread, so Open can enumerate while holding it).
#pragma once

#include "device/vorlik_api.h"

#include <cstdint>

class vorlik_device_enumerator final : public IVORLIKDeviceEnumerator {
public:
    static constexpr uint32_t max_receivers = 32;

    vorlik_device_enumerator() = default;
    ~vorlik_device_enumerator();

    BOOL Release() override;
    BOOL Enumerate() override;
    UINT32 GetCount() override { return count_; }
    BOOL GetDeviceInfo(UINT32 index, VORLIK_DEVICE_INFO* info) override;

    // Enumerate without the interface's last-error convention: 0 or the Win32 error.
    uint32_t enumerate();
    const VORLIK_DEVICE_INFO* records() const { return records_; }

private:
    void clear();
    // Opens one interface and fills its record; false when the interface is to be skipped.
    bool read_receiver(const char* path, VORLIK_DEVICE_INFO* record, bool* warned);

    uint32_t count_ = 0;
    VORLIK_DEVICE_INFO* records_ = nullptr;
};

// Serialises enumeration, opening and the report across processes; null when the mutex cannot
// be had (the caller goes on without it).
HANDLE vorlik_enter_receiver_mutex();
void vorlik_leave_receiver_mutex(HANDLE mutex);
