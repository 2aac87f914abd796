// The demodulator classes on synthetic signals made here in double precision, measured by
// single-bin DFTs: FM deviation, AM depth, CW beat, sideband suppression, carrier lock and pull-in
// range, two-channel separation, and broadcast stereo (pilot lock, separation, de-emphasis).
#include <math.h>
#include <string.h>

#include <complex>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "demod/demod_classes.h"
#include "frame/cpu_features.h"
#include "frame/library.h"
#include "frame/object_registry.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::kPi;

namespace {

typedef std::complex<double> Cx;

struct Collector : IOlkDspDemodulatorCallback {
  std::vector<float> audio;
  std::vector<uint32_t> changes;
  void OnData(IOlkDspDemodulator*, uint32_t stage, const OlkDspTapRecord* tap) override {
    if (stage != 1) return;
    const float* f = static_cast<const float*>(tap->data);
    const uint32_t values = tap->count * (tap->bytes_per_frame / 4);
    audio.insert(audio.end(), f, f + values);
  }
  void OnChange(IOlkDspDemodulator*, uint32_t code) override { changes.push_back(code); }
};

// A demodulator with a collector, released at the end of the scope.
struct Demod {
  IOlkDspDemodulator* d = nullptr;
  Collector out;
  explicit Demod(uint32_t class_id) {
    void* object;
    EXPECT_EQ(0u, CreateObject(class_id, &object));
    d = static_cast<IOlkDspDemodulator*>(object);
    d->SetCallback(&out);
  }
  ~Demod() {
    d->SetCallback(nullptr);
    EXPECT_EQ(0u, d->Release());
  }
  void Feed(const std::vector<float>& x) {
    for (size_t done = 0; done < x.size() / 2;) {
      const uint32_t n = uint32_t(std::min<size_t>(4096, x.size() / 2 - done));
      d->FeedComplexFloat(x.data() + 2 * done, n);
      done += n;
    }
  }
  double Status(uint32_t id) {
    double v = 0;
    EXPECT_EQ(8u, d->GetStatus(id, &v, 8));
    return v;
  }
};

// Complex baseband from a function of time.
std::vector<float> Make(size_t frames, double rate, const std::function<Cx(double)>& f) {
  std::vector<float> x(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const Cx v = f(double(i) / rate);
    x[2 * i] = float(v.real());
    x[2 * i + 1] = float(v.imag());
  }
  return x;
}

// Amplitude of the tone at f in channel `channel` of `channels`-interleaved audio, over the last
// `seconds` (a whole number of periods of every tone used here).
double Tone(const std::vector<float>& a, uint32_t channels, uint32_t channel, double f,
            double rate, double seconds) {
  const size_t n = size_t(seconds * rate);
  const size_t frames = a.size() / channels;
  EXPECT_GE(frames, n);
  if (frames < n) return 0;
  Cx sum = 0;
  for (size_t i = frames - n; i < frames; ++i)
    sum += double(a[i * channels + channel]) * std::polar(1.0, -2 * kPi * f * double(i) / rate);
  return 2 * std::abs(sum) / double(n);
}

double Db(double ratio) { return 20 * log10(ratio); }

TEST(DemodFm, DeviationGivesTheOutputLevel) {
  Demod fm(OLKDSP_CLASS_DEMOD_DIRECT);
  EXPECT_EQ(15000u, fm.d->GetBandwidth());
  fm.d->SetFlags(fm.d->GetFlags() | OLKDSP_DEMOD_DISCRIMINATOR);
  // A steady tone 1200 Hz above centre: 1200 / 48000 = 0.025, and the mean frequency.
  fm.Feed(Make(48000, 48000, [](double t) { return std::polar(0.3, 2 * kPi * 1200 * t); }));
  EXPECT_NEAR(0.025, fm.out.audio.back(), 1e-5);
  EXPECT_NEAR(1200, fm.Status(OLKDSP_STATUS_MEAN_FREQUENCY), 5);
  fm.out.audio.clear();
  fm.Feed(Make(8192, 48000, [](double t) { return std::polar(0.3, -2 * kPi * 1200 * t); }));
  EXPECT_NEAR(-0.025, fm.out.audio.back(), 1e-5);

  // 1 kHz tone at 5 kHz deviation: peak 5000 / 48000.
  fm.out.audio.clear();
  fm.Feed(Make(48000, 48000, [](double t) {
    return std::polar(0.5, 5000 / 1000.0 * sin(2 * kPi * 1000 * t));
  }));
  EXPECT_NEAR(5000.0 / 48000, Tone(fm.out.audio, 1, 0, 1000, 48000, 0.5), 0.002);
  EXPECT_LT(Tone(fm.out.audio, 1, 0, 2000, 48000, 0.5), 0.002);  // low distortion
  fm.out.audio.clear();
  fm.Feed(std::vector<float>(2 * 4096, 0.0f));  // silence: phase of 0 x 0 is 0
  EXPECT_EQ(0.0f, fm.out.audio.back());
}

TEST(DemodAm, ToneAndDepth) {
  Demod am(OLKDSP_CLASS_DEMOD_AM);
  am.d->SetAgcEnabled(0);
  am.d->SetOutputFormat(kDemodFloatStereo);
  am.Feed(Make(96000, 48000, [](double t) {
    return Cx(0.5 * (1 + 0.5 * sin(2 * kPi * 1000 * t)), 0) * std::polar(1.0, 0.3);
  }));
  EXPECT_NEAR(0.25, Tone(am.out.audio, 2, 0, 1000, 48000, 0.5), 0.005);
  EXPECT_NEAR(50, am.Status(OLKDSP_STATUS_DEPTH), 1.0);
  for (size_t i = 0; i < am.out.audio.size(); i += 2) ASSERT_EQ(am.out.audio[i], am.out.audio[i + 1]);
  // A block of zeros (after one that flushes the channel filter): depth 0 for it, the smoothed
  // depth falls by 0.7.
  const std::vector<float> zeros(2 * 3 * 1024);
  am.d->FeedComplexFloat(zeros.data(), 3 * 1024);  // the rest of the last block, then the filter
  const double before = am.Status(OLKDSP_STATUS_DEPTH);
  am.d->FeedComplexFloat(zeros.data(), 1024);
  EXPECT_NEAR(before * 0.7, am.Status(OLKDSP_STATUS_DEPTH), 1e-9);
}

TEST(DemodCw, BeatToneFollowsItsParameter) {
  Demod cw(OLKDSP_CLASS_DEMOD_CW);
  cw.d->SetAgcEnabled(0);
  auto carrier = Make(24000, 48000, [](double) { return Cx(0.4, 0); });
  cw.Feed(carrier);
  EXPECT_NEAR(0.4, Tone(cw.out.audio, 1, 0, 800, 48000, 0.25), 0.01);
  const int32_t beat = 1000;
  EXPECT_EQ(1, cw.d->SetParameter(1, &beat, 4));
  EXPECT_EQ(1, cw.d->SetParameter(1, &beat, 4));
  EXPECT_EQ(1, std::count(cw.out.changes.begin(), cw.out.changes.end(), OLKDSP_CHANGE_BEAT));
  cw.out.audio.clear();
  cw.Feed(carrier);
  EXPECT_NEAR(0.4, Tone(cw.out.audio, 1, 0, 1000, 48000, 0.25), 0.01);
  EXPECT_LT(Tone(cw.out.audio, 1, 0, 800, 48000, 0.25), 0.01);
  int32_t got = 0;
  EXPECT_EQ(4u, cw.d->GetParameter(1, &got, 4));
  EXPECT_EQ(1000, got);
  EXPECT_EQ(0, cw.d->SetParameter(1, &beat, 2));
  // A beat beyond the table wraps like the mixer steps: 48000 + 600 sounds as 600.
  const int32_t wide = 48600;
  cw.d->SetParameter(1, &wide, 4);
  cw.out.audio.clear();
  cw.Feed(carrier);
  EXPECT_NEAR(0.4, Tone(cw.out.audio, 1, 0, 600, 48000, 0.25), 0.01);
}

TEST(DemodSideband, EachClassSuppressesTheOtherSideband) {
  // Upper-sideband tone at +1000 Hz, lower-sideband tone at -1500 Hz, equal amplitude.
  const auto x = Make(48000, 48000, [](double t) {
    return std::polar(0.2, 2 * kPi * 1000 * t) + std::polar(0.2, -2 * kPi * 1500 * t);
  });
  for (bool upper : {false, true}) {
    SCOPED_TRACE(upper ? "upper" : "lower");
    Demod sb(upper ? OLKDSP_CLASS_DEMOD_SIDEBAND_SUM : OLKDSP_CLASS_DEMOD_SIDEBAND_DIFF);
    sb.d->SetAgcEnabled(0);
    sb.d->SetBandwidth(3000);
    EXPECT_EQ(upper ? 1500 : -1500, static_cast<TOlkDspDemodBase*>(sb.d)->AppliedOffset());
    sb.Feed(x);
    const double wanted = Tone(sb.out.audio, 1, 0, upper ? 1000 : 1500, 48000, 0.5);
    const double other = Tone(sb.out.audio, 1, 0, upper ? 1500 : 1000, 48000, 0.5);
    EXPECT_NEAR(0.2 * sqrt(2.0), wanted, 0.01);  // Re x +- Im x of the analytic tone
    EXPECT_GT(Db(wanted / other), 50) << "suppression in dB";
    sb.d->SetBandwidth(30000);
    EXPECT_EQ(22000u, sb.d->GetBandwidth());
  }
  Demod lsb(OLKDSP_CLASS_DEMOD_SIDEBAND_DIFF);
  EXPECT_EQ(-20000, lsb.d->GetShiftMin());
  EXPECT_EQ(24000, lsb.d->GetShiftMax());
}

TEST(DemodCarrierTrack, LocksInsideItsPullInRangeOnly) {
  struct Case {
    double offset;
    uint32_t bandwidth;
    bool locks;
  };
  for (const Case& c : {Case{300, 4000, true}, Case{-200, 4000, true}, Case{2000, 6000, false}}) {
    SCOPED_TRACE(c.offset);
    Demod ct(OLKDSP_CLASS_DEMOD_CARRIER_TRACK);
    // The loop's bandwidth is fixed in hertz (about 25 Hz): pulling in from some hundred hertz
    // takes seconds, so run it at a low rate.
    const double rate = 8000;
    ct.d->SetInputRate(uint32_t(rate));
    ct.d->SetBandwidth(c.bandwidth);
    // A carrier 40 % modulated by 400 Hz.
    ct.Feed(Make(size_t(rate * 8), rate, [&](double t) {
      return std::polar(0.3 * (1 + 0.4 * sin(2 * kPi * 400 * t)), 2 * kPi * c.offset * t + 1.0);
    }));
    uint8_t status[12];
    ASSERT_EQ(12u, ct.d->GetStatus(OLKDSP_STATUS_LOCK, status, 12));
    int32_t lock;
    double offset;
    memcpy(&lock, status, 4);
    memcpy(&offset, status + 4, 8);
    auto* track = static_cast<TOlkDspDemodCarrierTrack*>(ct.d);
    if (c.locks) {
      EXPECT_EQ(1, lock);
      EXPECT_NEAR(c.offset, offset, 2);
      EXPECT_TRUE(track->Locked());
      EXPECT_NEAR(2 * kPi * 50 / rate, track->Loop().omega_max - track->Loop().omega, 2e-3);
      EXPECT_GT(Tone(ct.out.audio, 1, 0, 400, rate, 0.25), 0.01);
      EXPECT_NEAR(40, ct.Status(OLKDSP_STATUS_DEPTH), 3);
    } else {
      EXPECT_EQ(0, lock);
      EXPECT_LE(fabs(offset), 1500.01);  // never beyond the pull-in range
      EXPECT_FALSE(track->Locked());
    }
  }
}

TEST(DemodCarrierTrack, ParametersAndSecondClassId) {
  ASSERT_EQ(0u, LiveObjectCount(OLKDSP_CLASS_DEMOD_CARRIER_TRACK));
  Demod ct(OLKDSP_CLASS_DEMOD_CARRIER_TRACK2);
  EXPECT_EQ(OLKDSP_CLASS_DEMOD_CARRIER_TRACK2, ct.d->GetClassId());
  EXPECT_EQ(1u, LiveObjectCount(OLKDSP_CLASS_DEMOD_CARRIER_TRACK));
  for (uint32_t bad : {0u, 4u}) EXPECT_EQ(0, ct.d->SetParameter(3, &bad, 4));
  const uint32_t one = 1;
  EXPECT_EQ(0, ct.d->SetParameter(3, &one, 2));
  EXPECT_EQ(1, ct.d->SetParameter(3, &one, 4));
  EXPECT_EQ(1, ct.d->SetParameter(3, &one, 4));
  EXPECT_EQ(1, std::count(ct.out.changes.begin(), ct.out.changes.end(), OLKDSP_CHANGE_CARRIER_MODE));
  EXPECT_EQ(4u, ct.d->GetParameter(3, nullptr, 0));
  EXPECT_EQ(1, ct.d->SetParameter(9, nullptr, 0));
  EXPECT_EQ(12u, ct.d->GetStatus(OLKDSP_STATUS_LOCK, nullptr, 0));
  uint8_t status[12];
  EXPECT_EQ(0u, ct.d->GetStatus(OLKDSP_STATUS_LOCK, status, 8));
}

TEST(DemodTwoChannel, SeparatesTheSidebands) {
  Demod two(OLKDSP_CLASS_DEMOD_TWO_CHANNEL);
  two.d->SetAgcEnabled(0);
  two.d->SetBandwidth(8000);
  two.d->SetOutputFormat(kDemodFloatStereo);
  int32_t word = 0;
  two.d->GetStatus(OLKDSP_STATUS_WORD, &word, 4);
  EXPECT_EQ(1, word);
  const uint32_t three = 3, zero = 0;
  EXPECT_EQ(1, two.d->SetParameter(2, &three, 4));
  EXPECT_TRUE(std::find(two.out.changes.begin(), two.out.changes.end(),
                        OLKDSP_CHANGE_TWO_CHANNEL_MODE) == two.out.changes.end());
  EXPECT_EQ(0, two.d->SetParameter(2, &zero, 4));
  // +1000 Hz on the upper sideband, -2500 Hz on the lower. With the library's Hilbert
  // transformer (+90 degrees) the sum branch (right) is the upper sideband, the difference
  // branch (left) the lower one.
  two.Feed(Make(48000, 48000, [](double t) {
    return std::polar(0.2, 2 * kPi * 1000 * t) + std::polar(0.1, -2 * kPi * 2500 * t);
  }));
  const double left_upper = Tone(two.out.audio, 2, 0, 1000, 48000, 0.5);
  const double left_lower = Tone(two.out.audio, 2, 0, 2500, 48000, 0.5);
  const double right_upper = Tone(two.out.audio, 2, 1, 1000, 48000, 0.5);
  const double right_lower = Tone(two.out.audio, 2, 1, 2500, 48000, 0.5);
  EXPECT_NEAR(0.4, right_upper, 0.02);
  EXPECT_NEAR(0.2, left_lower, 0.01);
  EXPECT_GT(Db(right_upper / left_upper), 25);
  EXPECT_GT(Db(left_lower / right_lower), 25);
}

// A block size whose class buffers could not follow it (out of memory) is not "the size it has":
// asked again, the buffers are fitted, and the audio is that of a demodulator never short of
// memory (without them the combiner passes the raw channel signal and the stereo class nothing).
TEST(DemodClasses, SameBlockSizeRefitsClassBuffersLeftUnfitted) {
  for (uint32_t id : {OLKDSP_CLASS_DEMOD_CARRIER_TRACK, OLKDSP_CLASS_DEMOD_TWO_CHANNEL,
                      OLKDSP_CLASS_DEMOD_SUBCARRIER}) {
    SCOPED_TRACE(id);
    Demod ref(id), d(id);
    if (id == OLKDSP_CLASS_DEMOD_CARRIER_TRACK) {  // one sideband: through the combiner
      const uint32_t upper = 1;
      ASSERT_EQ(1, ref.d->SetParameter(3, &upper, 4));
      ASSERT_EQ(1, d.d->SetParameter(3, &upper, 4));
    }
    const uint32_t rate = ref.d->GetInputRate();
    uint32_t allocations;
    {
      olkdsp_test::FailingAllocations count(0xFFFFFFFFu);
      ASSERT_EQ(1, d.d->SetBlockSize(2048));
      allocations = olkdsp_test::FailingAllocations::Seen();
    }
    ASSERT_EQ(1, d.d->SetBlockSize(1024));
    {
      // The last allocation of the change is the class's own buffer.
      olkdsp_test::FailingAllocations fail(allocations);
      EXPECT_EQ(0, d.d->SetBlockSize(2048));
    }
    EXPECT_EQ(14u, d.d->GetError());
    EXPECT_EQ(0u, d.d->GetBlockSize());  // the class cannot demodulate without them
    EXPECT_EQ(1, d.d->SetBlockSize(2048));
    EXPECT_EQ(0u, d.d->GetError());
    ASSERT_EQ(1, ref.d->SetBlockSize(2048));
    const std::vector<float> x = Make(4 * 2048, rate, [&](double t) {
      return std::polar(0.3 * (1 + 0.4 * sin(2 * kPi * 400 * t)), 2 * kPi * 300 * t);
    });
    ref.Feed(x);
    d.Feed(x);
    ASSERT_FALSE(ref.out.audio.empty());
    ASSERT_EQ(ref.out.audio.size(), d.out.audio.size());
    EXPECT_EQ(0, memcmp(ref.out.audio.data(), d.out.audio.data(), sizeof(float) * ref.out.audio.size()));
  }
}

// Broadcast FM of a standard multiplex: (L+R)/2, pilot sin(wp t) at 10 %, (L-R)/2 on
// sin(2 wp t), 75 kHz peak deviation for a full-scale multiplex.
std::vector<float> Broadcast(size_t frames, double rate, const std::function<double(double)>& left,
                             const std::function<double(double)>& right, bool pilot = true) {
  std::vector<float> x(2 * frames);
  double phase = 0;
  const double wp = 2 * kPi * 19000;
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate, l = left(t), r = right(t);
    const double m = 0.45 * (l + r) + 0.45 * (l - r) * sin(2 * wp * t) + (pilot ? 0.1 * sin(wp * t) : 0);
    phase += 2 * kPi * 75000 * m / rate;
    x[2 * i] = float(0.5 * cos(phase));
    x[2 * i + 1] = float(0.5 * sin(phase));
  }
  return x;
}

TEST(DemodStereo, RatesTable) {
  Demod st(OLKDSP_CLASS_DEMOD_SUBCARRIER);
  EXPECT_EQ(200000u, st.d->GetInputRate());
  EXPECT_EQ(32000.0, st.d->GetOutputRate());
  EXPECT_EQ(0, st.d->SetInputRate(192000));
  EXPECT_EQ(87u, st.d->GetError());
  ASSERT_EQ(1, st.d->SetInputRate(2500000));
  EXPECT_EQ(8u, st.d->GetDecimation());
  EXPECT_EQ(312500.0, st.d->GetInternalRate());
  auto* s = static_cast<TOlkDspDemodSubcarrier*>(st.d);
  uint32_t l, m;
  s->DiscriminatorFilter()->GetRatio(&l, &m);
  EXPECT_EQ(2u, m);
  EXPECT_EQ(156250.0, s->DiscriminatorFilter()->GetOutputRate());
  EXPECT_EQ(8192u, s->SecondStage()->GetTaps());
  EXPECT_EQ(32000.0, st.d->GetOutputRate());
  EXPECT_EQ(0, st.d->SetDecimation(4));
  EXPECT_EQ(1, st.d->SetDecimation(8));
  // A state copy takes another subcarrier demodulator's rate with its word from the table, and
  // refuses a rate outside the table with 87 before anything changes.
  {
    Demod am(OLKDSP_CLASS_DEMOD_AM);
    ASSERT_EQ(1, am.d->SetBlockSize(2048));
    const uint32_t block = st.d->GetBlockSize();
    ASSERT_NE(2048u, block);
    EXPECT_EQ(0, st.d->CopyStateFrom(am.d));
    EXPECT_EQ(87u, st.d->GetError());
    EXPECT_EQ(2500000u, st.d->GetInputRate());
    EXPECT_EQ(8u, st.d->GetDecimation());
    EXPECT_EQ(312500.0, st.d->GetInternalRate());
    EXPECT_EQ(block, st.d->GetBlockSize());
    Demod other(OLKDSP_CLASS_DEMOD_SUBCARRIER);
    ASSERT_EQ(1, other.d->SetInputRate(1250000));
    EXPECT_EQ(1, st.d->CopyStateFrom(other.d));
    EXPECT_EQ(1250000u, st.d->GetInputRate());
    EXPECT_EQ(4u, st.d->GetDecimation());
    EXPECT_EQ(other.d->GetInternalRate(), st.d->GetInternalRate());
    ASSERT_EQ(1, st.d->SetInputRate(2500000));
  }
  // De-emphasis parameter ids: set 5, read 24.
  const int32_t off = 0;
  EXPECT_EQ(1, st.d->SetParameter(5, &off, 4));
  int32_t got = -1;
  EXPECT_EQ(4u, st.d->GetParameter(24, &got, 4));
  EXPECT_EQ(0, got);
  EXPECT_EQ(0u, st.d->GetParameter(5, &got, 4));
}

TEST(DemodStereo, LargeBlocksFitTheFirstStage) {
  // 50000 frames: block size x 100000 no longer fits 32 bits.
  Demod st(OLKDSP_CLASS_DEMOD_SUBCARRIER);
  ASSERT_EQ(1, st.d->SetInputRate(250000));
  ASSERT_EQ(1, st.d->SetBlockSize(50000));
  st.d->SetBandwidth(200000);
  st.d->SetFilterTaps(0, 64);  // keep the run short; the buffers are what is tested
  st.d->SetOutputFormat(kDemodFloatStereo);
  const std::function<double(double)> tone = [](double t) { return 0.5 * sin(2 * kPi * 1000 * t); };
  st.Feed(Broadcast(50000 * 3, 250000, tone, tone));
  EXPECT_NEAR(3 * 6400 * 2, double(st.out.audio.size()), 8);
}

TEST(DemodStereo, StandardSignalSeparatesLeftAndRight) {
  const double rate = 250000;
  const size_t frames = size_t(rate * 0.6);
  const std::function<double(double)> tone = [](double t) { return 0.5 * sin(2 * kPi * 1000 * t); };
  const std::function<double(double)> silent = [](double) { return 0.0; };
  struct Case {
    const char* name;
    bool left_only;
  };
  for (const Case& c : {Case{"left only", true}, Case{"right only", false}}) {
    SCOPED_TRACE(c.name);
    Demod st(OLKDSP_CLASS_DEMOD_SUBCARRIER);
    ASSERT_EQ(1, st.d->SetInputRate(250000));
    st.d->SetBandwidth(200000);
    st.d->SetOutputFormat(kDemodFloatStereo);
    st.d->SetAgcEnabled(0);
    st.Feed(Broadcast(frames, rate, c.left_only ? tone : silent,
                      c.left_only ? silent : tone));
    int32_t word = 0;
    st.d->GetStatus(OLKDSP_STATUS_WORD, &word, 4);
    EXPECT_EQ(1, word) << "pilot locked";
    const double left = Tone(st.out.audio, 2, 0, 1000, 32000, 0.2);
    const double right = Tone(st.out.audio, 2, 1, 1000, 32000, 0.2);
    const double wanted = c.left_only ? left : right, other = c.left_only ? right : left;
    // 0.5 x 0.9 x 75 kHz / 250 kHz, less the 50 us de-emphasis at 1 kHz.
    EXPECT_NEAR(0.135 / sqrt(1 + pow(2 * kPi * 1000 * 50e-6, 2)), wanted, 0.01);
    EXPECT_GT(Db(wanted / other), 25) << "separation in dB";
  }
}

TEST(DemodStereo, MonoCasesAndDeemphasis) {
  const double rate = 250000;
  auto both = [](double t) { return 0.3 * sin(2 * kPi * 10000 * t); };
  struct Case {
    const char* name;
    uint32_t bandwidth;
    bool pilot, forced_mono;
    int32_t deemphasis;
    double gain;  // expected 10 kHz gain relative to no de-emphasis
  };
  const double g50 = 1 / sqrt(1 + pow(2 * kPi * 10000 * 50e-6, 2));
  const double g75 = 1 / sqrt(1 + pow(2 * kPi * 10000 * 75e-6, 2));
  const Case cases[] = {
      {"narrow channel", 180000, true, false, 50, g50},
      {"no pilot", 200000, false, false, 0, 1.0},
      {"forced mono", 200000, true, true, 75, g75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Demod st(OLKDSP_CLASS_DEMOD_SUBCARRIER);
    st.d->SetInputRate(250000);
    st.d->SetBandwidth(c.bandwidth);
    st.d->SetOutputFormat(kDemodFloatStereo);
    st.d->SetAgcEnabled(0);
    const int32_t mono = c.forced_mono ? 1 : 0;
    st.d->SetParameter(4, &mono, 4);
    st.d->SetParameter(5, &c.deemphasis, 4);
    st.Feed(Broadcast(size_t(rate * 0.4), rate, both, both, c.pilot));
    int32_t word = 1;
    st.d->GetStatus(OLKDSP_STATUS_WORD, &word, 4);
    EXPECT_EQ(0, word);
    for (size_t i = 0; i < st.out.audio.size(); i += 2) ASSERT_EQ(st.out.audio[i], st.out.audio[i + 1]);
    // The sum channel alone: 0.9 x 0.3 x 75 kHz / 250 kHz, times the de-emphasis.
    EXPECT_NEAR(0.081 * c.gain, Tone(st.out.audio, 2, 0, 10000, 32000, 0.1), 0.004);
  }
}

// Bit for bit the audio of a demodulator never short of memory.
void ExpectSameAudio(const std::vector<float>& want, const std::vector<float>& got) {
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(want.size(), got.size());
  EXPECT_EQ(0, memcmp(want.data(), got.data(), sizeof(float) * want.size()));
}

// A setter that runs short of memory answers 0 with error 14 and leaves a demodulator that gives
// the right audio or none (never audio of a half-made chain, never the raw channel signal); the
// same call given again with memory tries again, answers 1, and from then on the audio is that of
// a demodulator never short of memory. Every allocation the setter makes fails in turn.
TEST(DemodClasses, SetterShortOfMemoryGivesRightAudioOrNoneAndTriesAgain) {
  typedef std::function<void(IOlkDspDemodulator*)> Step;
  typedef std::function<OlkBool(IOlkDspDemodulator*)> Setter;
  const uint32_t kTarget96k = OLKDSP_DEMOD_TARGET_RATE | 96000;
  const Step stereo_channel = [](IOlkDspDemodulator* d) {
    d->SetBandwidth(200000);
    d->SetOutputFormat(kDemodFloatStereo);
  };
  auto sideband_mode = [](uint32_t id, uint32_t mode) {
    return [id, mode](IOlkDspDemodulator* d) { ASSERT_EQ(1, d->SetParameter(id, &mode, 4)); };
  };
  const Setter stereo_rate = [](IOlkDspDemodulator* d) { return d->SetInputRate(250000); };
  const Setter block_2048 = [](IOlkDspDemodulator* d) { return d->SetBlockSize(2048); };
  const std::function<double(double)> left = [](double t) { return 0.5 * sin(2 * kPi * 1000 * t); };
  const std::function<double(double)> right = [](double t) { return 0.3 * sin(2 * kPi * 700 * t); };
  const std::vector<float> broadcast = Broadcast(16384, 250000, left, right);
  const std::vector<float> am = Make(16384, 48000, [](double t) {
    return std::polar(0.3 * (1 + 0.4 * sin(2 * kPi * 400 * t)), 2 * kPi * 1300 * t);
  });
  struct Case {
    const char* name;
    uint32_t class_id;
    Step prepare;       // settings both demodulators share
    Step short_before;  // the demodulator under test only, before the setter (may be null)
    Setter setter;      // the call under test
    Setter reach;       // how a demodulator never short of memory reaches the same settings
    bool block_size_0;  // the state a failure leaves: block size 0
    const std::vector<float>* signal;
  };
  const Case cases[] = {
      {"stereo SetInputRate", OLKDSP_CLASS_DEMOD_SUBCARRIER, stereo_channel, nullptr, stereo_rate,
       stereo_rate, false, &broadcast},
      {"SetDecimation to a target above the input rate", OLKDSP_CLASS_DEMOD_AM,
       [](IOlkDspDemodulator* d) { d->SetShift(1000); }, nullptr,
       [=](IOlkDspDemodulator* d) { return d->SetDecimation(kTarget96k); },
       [=](IOlkDspDemodulator* d) { return d->SetDecimation(kTarget96k); }, false, &am},
      {"SetDecimation to a target, two workers", OLKDSP_CLASS_DEMOD_AM,
       [](IOlkDspDemodulator* d) {
         d->SetShift(1000);
         ASSERT_EQ(1u, d->SetFlags(d->GetFlags() | OLKDSP_DEMOD_THREADS));
       },
       nullptr, [=](IOlkDspDemodulator* d) { return d->SetDecimation(kTarget96k); },
       [=](IOlkDspDemodulator* d) { return d->SetDecimation(kTarget96k); }, false, &am},
      {"SetDecimation by a factor", OLKDSP_CLASS_DEMOD_CW,
       [](IOlkDspDemodulator* d) { d->SetShift(500); }, nullptr,
       [](IOlkDspDemodulator* d) { return d->SetDecimation(2); },
       [](IOlkDspDemodulator* d) { return d->SetDecimation(2); }, false, &am},
      {"stereo SetDecimation after a rate left unset", OLKDSP_CLASS_DEMOD_SUBCARRIER,
       stereo_channel,
       [](IOlkDspDemodulator* d) {
         olkdsp_test::FailingAllocations none(1);
         d->SetInputRate(250000);
       },
       [](IOlkDspDemodulator* d) { return d->SetDecimation(d->GetDecimation()); }, stereo_rate,
       false, &broadcast},
      {"SetBlockSize, carrier track, lower sideband", OLKDSP_CLASS_DEMOD_CARRIER_TRACK,
       sideband_mode(3, 1), nullptr, block_2048, block_2048, true, &am},
      {"SetBlockSize, carrier track, upper sideband", OLKDSP_CLASS_DEMOD_CARRIER_TRACK,
       sideband_mode(3, 2), nullptr, block_2048, block_2048, true, &am},
      {"SetBlockSize, two-channel", OLKDSP_CLASS_DEMOD_TWO_CHANNEL, sideband_mode(2, 1), nullptr,
       block_2048, block_2048, true, &am},
      {"SetBlockSize, stereo", OLKDSP_CLASS_DEMOD_SUBCARRIER, stereo_channel, nullptr, block_2048,
       block_2048, true, &broadcast},
  };
  auto run = [&](const Case& c) {
    // The demodulator under test: prepared, and ready for the setter (callbacks that allocate
    // nothing while allocations fail).
    auto make = [&](Demod& d) {
      d.out.changes.reserve(4096);
      c.prepare(d.d);
      if (c.short_before) c.short_before(d.d);
    };
    auto never_short = [&](Demod& ref) {
      c.prepare(ref.d);
      ASSERT_EQ(1, c.reach(ref.d));
    };
    uint32_t allocations;
    {
      Demod probe(c.class_id);
      make(probe);
      olkdsp_test::FailingAllocations count(0xFFFFFFFFu);
      ASSERT_EQ(1, c.setter(probe.d));
      allocations = olkdsp_test::FailingAllocations::Seen();
    }
    ASSERT_NE(0u, allocations);
    uint32_t failures = 0;
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(allocations));
      Demod d(c.class_id);
      make(d);
      OlkBool result;
      uint32_t error;
      {
        olkdsp_test::FailingAllocations fail(nth);
        result = c.setter(d.d);
        error = d.d->GetError();
      }
      Demod ref(c.class_id);
      never_short(ref);
      ref.Feed(*c.signal);
      d.Feed(*c.signal);
      if (result == 1) {  // an allocation it could do without
        ExpectSameAudio(ref.out.audio, d.out.audio);
        continue;
      }
      ++failures;
      EXPECT_EQ(14u, error);
      if (c.block_size_0) {
        EXPECT_EQ(0u, d.d->GetBlockSize());
      }
      if (!d.out.audio.empty()) ExpectSameAudio(ref.out.audio, d.out.audio);
      // Given again: it tries again, and the audio goes on as the reference's (when the failed
      // state gave right audio) or starts as a fresh one's (when it gave none).
      const bool continued = !d.out.audio.empty();
      d.out.audio.clear();
      ASSERT_EQ(1, c.setter(d.d));
      EXPECT_EQ(0u, d.d->GetError());
      Demod fresh(c.class_id);
      Demod& want = continued ? ref : fresh;
      if (!continued) never_short(fresh);
      want.out.audio.clear();
      want.Feed(*c.signal);
      d.Feed(*c.signal);
      ExpectSameAudio(want.out.audio, d.out.audio);
    }
    EXPECT_NE(0u, failures);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
