// Test-only: run code under a chosen cpu_features byte, so that one machine exercises every
// instruction-set variant it can execute.
#pragma once

#include "core/cpu_features.h"

#include <algorithm>
#include <vector>

class scoped_cpu_features {
public:
    explicit scoped_cpu_features(uint8_t features) : saved_(cpu_features)
    {
        cpu_features = features;
    }
    ~scoped_cpu_features() { cpu_features = saved_; }
    scoped_cpu_features(const scoped_cpu_features&) = delete;
    scoped_cpu_features& operator=(const scoped_cpu_features&) = delete;

private:
    uint8_t saved_;
};

// Feature bytes from none up to everything this machine has, one per selection column
// (SSE, SSE2, SSE3, SSSE3, AVX, AVX+FMA3, AVX2, AVX2+FMA3), each limited to the host's
// features so that every variant chosen can run here.
inline std::vector<uint8_t> host_feature_levels()
{
    const uint8_t host = query_cpu_features();
    const uint8_t sse = cpu_mmx | cpu_sse;
    const uint8_t ladder[] = {
        0,
        sse,
        uint8_t(sse | cpu_sse2),
        uint8_t(sse | cpu_sse2 | cpu_sse3),
        uint8_t(sse | cpu_sse2 | cpu_sse3 | cpu_ssse3),
        uint8_t(sse | cpu_sse2 | cpu_sse3 | cpu_ssse3 | cpu_avx),
        uint8_t(sse | cpu_sse2 | cpu_sse3 | cpu_ssse3 | cpu_avx | cpu_fma3),
        uint8_t(sse | cpu_sse2 | cpu_sse3 | cpu_ssse3 | cpu_avx | cpu_avx2),
        uint8_t(sse | cpu_sse2 | cpu_sse3 | cpu_ssse3 | cpu_avx | cpu_avx2 | cpu_fma3),
    };
    std::vector<uint8_t> levels;
    for (const uint8_t f : ladder)
        if ((f & host) == f && std::find(levels.begin(), levels.end(), f) == levels.end())
            levels.push_back(f);
    return levels;
}
