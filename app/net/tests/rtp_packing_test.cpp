/*
 * Checks the packing helpers case by case: float-to-PCM16 conversion, reduction of a rate ratio,
 * parsing of stream destinations, the RTP header layout, the G.711 and L16 packetizers and the
 * sample buffer pool. The table-driven tests stream each input into the failure message, so a
 * failing case names itself. Each test builds its own objects, and no state is shared between
 * tests.
 */
#include "net/rtp_packing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

TEST(RtpPacking, FloatToPcm16SaturatesAndZeroesNaN) {
  struct Case {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},          {0.5f, 16383},       {-0.5f, -16383},
      {1.0f, 32767},      {-1.0f, -32767},     {1.5f, 32767},  // would wrap to -16386
      {-1.5f, -32767},    {1e9f, 32767},       {-1e9f, -32767},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.99999f, 32766},  {-3.0e-5f, 0},  // truncation toward zero
  };
  // The expected values show scaling by 32767 and truncation toward zero. 0.5 gives 16383.5, which
  // becomes 16383, and 0.99999 gives about 32766.7, which becomes 32766. NaN maps to 0, and both
  // infinities saturate.
  for (const Case& c : cases) EXPECT_EQ(FloatToPcm16(c.in), c.out) << c.in;
}

TEST(RtpPacking, ApproximateRatioGivesTheSmallestInterpolation) {
  struct Case {
    uint32_t a, b, p, q;
    bool ok;
  } cases[] = {
      {48000, 8000, 1, 6, true},       {48000, 44100, 147, 160, true},
      {64000, 44100, 441, 640, true},  {192000, 192000, 1, 1, true},
      {8000, 48000, 6, 1, true},       {0, 8000, 0, 0, false},
      {48000, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Both outputs start at 99, so a call that never writes them is caught. The table expects 0
    // and 0 on failure, so both must be written even when false is returned.
    uint32_t p = 99, q = 99;
    EXPECT_EQ(ApproximateRatio(&p, &q, c.a, c.b), c.ok) << c.a << "->" << c.b;
    EXPECT_EQ(p, c.p) << c.a << "->" << c.b;
    EXPECT_EQ(q, c.q) << c.a << "->" << c.b;
    if (c.ok) {
      // For accepted cases a*p equals b*q, so p/q is b/a in lowest terms. For example, 48000*147
      // and 44100*160 both equal 7,056,000.
      EXPECT_EQ(uint64_t(c.a) * p, uint64_t(c.b) * q);
    }
  }
}

TEST(RtpPacking, DestinationMustBeCanonicalDottedAddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t octets[4];
    uint16_t port;
  } cases[] = {
      {"239.1.1.174:5001", true, {239, 1, 1, 174}, 5001},
      {"239.1.1.174:0", true, {239, 1, 1, 174}, 0},
      {"127.0.0.1:65535", true, {127, 0, 0, 1}, 65535},
      {"239.1.1.174:05001", false, {}, 0},
      {"239.001.1.174:5001", false, {}, 0},
      {"localhost:5001", false, {}, 0},
      {"239.1.1.174", false, {}, 0},
      {"239.1.1.174:", false, {}, 0},
      {"239.1.1.174:70000", false, {}, 0},
      {"239.1.1.174:65536", false, {}, 0},
      {"239.1.1.256:5001", false, {}, 0},
      {"239.1.1:5001", false, {}, 0},
      {"239.1.1.174.1:5001", false, {}, 0},
      {"239.1.1.174:5001 ", false, {}, 0},
      {" 239.1.1.174:5001", false, {}, 0},
      {"239.1.1.174:+501", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const Case& c : cases) {
    StreamDestination d{};
    ASSERT_EQ(ParseStreamDestination(c.text, &d), c.ok) << "'" << c.text << "'";
    if (!c.ok) continue;
    EXPECT_EQ(std::memcmp(d.octets, c.octets, 4), 0) << c.text;
    EXPECT_EQ(d.port, c.port) << c.text;
  }
  // A null text with a null output must return false.
  EXPECT_FALSE(ParseStreamDestination(nullptr, nullptr));
}

TEST(RtpPacking, HeaderIsNetworkOrderWithTheSsrcWordAsHeld) {
  uint8_t p[kRtpHeaderSize];
  WriteRtpHeader(p, kPayloadPcma, 0xABCD, 0x01020304, 0x11223344);
  // Byte 0x80 is RTP version 2 with no padding, extension or CSRCs. The sequence and timestamp are
  // big-endian, while the SSRC bytes keep the word's in-memory order.
  const uint8_t want[] = {0x80, 8, 0xAB, 0xCD, 1, 2, 3, 4, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(p, want, sizeof(want)), 0);
}

// 50-ms blocks of G.711 at 8 kHz (400 bytes) fill a payload every 1.2 blocks, and every byte
// lands in order.
TEST(RtpPacking, G711PayloadsCarryTheByteStreamInOrder) {
  RtpPacketizer packer(RtpPacketizer::Kind::G711);
  EXPECT_EQ(packer.TimestampStep(), 480u);
  uint8_t payload[kRtpPayloadSize];
  std::vector<uint8_t> sent;
  uint32_t next = 0;
  for (int block = 0; block < 6; ++block) {
    uint8_t data[400];
    for (uint8_t& b : data) b = uint8_t(next++ * 7);
    uint32_t offset = 0;
    // Packetize may consume only part of the block, so the rest is offered again until used covers
    // all 400 bytes. A payload is copied out only on true. Six blocks make 2,400 bytes, exactly
    // five 480-byte payloads, so Fill ends at 0.
    while (offset < sizeof(data)) {
      uint32_t used = 0;
      if (packer.Packetize(payload, data + offset, sizeof(data) - offset, &used))
        sent.insert(sent.end(), payload, payload + kRtpPayloadSize);
      offset += used;
    }
  }
  ASSERT_EQ(sent.size(), 5 * kRtpPayloadSize);
  for (uint32_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], uint8_t(i * 7)) << i;
  EXPECT_EQ(packer.Fill(), 0u);
}

TEST(RtpPacking, L16PayloadsAre240BigEndianSamples) {
  RtpPacketizer packer(RtpPacketizer::Kind::L16);
  EXPECT_EQ(packer.TimestampStep(), 240u);
  std::vector<int16_t> samples(300);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i * 211 - 30000);
  uint8_t payload[kRtpPayloadSize];
  uint32_t used = 0;
  ASSERT_TRUE(packer.Packetize(payload, samples.data(), 300, &used));
  EXPECT_EQ(used, 240u);
  for (int i = 0; i < 240; ++i) {
    // Each sample is rebuilt high byte first: 240 samples of 2 bytes fill the 480-byte payload.
    const int16_t v = int16_t(payload[2 * i] << 8 | payload[2 * i + 1]);
    ASSERT_EQ(v, samples[i]) << i;
  }
  // The remaining 60 samples stay in the fill without completing a payload.
  EXPECT_FALSE(packer.Packetize(payload, samples.data() + 240, 60, &used));
  EXPECT_EQ(packer.Fill(), 60u);
}

TEST(RtpPacking, SampleBuffersConvertSaturatedAndDropWhatFindsNoRoom) {
  SampleBufferPool pool;
  ASSERT_TRUE(pool.Allocate(SampleBufferBytes(8000)));  // 926 bytes: 463 samples each
  EXPECT_EQ(SampleBufferBytes(8000), 926u);
  EXPECT_EQ(SampleBufferBytes(44100), 4536u);
  std::vector<float> in(463 * 10 + 7, 1.5f);
  in[1] = std::nanf("");
  // The 4,637 samples fill ten buffers of 463, and the return value counts the 7 left over for
  // which no buffer was free.
  EXPECT_EQ(pool.PushSamples(in.data(), uint32_t(in.size())), 7u);
  EXPECT_EQ(pool.FreeCount(), 0u);
  SampleBufferPool::Buffer* first = pool.TakeFilled();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->used, 463u);
  const int16_t* s = reinterpret_cast<const int16_t*>(first->bytes.data());
  // 1.5 saturates to 32767, and the NaN at index 1 becomes 0.
  EXPECT_EQ(s[0], 32767);
  EXPECT_EQ(s[1], 0);
  pool.Release(first);
  // Bytes: one free buffer takes at most its capacity.
  std::vector<uint8_t> bytes(1000, 0x55);
  // After the release, one free buffer holds 926 bytes, so 74 of the 1,000 bytes are reported as
  // dropped.
  EXPECT_EQ(pool.PushBytes(bytes.data(), uint32_t(bytes.size())), 1000u - 926u);
}

}  // namespace
