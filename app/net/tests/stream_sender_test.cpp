// Stream senders on the loopback interface: what reaches the wire, and the set-ups that must
// leave a sender not running.
#include "net/stream_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "net_test_support.h"

namespace {

uint16_t Sequence(const std::vector<uint8_t>& p) { return uint16_t(p[2] << 8 | p[3]); }
uint32_t Timestamp(const std::vector<uint8_t>& p) {
  return uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
}
uint32_t Ssrc(const std::vector<uint8_t>& p) {
  return uint32_t(p[8]) | uint32_t(p[9]) << 8 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 24;
}

// Header rules every stream keeps: size, version byte, payload type, sequence +1, timestamp
// step, one SSRC.
void ExpectRtpRules(const std::vector<std::vector<uint8_t>>& packets, uint8_t payloadType,
                    uint32_t step) {
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::vector<uint8_t>& p = packets[i];
    ASSERT_EQ(p.size(), kRtpPacketSize);
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], payloadType);
    if (i == 0) continue;
    EXPECT_EQ(Sequence(p), uint16_t(Sequence(packets[i - 1]) + 1));
    EXPECT_EQ(Timestamp(p) - Timestamp(packets[i - 1]), step);
    EXPECT_EQ(Ssrc(p), Ssrc(packets[0]));
  }
}

TEST(StreamSender, RefusedSetUpsLeaveTheSenderNotRunning) {
  LogCapture log;
  const std::string longName(260, '1');  // a full field without a terminator
  struct Case {
    std::string destination;
    uint32_t deviceRate;
    bool rejected;  // the destination was refused
  } cases[] = {
      {"127.0.0.1:05001", 48000, true}, {"127.0.0.1", 48000, true},
      {"", 48000, true},                {"localhost:5001", 48000, true},
      {longName, 48000, true},          {"127.0.0.1:5001", 0, false},
  };
  for (const Case& c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      std::unique_ptr<AbstractServerStreamSocket> s;
      if (kind == 0)
        s.reset(new PcmUCompressServerStreamSocket(c.destination.c_str(), c.deviceRate,
                                                   TestDspCreate));
      else if (kind == 1)
        s.reset(new PcmACompressServerStreamSocket(c.destination.c_str(), c.deviceRate,
                                                   TestDspCreate));
      else
        s.reset(new UncompressServerStreamSocket(c.destination.c_str(), c.deviceRate,
                                                 TestDspCreate, true));
      EXPECT_FALSE(s->IsRunning()) << c.destination.substr(0, 20) << " kind " << kind;
      EXPECT_EQ(s->DestinationRejected(), c.rejected) << c.destination.substr(0, 20);
      float block[64] = {};
      s->PushSamples(block, 64);  // ignored, never queued
    }
  }
  EXPECT_TRUE(log.Contains("Stream socket's address is incorrect: '127.0.0.1:05001'"));
}

TEST(StreamSender, DeviceRateL16PassesSamplesUnresampledAndSaturated) {
  LoopbackReceiver rx;
  UncompressServerStreamSocket sender(rx.Destination().c_str(), 192000, TestDspCreate, false);
  ASSERT_TRUE(sender.IsRunning());
  EXPECT_EQ(sender.OutputRate(), 192000u);
  EXPECT_EQ(sender.PayloadType(), kPayloadL16DeviceRate);
  std::vector<float> in(480);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) / 480.0f - 0.5f;
  in[0] = 1.5f;
  in[1] = -1.5f;
  in[2] = std::nanf("");
  sender.PushSamples(in.data(), uint32_t(in.size()));
  const auto packets = rx.Receive(2, 10000);
  ASSERT_EQ(packets.size(), 2u);
  ExpectRtpRules(packets, kPayloadL16DeviceRate, 240);
  for (size_t i = 0; i < in.size(); ++i) {
    const std::vector<uint8_t>& p = packets[i / 240];
    const size_t at = kRtpHeaderSize + 2 * (i % 240);
    ASSERT_EQ(int16_t(p[at] << 8 | p[at + 1]), FloatToPcm16(in[i])) << i;
  }
  EXPECT_EQ(int16_t(packets[0][12] << 8 | packets[0][13]), 32767);
}

// 48 kHz to G.711: 50-ms blocks of 2,400 samples give 400 bytes, so twelve blocks make ten
// packets with the timestamp growing by 480. Each block fills a buffer of its own: a block is
// handed over once a buffer is free, as the receiver's pace would have it (twelve at once would
// outrun ten buffers whenever the sender's thread is kept waiting).
TEST(StreamSender, G711FromDeviceRateMakesOnePacketPer480Bytes) {
  for (bool alaw : {false, true}) {
    LoopbackReceiver rx;
    std::unique_ptr<AbstractServerStreamSocket> sender;
    if (alaw)
      sender.reset(new PcmACompressServerStreamSocket(rx.Destination().c_str(), 48000,
                                                      TestDspCreate));
    else
      sender.reset(new PcmUCompressServerStreamSocket(rx.Destination().c_str(), 48000,
                                                      TestDspCreate));
    ASSERT_TRUE(sender->IsRunning());
    ToneSource tone(1000, 48000, 0.5f);
    std::vector<float> block(2400);
    for (int i = 0; i < 12; ++i) {
      const DWORD start = GetTickCount();
      while (sender->FreeBuffers() == 0 && GetTickCount() - start < 10000) Sleep(1);
      tone.Fill(block.data(), 2400);
      sender->PushSamples(block.data(), 2400);
    }
    const auto packets = rx.Receive(10, 10000);
    EXPECT_EQ(packets.size(), 10u);
    EXPECT_TRUE(rx.Receive(1, 100).empty());  // nothing beyond the ten
    ExpectRtpRules(packets, alaw ? kPayloadPcma : kPayloadPcmu, 480);
    EXPECT_EQ(sender->SamplesDropped(), 0u);
  }
}

TEST(StreamSender, SendersStartedTogetherHaveDifferentSsrcsAndSequences) {
  LoopbackReceiver rx1, rx2;
  UncompressServerStreamSocket a(rx1.Destination().c_str(), 8000, TestDspCreate, false);
  UncompressServerStreamSocket b(rx2.Destination().c_str(), 8000, TestDspCreate, false);
  std::vector<float> in(240, 0.25f);
  a.PushSamples(in.data(), 240);
  b.PushSamples(in.data(), 240);
  const auto pa = rx1.Receive(1, 10000), pb = rx2.Receive(1, 10000);
  ASSERT_EQ(pa.size(), 1u);
  ASSERT_EQ(pb.size(), 1u);
  EXPECT_NE(Ssrc(pa[0]), Ssrc(pb[0]));
  EXPECT_NE(Sequence(pa[0]), Sequence(pb[0]));  // 1 in 65,536 to collide by chance
}

}  // namespace
