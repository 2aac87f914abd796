// Library frame: CPU flag decoding and probes, shared tables, kernel selection, factory and
// live-object accounting.
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_failure.h"

#include "fft/fft_kernels.h"
#include "fir/fir_kernels.h"
#include "frame/cpu_features.h"
#include "frame/library.h"
#include "frame/object_registry.h"
#include "frame/probe_guard.h"
#include "frame/shared_tables.h"
#include "olkdsp.h"

using namespace olkdsp;

namespace {

// Builds a CPUID snapshot for the decoder with maximum leaf 0xD and, by default, extended leaves
// up to 0x80000008.
CpuIdRegisters Regs(const char* vendor, uint32_t ecx, uint32_t edx, uint32_t ext_ecx,
                    uint32_t ext_edx, uint64_t xcr0 = 0, uint32_t max_ext = 0x80000008u) {
  CpuIdRegisters r;
  r.max_leaf = 0xD;
  // Copies exactly 12 vendor characters with no terminator.
  memcpy(r.vendor, vendor, 12);
  r.leaf1_ecx = ecx;
  r.leaf1_edx = edx;
  r.max_ext_leaf = max_ext;
  r.ext1_ecx = ext_ecx;
  r.ext1_edx = ext_edx;
  r.xcr0 = xcr0;
  return r;
}

const uint32_t kBaseEdx = (1u << 23) | (1u << 25) | (1u << 26);  // MMX SSE SSE2
const uint32_t kBaseFlags = kCpuMmx | kCpuSse | kCpuSse2;
// ECX bits 28 and 27 of leaf 1. The xcr0 argument decides whether the system saves the AVX state.
const uint32_t kAvxEcx = (1u << 28) | (1u << 27);                // AVX, OSXSAVE

TEST(CpuFeatures, DecodesVendorRulesAndOsEnabledAvx) {
  struct Case {
    const char* what;
    CpuIdRegisters regs;
    uint32_t expected;
  } cases[] = {
      {"Intel, OS saves AVX state", Regs("GenuineIntel", kAvxEcx | 1 | (1u << 20), kBaseEdx, 0, 0, 7),
       kBaseFlags | kCpuSse3 | kCpuSse42 | kCpuAvx | kCpuAvxUsable},
      {"Intel, OS leaves the AVX state off", Regs("GenuineIntel", kAvxEcx, kBaseEdx, 0, 0, 3),
       kBaseFlags},
      {"Intel, no OSXSAVE", Regs("GenuineIntel", 1u << 28, kBaseEdx, 0, 0, 7), kBaseFlags},
      {"AMD: AVX and SSE4.2 are Intel-only bits",
       Regs("AuthenticAMD", kAvxEcx | (1u << 20) | (1u << 19), kBaseEdx, 0, 0, 7),
       kBaseFlags | kCpuSse41 | kCpuAvxUsable},
      {"AMD, OS leaves the AVX state off", Regs("AuthenticAMD", kAvxEcx, kBaseEdx, 0, 0, 1),
       kBaseFlags},
      {"AMD extended bits", Regs("AuthenticAMD", 0, kBaseEdx, (1u << 6) | (1u << 11),
                                 (1u << 31) | (1u << 30) | (1u << 22)),
       kBaseFlags | kCpu3dNow | kCpu3dNowExt | kCpuMmxExt | kCpuSse4a | kCpuXop},
      {"Cyrix extended MMX is bit 24", Regs("CyrixInstead", 0, kBaseEdx, 0, (1u << 24) | (1u << 22)),
       kBaseFlags | kCpuMmxExt},
      {"Intel ignores the AMD-only bits", Regs("GenuineIntel", 0, kBaseEdx, 1u << 6, 1u << 22),
       kBaseFlags},
      {"no extended leaf: extended registers are not read",
       Regs("AuthenticAMD", 0, kBaseEdx, 0, 1u << 31, 0, 0x80000000u), kBaseFlags},
      {"SSSE3 and SSE3 from leaf 1", Regs("GenuineIntel", 1 | (1u << 9), kBaseEdx, 0, 0),
       kBaseFlags | kCpuSse3 | kCpuSsse3},
  };
  // Each case decodes one snapshot, and the decoded flag word must equal its expected value.
  for (const Case& c : cases) EXPECT_EQ(c.expected, DecodeCpuFeatures(c.regs)) << c.what;

  // With every register bit set but a maximum leaf of 0, nothing is decoded.
  CpuIdRegisters none = Regs("GenuineIntel", ~0u, ~0u, ~0u, ~0u, 7);
  none.max_leaf = 0;
  EXPECT_EQ(0u, DecodeCpuFeatures(none));
}

bool g_fail_sse = false;
// Reports a fault only for the SSE probe, and only while g_fail_sse is set.
bool FakeProbe(uint32_t bit) { return !(g_fail_sse && bit == kCpuSse); }

TEST(CpuFeatures, AFaultingProbeClearsOnlyItsBit) {
  const uint32_t flags = kBaseFlags | kCpuSse3 | kCpu3dNow | kCpuSse41;
  g_fail_sse = true;
  // A failing probe clears only its own bit. With no failures the flags come back unchanged.
  EXPECT_EQ(flags & ~kCpuSse, ApplyProbes(flags, FakeProbe));
  g_fail_sse = false;
  EXPECT_EQ(flags, ApplyProbes(flags, FakeProbe));
}

TEST(CpuFeatures, ProbesRunOnThisProcessorAndForeignFaultsAreNotTaken) {
  // x86-64 always has MMX, SSE and SSE2: their probes run without a fault.
  EXPECT_TRUE(GuardedProbe(kCpuMmx));
  EXPECT_TRUE(GuardedProbe(kCpuSse));
  EXPECT_TRUE(GuardedProbe(kCpuSse2));
  EXPECT_EQ(kCpuSse2, CpuFeatures() & kCpuSse2);
  // A fault address outside the probe code is not taken: the call returns false and leaves rsp at
  // 0.
  uint64_t rip = uint64_t(reinterpret_cast<uintptr_t>(&FakeProbe)), rsp = 0;
  EXPECT_FALSE(ProbeFaultResume(&rip, &rsp));
  EXPECT_EQ(0u, rsp);
}

TEST(SharedTables, EndPointsAndKnownValues) {
  EXPECT_EQ(0.0f, Log2FractionTable[0]);
  // Log2FractionTable[i] is log2(1 + i/512), from 0 at index 0 to 1 at index 512.
  EXPECT_EQ(1.0f, Log2FractionTable[512]);
  EXPECT_FLOAT_EQ(float(log2(1.5)), Log2FractionTable[256]);
  EXPECT_DOUBLE_EQ(log2(1.0 + 100 / 512.0), Log2FractionTableDouble[100]);
  EXPECT_EQ(1.0f, UnitCircleTables.cosine[0]);
  // The circle tables repeat every 1000 entries, so index 250 is a quarter turn.
  EXPECT_FLOAT_EQ(1.0f, UnitCircleTables.cosine[1000]);
  EXPECT_FLOAT_EQ(1.0f, UnitCircleTables.sine[250]);
  EXPECT_FLOAT_EQ(-1.0f, UnitCircleTables.negated_sine[250]);
  // DbPerOctave is 10*log10(2), about 3.0103.
  EXPECT_FLOAT_EQ(3.0103f, DbPerOctave);
}

TEST(KernelSelection, FollowsTheFlagOrder) {
  struct Case {
    uint32_t flags;
    const char* fft_core;
    const char* fir_float;
    const char* fir_complex;
    const char* fir_short;
    const char* fir_complex_short;
  } cases[] = {
      {0, "generic", "x87", "x87", "generic", "generic"},
      {kCpuMmx | kCpuSse, "generic", "sse", "sse", "mmx", "sse"},
      {kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3, "sse2", "sse3", "sse", "mmx", "sse"},
      {kCpuMmx | kCpuMmxExt, "generic", "x87", "x87", "mmx", "sse"},
      {kCpuMmx, "generic", "x87", "x87", "mmx", "mmx"},
      {kCpuMmx | kCpu3dNow | kCpuSse | kCpuSse3, "generic", "3dnow", "sse", "mmx", "sse"},
      {kCpuMmx | kCpu3dNow, "generic", "3dnow", "3dnow", "mmx", "mmx"},
      {kCpu3dNow | kCpu3dNowExt | kCpuSse2, "sse2", "3dnowext", "3dnow", "generic", "generic"},
      {kCpuSse2 | kCpuAvx, "sse2", "x87", "x87", "generic", "generic"},
      {kCpuSse2 | kCpuAvxUsable, "avx", "x87", "x87", "generic", "generic"},
  };
  for (const Case& c : cases) {
    SelectAllKernels(c.flags);
    // The double FFT core follows SSE2, or avx when kCpuAvxUsable is set; kCpuAvx alone gives no
    // avx core.
    EXPECT_STREQ(c.fft_core, g_fft_double_kernels.core_name) << c.flags;
    // The float FFT core is sse whenever kCpuSse is set and generic otherwise.
    EXPECT_STREQ((c.flags & kCpuSse) ? "sse" : "generic", g_fft_float_kernels.core_name);
    EXPECT_STREQ(c.fir_float, g_fir_float_kernels.variant) << c.flags;
    EXPECT_STREQ(c.fir_complex, g_fir_complex_kernels.variant) << c.flags;
    EXPECT_STREQ(c.fir_short, g_fir_short_kernels.variant) << c.flags;
    EXPECT_STREQ(c.fir_complex_short, g_fir_complex_short_kernels.variant) << c.flags;
  }
  // Restores the selection for this processor.
  SelectAllKernels(CpuFeatures());
}

TEST(Factory, CreatesBuiltClassesAndRefusesOthers) {
  void* object = reinterpret_cast<void*>(1);
  // A null out-pointer is refused with error 87. A refused class id also sets the out-pointer to
  // nullptr.
  EXPECT_EQ(87u, CreateObject(2, nullptr));
  EXPECT_EQ(87u, CreateObject(3, &object));
  EXPECT_EQ(nullptr, object);
  const uint32_t not_built[] = {0x20009, 0x10004, 0};  // the bridge only through the DLL
  for (uint32_t id : not_built) {
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(87u, CreateObject(id, &object)) << std::hex << id;
    EXPECT_EQ(nullptr, object);
  }
  // For each of these ids the object starts with one reference and counts as one live object of
  // its class, and the final Release removes it from the count.
  const uint32_t built[] = {1,       2,       0x10000, 0x10001, 0x10002, 0x10003, 0x20000,
                            0x20001, 0x20002, 0x20003, 0x20004, 0x20005, 0x20007, 0x20008,
                            0x30000, 0x30001, 0x40000, 0x40001, 0x40002, 0x40003};
  for (uint32_t id : built) {
    ASSERT_EQ(0u, CreateObject(id, &object)) << std::hex << id;
    IOlkDspBase* base = static_cast<IOlkDspBase*>(object);
    EXPECT_EQ(id, base->GetClassId());
    EXPECT_EQ(1u, LiveObjectCount(id));
    EXPECT_EQ(2u, base->AddRef());
    EXPECT_EQ(1u, base->Release());
    EXPECT_EQ(0u, base->Release());
    EXPECT_EQ(0u, LiveObjectCount(id));
  }
}

// The ids tried with failing allocations.
const uint32_t kBuiltClasses[] = {1,       2,       0x10000, 0x10001, 0x10002, 0x10003, 0x20000,
                                  0x20001, 0x20002, 0x20003, 0x20004, 0x20005, 0x20006, 0x20007,
                                  0x20008, 0x30000, 0x30001, 0x40000, 0x40001, 0x40002, 0x40003,
                                  0xF0000};

// Runs `op` once with every allocation it makes failing in turn (the n-th and all after it, n
// = 1 .. all it makes): no C++ exception may leave it. `check` sees each answer.
void EveryAllocationFailsInTurn(const std::function<void()>& op, const std::function<void()>& check) {
  uint32_t total;
  {
    // The first pass fails nothing and only counts the allocations op makes.
    olkdsp_test::FailingAllocations count(0xFFFFFFFFu);  // counts, fails none
    op();
    total = olkdsp_test::FailingAllocations::Seen();
  }
  check();
  // Then allocation nth and every one after it fail, for each nth from 1 to the counted total. No
  // exception may escape op, and check runs after each attempt.
  for (uint32_t nth = 1; nth <= total; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(total));
    bool threw = false;
    {
      olkdsp_test::FailingAllocations fail(nth);
      try {
        op();
      } catch (...) {
        threw = true;
      }
    }
    ASSERT_FALSE(threw);
    check();
  }
}

// Construction without memory: CreateObject answers 0 or 14 and leaves no object behind.
TEST(Factory, ConstructionWithoutMemoryFailsCleanly) {
  for (uint32_t id : kBuiltClasses) {
    SCOPED_TRACE(id);
    void* object = nullptr;
    uint32_t result = 99;
    EveryAllocationFailsInTurn([&] { result = CreateObject(id, &object); }, [&] {
      // A success must hand back an object. A failure must give error 14 and a null pointer, and
      // in both cases no object may stay live.
      if (result == 0) {
        ASSERT_NE(nullptr, object);
        static_cast<IOlkDspBase*>(object)->Release();
      } else {
        EXPECT_EQ(14u, result);
        EXPECT_EQ(nullptr, object);
      }
      EXPECT_EQ(0u, LiveObjectTotal());
      object = nullptr;
    });
  }
}

// The operations that allocate, without memory: each answers (success or its error) and the
// object stays usable and releasable.
TEST(Factory, OperationsWithoutMemoryAnswerWithoutExceptions) {
  struct Case {
    uint32_t id;
    std::function<void(IOlkDspBase*)> op;
  };
  // Buffers of the test's own, allocated before anything fails.
  std::vector<float> x(2 * 5000, 0.25f), out(2 * 5000);
  // Sets the FFT size and window, then runs the real and complex transforms to dB.
  auto fft = [&](IOlkDspBase* b) {
    IOlkDspFft* f = static_cast<IOlkDspFft*>(b);
    f->SetSize(512);
    f->SetWindowType(7);
    f->TransformRealFloatToDb(out.data(), x.data());
    f->TransformComplexFloatToDb(out.data(), x.data());
  };
  // Sets taps and ratio, then processes 600 samples.
  auto fir = [&](IOlkDspBase* b) {
    IOlkDspFir* f = static_cast<IOlkDspFir*>(b);
    f->SetTaps(300);
    f->SetRatio(3, 2);
    f->ProcessFloat(out.data(), x.data(), 600);
  };
  // Turns the demodulator's threads flag on for one feed and off again, then asks for a target
  // output rate of 48000.
  auto demod = [&](IOlkDspBase* b) {
    IOlkDspDemodulator* d = static_cast<IOlkDspDemodulator*>(b);
    d->SetBlockSize(2048);
    d->SetInputRate(250000);
    d->SetDecimation(5);
    d->SetFlags(d->GetFlags() | OLKDSP_DEMOD_THREADS);
    d->FeedComplexFloat(x.data(), 5000);
    d->SetFlags(d->GetFlags() & ~OLKDSP_DEMOD_THREADS);
    d->SetDecimation(OLKDSP_DEMOD_TARGET_RATE | 48000);
  };
  std::vector<Case> cases = {{1, fft}, {2, fft}, {0x10000, fir}, {0x10001, fir}};
  for (uint32_t id : {0x20000u, 0x20001u, 0x20002u, 0x20003u, 0x20005u, 0x20007u, 0x20008u})
    cases.push_back({id, demod});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    void* object = nullptr;
    // Creates a new object so each attempt starts from a fresh one.
    auto fresh = [&] { ASSERT_EQ(0u, CreateObject(c.id, &object)); };
    fresh();
    // After each attempt the object must release to zero with nothing left live. A fresh one is
    // then created for the next attempt.
    EveryAllocationFailsInTurn([&] { c.op(static_cast<IOlkDspBase*>(object)); }, [&] {
      EXPECT_EQ(0u, static_cast<IOlkDspBase*>(object)->Release());
      EXPECT_EQ(0u, LiveObjectTotal());
      fresh();
    });
    // Releases the object created by the last check.
    static_cast<IOlkDspBase*>(object)->Release();
  }
}

// Collects each line of the unreleased-object report through the callback, passing the vector as
// the user pointer.
std::vector<std::string> UnreleasedObjectReport() {
  std::vector<std::string> lines;
  ReportUnreleasedObjects(
      [](const char* line, void* to) { static_cast<std::vector<std::string>*>(to)->push_back(line); },
      &lines);
  return lines;
}

TEST(LiveObjects, ReportListsUnreleasedObjectsByClass) {
  const uint32_t before = LiveObjectTotal();
  // The report must begin empty, so every earlier test must have released its objects.
  ASSERT_EQ(0u, before) << "another test leaked an object";
  EXPECT_TRUE(UnreleasedObjectReport().empty());
  void* a;
  void* b;
  void* c;
  ASSERT_EQ(0u, CreateObject(2, &a));
  ASSERT_EQ(0u, CreateObject(0x10000, &c));
  ASSERT_EQ(0u, CreateObject(2, &b));
  // Gives the total count first, then one row per class with its count (class 2 twice, 0x10000
  // once). Every line ends in CR LF.
  const std::vector<std::string> expected = {
      "OLKDSP: 3 object(s) was not released\r\n", "Object class id   Count\r\n",
      "     0x00000002       2\r\n", "     0x00010000       1\r\n", "OLKDSP: End\r\n"};
  EXPECT_EQ(expected, UnreleasedObjectReport());
  static_cast<IOlkDspBase*>(a)->Release();
  static_cast<IOlkDspBase*>(b)->Release();
  static_cast<IOlkDspBase*>(c)->Release();
  EXPECT_TRUE(UnreleasedObjectReport().empty());
  EXPECT_EQ(0u, LiveObjectTotal());
}

}  // namespace

// The start of the probe code, used as a fault address inside it.
extern "C" const char olkdsp_probe_begin[];

namespace {

// A fault inside a probe routine resumes at the probe's caller, as its return would.
TEST(CpuFeatures, FaultInAProbeResumesAtItsCaller) {
  // The stack's top slot holds the return address that the probe's return would pop.
  uint64_t stack[2] = {0x123456789ull, 0};
  uint64_t rip = uint64_t(reinterpret_cast<uintptr_t>(olkdsp_probe_begin));
  uint64_t rsp = uint64_t(reinterpret_cast<uintptr_t>(stack));
  ASSERT_TRUE(ProbeFaultResume(&rip, &rsp));
  // Resuming as a return sets rip to that address and moves rsp up by one 8-byte slot.
  EXPECT_EQ(0x123456789ull, rip);
  EXPECT_EQ(uint64_t(reinterpret_cast<uintptr_t>(stack + 1)), rsp);
}

}  // namespace
