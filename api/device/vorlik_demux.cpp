// Stream demultiplexer: see vorlik_demux.h.
#include "device/vorlik_demux.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline uint32_t load_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A header starts a packet when its sync byte is right and its length is not 0.
inline bool is_header(const uint8_t* p) { return p[3] == vorlik_demux::sync_byte && p[0] != 0; }

// True when one of the bytes s[0], s[8] ... s[56] is a sync byte.
inline bool sync_in_eight(const uint8_t* s)
{
#if defined(__SSE2__)
    const __m128i sync = _mm_set1_epi8(char(vorlik_demux::sync_byte));
    __m128i any = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), sync);
    for (int i = 1; i < 4; ++i)
        any = _mm_or_si128(any, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i)), sync));
    return (_mm_movemask_epi8(any) & 0x0101) != 0;
#else
    for (int i = 0; i < 64; i += 8)
        if (s[i] == vorlik_demux::sync_byte)
            return true;
    return false;
#endif
}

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

}  // namespace

// True when a chain of headers starts inside the packet where a shorter packet would have
// ended, ends exactly where this one ends, and holds a DDC header that continues its stream's
// counter exactly behind the shorter one: the length byte was damaged upwards and the header
// behind it only seems to confirm it. Packet lengths are 4 + 8 x units, so such a chain starts
// 12, 20, 28 ... bytes in. Sample data reads as headers now and then, and as a snapshot's or a
// register packet's often enough (a tag, a flag and a pair's marks are few bits), but hardly
// ever as a DDC header with the 32-bit counter its stream expects: only that takes a packet
// for a damaged one, so the valid reading wins.
bool vorlik_demux::swallows_packets(const uint8_t* h, size_t packet, uint8_t endpoint)
{
    // Every packet is scanned: eight places at a time where the bytes allow it.
    size_t q = 12;
    for (; q + 67 <= packet; q += 64)
        if (sync_in_eight(h + q + 3))
            for (size_t at = q; at < q + 64; at += 8)
                if (swallowed_from(h, at, packet, endpoint))
                    return true;
    for (; q + 4 <= packet; q += 8)
        if (swallowed_from(h, q, packet, endpoint))
            return true;
    return false;
}

// Whether the chain of headers at q makes the packet one that swallowed others (see above).
bool vorlik_demux::swallowed_from(const uint8_t* h, size_t q, size_t packet, uint8_t endpoint)
{
    if (!is_header(h + q))
        return false;
    constexpr size_t judged = 8;  // links looked at; the real packets of a damage come first
    const uint8_t* links[judged];
    size_t r = q, count = 0;
    while (r + 4 <= packet && is_header(h + r)) {
        if (count < judged)
            links[count] = h + r;
        ++count;
        r += 4 + 8 * size_t(h[r]);
    }
    if (r != packet)
        return false;
    // The packet as it would be had it ended at q, in front of the chain.
    uint8_t shorter[8];
    std::memcpy(shorter, h, 8);
    shorter[0] = uint8_t((q - 4) / 8);
    const uint8_t* before[judged + 1] = {shorter};
    for (size_t i = 0; i < std::min(count, judged); ++i) {
        if (size_t(h + packet - links[i]) >= 12 && continues_exactly(links[i], before, i + 1, endpoint))
            return true;
        before[i + 1] = links[i];
    }
    return false;
}

bool vorlik_demux::continues_exactly(const uint8_t* h, const uint8_t* const* before, size_t count, uint8_t endpoint)
{
    const uint8_t number = h[2];
    if (number < first_ddc_entry || number >= table_entries)
        return false;
    shared_scope<table_lock> hold(table_lock_);
    return table_ && table_[number] && table_[number]->continues_exactly(h, before, count, endpoint);
}

// A packet that seems to swallow packets is still taken when the next packet of its own DDC
// stream stands behind it with the counter that follows on by exactly its sample count: a
// length damaged upwards would put that counter behind.
vorlik_demux::decision vorlik_demux::follows_on(const uint8_t* h, size_t packet, size_t left, bool ended)
{
    if (h[2] < first_ddc_entry || h[2] >= table_entries)
        return decision::skip;
    const uint8_t* chain[max_chain] = {h};
    size_t links = 1, at = packet;
    for (;;) {
        if (left - at < 12)
            return ended ? decision::skip : decision::hold;
        const uint8_t* next = h + at;
        if (!is_header(next))
            return decision::skip;
        if (next[2] == h[2] && next[1] == h[1])
            return judge(next, left - at, chain, links) == verdict::holds ? decision::deliver : decision::skip;
        if (links == max_chain)
            return decision::skip;
        chain[links++] = next;
        at += 4 + 8 * size_t(next[0]);
        if (at > left)
            return ended ? decision::skip : decision::hold;
    }
}

size_t vorlik_demux::parse(const uint8_t* data, size_t length, bool ended, uint8_t endpoint)
{
    size_t p = 0, skipped = 0;
    bool data_delivered = false;
    while (length - p >= 4) {
        const uint8_t* h = data + p;
        if (is_header(h)) {
            const size_t packet = 4 + 8 * size_t(h[0]);
            const size_t left = length - p;
            if (left < packet)
                break;
            const decision d = confirm(h, packet, left, ended, endpoint);
            if (d == decision::hold)
                break;
            if (d == decision::deliver) {
                if (!data_delivered && h[2] != 0) {
                    data_delivered = true;
                    resuming_after_break(h, skipped, endpoint);
                }
                dispatch(h, uint32_t(packet - 4), endpoint);
                p += packet;
                continue;
            }
        }
        // Damage or a false header: one byte further.
        ++p;
        ++skipped;
    }
    if (!data_delivered && skipped > 0)
        resuming_after_break(nullptr, skipped, endpoint);
    return p;
}

// After a break, the bytes the endpoint's data skips in front of its first data packet are the
// rest of the packet the break cut at its end; the snapshot stream may count them.
void vorlik_demux::resuming_after_break(const uint8_t* first, size_t skipped, uint8_t endpoint)
{
    shared_scope<table_lock> hold(table_lock_);
    if (!table_ || !table_[snapshot_entry] || !table_[snapshot_entry]->fed_by(endpoint))
        return;
    auto* snapshots = static_cast<adc_snapshots*>(table_[snapshot_entry]);
    if (!snapshots->resuming())
        return;
    if (first)
        snapshots->resumed(first, skipped);
    else
        snapshots->skipped_after_break(skipped);
}

vorlik_demux::decision vorlik_demux::confirm(const uint8_t* h, size_t packet, size_t left, bool ended,
                                             uint8_t endpoint)
{
    // A control packet's pairs check themselves.
    if (h[2] == 0 && control_pairs_valid(h + 4, packet - 4))
        return decision::deliver;
    // A length damaged upwards over whole packets: the headers behind it only seem to confirm
    // it, and so does the end of a short read.
    if (swallows_packets(h, packet, endpoint))
        return follows_on(h, packet, left, ended);
    // The last packet of the snapshot in progress goes out with its read.
    if (left == packet && completes_snapshot(h))
        return decision::deliver;
    return follow_chain(h, packet, left, ended);
}

// Walks the headers behind the packet at `h` until they confirm or refuse its length. Packets
// that prove nothing (a stream stopped with packets in flight, an old tag, a counter past a gap,
// a snapshot joined in its middle) are still well-formed headers at the right places, so they
// count as evidence instead of costing the packet in front of them. When the data ends first,
// the packet waits for more; or, when nothing follows for now, goes out: its chain held to the
// end.
vorlik_demux::decision vorlik_demux::follow_chain(const uint8_t* h, size_t packet, size_t left, bool ended)
{
    const uint8_t* chain[max_chain] = {h};
    size_t links = 1, at = packet;
    for (;;) {
        if (at >= left)
            return ended ? decision::deliver : decision::hold;
        switch (judge(h + at, left - at, chain, links)) {
        case verdict::holds: return decision::deliver;
        case verdict::refused: return decision::skip;
        case verdict::undecided: return ended ? decision::deliver : decision::hold;
        case verdict::possible: break;
        }
        if (links == max_chain)
            return decision::deliver;
        chain[links++] = h + at;
        at += 4 + 8 * size_t(h[at]);
    }
}

void vorlik_demux::parse_before_gap(const uint8_t* data, size_t length, uint8_t endpoint)
{
    const size_t used = parse(data, length, true, endpoint);
    // Parsing to the end stops only at a header whose packet runs past the data: the rest of
    // that packet was in the read that failed.
    const uint8_t* cut = length - used >= 4 && is_header(data + used) ? data + used : nullptr;
    // Every stream of this endpoint breaks off here, whether or not a packet of it was cut.
    shared_scope<table_lock> hold(table_lock_);
    if (!table_)
        return;
    for (uint32_t number = 1; number < table_entries; ++number) {
        stream* s = table_[number];
        if (s && s->fed_by(endpoint))
            s->break_off(cut && cut[2] == number ? cut : nullptr, cut ? length - used : 0);
    }
}

vorlik_demux::verdict vorlik_demux::judge(const uint8_t* h, size_t available, const uint8_t* const* before,
                                          size_t count)
{
    if (available >= 4 && !is_header(h))
        return verdict::refused;
    if (available < 12)
        return verdict::undecided;  // the first payload word decides for every kind
    const uint8_t number = h[2];
    if (number == 0) {
        // The pairs of a register reply or notification that are in the data so far. A pair of
        // another kind ends a register packet's processing, not the packet.
        const size_t pairs = std::min(available - 4, 8 * size_t(h[0]));
        return control_pairs_valid(h + 4, pairs) ? verdict::holds : verdict::possible;
    }
    if (number != snapshot_entry && (number < first_ddc_entry || number >= table_entries))
        return verdict::possible;  // a packet of no stream of ours is still a packet
    shared_scope<table_lock> hold(table_lock_);
    if (!table_ || !table_[number])
        return verdict::possible;  // a stream that ended or is not read
    return table_[number]->judge(h, before, count);
}

bool vorlik_demux::completes_snapshot(const uint8_t* h)
{
    if (h[2] != snapshot_entry)
        return false;
    shared_scope<table_lock> hold(table_lock_);
    return table_ && table_[snapshot_entry] &&
           static_cast<const adc_snapshots*>(table_[snapshot_entry])->completes(h);
}

void vorlik_demux::dispatch(const uint8_t* packet, uint32_t payload_length, uint8_t endpoint)
{
    const uint8_t number = packet[2];
    if (number == 0) {
        dispatch_control(packet + 4, payload_length);
        return;
    }
    // Register packets between two snapshot packets do not part them.
    const uint8_t last = last_number_[endpoint];
    last_number_[endpoint] = number;
    shared_scope<table_lock> hold(table_lock_);
    if (table_ && number < table_entries && table_[number]) {
        if (number == snapshot_entry)
            static_cast<adc_snapshots*>(table_[number])->after_own_ = last == snapshot_entry;
        table_[number]->feeder_.store(endpoint, std::memory_order_relaxed);
        table_[number]->write(packet[1], packet + 4, payload_length);
    }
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

uint32_t vorlik_demux::stream::next_block_size()
{
    if (has_current_)
        return current_.size;
    std::lock_guard<std::mutex> hold(queue_lock_);
    return fifo_.empty() ? 0 : fifo_.front().size;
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
    counting_.store(true, std::memory_order_relaxed);
    const uint32_t counter = load_u32(payload);
    const uint32_t samples = (length - 4) / width_;
    // Only a counter ahead of the expected one means samples were lost; one behind it is a
    // repeated or damaged counter, not 4 GiB of loss.
    const int32_t ahead = int32_t(counter - expected_.load(std::memory_order_relaxed));
    if (ahead > 0)
        owner_.lost(uint64_t(ahead) * width_);
    expected_.store(counter + samples, std::memory_order_relaxed);
    // Only whole samples go into the block: a partial one would shift every later sample.
    const uint32_t whole = samples * width_;
    if (whole < length - 4)
        owner_.lost(length - 4 - whole);
    append(payload + 4, whole);
}

// As the next packet of this stream a header must carry its tag and the counter that follows
// the samples before it; sample data hardly ever does. A counter ahead may follow lost data,
// one behind an earlier damaged counter; but one behind the end of a packet of this stream in
// front of it shows that packet's length to be too long.
vorlik_demux::verdict vorlik_demux::stream_ddc::judge(const uint8_t* h, const uint8_t* const* before, size_t count) const
{
    if (h[1] != tag_)
        return verdict::possible;  // an earlier run's packet
    uint32_t expected = expected_.load(std::memory_order_relaxed);
    bool in_front = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* b = before[i];
        if (b[2] == h[2] && b[1] == tag_) {
            expected = load_u32(b + 4) + (8 * uint32_t(b[0]) - 4) / width_;
            in_front = true;
        }
    }
    const uint32_t ahead = load_u32(h + 4) - expected;
    if (ahead == 0)
        return verdict::holds;
    return ahead < 0x80000000u || !in_front ? verdict::possible : verdict::refused;
}

// A header inside a packet is this stream's next packet beyond doubt when the stream counts
// on this endpoint and the header carries its tag and exactly the counter it expects.
bool vorlik_demux::stream_ddc::continues_exactly(const uint8_t* h, const uint8_t* const* before, size_t count,
                                                 uint8_t endpoint) const
{
    return fed_by(endpoint) && counting_.load(std::memory_order_relaxed) &&
           judge(h, before, count) == verdict::holds;
}

void vorlik_demux::adc_snapshots::write(uint8_t tag, const uint8_t* payload, uint32_t length)
{
    if (tag != tag_ || length < 4)
        return;
    back_to_back_ = after_own_ || last_after_own_;  // the first of a run follows other data
    last_after_own_ = after_own_;
    if (payload[0] & 1) {
        after_gap_ = false;
        owed_ = 0;
        if (filling())
            owner_.lost(to_fill_);  // the snapshot before was cut short; its block starts over
        else if (!has_current_ && !take_block()) {
            remaining_.store(0, std::memory_order_relaxed);
            in_step_ = false;  // this snapshot is not delivered: its continuations prove nothing
            return;
        }
        value_ = uint16_t(payload[2] | payload[3] << 8);
        filled_ = 0;
        to_fill_ = current_.size;
        in_step_ = true;
        // The packing: full packets of this one's bytes, the last one padded.
        full_ = length - 4;
        const uint32_t last = to_fill_ > full_ ? (to_fill_ - 1) % full_ + 1 : to_fill_;
        pad_ = (last + 4 + 7) / 8 * 8 - 4 - last;
    } else if (!filling()) {
        // The start of this snapshot was missed, or the snapshot was cut off. Behind a gap, more
        // of it than the snapshot cut off there could still bring shows that a start went with
        // the gap. Its last packet may carry padding beyond what it owed.
        if (after_gap_) {
            const uint32_t bytes = length - 4;
            const bool last = bytes > owed_ && owed_ > 0 && bytes - owed_ <= pad_ &&
                              (owed_ + 4 + 7) / 8 * 8 - 4 == bytes;
            if (bytes <= owed_ || last) {
                owed_ -= std::min(owed_, bytes);
            } else {
                after_gap_ = false;
                in_step_ = false;  // in the middle of a snapshot that is lost
                owed_ = 0;
                const uint32_t size = has_current_ ? current_.size : next_block_size();
                if (size > 0)
                    owner_.lost(size);
            }
        }
        return;
    }
    const uint32_t bytes = length - 4;
    if (bytes < to_fill_) {
        std::memcpy(current_.data + filled_, payload + 4, bytes);
        filled_ += bytes;
        to_fill_ -= bytes;
        remaining_.store(to_fill_, std::memory_order_relaxed);
        return;
    }
    std::memcpy(current_.data + filled_, payload + 4, to_fill_);
    filled_ += to_fill_;
    to_fill_ = 0;
    remaining_.store(0, std::memory_order_relaxed);
    finish_block(value_);
}

// The next packet of the snapshot stream carries its tag and either begins a snapshot or goes
// on with the one in progress.
vorlik_demux::verdict vorlik_demux::adc_snapshots::judge(const uint8_t* h, const uint8_t* const* before,
                                                         size_t count) const
{
    if (h[1] != tag_)
        return verdict::possible;
    if (h[4] & 1)
        return verdict::holds;
    uint32_t remaining = remaining_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* b = before[i];
        if (b[2] != h[2] || b[1] != tag_)
            continue;
        const uint32_t bytes = 8 * uint32_t(b[0]) - 4;
        if (b[4] & 1)
            remaining = UINT32_MAX;  // a snapshot begins; its size is the block's, not known here
        else
            remaining = remaining > bytes ? remaining - bytes : 0;
    }
    return remaining > 0 ? verdict::holds : verdict::possible;
}

void vorlik_demux::adc_snapshots::stop_filling()
{
    filled_ = 0;
    to_fill_ = 0;
    remaining_.store(0, std::memory_order_relaxed);
}

// The stream breaks off: the snapshot in progress is cut short here (what follows the break is
// never joined to it), and one whose start packet `h` was cut off is lost whole. Their
// continuations are ignored when they come; the bytes they may still bring are owed: all the
// snapshot still missed but what the break took, the held part of the packet it cut here and
// (once known) the skipped rest of the packet it cut at its end. A single break takes less
// than a snapshot, so more continuation than that shows the start of a further snapshot to have
// gone with it. A stream that does not know where its snapshots begin counts nothing.
void vorlik_demux::adc_snapshots::break_off(const uint8_t* h, size_t available)
{
    if (h && (h[1] != tag_ || available <= 4))
        h = nullptr;  // another run's packet, or one whose kind is not known
    // Snapshot bytes of the cut packet that were held here.
    const uint32_t bytes = h ? 8 * uint32_t(h[0]) - 4 : 0;
    const uint32_t held = h && available > 8 ? std::min(uint32_t(available - 8), bytes) : 0;
    if (filling()) {
        owner_.lost(to_fill_);
        owed_ = to_fill_;
        stop_filling();
        if (h && !(h[4] & 1))
            owed_ -= std::min(owed_, held);
    } else if (!after_gap_) {
        owed_ = 0;  // a further break before the owed bytes came keeps what was owed
    }
    if (h && (h[4] & 1) && in_step_) {
        const uint32_t size = has_current_ ? current_.size : next_block_size();
        if (size > 0)
            owner_.lost(size);
        owed_ = size - std::min(size, held);
    }
    after_gap_ = in_step_;
    resume_pending_ = in_step_;
    resume_skipped_ = 0;
}

// The packet the break cut at its end is taken for this stream's when its packets came back to
// back before the break and the first packet behind it goes on with a snapshot: the rest of it,
// skipped, will not come either.
void vorlik_demux::adc_snapshots::resumed(const uint8_t* h, size_t skipped)
{
    resume_pending_ = false;
    skipped += resume_skipped_;
    resume_skipped_ = 0;
    if (!after_gap_ || !back_to_back_ || h[2] != snapshot_entry || h[1] != tag_ || (h[4] & 1))
        return;
    owed_ -= uint32_t(std::min<size_t>({owed_, skipped, full_}));
}

bool vorlik_demux::adc_snapshots::completes(const uint8_t* h) const
{
    const uint32_t remaining = remaining_.load(std::memory_order_relaxed);
    return h[1] == tag_ && !(h[4] & 1) && remaining > 0 && 8 * uint32_t(h[0]) - 4 >= remaining;
}
