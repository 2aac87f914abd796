#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "foundation/mySync.h"
#include "test_support.h"

TEST(TimeCounter, ConversionsDoNotWrap) {
  TmyTimeCounter c;
  uint64_t f = uint64_t(c.Frequency());
  EXPECT_EQ(c.TicksTo(f, 1000), 1000u);
  // Three hours in nanoseconds: the product ticks x 1e9 is far beyond 64 bits.
  EXPECT_EQ(c.TicksTo(f * 3 * 3600, 1000000000), 3ull * 3600 * 1000000000);
  EXPECT_EQ(c.TicksTo(f * 24 * 3600 * 400, 1000), 400ull * 24 * 3600 * 1000);
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  uint64_t a = c.Elapsed(1000000000);
  Sleep(20);
  uint64_t b = c.Elapsed(1000000000);
  QueryPerformanceCounter(&after);
  EXPECT_GE(b - a, 15000000u);
  // No longer than this thread saw pass around the two readings, however late it ran.
  const double seconds = double(after.QuadPart - before.QuadPart) / double(frequency.QuadPart);
  EXPECT_LE(double(b - a), seconds * 1e9 + 1.0);
}

TEST(CriticalSection, StatisticsLineOnlyWhileTracing) {
  DebugCapture capture;
  { TmyCriticalSection quiet("quiet"); quiet.Enter(); quiet.Leave(); }
  EXPECT_FALSE(capture.Contains("Critical section"));

  TracingOn on;
  auto* named = new TmyCriticalSection("mySection");
  for (int i = 0; i < 3; ++i) {
    named->Enter();
    named->Enter();  // nests
    named->Leave();
    named->Leave();
  }
  EXPECT_EQ(named->Hits(), 6u);
  delete named;
  delete new TmyCriticalSection(nullptr);
  delete new TmyCriticalSection(std::string(400, 'n').c_str());
  ASSERT_EQ(capture.lines.size(), 3u);
  std::regex line(R"(^Critical section \[[0-9A-Fa-fx]+\] (.*): (\d+) hits, (\d+\.\d{3})sec\r\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(capture.lines[0], m, line)) << capture.lines[0];
  EXPECT_EQ(m[1], "mySection");
  EXPECT_EQ(m[2], "6");
  ASSERT_TRUE(std::regex_match(capture.lines[1], m, line)) << capture.lines[1];
  EXPECT_EQ(m[1], "");
  // A name too long for the 256-character line is cut; the line keeps its end.
  EXPECT_EQ(capture.lines[2].size(), 255u);
  EXPECT_EQ(capture.lines[2].substr(253), "\r\n");
}

TEST(CriticalSection, ExcludesAndMeasuresWaits) {
  TracingOn on;
  // A busy machine may run this thread on only once the holder has let go, when it waits for
  // nothing: such a round is taken again (a few at most).
  for (int round = 0; round < 5; ++round) {
    TmyCriticalSection section("contended");
    long counter = 0;
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
      TmyLock lock(section);
      SetEvent(held);
      Sleep(50);
      counter += 1;
    });
    WaitForSingleObject(held, INFINITE);
    CloseHandle(held);
    {
      TmyLock lock(section);
      counter += 1;
    }
    holder.join();
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(section.Hits(), 2u);
    if (section.WaitNs() > 20000000u) break;  // the main thread waited for the holder
    EXPECT_LT(round, 4) << "no wait measured: " << section.WaitNs() << " ns";
  }
}
