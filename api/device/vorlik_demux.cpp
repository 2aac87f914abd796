// Stream demultiplexer: see vorlik_demux.h.
#include "device/vorlik_demux.h"

#include <chrono>
#include <cstring>
#include <new>

namespace {

inline uint32_t load_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A header starts a packet when its sync byte is right and its length is not 0.
inline bool is_header(const uint8_t* p) { return p[3] == vorlik_demux::sync_byte && p[0] != 0; }

constexpr uint32_t kind_notify = 1;
constexpr uint32_t kind_reply = 4;

}  // namespace

// ---- table lock ------------------------------------------------------------------------------

void vorlik_demux::table_lock::lock_shared()
{
    std::unique_lock<std::mutex> hold(mutex_);
    readers_go_.wait(hold, [this] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
}

void vorlik_demux::table_lock::unlock_shared()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (--readers_ == 0 && writers_waiting_ > 0)
        writer_go_.notify_one();
}

void vorlik_demux::table_lock::lock()
{
    std::unique_lock<std::mutex> hold(mutex_);
    ++writers_waiting_;
    writer_go_.wait(hold, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

void vorlik_demux::table_lock::unlock()
{
    std::lock_guard<std::mutex> hold(mutex_);
    writer_ = false;
    if (writers_waiting_ > 0)
        writer_go_.notify_one();
    else
        readers_go_.notify_all();
}

namespace {

template <class Lock>
struct shared_scope {
    explicit shared_scope(Lock& lock) : lock_(lock) { lock_.lock_shared(); }
    ~shared_scope() { lock_.unlock_shared(); }
    Lock& lock_;
};

}  // namespace

// ---- table -------------------------------------------------------------------------------------

vorlik_demux::~vorlik_demux() { delete_streams(); }

void vorlik_demux::delete_streams()
{
    if (!table_)
        return;
    for (uint32_t i = 0; i < table_entries; ++i)
        delete table_[i];
    delete[] table_;
    table_ = nullptr;
    ddc_count_ = 0;
}

uint32_t vorlik_demux::init()
{
    std::lock_guard<table_lock> hold(table_lock_);
    if (table_)
        return 0;
    table_ = new (std::nothrow) stream*[table_entries]();
    if (!table_)
        return error_outofmemory;
    ddc_count_ = ddc_streams;
    return 0;
}

void vorlik_demux::close()
{
    std::lock_guard<table_lock> hold(table_lock_);
    delete_streams();
}

vorlik_demux::stream* vorlik_demux::take_out(uint32_t entry)
{
    std::lock_guard<table_lock> hold(table_lock_);
    if (!table_)
        return nullptr;
    stream* s = table_[entry];
    table_[entry] = nullptr;
    return s;
}

void vorlik_demux::flush_entry(uint32_t entry)
{
    std::lock_guard<table_lock> hold(table_lock_);
    if (table_ && table_[entry])
        table_[entry]->flush();
}

uint32_t vorlik_demux::queue_entry(uint32_t entry, sample_block* block, void* data, uint32_t size)
{
    shared_scope<table_lock> hold(table_lock_);
    if (!table_ || !table_[entry])
        return error_internal;
    return table_[entry]->queue(block, data, size);
}

uint32_t vorlik_demux::add_ddc_stream(uint32_t index, uint32_t sample_width, uint8_t tag)
{
    std::lock_guard<table_lock> hold(table_lock_);
    if (index >= ddc_count_)
        return error_gen_failure;
    stream*& slot = table_[first_ddc_entry + index];
    if (!slot)
        slot = new (std::nothrow) stream_ddc(*this, sample_width, tag);
    return slot ? 0 : error_outofmemory;
}

void vorlik_demux::remove_ddc_stream(uint32_t index)
{
    if (index >= ddc_streams)
        return;
    if (stream* s = take_out(first_ddc_entry + index)) {
        s->flush();
        delete s;
    }
}

uint32_t vorlik_demux::queue_ddc_block(uint32_t index, sample_block* block, void* data, uint32_t size)
{
    {
        // Before init and after close there are no DDC streams to queue to.
        shared_scope<table_lock> hold(table_lock_);
        if (index >= ddc_count_)
            return error_gen_failure;
    }
    return queue_entry(first_ddc_entry + index, block, data, size);
}

void vorlik_demux::flush_ddc_stream(uint32_t index)
{
    if (index < ddc_streams)
        flush_entry(first_ddc_entry + index);
}

uint32_t vorlik_demux::add_snapshot_stream(uint8_t tag)
{
    std::lock_guard<table_lock> hold(table_lock_);
    if (!table_)
        return error_gen_failure;
    stream*& slot = table_[snapshot_entry];
    if (!slot)
        slot = new (std::nothrow) adc_snapshots(*this, tag);
    return slot ? 0 : error_outofmemory;
}

void vorlik_demux::remove_snapshot_stream()
{
    if (stream* s = take_out(snapshot_entry)) {
        s->flush();
        delete s;
    }
}

uint32_t vorlik_demux::queue_snapshot_block(sample_block* block, void* data, uint32_t size)
{
    return queue_entry(snapshot_entry, block, data, size);
}

void vorlik_demux::flush_snapshot_stream() { flush_entry(snapshot_entry); }

// ---- parsing -----------------------------------------------------------------------------------

namespace {

// A control packet's pairs check themselves: every tag word carries 0xCD and kind 1 or 4. A
// packet that swallowed another one fails it, since the swallowed header lands on a tag word.
bool control_pairs_valid(const uint8_t* payload, size_t payload_length)
{
    for (size_t at = 0; at + 8 <= payload_length; at += 8) {
        const uint32_t tag = load_u32(payload + at), kind = (tag >> 20) & 0xF;
        if ((tag >> 24) != 0xCD || (kind != kind_notify && kind != kind_reply))
            return false;
    }
    return true;
}

// A header inside a swallowed stretch is a real one: a stream this receiver sends.
bool is_known_header(const uint8_t* p)
{
    return is_header(p) && (p[2] == 0 || p[2] == vorlik_demux::snapshot_entry ||
                            (p[2] >= vorlik_demux::first_ddc_entry && p[2] < vorlik_demux::table_entries));
}

// True when a chain of headers starts inside the packet where a shorter packet would have ended
// and ends exactly where this one ends: its length byte was damaged upwards and the header
// behind it only seems to confirm it. Packet lengths are 4 + 8 x units, so such a chain starts
// 12, 20, 28 ... bytes in and holds an even number of packets, at least two; sample data that
// looks like such a chain of known streams is rare enough to cost nothing.
bool swallows_packets(const uint8_t* h, size_t packet)
{
    for (size_t q = 12; q + 4 <= packet; q += 8) {
        if (!is_known_header(h + q))
            continue;
        size_t r = q, links = 0;
        while (r + 4 <= packet && is_known_header(h + r)) {
            r += 4 + 8 * size_t(h[r]);
            ++links;
        }
        if (r == packet && links >= 2)
            return true;
    }
    return false;
}

}  // namespace

size_t vorlik_demux::parse(const uint8_t* data, size_t length)
{
    size_t p = 0;
    uint64_t skipped = 0;
    while (length - p >= 4) {
        const uint8_t* h = data + p;
        if (is_header(h)) {
            const size_t packet = 4 + 8 * size_t(h[0]);
            const size_t left = length - p;
            if (left < packet)
                break;
            bool confirmed;
            if (left >= packet + 4) {
                // A header is confirmed by the header behind it.
                confirmed = is_header(h + packet) && !swallows_packets(h, packet);
            } else if (h[2] == 0 && control_pairs_valid(h + 4, packet - 4)) {
                // A register reply often ends the data of an idle endpoint; its pairs confirm it.
                confirmed = true;
            } else {
                break;  // held back: the next data confirms or rejects it
            }
            if (confirmed) {
                dispatch(h, uint32_t(packet - 4));
                p += packet;
                continue;
            }
        }
        // Damage or a false header: one byte further, counted lost.
        ++p;
        ++skipped;
    }
    if (skipped)
        lost(skipped);
    return p;
}

void vorlik_demux::dispatch(const uint8_t* packet, uint32_t payload_length)
{
    const uint8_t number = packet[2];
    if (number == 0) {
        dispatch_control(packet + 4, payload_length);
        return;
    }
    shared_scope<table_lock> hold(table_lock_);
    if (table_ && number < table_entries && table_[number])
        table_[number]->write(packet[1], packet + 4, payload_length);
}

void vorlik_demux::dispatch_control(const uint8_t* payload, uint32_t payload_length)
{
    for (uint32_t at = 0; at + 8 <= payload_length; at += 8) {
        const uint32_t tag = load_u32(payload + at), value = load_u32(payload + at + 4);
        const uint32_t kind = (tag >> 20) & 0xF;
        if ((tag >> 24) != 0xCD || (kind != kind_notify && kind != kind_reply))
            return;
        const uint16_t reg = uint16_t(tag);
        if (kind == kind_notify) {
            if (callback_)
                callback_->on_notify(reg, value);
            continue;
        }
        bool matched = false;
        {
            std::lock_guard<std::mutex> hold(waiter_lock_);
            for (register_waiter* w = first_waiter_; w; w = w->next) {
                if (w->reg != reg)
                    continue;
                (w->prev ? w->prev->next : first_waiter_) = w->next;
                (w->next ? w->next->prev : last_waiter_) = w->prev;
                w->next = w->prev = nullptr;
                w->linked = false;
                w->value = value;
                w->answered = true;
                matched = true;
                break;
            }
            if (matched)
                reply_.notify_all();
        }
        if (!matched && callback_)
            callback_->on_unmatched_reply(reg, value);
    }
}

// ---- register waiters --------------------------------------------------------------------------

void vorlik_demux::add_register_waiter(register_waiter* waiter)
{
    std::lock_guard<std::mutex> hold(waiter_lock_);
    waiter->reg = 4;
    waiter->answered = false;
    waiter->next = nullptr;
    waiter->prev = last_waiter_;
    (last_waiter_ ? last_waiter_->next : first_waiter_) = waiter;
    last_waiter_ = waiter;
    waiter->linked = true;
}

void vorlik_demux::remove_register_waiter(register_waiter* waiter)
{
    std::lock_guard<std::mutex> hold(waiter_lock_);
    if (!waiter->linked)
        return;
    (waiter->prev ? waiter->prev->next : first_waiter_) = waiter->next;
    (waiter->next ? waiter->next->prev : last_waiter_) = waiter->prev;
    waiter->next = waiter->prev = nullptr;
    waiter->linked = false;
}

bool vorlik_demux::wait_register_reply(register_waiter* waiter, uint32_t ms)
{
    std::unique_lock<std::mutex> hold(waiter_lock_);
    return reply_.wait_for(hold, std::chrono::milliseconds(ms), [waiter] { return waiter->answered; });
}

// ---- streams -----------------------------------------------------------------------------------

uint32_t vorlik_demux::stream::queue(sample_block* block, void* data, uint32_t size)
{
    try {
        std::lock_guard<std::mutex> hold(queue_lock_);
        fifo_.push_back(pending{block, static_cast<uint8_t*>(data), size});
        starved_ = false;
    } catch (const std::bad_alloc&) {
        return error_outofmemory;
    }
    queued_.notify_one();
    return 0;
}

void vorlik_demux::stream::flush()
{
    if (has_current_) {
        has_current_ = false;
        owner_.hand_back(current_.block, false, -1);
    }
    std::deque<pending> taken;
    {
        std::lock_guard<std::mutex> hold(queue_lock_);
        taken.swap(fifo_);
    }
    for (const pending& p : taken)
        owner_.hand_back(p.block, false, -1);
}

bool vorlik_demux::stream::take_block()
{
    std::unique_lock<std::mutex> hold(queue_lock_);
    if (fifo_.empty() &&
        (starved_ ||
         !queued_.wait_for(hold, std::chrono::milliseconds(owner_.block_wait_ms_), [this] { return !fifo_.empty(); }))) {
        starved_ = true;
        return false;
    }
    current_ = fifo_.front();
    fifo_.pop_front();
    has_current_ = true;
    filled_ = 0;
    to_fill_ = current_.size;
    return true;
}

void vorlik_demux::stream::finish_block(int32_t snapshot_value)
{
    has_current_ = false;
    owner_.hand_back(current_.block, true, snapshot_value);
}

void vorlik_demux::stream::append(const uint8_t* bytes, uint32_t length)
{
    while (length > 0) {
        if (!has_current_ && !take_block()) {
            owner_.discarded_.fetch_add(length, std::memory_order_relaxed);
            return;  // no block within the pause: the rest of the packet is dropped
        }
        if (length < to_fill_) {
            std::memcpy(current_.data + filled_, bytes, length);
            filled_ += length;
            to_fill_ -= length;
            return;
        }
        std::memcpy(current_.data + filled_, bytes, to_fill_);
        bytes += to_fill_;
        length -= to_fill_;
        finish_block(-1);
    }
}

void vorlik_demux::stream_ddc::write(uint8_t tag, const uint8_t* payload, uint32_t length)
{
    if (tag != tag_ || length < 4)
        return;
    const uint32_t counter = load_u32(payload);
    const uint32_t samples = (length - 4) / width_;
    // Only a counter ahead of the expected one means samples were lost; one behind it is a
    // repeated or damaged counter, not 4 GiB of loss.
    const int32_t ahead = int32_t(counter - expected_);
    if (ahead > 0)
        owner_.lost(uint64_t(ahead) * width_);
    expected_ = counter + samples;
    // Only whole samples go into the block: a partial one would shift every later sample.
    const uint32_t whole = samples * width_;
    if (whole < length - 4)
        owner_.lost(length - 4 - whole);
    append(payload + 4, whole);
}

void vorlik_demux::adc_snapshots::write(uint8_t tag, const uint8_t* payload, uint32_t length)
{
    if (tag != tag_ || length < 4)
        return;
    if (payload[0] & 1) {
        if (has_current_)
            owner_.lost(to_fill_);  // the snapshot before was cut short; its block starts over
        else if (!take_block())
            return;
        value_ = uint16_t(payload[2] | payload[3] << 8);
        filled_ = 0;
        to_fill_ = current_.size;
    } else if (!has_current_) {
        return;  // the start of this snapshot was missed
    }
    const uint32_t bytes = length - 4;
    if (bytes < to_fill_) {
        std::memcpy(current_.data + filled_, payload + 4, bytes);
        filled_ += bytes;
        to_fill_ -= bytes;
        return;
    }
    std::memcpy(current_.data + filled_, payload + 4, to_fill_);
    filled_ += to_fill_;
    to_fill_ = 0;
    finish_block(value_);
}
