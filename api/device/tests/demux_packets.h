// Builders of the receiver's stream packets, for the demultiplexer's tests, fuzz harness and
// benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace demux_packets {

// Header {length units, tag, stream, 0x5A}, then the payload padded with zeros to the units
// (a longer payload is cut to them).
inline std::vector<uint8_t> packet(uint8_t units, uint8_t tag, uint8_t stream, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> p(4 + 8 * size_t(units), 0);
    p[0] = units;
    p[1] = tag;
    p[2] = stream;
    p[3] = 0x5A;
    const size_t n = payload.size() < p.size() - 4 ? payload.size() : p.size() - 4;
    std::copy(payload.begin(), payload.begin() + long(n), p.begin() + 4);
    return p;
}

// A DDC packet of n samples; 4 + n x width must be a multiple of 8.
inline std::vector<uint8_t> ddc_packet(uint32_t ddc, uint8_t tag, uint32_t counter, const uint8_t* samples, uint32_t n,
                                       uint32_t width)
{
    std::vector<uint8_t> payload(4 + size_t(n) * width);
    std::memcpy(payload.data(), &counter, 4);
    std::memcpy(payload.data() + 4, samples, size_t(n) * width);
    return packet(uint8_t(payload.size() / 8), tag, uint8_t(16 + ddc), payload);
}

// A snapshot packet with n data bytes; 4 + n must be a multiple of 8.
inline std::vector<uint8_t> snapshot_packet(uint8_t tag, bool begins, uint16_t value, const uint8_t* data, uint32_t n)
{
    std::vector<uint8_t> payload = {uint8_t(begins ? 1 : 0), 0, uint8_t(value), uint8_t(value >> 8)};
    payload.insert(payload.end(), data, data + n);
    return packet(uint8_t(payload.size() / 8), tag, 15, payload);
}

inline std::vector<uint8_t> control_packet(std::initializer_list<std::pair<uint32_t, uint32_t>> pairs)
{
    std::vector<uint8_t> payload;
    for (const auto& pr : pairs) {
        uint8_t w[8];
        std::memcpy(w, &pr.first, 4);
        std::memcpy(w + 4, &pr.second, 4);
        payload.insert(payload.end(), w, w + 8);
    }
    return packet(uint8_t(pairs.size()), 0, 0, payload);
}

}  // namespace demux_packets
