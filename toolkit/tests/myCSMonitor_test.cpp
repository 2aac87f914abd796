#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "foundation/myApplication.h"
#include "foundation/mySync.h"
#include "test_support.h"

namespace {

// The monitor's view of the system, set by the test.
std::atomic<uint32_t> fakeTick{0};
std::atomic<bool> fakeDebugger{false};
std::atomic<uint32_t> fakeKeys{0};
std::atomic<int> keyReads{0};  // the watch thread reads the keys once a wake-up
const TmyCriticalSectionsMonitor::Probes kFake = {
    [] { return fakeTick.load(); }, [] { return fakeDebugger.load(); },
    [] {
      ++keyReads;
      return fakeKeys.load();
    }};

class CSMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeTick = 0;
    fakeDebugger = false;
    fakeKeys = 0;
    TmyCriticalSectionsMonitor::SetProbes(&kFake);
  }
  void TearDown() override {
    Application->EnableCSMonitor(false, 0);
    Application->SetActivityTick(0);
    TmyCriticalSectionsMonitor::SetProbes(nullptr);
  }
  // Lets the watch thread (period 100: a wake-up every 50 ms) run a few times.
  static void Wakeups(int n) { Sleep(DWORD(55 * n)); }
  static int Count(const DebugCapture& c, const std::string& text) { return c.Count(text); }
  // A loaded machine may wake the watch thread late: waits (at most 60 s) for n such lines.
  static int WaitForCount(const DebugCapture& c, const std::string& text, int n) {
    for (DWORD start = GetTickCount(); c.Count(text) < n && GetTickCount() - start < 60000;) Wakeups(1);
    return c.Count(text);
  }
};

}  // namespace

TEST_F(CSMonitorTest, ListsRegisteredSectionsWithTheirOwners) {
  TmyCriticalSection before("made before");
  Application->EnableCSMonitor(true, 100);
  auto* monitor = Application->GetCSMonitor();
  ASSERT_NE(monitor, nullptr);
  Application->EnableCSMonitor(true, 5000);  // a second call changes nothing
  EXPECT_EQ(Application->GetCSMonitor(), monitor);
  EXPECT_EQ(monitor->Period(), 100u);

  auto* a = new TmyCriticalSection("alpha");
  TmyCriticalSection held("held twice");
  TmyCriticalSection unnamed;
  TmyCriticalSection longName(std::string(2000, 'n').c_str());
  delete a;  // leaves the list: indices are positions
  held.Enter();
  held.Enter();

  DebugCapture capture;
  monitor->Dump();
  held.Leave();
  held.Leave();
  EXPECT_TRUE(capture.Contains("CS list follows:"));
  EXPECT_FALSE(capture.Contains("made before"));
  EXPECT_FALSE(capture.Contains("alpha"));
  std::regex line(R"(^CS# +(\d+):\towning threadID=([0-9a-f]+),\tlock=(-?\d+),\trecurs=(\d+),\t(.*)\r\n$)");
  std::smatch m;
  std::vector<std::string> dump;
  for (const auto& l : capture.lines)
    if (l.rfind("CS#", 0) == 0) dump.push_back(l);
  ASSERT_EQ(dump.size(), 3u);
  ASSERT_TRUE(std::regex_match(dump[0], m, line)) << dump[0];
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ(std::stoul(m[2], nullptr, 16), GetCurrentThreadId());
  EXPECT_EQ(m[4], "2");
  EXPECT_EQ(m[5], "held twice");
  ASSERT_TRUE(std::regex_match(dump[1], m, line)) << dump[1];
  EXPECT_EQ(m[1], "1");
  EXPECT_EQ(m[2], "0");
  EXPECT_EQ(m[5], "");
  // A name too long for the line is cut; the line keeps its end.
  EXPECT_EQ(dump[2].size(), 1023u);
  EXPECT_EQ(dump[2].substr(1021), "\r\n");
  EXPECT_TRUE(capture.Contains("Threads dump follows:"));

  Application->EnableCSMonitor(false, 0);
  EXPECT_EQ(Application->GetCSMonitor(), nullptr);
}

// A stall is an activity tick older than the period: reported once per tick, never while the
// tick is 0 or a debugger is attached.
TEST_F(CSMonitorTest, ReportsAStallOncePerActivityTick) {
  DebugCapture capture;
  TracingOn on;
  Application->EnableCSMonitor(true, 100);
  fakeTick = 100000;
  Wakeups(3);  // tick 0: never refreshed, nothing to say
  EXPECT_EQ(Count(capture, "Deadlock detected"), 0);

  Application->SetActivityTick(100000 - 100);  // exactly the period: not yet a stall
  Wakeups(3);
  EXPECT_EQ(Count(capture, "Deadlock detected"), 0);

  fakeTick = 100001;
  EXPECT_EQ(WaitForCount(capture, "Deadlock detected", 1), 1);
  Wakeups(3);
  EXPECT_EQ(Count(capture, "Deadlock detected"), 1);
  EXPECT_GE(Count(capture, "CS list follows:"), 1);

  fakeDebugger = true;
  Application->SetActivityTick(50000);
  Wakeups(3);
  EXPECT_EQ(Count(capture, "Deadlock detected"), 1);
  fakeDebugger = false;
  EXPECT_EQ(WaitForCount(capture, "Deadlock detected", 2), 2);
  Wakeups(3);
  EXPECT_EQ(Count(capture, "Deadlock detected"), 2);
}

TEST_F(CSMonitorTest, DumpsWhileAltShiftCtrlAreHeld) {
  DebugCapture capture;
  TracingOn on;
  fakeDebugger = true;  // the keys work with a debugger too
  Application->EnableCSMonitor(true, 100);
  fakeKeys = 3;  // Alt and Shift only
  Wakeups(3);
  EXPECT_EQ(Count(capture, "Shifts pressed"), 0);
  fakeKeys = 7;
  EXPECT_GE(WaitForCount(capture, "Shifts pressed", 2), 2);  // at every wake-up while held
  fakeKeys = 0;
  // A wake-up that read the keys before they were let go may still dump: it is over once the
  // next one has read them.
  const int reads = keyReads;
  for (DWORD start = GetTickCount(); keyReads <= reads && GetTickCount() - start < 60000;) Wakeups(1);
  EXPECT_GT(keyReads.load(), reads) << "the watch thread stopped";
  const int dumps = Count(capture, "Shifts pressed");
  Wakeups(2);
  EXPECT_EQ(Count(capture, "Shifts pressed"), dumps);

  Application->EnableCSMonitor(false, 0);
  EXPECT_TRUE(capture.Contains("CS stop event signaled in thread"));
}
