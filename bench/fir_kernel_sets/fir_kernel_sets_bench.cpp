// Speed of every FIR kernel the second-stage chain and the audio chain use, in every kernel set
// this processor runs: ns per output, time-stamp-counter cycles per output, and the load-port
// bound (two loads per cycle: T/8 cycles per real AVX output, T/4 per complex one).
#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cpu_features.h"
#include "dsp/fir_filter.h"
#include "simd/fir_kernel_sets.h"

namespace {

struct chain_filter {
  const char* role;
  bool complex;
  uint64_t T, L, M;
};

const chain_filter chain[] = {
    {"ddc2 stage 1 (boxcar /3)", true, 12, 1, 3},
    {"ddc2 stage 2 (sinc /5)", true, 56, 1, 5},
    {"ddc2 stage 3 (9/16, 396 taps)", true, 44, 9, 16},
    {"channel filter (256 taps)", true, 256, 1, 1},
    {"audio 48k stage 1 (/5)", false, 96, 1, 5},
    {"audio 48k stage 2 (96/125)", false, 72, 96, 125},
    {"audio 64k stage 1 (256/625)", false, 24, 256, 625},
    {"audio 64k stage 2 (/2)", false, 112, 1, 2},
    {"audio 96k stage 1 (2/5)", false, 64, 2, 5},
    {"audio 128k stage 1 (4/5)", false, 16, 4, 5},
    {"audio 128k stage 2 (64/125)", false, 112, 64, 125},
    {"audio 192k stage 1 (4/5)", false, 32, 4, 5},
    {"audio 192k stage 2 (96/125)", false, 80, 96, 125},
    {"audio band-pass (256 taps)", false, 256, 1, 1},
};

// Core clock cycles per time-stamp tick (the TSC runs at a fixed rate, the core with boost):
// a chain of dependent integer additions takes exactly one core cycle each.
// The best of several short runs: preemption and a busy sibling thread only ever lower it.
double core_cycles_per_tick_once() {
  constexpr uint64_t rounds = 2000000;
  uint64_t x = 0;
  const uint64_t start = __rdtsc();
  for (uint64_t r = 0; r < rounds; ++r)
    asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                 "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                 : "+r"(x));
  return double(rounds * 8) / double(__rdtsc() - start);
}

double core_cycles_per_tick() {
  double best = 0;
  for (int trial = 0; trial < 20; ++trial) {
    const double r = core_cycles_per_tick_once();
    if (r > best) best = r;
  }
  return best;
}

double core_per_tick = 1.0;

struct kernel_set {
  const char* name;
  fir_selector real;
  fir_selector_complex complex;
};

template <class Filter, class Selector>
void measure(const chain_filter& c, Selector select, const char* set, double seconds) {
  constexpr uint64_t block = 8192;
  const uint64_t S = c.complex ? 2 : 1;
  const uint64_t N = c.T * c.L;
  float* coefficients = static_cast<float*>(_mm_malloc(N * S * sizeof(float), 32));
  for (uint64_t k = 0; k < N * S; ++k) coefficients[k] = float(k % 13) * 0.01f - 0.06f;
  std::vector<float> in((block + c.T) * S), out((block + c.T) * S * 2);
  for (size_t k = 0; k < in.size(); ++k) in[k] = float(k % 101) * 0.02f - 1.0f;

  Filter f;
  f.coeffs = coefficients;
  f.num_taps = N;
  f.interp = c.L;
  f.decim = c.M;
  f.taps_per_phase = c.T;
  f.kernel = select(&f);

  // Best of several trials: on a shared machine other work only ever slows a trial down.
  double best_ns = 1e30, ticks_per_output = 1e30;
  for (int trial = 0; trial < 10; ++trial) {
    uint64_t outputs = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint64_t tsc_start = __rdtsc();
    double elapsed = 0;
    do {
      for (int r = 0; r < 4; ++r) outputs += f.kernel(&f, out.data(), in.data(), block);
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds / 10);
    const uint64_t ticks = __rdtsc() - tsc_start;
    if (elapsed * 1e9 / double(outputs) < best_ns) best_ns = elapsed * 1e9 / double(outputs);
    if (double(ticks) / double(outputs) < ticks_per_output) ticks_per_output = double(ticks) / double(outputs);
  }
  f.coeffs = nullptr;
  _mm_free(coefficients);

  const double bound = c.complex ? c.T / 4.0 : c.T / 8.0;
  const double cycles = ticks_per_output * core_per_tick;
  char name[64];
  fir_kernel_name(name, sizeof name, set, c.complex, int(fir_mode(c.L, c.M)), int(fir_tap_class(c.T)));
  std::printf("%-30s %-34s %8.2f ns %8.1f tsc %8.1f cyc %7.1f bound %5.2fx\n", c.role, name,
              best_ns, ticks_per_output, cycles, bound, cycles / bound);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  detect_cpu_features();
  core_per_tick = core_cycles_per_tick();
  std::printf("core cycles per TSC tick: %.3f; cyc = core cycles per output; bound = T/8 (real) "
              "or T/4 (complex) core cycles\n\n", core_per_tick);
  std::vector<kernel_set> sets = {{"generic", select_fir_kernel, select_fir_kernel_complex}};
  if (cpu_features & 0x02) sets.push_back({"sse", select_fir_kernel_sse, select_fir_kernel_complex_sse});
  if (cpu_features & 0x20) sets.push_back({"avx", select_fir_kernel_avx, select_fir_kernel_complex_avx});
  if ((cpu_features & 0xA0) == 0xA0)
    sets.push_back({"avx_fma3", select_fir_kernel_avx_fma3, select_fir_kernel_complex_avx_fma3});
  for (const kernel_set& s : sets) {
    for (const chain_filter& c : chain) {
      if (c.complex) measure<fir_filter_complex>(c, s.complex, s.name, seconds);
      else measure<fir_filter>(c, s.real, s.name, seconds);
    }
    std::printf("\n");
  }
  return 0;
}
