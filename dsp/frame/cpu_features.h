// Processor features of olkdsp: one process-wide word, fixed at load and only read afterwards.
#pragma once

#include <stdint.h>

namespace olkdsp {

enum CpuFeature : uint32_t {
  kCpuMmx = 0x1,
  kCpuSse = 0x2,
  kCpuSse2 = 0x4,
  kCpuSse3 = 0x8,
  kCpuSsse3 = 0x10,
  kCpuSse41 = 0x20,
  kCpuSse42 = 0x40,
  kCpuAvx = 0x80,
  kCpu3dNow = 0x100,
  kCpuMmxExt = 0x200,
  kCpu3dNowExt = 0x400,
  kCpuSse4a = 0x800,
  kCpuXop = 0x1000,
  // Internal: AVX present and its state saved by the OS, on any vendor. The library's own
  // AVX kernels key on it; kCpuAvx keeps its documented Intel-only meaning.
  kCpuAvxUsable = 0x10000,
};

// Raw CPUID answers (and XGETBV's XCR0 when the OS offers it) that the flags are decoded from.
struct CpuIdRegisters {
  uint32_t max_leaf = 0;
  char vendor[13] = {};
  uint32_t leaf1_ecx = 0, leaf1_edx = 0;
  uint32_t max_ext_leaf = 0;
  uint32_t ext1_ecx = 0, ext1_edx = 0;
  uint64_t xcr0 = 0;  // 0 unless leaf 1 reports OSXSAVE
};

// Pure decoding of the flag word from CPUID answers, vendor rules included. AVX counts only when
// the OS saves the wide registers (OSXSAVE set and XCR0 holds both the SSE and the AVX state).
uint32_t DecodeCpuFeatures(const CpuIdRegisters& regs);

// Runs one feature's probe instruction; returns false when it faulted.
typedef bool (*ProbeFn)(uint32_t feature_bit);

// Clears every bit whose probe faults. Bits without a probe stay as decoded.
uint32_t ApplyProbes(uint32_t flags, ProbeFn probe);

// CPUID of this processor (leaf 0 only when CPUID is available at all: it always is on x86-64).
CpuIdRegisters ReadCpuId();

// Runs one probe instruction; false when it faulted. The platform layer must have installed a
// fault handler that calls ProbeFaultResume (Win32: a vectored handler; POSIX: SIGILL).
bool RunProbeInstruction(uint32_t feature_bit);

// For a fault inside a probe routine: marks the probe as failed and moves the context to the
// probe's return address. Returns false (context untouched) for any other fault address.
bool ProbeFaultResume(uint64_t* rip, uint64_t* rsp);

// The process-wide flag word (set once by the library's attach step, or by a test).
uint32_t CpuFeatures();
void SetCpuFeatures(uint32_t flags);

}  // namespace olkdsp
