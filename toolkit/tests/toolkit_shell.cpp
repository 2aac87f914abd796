// A windowless program shell on the toolkit foundation: the application object is built before
// main runs (command line, trace switches, log file, window class, thunk space); main traces,
// times a section, uses a critical section, traces from a second thread, runs the message loop
// until WM_QUIT and returns, after which the exit report follows. Started with "/l" and "/ll" it
// shows the trace on the debugger output and in Documents\Ostrevan\toolkit_shell.log.
#include <windows.h>

#include <thread>

#include "foundation/myApplication.h"
#include "foundation/myProfiler.h"
#include "foundation/mySync.h"

namespace {

LRESULT CALLBACK Nothing(void*, UINT, WPARAM, LPARAM) { return 0; }

class Shell : public TmyObject {
 public:
  Shell() { RegisterType(this, 'z', "Shell"); }

  int Run() {
    Trace(this, 1, "Shell started, %u tokens", TmyApplication::ArgCount());
    {
      TMY_PROFILE_SCOPE();
      TmyCriticalSection section("shellSection");
      TmyLock lock(section);
      Trace(this, 0, "inside the timed section");
    }
    // Left allocated on purpose: the exit report names it.
    Application->AllocThunk(reinterpret_cast<void*>(&Nothing), this);
    std::thread([this] { Trace(this, 0, "from a worker thread"); }).join();
    Trace(this, -1, "back on the main thread");
    PostQuitMessage(0);
    int result = Application->Run();
    Trace(this, 0, "Shell stopping, loop result %d", result);
    return result;
  }
};

}  // namespace

int main() {
  Shell shell;
  return shell.Run();
}
