// Starts the program shell under a small debugger loop of our own and checks what it writes to
// the debugger output and to its log file.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/myFileSystem.h"
#include "foundation/mySysInfo.h"

namespace {

struct ShellRun {
  // Starts as 0xFFFFFFFF, so a run that never reaches its exit event cannot pass a check for exit
  // code 0.
  DWORD exitCode = 0xFFFFFFFF;
  std::vector<std::string> debug;
  // Each captured string is searched for the text as a substring, and the first hit answers true.
  bool Contains(const std::string& s) const {
    for (const auto& l : debug)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// The shell executable is looked for in the folder of this test's own executable.
TmyString ShellPath() {
  return TmyString(ModuleFileName(nullptr).FileDir() + "\\toolkit_shell.exe");
}

// The tests delete this file before a run, so its absence afterwards shows that the run wrote no
// log.
TmyString LogPath() { return ShellFolderPath(CSIDL_PERSONAL) + "\\Ostrevan\\toolkit_shell.log"; }

// With DEBUG_ONLY_THIS_PROCESS the shell's debug events come to this thread, but not those of
// processes it starts. The loop records each OutputDebugString text until the exit event arrives.
// If the shell cannot be started, a failure is recorded and the run comes back with its exit code
// still unset.
ShellRun Debug(const char* arguments) {
  ShellRun run;
  // The path is quoted so that a space in the folder name cannot split the command line.
  TmyString command = "\"" + ShellPath() + "\" " + arguments;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessA may write into its command-line buffer, so it is given the string's own text.
  if (!CreateProcessA(nullptr, const_cast<char*>(command.CStr()), nullptr, nullptr, FALSE,
                      DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << command.CStr() << ": " << GetLastError();
    return run;
  }
  for (;;) {
    DEBUG_EVENT e;
    // If no event arrives within 60 seconds, the shell counts as hung: it is killed and the loop
    // ends.
    if (!WaitForDebugEvent(&e, 60000)) {
      ADD_FAILURE() << "the shell did not finish";
      TerminateProcess(pi.hProcess, 1);
      break;
    }
    DWORD status = DBG_CONTINUE;
    switch (e.dwDebugEventCode) {
      // The text lies in the shell's memory and has to be read across processes. It is cut to the
      // bytes actually read, and trailing terminators are dropped so that lines compare as plain
      // text.
      case OUTPUT_DEBUG_STRING_EVENT: {
        const auto& s = e.u.DebugString;
        std::string text(s.nDebugStringLength, '\0');
        SIZE_T got = 0;
        ReadProcessMemory(pi.hProcess, s.lpDebugStringData, &text[0], text.size(), &got);
        text.resize(got);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        run.debug.push_back(text);
        break;
      }
      // The breakpoint that the system raises at start-up is continued as handled. Every other
      // exception goes back to the shell as not handled.
      case EXCEPTION_DEBUG_EVENT:
        if (e.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
          status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      // The debugger gets these file handles and has to close them itself.
      case CREATE_PROCESS_DEBUG_EVENT:
        if (e.u.CreateProcessInfo.hFile) CloseHandle(e.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (e.u.LoadDll.hFile) CloseHandle(e.u.LoadDll.hFile);
        break;
      default:
        break;
    }
    // The loop leaves only after ContinueDebugEvent, so the exiting process is let go before its
    // handles are closed.
    bool exited = e.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
    if (exited) run.exitCode = e.u.ExitProcess.dwExitCode;
    ContinueDebugEvent(e.dwProcessId, e.dwThreadId, status);
    if (exited) break;
  }
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return run;
}

// A trace line is: a right-aligned counter, a bracketed number, a tab, then a name and hex field
// in angle brackets. An optional group 1 follows: a dash and six or more hex or blank characters.
// After it come a tab, the text and CRLF. Group 1 is the thread id that the worker checks look
// for.
const std::regex kTrace(
    R"(^ *\d+: \[ *\d+\]\t< *[^<>]+?:[0-9A-Fa-f]+(-[ 0-9a-f]{6,})?>\t[^\r\n]*\r\n$)");

// Only full matches are kept, so report lines such as the critical-section statistics never count
// as trace.
std::vector<std::string> TraceLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (std::regex_match(l, kTrace)) out.push_back(l);
  return out;
}

}  // namespace

TEST(ProgramShell, WithoutSwitchesIsSilent) {
  DeleteFileA(LogPath().CStr());
  ShellRun run = Debug("plain");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_TRUE(TraceLines(run.debug).empty());
  EXPECT_FALSE(run.Contains("Type IDs count"));  // no exit report
  EXPECT_FALSE(FileExists(LogPath()));
}

TEST(ProgramShell, TraceToDebuggerOnly) {
  DeleteFileA(LogPath().CStr());
  ShellRun run = Debug("/l");
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_GE(TraceLines(run.debug).size(), 5u);
  EXPECT_FALSE(run.Contains("Allocated remains"));  // the memory map needs "/ll"
  EXPECT_FALSE(FileExists(LogPath()));
}

TEST(ProgramShell, TraceToDebuggerAndLogFile) {
  ShellRun run = Debug("/L /LL");  // the switches are compared in lower case
  EXPECT_EQ(run.exitCode, 0u);
  std::vector<std::string> traced = TraceLines(run.debug);
  auto has = [&](const char* text) {
    for (const auto& l : traced)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("<     Shell:"));
  EXPECT_TRUE(has("\t Shell started, 3 tokens\r\n"));  // indented by its own delta
  EXPECT_TRUE(has("\t inside the timed section\r\n"));
  EXPECT_TRUE(has("\tShell stopping, loop result 0\r\n"));
  EXPECT_TRUE(has("Profiler report [running "));
  EXPECT_TRUE(has("% Run, "));
  EXPECT_TRUE(has("Undeleted thunk control: "));

  // The worker's line and every line after it carry a thread id.
  size_t worker = traced.size();
  // The last line that mentions the worker wins. If there is none, worker stays at size() and the
  // next assertion stops the test.
  for (size_t i = 0; i < traced.size(); ++i)
    if (traced[i].find("from a worker thread") != std::string::npos) worker = i;
  ASSERT_LT(worker, traced.size());
  for (size_t i = 0; i < traced.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(traced[i], m, kTrace));
    EXPECT_EQ(m[1].matched, i >= worker) << traced[i];
  }

  // These report lines do not match kTrace, so they are looked for among all captured strings.
  EXPECT_TRUE(run.Contains("Critical section ["));
  EXPECT_TRUE(run.Contains("] shellSection: 1 hits, "));
  EXPECT_TRUE(run.Contains("Allocated remains: "));
  EXPECT_TRUE(run.Contains("Type IDs count: "));
  EXPECT_TRUE(run.Contains("Max. thunk index: 0 / 5041\r\n"));

  // The log file holds exactly the trace lines, in order.
  std::ifstream log(LogPath().CStr(), std::ios::binary);
  ASSERT_TRUE(log.good()) << LogPath().CStr();
  // The log is read in binary mode, so CRLF endings are compared byte for byte with the
  // concatenated trace lines.
  std::stringstream content;
  content << log.rdbuf();
  std::string expected;
  for (const auto& l : traced) expected += l;
  EXPECT_EQ(content.str(), expected);
  log.close();
  DeleteFileA(LogPath().CStr());
}
