// Helpers shared by the second-stage chain tests.
#pragma once

#include <mm_malloc.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

// A 32-byte aligned, zero-filled array (the kernels' buffer contract).
template <typename T>
struct aligned_array {
    explicit aligned_array(size_t n)
        : size(n), data(static_cast<T*>(_mm_malloc(sizeof(T) * (n ? n : 1), 32)))
    {
        for (size_t i = 0; i < n; ++i)
            data[i] = T{};
    }
    ~aligned_array() { _mm_free(data); }
    aligned_array(const aligned_array&) = delete;
    aligned_array& operator=(const aligned_array&) = delete;
    T& operator[](size_t i) { return data[i]; }
    const T& operator[](size_t i) const { return data[i]; }
    size_t size;
    T* data;
};

// Deterministic pseudo-random numbers in [-1, 1) for test inputs.
struct test_random {
    uint32_t s;
    explicit test_random(uint32_t seed) : s(seed ? seed : 1) {}
    float next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<float>(static_cast<int32_t>(s)) * (1.0f / 2147483648.0f);
    }
};
