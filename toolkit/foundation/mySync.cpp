#include "foundation/mySync.h"

#include <cstdio>
#include <cstring>

#include "foundation/myApplication.h"
#include "foundation/myContainers.h"

TmyTimeCounter::TmyTimeCounter() {
  RegisterType(this, 76, "TimeCounter");
  LARGE_INTEGER f;
  if (!QueryPerformanceFrequency(&f)) throw 0;
  frequency_ = f.QuadPart ? f.QuadPart : 1;
  start_ = Now();
}

// ---- TmyCriticalSection ----------------------------------------------------------------------

TmyCriticalSection::TmyCriticalSection(const char* name) : name_(nullptr), hits_(0), wait_(0) {
  RegisterType(this, 35, "CriticalSection");
  if (name) name_ = _strdup(name);
  InitializeCriticalSection(&lock_);
  if (Application && Application->GetCSMonitor()) Application->GetCSMonitor()->Add(this);
}

TmyCriticalSection::~TmyCriticalSection() {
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
  if (!StatisticsOn()) {
    EnterCriticalSection(&lock_);
    return;
  }
  uint64_t t0 = counter_.Elapsed(1000000000);
  EnterCriticalSection(&lock_);
  uint64_t t1 = counter_.Elapsed(1000000000);
  // Counted under the lock, so concurrent entries keep the sums consistent.
  hits_ = hits_ + 1;
  wait_ = wait_ + (t1 - t0);
}

// ---- TmyCriticalSectionsMonitor --------------------------------------------------------------

TmyCriticalSectionsMonitor::TmyCriticalSectionsMonitor() : sections_(new TmyList) {
  RegisterType(this, 35, "CriticalSectionMonitor");
  InitializeCriticalSection(&lock_);
}

TmyCriticalSectionsMonitor::~TmyCriticalSectionsMonitor() {
  delete sections_;
  DeleteCriticalSection(&lock_);
}

void TmyCriticalSectionsMonitor::Add(TmyCriticalSection* section) {
  EnterCriticalSection(&lock_);
  sections_->Insert(section, TmyList::kAppend);
  LeaveCriticalSection(&lock_);
}

bool TmyCriticalSectionsMonitor::Remove(TmyCriticalSection* section) {
  EnterCriticalSection(&lock_);
  int i = sections_->IndexOf(section);
  if (i >= 0) sections_->Delete(uint32_t(i));
  LeaveCriticalSection(&lock_);
  return i >= 0;
}
