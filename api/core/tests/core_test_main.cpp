// The test program links the library statically: attach it once, as the loader would.
#include "device/vorlik_library.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// A crash must fail the test run: the debugger Wine starts for an unhandled exception would
// otherwise end the process with exit code 0.
LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* exception)
{
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p\n",
                 exception->ExceptionRecord->ExceptionCode, exception->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

class library_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SetUnhandledExceptionFilter(fail_on_crash);
        ASSERT_TRUE(library_attach(GetModuleHandleW(nullptr)));
    }
    void TearDown() override { library_detach(); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new library_environment);

}  // namespace
