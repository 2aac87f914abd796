/*
 * Sizes and frames command-protocol packets and rate-limits failing addresses. GetPacketSize gives
 * each command's length word and total size: a fixed pair, a one-element list, or a bare header.
 * CmdFrameAssembler uses these sizes to collect a stream into whole packets, checking each length
 * word and a size limit. AddressBackoff counts failures per address and doubles the wait up to a
 * ceiling, dropping addresses that stay quiet long enough.
 */
#include "net/cmd_protocol.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/rtp_formats.h"
#include "core/streams_config.h"

namespace {

// Little-endian: bytes 01 00 00 00 read as 1.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t ListElementSize(uint32_t command) {
  switch (command) {
    case kCmdList4: return 4;
    case kCmdStreamsConfig: return sizeof(StreamConfigRow);
    case kCmdRtpFormats: return sizeof(RtpAudioFormat);
    default: return 0;
  }
}

PacketSize GetPacketSize(uint32_t command) {
  switch (command) {
    case kCmdHello: return {8, 12};
    case kCmdReply: return {10, 14};
    case kCmdLogin: return {24, 28};
    case kCmdUnhandled4: return {55, 59};
    case kCmdServerConfig: return {68, 72};
    default: break;
  }
  // A list command is sized as a one-element list here, which is the smallest packet it can have.
  if (const uint32_t element = ListElementSize(command)) {
    const ListPacketSize s = GetListPacketSize(element, 1);
    return {uint32_t(s.lengthWord), uint32_t(s.total)};
  }
  if (command & kCmdNoPayloadBit) return {4, 8};
  return {0, 0};
}

ListPacketSize GetListPacketSize(uint32_t elementSize, uint32_t count) {
  // A count of 0 is sized as 1. For 4-byte elements and a count of 3: payload 4 + 12 = 16, length
  // word 20, total 24.
  const uint64_t payload = 4 + uint64_t(std::max<uint32_t>(count, 1)) * elementSize;
  return {payload + 4, payload + 8};
}

void BuildReply(uint8_t out[kCmdReplySize], uint32_t answered, uint16_t code) {
  // The length word 10 matches GetPacketSize(kCmdReply), which is {10, 14}.
  const uint32_t words[3] = {10, kCmdReply, answered};
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 4; ++i) out[4 * w + i] = uint8_t(words[w] >> (8 * i));
  out[12] = uint8_t(code);
  out[13] = uint8_t(code >> 8);
}

std::string FormatClientVersion(uint8_t major, uint8_t minor) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%02d", major, minor);
  return text;
}

bool DigestsEqual(const uint8_t* a, const uint8_t* b, uint32_t size) {
  volatile uint8_t diff = 0;
  // Every byte is folded in, whatever the position of the first difference.
  for (uint32_t i = 0; i < size; ++i) diff = diff | uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

void CmdFrameAssembler::Reset() {
  received_ = 0;
  expected_ = kCmdHeaderSize;
  sized_ = false;
  delivered_ = false;
}

CmdFrameAssembler::Result CmdFrameAssembler::Feed(const uint8_t* data, size_t size,
                                                  size_t* used) {
  *used = 0;
  // The delivered packet stays in buffer_ until this call, which then starts a fresh packet.
  if (delivered_) Reset();
  for (;;) {
    // Takes only what the caller has left and what the current stage still lacks, so bytes of the
    // next packet stay unused for the next call.
    const size_t n = std::min(size - *used, expected_ - received_);
    if (n > 0) {
      // The buffer grows only to what the current packet has proved it needs.
      if (buffer_.size() < received_ + n) buffer_.resize(std::max(received_ + n, expected_));
      std::memcpy(buffer_.data() + received_, data + *used, n);
      received_ += n;
      *used += n;
    }
    if (received_ < expected_) return Result::NeedMore;
    if (sized_) {
      buffer_.resize(expected_);
      delivered_ = true;
      return Result::Packet;
    }
    // The header (or a list's fixed part) is in: size the packet.
    const uint32_t length = ReadU32(buffer_.data());
    const uint32_t command = ReadU32(buffer_.data() + 4);
    const PacketSize fixed = GetPacketSize(command);
    uint64_t wantLength = fixed.lengthWord, total = fixed.total;
    const uint32_t element = ListElementSize(command);
    if (fixed.total > limit_) {
      // Not even the smallest packet of this command may come now.
      Reset();
      return Result::Invalid;
    }
    if (element != 0) {
      // For a list, only the header has arrived on the first pass. The loop reads up to
      // fixed.total, which holds the count at offset 8, before the real size is known.
      if (received_ < fixed.total) {  // complete the fixed part first: header, count, element
        if (length < fixed.lengthWord) {
          // A list shorter than its fixed part can never be right.
          Reset();
          return Result::Invalid;
        }
        expected_ = fixed.total;
        continue;
      }
      const ListPacketSize s = GetListPacketSize(element, ReadU32(buffer_.data() + 8));
      wantLength = s.lengthWord;
      total = s.total;
    }
    // An unknown command gets sizes {0, 0}. It can pass the length check only with length 0, and
    // length 0 is rejected, so unknown commands are always invalid.
    if (length != wantLength || length == 0 || total > limit_) {
      Reset();
      return Result::Invalid;
    }
    // A header-only packet already has total bytes, so the next pass returns Packet without
    // reading more.
    expected_ = size_t(total);
    sized_ = true;
  }
}

void AddressBackoff::SetDelays(uint32_t firstMs, uint32_t longestMs) {
  firstMs_ = firstMs;
  longestMs_ = std::max(firstMs, longestMs);
}

uint32_t AddressBackoff::DelayAfter(uint32_t failures) const {
  uint64_t delay = firstMs_;
  // With firstMs 100 and longestMs 1000, four failures give 800 and five give 1000. Zero or one
  // failure gives 100.
  for (uint32_t i = 1; i < failures && delay < longestMs_; ++i) delay *= 2;
  return uint32_t(std::min<uint64_t>(delay, longestMs_));
}

uint32_t AddressBackoff::WaitFor(uint32_t address, uint32_t now) const {
  const auto it = entries_.find(address);
  if (it == entries_.end()) return 0;
  const uint32_t delay = DelayAfter(it->second.failures);
  // Unsigned subtraction keeps this right when the millisecond clock wraps.
  const uint32_t since = now - it->second.lastFailure;
  return since >= delay ? 0 : delay - since;
}

void AddressBackoff::Failed(uint32_t address, uint32_t now) {
  // Expired entries go first, so they do not count against kMaxAddresses.
  Forget(now);
  auto it = entries_.find(address);
  if (it == entries_.end()) try {
    if (entries_.size() >= kMaxAddresses) {
      // Full: the address quiet for the longest time goes.
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (now - e->second.lastFailure > now - oldest->second.lastFailure) oldest = e;
      entries_.erase(oldest);
    }
    it = entries_.emplace(address, Entry{0, now}).first;
  } catch (const std::bad_alloc&) {
    return;  // out of memory: this failure goes unrecorded
  }
  if (it->second.failures < 32) ++it->second.failures;
  it->second.lastFailure = now;
}

void AddressBackoff::Forget(uint32_t now) {
  for (auto it = entries_.begin(); it != entries_.end();)
    if (now - it->second.lastFailure > kForgetAfterMs)
      it = entries_.erase(it);
    else
      ++it;
}
