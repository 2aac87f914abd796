/*
 * Unit tests for the command protocol's framing and helpers. Frames are built by hand as a 32-bit
 * little-endian length word covering the command word and payload, then the command word, then the
 * payload. The tests check the size table and the list-size arithmetic, then feed frames to
 * CmdFrameAssembler whole and byte by byte. They also check the pre-login size limit, per-address
 * login back-off with a wrapping tick count, and the reply layout, version text and digest
 * comparison.
 */
#include "net/cmd_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The length word is taken as given rather than derived from the payload, so frames whose header
// disagrees with their body can be built.
std::vector<uint8_t> Frame(uint32_t length, uint32_t command, std::vector<uint8_t> payload) {
  std::vector<uint8_t> f(8 + payload.size());
  for (int i = 0; i < 4; ++i) {
    f[i] = uint8_t(length >> (8 * i));
    f[4 + i] = uint8_t(command >> (8 * i));
  }
  for (size_t i = 0; i < payload.size(); ++i) f[8 + i] = payload[i];
  return f;
}

// Builds a list frame whose payload is a 32-bit count followed by element-sized slots. A zero
// count still carries one element's worth of space. With count 99 and element 262 the payload is 4
// + 25938 = 25942 bytes and the length word is 25946, the value GetListPacketSize gives below.
std::vector<uint8_t> ListFrame(uint32_t command, uint32_t count, uint32_t element,
                               int32_t lengthAdjust = 0) {
  // The payload is counted in bytes; the added 4 in the length word is the command word, and
  // lengthAdjust skews the header away from the body.
  const uint32_t payload = 4 + (count ? count : 1) * element;
  std::vector<uint8_t> body(payload, 0);
  for (int i = 0; i < 4; ++i) body[i] = uint8_t(count >> (8 * i));
  return Frame(payload + 4 + lengthAdjust, command, body);
}

TEST(CmdProtocol, PacketSizesByCommand) {
  struct Case {
    uint32_t command, length, total;
  } cases[] = {
      {kCmdHello, 8, 12},       {kCmdReply, 10, 14},         {kCmdLogin, 24, 28},
      {kCmdUnhandled4, 55, 59}, {kCmdServerConfig, 68, 72},  {kCmdKeepAlive, 4, 8},
      {0x2FF, 4, 8},            {kCmdStreamsConfig, 270, 274}, {kCmdRtpFormats, 49, 53},
      {kCmdList4, 12, 16},      {6, 0, 0},                   {0x100, 0, 0},
  };
  // Each row's total is its length word plus the 4-byte length field. The rows with 0 and 0 are
  // commands the table does not know.
  for (const Case& c : cases) {
    const PacketSize s = GetPacketSize(c.command);
    EXPECT_EQ(s.lengthWord, c.length) << c.command;
    EXPECT_EQ(s.total, c.total) << c.command;
  }
  EXPECT_EQ(GetListPacketSize(262, 99).lengthWord, 25946u);
  // A zero count is still sized as one element: 4 + 4 + 262 = 270, the same as ListFrame builds.
  EXPECT_EQ(GetListPacketSize(262, 0).lengthWord, 270u);
  // 32-bit arithmetic would wrap this count round to a 26-byte packet.
  EXPECT_GT(GetListPacketSize(262, 16393005).total, uint64_t(kCmdMaxPacketSize));
}

struct FrameCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool valid;
};

// Every frame fed whole and one byte at a time gives the same verdict; valid ones come out
// byte for byte.
TEST(CmdProtocol, AssemblerVerdicts) {
  // The hello payload is four bytes, matching its length word of 8 (command word plus payload).
  std::vector<uint8_t> hello = Frame(8, kCmdHello, {0, 1, 2, 5});
  // The largest list of 4002 elements totals 1048536 bytes and one more element gives 1048798, so
  // the maximum packet size lies between them. The wrapping count's bytes hold 16393005, the count
  // whose size wraps in 32 bits, and its length word of 22 is exactly what the wrapped arithmetic
  // would yield.
  std::vector<FrameCase> cases = {
      {"hello", hello, true},
      {"keep-alive", Frame(4, kCmdKeepAlive, {}), true},
      {"unknown no-payload command", Frame(4, 0x2AB, {}), true},
      {"login", Frame(24, kCmdLogin, std::vector<uint8_t>(20, 7)), true},
      {"streams table of 99", ListFrame(kCmdStreamsConfig, 99, 262), true},
      {"streams table of 0", ListFrame(kCmdStreamsConfig, 0, 262), true},
      {"largest list", ListFrame(kCmdStreamsConfig, 4002, 262), true},
      {"list one element too many", ListFrame(kCmdStreamsConfig, 4003, 262), false},
      {"login with length 8", Frame(8, kCmdLogin, std::vector<uint8_t>(4, 0)), false},
      {"length 0", Frame(0, 0x2AB, {}), false},
      {"unknown command", Frame(4, 6, {}), false},
      {"list with a wrong length", ListFrame(kCmdStreamsConfig, 5, 262, 1), false},
      {"list shorter than its fixed part", Frame(8, kCmdStreamsConfig, {1, 0, 0, 0}), false},
      {"wrapping count", Frame(22, kCmdStreamsConfig, {0x2D, 0x23, 0xFA, 0x00, 1, 2, 3, 4}),
       false},
  };
  for (const FrameCase& c : cases) {
    for (bool bytewise : {false, true}) {
      CmdFrameAssembler a;
      CmdFrameAssembler::Result r = CmdFrameAssembler::Result::NeedMore;
      size_t offset = 0;
      while (offset < c.bytes.size() && r == CmdFrameAssembler::Result::NeedMore) {
        // Whole-frame feeding passes only what the assembler says it still wants, so it never sees
        // bytes past the frame. The loop stops at the first verdict other than NeedMore.
        const size_t n = bytewise ? 1 : std::min(a.Wanted(), c.bytes.size() - offset);
        size_t used = 0;
        r = a.Feed(c.bytes.data() + offset, n, &used);
        offset += used;
      }
      if (c.valid) {
        ASSERT_EQ(r, CmdFrameAssembler::Result::Packet) << c.name << (bytewise ? " bytewise" : "");
        EXPECT_EQ(a.Packet(), c.bytes) << c.name;
        // A valid frame must be consumed exactly: the assembler reports in used only the bytes it
        // took.
        EXPECT_EQ(offset, c.bytes.size()) << c.name;
      } else {
        EXPECT_EQ(r, CmdFrameAssembler::Result::Invalid) << c.name << (bytewise ? " bytewise" : "");
      }
    }
  }
}

// Command 6 with length 0 is invalid on both counts, yet the first seven single bytes must still
// only ask for more.
TEST(CmdProtocol, HeaderIsExaminedOnlyWhenAllEightBytesAreIn) {
  const std::vector<uint8_t> bad = Frame(0, 6, {});
  CmdFrameAssembler a;
  size_t used = 0;
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(a.Feed(bad.data() + i, 1, &used), CmdFrameAssembler::Result::NeedMore) << i;
  EXPECT_EQ(a.Feed(bad.data() + 7, 1, &used), CmdFrameAssembler::Result::Invalid);
}

TEST(CmdProtocol, BackToBackPacketsAndLazyBuffer) {
  std::vector<uint8_t> stream = Frame(4, kCmdKeepAlive, {});
  const std::vector<uint8_t> login = Frame(24, kCmdLogin, std::vector<uint8_t>(20, 9));
  stream.insert(stream.end(), login.begin(), login.end());
  CmdFrameAssembler a;
  // Nothing large is held before a large packet arrives.
  EXPECT_LT(a.Capacity(), 64u);
  size_t used = 0, offset = 0;
  // Given both frames at once, the assembler stops after the 8-byte keep-alive and leaves the
  // login's bytes unused for the next call.
  ASSERT_EQ(a.Feed(stream.data(), stream.size(), &used), CmdFrameAssembler::Result::Packet);
  EXPECT_EQ(a.Packet().size(), 8u);
  offset += used;
  ASSERT_EQ(a.Feed(stream.data() + offset, stream.size() - offset, &used),
            CmdFrameAssembler::Result::Packet);
  EXPECT_EQ(a.Packet(), login);
  EXPECT_LT(a.Capacity(), 64u);
}

// Before the login only frames up to the size of a login are taken: a larger one is refused as
// soon as its header (and a list's count) is in, holding no more than that; the limit raised
// after the login takes the largest list again.
TEST(CmdProtocol, PreLoginLimitRefusesLargerFramesAtTheirHeader) {
  // With the pre-login limit, a one-element list of 4-byte elements totals 16 bytes and passes.
  // Six elements total 36 bytes and are refused, as is command 4 at 59 bytes, so the limit lies
  // between the login's 28 and 36.
  const std::vector<FrameCase> cases = {
      {"hello", Frame(8, kCmdHello, {0, 1, 2, 5}), true},
      {"login", Frame(24, kCmdLogin, std::vector<uint8_t>(20, 7)), true},
      {"keep-alive", Frame(4, kCmdKeepAlive, {}), true},
      {"command 4", Frame(55, kCmdUnhandled4, std::vector<uint8_t>(51, 0)), false},
      {"server configuration", Frame(68, kCmdServerConfig, std::vector<uint8_t>(64, 0)), false},
      {"streams table of 1", ListFrame(kCmdStreamsConfig, 1, 262), false},
      {"largest list", ListFrame(kCmdStreamsConfig, 4002, 262), false},
      {"list of one 4-byte element", ListFrame(kCmdList4, 1, 4), true},
      {"list of six 4-byte elements", ListFrame(kCmdList4, 6, 4), false},
  };
  for (const FrameCase& c : cases) {
    CmdFrameAssembler a;
    a.SetLimit(kCmdPreLoginMaxPacket);
    size_t used = 0;
    const CmdFrameAssembler::Result r = a.Feed(c.bytes.data(), c.bytes.size(), &used);
    if (c.valid) {
      ASSERT_EQ(r, CmdFrameAssembler::Result::Packet) << c.name;
      EXPECT_EQ(a.Packet(), c.bytes) << c.name;
    } else {
      EXPECT_EQ(r, CmdFrameAssembler::Result::Invalid) << c.name;
      // A refused frame is rejected without reading past the limit, even when the whole frame was
      // offered.
      EXPECT_LE(used, size_t(kCmdPreLoginMaxPacket)) << c.name;
    }
    EXPECT_LT(a.Capacity(), 64u) << c.name;
  }
  CmdFrameAssembler a;
  a.SetLimit(kCmdPreLoginMaxPacket);
  const std::vector<uint8_t> login = Frame(24, kCmdLogin, std::vector<uint8_t>(20, 7));
  size_t used = 0;
  ASSERT_EQ(a.Feed(login.data(), login.size(), &used), CmdFrameAssembler::Result::Packet);
  // The limit can be raised on the same assembler between packets, and the next frame is judged by
  // the new one.
  a.SetLimit(kCmdMaxPacketSize);
  const std::vector<uint8_t> largest = ListFrame(kCmdStreamsConfig, 4002, 262);
  ASSERT_EQ(a.Feed(largest.data(), largest.size(), &used), CmdFrameAssembler::Result::Packet);
  EXPECT_EQ(a.Packet(), largest);
}

// Each failure from an address delays its next login a little longer, up to the longest delay;
// other addresses are not delayed; a success or a long quiet time forgets the address. The tick
// count wraps round during the test.
TEST(AddressBackoff, DelaysGrowPerAddressUntilForgotten) {
  AddressBackoff t;
  t.SetDelays(100, 400);
  const uint32_t guesser = 0x0100007F, other = 0x0300007F;
  uint32_t now = 0xFFFFFF00u;
  EXPECT_EQ(t.WaitFor(guesser, now), 0u);
  for (uint32_t expected : {100u, 200u, 400u, 400u, 400u}) {
    t.Failed(guesser, now);
    EXPECT_EQ(t.WaitFor(guesser, now), expected);
    // After a quarter of the delay has passed, the rest remains: for 100 ms, 25 ms later 75 ms are
    // left.
    EXPECT_EQ(t.WaitFor(guesser, now + expected / 4), expected - expected / 4);
    EXPECT_EQ(t.WaitFor(guesser, now + expected), 0u);
    EXPECT_EQ(t.WaitFor(other, now), 0u);
    // Advancing by exactly the delay means each next failure comes just as the previous wait ends,
    // so the doubling is not reset.
    now += expected;
  }
  t.Succeeded(guesser);
  EXPECT_EQ(t.WaitFor(guesser, now), 0u);
  t.Failed(guesser, now);
  EXPECT_EQ(t.WaitFor(guesser, now), 100u);

  t.Failed(other, now);
  t.Failed(other, now);
  EXPECT_EQ(t.WaitFor(other, now), 200u);
  now += AddressBackoff::kForgetAfterMs + 1;
  t.Failed(guesser, now);  // the quiet address is forgotten meanwhile
  // The guesser's own last failure is also older than the forget time, so it starts again at the
  // first delay, while the other address has been dropped.
  EXPECT_EQ(t.AddressCount(), 1u);
  EXPECT_EQ(t.WaitFor(guesser, now), 100u);

  // Many guessing addresses: the table stays bounded.
  for (uint32_t address = 1; address <= AddressBackoff::kMaxAddresses + 10; ++address)
    t.Failed(address << 8, now + address);
  EXPECT_EQ(t.AddressCount(), AddressBackoff::kMaxAddresses);
  // The newest address is still tracked at the first delay once the table is full, so older
  // entries make room for it.
  EXPECT_EQ(t.WaitFor((AddressBackoff::kMaxAddresses + 10) << 8, now + AddressBackoff::kMaxAddresses + 10),
            100u);
}

TEST(CmdProtocol, RepliesVersionsAndDigests) {
  uint8_t reply[kCmdReplySize];
  BuildReply(reply, kCmdLogin, kReplyLoginMismatch);
  // Fourteen bytes: the length word 10, matching kCmdReply's row in the size table, then two
  // 32-bit words and a 16-bit field, all little-endian.
  const uint8_t want[] = {10, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0};
  EXPECT_EQ(std::memcmp(reply, want, sizeof(want)), 0);
  // The minor number is written with at least two digits: 5 becomes "05", and 123 stays as is.
  EXPECT_EQ(FormatClientVersion(1, 5), "1.05");
  EXPECT_EQ(FormatClientVersion(2, 123), "2.123");
  uint8_t a[20] = {}, b[20] = {};
  EXPECT_TRUE(DigestsEqual(a, b, 20));
  b[19] = 1;
  EXPECT_FALSE(DigestsEqual(a, b, 20));
  b[19] = 0;
  // Differences in the last and in the first byte are both caught, so the whole length is
  // compared.
  b[0] = 0x80;
  EXPECT_FALSE(DigestsEqual(a, b, 20));
}

}  // namespace
