// Linked into every Windows test program. Under Wine an unhandled exception can end a process
// with exit code 0, which CTest would count as a pass; make every crash a failure instead.
#include <windows.h>
#include <cstdio>

namespace {

LONG WINAPI fail_on_crash(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
    std::fprintf(stderr, "\nunhandled exception 0x%08lx at %p\n",
                 record ? record->ExceptionCode : 0ul, record ? record->ExceptionAddress : nullptr);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

const bool installed = (SetUnhandledExceptionFilter(fail_on_crash), SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX), true);

} // namespace
