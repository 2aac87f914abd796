/*
 * Detects processor features in three stages that AttachLibrary runs in order. ReadCpuId gathers
 * the raw CPUID leaves and XCR0, and DecodeCpuFeatures turns them into the flag word using vendor
 * rules. ApplyProbes then clears flags whose probe instruction faults. The probes are small
 * assembly routines in a table: RunProbeInstruction calls one and then reads g_probe_faulted,
 * which ProbeFaultResume sets when a platform fault handler passes it the faulting context.
 */
#include "frame/cpu_features.h"

#include <cpuid.h>
#include <string.h>

namespace olkdsp {

namespace {
uint32_t g_cpu_features = 0;

bool Bit(uint32_t word, int bit) { return (word >> bit) & 1u; }
}  // namespace

uint32_t DecodeCpuFeatures(const CpuIdRegisters& r) {
  // A max_leaf of 0 means only the vendor was read, so no flags are set.
  if (r.max_leaf == 0) return 0;
  uint32_t f = 0;
  if (Bit(r.leaf1_edx, 23)) f |= kCpuMmx;
  if (Bit(r.leaf1_edx, 25)) f |= kCpuSse;
  if (Bit(r.leaf1_edx, 26)) f |= kCpuSse2;
  if (Bit(r.leaf1_ecx, 0)) f |= kCpuSse3;
  if (Bit(r.leaf1_ecx, 9)) f |= kCpuSsse3;
  if (Bit(r.leaf1_ecx, 19)) f |= kCpuSse41;

  uint32_t ext_ecx = 0, ext_edx = 0;
  // Without leaf 0x80000001 the extended words stay 0, so the 3DNow flags stay clear.
  if (r.max_ext_leaf >= 0x80000001u) {
    ext_ecx = r.ext1_ecx;
    ext_edx = r.ext1_edx;
  }
  if (Bit(ext_edx, 31)) f |= kCpu3dNow;
  if (Bit(ext_edx, 30)) f |= kCpu3dNowExt;

  // kCpuAvxUsable is set for any vendor, while kCpuAvx is set only for Intel.
  const bool os_saves_avx = Bit(r.leaf1_ecx, 27) && (r.xcr0 & 6) == 6;
  if (Bit(r.leaf1_ecx, 28) && os_saves_avx) f |= kCpuAvxUsable;
  if (memcmp(r.vendor, "AuthenticAMD", 12) == 0) {
    if (Bit(ext_edx, 22)) f |= kCpuMmxExt;
    if (Bit(ext_ecx, 6)) f |= kCpuSse4a;
    if (Bit(ext_ecx, 11)) f |= kCpuXop;
  } else if (memcmp(r.vendor, "GenuineIntel", 12) == 0) {
    if (Bit(r.leaf1_ecx, 20)) f |= kCpuSse42;
    if (Bit(r.leaf1_ecx, 28) && os_saves_avx) f |= kCpuAvx;
  } else if (memcmp(r.vendor, "CyrixInstead", 12) == 0) {
    if (Bit(ext_edx, 24)) f |= kCpuMmxExt;
  }
  return f;
}

uint32_t ApplyProbes(uint32_t flags, ProbeFn probe) {
  static const uint32_t kProbed = kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3;
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t mask = 1u << bit;
    // Only set bits among the five probed ones call the probe: MMX, SSE and 3DNow with a faulting
    // SSE probe give MMX and 3DNow.
    if ((flags & mask) && (kProbed & mask) && !probe(mask)) flags &= ~mask;
  }
  return flags;
}

CpuIdRegisters ReadCpuId() {
  CpuIdRegisters r;
  unsigned a, b, c, d;
  __cpuid(0, a, b, c, d);
  r.max_leaf = a;
  // The vendor text comes from EBX, EDX and ECX in that order; vendor[12] stays zero from the
  // initializer.
  memcpy(r.vendor, &b, 4);
  memcpy(r.vendor + 4, &d, 4);
  memcpy(r.vendor + 8, &c, 4);
  if (r.max_leaf == 0) return r;
  __cpuid(1, a, b, c, d);
  r.leaf1_ecx = c;
  r.leaf1_edx = d;
  __cpuid(0x80000000u, a, b, c, d);
  r.max_ext_leaf = a;
  if (r.max_ext_leaf >= 0x80000001u) {
    __cpuid(0x80000001u, a, b, c, d);
    r.ext1_ecx = c;
    r.ext1_edx = d;
  }
  // XGETBV runs only when OSXSAVE is reported, otherwise xcr0 stays 0.
  if (Bit(r.leaf1_ecx, 27)) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    r.xcr0 = (uint64_t(hi) << 32) | lo;
  }
  return r;
}

// Each probe is a leaf routine of one instruction and a return, so that a fault handler can
// resume the caller by performing the return itself (see ProbeFaultResume).
__asm__(
    ".text\n"
    ".globl olkdsp_probe_begin\nolkdsp_probe_begin:\n"
    "olkdsp_probe_mmx: pxor %mm0, %mm0\n emms\n ret\n"
    "olkdsp_probe_sse: xorps %xmm0, %xmm0\n ret\n"
    "olkdsp_probe_sse2: xorpd %xmm0, %xmm0\n ret\n"
    "olkdsp_probe_sse3: haddpd %xmm0, %xmm0\n ret\n"
    "olkdsp_probe_ssse3: phaddsw %xmm0, %xmm0\n ret\n"
    ".globl olkdsp_probe_end\nolkdsp_probe_end:\n"
    ".globl olkdsp_probe_table\n"
    ".data\n.p2align 3\nolkdsp_probe_table:\n"
    ".quad olkdsp_probe_mmx, olkdsp_probe_sse, olkdsp_probe_sse2, olkdsp_probe_sse3, "
    "olkdsp_probe_ssse3\n"
    ".text\n");

extern "C" {
extern const char olkdsp_probe_begin[];
extern const char olkdsp_probe_end[];
extern void (*const olkdsp_probe_table[5])();
}

volatile bool g_probe_faulted = false;

bool RunProbeInstruction(uint32_t feature_bit) {
  int index;
  switch (feature_bit) {
    case kCpuMmx: index = 0; break;
    case kCpuSse: index = 1; break;
    case kCpuSse2: index = 2; break;
    case kCpuSse3: index = 3; break;
    case kCpuSsse3: index = 4; break;
    // Bits without a probe count as passed.
    default: return true;
  }
  // Cleared before each call, so a fault from an earlier probe does not carry over.
  g_probe_faulted = false;
  olkdsp_probe_table[index]();
  return !g_probe_faulted;
}

bool ProbeFaultResume(uint64_t* rip, uint64_t* rsp) {
  const uintptr_t at = uintptr_t(*rip);
  // Only faults inside the probe routines are handled. Popping the return address that the call
  // pushed resumes RunProbeInstruction as if the probe had returned.
  if (at < uintptr_t(olkdsp_probe_begin) || at >= uintptr_t(olkdsp_probe_end)) return false;
  g_probe_faulted = true;
  *rip = *reinterpret_cast<const uint64_t*>(uintptr_t(*rsp));
  *rsp += 8;
  return true;
}

// Set by AttachLibrary, or by a test through SetCpuFeatures.
uint32_t CpuFeatures() { return g_cpu_features; }
void SetCpuFeatures(uint32_t flags) { g_cpu_features = flags; }

}  // namespace olkdsp
