// FIR objects: the application's stream resamplers against scipy, block-split invariance, every
// kernel variant against the portable one, output counts, setters and the 16-bit arithmetic.
#include <math.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fir/fir_object.h"
#include "frame/cpu_features.h"
#include "frame/library.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::Noise;
using olkdsp_test::ReadReference;

namespace {

// The application's set-up of one stream resampler (p / q from its own exact ratio search).
void SetUpStream(IOlkDspFir* fir, uint32_t a, uint32_t b) {
  // Counts p up from 1 until a*p divides exactly by b, so p and q are the smallest integers with
  // a*p = b*q. For 48000 to 8000 the first pass gives p = 1, q = 6. For 44100 to 8000 the loop
  // stops at p = 80, q = 441.
  uint32_t p = 0, q;
  do {
    ++p;
    q = a * p / b;
  } while (b * q != a * p);
  ASSERT_TRUE(fir->SetWindowType(10));
  ASSERT_TRUE(fir->SetFilterType(1));
  ASSERT_TRUE(fir->SetSampleRate(a));
  ASSERT_TRUE(fir->SetRatio(p, q));
  // Because a*p = b*q, this is 48*q taps. For 48000 to 8000 that is 288, the count the setter test
  // checks.
  ASSERT_TRUE(fir->SetTaps(a * p * 48 / b));
  // Places the upper edge at 5/12 of the output rate. For an 8000 Hz output that is 3333.33 Hz,
  // below the 4000 Hz the setters clamp it to.
  fir->SetEdge1(b * 0.4166666666666667);
}

// Feeds `in` in blocks of the given sizes (cycled) and returns all outputs.
std::vector<float> ProcessInBlocks(IOlkDspFir* fir, const std::vector<float>& in,
                                   const std::vector<int>& sizes, uint32_t l, uint32_t m) {
  // Sized for the full ratio plus slack per block size. The real count is taken from the returns
  // and the vector is trimmed to it.
  std::vector<float> out(in.size() * l / m + 2 * sizes.size() + 8);
  size_t done = 0, produced = 0;
  for (size_t i = 0; done < in.size(); ++i) {
    const int n = int(std::min<size_t>(sizes[i % sizes.size()], in.size() - done));
    const int32_t got = fir->ProcessFloat(out.data() + produced, in.data() + done, n);
    // Each call may give at most ceil(n*l/m) + 1 outputs. With l = 1, m = 6 and n = 1 the bound is
    // (1 + 5) / 6 + 1 = 2.
    EXPECT_LE(got, int32_t((int64_t(n) * l + m - 1) / m + 1));
    produced += size_t(got);
    done += size_t(n);
  }
  out.resize(produced);
  return out;
}

// Returns the flag words to run the float kernels under: 0 for the portable set, kCpuSse, and SSE3
// only when this processor reports it.
std::vector<uint32_t> RunnableFloatVariants() {
  const uint32_t here = DecodeCpuFeatures(ReadCpuId());
  std::vector<uint32_t> flags = {0, kCpuSse};
  if (here & kCpuSse3) flags.push_back(kCpuSse | kCpuSse3);
  return flags;
}

// Each stream resampler runs under every runnable kernel set against scipy's output of the same
// input and stream parameters.
TEST(FirStream, ApplicationResamplersMatchScipy) {
  const struct {
    const char* name;
    uint32_t a, b, l, m;
  } cases[] = {{"48000_8000", 48000, 8000, 1, 6},
               {"64000_8000", 64000, 8000, 1, 8},
               {"44100_8000", 44100, 8000, 80, 441},
               {"8000_48000", 8000, 48000, 6, 1}};
  for (uint32_t flags : RunnableFloatVariants()) {
    // Kernel selection is global, so every object created below uses the variant chosen here until
    // it is restored after the loop.
    SelectAllKernels(flags);
    for (const auto& c : cases) {
      const std::vector<float> in = ReadReference<float>(std::string("fir_") + c.name + "_in.f32");
      const std::vector<double> ref = ReadReference<double>(std::string("fir_") + c.name + "_out.f64");
      void* object;
      ASSERT_EQ(0u, CreateObject(OLKDSP_CLASS_FIR_FLOAT, &object));
      IOlkDspFir* fir = static_cast<IOlkDspFir*>(object);
      SetUpStream(fir, c.a, c.b);
      uint32_t l, m;
      fir->GetRatio(&l, &m);
      EXPECT_EQ(c.l, l);
      EXPECT_EQ(c.m, m);
      // The output rate must come out as exactly b once p and q are applied to the input rate a.
      EXPECT_DOUBLE_EQ(double(c.b), fir->GetOutputRate());
      // Odd, cycled block sizes split the stream at many phases. The joined output must still
      // equal the reference for one continuous run.
      const std::vector<float> out = ProcessInBlocks(fir, in, {480, 1, 37, 1000, 3}, l, m);
      ASSERT_EQ(ref.size(), out.size()) << c.name;
      for (size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(ref[i], out[i], 2e-5) << c.name << " flags " << flags << " output " << i;
      // The factory's object starts with one reference, so this release must bring it to zero.
      EXPECT_EQ(0u, fir->Release());
    }
  }
  // Restores the selection for this processor so later tests see the normal kernels.
  SelectAllKernels(CpuFeatures());
}

// One configuration of a filter, applied to any class through the shared setters.
struct Config {
  const char* name;
  uint32_t taps, l, m, type;
  double gain;
};
// The set-ups include a plain low-pass, decimation, up- and down-resampling, interpolation with a
// gain above one and a band-stop resampler.
const Config kConfigs[] = {
    {"plain low-pass", 64, 1, 1, 1, 1.0},
    {"decimator", 96, 1, 5, 1, 1.0},
    {"resampler 3/2", 128, 3, 2, 1, 1.0},
    {"resampler P=2 mod 4", 20, 4, 3, 1, 1.0},
    {"interpolator x7, high gain", 140, 7, 1, 1, 2.5},
    {"band-stop resampler", 64, 2, 3, 4, 1.0},
};

// Applies a set-up through the IOlkDspFirShort setters, so it works for all four classes. Edge1 is
// the upper edge and Edge2 the lower one.
void Configure(IOlkDspFirShort* fir, const Config& c) {
  ASSERT_TRUE(fir->SetRatio(c.l, c.m));
  ASSERT_TRUE(fir->SetTaps(c.taps));
  ASSERT_TRUE(fir->SetFilterType(c.type));
  fir->SetEdge1(3000);
  fir->SetEdge2(1000);
  fir->SetGain(c.gain);
}

// Wraps a factory object in a unique_ptr whose deleter calls Release, so each object is released
// when it leaves scope.
std::unique_ptr<IOlkDspFirShort, void (*)(IOlkDspFirShort*)> Make(uint32_t id) {
  void* object = nullptr;
  EXPECT_EQ(0u, CreateObject(id, &object));
  return {static_cast<IOlkDspFirShort*>(object), [](IOlkDspFirShort* f) { f->Release(); }};
}

// One output value and the full scale of its kind's input (which bounds its rounding error).
typedef std::pair<double, double> Value;

// Runs all seven kinds (or the one of the 16-bit classes) over the same input in blocks and
// returns every output converted to double.
std::vector<Value> RunAllKinds(uint32_t id, const Config& c, const std::vector<int>& blocks) {
  // Complex classes take interleaved pairs. Buffers and offsets are scaled by lanes, while the
  // counts passed to the Process calls stay in samples.
  const int lanes = (id == OLKDSP_CLASS_FIR_COMPLEX || id == OLKDSP_CLASS_FIR_COMPLEX_SHORT) ? 2 : 1;
  // Only the float classes are driven through IOlkDspFir's conversions. The 16-bit classes run
  // ProcessShort alone.
  const bool wide = id == OLKDSP_CLASS_FIR_FLOAT || id == OLKDSP_CLASS_FIR_COMPLEX;
  const int count = 300;
  // The seed depends only on class and tap count, so the whole-block and split runs of one set-up
  // see identical input.
  Noise noise(id + c.taps);
  std::vector<float> xf(count * lanes);
  std::vector<int16_t> x16(count * lanes);
  std::vector<int32_t> x32(count * lanes);
  for (size_t i = 0; i < xf.size(); ++i) {
    xf[i] = noise.Next();
    // The same noise drives every kind: 16-bit input at a full scale of 30000 and 32-bit input at
    // 2e9.
    x16[i] = int16_t(lrintf(xf[i] * 30000));
    x32[i] = int32_t(lrint(double(xf[i]) * 2e9));
  }
  std::vector<Value> all;
  // A fresh object per kind keeps one kind's delay line and phase from carrying into the next.
  for (int kind = 0; kind < (wide ? 7 : 1); ++kind) {
    auto fir = Make(id);
    Configure(fir.get(), c);
    IOlkDspFir* w = wide ? static_cast<IOlkDspFir*>(fir.get()) : nullptr;
    // Eight outputs per input leaves room for the largest interpolation among the set-ups, x7.
    std::vector<float> of(count * 8 * lanes);
    std::vector<int16_t> o16(of.size());
    std::vector<int32_t> o32(of.size());
    int done = 0, produced = 0;
    for (size_t b = 0; done < count; ++b) {
      const int n = std::min(blocks[b % blocks.size()], count - done);
      // Element offsets: the input and output sample positions times the lanes.
      const size_t i = size_t(done) * lanes, o = size_t(produced) * lanes;
      int32_t got = 0;
      switch (kind) {
        case 0: got = fir->ProcessShort(&o16[o], &x16[i], n); break;
        case 1: got = w->ProcessShortToFloat(&of[o], &x16[i], n); break;
        case 2: got = w->ProcessInt(&o32[o], &x32[i], n); break;
        case 3: got = w->ProcessIntToFloat(&of[o], &x32[i], n); break;
        case 4: got = w->ProcessFloat(&of[o], &xf[i], n); break;
        case 5: got = w->ProcessFloatToShort(&o16[o], &xf[i], n); break;
        case 6: got = w->ProcessFloatToInt(&o32[o], &xf[i], n); break;
      }
      produced += got;
      done += n;
    }
    // The scale follows the input kind. Kinds 0 and 1 read 16-bit input, kinds 2 and 3 read 32-bit
    // input, and the rest read float.
    const double scale = kind < 2 ? 30000 : kind < 4 ? 2e9 : 1;
    for (int i = 0; i < produced * lanes; ++i)
      all.push_back({kind == 0 || kind == 5 ? o16[i] : kind == 2 || kind == 6 ? o32[i] : of[i], scale});
    // With this separator after each kind, two runs compare equal only if every kind produced the
    // same number of outputs.
    all.push_back({1e300, 0});  // separator: counts must agree too
  }
  return all;
}

const uint32_t kClasses[] = {OLKDSP_CLASS_FIR_FLOAT, OLKDSP_CLASS_FIR_COMPLEX,
                             OLKDSP_CLASS_FIR_SHORT, OLKDSP_CLASS_FIR_COMPLEX_SHORT};

// The run as one 300-sample call must equal, value for value, runs split in varied sizes,
// including a zero-sized call.
TEST(FirObject, BlockSplitsDoNotChangeTheOutput) {
  for (uint32_t id : kClasses) {
    for (const Config& c : kConfigs) {
      const std::vector<Value> whole = RunAllKinds(id, c, {300});
      const std::vector<Value> split = RunAllKinds(id, c, {1, 7, 64, 2, 13, 0, 5});
      ASSERT_EQ(whole, split) << std::hex << id << " " << c.name;
    }
  }
}

TEST(FirObject, EveryVariantAgreesWithThePortableOne) {
  const uint32_t here = DecodeCpuFeatures(ReadCpuId());
  // Forced flag words, each choosing another variant set for at least one class.
  std::vector<uint32_t> variants = {kCpuSse, kCpuMmx, kCpuMmx | kCpuMmxExt};
  if (here & kCpuSse3) variants.push_back(kCpuSse | kCpuSse3);
  if (here & kCpuAvxUsable) variants.push_back(kCpuSse | kCpuAvxUsable);
  for (uint32_t id : kClasses) {
    for (const Config& c : kConfigs) {
      // The portable reference is rebuilt per set-up, since RunAllKinds depends on the class and
      // set-up.
      SelectAllKernels(0);
      const std::vector<Value> portable = RunAllKinds(id, c, {300});
      for (uint32_t flags : variants) {
        SelectAllKernels(flags);
        const std::vector<Value> got = RunAllKinds(id, c, {300});
        ASSERT_EQ(portable.size(), got.size()) << std::hex << id << " " << c.name << " " << flags;
        // The 16-bit classes must match the portable result exactly.
        const bool integer_class = id == OLKDSP_CLASS_FIR_SHORT || id == OLKDSP_CLASS_FIR_COMPLEX_SHORT;
        for (size_t i = 0; i < got.size(); ++i) {
          if (integer_class) {
            ASSERT_EQ(portable[i], got[i]) << std::hex << id << " " << c.name << " " << flags << " " << i;
          } else {
            // Single-precision sums (error bounded by the input's full scale), and integer
            // outputs may round one unit apart.
            const double scale = portable[i].second;
            // For example, 32-bit input at gain 2.5 allows 2e-6 * 2e9 * 2.5 + 1 = 10001 units.
            // Float input at gain 1 allows 2e-6 with no extra unit.
            const double tol = 2e-6 * scale * c.gain + (scale > 1 ? 1 : 0);
            ASSERT_NEAR(portable[i].first, got[i].first, tol)
                << std::hex << id << " " << c.name << " " << flags << " " << i;
          }
        }
      }
    }
  }
  // Restores the selection for this processor after the forced variants.
  SelectAllKernels(CpuFeatures());
}

// At 3/2, single inputs alternate between two outputs and one output, giving three outputs per two
// inputs.
TEST(FirObject, OutputCountsFollowThePolyphaseCycle) {
  auto fir = Make(OLKDSP_CLASS_FIR_FLOAT);
  IOlkDspFir* f = static_cast<IOlkDspFir*>(fir.get());
  ASSERT_TRUE(f->SetRatio(3, 2));
  float x = 0.5f, y[8];
  const int32_t expected[] = {2, 1, 2, 1, 2, 1};
  for (int32_t e : expected) EXPECT_EQ(e, f->ProcessFloat(y, &x, 1));

  // At 1/3 the output phase carries across calls. The second call's only output is its third
  // sample, seven samples into the stream.
  ASSERT_TRUE(f->SetRatio(1, 3));
  float in[4] = {1, 2, 3, 4};
  EXPECT_EQ(2, f->ProcessFloat(y, in, 4));  // inputs 1 and 4
  EXPECT_EQ(1, f->ProcessFloat(y, in, 4));  // input 7

  // Counts of zero or below write nothing and return 0 in every mode.
  for (uint32_t m : {1u, 2u}) {
    for (uint32_t l : {1u, 2u}) {
      ASSERT_TRUE(f->SetRatio(l, m));
      y[0] = 42.0f;
      EXPECT_EQ(0, f->ProcessFloat(y, in, 0));
      EXPECT_EQ(0, f->ProcessFloat(y, in, -5));
      EXPECT_EQ(42.0f, y[0]);
    }
  }
}

TEST(FirObject, ResamplerRowsHoldEveryDotProduct) {
  // Each dot product starts at the write index (< P) and reads R taps: it must end in its row.
  for (uint32_t taps : {4u, 20u, 24u, 100u, 128u, 1000u}) {
    for (uint32_t l : {2u, 3u, 4u, 5u, 7u, 80u}) {
      TOlkDspFirFloat fir;
      ASSERT_TRUE(fir.SetRatio(l, 1));
      ASSERT_TRUE(fir.SetTaps(taps));
      const FirState& s = fir.State();
      // A dot product can start as late as index P - 1 and read R taps, so the row must hold at
      // least P - 1 + R entries.
      EXPECT_GE(s.row_stride, s.phase_length - 1 + s.dot_length) << taps << "/" << l;
      EXPECT_GE(s.row_stride, 2 * s.phase_length);
    }
  }
}

// A new float FIR object starts with 128 taps, filter type 3 and window type 10.
TEST(FirObject, SettersClampRoundAndRefuse) {
  auto fir = Make(OLKDSP_CLASS_FIR_FLOAT);
  IOlkDspFirShort* f = fir.get();
  EXPECT_EQ(0x10000u, f->GetClassId());
  EXPECT_EQ(128u, f->GetTaps());
  EXPECT_EQ(3u, f->GetFilterType());
  EXPECT_EQ(10u, f->GetWindowType());
  const struct {
    uint32_t in, taps;
  } taps[] = {{0, 4}, {1, 4}, {3, 4}, {5, 8}, {130, 132}, {0x80000010u, 4}};
  for (const auto& t : taps) {
    EXPECT_TRUE(f->SetTaps(t.in));
    EXPECT_EQ(t.taps, f->GetTaps());
  }
  // The refusal sets error 8 and keeps the last accepted count, 4.
  EXPECT_FALSE(f->SetTaps(0x7FFFFFF0u));  // beyond any buffer the filter can address
  EXPECT_EQ(8u, f->GetError());
  EXPECT_EQ(4u, f->GetTaps());

  uint32_t l, m;
  // The ratio is stored reduced: 6/4 reads back as 3/2.
  EXPECT_TRUE(f->SetRatio(6, 4));
  f->GetRatio(&l, &m);
  EXPECT_EQ(3u, l);
  EXPECT_EQ(2u, m);
  // A zero factor and a factor above the bound are both refused with error 87. A later accepted
  // ratio clears the error to 0.
  EXPECT_FALSE(f->SetRatio(0, 5));
  EXPECT_EQ(87u, f->GetError());
  EXPECT_FALSE(f->SetRatio(5000, 1));  // beyond the factor bound
  EXPECT_EQ(87u, f->GetError());
  EXPECT_TRUE(f->SetRatio(3, 2));
  EXPECT_EQ(0u, f->GetError());

  // Zero and negative sample rates are refused. So are filter type 8, window type 13, and sigma
  // values of 0 and 0.6, while -0.5 is accepted.
  EXPECT_FALSE(f->SetSampleRate(0));
  EXPECT_FALSE(f->SetSampleRate(-1));
  EXPECT_EQ(87u, f->GetError());
  EXPECT_FALSE(f->SetFilterType(8));
  EXPECT_FALSE(f->SetWindowType(13));
  EXPECT_FALSE(f->SetWindowSigma(0.0));
  EXPECT_FALSE(f->SetWindowSigma(0.6));
  EXPECT_TRUE(f->SetWindowSigma(-0.5));

  // The application's 48000 -> 8000 stream.
  auto s = Make(OLKDSP_CLASS_FIR_FLOAT);
  SetUpStream(static_cast<IOlkDspFir*>(s.get()), 48000, 8000);
  EXPECT_EQ(288u, s->GetTaps());
  EXPECT_NEAR(3333.333, s->GetEdge1(), 1e-3);
  // The maximum frequency is half the 8000 Hz output rate.
  EXPECT_EQ(4000.0, s->GetMaxFrequency());
  // Edge1 is clamped to the range 0 to the maximum frequency, and Edge2 is pulled down with it
  // when Edge1 falls below it.
  s->SetEdge1(-5);
  EXPECT_EQ(0.0, s->GetEdge1());
  EXPECT_EQ(0.0, s->GetEdge2());  // the lower edge follows down
  s->SetEdge1(99999);
  EXPECT_EQ(4000.0, s->GetEdge1());
  // The slope is clamped to the range -9.9 to 0.
  s->SetSlope(3.0);
  EXPECT_EQ(0.0, s->GetSlope());
  s->SetSlope(-20.0);
  EXPECT_EQ(-9.9, s->GetSlope());
  ASSERT_TRUE(s->SetSampleRate(16000));  // max frequency 0.5 x min(16000, 16000/6)
  EXPECT_NEAR(16000 / 12.0, s->GetEdge1(), 1e-9);
  ASSERT_TRUE(s->SetSampleRate(48000));  // raising it does not raise the edge again
  EXPECT_NEAR(16000 / 12.0, s->GetEdge1(), 1e-9);

  // The classes 0x10001 to 0x10003 store a request for 64 taps as 63.
  for (uint32_t id : {0x10001u, 0x10002u, 0x10003u}) {
    auto other = Make(id);
    ASSERT_TRUE(other->SetTaps(64));
    EXPECT_EQ(63u, other->GetTaps()) << id;
  }
}

// NaN and infinite alpha or gain must be refused with error 87 and leave the previous value in
// place. SetGain returns nothing, so its refusal is read through GetError and GetGain.
TEST(FirObject, NonFiniteWindowAlphaAndGainAreRefused) {
  const double bad[] = {NAN, INFINITY, -INFINITY};
  for (uint32_t id : {0x10000u, 0x10001u, 0x10002u, 0x10003u}) {
    // Builds an identical set-up each time it is called, so the refused filter can be compared
    // with one that never saw the bad values.
    auto set_up = [id] {
      auto f = Make(id);
      EXPECT_TRUE(f->SetWindowType(4));  // Blackman: the only window that uses alpha
      EXPECT_TRUE(f->SetSampleRate(8000));
      EXPECT_TRUE(f->SetTaps(32));
      EXPECT_TRUE(f->SetFilterType(1));
      f->SetEdge1(1000);
      f->SetGain(0.5);
      EXPECT_TRUE(f->SetWindowAlpha(0.2));
      return f;
    };
    auto f = set_up();
    for (double v : bad) {
      EXPECT_FALSE(f->SetWindowAlpha(v)) << id;
      EXPECT_EQ(87u, f->GetError()) << id;
      EXPECT_EQ(0.2, f->GetWindowAlpha()) << id;
      f->SetGain(v);
      EXPECT_EQ(87u, f->GetError()) << id;
      EXPECT_EQ(0.5, f->GetGain()) << id;
    }
    // The refused values left the design as it was: same output as a filter never given them.
    auto reference = set_up();
    // 400 values hold 200 pairs for the complex classes; the real classes read the first 200.
    std::vector<int16_t> in(2 * 200), out(in.size()), want(in.size());
    // Gives a fixed input in the range -10000 to 10000.
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t((i * 7919) % 20001 - 10000);
    // Equal counts and identical values show the refusals left the coefficients untouched.
    ASSERT_EQ(reference->ProcessShort(want.data(), in.data(), 200), f->ProcessShort(out.data(), in.data(), 200));
    EXPECT_EQ(want, out) << id;
  }
}

TEST(FirObject, IntegerOutputsRoundAndSaturate) {
  auto fir = Make(OLKDSP_CLASS_FIR_FLOAT);
  IOlkDspFir* f = static_cast<IOlkDspFir*>(fir.get());
  ASSERT_TRUE(f->SetTaps(8));
  ASSERT_TRUE(f->SetFilterType(0));  // pass-through: delay of N + 1 = 4 samples
  const float in[8] = {40000.0f, -1e10f, 2.5f, -2.5f, 3e9f, 0, 0, 0};
  int16_t o16[8];
  ASSERT_EQ(8, f->ProcessFloatToShort(o16, in, 8));
  // The first four outputs still come from the zeroed history. 40000 clips to 32767 and -1e10
  // clips to -32768.
  EXPECT_EQ(0, o16[3]);
  EXPECT_EQ(32767, o16[4]);
  EXPECT_EQ(-32768, o16[5]);
  EXPECT_EQ(2, o16[6]);   // ties to even
  EXPECT_EQ(-2, o16[7]);
  // Reset clears the history, so in[1] again reaches output 5.
  f->Reset();
  int32_t o32[8];
  ASSERT_EQ(8, f->ProcessFloatToInt(o32, in, 8));
  EXPECT_EQ(-2147483647 - 1, o32[5]);
  // After the first block the history holds in[4..7]. Output 0 here is therefore the previous
  // block's 3e9, clipped to 2147483647.
  const float big[4] = {3e9f, 0, 0, 0};
  ASSERT_EQ(4, f->ProcessFloatToInt(o32, big, 4));
  EXPECT_EQ(2147483647, o32[0]);

  // With four samples of delay, pair 0 comes back in pair 4, which is elements 8 and 9.
  auto c = Make(OLKDSP_CLASS_FIR_COMPLEX);
  ASSERT_TRUE(c->SetTaps(8));
  ASSERT_TRUE(c->SetFilterType(0));
  const int16_t pairs[10] = {100, -100, 0, 0, 0, 0, 0, 0, 0, 0};
  int16_t back[10];
  ASSERT_EQ(5, c->ProcessShort(back, pairs, 5));
  EXPECT_EQ(100, back[8]);
  EXPECT_EQ(-100, back[9]);
}

TEST(FirShort, Q15ArithmeticSaturatesInsteadOfWrapping) {
  // The three flag words run the 16-bit kernels under the portable, MMX and MMX-with-SSE
  // selections.
  for (uint32_t flags : {0u, uint32_t(kCpuMmx), uint32_t(kCpuMmx | kCpuSse)}) {
    SelectAllKernels(flags);
    auto f = Make(OLKDSP_CLASS_FIR_SHORT);
    ASSERT_TRUE(f->SetTaps(8));
    ASSERT_TRUE(f->SetFilterType(0));  // centre 1.0 -> 32767
    const int16_t in[8] = {32767, -32768, 1000, -1000, 0, 0, 0, 0};
    int16_t out[8];
    ASSERT_EQ(8, f->ProcessShort(out, in, 8));
    // The centre is 32767, so the products are shifted by 15. For example, 32767*32767 >> 15 =
    // 32766, -32768*32767 >> 15 = -32767, and 1000*32767 >> 15 = 999.
    EXPECT_EQ(32766, out[4]);
    EXPECT_EQ(-32767, out[5]);
    EXPECT_EQ(999, out[6]);
    EXPECT_EQ(-1000, out[7]);  // the shift rounds toward minus infinity

    // Moving average with gain 2: the sum exceeds 16 bits and is clipped, not wrapped.
    ASSERT_TRUE(f->SetTaps(128));
    // With 128 taps the moving average has 127 taps of 2/127. Full-scale input sums to about 65534
    // and must clip to 32767.
    f->SetGain(2.0);
    ASSERT_TRUE(f->SetFilterType(6));
    std::vector<int16_t> full(256, 32767), y(256);
    ASSERT_EQ(256, f->ProcessShort(y.data(), full.data(), 256));
    // By output 255 the window covers only the constant input, so the full sum is reached.
    EXPECT_EQ(32767, y[255]);
    std::vector<int16_t> low(256, -32768);
    ASSERT_EQ(256, f->ProcessShort(y.data(), low.data(), 256));
    EXPECT_EQ(-32768, y[255]);

    // Complex: seven taps of 2/7 over a constant (30000, -30000) sum to about 60000 per part.
    auto c = Make(OLKDSP_CLASS_FIR_COMPLEX_SHORT);
    ASSERT_TRUE(c->SetTaps(8));
    c->SetGain(2.0);
    ASSERT_TRUE(c->SetFilterType(6));
    int16_t pairs[16], out2[16];
    for (int i = 0; i < 8; ++i) {
      pairs[2 * i] = 30000;
      pairs[2 * i + 1] = -30000;
    }
    ASSERT_EQ(8, c->ProcessShort(out2, pairs, 8));
    // Pair 7 is the first to span all seven taps; both of its parts must clip.
    EXPECT_EQ(32767, out2[14]);
    EXPECT_EQ(-32768, out2[15]);
  }
  SelectAllKernels(CpuFeatures());
}

TEST(FirShort, MinusOneIsStoredPerLayout) {
  TOlkDspFirShort plain;
  ASSERT_TRUE(plain.SetTaps(8));
  plain.SetGain(-1.0);
  ASSERT_TRUE(plain.SetFilterType(0));
  // The real 16-bit class stores a centre of -1.0 as -32767 at tap 3.
  EXPECT_EQ(-32767, static_cast<const int16_t*>(plain.State().coefficients)[3]);

  TOlkDspFirComplexShort complex_plain;
  ASSERT_TRUE(complex_plain.SetTaps(8));
  complex_plain.SetGain(-1.0);
  ASSERT_TRUE(complex_plain.SetFilterType(0));
  // The complex 16-bit class stores the same -1.0 centre as -32768 at element 6.
  EXPECT_EQ(-32768, static_cast<const int16_t*>(complex_plain.State().coefficients)[6]);

  TOlkDspFirShort resampler;  // gain -0.5 x L = 2 makes taps of -1.0 in the resampler rows
  ASSERT_TRUE(resampler.SetRatio(2, 1));
  resampler.SetGain(-5.0);
  bool found = false;
  const FirState& s = resampler.State();
  const int16_t* rows = static_cast<const int16_t*>(s.coefficients);
  // Searches both rows (one per phase at L = 2) for a coefficient of -32768.
  for (size_t i = 0; i < size_t(s.row_stride) * 2; ++i) found |= rows[i] == -32768;
  EXPECT_TRUE(found);
}

// Feeding the complex class zero imaginary parts must reproduce the real class's output, with
// imaginary outputs of exactly 0.
TEST(FirComplex, MatchesTheRealClassAndCopiesState) {
  for (const Config& c : kConfigs) {
    auto re = Make(OLKDSP_CLASS_FIR_FLOAT);
    auto cx = Make(OLKDSP_CLASS_FIR_COMPLEX);
    Configure(re.get(), c);
    Configure(cx.get(), c);
    Noise noise(3);
    std::vector<float> x(200), xc(400, 0.0f), y(2000), yc(4000);
    for (int i = 0; i < 200; ++i) xc[2 * i] = x[i] = noise.Next();
    const int32_t n = static_cast<IOlkDspFir*>(re.get())->ProcessFloat(y.data(), x.data(), 200);
    ASSERT_EQ(n, static_cast<IOlkDspFir*>(cx.get())->ProcessFloat(yc.data(), xc.data(), 200));
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(y[i], yc[2 * i], 1e-5 * (1 + fabs(y[i]))) << c.name;
      ASSERT_EQ(0.0f, yc[2 * i + 1]);
    }
  }
  // a and b share taps and ratio. other differs in both, so copying from it must be refused.
  TOlkDspFirComplex a, b, other;
  for (TOlkDspFirComplex* f : {&a, &b}) {
    ASSERT_TRUE(f->SetRatio(3, 2));
    ASSERT_TRUE(f->SetTaps(128));
  }
  ASSERT_TRUE(other.SetTaps(256));
  std::vector<float> x(2 * 50), ya(400), yb(400);
  Noise noise(9);
  for (float& v : x) v = noise.Next();
  // a has run 50 samples before the copy, so b takes over a part-filled history and a mid-cycle
  // phase.
  a.ProcessFloat(ya.data(), x.data(), 50);
  EXPECT_FALSE(b.CopyStateFrom(other));
  ASSERT_TRUE(b.CopyStateFrom(a));
  const int32_t na = a.ProcessFloat(ya.data(), x.data(), 50);
  const int32_t nb = b.ProcessFloat(yb.data(), x.data(), 50);
  ASSERT_EQ(na, nb);
  // After the copy both continue identically, value for value, over all 2 * na interleaved values.
  for (int i = 0; i < 2 * na; ++i) ASSERT_EQ(ya[i], yb[i]);
}

}  // namespace

namespace {

// Re-setting a ratio that reduces to the current one must not reset the filter.
TEST(FirObject, SettingTheSameRatioKeepsTheRunningState) {
  TOlkDspFirFloat a, b;
  for (TOlkDspFirFloat* f : {&a, &b}) {
    ASSERT_TRUE(f->SetRatio(3, 2));
    ASSERT_TRUE(f->SetTaps(64));
  }
  Noise noise(5);
  std::vector<float> x(40), ya(80), yb(80);
  for (float& v : x) v = noise.Next();
  // 21 samples, an odd count, leave the 3/2 cycle mid-phase, so a reset would change the next
  // outputs.
  a.ProcessFloat(ya.data(), x.data(), 21);
  b.ProcessFloat(yb.data(), x.data(), 21);
  ASSERT_TRUE(b.SetRatio(6, 4));  // the same ratio once reduced
  const int32_t na = a.ProcessFloat(ya.data(), x.data() + 21, 19);
  ASSERT_EQ(na, b.ProcessFloat(yb.data(), x.data() + 21, 19));
  for (int i = 0; i < na; ++i) ASSERT_EQ(ya[i], yb[i]);
}

}  // namespace
