// The demodulators' common chain: limit cascades and change codes, refused decimation words and
// input rates (also target rates no ratio reaches), status size rules, block closing, block-size
// and pipeline invariance, output limiting and conversion, buffer room for upsampling, a feed
// without buffers, state copies (across refused intermediate rates, short of memory), and
// releasing from inside a callback.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "demod/demod_base.h"
#include "frame/object_registry.h"
#include "test_support.h"

using namespace olkdsp;

namespace {

// A minimal class over the chain: the audio is the real part of the channel signal (or fixed
// values), so that everything observed is the chain's own doing.
class ProbeDemod final : public TOlkDspDemodBase {
 public:
  explicit ProbeDemod(bool two_workers = true) : TOlkDspDemodBase(OLKDSP_CLASS_DEMOD_DIRECT, 0) {
    two_workers_ = two_workers;
  }
  uint32_t GetClassId() override { return OLKDSP_CLASS_DEMOD_DIRECT; }
  void Demodulate(OlkDspDemodBlock* b) override {
    for (uint32_t i = 0; i < b->count; ++i)
      b->work[i] = fixed.empty() ? b->work[2 * i] : fixed[i % fixed.size()];
  }
  void DropBuffers() { block_size_ = 0; }  // as after a failed allocation
  void LimitFrames(double frames) { SetFramesPerBlockLimit(frames); }
  std::vector<float> fixed;
};

struct Recorder : IOlkDspDemodulatorCallback {
  std::vector<uint32_t> changes;
  std::vector<float> audio;
  std::vector<std::vector<uint8_t>> raw;
  int outputs = 0;
  std::function<void(IOlkDspDemodulator*)> on_output;
  void OnData(IOlkDspDemodulator* d, uint32_t stage, const OlkDspTapRecord* tap) override {
    if (stage != 1) return;
    ++outputs;
    const uint8_t* p = static_cast<const uint8_t*>(tap->data);
    raw.emplace_back(p, p + size_t(tap->count) * tap->bytes_per_frame);
    if (tap->format == 4) {
      const float* f = static_cast<const float*>(tap->data);
      audio.insert(audio.end(), f, f + tap->count);
    }
    if (on_output) on_output(d);
  }
  void OnChange(IOlkDspDemodulator*, uint32_t code) override { changes.push_back(code); }
};

// A frequency-modulated test signal (complex, unit magnitude).
std::vector<float> FmSignal(size_t frames, double rate, double tone, double deviation) {
  std::vector<float> x(2 * frames);
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    phase += 2 * olkdsp_test::kPi * (deviation * sin(2 * olkdsp_test::kPi * tone * i / rate)) / rate;
    x[2 * i] = float(0.5 * cos(phase));
    x[2 * i + 1] = float(0.5 * sin(phase));
  }
  return x;
}

TEST(DemodBase, RateSetUpLimitsAndChangeCodes) {
  ProbeDemod* d = new ProbeDemod;
  Recorder rec;
  d->SetCallback(&rec);
  EXPECT_EQ(1, d->SetInputRate(48000));  // unchanged: no notification
  EXPECT_TRUE(rec.changes.empty());
  for (uint32_t bad : {4u, 200000001u}) {
    EXPECT_EQ(0, d->SetInputRate(bad));
    EXPECT_EQ(87u, d->GetError());
  }
  EXPECT_EQ(48000u, d->GetInputRate());
  EXPECT_EQ(-22000, d->GetShiftMin());
  EXPECT_EQ(22000, d->GetShiftMax());
  EXPECT_EQ(1, d->SetShift(5000));
  EXPECT_EQ(std::vector<uint32_t>({25, 10}), rec.changes);
  EXPECT_EQ(-22000, d->GetPassbandOffsetMin());
  EXPECT_EQ(17000, d->GetPassbandOffsetMax());
  rec.changes.clear();
  d->SetNotchWidth(3000);
  EXPECT_EQ(2000u, d->GetNotchWidth());
  EXPECT_TRUE(rec.changes.empty());
  d->SetNotchWidth(500);
  EXPECT_EQ(-23750, d->GetNotchFrequencyMin());
  EXPECT_EQ(23750, d->GetNotchFrequencyMax());
  EXPECT_EQ(std::vector<uint32_t>({17, 16}), rec.changes);

  // Two-stage resampling from 250 kHz.
  rec.changes.clear();
  ASSERT_EQ(1, d->SetInputRate(250000));
  ASSERT_EQ(1, d->SetDecimation(5));
  EXPECT_TRUE(d->TwoStage());
  EXPECT_EQ(50000.0, d->GetInternalRate());
  EXPECT_EQ(128u, d->PreFilter()->GetTaps() + 1);  // the complex class reports one tap less
  uint32_t l, m;
  d->PreFilter()->GetRatio(&l, &m);
  EXPECT_EQ(1u, l);
  EXPECT_EQ(1u, m);
  EXPECT_EQ(2048u, d->Resampler()->GetTaps() + 1);
  EXPECT_NEAR(24680, d->PreFilter()->GetEdge1(), 1e-6);
  EXPECT_NEAR(24680, d->Resampler()->GetEdge1(), 1e-6);
  EXPECT_EQ(-100000, d->GetInputOffsetMin());
  EXPECT_EQ(100000, d->GetInputOffsetMax());
  EXPECT_EQ(5u, d->StepMultiplier());
  EXPECT_EQ(250000u, d->Mixer(1).size);
  const std::vector<uint32_t>& c = rec.changes;
  for (uint32_t code : {1u, 2u, 3u, 4u, 6u, 8u})
    EXPECT_NE(c.end(), std::find(c.begin(), c.end(), code)) << code;

  // Target-rate words.
  ASSERT_EQ(1, d->SetInputRate(48000));
  ASSERT_EQ(1, d->SetDecimation(0x80000000u + 8000));
  EXPECT_EQ(1u, d->GetDecimation());  // a target below the input rate
  ASSERT_EQ(1, d->SetInputRate(8000));
  ASSERT_EQ(1, d->SetDecimation(0x80000000u + 48000));
  EXPECT_EQ(0x80000000u + 48000, d->GetDecimation());
  EXPECT_EQ(48000.0, d->GetInternalRate());
  EXPECT_EQ(0, d->SetDecimation(0));
  EXPECT_EQ(87u, d->GetError());

  EXPECT_EQ(1, d->SetBlockSize(1001));
  EXPECT_EQ(1004u, d->GetBlockSize());
  EXPECT_EQ(0, d->SetBlockSize(0));
  EXPECT_EQ(87u, d->GetError());
  d->SetCallback(nullptr);
  EXPECT_EQ(0u, d->Release());
}

// A factor the resampler cannot take (above 4096), one above the input rate, or a target rate
// that no ratio within the resampler's factors reaches within 5 Hz is refused with 87 before
// anything changes: the audio goes on as if the word had never been given, and given again it
// is refused the same way.
TEST(DemodBase, RefusedDecimationLeavesTheChainAsItWas) {
  const std::vector<float> x = FmSignal(8192, 48000, 700, 3000);
  ProbeDemod* ref = new ProbeDemod;
  Recorder want;
  ref->SetCallback(&want);
  ref->FeedComplexFloat(x.data(), 8192);
  for (uint32_t word : {4097u, 48000u, 48001u, OLKDSP_DEMOD_TARGET_RATE | 48006u,
                        OLKDSP_DEMOD_TARGET_RATE | 95985u}) {
    SCOPED_TRACE(word);
    ProbeDemod* d = new ProbeDemod;
    Recorder rec;
    d->SetCallback(&rec);
    d->FeedComplexFloat(x.data(), 4000);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(0, d->SetDecimation(word));
      EXPECT_EQ(87u, d->GetError());
    }
    EXPECT_TRUE(rec.changes.empty());
    EXPECT_EQ(1u, d->GetDecimation());
    EXPECT_EQ(48000.0, d->GetInternalRate());
    d->FeedComplexFloat(x.data() + 2 * 4000, 8192 - 4000);
    ASSERT_EQ(want.audio.size(), rec.audio.size());
    EXPECT_EQ(0, memcmp(want.audio.data(), rec.audio.data(), sizeof(float) * want.audio.size()));
    d->SetCallback(nullptr);
    d->Release();
  }
  EXPECT_EQ(1, ref->SetDecimation(4096));  // the largest factor it takes
  EXPECT_EQ(48000.0 / 4096, ref->GetInternalRate());
  ref->SetCallback(nullptr);
  ref->Release();
}

// With a target-rate word, an input rate from which no ratio reaches the target within 5 Hz is
// refused with 87 before anything changes (not taken at 1:1 with the input rate as the internal
// rate); one with a ratio is taken with the target as the internal rate.
TEST(DemodBase, InputRateWithoutARatioToTheTargetIsRefused) {
  ProbeDemod* d = new ProbeDemod;
  ASSERT_EQ(1, d->SetDecimation(OLKDSP_DEMOD_TARGET_RATE | 96000));
  Recorder rec;
  d->SetCallback(&rec);
  for (uint32_t rate : {47994u, 48006u}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(0, d->SetInputRate(rate));
    EXPECT_EQ(87u, d->GetError());
    EXPECT_EQ(48000u, d->GetInputRate());
    EXPECT_EQ(OLKDSP_DEMOD_TARGET_RATE | 96000, d->GetDecimation());
    EXPECT_EQ(96000.0, d->GetInternalRate());
    uint32_t l, m;
    d->Resampler()->GetRatio(&l, &m);
    EXPECT_EQ(2u, l);
    EXPECT_EQ(1u, m);
  }
  EXPECT_TRUE(rec.changes.empty());
  ASSERT_EQ(1, d->SetInputRate(48002));  // 2:1 gives 96004 Hz
  EXPECT_EQ(96000.0, d->GetInternalRate());
  EXPECT_EQ(96000u, d->Mixer(1).size);
  d->SetCallback(nullptr);
  d->Release();
}

// A state copy ends with exactly the other's input rate, word and internal rate (so its
// resampler's ratio), whatever this demodulator had: targets above, at and below the other's
// input rate (the last two reached by raising the rate under a target word, which the word
// setter alone would store as 1), and the other's rate or word refused beside this one's old
// partner (no ratio from 24003 Hz to 96000 Hz, from 48000 Hz to 48006 Hz, or from 24000 or
// 96000 Hz to 96006 Hz).
TEST(DemodBase, StateCopyTakesRateAndWordTogether) {
  const uint32_t kTarget = OLKDSP_DEMOD_TARGET_RATE;
  const struct Case {
    const char* name;
    uint32_t rate, word;                        // this demodulator's, before the copy
    uint32_t other_rate, other_word, then_rate;  // the other's, then its rate raised (or 0)
  } cases[] = {
      {"target above, rate and word each refused alone", 48000, kTarget | 96000, 24003,
       kTarget | 48006, 0},
      {"word 1, rate refused beside the old word", 48000, kTarget | 96000, 24003, 1, 0},
      {"factor 2, rate refused beside the old word", 48003, kTarget | 96006, 96000, 2, 0},
      {"target above, rate refused, target at or below the old rate", 48003, kTarget | 96006,
       24000, kTarget | 48000, 0},
      {"target at the input rate", 48000, 1, 24000, kTarget | 48000, 48000},
      {"target below the input rate", 48000, 1, 24000, kTarget | 48000, 96000},
      {"target below the input rate, rate refused beside the old word", 48003, kTarget | 96006,
       24000, kTarget | 48000, 96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeDemod* other = new ProbeDemod;
    ASSERT_EQ(1, other->SetInputRate(c.other_rate));
    ASSERT_EQ(1, other->SetDecimation(c.other_word));
    if (c.then_rate) {
      ASSERT_EQ(1, other->SetInputRate(c.then_rate));
    }
    ASSERT_EQ(c.other_word, other->GetDecimation());
    ProbeDemod* d = new ProbeDemod;
    ASSERT_EQ(1, d->SetInputRate(c.rate));
    ASSERT_EQ(1, d->SetDecimation(c.word));
    EXPECT_EQ(1, d->CopyStateFrom(other));
    EXPECT_EQ(0u, d->GetError());
    EXPECT_EQ(other->GetInputRate(), d->GetInputRate());
    EXPECT_EQ(other->GetDecimation(), d->GetDecimation());
    EXPECT_EQ(other->GetInternalRate(), d->GetInternalRate());
    EXPECT_EQ(other->GetOutputRate(), d->GetOutputRate());
    uint32_t l, m, other_l, other_m;
    d->Resampler()->GetRatio(&l, &m);
    other->Resampler()->GetRatio(&other_l, &other_m);
    EXPECT_EQ(other_l, l);
    EXPECT_EQ(other_m, m);
    d->Release();
    other->Release();
  }
}

TEST(DemodBase, StatusSizeRules) {
  ProbeDemod* d = new ProbeDemod;
  double v = 1;
  EXPECT_EQ(8u, d->GetStatus(7, &v, 0));
  EXPECT_EQ(1.0, v);
  EXPECT_EQ(0u, d->GetStatus(7, &v, 4));
  EXPECT_EQ(87u, d->GetError());
  EXPECT_EQ(0u, d->GetStatus(7, nullptr, 8));
  EXPECT_EQ(0u, d->GetStatus(9, &v, 8));
  EXPECT_EQ(8u, d->GetStatus(7, &v, 8));
  EXPECT_EQ(-160.0, v);
  int32_t word = 5;
  EXPECT_EQ(4u, d->GetStatus(3, &word, 4));
  EXPECT_EQ(0, word);

  // Signal level of silence, and back to -160 when the measurement is switched off.
  d->SetFlags(d->GetFlags() | OLKDSP_DEMOD_SIGNAL_LEVEL);
  std::vector<float> zeros(2 * 1024);
  d->FeedComplexFloat(zeros.data(), 1024);
  d->GetStatus(7, &v, 8);
  EXPECT_NEAR(-382.3, v, 0.05);
  d->SetFlags(d->GetFlags() & ~OLKDSP_DEMOD_SIGNAL_LEVEL);
  d->GetStatus(7, &v, 8);
  EXPECT_EQ(-160.0, v);
  // Toggling only the noise meter answers the new flags word.
  const uint32_t flags = d->GetFlags() ^ OLKDSP_DEMOD_NOISE_METER;
  EXPECT_EQ(flags, d->SetFlags(flags));
  EXPECT_EQ(0u, d->Release());
}

TEST(DemodBase, BlocksCloseAtTheBlockSize) {
  ProbeDemod* d = new ProbeDemod;
  Recorder rec;
  d->SetCallback(&rec);
  std::vector<float> x(2 * 2500, 0.25f);
  d->FeedComplexFloat(x.data(), 2500);
  EXPECT_EQ(2, rec.outputs);
  d->FeedComplexFloat(x.data(), 571);
  EXPECT_EQ(2, rec.outputs);
  d->FeedComplexFloat(x.data(), 1);
  EXPECT_EQ(3, rec.outputs);
  EXPECT_EQ(3u * 1024, rec.audio.size());
  d->SetCallback(nullptr);
  d->Release();
}

// Everything the chain does, on a signal that exercises it: offsets, notch, AGC, level, noise.
void ConfigureBusyChain(IOlkDspDemodulator* d) {
  d->SetInputRate(96000);
  d->SetDecimation(2);
  d->SetInputOffset(-3000);
  d->SetBandwidth(12000);
  d->SetShift(700);
  d->SetPassbandOffset(-300);
  d->SetNotchEnabled(1);
  d->SetNotchFrequency(1500);
  d->SetNotchWidth(400);
}

std::vector<float> FeedAll(IOlkDspDemodulator* d, uint32_t flags, const std::vector<float>& x,
                           const std::vector<uint32_t>& sizes) {
  Recorder rec;
  d->SetCallback(&rec);
  d->SetFlags(flags);
  size_t done = 0;
  const size_t frames = x.size() / 2;
  for (size_t i = 0; done < frames; ++i) {
    const uint32_t n = uint32_t(std::min<size_t>(sizes[i % sizes.size()], frames - done));
    d->FeedComplexFloat(x.data() + 2 * done, n);
    done += n;
  }
  d->SetCallback(nullptr);
  return rec.audio;
}

TEST(DemodBase, BlockSplitsAndPipelinesGiveIdenticalOutput) {
  const std::vector<float> x = FmSignal(96000 / 4, 96000, 700, 3000);
  const uint32_t base_flags = OLKDSP_DEMOD_OUTPUT | OLKDSP_DEMOD_CALLER_DELIVERS |
                              OLKDSP_DEMOD_SIGNAL_LEVEL | OLKDSP_DEMOD_NOISE_METER;
  auto fresh = [](bool two) {
    ProbeDemod* d = new ProbeDemod(two);
    ConfigureBusyChain(d);
    return d;
  };
  ProbeDemod* ref_d = fresh(true);
  const std::vector<float> ref = FeedAll(ref_d, base_flags, x, {100000});
  ref_d->Release();
  ASSERT_GT(ref.size(), 10000u);

  struct Case {
    const char* name;
    bool two_workers;
    uint32_t flags;
    std::vector<uint32_t> sizes;
    size_t blocks_behind;  // blocks whose output is still held back when the input ends
  };
  const Case cases[] = {
      {"sync, single frames", true, base_flags, {1}, 0},
      {"sync, odd sizes", true, base_flags, {7, 1023, 1, 3000}, 0},
      {"two workers, caller delivers", true, base_flags | OLKDSP_DEMOD_THREADS, {333, 5000}, 2},
      {"two workers, workers deliver", true,
       (base_flags | OLKDSP_DEMOD_THREADS) & ~OLKDSP_DEMOD_CALLER_DELIVERS, {4096}, 1},
      {"one worker", false, base_flags | OLKDSP_DEMOD_THREADS, {1, 2047}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeDemod* d = fresh(c.two_workers);
    std::vector<float> got = FeedAll(d, c.flags, x, c.sizes);
    d->SetFlags(base_flags);  // stops the workers
    const size_t block_out = 1024 / 2;
    ASSERT_EQ(ref.size() - c.blocks_behind * block_out, got.size());
    EXPECT_EQ(0, memcmp(ref.data(), got.data(), sizeof(float) * got.size()));
    d->Release();
  }
}

// Setting the block size it already has changes nothing: the frames collected so far and the
// blocks in flight go on as if the call had not been made.
TEST(DemodBase, SameBlockSizeKeepsCollectedInputAndBlocksInFlight) {
  const std::vector<float> x = FmSignal(6 * 1024, 96000, 700, 3000);
  const uint32_t base_flags = OLKDSP_DEMOD_OUTPUT | OLKDSP_DEMOD_CALLER_DELIVERS;
  for (uint32_t flags : {base_flags, base_flags | OLKDSP_DEMOD_THREADS}) {
    SCOPED_TRACE(flags);
    ProbeDemod* ref_d = new ProbeDemod;
    ConfigureBusyChain(ref_d);
    const std::vector<float> ref = FeedAll(ref_d, flags, x, {2 * 1024 + 500});
    ref_d->Release();
    ASSERT_FALSE(ref.empty());

    ProbeDemod* d = new ProbeDemod;
    ConfigureBusyChain(d);
    Recorder rec;
    d->SetCallback(&rec);
    d->SetFlags(flags);
    const uint32_t first = 2 * 1024 + 500;  // two blocks closed (in flight), 500 frames collected
    d->FeedComplexFloat(x.data(), first);
    for (uint32_t same : {1024u, 1021u}) {  // 1021 rounds up to the size it has
      EXPECT_EQ(1, d->SetBlockSize(same));
      EXPECT_EQ(0u, d->GetError());
      EXPECT_EQ(1024u, d->GetBlockSize());
    }
    d->FeedComplexFloat(x.data() + 2 * first, uint32_t(x.size() / 2) - first);
    d->SetCallback(nullptr);
    ASSERT_EQ(ref.size(), rec.audio.size());
    EXPECT_EQ(0, memcmp(ref.data(), rec.audio.data(), sizeof(float) * ref.size()));
    d->SetFlags(base_flags);
    d->Release();
  }
}

TEST(DemodBase, PipelineLatency) {
  for (bool two : {true, false}) {
    ProbeDemod* d = new ProbeDemod(two);
    Recorder rec;
    d->SetCallback(&rec);
    d->SetFlags(d->GetFlags() | OLKDSP_DEMOD_THREADS);
    std::vector<float> x(2 * 1024, 0.1f);
    d->FeedComplexFloat(x.data(), 1024);
    EXPECT_EQ(0, rec.outputs);
    d->FeedComplexFloat(x.data(), 1024);
    EXPECT_EQ(two ? 0 : 1, rec.outputs);
    d->FeedComplexFloat(x.data(), 1024);
    EXPECT_EQ(two ? 1 : 2, rec.outputs);
    d->SetFlags(0);
    d->SetCallback(nullptr);
    d->Release();
  }
}

TEST(DemodBase, OutputIsLimitedAndConverted) {
  ProbeDemod* d = new ProbeDemod;
  d->fixed = {1.5f, -2.0f, 0.5f, -0.25f, NAN, 1.0f};
  Recorder rec;
  d->SetCallback(&rec);
  const struct {
    uint32_t format;
    std::vector<int64_t> want;
  } cases[] = {{0, {32767, -32767, 16384, -8192, 0, 32767}},
               {2, {2147483647, -2147483647, 1073741824, -536870912, 0, 2147483647}}};
  for (const auto& c : cases) {
    rec.raw.clear();
    d->SetOutputFormat(c.format);
    std::vector<float> x(2 * 1024);
    d->FeedComplexFloat(x.data(), 1024);
    ASSERT_EQ(1u, rec.raw.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const int64_t got = c.format == 0 ? int64_t(reinterpret_cast<int16_t*>(rec.raw[0].data())[i])
                                        : int64_t(reinterpret_cast<int32_t*>(rec.raw[0].data())[i]);
      EXPECT_EQ(c.want[i], got) << c.format << " " << i;
    }
  }
  EXPECT_EQ(0, d->SetOutputFormat(6));
  d->SetCallback(nullptr);
  d->Release();
}

TEST(DemodBase, UpsamplingFitsItsBuffers) {
  // 8 kHz to 48 kHz: each 1024-frame block resamples to about 6144 frames.
  ProbeDemod* d = new ProbeDemod;
  Recorder rec;
  d->SetCallback(&rec);
  ASSERT_EQ(1, d->SetInputRate(8000));
  ASSERT_EQ(1, d->SetDecimation(0x80000000u + 48000));
  EXPECT_GE(d->WorkFrames(), 6144u);
  std::vector<float> x(2 * 4096, 0.3f);
  d->FeedComplexFloat(x.data(), 4096);
  ASSERT_EQ(4, rec.outputs);
  EXPECT_NEAR(4 * 6144.0, double(rec.audio.size()), 8);
  d->SetCallback(nullptr);
  d->Release();
}

TEST(DemodBase, FeedingWithoutRoomReturns) {
  ProbeDemod* d = new ProbeDemod;
  Recorder rec;
  d->SetCallback(&rec);
  std::vector<float> x(2 * 64, 0.1f);
  d->DropBuffers();
  d->FeedComplexFloat(x.data(), 64);  // must return, processing nothing
  EXPECT_EQ(0, rec.outputs);
  EXPECT_EQ(1, d->SetBlockSize(256));  // a later size tries again
  // A limit computed as 0 (or NaN) still lets every frame through, one block each.
  for (double limit : {0.0, 0.4, double(NAN)}) {
    rec.outputs = 0;
    d->LimitFrames(limit);
    d->FeedComplexFloat(x.data(), 5);
    EXPECT_EQ(5, rec.outputs) << limit;
  }
  d->SetCallback(nullptr);
  d->Release();
}

// Amplitude of the tone at f in the last half of `a` (sampled at `rate`).
double ToneLevel(const std::vector<float>& a, double f, double rate) {
  const size_t n = a.size() / 2;
  std::complex<double> sum = 0;
  for (size_t i = a.size() - n; i < a.size(); ++i)
    sum += double(a[i]) * std::polar(1.0, -2 * olkdsp_test::kPi * f * double(i) / rate);
  return 2 * std::abs(sum) / double(n);
}

TEST(DemodBase, OffsetsShiftAndNotchMoveTheSignal) {
  // A complex tone at `tone` Hz; the probe's audio is the real part of the channel signal.
  struct Case {
    const char* name;
    std::function<void(IOlkDspDemodulator*)> set;
    double tone, heard;  // input frequency, frequency in the audio
    double level;        // expected amplitude there
  };
  const Case cases[] = {
      {"input offset", [](IOlkDspDemodulator* d) { d->SetInputOffset(3000); }, 3500, 500, 0.5},
      {"negative input offset", [](IOlkDspDemodulator* d) { d->SetInputOffset(-2000); }, -1200, 800, 0.5},
      {"shift", [](IOlkDspDemodulator* d) { d->SetShift(1000); }, 1700, 700, 0.5},
      {"passband offset keeps the frequency",
       [](IOlkDspDemodulator* d) { d->SetPassbandOffset(1500); }, 2500, 2500, 0.5},
      {"passband offset selects", [](IOlkDspDemodulator* d) { d->SetPassbandOffset(-2500); }, 2500, 2500, 0.0},
      {"notch", [](IOlkDspDemodulator* d) {
         d->SetNotchEnabled(1);
         d->SetNotchWidth(300);
         d->SetNotchFrequency(600);
       }, 600, 600, 0.0},
  };
  // 32 kHz decimated by 2: the input offset has +-8 kHz of room.
  const double rate = 32000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeDemod* d = new ProbeDemod;
    Recorder rec;
    d->SetCallback(&rec);
    d->SetInputRate(uint32_t(rate));
    d->SetDecimation(2);
    d->SetAgcEnabled(0);
    d->SetBandwidth(6000);
    c.set(d);
    std::vector<float> x(2 * 32000);
    for (size_t i = 0; i < 32000; ++i) {
      x[2 * i] = float(0.5 * cos(2 * olkdsp_test::kPi * c.tone * double(i) / rate));
      x[2 * i + 1] = float(0.5 * sin(2 * olkdsp_test::kPi * c.tone * double(i) / rate));
    }
    d->FeedComplexFloat(x.data(), 32000);
    const double level = ToneLevel(rec.audio, c.heard, rate / 2);
    if (c.level > 0) {
      EXPECT_NEAR(c.level, level, 0.02);
    } else {
      EXPECT_LT(level, 0.005);  // at least 40 dB down
    }
    d->SetCallback(nullptr);
    d->Release();
  }
}

// 8 kHz to 48 kHz: nothing of the input band is cut, so the input is not shifted (its offset
// limits hold 0 and nothing else) and a carrier keeps its frequency through the chain.
TEST(DemodBase, UpsamplingLeavesTheInputWhereItIs) {
  ProbeDemod* d = new ProbeDemod;
  Recorder rec;
  d->SetCallback(&rec);
  d->SetAgcEnabled(0);
  d->SetFlags(d->GetFlags() | OLKDSP_DEMOD_DISCRIMINATOR);
  ASSERT_EQ(1, d->SetInputRate(8000));
  ASSERT_EQ(1, d->SetDecimation(OLKDSP_DEMOD_TARGET_RATE | 48000));
  EXPECT_EQ(0, d->GetInputOffsetMin());
  EXPECT_EQ(0, d->GetInputOffsetMax());
  EXPECT_EQ(0, d->GetInputOffset());
  EXPECT_EQ(1, d->SetInputOffset(3000));  // clamped into the limits
  EXPECT_EQ(0, d->GetInputOffset());
  const double rate = 8000, tone = 500;
  std::vector<float> x(2 * 16000);
  for (size_t i = 0; i < x.size() / 2; ++i) {
    x[2 * i] = float(0.5 * cos(2 * olkdsp_test::kPi * tone * double(i) / rate));
    x[2 * i + 1] = float(0.5 * sin(2 * olkdsp_test::kPi * tone * double(i) / rate));
  }
  d->FeedComplexFloat(x.data(), uint32_t(x.size() / 2));
  double carrier = 0;
  ASSERT_EQ(8u, d->GetStatus(OLKDSP_STATUS_MEAN_FREQUENCY, &carrier, 8));
  EXPECT_NEAR(tone, carrier, 1.0);
  ASSERT_GT(rec.audio.size(), 48000u);
  EXPECT_NEAR(0.5, ToneLevel(rec.audio, tone, 48000), 0.02);
  d->SetCallback(nullptr);
  d->Release();
}

// Worker threads that cannot start: SetFlags answers 0 with the system's error, the threads
// bit stays clear and the chain goes on synchronously; a later start succeeds.
std::atomic<int> g_starts{0};
std::atomic<int> g_refuse_from{0};
uint32_t RefuseStarts() { return ++g_starts >= g_refuse_from ? 1450 : 0; }  // no resources

TEST(DemodBase, WorkersThatCannotStartReportTheSystemsError) {
  struct Case {
    const char* name;
    bool two_workers;
    int refuse_from;  // the first start refused: 1 the front worker, 2 the back worker
  } const cases[] = {{"front", true, 1}, {"back", true, 2}, {"one worker", false, 1}};
  const std::vector<float> x = FmSignal(1024, 48000, 700, 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeDemod* d = new ProbeDemod(c.two_workers);
    Recorder rec;
    d->SetCallback(&rec);
    const uint32_t flags = d->GetFlags();
    g_starts = 0;
    g_refuse_from = c.refuse_from;
    SetThreadStartGate(RefuseStarts);
    EXPECT_EQ(0u, d->SetFlags(flags | OLKDSP_DEMOD_THREADS));
    SetThreadStartGate(nullptr);
    EXPECT_EQ(1450u, d->GetError());
    EXPECT_EQ(flags, d->GetFlags());
    d->FeedComplexFloat(x.data(), 1024);
    EXPECT_EQ(1, rec.outputs);  // synchronous: delivered at once
    EXPECT_EQ(1u, d->SetFlags(flags | OLKDSP_DEMOD_THREADS));
    EXPECT_EQ(0u, d->GetError());
    d->SetFlags(flags);
    d->SetCallback(nullptr);
    d->Release();
  }
}

TEST(DemodBase, ASecondDemodulatorContinuesTheStream) {
  const std::vector<float> x = FmSignal(96000 / 2, 96000, 700, 3000);
  ProbeDemod* a = new ProbeDemod;
  ProbeDemod* b = new ProbeDemod;
  a->SetInputRate(96000);
  a->SetDecimation(2);
  a->SetBandwidth(12000);
  a->SetAgcEnabled(0);
  a->SetFlags(a->GetFlags() | OLKDSP_DEMOD_NOISE_METER);
  a->SetBlockSize(2048);
  Recorder ra, rb;
  a->SetCallback(&ra);
  b->SetCallback(&rb);
  const uint32_t half = uint32_t(x.size() / 4) + 100;  // leaves frames pending in a's block
  a->FeedComplexFloat(x.data(), half);
  EXPECT_EQ(1, b->CopyStateFrom(a));
  EXPECT_EQ(96000u, b->GetInputRate());
  EXPECT_EQ(2u, b->GetDecimation());
  EXPECT_EQ(12000u, b->GetBandwidth());
  EXPECT_EQ(a->GetFlags(), b->GetFlags());
  EXPECT_EQ(2048u, b->GetBlockSize());
  EXPECT_EQ(0, b->IsAgcEnabled());
  EXPECT_EQ(1, b->CopyPendingInputFrom(a));
  EXPECT_EQ(0, b->CopyPendingInputFrom(nullptr));
  // From here both get the same input: once the (uncopied) channel filter has flushed, the
  // audio is the same.
  ra.audio.clear();
  a->FeedComplexFloat(x.data() + 2 * half, uint32_t(x.size() / 2) - half);
  b->FeedComplexFloat(x.data() + 2 * half, uint32_t(x.size() / 2) - half);
  ASSERT_EQ(ra.audio.size(), rb.audio.size());
  ASSERT_GT(ra.audio.size(), 4096u);
  for (size_t i = 1024; i < ra.audio.size(); ++i) ASSERT_NEAR(ra.audio[i], rb.audio[i], 1e-6) << i;
  ProbeDemod* c = new ProbeDemod;  // another block size: refused
  EXPECT_EQ(0, c->CopyPendingInputFrom(a));
  EXPECT_EQ(87u, c->GetError());
  for (ProbeDemod* d : {a, b, c}) d->SetCallback(nullptr), d->Release();
}

// A copy that runs short of memory in its block size or rate set-up leaves a demodulator that
// takes no frames: it answers 0 with 14 and not 1, and given again with memory it copies.
// Every allocation of the copy fails in turn.
TEST(DemodBase, CopyShortOfMemoryAnswersTheError) {
  const std::vector<float> x = FmSignal(4096, 96000, 700, 3000);
  ProbeDemod* a = new ProbeDemod;
  ASSERT_EQ(1, a->SetInputRate(96000));
  ASSERT_EQ(1, a->SetDecimation(2));
  ASSERT_EQ(1, a->SetBlockSize(2048));
  uint32_t allocations;
  {
    ProbeDemod* probe = new ProbeDemod;
    olkdsp_test::FailingAllocations count(0xFFFFFFFFu);
    ASSERT_EQ(1, probe->CopyStateFrom(a));
    allocations = olkdsp_test::FailingAllocations::Seen();
    probe->Release();
  }
  ASSERT_NE(0u, allocations);
  uint32_t failures = 0;
  for (uint32_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(allocations));
    ProbeDemod* b = new ProbeDemod;
    OlkBool result;
    uint32_t error;
    {
      olkdsp_test::FailingAllocations fail(nth);
      result = b->CopyStateFrom(a);
      error = b->GetError();
    }
    Recorder rec;
    b->SetCallback(&rec);
    if (result == 0) {
      ++failures;
      EXPECT_EQ(14u, error);
      b->FeedComplexFloat(x.data(), 4096);
      EXPECT_EQ(0, rec.outputs);
      EXPECT_EQ(1, b->CopyStateFrom(a));
      EXPECT_EQ(0u, b->GetError());
    }
    b->FeedComplexFloat(x.data(), 4096);
    EXPECT_EQ(2, rec.outputs);  // two blocks of 2048 frames
    EXPECT_EQ(48000.0, b->GetInternalRate());
    b->SetCallback(nullptr);
    b->Release();
  }
  EXPECT_NE(0u, failures);

  // A demodulator whose block size set-up ran short has block size 0 and takes no frames: a copy
  // from it is refused with 87 before anything changes.
  ProbeDemod* empty = new ProbeDemod;
  ASSERT_EQ(1, empty->SetBandwidth(5000));
  {
    olkdsp_test::FailingAllocations fail;
    ASSERT_EQ(0, empty->SetBlockSize(4096));
  }
  ASSERT_EQ(0u, empty->GetBlockSize());
  ProbeDemod* c = new ProbeDemod;
  ASSERT_EQ(1, c->CopyStateFrom(a));
  const uint32_t bandwidth = c->GetBandwidth();
  ASSERT_NE(5000u, bandwidth);
  EXPECT_EQ(0, c->CopyStateFrom(empty));
  EXPECT_EQ(87u, c->GetError());
  EXPECT_EQ(2048u, c->GetBlockSize());
  EXPECT_EQ(96000u, c->GetInputRate());
  EXPECT_EQ(2u, c->GetDecimation());
  EXPECT_EQ(bandwidth, c->GetBandwidth());
  Recorder rec;
  c->SetCallback(&rec);
  c->FeedComplexFloat(x.data(), 4096);
  EXPECT_EQ(2, rec.outputs);  // still demodulates in blocks of 2048 frames
  c->SetCallback(nullptr);
  c->Release();
  empty->Release();
  a->Release();
}

TEST(DemodBase, ReleasingTheLastReferenceInsideACallback) {
  const struct {
    const char* name;
    uint32_t flags;
  } cases[] = {
      {"feeding thread", OLKDSP_DEMOD_OUTPUT | OLKDSP_DEMOD_CALLER_DELIVERS},
      {"back worker", OLKDSP_DEMOD_OUTPUT | OLKDSP_DEMOD_THREADS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0u, LiveObjectTotal());
    ProbeDemod* d = new ProbeDemod;
    Recorder rec;
    std::atomic<bool> released{false};  // set on a worker, read here
    rec.on_output = [&](IOlkDspDemodulator* self) {
      if (!released.exchange(true)) self->Release();
    };
    d->SetCallback(&rec);
    d->SetFlags(c.flags);
    std::vector<float> x(2 * 1024, 0.1f);
    // Enough blocks for the first output; the feed that hands it on may be the last call.
    for (int i = 0; i < 3 && !released; ++i) d->FeedComplexFloat(x.data(), 1024);
    for (int i = 0; i < 6000 && LiveObjectTotal() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(released);
    EXPECT_EQ(0u, LiveObjectTotal());
  }
}

}  // namespace
