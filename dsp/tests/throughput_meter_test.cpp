// Throughput meter on a hand-driven clock: first update only takes the time, zero units are
// ignored, the rate is the truncated quotient over the last 256 updates, and sums that outgrow
// 32 bits (units) and 64 bits (frequency x units) still give the right rate.
#include <vector>

#include <gtest/gtest.h>

#include "decoders/throughput_meter.h"
#include "frame/object_registry.h"

using namespace olkdsp;

namespace {

struct FakeClock {
  int64_t now = 1000;
  int64_t frequency = 10000000;  // 10 MHz, a common performance-counter rate
  int reads = 0;
  PerformanceClock Seam() {
    return {[](void* c) {
              FakeClock* f = static_cast<FakeClock*>(c);
              ++f->reads;
              return f->now;
            },
            [](void* c) { return static_cast<FakeClock*>(c)->frequency; }, this};
  }
};

TEST(ThroughputMeter, FirstUpdateZeroUnitsAndReset) {
  FakeClock clock;
  const uint32_t live = LiveObjectTotal();
  TOlkDspThroughputMeter m(clock.Seam());
  EXPECT_EQ(live, LiveObjectTotal());  // never counted
  EXPECT_EQ(0xF0000u, m.GetClassId());
  EXPECT_EQ(0.0, m.GetRate());
  m.Update(0);  // ignored, also as the first call: no time taken
  EXPECT_EQ(0, clock.reads);
  m.Update(500);  // only takes the time
  EXPECT_EQ(0.0, m.GetRate());
  clock.now += 30000;  // 3 ms
  m.Update(0);
  m.Update(100);
  EXPECT_EQ(33333.0, m.GetRate());  // 1e7 x 100 / 30000, truncated
  m.Reset();
  EXPECT_EQ(0.0, m.GetRate());
  clock.now += 1;
  m.Update(7);
  EXPECT_EQ(0.0, m.GetRate());
  clock.now += 100000;
  m.Update(1000);
  EXPECT_EQ(100000.0, m.GetRate());
}

// 100 units every 10 ms gives 10000 per second; after a change of pace the old intervals leave
// the window one by one and are gone after 256 updates.
TEST(ThroughputMeter, RateOverTheLast256Updates) {
  FakeClock clock;
  TOlkDspThroughputMeter m(clock.Seam());
  m.Update(1);
  for (int i = 0; i < 300; ++i) {
    clock.now += 100000;
    m.Update(100);
  }
  EXPECT_EQ(10000.0, m.GetRate());
  for (int i = 1; i <= 256; ++i) {
    clock.now += 50000;
    m.Update(100);
    const uint64_t units = 100 * 256;
    const uint64_t ticks = uint64_t(i) * 50000 + uint64_t(256 - i) * 100000;
    ASSERT_EQ(double(10000000 * units / ticks), m.GetRate()) << i;
  }
  EXPECT_EQ(20000.0, m.GetRate());
}

// 256 updates of 4e9 units: the unit sum passes 2^32 and frequency x units passes 2^64.
TEST(ThroughputMeter, LargeCountsDoNotWrap) {
  FakeClock clock;
  TOlkDspThroughputMeter m(clock.Seam());
  m.Update(1);
  for (int i = 0; i < 256; ++i) {
    clock.now += 10000000;  // one second each
    m.Update(4000000000u);
  }
  EXPECT_EQ(4e9, m.GetRate());
}

}  // namespace
