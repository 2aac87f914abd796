// The command protocol of the TCP command server: packet sizes by command, the receive-side
// frame assembler, replies, the version checks and the digest comparison. No platform calls.
//
// A packet is {u32 length, u32 command, payload}, little-endian; length counts the bytes after
// the length word (4 + payload). Commands with bit 0x200 carry no payload; bit 0x100 marks the
// list commands, whose payload is a list record {u32 count, max(count, 1) elements}.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum CmdCommand : uint32_t {
  kCmdHello = 1,
  kCmdReply = 2,
  kCmdLogin = 3,
  kCmdUnhandled4 = 4,
  kCmdServerConfig = 5,
  kCmdList4 = 257,
  kCmdStreamsConfig = 258,
  kCmdRtpFormats = 259,
  kCmdKeepAlive = 513,
};
constexpr uint32_t kCmdListBit = 0x100;
constexpr uint32_t kCmdNoPayloadBit = 0x200;
constexpr uint32_t kCmdHeaderSize = 8;
constexpr uint32_t kCmdMaxPacketSize = 0x100000;  // a whole packet, header included
// Before its login a peer has no business sending more than a hello or a login.
constexpr uint32_t kCmdPreLoginMaxPacket = 28;

enum CmdReplyCode : uint16_t {
  kReplyAccepted = 0,
  kReplyIncompatible = 2,
  kReplyBusy = 3,
  kReplyLoginMismatch = 4,
};

constexpr uint8_t kCmdPacketVersion[2] = {0, 1};
constexpr uint32_t kCmdReplySize = 14;

struct PacketSize {
  uint32_t lengthWord;  // 0 for an unknown command
  uint32_t total;       // header included
};
// Sizes of a fixed-size command; list commands give the size of their fixed part (header,
// count and one element). Unknown commands without bit 0x200 give {0, 0}.
PacketSize GetPacketSize(uint32_t command);
// Element size of a list command, 0 for others.
uint32_t ListElementSize(uint32_t command);
// Sizes of a list packet from its count, in 64-bit arithmetic, so that a huge count cannot
// wrap round to a small size.
struct ListPacketSize {
  uint64_t lengthWord;
  uint64_t total;
};
ListPacketSize GetListPacketSize(uint32_t elementSize, uint32_t count);

// Reply {length 10, command 2, command answered, code}.
void BuildReply(uint8_t out[kCmdReplySize], uint32_t answered, uint16_t code);

// "major.minor" with at least two minor digits, from two version bytes.
std::string FormatClientVersion(uint8_t major, uint8_t minor);

// Compares two digests without an early exit, so the time taken tells nothing of where they
// differ.
bool DigestsEqual(const uint8_t* a, const uint8_t* b, uint32_t size);

// Cuts the received byte stream into packets. Feed it what arrives, in any pieces; it hands
// out every complete packet and stops at the first invalid header.
class CmdFrameAssembler {
 public:
  enum class Result { NeedMore, Packet, Invalid };
  // Takes bytes from data (at most size); *used says how many it took. Packet: the packet is
  // in Packet() until the next call. Invalid: the rest of the stream is not to be trusted.
  Result Feed(const uint8_t* data, size_t size, size_t* used);
  const std::vector<uint8_t>& Packet() const { return buffer_; }
  // The largest whole packet taken from now on; a larger one is refused at its header, before
  // any of it is held.
  void SetLimit(uint32_t bytes) { limit_ = bytes; }
  size_t Capacity() const { return buffer_.capacity(); }
  // Bytes still wanted for the current packet: never more than this is read from the socket.
  size_t Wanted() const { return delivered_ ? kCmdHeaderSize : expected_ - received_; }

 private:
  void Reset();
  std::vector<uint8_t> buffer_;
  size_t received_ = 0;
  size_t expected_ = kCmdHeaderSize;  // grows once the header (and a list's count) is in
  bool sized_ = false;                // expected_ is the final total
  bool delivered_ = false;
  uint32_t limit_ = kCmdMaxPacketSize;
};

// Holds failures against their address: every failure from an address delays the next attempt
// from it, first by the first delay, doubling with every further failure up to the longest. A
// success, or a long quiet time, forgets the address. Times are millisecond ticks that may wrap
// round. The server slows password guessing with one, and keeps a peer that said hello without
// logging in from taking the hello place again at once with another.
class AddressBackoff {
 public:
  // The login throttle's delays, unless set.
  static constexpr uint32_t kFirstDelayMs = 500;
  static constexpr uint32_t kLongestDelayMs = 4000;
  static constexpr uint32_t kForgetAfterMs = 15 * 60 * 1000;
  static constexpr size_t kMaxAddresses = 4096;

  void SetDelays(uint32_t firstMs, uint32_t longestMs);
  // Milliseconds a login from this address has still to wait at now.
  uint32_t WaitFor(uint32_t address, uint32_t now) const;
  void Failed(uint32_t address, uint32_t now);
  void Succeeded(uint32_t address) { entries_.erase(address); }
  size_t AddressCount() const { return entries_.size(); }

 private:
  struct Entry {
    uint32_t failures;
    uint32_t lastFailure;
  };
  uint32_t DelayAfter(uint32_t failures) const;
  void Forget(uint32_t now);

  uint32_t firstMs_ = kFirstDelayMs;
  uint32_t longestMs_ = kLongestDelayMs;
  std::map<uint32_t, Entry> entries_;
};
