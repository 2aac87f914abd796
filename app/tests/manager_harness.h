// Headless harness of the Manager under Wine: settings on a clean test registry, the Manager
// with every event bound to a recorder (event, thread, arguments), and a message pump that
// runs until a condition holds or a time-out ends the wait.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/manager.h"

struct RecordedEvent {
  std::string name;
  DWORD thread;
  DWORD tick;
  double a = 0, b = 0;
};

class EventRecorder {
 public:
  void Bind(Manager* manager);
  void Add(const char* name, double a = 0, double b = 0);
  std::vector<RecordedEvent> Events(const char* name) const;
  size_t Count(const char* name) const { return Events(name).size(); }
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

class ManagerHarness {
 public:
  ManagerHarness();
  ~ManagerHarness();

  // Pumps the GUI thread's messages until pred() holds; false after timeoutMs.
  bool PumpUntil(const std::function<bool()>& pred, DWORD timeoutMs);
  void Pump(DWORD ms) { PumpUntil([] { return false; }, ms); }
  // Builds the settings (and the Manager on them).
  void CreateManager();
  void DestroyManager();
  // Init, open the simulated receiver with the active-channel limit of its DDC count.
  void InitAndOpenSimulated();

  AppSettings* settings() { return settings_.get(); }
  Manager* manager() { return manager_.get(); }
  EventRecorder& events() { return recorder_; }
  std::vector<std::string> LogLines();

 private:
  std::unique_ptr<AppSettings> settings_;
  std::unique_ptr<Manager> manager_;
  EventRecorder recorder_;
};

// Clears the product's registry key of the test prefix.
void ClearProductKey();

// Ends the process if a step hangs, so that a deadlock fails the test instead of the run.
class Watchdog {
 public:
  explicit Watchdog(DWORD ms) : thread_([this, ms] {
    const DWORD start = GetTickCount();
    while (!done_ && GetTickCount() - start < ms) Sleep(20);
    if (!done_) {
      std::fprintf(stderr, "watchdog: a step hung\n");
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};
