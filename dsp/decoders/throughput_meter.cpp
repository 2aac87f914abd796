/*
 * Turns the units passed to Update and the counter ticks between calls into units per second. It
 * keeps running sums over a ring of the last kRingSize intervals. The first call after
 * construction or Reset only records the time.
 */
#include "decoders/throughput_meter.h"

namespace olkdsp {

TOlkDspThroughputMeter::TOlkDspThroughputMeter(const PerformanceClock& clock)
    : clock_(clock), frequency_(clock.frequency(clock.context)) {}

void TOlkDspThroughputMeter::Reset() {
  rate_ = 0;
  first_call_ = true;
  position_ = used_ = 0;
  unit_sum_ = tick_sum_ = 0;
}

void TOlkDspThroughputMeter::Update(uint32_t units) {
  if (units == 0) return;
  const int64_t now = clock_.counter(clock_.context);
  if (first_call_) {
    last_counter_ = now;
    first_call_ = false;
    return;
  }
  const uint64_t interval = uint64_t(now - last_counter_);
  last_counter_ = now;
  tick_sum_ += interval;
  unit_sum_ += units;
  Entry& e = ring_[position_];
  if (used_ == kRingSize) {
    tick_sum_ -= e.ticks;
    unit_sum_ -= e.units;
  } else {
    ++used_;
  }
  e = {interval, units};
  position_ = (position_ + 1) % kRingSize;
  if (tick_sum_ != 0) {
    // frequency x units easily exceeds 64 bits (10 MHz x 2^40 units): a 128-bit product.
    const unsigned __int128 product = (unsigned __int128)uint64_t(frequency_) * unit_sum_;
    // The integer division truncates: at frequency 10^9, 1000 units over 10^6 ticks gives 10^6
    // units/s. A tick sum of 0 leaves the previous rate in place.
    rate_ = double(product / tick_sum_);
  }
}

}  // namespace olkdsp
