/*
 * Mixes a real signal down to complex by walking a shared table whose size equals the sample rate,
 * frequency_ entries per sample, with the position kept in index_ across calls. The constructor
 * acquires a table for the default rate. If that fails, table_ stays null and the mix calls write
 * zeros until SetSampleRate obtains a table.
 */
#include "osc/oscillator_object.h"

#include <string.h>

#include "frame/last_error.h"
#include "osc/osc_tables.h"

namespace olkdsp {

TOlkDspOscillator::TOlkDspOscillator() : TOlkDspCountedObject(OLKDSP_CLASS_OSCILLATOR) {
  table_ = AcquireOscTable(rate_);
  table_size_ = table_ ? rate_ : 0;
}

TOlkDspOscillator::~TOlkDspOscillator() {
  if (table_) ReleaseOscTable(table_size_);
}

uint32_t TOlkDspOscillator::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// An equal rate with a table is a no-op that keeps the phase. An equal rate without a table
// retries the acquisition.
OlkBool TOlkDspOscillator::SetSampleRate(uint32_t rate) {
  if (rate == rate_ && table_) {
    last_error_ = kErrorSuccess;
    return 1;
  }
  if (rate == 0) {
    last_error_ = kErrorInvalidParameter;
    return 0;
  }
  // The new table first: when it cannot be had, the old table, rate and phase stay as they were.
  const float* table = AcquireOscTable(rate);
  if (!table) {
    last_error_ = kErrorOutOfMemory;
    return 0;
  }
  if (table_) ReleaseOscTable(table_size_);
  table_ = table;
  table_size_ = rate;
  rate_ = rate;
  // The old index can exceed the new size, so the phase restarts at entry 0.
  index_ = 0;
  last_error_ = kErrorSuccess;
  return 1;
}

OlkBool TOlkDspOscillator::SetFrequency(uint32_t hz) {
  frequency_ = hz;
  return 1;
}

template <class T>
void TOlkDspOscillator::Mix(float* out, const T* in, uint32_t n, float scale) {
  if (n == 0) return;
  if (!table_) {  // no table could be built: silence, not a walk through a null table
    memset(out, 0, sizeof(float) * 2 * size_t(n));
    return;
  }
  // Samples are scaled into float in pieces of 256 on the stack, and index_ carries the phase from
  // one piece to the next. Output is 2 n floats.
  float chunk[256];
  for (uint32_t done = 0; done < n;) {
    const uint32_t m = n - done < 256 ? n - done : 256;
    for (uint32_t i = 0; i < m; ++i) chunk[i] = float(in[done + i]) * scale;
    g_mixer_kernels.MixReal(out + 2 * size_t(done), chunk, m, &index_, frequency_, table_size_,
                            table_);
    done += m;
  }
}

void TOlkDspOscillator::MixFloat(float* out, const float* in, uint32_t n) {
  if (n == 0) return;
  if (!table_) {
    memset(out, 0, sizeof(float) * 2 * size_t(n));
    return;
  }
  g_mixer_kernels.MixReal(out, in, n, &index_, frequency_, table_size_, table_);
}

void TOlkDspOscillator::MixInt(float* out, const int32_t* in, uint32_t n) {
  // 2^-31 maps the int32 range onto -1 .. 1, and MixShort uses 2^-15 for int16.
  Mix(out, in, n, 4.656612873077393e-10f);
}

void TOlkDspOscillator::MixShort(float* out, const int16_t* in, uint32_t n) {
  Mix(out, in, n, 3.0517578125e-05f);
}

}  // namespace olkdsp
