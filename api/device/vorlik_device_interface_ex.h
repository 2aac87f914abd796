// The service-command interface: a thin dispatcher from numbered commands with a buffer to the
// service operations of an attached receiver interface.
#pragma once

#include "device/vorlik_api.h"

#include <cstdint>

class vorlik_device_interface;

class vorlik_device_interface_ex : public IVORLIKDeviceEx {
public:
    ~vorlik_device_interface_ex() override;
    BOOL Command(UINT32 code, void* buffer, UINT32 size) override;

private:
    BOOL attach(void* candidate, UINT32 size);
    vorlik_device_interface* attached = nullptr;
};
