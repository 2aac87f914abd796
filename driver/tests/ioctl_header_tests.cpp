// The shared control-interface header: plain C/C++ without the DDK, packed records with the
// field offsets the receiver library and the driver both rely on.
#include <gtest/gtest.h>

#include <cstddef>

#include "vorlik_ioctl.h"

// Declared extern "C" so the call links to the unmangled function built by the C translation unit,
// which returns the C compiler's sizeof of the driver-info record.
extern "C" int VorlikIoctlHeaderBuildsAsC(void);

namespace {

// The expected offsets leave no padding, for example VendorId at 3 directly after BusType at 2, so
// a change of packing or field order fails here.
TEST(VorlikIoctlHeader, RecordFieldOffsets)
{
    struct Case {
        const char *field;
        size_t offset, expected;
    } cases[] = {
        {"info.BusType", offsetof(VORLIK_DRIVER_INFO, BusType), 2},
        {"info.VendorId", offsetof(VORLIK_DRIVER_INFO, VendorId), 3},
        {"info.ProductId", offsetof(VORLIK_DRIVER_INFO, ProductId), 5},
        {"info.Reserved", offsetof(VORLIK_DRIVER_INFO, Reserved), 7},
        {"info.Firmware", offsetof(VORLIK_DRIVER_INFO, Firmware), 11},
        {"registers.Count", offsetof(VORLIK_REGISTER_LIST, Count), 4},
        {"channel.BlockSize", offsetof(VORLIK_CHANNEL_OPEN, BlockSize), 4},
        {"memory.Address", offsetof(VORLIK_MEMORY_ADDRESS, Address), 2},
        {"vendor.Value", offsetof(VORLIK_VENDOR_REQUEST, Value), 1},
        {"vendor.Index", offsetof(VORLIK_VENDOR_REQUEST, Index), 3},
        {"pipe.MaximumPacketSize", offsetof(VORLIK_PIPE_ENTRY, MaximumPacketSize), 1},
        {"pipe.Interval", offsetof(VORLIK_PIPE_ENTRY, Interval), 3},
        {"pipe.PipeType", offsetof(VORLIK_PIPE_ENTRY, PipeType), 4},
    };
    // The field name goes into the failure message, so a failing row names its field.
    for (const Case &c : cases) EXPECT_EQ(c.offset, c.expected) << c.field;
    // The C and C++ builds must agree on the record's size, here 19 bytes.
    EXPECT_EQ(VorlikIoctlHeaderBuildsAsC(), 19);
}

}  // namespace
