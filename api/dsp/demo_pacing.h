// Pacing of the simulated first-stage stream: how many samples are owed at a given counter
// reading, without overflow however long the stream runs.
//
// The start count is rebased by whole seconds of counter ticks as time passes, which keeps
// rate x ticks below 2 x rate x frequency (far from 2^63) while the arithmetic stays exact:
// rate x (k x F + t) / F = k x rate + rate x t / F.
#pragma once

#include <cstdint>

class demo_pacing {
public:
    // rate: samples per second; frequency: counter ticks per second; start: counter at start.
    // The first block of n samples is due at once.
    demo_pacing(int64_t rate, int64_t frequency, int64_t start, int64_t block)
        : rate_(rate), frequency_(frequency), base_(start), produced_(-block)
    {
    }

    // Samples owed at counter reading `now` (may be negative when ahead).
    int64_t due(int64_t now)
    {
        int64_t ticks = now - base_;
        if (ticks >= frequency_) {
            int64_t seconds = ticks / frequency_;
            base_ += seconds * frequency_;
            produced_ -= seconds * rate_;
            ticks -= seconds * frequency_;
        }
        return rate_ * ticks / frequency_ - produced_;
    }

    // Records one delivered block of n samples and returns what is still owed. A second or
    // more still owed (the worker was held up) is dropped rather than delivered in a burst.
    int64_t delivered(int64_t n, int64_t due)
    {
        produced_ += n;
        due -= n;
        if (due >= rate_) {
            produced_ += due;
            due = 0;
        }
        return due;
    }

    // Whole milliseconds until `n` samples are owed when `due` are owed now (at least 1), so
    // the worker can sleep until its next block instead of polling.
    int64_t wait_ms(int64_t due, int64_t n) const
    {
        if (due >= n)
            return 1;
        return ((n - due) * 1000 + rate_ - 1) / rate_ + 1;  // one more to land past the edge
    }

private:
    int64_t rate_;
    int64_t frequency_;
    int64_t base_;
    int64_t produced_;
};
