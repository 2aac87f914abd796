// DCS decoder against signals from an independent Golay (23,12) encoder: code words, both
// polarities for a table of codes and rates, the hold time, block-split and format invariance,
// and a burst of more distinct codes in one block than the per-block list holds.
#include <math.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "decoders/dcs_decoder.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::Noise;

namespace {

// Golay (23,12) by long division: information i = code + 0x800, parity = i x^11 mod g with
// g = x^11 + x^10 + x^6 + x^5 + x^4 + x^2 + 1, word = i + parity x^12.
uint32_t EncodeGolay(uint32_t code) {
  const uint32_t g = 0xC75;
  const uint32_t info = code | 0x800;
  uint32_t r = info << 11;
  for (int bit = 22; bit >= 11; --bit)
    if (r & (1u << bit)) r ^= g << (bit - 11);
  return info | (r << 12);
}

uint32_t Rotate(uint32_t w) { return (w >> 1) | ((w & 1) << 22); }

bool IsRotationOf(uint32_t a, uint32_t b) {
  for (int i = 0; i < 23; ++i, a = Rotate(a))
    if (a == b) return true;
  return false;
}

// The signed codes a decoder must report for code c: c itself and every table code whose
// other-polarity word is a rotation of c's word (negated, as the decoder reports them).
std::set<int32_t> ExpectedCodes(int32_t code, bool inverted) {
  const uint32_t w = EncodeGolay(uint32_t(code));
  std::set<int32_t> codes;
  for (int32_t other : kDcsCodeTable) {
    const uint32_t v = EncodeGolay(uint32_t(other));
    if (IsRotationOf(v, w)) codes.insert(other);
    if (IsRotationOf(v ^ 0x7FFFFF, w)) codes.insert(-other);
  }
  if (!inverted) return codes;
  std::set<int32_t> flipped;
  for (int32_t c : codes) flipped.insert(-c);
  return flipped;
}

// NRZ at 134.4 bit/s, least significant bit first, 1 = positive (inverted: negative), shaped
// by a two-pole 250 Hz low-pass, amplitude 0.5, starting `lead` seconds of silence in.
std::vector<float> DcsSignal(const std::vector<uint32_t>& words, double rate, double seconds,
                             bool inverted, double lead = 0.0, float noise = 0.0f) {
  std::vector<float> x(size_t(rate * (lead + seconds)));
  const double a = exp(-2 * olkdsp_test::kPi * 250.0 / rate);
  double y1 = 0, y2 = 0;
  Noise n(3);
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate - lead;
    double level = 0;
    if (t >= 0 && t < seconds) {
      const uint64_t bit = uint64_t(t * 134.4);
      const uint32_t w = words[(bit / 23) % words.size()];
      const bool one = (w >> (bit % 23)) & 1;
      level = (one != inverted) ? 0.5 : -0.5;
    }
    y1 = a * y1 + (1 - a) * level;
    y2 = a * y2 + (1 - a) * y1;
    x[i] = float(y2) + noise * n.Next();
  }
  return x;
}

std::set<int32_t> Active(TOlkDspDcsDecoder& d) {
  std::vector<int32_t> codes(kDcsCodeCount);
  codes.resize(d.GetActiveCodes(codes.data()));
  return std::set<int32_t>(codes.begin(), codes.end());
}

struct Recorder : IOlkDspDcsCallback {
  std::vector<std::vector<int32_t>> lists;
  std::vector<uint64_t> at;
  uint64_t position = 0;
  void CodesChanged(IOlkDspDcsDecoder*, const int32_t* codes, uint32_t count) override {
    EXPECT_EQ(codes == nullptr, count == 0);
    lists.emplace_back(codes, codes + count);
    at.push_back(position);
  }
};

void Feed(TOlkDspDcsDecoder& d, Recorder& r, const std::vector<float>& x, size_t step) {
  for (size_t i = 0; i < x.size(); i += step) {
    const size_t n = std::min(step, x.size() - i);
    r.position = i + n;
    d.ProcessFloat(x.data() + i, uint32_t(n));
  }
}

TEST(DcsDecoder, CodeWordsAreTheGolayWordsOfTheTable) {
  EXPECT_EQ(0x763813u, EncodeGolay(023));
  EXPECT_EQ(0x20F9ECu, EncodeGolay(0754));
  for (uint32_t i = 0; i < kDcsCodeCount; ++i)
    EXPECT_EQ(EncodeGolay(uint32_t(kDcsCodeTable[i])), kDcsCodeWords[i]) << std::oct
                                                                          << kDcsCodeTable[i];
  EXPECT_EQ((std::set<int32_t>{19, -39}), ExpectedCodes(023, false));  // 047 inverted
}

TEST(DcsDecoder, NewDecoderAndRefusedSettings) {
  TOlkDspDcsDecoder d;
  EXPECT_EQ(0x40001u, d.GetClassId());
  EXPECT_EQ(48000.0, d.GetSampleRate());
  EXPECT_EQ(2048u, d.GetBlockSize());
  EXPECT_EQ(0u, d.GetActiveCodes(nullptr));
  EXPECT_EQ(0u, d.GetError());
  EXPECT_EQ(275u, d.HoldSamples());
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), inf, 1e12}) {
    EXPECT_FALSE(d.SetSampleRate(bad)) << bad;
    EXPECT_EQ(87u, d.GetError());
  }
  EXPECT_EQ(48000.0, d.GetSampleRate());
  ASSERT_TRUE(d.SetSampleRate(8000));
  EXPECT_EQ(1600.0, d.FilteredRate());
  EXPECT_EQ(320u, d.HoldSamples());
  EXPECT_FALSE(d.SetBlockSize(0));
  EXPECT_EQ(87u, d.GetError());
}

// A table of codes, including every code's partner of the other polarity, at several rates.
TEST(DcsDecoder, DecodesNormalAndInvertedCodes) {
  struct Case {
    int32_t code;
    double rate;
  };
  const Case cases[] = {{023, 48000}, {0754, 48000}, {006, 48000}, {0131, 44100},
                        {0265, 8000}, {0411, 16000}, {0532, 22050}, {0703, 48000}};
  for (const Case& c : cases) {
    for (bool inverted : {false, true}) {
      TOlkDspDcsDecoder d;
      ASSERT_TRUE(d.SetSampleRate(c.rate));
      const std::vector<float> x =
          DcsSignal({EncodeGolay(uint32_t(c.code))}, c.rate, 1.5, inverted, 0.1, 0.05f);
      d.ProcessFloat(x.data(), uint32_t(x.size()));
      EXPECT_EQ(ExpectedCodes(c.code, inverted), Active(d))
          << std::oct << c.code << std::dec << " at " << c.rate << (inverted ? " inverted" : "");
    }
  }
}

// Reported once when they appear; removed together, 0.2 s after the signal stops (checked at
// the end of a block), with an empty report.
TEST(DcsDecoder, CodesStayForTheHoldTimeAfterTheSignalStops) {
  TOlkDspDcsDecoder d;
  Recorder r;
  d.SetCallback(&r);
  const double stop = 1.5;
  const std::vector<float> x = DcsSignal({EncodeGolay(023)}, 48000, stop, false, 0.0);
  std::vector<float> tail(48000, 0.0f);
  std::vector<float> all(x);
  all.insert(all.end(), tail.begin(), tail.end());
  Feed(d, r, all, 2048);
  ASSERT_EQ(2u, r.lists.size());
  EXPECT_EQ((std::set<int32_t>{19, -39}), std::set<int32_t>(r.lists[0].begin(), r.lists[0].end()));
  EXPECT_TRUE(r.lists[1].empty());
  const double gone = double(r.at[1]) / 48000 - stop;
  // The last match lies at most one bit before the stop and one filter delay (1256 taps) after
  // it; the check runs at the end of a 2048-sample block.
  EXPECT_GE(gone, 0.2 - 1 / 134.4);
  EXPECT_LE(gone, 0.2 + 628 / 48000.0 + 2048 / 48000.0);
  EXPECT_EQ(0u, d.GetActiveCodes(nullptr));
}

TEST(DcsDecoder, BlockSplitAndInputFormatsGiveTheSameCodes) {
  const std::vector<float> x = DcsSignal({EncodeGolay(0245)}, 48000, 1.2, true, 0.05);
  std::vector<std::vector<int32_t>> expected;
  {
    TOlkDspDcsDecoder d;
    Recorder r;
    d.SetCallback(&r);
    Feed(d, r, x, 10000);
    expected = r.lists;
  }
  ASSERT_EQ(1u, expected.size());
  EXPECT_EQ(ExpectedCodes(0245, true), std::set<int32_t>(expected[0].begin(), expected[0].end()));

  std::vector<int16_t> c16(2 * x.size());
  std::vector<int32_t> s32(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    c16[2 * i] = int16_t(lrintf(x[i] * 32767));
    c16[2 * i + 1] = -20000;
    s32[i] = int32_t(lrint(x[i] * 2147483647.0));
  }
  for (int format = 0; format < 3; ++format) {
    TOlkDspDcsDecoder d;
    Recorder r;
    d.SetCallback(&r);
    if (format == 0)
      for (size_t i = 0; i < x.size(); ++i) d.ProcessFloat(&x[i], 1);
    if (format == 1) d.ProcessComplexShort(c16.data(), uint32_t(x.size()));
    if (format == 2) d.ProcessInt(s32.data(), uint32_t(x.size()));
    EXPECT_EQ(expected, r.lists) << "format " << format;
  }
}

// Forty different words in one block of a million samples: more distinct codes than the block's
// list has room for. The list stops growing (the sanitizers see any write past it) and every
// code reported is a real one.
TEST(DcsDecoder, AFullListStopsGrowing) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 40; ++i) words.push_back(EncodeGolay(uint32_t(kDcsCodeTable[i * 2])));
  const std::vector<float> x = DcsSignal(words, 48000, 40 * 23 / 134.4, false);
  TOlkDspDcsDecoder d;
  ASSERT_TRUE(d.SetBlockSize(uint32_t(x.size())));
  Recorder r;
  d.SetCallback(&r);
  d.ProcessFloat(x.data(), uint32_t(x.size()));
  std::set<int32_t> all;
  for (int32_t c : kDcsCodeTable) all.insert(c), all.insert(-c);
  EXPECT_LE(d.GetActiveCodes(nullptr), TOlkDspDcsDecoder::kBlockListSize);
  for (int32_t c : Active(d)) EXPECT_TRUE(all.count(c)) << c;
  // The decoder keeps working afterwards.
  ASSERT_TRUE(d.SetBlockSize(2048));
  d.Reset();
  const std::vector<float> y = DcsSignal({EncodeGolay(023)}, 48000, 1.0, false);
  d.ProcessFloat(y.data(), uint32_t(y.size()));
  EXPECT_EQ((std::set<int32_t>{19, -39}), Active(d));
}

TEST(DcsDecoder, CallbackAndReset) {
  TOlkDspDcsDecoder d;
  const std::vector<float> x = DcsSignal({EncodeGolay(023)}, 48000, 1.0, false);
  d.ProcessFloat(x.data(), uint32_t(x.size()));
  ASSERT_EQ(2u, d.GetActiveCodes(nullptr));
  Recorder r;
  d.SetCallback(&r);  // the active codes at once
  d.SetCallback(&r);  // the same callback again: nothing
  ASSERT_EQ(1u, r.lists.size());
  EXPECT_EQ(2u, r.lists[0].size());
  d.Reset();
  d.Reset();
  ASSERT_EQ(2u, r.lists.size());
  EXPECT_TRUE(r.lists[1].empty());
}

}  // namespace
