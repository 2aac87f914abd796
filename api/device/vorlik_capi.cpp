// The flat C exports: receivers behind small integer handles (2048..2111), every export
// forwarding to one operation of the receiver interface, and C callbacks with a user pointer.
//
// handle_lock guards the handle table and is held only while an export looks up, stores or
// removes an entry, never across a receiver operation. An export that finds its object counts
// itself as a user of it, and CloseDevice destroys the object only after the last user has left.
// So a callback may call exports (which may find handle_lock wanted by an OpenDevice) while
// another thread's export waits for that callback's thread to stop: nothing holds handle_lock
// while waiting for a worker.
#include "device/vorlik_capi.h"
#include "device/vorlik_device_enumerator.h"

#include "core/rw_lock.h"
#include "core/thread_creator.h"
#include "device/vorlik_device_interface.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr UINT32 first_handle = 2048;
constexpr UINT32 table_size = 64;

// A receiver interface behind one handle, which also adapts the interface callbacks to the
// client's C callbacks.
class device_object final : public vorlik_device_interface, public IVORLIKDeviceCallback {
public:
    // Null when the object or its idle event cannot be made.
    static device_object* create()
    {
        auto* object = new (std::nothrow) device_object();
        if (object && !object->idle_event) {
            delete object;
            return nullptr;
        }
        return object;
    }

    ~device_object() override
    {
        // The interface part closes the receiver; the callback record dies with this object.
        if (idle_event)
            CloseHandle(idle_event);
    }

    bool on_own_thread() const
    {
        return thread_creator::current() == static_cast<const thread_creator*>(this);
    }

    void set_callbacks(const VORLIK_CALLBACKS* record, void* user)
    {
        // The exclusive hold waits for C callbacks in progress with the old pointers.
        exclusive_hold hold(callbacks_lock);
        if (record)
            callbacks = *record;
        else
            callbacks = VORLIK_CALLBACKS{};
        user_data = user;
    }

    // Users: the table's entry counts as one, each export in progress as another.
    void add_user() { InterlockedIncrement(&users); }
    void remove_user()
    {
        if (InterlockedDecrement(&users) == 0)
            SetEvent(idle_event);
    }
    void wait_until_unused() { WaitForSingleObject(idle_event, INFINITE); }

    void DDCStreamCallback(IVORLIKDevice*, UINT32 ddc, const float* iq, UINT32 count, float peak,
                           float rms) override
    {
        shared_hold hold(callbacks_lock);
        if (callbacks.DDCStreamCallback)
            callbacks.DDCStreamCallback(ddc, iq, count, peak, rms, user_data);
    }
    void AudioStreamCallback(IVORLIKDevice*, UINT32 ddc, UINT32 type, const float* samples,
                             UINT32 count) override
    {
        shared_hold hold(callbacks_lock);
        if (callbacks.AudioStreamCallback)
            callbacks.AudioStreamCallback(ddc, type, samples, count, user_data);
    }
    void ChannelActivityCallback(IVORLIKDevice*, const float* amplitude,
                                 const VORLIK_ACTIVITY* activity, UINT16 value) override
    {
        shared_hold hold(callbacks_lock);
        if (callbacks.ChannelActivityCallback)
            callbacks.ChannelActivityCallback(amplitude, activity, value, user_data);
    }

private:
    device_object() : idle_event(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        SetCallback(this);
    }

    rw_lock callbacks_lock;
    void* user_data = nullptr;
    VORLIK_CALLBACKS callbacks{};
    volatile LONG users = 1;
    HANDLE idle_event;
};

// The handle table. Static construction builds the lock before the library's attach runs.
rw_lock handle_lock;
device_object* device_table[table_size];
LONG open_count = 0;   // entries in use plus reservations of opens in progress

// The object behind `handle`, counted as used; null for a handle that names no open receiver.
device_object* use_handle(UINT32 handle)
{
    UINT32 index = handle - first_handle;
    if (index >= table_size)
        return nullptr;
    shared_hold hold(handle_lock);
    device_object* object = device_table[index];
    if (object)
        object->add_user();
    return object;
}

// Ends one use of an object on every way out of an export, keeping the operation's last error.
class object_use {
public:
    explicit object_use(device_object* object) : object_(object) {}
    ~object_use()
    {
        DWORD error = GetLastError();
        object_->remove_user();
        SetLastError(error);
    }
    object_use(const object_use&) = delete;
    object_use& operator=(const object_use&) = delete;
private:
    device_object* object_;
};

// Runs `operation` on the object behind `handle`; its BOOL and last error are the result.
template <class Operation>
BOOL forward(UINT32 handle, Operation&& operation)
{
    device_object* object = use_handle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object_use use(object);
    IVORLIKDevice& device = *object;
    return operation(device);
}

void release_reservation()
{
    exclusive_hold hold(handle_lock);
    --open_count;
}

}  // namespace

// --- receivers, handles and callbacks ---------------------------------------------------------

extern "C" BOOL GetDeviceList(VORLIK_DEVICE_INFO** list, UINT32* count)
{
    if (!list || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* enumerator = new (std::nothrow) vorlik_device_enumerator();
    if (!enumerator) {
        SetLastError(ERROR_OUTOFMEMORY);
        return FALSE;
    }
    uint32_t error = enumerator->enumerate();
    const uint32_t n = enumerator->GetCount();
    VORLIK_DEVICE_INFO* records = nullptr;
    if (!error && n > 0) {
        records = static_cast<VORLIK_DEVICE_INFO*>(std::malloc(size_t(n) * sizeof(VORLIK_DEVICE_INFO)));
        if (records)
            std::memcpy(records, enumerator->records(), size_t(n) * sizeof(VORLIK_DEVICE_INFO));
        else
            error = ERROR_OUTOFMEMORY;
    }
    delete enumerator;
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    *list = records;
    *count = records ? n : 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" void FreeDeviceList(VORLIK_DEVICE_INFO* list)
{
    DWORD error = GetLastError();
    std::free(list);
    SetLastError(error);
}

extern "C" UINT32 OpenDevice(const char* which)
{
    {
        exclusive_hold hold(handle_lock);
        if (open_count >= LONG(table_size)) {
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            return VORLIK_INVALID_HANDLE;
        }
        ++open_count;
    }
    device_object* object = device_object::create();
    if (!object) {
        release_reservation();
        SetLastError(ERROR_OUTOFMEMORY);
        return VORLIK_INVALID_HANDLE;
    }
    // Opening takes long (enumeration, FPGA load) and runs outside the lock; the named mutex
    // orders concurrent opens.
    IVORLIKDevice& device = *object;
    if (!device.Open(which)) {
        DWORD error = GetLastError();
        delete object;
        release_reservation();
        SetLastError(error);
        return VORLIK_INVALID_HANDLE;
    }
    UINT32 index = 0;
    {
        exclusive_hold hold(handle_lock);
        while (device_table[index])   // the reservation guarantees an empty entry
            ++index;
        device_table[index] = object;
    }
    SetLastError(ERROR_SUCCESS);
    return first_handle + index;
}

extern "C" BOOL CloseDevice(UINT32 handle)
{
    UINT32 index = handle - first_handle;
    if (index >= table_size) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    device_object* object;
    {
        exclusive_hold hold(handle_lock);
        object = device_table[index];
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // On the receiver's own thread (inside one of its callbacks) the receiver cannot be
        // stopped: that thread would wait for itself. The handle stays valid.
        if (object->on_own_thread()) {
            SetLastError(ERROR_FUNCTION_FAILED);
            return FALSE;
        }
        device_table[index] = nullptr;
        --open_count;
    }
    // No new export can find the object now; wait for those still using it.
    object->remove_user();
    object->wait_until_unused();
    IVORLIKDevice& device = *object;
    device.SetPower(FALSE);
    device.Close();
    delete object;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL SetCallbacks(UINT32 handle, const VORLIK_CALLBACKS* callbacks, void* user_data)
{
    device_object* object = use_handle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object_use use(object);
    // Inside one of the receiver's own callbacks the exclusive hold would wait for itself.
    if (object->on_own_thread()) {
        SetLastError(ERROR_FUNCTION_FAILED);
        return FALSE;
    }
    object->set_callbacks(callbacks, user_data);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Exported as "GetVersion" (see VORLIKAPI.def): the system headers declare a GetVersion of
// their own.
extern "C" BOOL vorlik_get_version(UINT64* version)
{
    if (!version) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *version = 0x0001000000020043;   // 1.0.2.67, as IVORLIKDevice::GetVersion
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// --- receiver controls ------------------------------------------------------------------------

extern "C" BOOL IsDeviceConnected(UINT32 handle, BOOL* connected)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.IsDeviceConnected(connected); });
}

extern "C" BOOL GetDeviceInfo(UINT32 handle, VORLIK_DEVICE_INFO* info)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetDeviceInfo(info); });
}

extern "C" BOOL SetPower(UINT32 handle, BOOL on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetPower(on); });
}

extern "C" BOOL GetPower(UINT32 handle, BOOL* on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetPower(on); });
}

extern "C" BOOL GetDeviceState(UINT32 handle, VORLIK_DEVICE_STATE* state)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetDeviceState(state); });
}

extern "C" BOOL SetLED(UINT32 handle, UINT32 mode)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetLED(mode); });
}

extern "C" BOOL GetLED(UINT32 handle, UINT32* mode)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetLED(mode); });
}

extern "C" BOOL SetBuiltInTest(UINT32 handle, BOOL on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetBuiltInTest(on); });
}

extern "C" BOOL GetBuiltInTest(UINT32 handle, BOOL* on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetBuiltInTest(on); });
}

extern "C" BOOL SetAttenuator(UINT32 handle, UINT32 db)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetAttenuator(db); });
}

extern "C" BOOL GetAttenuator(UINT32 handle, UINT32* db)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetAttenuator(db); });
}

extern "C" BOOL SetPreamplifier(UINT32 handle, BOOL on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetPreamplifier(on); });
}

extern "C" BOOL GetPreamplifier(UINT32 handle, BOOL* on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetPreamplifier(on); });
}

extern "C" BOOL SetADCNoiseBlanker(UINT32 handle, BOOL on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetADCNoiseBlanker(on); });
}

extern "C" BOOL GetADCNoiseBlanker(UINT32 handle, BOOL* on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetADCNoiseBlanker(on); });
}

extern "C" BOOL SetADCNoiseBlankerThreshold(UINT32 handle, UINT16 threshold)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetADCNoiseBlankerThreshold(threshold); });
}

extern "C" BOOL GetADCNoiseBlankerThreshold(UINT32 handle, UINT16* threshold)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetADCNoiseBlankerThreshold(threshold); });
}

extern "C" BOOL SetBandwidth(UINT32 handle, INT32 hz)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetBandwidth(hz); });
}

extern "C" BOOL GetBandwidth(UINT32 handle, INT32* hz)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetBandwidth(hz); });
}

extern "C" BOOL SetAudioSampleRate(UINT32 handle, UINT32 index)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetAudioSampleRate(index); });
}

extern "C" BOOL GetAudioSampleRate(UINT32 handle, UINT32* index, UINT32* hz)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetAudioSampleRate(index, hz); });
}

// --- down-converter controls ------------------------------------------------------------------

extern "C" BOOL CreateDDC(UINT32 handle, UINT32* ddc)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.CreateDDC(ddc); });
}

extern "C" BOOL DeleteDDC(UINT32 handle, UINT32 ddc)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.DeleteDDC(ddc); });
}

extern "C" BOOL StartDDC(UINT32 handle, UINT32 ddc, UINT32 block_length)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.StartDDC(ddc, block_length); });
}

extern "C" BOOL StopDDC(UINT32 handle, UINT32 ddc)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.StopDDC(ddc); });
}

extern "C" BOOL SetChannel(UINT32 handle, UINT32 ddc, UINT32 channel)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetChannel(ddc, channel); });
}

extern "C" BOOL GetChannel(UINT32 handle, UINT32 ddc, UINT32* channel, UINT32* hz)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetChannel(ddc, channel, hz); });
}

extern "C" BOOL GetChannelFrequency(UINT32 handle, UINT32 channel, UINT32* hz)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetChannelFrequency(channel, hz); });
}

extern "C" BOOL GetSignalLevel(UINT32 handle, UINT32 ddc, float* peak, float* rms)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetSignalLevel(ddc, peak, rms); });
}

// --- audio controls ---------------------------------------------------------------------------

extern "C" BOOL StartAudio(UINT32 handle, UINT32 ddc, UINT32 block_length)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.StartAudio(ddc, block_length); });
}

extern "C" BOOL StopAudio(UINT32 handle, UINT32 ddc)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.StopAudio(ddc); });
}

extern "C" BOOL SetAudioFilter(UINT32 handle, UINT32 ddc, BOOL on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetAudioFilter(ddc, on); });
}

extern "C" BOOL GetAudioFilter(UINT32 handle, UINT32 ddc, BOOL* on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetAudioFilter(ddc, on); });
}

extern "C" BOOL SetAudioFilterParams(UINT32 handle, UINT32 ddc, UINT32 low_hz, UINT32 high_hz,
                                     double slope)
{
    return forward(handle,
                   [&](IVORLIKDevice& d) { return d.SetAudioFilterParams(ddc, low_hz, high_hz, slope); });
}

extern "C" BOOL GetAudioFilterParams(UINT32 handle, UINT32 ddc, INT32* low_hz, INT32* high_hz,
                                     double* slope)
{
    return forward(handle,
                   [&](IVORLIKDevice& d) { return d.GetAudioFilterParams(ddc, low_hz, high_hz, slope); });
}

extern "C" BOOL SetAudioFilterLength(UINT32 handle, UINT32 ddc, UINT32 length)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetAudioFilterLength(ddc, length); });
}

extern "C" BOOL GetAudioFilterLength(UINT32 handle, UINT32 ddc, UINT32* length)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetAudioFilterLength(ddc, length); });
}

extern "C" BOOL SetAudioGain(UINT32 handle, UINT32 ddc, double db)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetAudioGain(ddc, db); });
}

extern "C" BOOL GetAudioGain(UINT32 handle, UINT32 ddc, double* db)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetAudioGain(ddc, db); });
}

extern "C" BOOL SetVolume(UINT32 handle, UINT32 ddc, BYTE volume)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetVolume(ddc, volume); });
}

extern "C" BOOL GetVolume(UINT32 handle, UINT32 ddc, BYTE* volume)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetVolume(ddc, volume); });
}

extern "C" BOOL SetMute(UINT32 handle, UINT32 ddc, BOOL on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.SetMute(ddc, on); });
}

extern "C" BOOL GetMute(UINT32 handle, UINT32 ddc, BOOL* on)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetMute(ddc, on); });
}

// --- channel activity -------------------------------------------------------------------------

extern "C" BOOL StartChannelActivity(UINT32 handle, UINT16 interval_ms)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.StartChannelActivity(interval_ms); });
}

extern "C" BOOL StopChannelActivity(UINT32 handle)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.StopChannelActivity(); });
}

extern "C" BOOL GetSpectrumCompensation(UINT32 handle, UINT32 channel, float* db)
{
    return forward(handle, [&](IVORLIKDevice& d) { return d.GetSpectrumCompensation(channel, db); });
}
