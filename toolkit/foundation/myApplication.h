// TmyApplication: the one process-wide object of the toolkit. Command line and trace switches,
// log file, class registry, the window class "TmyComponent", the thunk space through which
// windows and timers reach their controls, the message loop and the exit report.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myObject.h"
#include "foundation/myString.h"

class TmyFile;
class TmyProfiler;
class TmyCriticalSectionsMonitor;
class TmyComponent;

// Start-up order of the process-wide objects (GCC init_priority): the application first, then
// the framework's "ComponentInvalidate" section, then the trace's time counter.
#define TMY_INIT_PRIORITY_APPLICATION 1000
#define TMY_INIT_PRIORITY_COMPONENT_INVALIDATE 1001
#define TMY_INIT_PRIORITY_TRACE_COUNTER 1002

// Tokens of a command line: separators are the bytes 0..32; a token starting with two double
// quotes is skipped; double quotes enclose parts taken as they are; a token holds at most 4095
// characters. Index 0 is the program token; past the last token the result is empty.
TmyString CommandLineToken(const char* line, uint32_t index);
uint32_t CommandLineTokenCount(const char* line);

class TmyApplication : public TmyObject {
 public:
  // x64 thunk: mov rcx, control; mov rax, target; jmp rax (22 bytes, padded to 24).
  static constexpr uint32_t kThunkSize = 24;
  static constexpr uint32_t kThunkCount = 5041;
  static constexpr uint32_t kThunkSpaceSize = kThunkSize * kThunkCount;

  TmyApplication();
  ~TmyApplication() override;
  TmyApplication(const TmyApplication&) = delete;
  TmyApplication& operator=(const TmyApplication&) = delete;

  static TmyString GetArg(uint32_t index);
  static uint32_t ArgCount();

  // A thunk that calls target with the control in place of its first argument; null when all
  // thunks are in use or the thunk could not be written.
  void* AllocThunk(void* target, void* control);
  void FreeThunk(void* thunk);
  void* ControlByThunk(const void* address);
  uint8_t* GetThunkSpace() const { return thunkSpace_; }
  bool ThunkInUse(uint32_t slot) const { return thunkSlots_.Contains(slot) != 0; }
  uint32_t HighestThunkIndex() const { return highestThunk_; }

  int Run();
  int ProcessMessages(HWND window);
  void Terminate() { quit_ = 1; }
  bool IsTerminated() const { return quit_ != 0; }

  void SetMainWindow(TmyComponent* window) { mainWindow_ = window; }
  TmyComponent* GetMainWindow() const { return mainWindow_; }
  void SetActiveComponent(TmyComponent* c) { activeComponent_ = c; }
  TmyComponent* GetActiveComponent() const { return activeComponent_; }

  // The hover monitor and the tooltip belong to the window framework, which makes them on first
  // use and hands them over here; the application deletes them at exit.
  void SetHoverMonitor(TmyObject* monitor) { hoverMonitor_ = monitor; }
  TmyObject* GetHoverMonitor() const { return hoverMonitor_; }
  void SetToolTip(TmyObject* tooltip) { tooltip_ = tooltip; }
  TmyObject* GetToolTipObject() const { return tooltip_; }
  bool HasToolTip() const { return tooltip_ != nullptr; }

  // The class "TmyComponent" is registered at start-up, before the framework exists; its first
  // messages go to this procedure, which the framework sets (DefWindowProcA until then).
  static void SetInitialWindowProc(WNDPROC proc);

  ATOM GetClassAtom() const { return classAtom_; }
  HCURSOR GetArrowCursor() const { return arrowCursor_; }
  HINSTANCE GetInstance() const { return instance_; }
  TmyFile* GetLogFile() const { return logFile_; }
  TmyCriticalSectionsMonitor* GetCSMonitor() const { return csMonitor_; }
  TmyProfiler* GetProfiler() const { return profiler_; }
  uint32_t GetMonitorTick() const { return monitorTick_; }
  // The GetTickCount value the deadlock monitor compares with: a stall is a tick older than
  // its period. 0 (never refreshed) reports no stall.
  uint32_t ActivityTick() const { return monitorTick_; }
  void SetActivityTick(uint32_t tick) { monitorTick_ = tick; }
  // On: makes the deadlock monitor with the period unless one exists; off: removes it.
  void EnableCSMonitor(bool on, uint32_t period);

  void SetTraceFlags(uint32_t flags);
  void DumpThreads();

 private:
  bool WriteThunk(uint32_t slot, const void* control, const void* target);
  // The slot of a thunk address; -1 (after a trace line) when it is no thunk of the space.
  int SlotOf(const void* address, const char* what);

  TmyProfiler* profiler_ = nullptr;
  TmyObject* hoverMonitor_ = nullptr;
  TmyCriticalSectionsMonitor* csMonitor_ = nullptr;
  TmyFile* logFile_ = nullptr;
  volatile uint32_t monitorTick_ = 0;
  HCURSOR arrowCursor_ = nullptr;
  ATOM classAtom_ = 0;
  uint8_t* thunkSpace_ = nullptr;
  TmySet thunkSlots_;
  uint32_t highestThunk_ = 0;
  TmyComponent* mainWindow_ = nullptr;
  TmyComponent* activeComponent_ = nullptr;
  volatile uint32_t quit_ = 0;
  HINSTANCE instance_ = nullptr;
  TmyObject* tooltip_ = nullptr;
};

// The application object; null before it is built and after it is destroyed.
extern TmyApplication* Application;

// Writes the committed regions of the process that match the mask to the debugger output.
void DumpMemoryMap(uint32_t mask);
