// CPU-feature detection from CPUID/XGETBV, and every variant of the vector kernels against
// scalar definitions.
#include "core/cpu_features.h"
#include "core/tests/cpu_features_override.h"
#include "core/vector_kernels.h"
#include "core/vector_kernels_variants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A processor described by its CPUID words.
class fake_processor final : public cpu_identification {
public:
    // The default highest leaf of 7 means leaf 7 is consulted unless a case lowers it.
    uint32_t highest_leaf = 7;
    uint32_t leaf1_ecx = 0, leaf1_edx = 0, leaf7_ebx = 0;
    uint64_t xcr0 = 0;
    // Mutable because xgetbv0 is const. It counts calls so a test can check that XGETBV is reached
    // only when detection allows it.
    mutable int xgetbv_calls = 0;

    // Answers leaves 0, 1 and 7 only and ignores the subleaf; any other leaf reads as all zero.
    cpuid_regs cpuid(uint32_t leaf, uint32_t) const override
    {
        if (leaf == 0) return {highest_leaf, 0, 0, 0};
        if (leaf == 1) return {0, 0, leaf1_ecx, leaf1_edx};
        if (leaf == 7) return {0, leaf7_ebx, 0, 0};
        return {};
    }
    uint64_t xgetbv0() const override
    {
        ++xgetbv_calls;
        return xcr0;
    }
};

// These bit positions are the ones cpu_features_from tests in leaf-1 EDX and ECX and leaf-7 EBX.
constexpr uint32_t edx_mmx_sse_sse2 = 1u << 23 | 1u << 25 | 1u << 26;
constexpr uint32_t ecx_sse3 = 1u << 0, ecx_ssse3 = 1u << 9, ecx_fma = 1u << 12;
constexpr uint32_t ecx_xsave = 1u << 26, ecx_osxsave = 1u << 27, ecx_avx = 1u << 28;
constexpr uint32_t ebx7_avx2 = 1u << 5;
// Every leaf-1 ECX bit that detection looks at.
constexpr uint32_t ecx_everything = ecx_sse3 | ecx_ssse3 | ecx_fma | ecx_xsave | ecx_osxsave | ecx_avx;

TEST(CpuFeatures, DetectionRules)
{
    struct detection_case {
        const char* what;
        uint32_t highest_leaf, ecx, edx, ebx7;
        uint64_t xcr0;
        uint8_t expected;
        bool xgetbv_expected;
    };
    const uint8_t sse_levels = cpu_mmx | cpu_sse | cpu_sse2 | cpu_sse3 | cpu_ssse3;
    // Traced through cpu_features_from: XCR0 7 includes bits 1 and 2, so "everything" yields all
    // eight bits, 0xFF. With XCR0 3, masking by 6 gives 2, so AVX, FMA3 and AVX2 are all dropped.
    // With highest leaf 6, AVX and FMA3 stay but AVX2 goes, even though the leaf-7 word has its
    // bit. Without the AVX bit, the three-bit test fails before XGETBV is called. Without OSXSAVE,
    // no XGETBV is made, and that case sets no SSSE3 bit. Highest leaf 0 yields 0.
    const detection_case cases[] = {
        {"everything", 7, ecx_everything, edx_mmx_sse_sse2, ebx7_avx2, 7, 0xFF, true},
        {"OS without AVX state", 7, ecx_everything, edx_mmx_sse_sse2, ebx7_avx2, 3, sse_levels, true},
        {"highest leaf below 7", 6, ecx_everything, edx_mmx_sse_sse2, ebx7_avx2, 7,
         uint8_t(sse_levels | cpu_avx | cpu_fma3), true},
        {"FMA without AVX", 7, ecx_sse3 | ecx_ssse3 | ecx_fma | ecx_xsave | ecx_osxsave,
         edx_mmx_sse_sse2, ebx7_avx2, 7, sse_levels, false},
        {"no OSXSAVE: no XGETBV", 7, ecx_sse3 | ecx_avx | ecx_xsave, edx_mmx_sse_sse2, 0, 7,
         cpu_mmx | cpu_sse | cpu_sse2 | cpu_sse3, false},
        {"highest leaf 0", 0, ecx_everything, edx_mmx_sse_sse2, ebx7_avx2, 7, 0, false},
        {"SSE alone", 1, 0, 1u << 25, 0, 0, cpu_sse, false},
    };
    for (const detection_case& c : cases) {
        // A fresh fake for each case, so xgetbv_calls starts at zero.
        fake_processor p;
        p.highest_leaf = c.highest_leaf;
        p.leaf1_ecx = c.ecx;
        p.leaf1_edx = c.edx;
        p.leaf7_ebx = c.ebx7;
        p.xcr0 = c.xcr0;
        EXPECT_EQ(cpu_features_from(p), c.expected) << c.what;
        // Only whether XGETBV was called is compared, not how often.
        EXPECT_EQ(p.xgetbv_calls > 0, c.xgetbv_expected) << c.what;
    }
}

// Pins which variant vector_kernels_for picks for hand-made feature bytes, independent of the
// host.
TEST(VectorKernels, SelectionColumns)
{
    using namespace vector_kernel_variants;
    const vector_kernel_table none = vector_kernels_for(0);
    EXPECT_EQ(none.shift_right_int16, shift_right_int16_generic);
    EXPECT_EQ(none.negate_odd_int16, negate_odd_int16_generic);
    EXPECT_EQ(none.complex_magnitude, complex_magnitude_generic);

    // shift_right_int16 is expected to stay generic with SSE alone, while complex_magnitude
    // already takes its SSE variant.
    const vector_kernel_table sse = vector_kernels_for(cpu_sse);
    EXPECT_EQ(sse.shift_right_int16, shift_right_int16_generic);
    EXPECT_EQ(sse.complex_magnitude, complex_magnitude_sse);
    EXPECT_EQ(sse.convert_iq16_to_float, convert_iq16_to_float_generic);

    const vector_kernel_table sse3 = vector_kernels_for(cpu_sse | cpu_sse2 | cpu_sse3);
    EXPECT_EQ(sse3.shift_right_int16, shift_right_int16_sse2);
    EXPECT_EQ(sse3.complex_magnitude, complex_magnitude_sse3);
    EXPECT_EQ(sse3.negate_odd_int16, negate_odd_int16_generic);  // SSSE3 decides

    // A byte with AVX but neither SSE3 nor AVX2: all three kernels checked are expected at their
    // AVX variants.
    const vector_kernel_table avx = vector_kernels_for(cpu_sse | cpu_sse2 | cpu_ssse3 | cpu_avx);
    EXPECT_EQ(avx.shift_right_int16, shift_right_int16_avx);
    EXPECT_EQ(avx.negate_odd_int16, negate_odd_int16_avx);
    EXPECT_EQ(avx.scale_real, scale_real_avx);

    // 0xFF sets every bit; complex_magnitude is still expected at its AVX variant.
    const vector_kernel_table avx2 = vector_kernels_for(0xFF);
    EXPECT_EQ(avx2.shift_right_int16, shift_right_int16_avx2);
    EXPECT_EQ(avx2.complex_magnitude, complex_magnitude_avx);

    // Expected to fill cpu_features from this processor and the global table from that byte.
    select_vector_kernels();
    EXPECT_EQ(cpu_features, query_cpu_features());
    EXPECT_EQ(vector_kernels.shift_right_int16, vector_kernels_for(cpu_features).shift_right_int16);
}

// Buffers with a guard zone behind count: nothing at or beyond count may change.
template <typename T>
std::vector<T> with_guard(std::vector<T> v, size_t guard, T fill)
{
    // Appends guard copies of fill, so comparing the whole vector catches any write at or past the
    // count.
    v.insert(v.end(), guard, fill);
    return v;
}

std::vector<int16_t> random_int16(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<int16_t> v(n);
    for (int16_t& x : v)
        x = int16_t(rng());
    // The extremes are forced into every run. The vector needs at least two elements, which is why
    // callers ask for n + 2.
    v[0] = -32768;
    v[1] = 32767;
    return v;
}

std::vector<float> random_floats(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1e3f, 1e3f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b)
{
    // The empty check keeps memcmp away from the data pointers of empty vectors. Comparing bytes
    // separates -0.0 from 0.0 and compares NaNs, which == does not.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Each kernel's member list: every row is the member picked for exactly that row's features
// (no row shadowed by an earlier one), and the last row is the generic member needing nothing.
TEST(VectorKernels, EveryMemberListRowIsReachable)
{
    using namespace vector_kernel_variants;
    auto check = [](const char* kernel, const auto& list) {
        for (const auto& row : list.rows)
            EXPECT_EQ(row.fn, list.pick(row.needs)) << kernel << " row " << row.name;
        // The element count comes from sizeof, so rows must be a built-in array.
        const auto& last = list.rows[sizeof list.rows / sizeof list.rows[0] - 1];
        EXPECT_EQ(0, last.needs) << kernel;
        EXPECT_STREQ("generic", last.name) << kernel;
    };
    check("shift_right_int16", shift_right_int16_members);
    check("complex_magnitude", complex_magnitude_members);
    check("scale_real", scale_real_members);
    check("scale_complex", scale_complex_members);
    check("convert_iq16_to_float", convert_iq16_to_float_members);
    check("negate_odd_int16", negate_odd_int16_members);
    check("convert_iq32_to_float", convert_iq32_to_float_members);
}

// Every variant the host can run, at contract counts and at awkward ones, against scalar
// definitions of each kernel; bit for bit.
TEST(VectorKernels, EveryVariantMatchesTheDefinitions)
{
    // Counts 32 and 96 are the contract counts; 37 and 5 leave tails. Count 0 checks that nothing
    // at all is written.
    const size_t guard = 40;
    for (const uint8_t level : host_feature_levels())
        for (const uint64_t n : {uint64_t(0), uint64_t(32), uint64_t(96), uint64_t(37), uint64_t(5)}) {
            SCOPED_TRACE(::testing::Message() << "features " << int(level) << " count " << n);
            const vector_kernel_table k = vector_kernels_for(level);

            {   // 24-bit pairs to int32, the value x 256
                std::mt19937 rng(unsigned(n + 1));
                // Six bytes per pair of 24-bit values, plus spare bytes that are never read.
                std::vector<uint8_t> raw(6 * n + 8 * guard);
                for (uint8_t& b : raw) b = uint8_t(rng());
                std::vector<int32_t> expected(2 * n);
                for (uint64_t i = 0; i < 2 * n; ++i) {
                    const uint8_t* p = raw.data() + 3 * i;
                    int32_t v = p[0] | p[1] << 8 | p[2] << 16;
                    // Sign extension: the bytes FF FF FF give 0xFFFFFF, which becomes -1, so the
                    // expected value is -256.
                    if (v & 0x800000) v -= 0x1000000;
                    expected[i] = v * 256;
                }
                std::vector<int32_t> out = with_guard(std::vector<int32_t>(2 * n, 7), guard, 7);
                k.convert_iq24_to_iq32(out.data(), raw.data(), n);
                EXPECT_TRUE(same_bits(out, with_guard(expected, guard, 7)));
                // In place: the same result from the same buffer.
                std::vector<uint8_t> shared(8 * n + 8 * guard, 0xEE);
                std::copy(raw.begin(), raw.begin() + 6 * n, shared.begin());
                k.convert_iq24_to_iq32(reinterpret_cast<int32_t*>(shared.data()), shared.data(), n);
                EXPECT_TRUE(n == 0 || std::memcmp(shared.data(), expected.data(), 8 * n) == 0);
                // The first byte past the output must keep its 0xEE fill.
                EXPECT_EQ(shared[8 * n], 0xEE);
            }
            {   // shift right, including shifts of 16 and more
                // Shifts of 16 and 40 exceed the int16 width. The definition makes them -1 for
                // negative values and 0 otherwise; for example, -32768 shifted by 40 gives -1.
                for (const int8_t s : {int8_t(1), int8_t(3), int8_t(15), int8_t(16), int8_t(40)}) {
                    const std::vector<int16_t> in = random_int16(n + 2, unsigned(s));
                    std::vector<int16_t> data = with_guard(std::vector<int16_t>(in.begin(), in.begin() + n), guard, int16_t(-5));
                    std::vector<int16_t> expected = data;
                    for (uint64_t i = 0; i < n; ++i)
                        expected[i] = int16_t(s >= 16 ? (expected[i] < 0 ? -1 : 0) : expected[i] >> s);
                    k.shift_right_int16(data.data(), n, s);
                    EXPECT_TRUE(same_bits(data, expected)) << "shift " << int(s);
                }
            }
            {   // complex magnitude in single precision
                const std::vector<float> in = random_floats(2 * n, 3);
                std::vector<float> out = with_guard(std::vector<float>(n, 0.0f), guard, -1.0f);
                std::vector<float> expected = out;
                for (uint64_t i = 0; i < n; ++i) {
                    const float re = in[2 * i], im = in[2 * i + 1];
                    // The expected value rounds the sum of squares in float before the square
                    // root. A variant that keeps more precision or fuses the operations would
                    // therefore fail same_bits.
                    const float sum = re * re + im * im;
                    expected[i] = std::sqrt(sum);
                }
                k.complex_magnitude(out.data(), in.data(), n);
                EXPECT_TRUE(same_bits(out, expected));
            }
            {   // scaling, and factor 1 leaves every bit alone
                // Factor 1 checks that scaling leaves every bit of every value alone.
                for (const float factor : {0.37f, 1.0f}) {
                    std::vector<float> real = with_guard(random_floats(n, 4), guard, 2.0f);
                    std::vector<float> cplx = with_guard(random_floats(2 * n, 5), guard, 2.0f);
                    std::vector<float> er = real, ec = cplx;
                    for (uint64_t i = 0; i < n; ++i) er[i] *= factor;
                    for (uint64_t i = 0; i < 2 * n; ++i) ec[i] *= factor;
                    k.scale_real(real.data(), n, factor);
                    k.scale_complex(cplx.data(), n, factor);
                    EXPECT_TRUE(same_bits(real, er)) << factor;
                    EXPECT_TRUE(same_bits(cplx, ec)) << factor;
                }
            }
            {   // int16 pairs to float x 65536, separate and in place
                const std::vector<int16_t> in = random_int16(2 * n + 2, 6);
                std::vector<float> expected(2 * n);
                // For example, -32768 times 65536 gives -2147483648.0f, which is exact in float.
                for (uint64_t i = 0; i < 2 * n; ++i) expected[i] = float(in[i]) * 65536.0f;
                std::vector<float> out = with_guard(std::vector<float>(2 * n, 0.0f), guard, 9.0f);
                k.convert_iq16_to_float(out.data(), in.data(), n);
                EXPECT_TRUE(same_bits(out, with_guard(expected, guard, 9.0f)));
                std::vector<float> shared = with_guard(std::vector<float>(2 * n, 0.0f), guard, 9.0f);
                // In place: 4n bytes hold 2n int16 values at the front of a buffer whose float
                // output spans 8n bytes, so output is written over input that has yet to be read.
                if (n) std::memcpy(shared.data(), in.data(), 4 * n);
                k.convert_iq16_to_float(shared.data(), reinterpret_cast<const int16_t*>(shared.data()), n);
                EXPECT_TRUE(same_bits(shared, with_guard(expected, guard, 9.0f)));
            }
            {   // int32 pairs to nearest float, separate and in place
                std::mt19937 rng(7);
                std::vector<int32_t> in(2 * n);
                for (int32_t& v : in) v = int32_t(rng());
                // 16777217 is 2^24 + 1. It lies halfway between the floats 16777216 and 16777218,
                // and rounding to even gives 16777216.
                if (n) in[0] = 16777217;  // a tie: rounds to even
                std::vector<float> expected(2 * n);
                for (uint64_t i = 0; i < 2 * n; ++i) expected[i] = float(in[i]);
                std::vector<float> out = with_guard(std::vector<float>(2 * n, 0.0f), guard, 9.0f);
                k.convert_iq32_to_float(out.data(), in.data(), n);
                EXPECT_TRUE(same_bits(out, with_guard(expected, guard, 9.0f)));
                std::vector<float> shared = with_guard(std::vector<float>(2 * n, 0.0f), guard, 9.0f);
                // The 2n int32 values fill exactly the bytes the floats replace, so input and
                // output overlap fully.
                if (n) std::memcpy(shared.data(), in.data(), 8 * n);
                k.convert_iq32_to_float(shared.data(), reinterpret_cast<const int32_t*>(shared.data()), n);
                EXPECT_TRUE(same_bits(shared, with_guard(expected, guard, 9.0f)));
            }
            {   // +1, -1, +1, ... up to the overall sign of the generic variant
                const std::vector<int16_t> in = random_int16(n + 2, 8);
                std::vector<int16_t> data = with_guard(std::vector<int16_t>(in.begin(), in.begin() + n), guard, int16_t(3));
                k.negate_odd_int16(data.data(), n);
                const bool generic = k.negate_odd_int16 == vector_kernel_variants::negate_odd_int16_generic;
                for (uint64_t i = 0; i < n; ++i) {
                    // The generic variant is expected to negate even indices instead of odd ones,
                    // hence the inequality with generic.
                    const bool negated = (i % 2 == 1) != generic;
                    const int16_t v = in[i];
                    // -32768 has no positive counterpart in int16, so it is expected unchanged
                    // when negated.
                    const int16_t want = negated ? (v == -32768 ? v : int16_t(-v)) : v;
                    ASSERT_EQ(data[i], want) << "index " << i;
                }
                for (size_t i = n; i < data.size(); ++i)
                    ASSERT_EQ(data[i], 3);
            }
        }
}

TEST(VectorKernels, DocumentedValues)
{
    // Uses the kernels this host would select for itself.
    const vector_kernel_table k = vector_kernels_for(query_cpu_features());
    const uint8_t records[] = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80};
    int32_t pairs[4];
    // Two pairs of three-byte records. The expected values follow the little-endian sign extension
    // and x256 scale of the definition checked in the variant test.
    k.convert_iq24_to_iq32(pairs, records, 2);
    EXPECT_EQ(pairs[0], 256);
    EXPECT_EQ(pairs[1], -256);
    EXPECT_EQ(pairs[2], 2147483647 - 255);  // largest 24-bit value: 2^31 - 256
    EXPECT_EQ(pairs[3], int32_t(-2147483647 - 1));

    // The count of 32 runs over the whole zero-filled array. An arithmetic shift keeps -1 at -1,
    // halves -32768 to -16384, and takes 32767 to 16383.
    int16_t v[32] = {-1, -32768, 32767};
    k.shift_right_int16(v, 32, 1);
    EXPECT_EQ(v[0], -1);
    EXPECT_EQ(v[1], -16384);
    EXPECT_EQ(v[2], 16383);

    int16_t iq[64] = {-32768, 32767};
    float f[64];
    // 32 pairs read all 64 int16 values. 32767 times 65536 is 2147418112, which is exact in float
    // because it needs only 15 significant bits.
    k.convert_iq16_to_float(f, iq, 32);
    EXPECT_EQ(f[0], -2147483648.0f);
    EXPECT_EQ(f[1], 2147418112.0f);
}

}  // namespace
