/*
 * Implements the timed critical section and the watchdog that reports stalls. A TmyCriticalSection
 * registers with the application's monitor, when there is one, at construction, and leaves it
 * before its lock is deleted. While trace flags are set, Enter adds the time it waited to the
 * section's hit and wait totals. The monitor's thread wakes every period / 2 ms and checks the
 * application's activity tick against the probed clock, and also checks the modifier keys. On a
 * stall, or on Alt+Shift+Ctrl, it dumps every registered section's owner and counts and then the
 * application's threads. Add, Remove and Dump exclude each other through the list's own section.
 */
#include "foundation/mySync.h"

#include <cstdio>
#include <cstring>

#include "foundation/myApplication.h"
#include "foundation/myContainers.h"

TmyTimeCounter::TmyTimeCounter() {
  RegisterType(this, 76, "TimeCounter");
  LARGE_INTEGER f;
  if (!QueryPerformanceFrequency(&f)) throw 0;
  // A zero frequency is replaced by 1, so TicksTo never divides by zero.
  frequency_ = f.QuadPart ? f.QuadPart : 1;
  start_ = Now();
}

// ---- TmyCriticalSection ----------------------------------------------------------------------

TmyCriticalSection::TmyCriticalSection(const char* name) : name_(nullptr), hits_(0), wait_(0) {
  RegisterType(this, 35, "CriticalSection");
  // The name is copied, so the caller's buffer may go away; the copy is freed in the destructor.
  if (name) name_ = _strdup(name);
  InitializeCriticalSection(&lock_);
  if (Application && Application->GetCSMonitor()) Application->GetCSMonitor()->Add(this);
}

TmyCriticalSection::~TmyCriticalSection() {
  // Leaving the monitor first keeps Dump from reading a lock that is about to be deleted.
  if (Application && Application->GetCSMonitor()) Application->GetCSMonitor()->Remove(this);
  DeleteCriticalSection(&lock_);
  if (StatisticsOn()) {
    char line[256];
    snprintf(line, sizeof line, "Critical section [%p] %s: %llu hits, %.3fsec\r\n",
             static_cast<void*>(this), name_ ? name_ : "", (unsigned long long)hits_,
             double(wait_) / 1e9);
    size_t n = strlen(line);
    if (n >= 2 && (line[n - 2] != '\r' || line[n - 1] != '\n')) {  // cut: keep the line end
      line[n - 2] = '\r';
      line[n - 1] = '\n';
    }
    OutputDebugStringA(line);
  }
  free(name_);
}

bool TmyCriticalSection::StatisticsOn() {
  return Application && Application->GetTraceFlags() != 0;
}

void TmyCriticalSection::Enter() {
  // Statistics are checked on every entry, so changing the trace flags takes effect at the next
  // Enter.
  if (!StatisticsOn()) {
    EnterCriticalSection(&lock_);
    return;
  }
  // Both readings are in nanoseconds since this section was built, so their difference is the time
  // spent blocked on the lock.
  uint64_t t0 = counter_.Elapsed(1000000000);
  EnterCriticalSection(&lock_);
  uint64_t t1 = counter_.Elapsed(1000000000);
  // Counted under the lock, so concurrent entries keep the sums consistent.
  hits_ = hits_ + 1;
  wait_ = wait_ + (t1 - t0);
}

// ---- TmyCriticalSectionsMonitor --------------------------------------------------------------

namespace {

uint32_t SystemTick() { return GetTickCount(); }
bool SystemDebugger() { return IsDebuggerPresent() != 0; }
uint32_t SystemModifierKeys() {
  uint32_t bits = 0;
  if (GetAsyncKeyState(VK_MENU) & 0x8000) bits |= 1;
  if (GetAsyncKeyState(VK_SHIFT) & 0x8000) bits |= 2;
  if (GetAsyncKeyState(VK_CONTROL) & 0x8000) bits |= 4;
  return bits;
}
const TmyCriticalSectionsMonitor::Probes kSystemProbes = {&SystemTick, &SystemDebugger,
                                                          &SystemModifierKeys};
// Watch reads this pointer once per wake, so a SetProbes call takes effect at the next wake, and
// each check uses one set of probes.
const TmyCriticalSectionsMonitor::Probes* volatile probes = &kSystemProbes;

}  // namespace

void TmyCriticalSectionsMonitor::SetProbes(const Probes* p) { probes = p ? p : &kSystemProbes; }

// The stop event is auto-reset and starts unsignalled. The watch thread is started only after
// every field it reads has been set.
TmyCriticalSectionsMonitor::TmyCriticalSectionsMonitor(uint32_t period)
    : listLock_(new TmyCriticalSection("CS List")),
      sections_(new TmyList),
      stop_(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      thread_(nullptr),
      period_(period) {
  RegisterType(this, '#', "CriticalSectionMonitor");
  thread_ = CreateThread(nullptr, 0, &ThreadProc, this, 0, nullptr);
}

TmyCriticalSectionsMonitor::~TmyCriticalSectionsMonitor() {
  // The thread is stopped and joined before the list and its lock are deleted, because Watch and
  // Dump use both.
  SetEvent(stop_);
  if (thread_) {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  CloseHandle(stop_);
  delete sections_;  // holds pointers only: the sections are not ours
  delete listLock_;
}

void TmyCriticalSectionsMonitor::Add(TmyCriticalSection* section) {
  TmyLock hold(*listLock_);
  sections_->Insert(section, TmyList::kAppend);
}

bool TmyCriticalSectionsMonitor::Remove(TmyCriticalSection* section) {
  TmyLock hold(*listLock_);
  // Searches from the end and removes only the first match found; false when the section was never
  // added.
  for (uint32_t i = sections_->Count(); i-- > 0;)
    if (sections_->Item(i) == section) {
      sections_->Delete(i);
      return true;
    }
  return false;
}

DWORD WINAPI TmyCriticalSectionsMonitor::ThreadProc(void* monitor) {
  static_cast<TmyCriticalSectionsMonitor*>(monitor)->Watch();
  return 0;
}

void TmyCriticalSectionsMonitor::Watch() {
  uint32_t reported = 0;
  for (;;) {
    // A signalled stop ends the thread; a timeout means the next check is due.
    if (WaitForSingleObject(stop_, period_ / 2) == WAIT_OBJECT_0) {
      Trace(this, 0, "CS stop event signaled in thread %p!", static_cast<void*>(this));
      return;
    }
    const Probes* p = probes;
    uint32_t activity = Application ? Application->ActivityTick() : 0;
    // A tick of 0 was never refreshed: nothing can be said about a stall then.
    if (activity && !p->debuggerPresent() && activity != reported &&
        p->tick() - activity > period_) {
      Trace(this, 0, "CS monitor: Deadlock detected");
      Dump();
      reported = activity;
    }
    // This dump repeats on every wake for as long as all three keys are held.
    if ((p->modifierKeys() & 7) == 7) {
      Trace(this, 0, "CS monitor: Shifts pressed");
      Dump();
    }
  }
}

void TmyCriticalSectionsMonitor::Dump() {
  OutputDebugStringA("\r\nCS list follows:\r\n");
  {
    TmyLock hold(*listLock_);
    for (uint32_t i = 0; i < sections_->Count(); ++i) {
      auto* s = static_cast<TmyCriticalSection*>(sections_->Item(i));
      // The fields of other threads' sections are read without taking them: a snapshot.
      const CRITICAL_SECTION& c = s->lock_;
      char line[1024];
      int n = snprintf(line, sizeof line, "CS#%5d:\towning threadID=%x,\tlock=%d,\trecurs=%d,\t%s\r\n",
                       int(i), unsigned(uintptr_t(c.OwningThread)), int(c.LockCount),
                       int(c.RecursionCount), s->Name() ? s->Name() : "");
      if (n >= int(sizeof line)) memcpy(line + sizeof line - 3, "\r\n", 3);  // cut, keep the end
      OutputDebugStringA(line);
    }
  }
  // The thread dump runs after the list lock is released.
  if (Application) Application->DumpThreads();
}
