// Test doubles at the DDC seams: a second-stage consumer that records what it is given, and a
// receiver object that needs no interface call to be powered.
#pragma once

#include "device/vorlik_device_demo.h"
#include "device/vorlik_device_interface.h"
#include "dsp/vorlik_ddc1.h"
#include "dsp/vorlik_ddc2.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Shared, thread-safe record of what happened, in order.
class event_log {
public:
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back(what);
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.clear();
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// A second-stage DDC that keeps a reference to the last `keep` blocks it was given (as the
// real one queues them) and releases them when stopped; none of the real chain runs.
class fake_ddc2 : public vorlik_ddc2 {
public:
    fake_ddc2(vorlik_ddc1* source, uint32_t index, event_log* log = nullptr, size_t keep = 2)
        : vorlik_ddc2(source, index), log_(log), keep_(keep)
    {
    }
    ~fake_ddc2() override
    {
        stop();
        if (log_)
            log_->add("delete ddc2 " + std::to_string(index));
    }

    void receive_block(sample_block* block) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        received.push_back(block);
        // Stopped, it drops what still arrives, as the real consumer does: a reference taken
        // now would never be given back.
        if (keep_ == 0 || stopped_)
            return;
        sample_block_add_ref(block);
        held_.push_back(block);
        if (held_.size() > keep_) {
            sample_block_release(held_.front());
            held_.pop_front();
        }
    }
    void release_held()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (sample_block* block : held_)
            sample_block_release(block);
        held_.clear();
    }
    void stop() override
    {
        if (running && log_)
            log_->add("stop ddc2 " + std::to_string(index));
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopped_ = true;
        }
        release_held();
        vorlik_ddc::stop();
    }
    // The seam only: no source check, no chain buffers.
    uint32_t start(uint32_t n) override
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopped_ = false;
        }
        return vorlik_ddc::start(n);
    }
    uint32_t alloc_blocks() override { return vorlik_ddc::alloc_blocks(); }
    void free_blocks() override { vorlik_ddc::free_blocks(); }
    void on_retune() override { ++retunes; }
    void apply_bandwidth() override { ++bandwidth_applied; }
    void apply_audio_rate() override { ++audio_rate_applied; }
    void run() override
    {
        owner->signal_started();
        WaitForSingleObject(stop_event, INFINITE);
    }
    uint64_t block_count() override { return 8; }
    void push_block(sample_block*, uint32_t) override {}

    std::vector<sample_block*> received_copy()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return received;
    }

    std::atomic<int> retunes{0};
    int bandwidth_applied = 0;
    int audio_rate_applied = 0;

private:
    event_log* log_;
    size_t keep_;
    bool stopped_ = false;
    std::mutex mutex_;
    std::vector<sample_block*> received;
    std::deque<sample_block*> held_;
};

// A bare interface for tests that build receiver objects themselves.
class test_interface_holder {
public:
    test_interface_holder() : iface(new vorlik_device_interface()) {}
    ~test_interface_holder() { iface->Release(); }
    vorlik_device_interface* iface;
};
