/*
 * Detects the processor's instruction-set extensions and packs them into the one-byte cpu_features
 * mask. cpu_features_from reads the processor only through the cpu_identification interface, so
 * tests can supply made-up CPUID words. this_processor forwards to the real CPUID and XGETBV
 * instructions, and detect_cpu_features stores its result in the global.
 */
#include "core/cpu_features.h"

#include <cpuid.h>

uint8_t cpu_features = 0;

namespace {

class this_processor final : public cpu_identification {
public:
    cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) const override
    {
        cpuid_regs r{};
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    }

    uint64_t xgetbv0() const override
    {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        return (uint64_t(hi) << 32) | lo;
    }
};

constexpr bool bit(uint32_t word, int n)
{
    return (word >> n) & 1;
}

}  // namespace

uint8_t cpu_features_from(const cpu_identification& id)
{
    const uint32_t highest_leaf = id.cpuid(0, 0).eax;
    // A processor reporting no leaf above 0 has no leaf 1 to read, so it is given no feature at
    // all.
    if (highest_leaf == 0)
        return 0;

    const cpuid_regs l1 = id.cpuid(1, 0);
    uint8_t f = 0;
    if (bit(l1.edx, 23)) f |= cpu_mmx;
    if (bit(l1.edx, 25)) f |= cpu_sse;
    if (bit(l1.edx, 26)) f |= cpu_sse2;
    if (bit(l1.ecx, 0)) f |= cpu_sse3;
    if (bit(l1.ecx, 9)) f |= cpu_ssse3;

    // XSAVE, OSXSAVE and AVX; XGETBV only exists when OSXSAVE is reported.
    if (bit(l1.ecx, 26) && bit(l1.ecx, 27) && bit(l1.ecx, 28)) {
        const uint64_t xcr0 = id.xgetbv0();
        // Bits 1 and 2 of XCR0 report that the OS saves the XMM and YMM register state. AVX, and
        // FMA3 with it, is claimed only when both are set.
        if ((xcr0 & 0x6) == 0x6) {
            f |= cpu_avx;
            if (bit(l1.ecx, 12))
                f |= cpu_fma3;
        }
    }
    // Leaf 7 is read only when the processor reports it, and AVX2 is added only on top of AVX.
    if (highest_leaf >= 7 && (f & cpu_avx) && bit(id.cpuid(7, 0).ebx, 5))
        f |= cpu_avx2;
    return f;
}

uint8_t query_cpu_features()
{
    return cpu_features_from(this_processor{});
}

void detect_cpu_features()
{
    cpu_features = query_cpu_features();
}
