// Process-wide CPU-feature byte: the basis of every instruction-set choice of the library.
#pragma once

#include <cstdint>

constexpr uint8_t cpu_mmx = 0x01;
constexpr uint8_t cpu_sse = 0x02;
constexpr uint8_t cpu_sse2 = 0x04;
constexpr uint8_t cpu_sse3 = 0x08;
constexpr uint8_t cpu_ssse3 = 0x10;
constexpr uint8_t cpu_avx = 0x20;   // only with the wide register state enabled by the OS
constexpr uint8_t cpu_avx2 = 0x40;  // never without cpu_avx
constexpr uint8_t cpu_fma3 = 0x80;  // never without cpu_avx

// Zero until detect_cpu_features() runs at library initialisation; read-only afterwards.
extern uint8_t cpu_features;

// Fills cpu_features from this processor's identification.
void detect_cpu_features();

// This processor's feature byte, without storing it.
uint8_t query_cpu_features();

// The processor's identification, as detection reads it.
struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

class cpu_identification {
public:
    virtual cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) const = 0;
    // XGETBV with register 0 (XCR0); called only when CPUID reports OSXSAVE.
    virtual uint64_t xgetbv0() const = 0;

protected:
    ~cpu_identification() = default;
};

// The feature byte for a given identification (detect_cpu_features with this processor's).
uint8_t cpu_features_from(const cpu_identification& id);
