// Throughput meter (class 0xF0000): units per second over the last 256 updates, timed with a
// performance counter. The only class outside the live-object accounting.
#pragma once

#include <stdint.h>

#include "decoders/block_input.h"
#include "decoders/performance_clock.h"
#include "olkdsp.h"

namespace olkdsp {

class TOlkDspThroughputMeter final
    : public TOlkDspRefCounted<TOlkDspThroughputMeter, IOlkDspThroughputMeter> {
 public:
  explicit TOlkDspThroughputMeter(const PerformanceClock& clock = PlatformPerformanceClock());
  virtual ~TOlkDspThroughputMeter() = default;

  bool Usable() const { return true; }

  uint32_t GetClassId() override { return OLKDSP_CLASS_THROUGHPUT_METER; }
  double GetRate() override { return rate_; }
  void Reset() override;
  void Update(uint32_t units) override;

  static constexpr uint32_t kRingSize = 256;

 private:
  struct Entry {
    uint64_t ticks;
    uint32_t units;
  };

  PerformanceClock clock_;
  bool first_call_ = true;
  double rate_ = 0;
  int64_t last_counter_ = 0;
  int64_t frequency_ = 0;
  Entry ring_[kRingSize] = {};
  uint32_t position_ = 0;
  uint32_t used_ = 0;
  // 256 units of up to 2^32 - 1 each fit in 64 bits, so the sum never wraps.
  uint64_t unit_sum_ = 0;
  uint64_t tick_sum_ = 0;
};

}  // namespace olkdsp
