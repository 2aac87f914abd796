// olkdsp benchmark: ns per transform of the FFT classes (and of the bare complex core of every
// variant), FFTW 3 beside them when available, and ns per output sample of the resamplers.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "fft/fft_cache.h"
#include "fft/fft_kernels.h"
#include "fir/fir_kernels.h"
#include "frame/cpu_features.h"
#include "frame/library.h"
#include "frame/probe_guard.h"
#include "olkdsp.h"

#ifdef OLK_BENCH_FFTW
#include <fftw3.h>
#endif

using namespace olkdsp;

namespace {

// Best of five runs of ~20 ms each, in ns per call.
double TimeNs(const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  // Reps double until one batch lasts more than 20 ms: a 1 µs call stops at 32768 reps (about 33
  // ms), since 16384 take only 16 ms.
  int reps = 1;
  for (;;) {
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) call();
    if (Clock::now() - t0 > std::chrono::milliseconds(20)) break;
    reps *= 2;
  }
  double best = 1e30;
  // Five timed batches at that count; the smallest mean per call is kept, as other load only ever
  // adds time.
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) call();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reps;
    best = std::min(best, ns);
  }
  return best;
}

// Times several calls in alternation (best of seven rounds each), so that load from other
// processes falls on all of them alike and the columns of one row stay comparable.
std::vector<double> TimeInterleaved(const std::vector<std::function<void()>>& calls) {
  using Clock = std::chrono::steady_clock;
  // Each call gets its own count, calibrated alone to pass 10 ms per batch, so fast and slow calls
  // take about equal time within a round.
  std::vector<int> reps(calls.size(), 1);
  for (size_t c = 0; c < calls.size(); ++c) {
    for (;;) {
      const auto t0 = Clock::now();
      for (int i = 0; i < reps[c]; ++i) calls[c]();
      if (Clock::now() - t0 > std::chrono::milliseconds(10)) break;
      reps[c] *= 2;
    }
  }
  std::vector<double> best(calls.size(), 1e30);
  // Each round runs every call once in turn before the next round, which spreads a burst of load
  // over all columns.
  for (int round = 0; round < 7; ++round) {
    for (size_t c = 0; c < calls.size(); ++c) {
      const auto t0 = Clock::now();
      for (int i = 0; i < reps[c]; ++i) calls[c]();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / reps[c];
      best[c] = std::min(best[c], ns);
    }
  }
  return best;
}

template <class T>
T* Create(uint32_t id) {
  // Returns whatever CreateObject stored, starting from nullptr; its result code is not checked.
  void* object = nullptr;
  CreateObject(id, &object);
  return static_cast<T*>(object);
}

void BenchFft(uint32_t here) {
  printf("\nFFT objects, ns per transform (window, transform, float output)\n");
  printf("%8s %14s %14s %14s %14s", "N", "cplx double", "real double", "cplx single", "real single");
#ifdef OLK_BENCH_FFTW
  printf(" %14s %14s %14s %9s", "FFTW c2c dbl", "FFTW r2c dbl", "FFTW c2c sgl", "c2c ratio");
#endif
  printf("\n");
  // Sizes 256 to 131072, doubling each time: ten rows.
  for (uint32_t n = 256; n <= 131072; n *= 2) {
    std::vector<double> cd(2 * n), rd(n);
    std::vector<float> cf(2 * n), rf(n), out(2 * n);
    // cd and cf get the same values, as do rd and rf, so both precisions transform the same
    // signal.
    for (uint32_t i = 0; i < 2 * n; ++i) cf[i] = float(cd[i] = sin(i * 0.37) * 0.5);
    for (uint32_t i = 0; i < n; ++i) rf[i] = float(rd[i] = cos(i * 0.11) * 0.5);
    // Class 2 serves the double transforms and class 1 the single ones, as the calls below use
    // them.
    IOlkDspFft* d = Create<IOlkDspFft>(2);
    IOlkDspFft* s = Create<IOlkDspFft>(1);
    d->SetSize(n);
    s->SetSize(n);
    std::vector<std::function<void()>> calls = {
        [&] { d->TransformComplexDoubleToComplex(out.data(), cd.data()); },
        [&] { d->TransformRealDoubleToComplex(out.data(), rd.data()); },
        [&] { s->TransformComplexFloatToComplex(out.data(), cf.data()); },
        [&] { s->TransformRealFloatToComplex(out.data(), rf.data()); }};
#ifdef OLK_BENCH_FFTW
    fftw_complex* in = fftw_alloc_complex(n);
    fftw_complex* o = fftw_alloc_complex(n);
    double* rin = fftw_alloc_real(n);
    fftwf_complex* inf = fftwf_alloc_complex(n);
    fftwf_complex* of = fftwf_alloc_complex(n);
    // FFTW_MEASURE planning overwrites the arrays, so the inputs are copied in only after all
    // three plans exist.
    fftw_plan c2c = fftw_plan_dft_1d(int(n), in, o, FFTW_FORWARD, FFTW_MEASURE);
    fftw_plan r2c = fftw_plan_dft_r2c_1d(int(n), rin, o, FFTW_MEASURE);
    fftwf_plan c2cf = fftwf_plan_dft_1d(int(n), inf, of, FFTW_FORWARD, FFTW_MEASURE);
    for (uint32_t i = 0; i < n; ++i) {
      in[i][0] = cd[2 * i];
      in[i][1] = cd[2 * i + 1];
      rin[i] = rd[i];
      inf[i][0] = cf[2 * i];
      inf[i][1] = cf[2 * i + 1];
    }
    calls.push_back([&] { fftw_execute(c2c); });
    calls.push_back([&] { fftw_execute(r2c); });
    calls.push_back([&] { fftwf_execute(c2cf); });
#endif
    const std::vector<double> ns = TimeInterleaved(calls);
    printf("%8u", n);
    for (double v : ns) printf(" %14.0f", v);
#ifdef OLK_BENCH_FFTW
    // ns[0] is the olkdsp complex double transform and ns[4] FFTW's double c2c, the first call
    // pushed after the four olkdsp ones; above 1 means olkdsp is slower.
    printf(" %9.2f", ns[0] / ns[4]);
    fftw_destroy_plan(c2c);
    fftw_destroy_plan(r2c);
    fftwf_destroy_plan(c2cf);
    fftw_free(in);
    fftw_free(o);
    fftw_free(rin);
    fftwf_free(inf);
    fftwf_free(of);
#endif
    d->Release();
    s->Release();
    printf("\n");
  }

  printf("\nComplex double core alone (in place, bit-reversed input), ns per transform\n");
  const struct {
    const char* name;
    uint32_t flags;
  } variants[] = {{"generic", 0}, {"sse2", kCpuSse2}, {"avx", kCpuSse2 | kCpuAvxUsable}};
  printf("%8s", "N");
  // A variant appears only when every flag it needs is in here; the same test skips it in the
  // timing loop, so columns line up.
  for (const auto& v : variants)
    if ((v.flags & here) == v.flags) printf(" %12s", v.name);
  printf("\n");
  for (uint32_t n = 256; n <= 131072; n *= 2) {
    std::vector<double> data(2 * n + 8);
    // Rounding up to 64 bytes skips at most seven doubles, and the eight spare doubles leave room
    // for all 2n values.
    double* aligned = reinterpret_cast<double*>((uintptr_t(data.data()) + 63) & ~uintptr_t(63));
    for (uint32_t i = 0; i < 2 * n; ++i) aligned[i] = sin(i * 0.3);
    const double* tw = AcquireStageTwiddlesDouble(n);
    printf("%8u", n);
    for (const auto& v : variants) {
      if ((v.flags & here) != v.flags) continue;
      // The variant's kernels are selected before the core pointer is read, so each column times
      // its own core.
      SelectAllKernels(v.flags);
      auto core = g_fft_double_kernels.core;
      printf(" %12.0f", TimeNs([&] { core(aligned, n, tw); }));
    }
    printf("\n");
    // Twiddles are acquired once per size and released after every variant has used them.
    ReleaseStageTwiddlesDouble(n);
  }
  // Restores the kernels for the detected features after forcing each variant.
  SelectAllKernels(CpuFeatures());
}

void BenchResampler(uint32_t here) {
  printf("\nStream resamplers (float, filter type 1, window 10), ns per output sample\n");
  const struct {
    uint32_t a, b;
  } cases[] = {{48000, 8000}, {64000, 8000}, {44100, 8000}};
  const struct {
    const char* name;
    uint32_t flags;
  } variants[] = {{"x87", 0}, {"sse", kCpuSse}, {"sse3", kCpuSse | kCpuSse3}};
  printf("%14s %6s %6s %6s", "rates", "L", "M", "taps");
  for (const auto& v : variants)
    if ((v.flags & here) == v.flags) printf(" %10s", v.name);
  printf("\n");
  for (const auto& c : cases) {
    // Finds the smallest p for which a·p/b is whole, with q = a·p/b: 48000→8000 gives 1 and 6,
    // 64000→8000 gives 1 and 8, 44100→8000 gives 80 and 441.
    uint32_t p = 0, q;
    do {
      ++p;
      q = c.a * p / c.b;
    } while (c.b * q != c.a * p);
    // The tap count a·p·48/b equals 48·q: 288, 384 and 21168 for the three cases.
    printf("%6u->%-7u %6u %6u %6u", c.a, c.b, p, q, c.a * p * 48 / c.b);
    // A tenth of a second of input; the output holds the expected tenth plus 16 spare samples.
    std::vector<float> in(c.a / 10), out(c.b / 10 + 16);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(sin(i * 0.05));
    for (const auto& v : variants) {
      if ((v.flags & here) != v.flags) continue;
      SelectAllKernels(v.flags);
      IOlkDspFir* fir = Create<IOlkDspFir>(OLKDSP_CLASS_FIR_FLOAT);
      fir->SetWindowType(10);
      fir->SetFilterType(1);
      fir->SetSampleRate(c.a);
      fir->SetRatio(p, q);
      fir->SetTaps(c.a * p * 48 / c.b);
      // The edge is 0.41667 times the output rate, about 3333 Hz for 8000.
      fir->SetEdge1(c.b * 0.4166666666666667);
      int32_t produced = 0;
      const double ns = TimeNs([&] { produced = fir->ProcessFloat(out.data(), in.data(), int32_t(in.size())); });
      // max(1, produced) keeps the division defined when a call produces nothing.
      printf(" %10.1f", ns / std::max(1, produced));
      fir->Release();
    }
    printf("\n");
  }
  SelectAllKernels(CpuFeatures());
}

}  // namespace

int main() {
  const uint32_t flags = AttachLibrary(GuardedProbe);
  // here is decoded from CPUID apart from the attach flags and decides which forced variants run
  // below.
  const uint32_t here = DecodeCpuFeatures(ReadCpuId());
  printf("olkdsp benchmark; CPU flags 0x%X (FFT core %s, FIR float %s)\n", flags,
         g_fft_double_kernels.core_name, g_fir_float_kernels.variant);
  BenchFft(here);
  BenchResampler(here);
  return 0;
}
