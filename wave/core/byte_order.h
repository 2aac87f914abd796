// Little-endian field access for the packed file records. No Win32 here.
#pragma once

#include <cstdint>
#include <cstring>

namespace olkwave {

// Bytes are taken low first, so bytes 0x34, 0x12 load as 0x1234; the wider loads and stores are
// built from the 16-bit ones and touch exactly 2, 4 or 8 bytes at p.
inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) { return uint32_t(Load16(p)) | (uint32_t(Load16(p + 2)) << 16); }
inline uint64_t Load64(const uint8_t* p) { return uint64_t(Load32(p)) | (uint64_t(Load32(p + 4)) << 32); }
// Only the low 16 bits of v are written; any higher bits are dropped.
inline void Store16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void Store32(uint8_t* p, uint32_t v) { Store16(p, v); Store16(p + 2, v >> 16); }
inline void Store64(uint8_t* p, uint64_t v) { Store32(p, uint32_t(v)); Store32(p + 4, uint32_t(v >> 32)); }

}  // namespace olkwave
