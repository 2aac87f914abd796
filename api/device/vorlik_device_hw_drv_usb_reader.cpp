// Endpoint stream readers of the USB receivers: see vorlik_device_hw_drv_usb.h.
#include "device/device_io.h"
#include "device/vorlik_device_hw_drv_usb.h"
#include "device/vorlik_device_interface.h"

#include "vorlik_ioctl.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

using ep_stream_in = vorlik_device_hw_drv_usb::ep_stream_in;

namespace {

// One overlapped read of the reader thread, with the head room in front of its data area that
// takes the tail of the transfer before it.
struct read_slot {
    OVERLAPPED overlapped;
    bool pending;
    DWORD requested;  // bytes asked for: a read that brings fewer ended where the endpoint paused
    uint8_t* buffer;
    uint8_t* data() { return buffer + ep_stream_in::head_room; }
};

}  // namespace

ep_stream_in::ep_stream_in(vorlik_device_hw_drv_usb* owner, uint8_t pipe, uint32_t max_transfer)
    : owner_(owner), max_size_((max_transfer + 1023) / 1024 * 1024), pipe_(pipe)
{
    InitializeCriticalSection(&rate_lock_);
}

ep_stream_in::~ep_stream_in()
{
    if (running_)
        stop();
    DeleteCriticalSection(&rate_lock_);
}

void ep_stream_in::recompute_size()
{
    uint64_t size = uint64_t(rate_sum_) * 12 / 1000;  // 12 ms of data
    size = (size + 1023) / 1024 * 1024;
    if (size < 1024)
        size = 1024;
    else if (size > max_size_)
        size = max_size_;
    InterlockedExchange(&current_size_, LONG(size));
}

uint32_t ep_stream_in::add_rate(uint32_t bytes_per_second)
{
    EnterCriticalSection(&rate_lock_);
    rate_sum_ += bytes_per_second;
    ++consumers_;
    recompute_size();
    // A thread that gave up on failed reads is started afresh for the consumer that arrives.
    if (running_ && InterlockedCompareExchange(&ended_, 0, 0))
        stop();
    uint32_t error = start();
    if (error) {
        rate_sum_ = 0;
        consumers_ = 0;
        recompute_size();
    }
    LeaveCriticalSection(&rate_lock_);
    return error;
}

void ep_stream_in::remove_rate(uint32_t bytes_per_second)
{
    EnterCriticalSection(&rate_lock_);
    if (consumers_ > 0) {
        rate_sum_ -= bytes_per_second;
        --consumers_;
        recompute_size();
        if (consumers_ == 0)
            stop();
    }
    LeaveCriticalSection(&rate_lock_);
}

uint32_t ep_stream_in::start()
{
    if (running_)
        return 0;
    stop_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event_)
        return GetLastError();
    InterlockedExchange(&ended_, 0);
    int32_t error = owner_->owner->create_thread(&thread_, [this] { run(); });
    if (error) {
        CloseHandle(stop_event_);
        stop_event_ = nullptr;
        return uint32_t(error);
    }
    SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
    running_ = true;
    owner_->update_stream_control();
    return 0;
}

void ep_stream_in::stop()
{
    if (!running_)
        return;
    SetEvent(stop_event_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(stop_event_);
    thread_ = stop_event_ = nullptr;
    running_ = false;
    owner_->update_stream_control();
}

void ep_stream_in::run()
{
    HANDLE device = owner_->device_handle;
    OVERLAPPED guard = {};
    guard.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!guard.hEvent)
        owner_->owner->fail_start(int32_t(GetLastError()));

    read_slot slots[slot_count] = {};
    uint8_t carry[head_room];
    auto release = [&] {
        for (read_slot& slot : slots) {
            if (slot.overlapped.hEvent)
                CloseHandle(slot.overlapped.hEvent);
            _aligned_free(slot.buffer);
        }
        CloseHandle(guard.hEvent);
    };
    auto abort_and_drain = [&] {
        owner_->ioctl(IOCTL_VORLIK_USB_ABORT_PIPE, &pipe_, 1, nullptr, 0);
        for (read_slot& slot : slots) {
            DWORD bytes = 0;
            if (slot.pending)
                device_io->overlapped_result(device, &slot.overlapped, &bytes, TRUE);
            slot.pending = false;
        }
    };
    for (read_slot& slot : slots) {
        slot.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!slot.overlapped.hEvent) {
            DWORD error = GetLastError();
            release();
            owner_->owner->fail_start(int32_t(error));
        }
        slot.buffer = static_cast<uint8_t*>(_aligned_malloc(head_room + max_size_, 4096));
        if (!slot.buffer) {
            release();
            owner_->owner->fail_start(ERROR_OUTOFMEMORY);
        }
    }
    // Queues slot k's read of `size` bytes: false on a failure other than pending.
    auto queue = [&](read_slot& slot, DWORD size) {
        ResetEvent(slot.overlapped.hEvent);
        slot.requested = size;
        DWORD bytes = 0;
        if (device_io->control(device, IOCTL_VORLIK_USB_READ_PIPE, &pipe_, 1, slot.data(), size, &bytes,
                               &slot.overlapped))
            return true;  // done at once: its event is set and its result waits
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        slot.pending = true;
        return true;
    };
    for (read_slot& slot : slots) {
        if (!queue(slot, 1024)) {
            abort_and_drain();
            release();
            owner_->owner->fail_start(ERROR_OUTOFMEMORY);
        }
    }
    owner_->owner->signal_started();

    // This thread's own guard: should it end without the cleanup below, the driver aborts the
    // receiver's pipes.
    DWORD guard_bytes = 0;
    bool guard_pending = false;
    if (!device_io->control(device, IOCTL_VORLIK_USB_WAIT_GUARD, nullptr, 0, nullptr, 0, &guard_bytes, &guard))
        guard_pending = GetLastError() == ERROR_IO_PENDING;

    uint32_t carried = 0, failures = 0;
    for (uint32_t k = 0;;) {
        read_slot& slot = slots[k];
        HANDLE waits[2] = {stop_event_, slot.overlapped.hEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        DWORD bytes = 0;
        const bool ok = device_io->overlapped_result(device, &slot.overlapped, &bytes, TRUE) != FALSE;
        slot.pending = false;
        if (!ok) {
            // A stalled or reset pipe fails the reads in flight: reset it and read on, but not
            // for ever (unplugged, aborted or switched off).
            if (++failures > max_failed_reads)
                break;
            owner_->ioctl(IOCTL_VORLIK_USB_RESET_PIPE, &pipe_, 1, nullptr, 0);
            // The stream has a gap here: what was held back for the bytes behind it goes out
            // now; a packet split across the gap cannot be joined and is counted lost (by its
            // stream's next counter, or as the snapshot it belonged to), and a snapshot in
            // progress is cut short even when nothing was held back.
            owner_->demux.parse_before_gap(carry, carried, pipe_);
            carried = 0;
        } else {
            failures = 0;
            owner_->add_bytes_transferred(bytes);
            uint8_t* data = slot.data();
            size_t n = bytes;
            if (carried) {
                data -= carried;
                std::memcpy(data, carry, carried);
                n += carried;
            }
            const size_t used = owner_->demux.parse(data, n, bytes < slot.requested, pipe_);
            carried = uint32_t(n - used);
            std::memcpy(carry, data + used, carried);
        }
        // Queued again at once; a refusal counts as a failed read and is retried after a reset.
        bool queued = queue(slot, DWORD(current_size_));
        while (!queued && ++failures <= max_failed_reads) {
            owner_->ioctl(IOCTL_VORLIK_USB_RESET_PIPE, &pipe_, 1, nullptr, 0);
            queued = queue(slot, DWORD(current_size_));
        }
        if (!queued)
            break;
        k = (k + 1) % slot_count;
    }
    abort_and_drain();
    if (guard_pending) {
        owner_->ioctl(IOCTL_VORLIK_USB_RELEASE_GUARD, nullptr, 0, nullptr, 0);
        device_io->overlapped_result(device, &guard, &guard_bytes, TRUE);
    }
    release();
    InterlockedExchange(&ended_, 1);
}
