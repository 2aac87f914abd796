/*
 * Probes a CPU feature with SIGILL caught: GuardedProbe installs the handler around
 * RunProbeInstruction and restores the previous action afterwards, and the handler resumes at the
 * point ProbeFaultResume supplies.
 */
#include <signal.h>
#include <string.h>
#include <ucontext.h>

#include "frame/cpu_features.h"
#include "frame/probe_guard.h"

namespace olkdsp {

namespace {
void OnIllegalInstruction(int, siginfo_t*, void* context) {
  ucontext_t* uc = static_cast<ucontext_t*>(context);
  uint64_t rip = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
  uint64_t rsp = uint64_t(uc->uc_mcontext.gregs[REG_RSP]);
  if (ProbeFaultResume(&rip, &rsp)) {
    uc->uc_mcontext.gregs[REG_RIP] = int64_t(rip);
    uc->uc_mcontext.gregs[REG_RSP] = int64_t(rsp);
    return;
  }
  // Returning re-runs the faulting instruction, which then takes the default action and ends the
  // process.
  signal(SIGILL, SIG_DFL);  // not ours: let it end the process
}
}  // namespace

bool GuardedProbe(uint32_t feature_bit) {
  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = OnIllegalInstruction;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGILL, &action, &previous);
  const bool ok = RunProbeInstruction(feature_bit);
  sigaction(SIGILL, &previous, nullptr);
  return ok;
}

}  // namespace olkdsp
