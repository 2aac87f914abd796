/*
 * Implements the receiver interface: each object owns at most one vorlik_device, which Open
 * creates as either the simulated receiver or a hardware one found by enumeration or by path, and
 * which Close or the destructor releases. Client calls go through frame, ddc_frame and
 * set_apply_restore. These turn the receiver's error codes and any C++ exception into a BOOL plus
 * SetLastError. A process-wide set of live interface pointers lets the service-command interface
 * take references only to objects this library built. Callbacks fan out under a shared lock, and
 * GetSpectrumCompensation reads a separately locked copy of the device pointer so it never waits
 * on device_lock.
 */
#include "device/vorlik_device_interface.h"

#include "device/vorlik_device_enumerator.h"

#include "device/vorlik_device.h"
#include "device/device_io.h"
#include "device/vorlik_device_demo.h"
#include "device/vorlik_device_hw_drv.h"
#include "dsp/channel_plan.h"
#include "dsp/vorlik_ddc2.h"

#include <cstring>
#include <set>
#include <new>

namespace {

// Value handed out by GetInterfaceVersion.
constexpr UINT32 interface_version = 2;
constexpr UINT64 library_version = 0x0001000000020043;  // 1.0.2.67
// Sentinel pointer with every bit set, never a real string. create_receiver compares against it
// before any string function could read through it, and it selects the first enumerated receiver.
const char* const all_receivers = reinterpret_cast<const char*>(~uintptr_t{0});

// Sets the thread's last error to code even on success, so a caller always sees 0 after TRUE;
// returns TRUE only for code 0.
BOOL report(uint32_t code)
{
    SetLastError(code);
    return code == 0;
}

}  // namespace

namespace {
// Every live interface, so a service interface accepts only pointers this library handed out.
SRWLOCK g_live_lock = SRWLOCK_INIT;
// Created lazily by the first constructor and guarded by g_live_lock.
std::set<const void*>* g_live = nullptr;
}  // namespace

// The set stores the IVORLIKDevice base address rather than this, because with two base classes
// that is the pointer clients hold. add_ref_if_live casts back through the same base.
vorlik_device_interface::vorlik_device_interface()
{
    InitializeCriticalSection(&device_lock);
    InitializeCriticalSection(&compensation_lock);
    // A failed insert leaves the object fully usable; only its registration is lost.
    AcquireSRWLockExclusive(&g_live_lock);
    try {
        if (!g_live)
            g_live = new std::set<const void*>();
        g_live->insert(static_cast<IVORLIKDevice*>(this));
    } catch (const std::bad_alloc&) {
        // Out of memory: the interface works, but no service interface will accept it.
    }
    ReleaseSRWLockExclusive(&g_live_lock);
}

// The whole check runs under g_live_lock, which the destructor also takes to erase the entry, so
// self cannot be freed while its count is read. The compare-exchange loop re-reads ref_count each
// turn and gives up once it reads 0. For example, a count of 2 becomes 3, but a count that drops
// to 0 mid-loop yields false.
bool vorlik_device_interface::add_ref_if_live(const void* candidate)
{
    bool added = false;
    AcquireSRWLockExclusive(&g_live_lock);
    if (candidate && g_live && g_live->count(candidate)) {
        auto* self = static_cast<vorlik_device_interface*>(static_cast<IVORLIKDevice*>(const_cast<void*>(candidate)));
        // Not one whose last reference is already gone and whose destructor is on its way.
        for (LONG count = self->ref_count; count > 0 && !added; count = self->ref_count)
            added = InterlockedCompareExchange(&self->ref_count, count + 1, count) == count;
    }
    ReleaseSRWLockExclusive(&g_live_lock);
    return added;
}

// Adapts a plain function pointer plus context to frame, so service commands get the same
// own-thread refusal, device_lock and exception wall as the client calls.
BOOL vorlik_device_interface::service(uint32_t (*operation)(vorlik_device& receiver, void* context), void* context)
{
    return frame([&](vorlik_device& receiver) { return operation(receiver, context); });
}

// The entry is erased before Close and lock teardown, so add_ref_if_live cannot find an object
// that is being destroyed.
vorlik_device_interface::~vorlik_device_interface()
{
    AcquireSRWLockExclusive(&g_live_lock);
    g_live->erase(static_cast<IVORLIKDevice*>(this));
    ReleaseSRWLockExclusive(&g_live_lock);
    Close();
    callback_lock.destroy();
    DeleteCriticalSection(&compensation_lock);
    DeleteCriticalSection(&device_lock);
}

template <class Operation>
BOOL vorlik_device_interface::frame(Operation&& operation)
{
    // Checked before device_lock is taken; see the reasoning at Open.
    if (on_own_thread())
        return report(ERROR_FUNCTION_FAILED);
    EnterCriticalSection(&device_lock);
    uint32_t code = ERROR_INVALID_HANDLE;
    // The wall of every receiver operation: no C++ exception reaches the client.
    try {
        if (device) {
            // Runs before every operation, so each one sees the receiver's current power state.
            device->sync_power_state();
            code = operation(*device);
        }
    } catch (const std::bad_alloc&) {
        code = ERROR_OUTOFMEMORY;
    } catch (...) {
        code = ERROR_FUNCTION_FAILED;
    }
    LeaveCriticalSection(&device_lock);
    return report(code);
}

// Both the slot check and the operation run inside frame under device_lock. DeleteDDC also runs
// there, so a slot found present stays present until the operation returns. An index past
// ddc2_count or an empty slot gives ERROR_INVALID_PARAMETER.
template <class Operation>
BOOL vorlik_device_interface::ddc_frame(UINT32 index, Operation&& operation)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (index >= vorlik_device::ddc2_count || !receiver.ddc2[index])
            return ERROR_INVALID_PARAMETER;
        return operation(receiver, *receiver.ddc2[index]);
    });
}

// Stores the new value first because the apply member reads it from the receiver, then puts the
// old value back if apply fails. The field therefore always holds the last setting the hardware
// accepted. An unchanged value returns success without calling apply.
template <class Value, class Apply>
BOOL vorlik_device_interface::set_apply_restore(Value vorlik_device::*field, Value value, Apply apply)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        Value previous = receiver.*field;
        if (value == previous)
            return 0;
        receiver.*field = value;
        uint32_t code = (receiver.*apply)();
        if (code)
            receiver.*field = previous;
        return code;
    });
}

// --- lifetime --------------------------------------------------------------------------------

BOOL vorlik_device_interface::Release()
{
    if (on_own_thread())
        return report(ERROR_FUNCTION_FAILED);
    // The object may be gone after delete, so only report, which touches no member, runs
    // afterwards.
    if (InterlockedDecrement(&ref_count) == 0)
        delete this;
    return report(ERROR_SUCCESS);
}

BOOL vorlik_device_interface::GetInterfaceVersion(UINT32* version)
{
    if (!version)
        return report(ERROR_INVALID_PARAMETER);
    *version = interface_version;
    return report(ERROR_SUCCESS);
}

BOOL vorlik_device_interface::GetVersion(UINT64* version)
{
    if (!version)
        return report(ERROR_INVALID_PARAMETER);
    *version = library_version;
    return report(ERROR_SUCCESS);
}

void vorlik_device_interface::SetCallback(IVORLIKDeviceCallback* new_callback)
{
    // The exclusive hold waits for every callback in progress through the old pointer.
    exclusive_hold hold(callback_lock);
    callback = new_callback;
}

// Read without callback_lock; the pointer may change right after it is returned.
IVORLIKDeviceCallback* vorlik_device_interface::GetCallback()
{
    return callback;
}

// Read without device_lock, so the answer can be stale by the time the caller uses it.
BOOL vorlik_device_interface::IsOpen()
{
    return device != nullptr;
}

BOOL vorlik_device_interface::Close()
{
    if (on_own_thread())
        return report(ERROR_FUNCTION_FAILED);
    // The published pointer is cleared first, so GetSpectrumCompensation stops using the receiver
    // before device_lock is taken and the receiver is closed.
    EnterCriticalSection(&compensation_lock);
    published_device = nullptr;
    LeaveCriticalSection(&compensation_lock);

    EnterCriticalSection(&device_lock);
    if (device) {
        device->close();
        device = nullptr;
    }
    LeaveCriticalSection(&device_lock);
    return report(ERROR_SUCCESS);
}

// Returns the receiver or null. The demo path sets *error only on allocation failure. A failed
// enumerator allocation leaves *error as the caller set it; Open passes ERROR_OUTOFMEMORY for that
// case.
vorlik_device* vorlik_device_interface::create_receiver(const char* which, uint32_t* error)
{
    if (!which) {
        try {
            return new vorlik_device_demo(this);
        } catch (const std::bad_alloc&) {
            *error = ERROR_OUTOFMEMORY;
            return nullptr;
        }
    }
    // Hardware receivers: enumeration and opening are serialised across processes.
    HANDLE mutex = vorlik_enter_receiver_mutex();
    vorlik_device* receiver = nullptr;
    char path[sizeof(VORLIK_DEVICE_INFO::DevicePath)] = {};
    // A string starting with the Win32 device-path prefix is opened directly without enumerating.
    // Serial numbers and any other text go through the search below.
    const bool by_path = which != all_receivers && std::strncmp(which, "\\\\?\\", 4) == 0;
    if (!by_path) {
        // The first receiver, or the first whose serial number (any letter case) or path matches.
        auto* enumerator = new (std::nothrow) vorlik_device_enumerator();
        if (enumerator) {
            *error = enumerator->enumerate();
            if (!*error) {
                *error = ERROR_FILE_NOT_FOUND;
                for (uint32_t i = 0; i < enumerator->GetCount(); ++i) {
                    const VORLIK_DEVICE_INFO& record = enumerator->records()[i];
                    if (which == all_receivers || _stricmp(record.SerialNumber, which) == 0 ||
                        std::strcmp(record.DevicePath, which) == 0) {
                        // Copies the whole fixed-size path field, which is why path was sized from
                        // it.
                        std::memcpy(path, record.DevicePath, sizeof path);
                        *error = 0;
                        break;
                    }
                }
            }
            delete enumerator;
        }
    }
    if (by_path || (path[0] && *error == 0)) {
        // The hardware driver's own failure code comes back through GetLastError.
        receiver = vorlik_device_hw_drv::create(this, by_path ? which : path);
        if (!receiver)
            *error = GetLastError();
    }
    vorlik_leave_receiver_mutex(mutex);
    return receiver;
}

BOOL vorlik_device_interface::Open(const char* which)
{
    // Refused on the interface's own threads before the lock: a client thread may hold it while
    // it waits for this very thread to end (stopping a DDC, the activity, the power).
    if (on_own_thread())
        return report(ERROR_FUNCTION_FAILED);
    EnterCriticalSection(&device_lock);
    // Called through the interface pointer so any override of Close runs. device_lock is a
    // critical section, so this re-entry by the same thread does not block.
    IVORLIKDevice* self = this;
    if (!self->Close()) {
        DWORD error = GetLastError();
        LeaveCriticalSection(&device_lock);
        return report(error);
    }
    // Preset so that an enumerator allocation failure inside create_receiver, which writes
    // nothing, still reports out of memory.
    uint32_t error = ERROR_OUTOFMEMORY;
    vorlik_device* receiver = nullptr;
    try {
        receiver = create_receiver(which, &error);
    } catch (const std::bad_alloc&) {
        error = ERROR_OUTOFMEMORY;
    }
    if (!receiver) {
        LeaveCriticalSection(&device_lock);
        return report(error);
    }
    // Assigned before open and init so that the failure path below can close it with the same
    // pointer.
    device = receiver;
    try {
        error = device->open();
        if (!error)
            error = device->init();
    } catch (const std::bad_alloc&) {
        error = ERROR_OUTOFMEMORY;
    }
    if (error) {
        // Never opened: no power-off is needed, but the DDCs made by init go with it.
        device->close();
        device = nullptr;
        LeaveCriticalSection(&device_lock);
        return report(error);
    }
    // Published only after open and init both succeed, so GetSpectrumCompensation never sees a
    // half-initialised receiver.
    EnterCriticalSection(&compensation_lock);
    published_device = device;
    LeaveCriticalSection(&compensation_lock);
    LeaveCriticalSection(&device_lock);
    return report(ERROR_SUCCESS);
}

// --- receiver operations ---------------------------------------------------------------------

BOOL vorlik_device_interface::GetDeviceInfo(VORLIK_DEVICE_INFO* info)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!info)
            return ERROR_INVALID_PARAMETER;
        std::memcpy(info, &receiver.info, sizeof *info);
        return 0;
    });
}

BOOL vorlik_device_interface::IsDeviceConnected(BOOL* connected)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!connected)
            return ERROR_INVALID_PARAMETER;
        *connected = static_cast<uint8_t>(receiver.is_connected());
        return 0;
    });
}

BOOL vorlik_device_interface::SetLED(UINT32 mode)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        // Asking for the current mode succeeds without a device call or a range check. Otherwise
        // modes above 2 are refused, and led_mode changes only after set_led succeeds.
        if (mode == receiver.led_mode)
            return 0;
        if (mode > 2)
            return ERROR_INVALID_PARAMETER;
        uint32_t code = receiver.set_led(mode);
        if (!code)
            receiver.led_mode = mode;
        return code;
    });
}

BOOL vorlik_device_interface::GetLED(UINT32* mode)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!mode)
            return ERROR_INVALID_PARAMETER;
        *mode = receiver.led_mode;
        return 0;
    });
}

BOOL vorlik_device_interface::SetPower(BOOL on)
{
    return frame([&](vorlik_device& receiver) { return receiver.set_power(on != 0); });
}

BOOL vorlik_device_interface::GetPower(BOOL* on)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!on)
            return ERROR_INVALID_PARAMETER;
        *on = receiver.powered ? TRUE : FALSE;
        return 0;
    });
}

BOOL vorlik_device_interface::GetDeviceState(VORLIK_DEVICE_STATE* state)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!state)
            return ERROR_INVALID_PARAMETER;
        return receiver.get_device_state(state);
    });
}

// Each BOOL is turned into 0 or 1 before comparing, so TRUE and any other nonzero value count as
// the same setting.
BOOL vorlik_device_interface::SetBuiltInTest(BOOL on)
{
    return set_apply_restore(&vorlik_device::builtin_test, uint8_t(on != 0),
                             &vorlik_device::apply_builtin_test);
}

BOOL vorlik_device_interface::GetBuiltInTest(BOOL* on)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!on)
            return ERROR_INVALID_PARAMETER;
        *on = receiver.builtin_test;
        return 0;
    });
}

BOOL vorlik_device_interface::SetAttenuator(UINT32 db)
{
    // Rounds to the nearest multiple of 3 and caps at 21. For example, 7 gives 8/3*3 = 6, 2 gives
    // 3, 1 gives 0, and 40 gives 21.
    uint32_t value = db > 21 ? 21 : (db + 1) / 3 * 3;
    return set_apply_restore(&vorlik_device::attenuator_db, value, &vorlik_device::apply_attenuator);
}

BOOL vorlik_device_interface::GetAttenuator(UINT32* db)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!db)
            return ERROR_INVALID_PARAMETER;
        *db = receiver.attenuator_db;
        return 0;
    });
}

BOOL vorlik_device_interface::SetPreamplifier(BOOL on)
{
    return set_apply_restore(&vorlik_device::preamplifier, uint8_t(on != 0),
                             &vorlik_device::apply_preamplifier);
}

BOOL vorlik_device_interface::GetPreamplifier(BOOL* on)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!on)
            return ERROR_INVALID_PARAMETER;
        *on = receiver.preamplifier;
        return 0;
    });
}

BOOL vorlik_device_interface::SetADCNoiseBlanker(BOOL on)
{
    return set_apply_restore(&vorlik_device::noise_blanker, uint8_t(on != 0),
                             &vorlik_device::apply_noise_blanker);
}

BOOL vorlik_device_interface::GetADCNoiseBlanker(BOOL* on)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!on)
            return ERROR_INVALID_PARAMETER;
        *on = receiver.noise_blanker;
        return 0;
    });
}

BOOL vorlik_device_interface::SetADCNoiseBlankerThreshold(UINT16 threshold)
{
    // Clamped to 0x7FFF so the value stays non-negative after conversion to int16_t; for example,
    // 0x9000 becomes 0x7FFF.
    auto value = static_cast<int16_t>(threshold > 0x7FFF ? 0x7FFF : threshold);
    return frame([&](vorlik_device& receiver) -> uint32_t {
        int16_t previous = receiver.noise_blanker_threshold;
        if (value == previous)
            return 0;
        receiver.noise_blanker_threshold = value;
        // With the blanker off, the threshold is only stored; SetADCNoiseBlanker's apply picks it
        // up later.
        if (!receiver.noise_blanker)
            return 0;
        uint32_t code = receiver.apply_noise_blanker();
        if (code)
            receiver.noise_blanker_threshold = previous;
        return code;
    });
}

BOOL vorlik_device_interface::GetADCNoiseBlankerThreshold(UINT16* threshold)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!threshold)
            return ERROR_INVALID_PARAMETER;
        *threshold = static_cast<UINT16>(receiver.noise_blanker_threshold);
        return 0;
    });
}

BOOL vorlik_device_interface::SetBandwidth(INT32 hz)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        // Reports success whatever set_bandwidth does with the value.
        receiver.set_bandwidth(hz);
        return 0;
    });
}

BOOL vorlik_device_interface::GetBandwidth(INT32* hz)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!hz)
            return ERROR_INVALID_PARAMETER;
        *hz = receiver.bandwidth;
        return 0;
    });
}

BOOL vorlik_device_interface::StartChannelActivity(UINT16 interval_ms)
{
    return frame([&](vorlik_device& receiver) { return receiver.start_channel_activity(interval_ms); });
}

BOOL vorlik_device_interface::StopChannelActivity()
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        receiver.stop_channel_activity();
        return 0;
    });
}

// Does not use frame: no own-thread refusal and no device_lock, so worker threads may call it. It
// relies only on compensation_lock and the published pointer that Open and Close maintain.
BOOL vorlik_device_interface::GetSpectrumCompensation(UINT32 channel, float* db)
{
    if (!db || !valid_channel_number(channel))
        return report(ERROR_INVALID_PARAMETER);
    EnterCriticalSection(&compensation_lock);
    uint32_t code = ERROR_INVALID_HANDLE;
    if (published_device) {
        *db = published_device->get_spectrum_compensation(channel - 1);
        code = 0;
    }
    LeaveCriticalSection(&compensation_lock);
    return report(code);
}

BOOL vorlik_device_interface::SetAudioSampleRate(UINT32 index)
{
    return frame([&](vorlik_device& receiver) { return receiver.set_audio_rate(index); });
}

BOOL vorlik_device_interface::GetAudioSampleRate(UINT32* index, UINT32* hz)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        // Both outputs are optional; hz is looked up in audio_rate_table from the stored index.
        if (index)
            *index = receiver.audio_rate_index;
        if (hz)
            *hz = audio_rate_table[receiver.audio_rate_index].rate;
        return 0;
    });
}

// --- second-stage DDCs -----------------------------------------------------------------------

BOOL vorlik_device_interface::CreateDDC(UINT32* ddc)
{
    return frame([&](vorlik_device& receiver) -> uint32_t {
        if (!ddc)
            return ERROR_INVALID_PARAMETER;
        return receiver.create_ddc(ddc);
    });
}

BOOL vorlik_device_interface::DeleteDDC(UINT32 index)
{
    return ddc_frame(index, [&](vorlik_device& receiver, vorlik_ddc2&) -> uint32_t {
        receiver.delete_ddc(index);
        return 0;
    });
}

BOOL vorlik_device_interface::StartDDC(UINT32 index, UINT32 block_length)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) { return ddc.start(block_length); });
}

BOOL vorlik_device_interface::StopDDC(UINT32 index)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        ddc.stop();
        return 0;
    });
}

BOOL vorlik_device_interface::SetChannel(UINT32 index, UINT32 channel)
{
    if (!valid_channel_number(channel))
        return report(ERROR_INVALID_PARAMETER);
    // The channel number is checked before any lock and passed 0-based, so channel 1 becomes index
    // 0.
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) { return ddc.set_channel(channel - 1); });
}

BOOL vorlik_device_interface::GetChannel(UINT32 index, UINT32* channel, UINT32* frequency)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        // Converted back to the 1-based number the API uses; the frequency comes from the same
        // 0-based index.
        const uint32_t c = ddc.get_channel_index();
        if (channel)
            *channel = c + 1;
        if (frequency)
            *frequency = static_cast<UINT32>(sonobuoy_channel_table[c]);
        return 0;
    });
}

// Needs no open receiver: it is a table lookup outside frame that works while closed. For example,
// channel 1 reads sonobuoy_channel_table[0].
BOOL vorlik_device_interface::GetChannelFrequency(UINT32 channel, UINT32* frequency)
{
    if (!frequency || !valid_channel_number(channel))
        return report(ERROR_INVALID_PARAMETER);
    *frequency = static_cast<UINT32>(sonobuoy_channel_table[channel - 1]);
    return report(ERROR_SUCCESS);
}

BOOL vorlik_device_interface::GetSignalLevel(UINT32 index, float* peak, float* rms)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        float p, r;
        // Read into locals so that either output pointer may be null.
        ddc.get_levels(&p, &r);
        if (peak)
            *peak = p;
        if (rms)
            *rms = r;
        return 0;
    });
}

BOOL vorlik_device_interface::StartAudio(UINT32 index, UINT32 block_length)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) { return ddc.start_audio(block_length); });
}

BOOL vorlik_device_interface::StopAudio(UINT32 index)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        ddc.stop_audio();
        return 0;
    });
}

BOOL vorlik_device_interface::SetAudioFilter(UINT32 index, BOOL on)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        ddc.set_audio_filter(on != 0);
        return 0;
    });
}

BOOL vorlik_device_interface::GetAudioFilter(UINT32 index, BOOL* on)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        if (!on)
            return ERROR_INVALID_PARAMETER;
        *on = ddc.get_audio_filter();
        return 0;
    });
}

BOOL vorlik_device_interface::SetAudioFilterParams(UINT32 index, UINT32 low_hz, UINT32 high_hz, double slope)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        ddc.set_audio_filter_params(low_hz, high_hz, slope);
        return 0;
    });
}

BOOL vorlik_device_interface::GetAudioFilterParams(UINT32 index, INT32* low_hz, INT32* high_hz, double* slope)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        const audio_band band = ddc.get_audio_band();
        if (low_hz)
            *low_hz = round_band_edge(band.low);
        if (high_hz)
            *high_hz = round_band_edge(band.high);
        if (slope)
            *slope = band.slope;
        return 0;
    });
}

BOOL vorlik_device_interface::SetAudioFilterLength(UINT32 index, UINT32 length)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) { return ddc.set_audio_filter_length(length); });
}

BOOL vorlik_device_interface::GetAudioFilterLength(UINT32 index, UINT32* length)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        if (!length)
            return ERROR_INVALID_PARAMETER;
        *length = ddc.get_audio_filter_length();
        return 0;
    });
}

BOOL vorlik_device_interface::SetAudioGain(UINT32 index, double db)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        return ddc.set_audio_gain(db);
    });
}

BOOL vorlik_device_interface::GetAudioGain(UINT32 index, double* db)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        if (!db)
            return ERROR_INVALID_PARAMETER;
        *db = ddc.get_audio_gain();
        return 0;
    });
}

BOOL vorlik_device_interface::SetVolume(UINT32 index, BYTE volume)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        ddc.set_volume(volume);
        return 0;
    });
}

BOOL vorlik_device_interface::GetVolume(UINT32 index, BYTE* volume)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        if (!volume)
            return ERROR_INVALID_PARAMETER;
        *volume = ddc.get_volume();
        return 0;
    });
}

BOOL vorlik_device_interface::SetMute(UINT32 index, BOOL on)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        ddc.set_mute(on != 0);
        return 0;
    });
}

BOOL vorlik_device_interface::GetMute(UINT32 index, BOOL* on)
{
    return ddc_frame(index, [&](vorlik_device&, vorlik_ddc2& ddc) -> uint32_t {
        if (!on)
            return ERROR_INVALID_PARAMETER;
        *on = ddc.get_mute();
        return 0;
    });
}

// --- callback fan-out ------------------------------------------------------------------------

void vorlik_device_interface::notify_ddc_stream(vorlik_ddc2* ddc, const float* iq, UINT32 count,
                                                float peak, float rms)
{
    // Shared, so several worker threads may deliver at once; SetCallback's exclusive hold waits
    // for them all.
    shared_hold hold(callback_lock);
    if (callback)
        callback->DDCStreamCallback(this, ddc->get_index(), iq, count, peak, rms);
}

void vorlik_device_interface::notify_audio_stream(vorlik_ddc2* ddc, UINT32 type, const float* samples,
                                                  UINT32 count)
{
    shared_hold hold(callback_lock);
    if (callback)
        callback->AudioStreamCallback(this, ddc->get_index(), type, samples, count);
}

void vorlik_device_interface::notify_channel_activity(const float* amplitude,
                                                      const VORLIK_ACTIVITY* activity, UINT16 value)
{
    shared_hold hold(callback_lock);
    if (callback)
        callback->ChannelActivityCallback(this, amplitude, activity, value);
}
