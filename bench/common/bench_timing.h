// Timing helper shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bench {

using bench_clock = std::chrono::steady_clock;

// Runs `body` (which processes `samples_per_call` samples) repeatedly for about `ms_per_row`
// milliseconds, split into five rounds, and returns the best round's nanoseconds per sample:
// the best round is the one least disturbed by other work on the machine.
template <class Body>
double best_ns_per_sample(uint64_t samples_per_call, double ms_per_row, Body body)
{
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        uint64_t calls = 0;
        const auto start = bench_clock::now();
        const auto stop = start + std::chrono::duration<double, std::milli>(ms_per_row / 5);
        auto now = start;
        do {
            body();
            ++calls;
            now = bench_clock::now();
        } while (now < stop);
        const double ns = std::chrono::duration<double, std::nano>(now - start).count();
        best = std::min(best, ns / double(calls * samples_per_call));
    }
    return best;
}

}  // namespace bench
