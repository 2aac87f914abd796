// The service-command interface (see vorlik_device_interface_ex.h).
#include "device/vorlik_device_interface_ex.h"

#include "device/vorlik_device.h"
#include "device/vorlik_device_interface.h"
#include "dsp/vorlik_ddc2.h"

#include <cstring>

namespace {

// Sets the last error and returns FALSE in one step for every rejected command.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

#pragma pack(push, 1)
// Layout of the buffer a caller passes for codes 272 and 273. The static_asserts hold only where
// pointers take 8 bytes: 2+4+8+4 = 18 and, for firmware_record, 2+8+4 = 14.
struct flash_record {
    uint16_t region;
    uint32_t offset;
    void* data;
    uint32_t length;
};
struct firmware_record {
    uint16_t target;
    const void* image;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(flash_record) == 18, "flash access record is 18 bytes");
static_assert(sizeof(firmware_record) == 14, "firmware upload record is 14 bytes");

// Carries the caller's buffer and size into a captureless operation through the service context
// pointer.
struct request {
    void* buffer;
    uint32_t size;
};

// Offset and length must be whole multiples of 256, length nonzero, and data non-null. The sum is
// taken in 64 bits so it cannot wrap: offset 0xFFFFFF00 with length 0x200 gives 0x100000100, which
// exceeds 16777216 and is refused.
uint32_t flash_checks(const flash_record& r)
{
    if ((r.offset & 0xFF) || !r.length || (r.length & 0xFF) || uint64_t(r.offset) + r.length > 16777216u || !r.data)
        return ERROR_INVALID_PARAMETER;
    return 0;
}

}  // namespace

// Gives back the reference that attach took.
vorlik_device_interface_ex::~vorlik_device_interface_ex()
{
    if (attached)
        attached->Release();
}

// The buffer argument is itself the interface pointer, and size must be 0.
BOOL vorlik_device_interface_ex::attach(void* candidate, UINT32 size)
{
    // Only an interface this library handed out and that is still alive; anything else would be
    // called through as if it were one.
    if (!candidate || size != 0 || !vorlik_device_interface::add_ref_if_live(candidate))
        return fail(ERROR_INVALID_PARAMETER);
    // The new reference is taken before the old one is released, so attaching the same interface
    // twice never lets its count reach 0.
    vorlik_device_interface* earlier = attached;
    attached = static_cast<vorlik_device_interface*>(static_cast<IVORLIKDevice*>(candidate));
    // A second attach gives back the reference the first one took.
    if (earlier)
        earlier->Release();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL vorlik_device_interface_ex::Command(UINT32 code, void* buffer, UINT32 size)
{
    if (code == 0)
        return attach(buffer, size);
    if (!attached)
        return fail(ERROR_INVALID_HANDLE);

    using operation = uint32_t (*)(vorlik_device&, void*);
    // Every operation is a captureless lambda so it converts to a plain function pointer for
    // service.
    operation run = nullptr;
    bool needs_buffer = true;
    // With expected 0, the final check demands only a non-null buffer, unless needs_buffer is
    // cleared.
    uint32_t expected = 0;  // 0: not checked here
    switch (code) {
    case 256:
        needs_buffer = false;
        run = [](vorlik_device& d, void*) { return d.vendor_reset(); };
        break;
    case 257:
        // Whole control words only: a size that is not a multiple of 4 is refused, not cut short.
        if (size == 0 || size % 4)
            return fail(ERROR_INVALID_PARAMETER);
        run = [](vorlik_device& d, void* c) {
            auto* r = static_cast<request*>(c);
            // The word count is size divided by 4, for example 12 bytes giving 3 words.
            return d.write_control_words(r->buffer, r->size / 4);
        };
        break;
    case 258:
        expected = 2;
        run = [](vorlik_device& d, void* c) {
            auto* b = static_cast<uint8_t*>(static_cast<request*>(c)->buffer);
            return d.write_register_pair(b[0], b[1]);
        };
        break;
    case 259:
        expected = 4;
        run = [](vorlik_device& d, void* c) {
            uint32_t v;
            std::memcpy(&v, static_cast<request*>(c)->buffer, 4);
            return d.write_register_24(v);
        };
        break;
    case 260:
        expected = 4;
        run = [](vorlik_device& d, void* c) {
            uint32_t v;
            std::memcpy(&v, static_cast<request*>(c)->buffer, 4);
            return d.set_test_value(&v);
        };
        break;
    case 261:
        expected = 4;
        run = [](vorlik_device& d, void* c) {
            // Starts at 0, and the 4 bytes are copied back to the caller whatever error
            // get_test_value returns.
            uint32_t v = 0;
            uint32_t error = d.get_test_value(&v);
            std::memcpy(static_cast<request*>(c)->buffer, &v, 4);
            return error;
        };
        break;
    case 262:
        expected = 2;
        run = [](vorlik_device& d, void* c) {
            uint16_t v;
            std::memcpy(&v, static_cast<request*>(c)->buffer, 2);
            return d.vendor_command(v);
        };
        break;
    case 264:
        expected = 8;
        run = [](vorlik_device& d, void* c) -> uint32_t {
            // In-out buffer: bytes 0 to 3 give the DDC index, and bytes 4 to 7 receive the offset.
            // The index is checked here, under device_lock, against ddc2_count and the slot.
            auto* words = static_cast<uint8_t*>(static_cast<request*>(c)->buffer);
            uint32_t index;
            std::memcpy(&index, words, 4);
            if (index >= uint32_t(vorlik_device::ddc2_count) || !d.ddc2[index])
                return ERROR_INVALID_PARAMETER;
            int32_t afc = d.ddc2[index]->get_afc_offset();
            std::memcpy(words + 4, &afc, 4);
            return 0;
        };
        break;
    case 271:
        expected = 4;
        run = [](vorlik_device& d, void* c) -> uint32_t {
            // Refused with ERROR_NOT_READY while the receiver is powered; codes 272 and 273 apply
            // the same rule.
            if (d.powered)
                return ERROR_NOT_READY;
            uint32_t flag;
            std::memcpy(&flag, static_cast<request*>(c)->buffer, 4);
            return d.set_flash_write_enable(flag != 0);
        };
        break;
    case 272:
    case 273: {
        // Size and record contents are checked here, before the lock. The lambda reads the record
        // from the buffer again because it cannot carry this checked copy.
        if (size != sizeof(flash_record) || !buffer)
            return fail(ERROR_INVALID_PARAMETER);
        flash_record r;
        std::memcpy(&r, buffer, sizeof r);
        if (flash_checks(r))
            return fail(ERROR_INVALID_PARAMETER);
        run = code == 272 ? operation([](vorlik_device& d, void* c) -> uint32_t {
            flash_record r;
            std::memcpy(&r, static_cast<request*>(c)->buffer, sizeof r);
            return d.powered ? ERROR_NOT_READY : d.read_flash(r.region, r.offset, r.data, r.length);
        })
                          : operation([](vorlik_device& d, void* c) -> uint32_t {
                                flash_record r;
                                std::memcpy(&r, static_cast<request*>(c)->buffer, sizeof r);
                                return d.powered ? ERROR_NOT_READY : d.write_flash(r.region, r.offset, r.data, r.length);
                            });
        break;
    }
    case 274:
        expected = sizeof(firmware_record);
        run = [](vorlik_device& d, void* c) {
            firmware_record r;
            std::memcpy(&r, static_cast<request*>(c)->buffer, sizeof r);
            return d.upload_firmware(r.target, r.image, r.length);
        };
        break;
    case 277:
        expected = 4;
        run = [](vorlik_device& d, void* c) {
            uint32_t v;
            std::memcpy(&v, static_cast<request*>(c)->buffer, 4);
            return d.set_reference_correction(v);
        };
        break;
    case 278:
        needs_buffer = false;
        run = [](vorlik_device& d, void*) { return d.reload_calibration(); };
        break;
    default:
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Codes 256 and 278 skip this check and may pass a null buffer.
    if (needs_buffer && (!buffer || (expected && size != expected)))
        return fail(ERROR_INVALID_PARAMETER);
    request r = {buffer, size};
    // Runs in the attached interface's frame, so the operation's code, or a lock or exception
    // failure, becomes the BOOL and the last error.
    return attached->service(run, &r);
}
