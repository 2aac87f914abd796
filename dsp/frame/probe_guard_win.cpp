/*
 * Probes a CPU feature with a vectored exception handler, registered first in the chain and only
 * while RunProbeInstruction runs; faults that ProbeFaultResume accepts continue at the point it
 * supplies.
 */
#include <windows.h>

#include "frame/cpu_features.h"
#include "frame/probe_guard.h"

namespace olkdsp {

namespace {
LONG CALLBACK OnProbeFault(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  // Other exceptions pass on to the remaining handlers.
  if (code != EXCEPTION_ILLEGAL_INSTRUCTION && code != EXCEPTION_PRIV_INSTRUCTION)
    return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* c = info->ContextRecord;
  uint64_t rip = c->Rip, rsp = c->Rsp;
  if (!ProbeFaultResume(&rip, &rsp)) return EXCEPTION_CONTINUE_SEARCH;
  c->Rip = rip;
  c->Rsp = rsp;
  return EXCEPTION_CONTINUE_EXECUTION;
}
}  // namespace

bool GuardedProbe(uint32_t feature_bit) {
  void* handler = AddVectoredExceptionHandler(1, OnProbeFault);
  const bool ok = RunProbeInstruction(feature_bit);
  if (handler) RemoveVectoredExceptionHandler(handler);
  return ok;
}

}  // namespace olkdsp
