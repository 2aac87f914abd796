// Process set-up of the chain tests, as library initialisation does it: the CPU features are
// detected once, then the chain's kernels are chosen from them.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/vector_kernels.h"
#include "dsp/activity_spectrum.h"
#include "dsp/demo_signal.h"
#include "dsp/demod_kernels.h"
#include "dsp/fir_kernel_set.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// A crash must fail the run: the debugger Wine starts for an unhandled exception would
// otherwise end the process with exit code 0.
LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* exception)
{
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p\n",
                 exception->ExceptionRecord->ExceptionCode,
                 exception->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

class chain_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
#ifdef _WIN32
        SetUnhandledExceptionFilter(fail_on_crash);
#endif
        select_vector_kernels();  // detects the CPU features first
        select_fir_kernel_set();
        select_demod_kernels();
        select_demo_signal_kernel();
        select_fft_kernel();
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new chain_environment);

}  // namespace
