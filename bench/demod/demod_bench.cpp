// Real-time factor (seconds of signal per second of one core) of every demodulator class at its
// typical rates, on synthetic signals, in the synchronous mode; beside it the FM chain built by
// hand from the olkdsp complex FIR object and an atan2 discriminator, and liquid-dsp's FIR
// filter with its demodulators on the same signal when available.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <complex>
#include <functional>
#include <vector>

#include "bench_timing.h"
#include "demod/demod_classes.h"
#include "fir/fir_object.h"
#include "frame/library.h"
#include "frame/probe_guard.h"

#ifdef OLK_BENCH_LIQUID
#include <liquid/liquid.h>
#endif

using namespace olkdsp;

namespace {

constexpr double kPi = 3.141592653589793;
// Every class and chain is fed 4096 complex frames per call, and the timer counts those frames as
// its samples.
constexpr uint32_t kBlock = 4096;

// Receives the demodulators' tap records; adding the first value of each non-empty stage-1 record
// makes the callback read some output, and empty records are skipped so the read stays inside
// their data.
struct Sink : IOlkDspDemodulatorCallback {
  double sum = 0;
  void OnData(IOlkDspDemodulator*, uint32_t stage, const OlkDspTapRecord* tap) override {
    if (stage == 1 && tap->count) sum += static_cast<const float*>(tap->data)[0];
  }
  void OnChange(IOlkDspDemodulator*, uint32_t) override {}
};

// FM of a 1 kHz tone (or a stereo multiplex) at the given rate and deviation, one second.
std::vector<float> FmSignal(double rate, double deviation, bool multiplex) {
  // One second of frames; x holds them as interleaved I/Q pairs, 2n floats.
  const size_t n = size_t(rate);
  std::vector<float> x(2 * n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    double m = sin(2 * kPi * 1000 * t);
    // The stereo multiplex mixes the mono tone, the same tone on a 38 kHz double-sideband
    // subcarrier and a 19 kHz pilot; the weights 0.45, 0.45 and 0.1 keep |m| at most 1.
    if (multiplex)
      m = 0.45 * m + 0.45 * m * sin(2 * kPi * 38000 * t) + 0.1 * sin(2 * kPi * 19000 * t);
    // The phase integrates the frequency deviation times m: at 48000 Hz with 5000 Hz deviation, a
    // full-scale m advances it by about 0.654 rad per sample.
    phase += 2 * kPi * deviation * m / rate;
    // The constant amplitude of 0.5 keeps the envelope flat, so only the phase carries the tone.
    x[2 * i] = float(0.5 * cos(phase));
    x[2 * i + 1] = float(0.5 * sin(phase));
  }
  return x;
}

std::vector<float> AmSignal(double rate, double carrier_offset) {
  const size_t n = size_t(rate);
  std::vector<float> x(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    // The envelope 0.4·(1 + 0.5·sin) swings between 0.2 and 0.6 while the phase turns at
    // carrier_offset Hz; with an offset of 0 the carrier sits at zero frequency.
    const std::complex<double> v =
        std::polar(0.4 * (1 + 0.5 * sin(2 * kPi * 1000 * t)), 2 * kPi * carrier_offset * t);
    x[2 * i] = float(v.real());
    x[2 * i + 1] = float(v.imag());
  }
  return x;
}

// Seconds of signal per second of CPU: 10 ns per sample at 48000 Hz gives 1e9 / 480000, about
// 2083x.
double RealTime(double ns_per_sample, double rate) { return 1e9 / (ns_per_sample * rate); }

void Row(const char* name, double rate, double rtf_olkdsp, double rtf_other, const char* other) {
  // A positive rtf_other adds the comparison column and its label; zero, as for rows without one
  // or builds without liquid-dsp, prints a dash instead.
  if (rtf_other > 0) {
    printf("%-34s %9.0f %10.0fx %10.0fx  %s\n", name, rate, rtf_olkdsp, rtf_other, other);
  } else {
    printf("%-34s %9.0f %10.0fx %11s\n", name, rate, rtf_olkdsp, "-");
  }
}

double TimeClass(uint32_t id, uint32_t rate, uint32_t decimation, uint32_t bandwidth,
                 const std::vector<float>& x, double ms) {
  void* object;
  // A class that can't be created yields 0, printed as 0x.
  if (CreateObject(id, &object) != 0) return 0;
  IOlkDspDemodulator* d = static_cast<IOlkDspDemodulator*>(object);
  Sink sink;
  d->SetCallback(&sink);
  d->SetInputRate(rate);
  // Decimation and bandwidth are only set when they differ from 1 and 0, so the class keeps its
  // own values otherwise.
  if (decimation != 1) d->SetDecimation(decimation);
  if (bandwidth) d->SetBandwidth(bandwidth);
  const size_t frames = x.size() / 2;
  size_t pos = 0;
  const double ns = bench::best_ns_per_sample(kBlock, ms, [&] {
    d->FeedComplexFloat(x.data() + 2 * pos, kBlock);
    // Wrapping modulo frames − kBlock keeps each block inside the signal: for 48000 frames the
    // modulus is 43904, and the last start, 43903, ends at frame 47998.
    pos = (pos + kBlock) % (frames - kBlock);
  });
  // The callback is detached before Release, so no record reaches the Sink while the object is
  // torn down.
  d->SetCallback(nullptr);
  d->Release();
  return RealTime(ns, rate);
}

// The FM chain by hand: the 600-tap complex channel filter and an atan2 discriminator.
double TimeFirChain(const std::vector<float>& x, double rate, double ms) {
  TOlkDspFirComplex* fir = new TOlkDspFirComplex;
  fir->SetFilterType(kFirLowPass);
  fir->SetTaps(600);
  fir->SetSampleRate(rate);
  // The 7500 Hz low-pass edge matches the cutoff given to liquid-dsp's filter for the FM row.
  fir->SetEdge1(7500);
  std::vector<float> work(2 * kBlock), audio(kBlock);
  // pr and pi hold the previous filtered sample, starting at 1 + 0j, and carry across calls so the
  // discriminator continues over block boundaries.
  float pr = 1, pi = 0;
  size_t pos = 0;
  const size_t frames = x.size() / 2;
  const double ns = bench::best_ns_per_sample(kBlock, ms, [&] {
    fir->ProcessFloat(work.data(), x.data() + 2 * pos, kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) {
      const float xr = work[2 * i], xi = work[2 * i + 1];
      // The two arguments are the imaginary and real parts of x[n]·conj(x[n−1]); atan2 gives the
      // phase step in radians and 0.15915494 (1/2π) turns it into cycles per sample, so a step of
      // π/2 gives 0.25.
      audio[i] = atan2f(xi * pr - xr * pi, xr * pr + xi * pi) * 0.15915494f;
      pr = xr, pi = xi;
    }
    pos = (pos + kBlock) % (frames - kBlock);
  });
  fir->Release();
  return RealTime(ns, rate);
}

#ifdef OLK_BENCH_LIQUID
// liquid-dsp: a 600-tap Kaiser channel filter, then its FM or AM demodulator.
double TimeLiquid(const std::vector<float>& x, double rate, double cutoff,
                  const std::function<void(liquid_float_complex*, float*, unsigned)>& demod,
                  double ms) {
  // The cutoff is normalised by the rate (7500/48000 = 0.15625 for FM, 2000/48000 ≈ 0.042 for AM)
  // with 60 dB of stop-band attenuation.
  firfilt_crcf f = firfilt_crcf_create_kaiser(600, float(cutoff / rate), 60.0f, 0.0f);
  std::vector<liquid_float_complex> work(kBlock);
  std::vector<float> audio(kBlock);
  size_t pos = 0;
  const size_t frames = x.size() / 2;
  const double ns = bench::best_ns_per_sample(kBlock, ms, [&] {
    // The interleaved float pairs are reinterpreted as liquid's complex type without copying.
    firfilt_crcf_execute_block(f, (liquid_float_complex*)(x.data() + 2 * pos), kBlock, work.data());
    demod(work.data(), audio.data(), kBlock);
    pos = (pos + kBlock) % (frames - kBlock);
  });
  firfilt_crcf_destroy(f);
  return RealTime(ns, rate);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // argv[1] sets the milliseconds per row, default 600, which the timer splits into five rounds of
  // 120 ms.
  const double ms = argc > 1 ? atof(argv[1]) : 600;
  // The library is attached first, before any class below is created.
  AttachLibrary(GuardedProbe);
  const std::vector<float> fm48 = FmSignal(48000, 5000, false);
  const std::vector<float> am48 = AmSignal(48000, 0);
  const std::vector<float> am48_offset = AmSignal(48000, 300);
  const std::vector<float> fm250 = FmSignal(250000, 5000, false);
  const std::vector<float> stereo250 = FmSignal(250000, 75000, true);

  double liquid_fm = 0, liquid_am = 0, liquid_usb = 0;
#ifdef OLK_BENCH_LIQUID
  // freqdem takes deviation over rate as its factor: 5000/48000 ≈ 0.104.
  freqdem fdem = freqdem_create(5000.0f / 48000);
  liquid_fm = TimeLiquid(fm48, 48000, 7500, [&](liquid_float_complex* r, float* m, unsigned n) {
    freqdem_demodulate_block(fdem, r, n, m);
  }, ms);
  freqdem_destroy(fdem);
  ampmodem adsb = ampmodem_create(0.5f, LIQUID_AMPMODEM_DSB, 0);
  liquid_am = TimeLiquid(am48, 48000, 2000, [&](liquid_float_complex* r, float* m, unsigned n) {
    ampmodem_demodulate_block(adsb, r, n, m);
  }, ms);
  ampmodem_destroy(adsb);
  ampmodem ausb = ampmodem_create(0.5f, LIQUID_AMPMODEM_USB, 1);
  liquid_usb = TimeLiquid(am48, 48000, 2000, [&](liquid_float_complex* r, float* m, unsigned n) {
    ampmodem_demodulate_block(ausb, r, n, m);
  }, ms);
  ampmodem_destroy(ausb);
#endif

  printf("%-34s %9s %11s %11s\n", "demodulator (class)", "rate Hz", "olkdsp", "beside");
  Row("FM 0x20007", 48000, TimeClass(OLKDSP_CLASS_DEMOD_DIRECT, 48000, 1, 0, fm48, ms),
      liquid_fm, "liquid-dsp firfilt 600 + freqdem");
  Row("FM chain: olkdsp FIR 600 + atan2", 48000, TimeFirChain(fm48, 48000, ms), 0, "");
  // Decimation by 5 takes the 250 kHz input down to 50 kHz; the real-time factor is still counted
  // at the input rate.
  Row("FM 0x20007, 250 kHz / 5", 250000,
      TimeClass(OLKDSP_CLASS_DEMOD_DIRECT, 250000, 5, 0, fm250, ms), 0, "");
  Row("AM envelope 0x20000", 48000, TimeClass(OLKDSP_CLASS_DEMOD_AM, 48000, 1, 0, am48, ms),
      liquid_am, "liquid-dsp firfilt 600 + ampmodem DSB");
  // The 300 Hz offset signal gives the carrier tracker an offset to follow.
  Row("AM carrier-tracking 0x20001", 48000,
      TimeClass(OLKDSP_CLASS_DEMOD_CARRIER_TRACK, 48000, 1, 0, am48_offset, ms), 0, "");
  Row("CW 0x20002", 48000, TimeClass(OLKDSP_CLASS_DEMOD_CW, 48000, 1, 500, am48, ms), 0, "");
  Row("USB 0x20004", 48000, TimeClass(OLKDSP_CLASS_DEMOD_SIDEBAND_SUM, 48000, 1, 3000, am48, ms),
      liquid_usb, "liquid-dsp firfilt 600 + ampmodem USB");
  Row("two-channel 0x20005", 48000,
      TimeClass(OLKDSP_CLASS_DEMOD_TWO_CHANNEL, 48000, 1, 8000, am48, ms), 0, "");
  // The multiplex at 75 kHz deviation, with a 200000 Hz bandwidth for the class.
  Row("broadcast FM stereo 0x20008", 250000,
      TimeClass(OLKDSP_CLASS_DEMOD_SUBCARRIER, 250000, 1, 200000, stereo250, ms), 0, "");
  return 0;
}
