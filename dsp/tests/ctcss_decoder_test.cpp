// CTCSS decoder: every table tone at rates across the allowed range, found and lost in time;
// nothing reported for noise, off-table or speech-band tones; callback rules; block-split and
// input-format invariance; refused rates.
#include <math.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "decoders/ctcss_decoder.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::kPi;
using olkdsp_test::Noise;

namespace {

// Records every callback as +tone (detected) or -tone (lost) with the input position.
struct Recorder : IOlkDspCtcssCallback {
  struct Event {
    int32_t tone;
    uint64_t at;
  };
  std::vector<Event> events;
  uint64_t position = 0;
  void ToneDetected(IOlkDspCtcssDecoder*, int32_t tone) override {
    events.push_back({tone, position});
  }
  void ToneLost(IOlkDspCtcssDecoder*, int32_t tone) override { events.push_back({-tone, position}); }
  std::vector<int32_t> Tones() const {
    std::vector<int32_t> t;
    for (const Event& e : events) t.push_back(e.tone);
    return t;
  }
};

// Sine segments {frequency in Hz (0 = silence), seconds}, amplitude 0.3.
std::vector<float> Segments(double rate, std::initializer_list<std::pair<double, double>> parts,
                            float noise = 0) {
  std::vector<float> x;
  Noise n(7);
  for (const auto& part : parts) {
    const size_t count = size_t(part.second * rate);
    for (size_t i = 0; i < count; ++i) {
      const double t = double(x.size()) / rate;
      x.push_back(float(part.first > 0 ? 0.3 * sin(2 * kPi * part.first * t) : 0.0) +
                  noise * n.Next());
    }
  }
  return x;
}

// Feeds x in pieces of `step` samples, keeping the recorder's position at the end of each piece.
void Feed(TOlkDspCtcssDecoder& d, Recorder& r, const std::vector<float>& x, size_t step) {
  for (size_t i = 0; i < x.size(); i += step) {
    const size_t n = std::min(step, x.size() - i);
    r.position = i + n;
    d.ProcessFloat(x.data() + i, uint32_t(n));
  }
}

TEST(CtcssDecoder, NewDecoderAndRefusedRates) {
  TOlkDspCtcssDecoder d;
  EXPECT_EQ(0x40000u, d.GetClassId());
  EXPECT_EQ(16000.0, d.GetSampleRate());
  EXPECT_EQ(2048u, d.GetBlockSize());
  EXPECT_EQ(0, d.GetTone());
  EXPECT_EQ(0u, d.GetError());
  EXPECT_EQ(512u, d.AnalysisLength());
  EXPECT_NEAR(1.00806, d.BinWidth(), 1e-5);

  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {509.9, 0.0, -16000.0, std::numeric_limits<double>::quiet_NaN(), inf, 1e12}) {
    EXPECT_FALSE(d.SetSampleRate(bad)) << bad;
    EXPECT_EQ(87u, d.GetError());
    EXPECT_EQ(16000.0, d.GetSampleRate());
  }
  EXPECT_TRUE(d.SetSampleRate(510));
  EXPECT_EQ(0u, d.GetError());
  EXPECT_FALSE(d.SetBlockSize(0));
  EXPECT_EQ(87u, d.GetError());
  EXPECT_TRUE(d.SetBlockSize(5000));
  EXPECT_EQ(5000u, d.GetBlockSize());
}

// Every table tone at each rate: one ToneDetected with exactly that tone (a neighbour 2.2 Hz
// away is not confused) within two analyses of the onset, and one ToneLost within two analyses
// and the filter's length after it stops. Analyses run only when input blocks complete.
TEST(CtcssDecoder, EveryTableToneAtEveryRateFoundAndLost) {
  for (double rate : {510.0, 8000.0, 11025.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
    TOlkDspCtcssDecoder probe;
    ASSERT_TRUE(probe.SetSampleRate(rate));
    const uint32_t block = probe.GetBlockSize();
    const double d = floor(rate / 510) < 1 ? 1 : floor(rate / 510);
    const double n = probe.AnalysisLength();
    auto whole_blocks = [block](double samples) { return ceil(samples / block) * block; };
    const double found_by = whole_blocks(1.5 * n * d) + block;
    const double lost_by = whole_blocks((1.5 * n + 128) * d) + block;
    const size_t on = size_t(whole_blocks(found_by));

    for (int32_t tone : kCtcssToneTable) {
      TOlkDspCtcssDecoder dec;
      ASSERT_TRUE(dec.SetSampleRate(rate));
      Recorder r;
      dec.SetCallback(&r);
      std::vector<float> x = Segments(rate, {{tone * 0.1, on / rate}});
      x.resize(on);
      x.resize(on + size_t(lost_by) + block, 0.0f);
      Feed(dec, r, x, block);
      ASSERT_EQ(2u, r.events.size()) << rate << " Hz, tone " << tone;
      EXPECT_EQ(tone, r.events[0].tone) << rate;
      EXPECT_LE(r.events[0].at, found_by) << rate << " Hz, tone " << tone;
      EXPECT_EQ(-tone, r.events[1].tone) << rate;
      EXPECT_LE(r.events[1].at - on, lost_by) << rate << " Hz, tone " << tone;
      EXPECT_EQ(0, dec.GetTone());
    }
  }
}

// Noise, tones off the table by more than 0.5 Hz, tones just above the band and speech-band
// tones give no report; a table tone under noise and a speech tone is still found.
TEST(CtcssDecoder, NoReportWithoutATableTone) {
  struct Case {
    double hz;
    float noise;
    int32_t expected;
  };
  const Case cases[] = {
      {0, 1.0f, 0},     {0, 0.01f, 0},    {60.0, 0, 0},   {100.7, 0, 0}, {256.0, 0, 0},
      {260.0, 0, 0},    {300.0, 0, 0},    {1000.0, 0, 0}, {2500.0, 0, 0},
      {88.5, 0.3f, 885},  // tone at -7 dB against full-band noise
  };
  for (const Case& c : cases) {
    TOlkDspCtcssDecoder dec;
    Recorder r;
    dec.SetCallback(&r);
    Feed(dec, r, Segments(16000, {{c.hz, 5.0}}, c.noise), 4096);
    EXPECT_EQ(c.expected, dec.GetTone()) << c.hz << " Hz, noise " << c.noise;
    for (const Recorder::Event& e : r.events) EXPECT_EQ(c.expected, e.tone) << c.hz;
  }
  // A speech-band tone louder than the squelch tone does not hide it.
  std::vector<float> a = Segments(16000, {{127.3, 5.0}});
  std::vector<float> b = Segments(16000, {{800.0, 5.0}});
  for (size_t i = 0; i < a.size(); ++i) a[i] += 3 * b[i];
  TOlkDspCtcssDecoder dec;
  dec.ProcessFloat(a.data(), uint32_t(a.size()));
  EXPECT_EQ(1273, dec.GetTone());
}

// At 16000 Hz an analysis window spans 512 filtered samples (31 input samples each) and a new
// one starts every 256. The change falls a quarter into a window, so that no window holds both
// tones at comparable strength (such a window has no dominant peak and reports a loss).
TEST(CtcssDecoder, ChangeOfToneReportsTheNewToneWithoutALoss) {
  TOlkDspCtcssDecoder dec;
  Recorder r;
  dec.SetCallback(&r);
  const double change = (5 * 256 + 128) * 31 / 16000.0;
  Feed(dec, r, Segments(16000, {{100.0, change}, {123.0, 3.0}}), 2048);
  EXPECT_EQ((std::vector<int32_t>{1000, 1230}), r.Tones());
}

TEST(CtcssDecoder, CallbackRules) {
  TOlkDspCtcssDecoder dec;
  std::vector<float> x = Segments(16000, {{88.5, 6.0}});
  const uint32_t half = uint32_t(x.size() / 2);
  dec.ProcessFloat(x.data(), half);
  ASSERT_EQ(885, dec.GetTone());

  Recorder r;
  dec.SetCallback(&r);  // the current tone at once
  dec.SetCallback(&r);  // and again for the same callback
  EXPECT_EQ((std::vector<int32_t>{885, 885}), r.Tones());
  dec.SetCallback(nullptr);
  EXPECT_EQ(2u, r.events.size());

  dec.SetCallback(&r);
  dec.ProcessFloat(x.data() + half, half);  // the same tone goes on: no new report
  dec.Reset();
  EXPECT_EQ(0, dec.GetTone());
  dec.Reset();  // nothing reported any more
  EXPECT_EQ((std::vector<int32_t>{885, 885, 885, -885}), r.Tones());
}

// One sample at a time, blocks of 5000, and each of the six input formats give the same tones.
TEST(CtcssDecoder, BlockSplitAndInputFormatsGiveTheSameTones) {
  const std::vector<float> x = Segments(16000, {{71.9, 2.5}, {0, 1.5}, {203.5, 2.5}, {0, 2.0}});
  std::vector<int32_t> expected;
  {
    TOlkDspCtcssDecoder dec;
    Recorder r;
    dec.SetCallback(&r);
    Feed(dec, r, x, 5000);
    expected = r.Tones();
  }
  EXPECT_EQ((std::vector<int32_t>{719, -719, 2035, -2035}), expected);

  std::vector<int16_t> s16(x.size()), c16(2 * x.size());
  std::vector<int32_t> s32(x.size()), c32(2 * x.size());
  std::vector<float> cf(2 * x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    s16[i] = c16[2 * i] = int16_t(lrintf(x[i] * 32767));
    s32[i] = c32[2 * i] = int32_t(lrint(x[i] * 2147483647.0));
    cf[2 * i] = x[i];
    c16[2 * i + 1] = 12345;  // the imaginary part is ignored
    c32[2 * i + 1] = -99999;
    cf[2 * i + 1] = 0.7f;
  }
  for (int format = 0; format < 7; ++format) {
    TOlkDspCtcssDecoder dec;
    Recorder r;
    dec.SetCallback(&r);
    const uint32_t n = uint32_t(x.size());
    switch (format) {
      case 0:
        for (size_t i = 0; i < x.size(); ++i) dec.ProcessFloat(&x[i], 1);
        break;
      case 1: dec.ProcessComplexFloat(cf.data(), n); break;
      case 2: dec.ProcessInt(s32.data(), n); break;
      case 3: dec.ProcessComplexInt(c32.data(), n); break;
      case 4: dec.ProcessShort(s16.data(), n); break;
      case 5: dec.ProcessComplexShort(c16.data(), n); break;
      case 6: dec.ProcessFloat(x.data(), n); break;
    }
    EXPECT_EQ(expected, r.Tones()) << "format " << format;
  }
}

}  // namespace
