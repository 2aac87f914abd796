// The digital-radio bridge over the demodulator chain with a stand-in for the helper: folder
// and option parameters, the status record, rate limits and the IF filter set-ups (also short
// of memory, and at rates near multiples of 24 kHz), the IF buffer whatever the ratio, state
// copies, nothing sent before the folder is accepted, and audio from the helper delivered at
// 32000 Hz.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_failure.h"
#include "demod/demod_classes.h"
#include "drm/drm_bridge.h"
#include "test_support.h"

using namespace olkdsp;
using olkdsp_test::kPi;

namespace {

bool Latin1(const char* text, uint32_t bytes, uint16_t* out, uint32_t out_chars) {
  uint32_t n = bytes < out_chars - 1 ? bytes : out_chars - 1;
  for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(text[i]);
  out[n] = 0;
  return true;
}

// Stands in for the helper process: answers folders with `folder_answer`, and every block
// with a 1000 Hz stereo tone of 8192 frames (amplitude 16384) and a valid status record.
struct FakeHelper : IDrmLink {
  struct Shared {
    std::vector<std::u16string> folders;
    std::vector<std::vector<uint8_t>> headers;
    uint32_t folder_answer = 0;
    uint32_t reply_status = 0;
    double phase = 0;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();
  bool Exchange(const uint8_t* block, uint8_t* record, int16_t* frames, int32_t* count) override {
    s->headers.push_back({block[0], block[1], block[2]});
    *count = 0;
    if (s->reply_status != 0) return false;
    memset(record, 0, kDrmStatusRecordBytes);
    const uint32_t valid = 1, blocks = uint32_t(s->headers.size());
    memcpy(record, &valid, 4);
    memcpy(record + 4, &blocks, 4);
    strcpy(reinterpret_cast<char*>(record + 88), "stand-in");
    for (uint32_t i = 0; i < kDrmBlockSamples; ++i) {
      frames[2 * i] = frames[2 * i + 1] = int16_t(lrint(16384 * sin(s->phase)));
      s->phase += 2 * kPi * 1000 / 48000;
    }
    *count = int32_t(kDrmBlockSamples);
    return true;
  }
  uint32_t SendDataFolder(const uint16_t* folder, uint32_t chars) override {
    s->folders.emplace_back(reinterpret_cast<const char16_t*>(folder), chars);
    return s->folder_answer;
  }
  DrmAnsiToWide TextConverter() const override { return Latin1; }
};

struct Collector : IOlkDspDemodulatorCallback {
  std::vector<float> audio;
  uint32_t format = 99;
  void OnData(IOlkDspDemodulator*, uint32_t stage, const OlkDspTapRecord* tap) override {
    if (stage != 1) return;
    format = tap->format;
    const float* f = static_cast<const float*>(tap->data);
    audio.insert(audio.end(), f, f + tap->count);
  }
  void OnChange(IOlkDspDemodulator*, uint32_t) override {}
};

class DrmBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto link = std::make_unique<FakeHelper>();
    helper_ = link->s;
    bridge_ = new TOlkDspDrmBridge(std::move(link));
    ASSERT_TRUE(bridge_->Usable());
  }
  void TearDown() override { EXPECT_EQ(0u, bridge_->Release()); }

  OlkBool SetFolder(const std::u16string& folder) {
    return bridge_->SetParameter(kDrmParameterFolder, folder.c_str(),
                                 uint32_t(2 * (folder.size() + 1)));
  }
  // One second of a complex carrier at 48000 Hz.
  void FeedSecond(Collector* c) {
    bridge_->SetCallback(c);
    std::vector<float> x(2 * 48000);
    for (size_t i = 0; i < 48000; ++i) {
      x[2 * i] = float(0.3 * cos(2 * kPi * 500 * double(i) / 48000));
      x[2 * i + 1] = float(0.3 * sin(2 * kPi * 500 * double(i) / 48000));
    }
    bridge_->FeedComplexFloat(x.data(), 48000);
  }

  std::shared_ptr<FakeHelper::Shared> helper_;
  TOlkDspDrmBridge* bridge_ = nullptr;
};

TEST_F(DrmBridge, NewBridge) {
  EXPECT_EQ(0x20009u, bridge_->GetClassId());
  EXPECT_EQ(32000.0, bridge_->GetOutputRate());
  EXPECT_EQ(10000u, bridge_->GetBandwidth());
  EXPECT_EQ(10000, bridge_->GetBandwidthMin());
  EXPECT_EQ(10000, bridge_->GetBandwidthMax());
  EXPECT_EQ(8192u, bridge_->FrameLimit());  // 48000 x 8192 / 48000
  uint32_t l, m;
  bridge_->IfFilter()->GetRatio(&l, &m);
  EXPECT_EQ(1u, l);
  EXPECT_EQ(1u, m);
  EXPECT_EQ(256u, bridge_->IfFilter()->GetTaps());
  EXPECT_FALSE(bridge_->LowRate());
}

TEST_F(DrmBridge, FolderParameter) {
  std::u16string folder(261, u'a');  // 522 bytes
  EXPECT_FALSE(bridge_->SetParameter(kDrmParameterFolder, folder.c_str(), 522));
  EXPECT_EQ(111u, bridge_->GetError());
  EXPECT_FALSE(bridge_->SetParameter(kDrmParameterFolder, folder.c_str(), 1));
  EXPECT_EQ(87u, bridge_->GetError());
  EXPECT_FALSE(bridge_->SetParameter(kDrmParameterFolder, nullptr, 8));
  EXPECT_EQ(87u, bridge_->GetError());
  EXPECT_TRUE(helper_->folders.empty());

  helper_->folder_answer = 5;  // refused: the answer is the error, nothing streams
  EXPECT_FALSE(SetFolder(u"C:\\data"));
  EXPECT_EQ(5u, bridge_->GetError());
  EXPECT_FALSE(bridge_->Streaming());
  helper_->folder_answer = 0;
  EXPECT_TRUE(bridge_->SetParameter(kDrmParameterFolder, folder.c_str(), 520));
  EXPECT_TRUE(bridge_->Streaming());
  EXPECT_TRUE(SetFolder(u"C:\\other"));  // already streaming: not sent again
  ASSERT_EQ(2u, helper_->folders.size());
  EXPECT_EQ(std::u16string(260, u'a'), helper_->folders[1]);

  EXPECT_EQ(2u * 261, bridge_->GetParameter(kDrmParameterFolder, nullptr, 0));
  std::vector<char16_t> back(300, u'#');
  EXPECT_EQ(20u, bridge_->GetParameter(kDrmParameterFolder, back.data(), 20));
  EXPECT_EQ(std::u16string(10, u'a'), std::u16string(back.data(), 10));
  EXPECT_EQ(u'#', back[10]);
  EXPECT_EQ(0u, bridge_->GetParameter(kDrmParameterFolder, nullptr, 20));
  EXPECT_EQ(87u, bridge_->GetError());
}

TEST_F(DrmBridge, OptionParameters) {
  uint32_t v = 3;
  EXPECT_TRUE(bridge_->SetParameter(kDrmParameterOptionA, &v, 4));
  EXPECT_FALSE(bridge_->SetParameter(kDrmParameterOptionA, &v, 5));
  EXPECT_EQ(87u, bridge_->GetError());
  v = 5;
  EXPECT_FALSE(bridge_->SetParameter(kDrmParameterOptionB, &v, 4));
  EXPECT_EQ(87u, bridge_->GetError());
  uint32_t out = 0;
  EXPECT_EQ(4u, bridge_->GetParameter(kDrmParameterOptionA, nullptr, 0));
  EXPECT_EQ(4u, bridge_->GetParameter(kDrmParameterOptionA, &out, 4));
  EXPECT_EQ(3u, out);
  EXPECT_EQ(0u, bridge_->GetParameter(kDrmParameterOptionB, &out, 2));
  EXPECT_EQ(87u, bridge_->GetError());
  EXPECT_FALSE(bridge_->SetParameter(99, &v, 4));
}

TEST_F(DrmBridge, RatesBelowTheIfRateAreRefused) {
  EXPECT_FALSE(bridge_->SetInputRate(20000));
  EXPECT_EQ(87u, bridge_->GetError());
  EXPECT_EQ(48000u, bridge_->GetInputRate());
  EXPECT_FALSE(bridge_->SetDecimation(3));  // 16000 Hz
  EXPECT_FALSE(bridge_->SetDecimation(0));
  EXPECT_FALSE(bridge_->SetDecimation(OLKDSP_DEMOD_TARGET_RATE | 20000));

  // 192000 Hz decimated by 8: the 24000 Hz path through a 2:1 resampler and the 6 kHz IF.
  ASSERT_TRUE(bridge_->SetInputRate(192000));
  ASSERT_TRUE(bridge_->SetDecimation(8));
  EXPECT_EQ(24000.0, bridge_->GetInternalRate());
  uint32_t l, m;
  bridge_->IfFilter()->GetRatio(&l, &m);
  EXPECT_EQ(2u, l);
  EXPECT_EQ(1u, m);
  EXPECT_EQ(512u, bridge_->IfFilter()->GetTaps());
  EXPECT_EQ(1000.0, bridge_->IfFilter()->GetEdge2());
  EXPECT_EQ(11000.0, bridge_->IfFilter()->GetEdge1());
  EXPECT_TRUE(bridge_->LowRate());
  EXPECT_FALSE(bridge_->SetInputRate(180000));  // 22500 Hz after decimation by 8
}

TEST_F(DrmBridge, UpsamplingLeavesTheInputWhereItIs) {
  ASSERT_TRUE(bridge_->SetInputRate(24000));
  ASSERT_TRUE(bridge_->SetDecimation(OLKDSP_DEMOD_TARGET_RATE | 48000));
  EXPECT_EQ(48000.0, bridge_->GetInternalRate());
  EXPECT_EQ(0, bridge_->GetInputOffsetMin());
  EXPECT_EQ(0, bridge_->GetInputOffsetMax());
  EXPECT_EQ(0, bridge_->GetInputOffset());
}

TEST_F(DrmBridge, NothingIsSentBeforeTheFolderIsAccepted) {
  Collector c;
  FeedSecond(&c);
  EXPECT_TRUE(helper_->headers.empty());
  EXPECT_TRUE(c.audio.empty());
}

TEST_F(DrmBridge, HelperAudioComesOutAt32000Hz) {
  ASSERT_TRUE(SetFolder(u"C:\\data"));
  Collector c;
  FeedSecond(&c);
  FeedSecond(&c);
  // About 2 x 48000 / 8192 exchanges; the first block announces a restart.
  ASSERT_GE(helper_->headers.size(), 10u);
  EXPECT_EQ((std::vector<uint8_t>{1, 1, 0}), helper_->headers[0]);
  EXPECT_EQ((std::vector<uint8_t>{0, 1, 0}), helper_->headers[1]);
  const double seconds = double(c.audio.size()) / 32000;
  EXPECT_NEAR(double(helper_->headers.size()) * 8192 / 48000, seconds, 0.01);
  // The 1000 Hz tone at half scale, mono (the mean of both channels).
  size_t crossings = 0;
  float peak = 0;
  for (size_t i = 4000; i < c.audio.size(); ++i) {
    crossings += (c.audio[i - 1] < 0) != (c.audio[i] < 0);
    peak = std::max(peak, fabsf(c.audio[i]));
  }
  EXPECT_NEAR(2000.0, crossings / (double(c.audio.size() - 4000) / 32000), 20.0);
  EXPECT_NEAR(0.5, peak, 0.02);

  std::vector<uint8_t> status(kDrmClientStatusBytes);
  EXPECT_EQ(8740u, bridge_->GetStatus(kDrmStatusRecord, nullptr, 0));
  EXPECT_EQ(0u, bridge_->GetStatus(kDrmStatusRecord, status.data(), 100));
  EXPECT_EQ(87u, bridge_->GetError());
  ASSERT_EQ(8740u, bridge_->GetStatus(kDrmStatusRecord, status.data(), 8740));
  uint32_t valid;
  memcpy(&valid, status.data(), 4);
  EXPECT_EQ(1u, valid);
  EXPECT_EQ(u's', status[74]);

  // A failed exchange marks the record absent and tells the helper of the gap.
  helper_->reply_status = 1;
  const size_t before = helper_->headers.size();
  FeedSecond(&c);
  ASSERT_EQ(8740u, bridge_->GetStatus(kDrmStatusRecord, status.data(), 8740));
  for (uint8_t byte : status) ASSERT_EQ(0, byte);
  ASSERT_GT(helper_->headers.size(), before + 1);
  EXPECT_EQ(1, helper_->headers[before + 1][0]);
}

// The IF filter's ratio, length and edges, as a bridge never short of memory has them.
struct IfSetUp {
  uint32_t l, m, taps;
  double edge1, edge2;
  bool operator==(const IfSetUp& o) const {
    return l == o.l && m == o.m && taps == o.taps && edge1 == o.edge1 && edge2 == o.edge2;
  }
};

IfSetUp IfSetUpOf(TOlkDspDrmBridge* b) {
  IfSetUp s{};
  b->IfFilter()->GetRatio(&s.l, &s.m);
  s.taps = b->IfFilter()->GetTaps();
  s.edge1 = b->IfFilter()->GetEdge1();
  s.edge2 = b->IfFilter()->GetEdge2();
  return s;
}

TOlkDspDrmBridge* NewBridge() { return new TOlkDspDrmBridge(std::make_unique<FakeHelper>()); }

// A bridge with a folder set, so that it sends IF blocks to the fake helper it returns.
TOlkDspDrmBridge* NewBridgeSendingTo(std::shared_ptr<FakeHelper::Shared>* helper) {
  auto link = std::make_unique<FakeHelper>();
  *helper = link->s;
  TOlkDspDrmBridge* b = new TOlkDspDrmBridge(std::move(link));
  const std::u16string folder = u"C:\\data";
  if (b->SetParameter(kDrmParameterFolder, folder.c_str(), uint32_t(2 * (folder.size() + 1))) != 1) {
    b->Release();
    return nullptr;
  }
  return b;
}

// A rate change whose IF filter runs short of memory is a set-up that ran short: 0 with 14 (not
// 1 with the filter left at the old rate's ratio or length), and given again with memory the
// filter is set up. Every allocation of the change fails in turn.
TEST(DrmBridgeSetUp, IfFilterShortOfMemoryFailsTheRateChange) {
  typedef OlkBool (*Setter)(TOlkDspDrmBridge*);
  struct Case {
    const char* name;
    uint32_t input_rate;  // set first, with memory
    Setter setter;
  } const cases[] = {
      {"SetDecimation to 24000 Hz (2:1)", 192000,
       [](TOlkDspDrmBridge* b) { return b->SetDecimation(8); }},
      {"SetInputRate 34000 Hz (24:17)", 48000,
       [](TOlkDspDrmBridge* b) { return b->SetInputRate(34000); }},
      {"SetInputRate 96000 Hz (1:2)", 48000,
       [](TOlkDspDrmBridge* b) { return b->SetInputRate(96000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOlkDspDrmBridge* ref = NewBridge();
    ASSERT_EQ(1, ref->SetInputRate(c.input_rate));
    const IfSetUp before = IfSetUpOf(ref);
    uint32_t allocations;
    {
      olkdsp_test::FailingAllocations count(0xFFFFFFFFu);
      ASSERT_EQ(1, c.setter(ref));
      allocations = olkdsp_test::FailingAllocations::Seen();
    }
    const IfSetUp want = IfSetUpOf(ref);
    ASSERT_FALSE(want == before);
    EXPECT_EQ(0u, ref->Release());
    uint32_t failures = 0;
    for (uint32_t nth = 1; nth <= allocations; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(allocations));
      TOlkDspDrmBridge* b = NewBridge();
      ASSERT_EQ(1, b->SetInputRate(c.input_rate));
      OlkBool result;
      uint32_t error;
      {
        olkdsp_test::FailingAllocations fail(nth);
        result = c.setter(b);
        error = b->GetError();
      }
      if (result == 0) {
        ++failures;
        EXPECT_EQ(14u, error);
        EXPECT_FALSE(b->Usable());
        EXPECT_EQ(1, c.setter(b));
      }
      EXPECT_TRUE(b->Usable());
      EXPECT_TRUE(IfSetUpOf(b) == want);
      EXPECT_EQ(0u, b->Release());
    }
    EXPECT_NE(0u, failures);
  }
}

// A rate whose internal rate has no IF ratio to 48000 Hz within the resampler's factors is no
// set-up short of memory: it is refused with 87 before anything changes, and the bridge stays
// usable at the rate it had.
TEST(DrmBridgeSetUp, RateWithoutAnIfRatioIsRefused) {
  TOlkDspDrmBridge* b = NewBridge();
  EXPECT_EQ(0, b->SetInputRate(47994));
  EXPECT_EQ(87u, b->GetError());
  EXPECT_TRUE(b->Usable());
  EXPECT_EQ(48000u, b->GetInputRate());
  EXPECT_EQ(48000.0, b->GetInternalRate());
  EXPECT_EQ(256u, b->IfFilter()->GetTaps());
  EXPECT_EQ(0u, b->Release());
}

// What the bridge has set up: rates, IF filter and block limit.
struct BridgeRates {
  uint32_t input, word;
  double internal;
  IfSetUp filter;
  bool low_rate;
  uint32_t frame_limit;
  bool operator==(const BridgeRates& o) const {
    return input == o.input && word == o.word && internal == o.internal && filter == o.filter &&
           low_rate == o.low_rate && frame_limit == o.frame_limit;
  }
};

BridgeRates RatesOf(TOlkDspDrmBridge* b) {
  return {b->GetInputRate(), b->GetDecimation(), b->GetInternalRate(), IfSetUpOf(b),
          b->LowRate(),      b->FrameLimit()};
}

// Internal rates near multiples of 24 kHz (where a ratio to 48000 Hz needs large factors, or
// has none within the resampler's) and ordinary ones around them, reached through the input
// rate with a decimation factor or a target-rate word, or through the word itself, at the
// class's smallest block and a large one. Taken: the IF filter has L x 256 taps (24:17 and 6144
// at 34000 Hz) and the band of its rate, its ratio gives 48000 +- 5 Hz, and three blocks of input
// send the IF samples of that rate to the helper, none lost. Refused: 87, and nothing changed.
TEST(DrmBridgeSetUp, RatesNearMultiplesOf24kHz) {
  const uint32_t kTarget48k = OLKDSP_DEMOD_TARGET_RATE | 48000;
  enum Call { kInputRate, kWord };
  const struct Case {
    uint32_t from_rate, from_word;  // taken first
    Call call;
    uint32_t value;
    bool taken;
  } cases[] = {
      // Decimation 1: the internal rate is the input rate.
      {48000, 1, kInputRate, 24000, true},   {48000, 1, kInputRate, 24002, true},
      {48000, 1, kInputRate, 24003, false},  {48000, 1, kInputRate, 24004, true},
      {48000, 1, kInputRate, 24005, true},   {48000, 1, kInputRate, 24006, true},
      {48000, 1, kInputRate, 34000, true},   {48000, 1, kInputRate, 44100, true},
      {48000, 1, kInputRate, 47993, true},   {48000, 1, kInputRate, 47994, false},
      {48000, 1, kInputRate, 47996, true},   {48000, 1, kInputRate, 47999, true},
      {96000, 1, kInputRate, 48000, true},   {48000, 1, kInputRate, 48006, false},
      {48000, 1, kInputRate, 48008, true},   {48000, 1, kInputRate, 48011, true},
      {48000, 1, kInputRate, 48012, true},   {48000, 1, kInputRate, 95986, true},
      {48000, 1, kInputRate, 95987, false},  {48000, 1, kInputRate, 95990, true},
      {48000, 1, kInputRate, 95999, true},   {48000, 1, kInputRate, 96000, true},
      {48000, 1, kInputRate, 96011, false},  {48000, 1, kInputRate, 96013, false},
      {48000, 1, kInputRate, 96014, true},   {48000, 1, kInputRate, 96020, true},
      {48000, 1, kInputRate, 96023, true},   {48000, 1, kInputRate, 96024, true},
      {48000, 1, kInputRate, 192000, true},  {48000, 1, kInputRate, 192020, true},
      {48000, 1, kInputRate, 192021, false}, {48000, 1, kInputRate, 192026, false},
      {48000, 1, kInputRate, 192027, true},  {48000, 1, kInputRate, 192030, true},
      {48000, 1, kInputRate, 192046, true},  {48000, 1, kInputRate, 192047, true},
      // Decimation 2, 4 and 8.
      {96000, 2, kInputRate, 96020, true},   {96000, 2, kInputRate, 96012, false},
      {96000, 2, kInputRate, 192040, true},  {96000, 2, kInputRate, 48008, true},
      {192000, 4, kInputRate, 192024, false}, {192000, 4, kInputRate, 96016, true},
      {192000, 4, kInputRate, 192080, true}, {192000, 8, kInputRate, 192032, true},
      {96020, 1, kWord, 2, true},            {96024, 1, kWord, 2, true},
      {192000, 1, kWord, 8, true},           {192030, 1, kWord, 4, true},
      // Target-rate words: the internal rate is the target; one at or below the input rate
      // leaves the input rate.
      {24000, kTarget48k, kInputRate, 47996, true},
      {24000, kTarget48k, kInputRate, 47994, false},
      {24000, kTarget48k, kInputRate, 24003, false},
      {24000, kTarget48k, kInputRate, 32000, true},
      {24000, 1, kWord, OLKDSP_DEMOD_TARGET_RATE | 47994, false},
      {24000, 1, kWord, OLKDSP_DEMOD_TARGET_RATE | 96000, true},
      {96000, 1, kWord, OLKDSP_DEMOD_TARGET_RATE | 48000, true},  // stored as 1
  };
  for (const Case& c : cases) {
    for (uint32_t block : {19000u, 65536u}) {
      SCOPED_TRACE(std::string(c.call == kInputRate ? "SetInputRate " : "SetDecimation ") +
                   std::to_string(c.value) + " after " + std::to_string(c.from_rate) + " Hz, word " +
                   std::to_string(c.from_word) + ", block " + std::to_string(block));
      std::shared_ptr<FakeHelper::Shared> helper;
      TOlkDspDrmBridge* b = NewBridgeSendingTo(&helper);
      ASSERT_TRUE(b);
      ASSERT_EQ(1, b->SetBlockSize(block));
      ASSERT_EQ(1, b->SetInputRate(c.from_rate));
      ASSERT_EQ(1, b->SetDecimation(c.from_word));
      const BridgeRates before = RatesOf(b);
      const OlkBool result =
          c.call == kInputRate ? b->SetInputRate(c.value) : b->SetDecimation(c.value);
      if (!c.taken) {
        EXPECT_EQ(0, result);
        EXPECT_EQ(87u, b->GetError());
        EXPECT_TRUE(RatesOf(b) == before);
        EXPECT_TRUE(b->Usable());
        EXPECT_EQ(0u, b->Release());
        continue;
      }
      ASSERT_EQ(1, result);
      const double fs = b->GetInternalRate();
      uint32_t l = 0, m = 0;
      b->IfFilter()->GetRatio(&l, &m);
      const double if_rate = fs * l / m;
      EXPECT_NEAR(48000.0, if_rate, 5.0) << fs << " Hz x " << l << " / " << m;
      if (fs == 34000) {
        EXPECT_EQ(6144u, b->IfFilter()->GetTaps());
        EXPECT_EQ(7000.0, b->IfFilter()->GetEdge2());
      } else {
        EXPECT_EQ(l * 256, b->IfFilter()->GetTaps()) << fs << " Hz x " << l << " / " << m;
        EXPECT_EQ(fs < 34000, b->LowRate());
        EXPECT_EQ(fs < 34000 ? 1000.0 : 7000.0, b->IfFilter()->GetEdge2());
        EXPECT_EQ(fs < 34000 ? 11000.0 : 17000.0, b->IfFilter()->GetEdge1());
      }
      // Three blocks of a carrier: the IF of their duration, at the IF filter's rate, all sent.
      const uint32_t limit = std::min(b->FrameLimit(), b->GetBlockSize());
      const uint32_t frames = 3 * limit;
      std::vector<float> x(2 * size_t(frames));
      for (uint32_t i = 0; i < frames; ++i) {
        x[2 * i] = float(0.3 * cos(2 * kPi * 1500.0 * i / b->GetInputRate()));
        x[2 * i + 1] = float(0.3 * sin(2 * kPi * 1500.0 * i / b->GetInputRate()));
      }
      b->FeedComplexFloat(x.data(), frames);
      const double seconds = double(frames) / b->GetInputRate();
      const double sent = double(helper->headers.size()) * kDrmBlockSamples + b->IfSamplesPending();
      EXPECT_NEAR(48000.0 * seconds, sent, 5.0 * seconds + 3.0) << frames << " frames";
      EXPECT_EQ(0u, b->Release());
    }
  }
}

// A state copy ends with exactly the other's input rate, word, internal rate and IF set-up:
// also where the rate alone is refused beside this bridge's old word (below 24000 Hz after its
// factor), and where the other's target is at or below its own input rate or this bridge's old
// one (the word setter alone would store it as 1). A state no bridge can run (an envelope
// demodulator's 22050 Hz) is refused with 87 before anything changes.
TEST(DrmBridgeSetUp, StateCopyTakesTheOthersRateAndWord) {
  const uint32_t kTarget48k = OLKDSP_DEMOD_TARGET_RATE | 48000;
  const struct Case {
    const char* name;
    uint32_t rate, word;                        // this bridge's, before the copy
    uint32_t other_rate, other_word, then_rate;  // the other's, then its rate raised (or 0)
  } cases[] = {
      {"word 1, rate refused beside the old factor", 192000, 8, 48000, 1, 0},
      {"target above, rate refused beside the old factor", 96000, 2, 24000, kTarget48k, 0},
      {"target at the input rate", 48000, 1, 24000, kTarget48k, 48000},
      {"target below the input rate", 48000, 1, 24000, kTarget48k, 96000},
      {"target below, rate refused beside the old factor", 192000, 8, 24000, kTarget48k, 96000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOlkDspDrmBridge* other = NewBridge();
    ASSERT_EQ(1, other->SetInputRate(c.other_rate));
    ASSERT_EQ(1, other->SetDecimation(c.other_word));
    if (c.then_rate) {
      ASSERT_EQ(1, other->SetInputRate(c.then_rate));
    }
    ASSERT_EQ(c.other_word, other->GetDecimation());
    TOlkDspDrmBridge* b = NewBridge();
    ASSERT_EQ(1, b->SetInputRate(c.rate));
    ASSERT_EQ(1, b->SetDecimation(c.word));
    EXPECT_EQ(1, b->CopyStateFrom(other));
    EXPECT_EQ(0u, b->GetError());
    EXPECT_TRUE(RatesOf(b) == RatesOf(other))
        << b->GetInputRate() << " Hz, word " << b->GetDecimation() << ", internal "
        << b->GetInternalRate() << " Hz";
    EXPECT_TRUE(b->Usable());
    EXPECT_EQ(0u, b->Release());
    EXPECT_EQ(0u, other->Release());
  }

  TOlkDspDemodAm* am = new TOlkDspDemodAm;
  ASSERT_EQ(1, am->SetInputRate(22050));
  ASSERT_EQ(1, am->SetBlockSize(2048));
  TOlkDspDrmBridge* b = NewBridge();
  const BridgeRates before = RatesOf(b);
  const uint32_t block = b->GetBlockSize();
  ASSERT_NE(2048u, block);
  EXPECT_EQ(0, b->CopyStateFrom(am));
  EXPECT_EQ(87u, b->GetError());
  EXPECT_TRUE(RatesOf(b) == before);
  EXPECT_EQ(block, b->GetBlockSize());
  EXPECT_TRUE(b->Usable());
  EXPECT_EQ(0u, b->Release());
  am->Release();
}

// Whatever ratio the IF filter has, it is never asked for more samples than the IF buffer
// holds, and every IF sample of a block still reaches the helper.
TEST(DrmBridgeSetUp, IfBufferHoldsWhatTheFilterGivesWhateverTheRatio) {
  for (uint32_t l : {2u, 4u, 7u}) {
    SCOPED_TRACE(l);
    std::shared_ptr<FakeHelper::Shared> helper;
    TOlkDspDrmBridge* b = NewBridgeSendingTo(&helper);
    ASSERT_TRUE(b);
    ASSERT_EQ(1, b->SetBlockSize(19000));         // blocks of 8192 frames (the frame limit)
    ASSERT_EQ(1, b->IfFilter()->SetRatio(l, 1));  // each gives 8192 x l IF samples
    std::vector<float> x(2 * 8192, 0.25f);
    b->FeedComplexFloat(x.data(), 8192);
    EXPECT_EQ(8192u * l, helper->headers.size() * kDrmBlockSamples + b->IfSamplesPending());
    EXPECT_EQ(0u, b->Release());
  }
}

// A bridge whose first IF filter could not be set up is not usable (its factory then refuses
// it); every other one has the 48000 Hz filter.
TEST(DrmBridgeSetUp, IfFilterShortOfMemoryAtConstruction) {
  uint32_t allocations;
  IfSetUp want;
  {
    auto link = std::make_unique<FakeHelper>();
    olkdsp_test::FailingAllocations count(0xFFFFFFFFu);
    TOlkDspDrmBridge* b = new TOlkDspDrmBridge(std::move(link));
    allocations = olkdsp_test::FailingAllocations::Seen();
    ASSERT_TRUE(b->Usable());
    want = IfSetUpOf(b);
    b->Release();
  }
  EXPECT_EQ(256u, want.taps);
  for (uint32_t nth = 1; nth <= allocations; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(allocations));
    auto link = std::make_unique<FakeHelper>();
    TOlkDspDrmBridge* b;
    {
      olkdsp_test::FailingAllocations fail(nth);
      b = new (std::nothrow) TOlkDspDrmBridge(std::move(link));
    }
    if (!b) continue;
    if (b->Usable()) {
      EXPECT_TRUE(IfSetUpOf(b) == want);
    }
    b->Release();
  }
}

// In threaded mode the exchanges go on and the audio of every exchanged block is delivered.
TEST_F(DrmBridge, OneWorkerThread) {
  ASSERT_TRUE(SetFolder(u"C:\\data"));
  ASSERT_EQ(1u, bridge_->SetFlags(bridge_->GetFlags() | OLKDSP_DEMOD_THREADS));
  Collector c;
  FeedSecond(&c);
  const size_t blocks = helper_->headers.size();
  EXPECT_GE(blocks, 4u);
  EXPECT_NEAR(double(blocks) * 8192 / 48000, double(c.audio.size()) / 32000, 0.2);
  ASSERT_EQ(1u, bridge_->SetFlags(bridge_->GetFlags() & ~OLKDSP_DEMOD_THREADS));
}

}  // namespace
