// The stream demultiplexer of a USB receiver. Each bulk IN endpoint carries one byte stream of
// packets: a 4-byte header {length in 8-byte units, tag, stream, 0x5A} and its payload. Stream 0
// carries control pairs (register replies and notifications), 15 the ADC snapshots and 16..21 the
// first-stage DDC samples. parse() cuts packets, finds the boundaries again after damage and
// copies each payload once, straight into a block the consumer queued in advance.
//
// Free of Win32 so that it also builds natively under the sanitizers: blocks are opaque to it
// (it fills the bytes it is handed and gives the block back through the callback), and it waits
// with the standard library's primitives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

struct sample_block;

// Implemented by the owner. Called without any lock of the demultiplexer held, except that
// data-loss reports and block hand-backs of a stream happen under the table lock held shared.
class vorlik_demux_callback {
public:
    virtual void on_notify(uint16_t reg, uint32_t value) = 0;
    virtual void on_unmatched_reply(uint16_t reg, uint32_t value) = 0;
    virtual void on_data_lost(uint64_t bytes) = 0;
    // A queued block comes back: `filled`, or after a flush with incomplete contents that the
    // consumer must not use. `snapshot_value` is the u16 of the snapshot's start packet for a
    // filled snapshot block, -1 otherwise.
    virtual void on_block_done(sample_block* block, bool filled, int32_t snapshot_value) = 0;

protected:
    ~vorlik_demux_callback() = default;
};

// A thread waiting for the reply to a register read; lives on the waiting thread's stack.
struct register_waiter {
    uint16_t reg = 4;
    uint32_t value = 0;
    register_waiter* next = nullptr;
    register_waiter* prev = nullptr;
    bool linked = false;
    bool answered = false;
};

class vorlik_demux {
public:
    static constexpr uint32_t error_outofmemory = 14;
    static constexpr uint32_t error_gen_failure = 31;
    static constexpr uint32_t error_internal = 1359;

    static constexpr uint8_t sync_byte = 0x5A;
    static constexpr uint32_t snapshot_entry = 15;
    static constexpr uint32_t first_ddc_entry = 16;
    static constexpr uint32_t table_entries = 22;
    static constexpr uint32_t ddc_streams = 6;
    static constexpr uint32_t max_packet = 4 + 8 * 255;
    // A packet is confirmed by the headers behind it, at the places the lengths give. Each
    // well-formed header, whatever its stream number (a packet of a stream we do not read is
    // still a packet), is evidence that grows with the chain, as the single sync byte was: two
    // such headers in a row confirm the packet in front, and one that holds up as its stream's
    // next packet (a register reply's pairs, the counter a DDC stream expects, a snapshot that
    // begins or goes on) confirms it alone. A header that cannot be one (no sync byte, a length
    // of 0, a DDC counter behind the packet in front) refuses the length. So a packet waits for
    // at most two packets behind it. Headers inside a packet never count against it, except a
    // DDC header of a stream of its endpoint with exactly the counter that stream expects, in a
    // chain ending where the packet ends: then its length was damaged over the packets behind.
    static constexpr uint32_t max_chain = 2;
    // The unconsumed tail: a packet and the packet behind it waiting for their confirmation,
    // and the start of the header that decides (12 bytes show any header's first word).
    static constexpr uint32_t max_tail = max_chain * max_packet + 11;
    // How long a packet may wait for the consumer to queue a block before it is dropped.
    static constexpr uint32_t default_block_wait_ms = 5;

    vorlik_demux() = default;
    vorlik_demux(const vorlik_demux&) = delete;
    vorlik_demux& operator=(const vorlik_demux&) = delete;
    virtual ~vorlik_demux();

    void set_callback(vorlik_demux_callback* callback) { callback_ = callback; }
    // The fuzz harness and benchmark shorten the pause; set before streams exist.
    void set_block_wait(uint32_t ms) { block_wait_ms_ = ms; }

    uint32_t init();
    void close();

    uint32_t add_ddc_stream(uint32_t index, uint32_t sample_width, uint8_t tag);
    void remove_ddc_stream(uint32_t index);
    // Queues a block of `size` bytes at `data`; the owner resets its completion signal first.
    uint32_t queue_ddc_block(uint32_t index, sample_block* block, void* data, uint32_t size);
    void flush_ddc_stream(uint32_t index);

    uint32_t add_snapshot_stream(uint8_t tag);
    void remove_snapshot_stream();
    uint32_t queue_snapshot_block(sample_block* block, void* data, uint32_t size);
    void flush_snapshot_stream();

    // Returns the bytes consumed from the front; the caller presents the rest again in front
    // of its next data (at most max_tail bytes). A packet is delivered when the headers behind
    // it confirm its length; a register reply's pairs and a snapshot's last packet confirm
    // themselves. `ended`: nothing follows the data for now (the read came back short), so the
    // packets whose chain of headers holds to the end of the data go out as well. Bytes skipped
    // to find the boundaries again are not reported: the lost samples they held are, once, by the
    // stream's counter gap or the snapshot cut short.
    // `endpoint` names the endpoint the data came through (any number below 255, the same for
    // all its calls): a gap in it breaks off only the streams it carries.
    size_t parse(const uint8_t* data, size_t length, bool ended = false, uint8_t endpoint = 0);
    // The stream breaks off behind `data` (a read failed: what it carried is gone); called for
    // every failed read, with or without a held tail. Everything is taken: the packets that
    // hold together go out, and a packet cut off at the end is counted lost (by its stream's
    // next counter, or as the snapshot it belonged to). A snapshot in progress is cut short.
    void parse_before_gap(const uint8_t* data, size_t length, uint8_t endpoint = 0);

    void add_register_waiter(register_waiter* waiter);
    void remove_register_waiter(register_waiter* waiter);
    // True once a reply reached the waiter (it is then out of the list); false after `ms`.
    bool wait_register_reply(register_waiter* waiter, uint32_t ms);

    uint32_t table_size() const { return table_ ? table_entries : 0; }
    // Stream bytes dropped because their stream had no block queued (not reported as lost).
    uint64_t discarded_bytes() const { return discarded_.load(std::memory_order_relaxed); }

private:
    struct pending {
        sample_block* block;
        uint8_t* data;
        uint32_t size;
    };

    // How a header behind a packet stands, given the packets in front of it that would be
    // delivered first: it holds up as its stream's next packet; it may be real but proves
    // nothing (a stream that is gone, an old tag, a counter past lost data); it cannot be a
    // header; or too little of it is in the data yet.
    enum class verdict { holds, possible, refused, undecided };

    class stream {
    public:
        explicit stream(vorlik_demux& owner) : owner_(owner) {}
        virtual ~stream() = default;
        virtual void write(uint8_t tag, const uint8_t* payload, uint32_t length) = 0;
        // `h` names this stream; at least 12 bytes of it are in the data.
        virtual verdict judge(const uint8_t* h, const uint8_t* const* before, size_t count) const = 0;
        // The endpoint's stream breaks off; `h`, when not null, is this stream's packet that the
        // break cut off (`available` bytes of it).
        virtual void break_off(const uint8_t* /*h*/, size_t /*available*/) {}
        // True when the header at `h`, found inside a packet that came through `endpoint`, is this
        // stream's next packet beyond doubt: sample data cannot give it at any practical rate.
        virtual bool continues_exactly(const uint8_t* /*h*/, const uint8_t* const* /*before*/, size_t /*count*/,
                                       uint8_t /*endpoint*/) const
        {
            return false;
        }
        bool fed_by(uint8_t endpoint) const { return feeder_.load(std::memory_order_relaxed) == endpoint; }
        uint32_t queue(sample_block* block, void* data, uint32_t size);
        void flush();

    protected:
        bool take_block();  // waits one pause for a block when none is queued
        uint32_t next_block_size();  // of the current block, or the one queued next; 0: none
        void finish_block(int32_t snapshot_value);
        void append(const uint8_t* bytes, uint32_t length);

        vorlik_demux& owner_;
        pending current_ = {};
        bool has_current_ = false;
        uint32_t filled_ = 0;
        uint32_t to_fill_ = 0;
        std::mutex queue_lock_;
        std::condition_variable queued_;
        std::deque<pending> fifo_;
        // Set when a pause ended without a block; until the consumer queues one, packets of
        // this stream are dropped without pausing again, so the endpoint keeps flowing.
        bool starved_ = false;
        // The endpoint its last packet came through; none before the first.
        std::atomic<uint8_t> feeder_{0xFF};
        friend class vorlik_demux;
    };

    class stream_ddc : public stream {
    public:
        stream_ddc(vorlik_demux& owner, uint32_t width, uint8_t tag) : stream(owner), width_(width), tag_(tag) {}
        void write(uint8_t tag, const uint8_t* payload, uint32_t length) override;
        verdict judge(const uint8_t* h, const uint8_t* const* before, size_t count) const override;
        bool continues_exactly(const uint8_t* h, const uint8_t* const* before, size_t count,
                               uint8_t endpoint) const override;

    private:
        const uint32_t width_;
        const uint8_t tag_;
        // Written by the reader of the stream's endpoint, looked at by both when they judge.
        std::atomic<uint32_t> expected_{0};
        // Set by the first packet with the stream's tag: from then on the expected counter is
        // the receiver's own.
        std::atomic<bool> counting_{false};
    };

    class adc_snapshots : public stream {
    public:
        adc_snapshots(vorlik_demux& owner, uint8_t tag) : stream(owner), tag_(tag) {}
        void write(uint8_t tag, const uint8_t* payload, uint32_t length) override;
        verdict judge(const uint8_t* h, const uint8_t* const* before, size_t count) const override;
        void break_off(const uint8_t* h, size_t available) override;
        // True when the packet at `h` is this stream's and completes the snapshot in progress.
        bool completes(const uint8_t* h) const;
        // The first packet after a break: `skipped` bytes in front of it were the rest of the
        // packet the break cut at its end.
        void resumed(const uint8_t* h, size_t skipped);
        bool resuming() const { return resume_pending_; }
        void skipped_after_break(size_t bytes) { resume_skipped_ += bytes; }

    private:
        // A snapshot is in progress while the current block still has bytes to fill; a block
        // with none waits for the next start.
        bool filling() const { return has_current_ && to_fill_ > 0; }
        void stop_filling();

        const uint8_t tag_;
        uint16_t value_ = 0;
        // Bytes the snapshot in progress still misses (0: none in progress); a mirror of the
        // block's count that the other endpoint's reader may look at.
        std::atomic<uint32_t> remaining_{0};
        // Set by a break in the stream until the next start: continuation bytes still `owed_`
        // by the snapshot cut off there; more than that means a start was lost in the break.
        bool after_gap_ = false;
        uint32_t owed_ = 0;
        // The stream knows where its snapshots begin: a start was taken into a block, and every
        // packet since then belonged to it or began the next. A stream joined in a snapshot's
        // middle, or whose start found no block, does not; then nothing after a break is
        // counted, as the continuations before a start are not.
        bool in_step_ = false;
        // The receiver's packing, from the last start taken: every packet of a snapshot carries
        // `full_` bytes except the last, which carries the rest padded to whole 8-byte units.
        uint32_t full_ = 0;
        uint32_t pad_ = 0;
        // After a break, until the first packet of the endpoint: the bytes skipped in front of it.
        bool resume_pending_ = false;
        size_t resume_skipped_ = 0;
        // Whether the packet being written follows one of this stream on its endpoint with no
        // other data packet between, and whether one of the last two written did: snapshots that
        // come back to back (the receiver's low-rate endpoint) show the packet a break cut at its
        // end to be one of theirs.
        bool after_own_ = false;
        bool back_to_back_ = false;
        bool last_after_own_ = false;
        friend class vorlik_demux;
    };

    // Reader/writer lock over the table in which writers are preferred: readers (one per data
    // packet) never keep an add, remove or flush waiting for long.
    class table_lock {
    public:
        void lock_shared();
        void unlock_shared();
        void lock();
        void unlock();

    private:
        std::mutex mutex_;
        std::condition_variable readers_go_, writer_go_;
        int32_t readers_ = 0;
        int32_t writers_waiting_ = 0;
        bool writer_ = false;
    };

    enum class decision { deliver, hold, skip };
    decision confirm(const uint8_t* h, size_t packet, size_t left, bool ended, uint8_t endpoint);
    decision follow_chain(const uint8_t* h, size_t packet, size_t left, bool ended);
    bool swallows_packets(const uint8_t* h, size_t packet, uint8_t endpoint);
    bool swallowed_from(const uint8_t* h, size_t q, size_t packet, uint8_t endpoint);
    bool continues_exactly(const uint8_t* h, const uint8_t* const* before, size_t count, uint8_t endpoint);
    void resuming_after_break(const uint8_t* first, size_t skipped, uint8_t endpoint);
    decision follows_on(const uint8_t* h, size_t packet, size_t left, bool ended);
    verdict judge(const uint8_t* h, size_t available, const uint8_t* const* before, size_t count);
    bool completes_snapshot(const uint8_t* h);
    void dispatch(const uint8_t* packet, uint32_t payload_length, uint8_t endpoint);
    void dispatch_control(const uint8_t* payload, uint32_t payload_length);
    void lost(uint64_t bytes)
    {
        if (callback_)
            callback_->on_data_lost(bytes);
    }
    void hand_back(sample_block* block, bool filled, int32_t snapshot_value)
    {
        if (callback_)
            callback_->on_block_done(block, filled, snapshot_value);
    }
    stream* take_out(uint32_t entry);
    void flush_entry(uint32_t entry);
    uint32_t queue_entry(uint32_t entry, sample_block* block, void* data, uint32_t size);
    void delete_streams();

    table_lock table_lock_;
    vorlik_demux_callback* callback_ = nullptr;
    stream** table_ = nullptr;
    uint32_t ddc_count_ = 0;
    uint32_t block_wait_ms_ = default_block_wait_ms;
    std::atomic<uint64_t> discarded_{0};
    // Per endpoint, the stream number of the data packet dispatched last (each written by its
    // endpoint's reader only).
    uint8_t last_number_[256] = {};

    std::mutex waiter_lock_;
    std::condition_variable reply_;
    register_waiter* first_waiter_ = nullptr;
    register_waiter* last_waiter_ = nullptr;
};
