/*
 * Holds the sample and RTP packing helpers. FloatsToPcm16 converts float audio to 16-bit words,
 * ApproximateRatio reduces two rates to a resampling ratio, ParseStreamDestination checks
 * "a.b.c.d:port" text, WriteRtpHeader writes the 12-byte header and RtpPacketizer fills 480-byte
 * payloads across calls. SampleBufferPool cycles buffers from free to filled (first in, first out)
 * and back through Release. Its buffer pointers point into all_, so they stay valid only until the
 * next Free or Allocate, and Allocate must come before any push.
 */
#include "net/rtp_packing.h"

#include <algorithm>
#include <cstring>

void FloatsToPcm16(int16_t* out, const float* in, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) out[i] = FloatToPcm16(in[i]);
}

bool ApproximateRatio(uint32_t* p, uint32_t* q, uint32_t a, uint32_t b) {
  *p = *q = 0;
  if (a == 0 || b == 0) return false;
  // The smallest p is b / gcd(a, b); q = a / gcd(a, b).
  uint32_t x = a, y = b;
  // Euclid's algorithm leaves the gcd in x. For a = 44100 and b = 8000 the gcd is 100, which gives
  // p = 80 and q = 441, and 44100 x 80 / 441 = 8000.
  while (y != 0) {
    const uint32_t t = x % y;
    x = y;
    y = t;
  }
  *p = b / x;
  *q = a / x;
  return true;
}

namespace {

// Decimal 0..limit without sign or leading zeros; advances text past the digits.
bool ParseCanonicalDecimal(const char*& text, uint32_t limit, uint32_t* value) {
  const char* s = text;
  if (*s < '0' || *s > '9') return false;
  // A lone "0" is accepted; a "0" followed by another digit is refused.
  if (*s == '0' && s[1] >= '0' && s[1] <= '9') return false;
  uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + uint32_t(*s - '0');
    // Checking after every digit keeps v small enough that v * 10 + 9 cannot overflow for these
    // limits.
    if (v > limit) return false;
  }
  *value = v;
  text = s;
  return true;
}

}  // namespace

bool ParseStreamDestination(const char* text, StreamDestination* out) {
  if (!text) return false;
  const char* s = text;
  for (int i = 0; i < 4; ++i) {
    uint32_t octet;
    if (!ParseCanonicalDecimal(s, 255, &octet)) return false;
    out->octets[i] = static_cast<uint8_t>(octet);
    // Each octet must be followed by '.', and the fourth by ':'.
    if (*s++ != (i < 3 ? '.' : ':')) return false;
  }
  uint32_t port;
  // The port must end the string, so trailing text is refused.
  if (!ParseCanonicalDecimal(s, 65535, &port) || *s != '\0') return false;
  out->port = static_cast<uint16_t>(port);
  return true;
}

void WriteRtpHeader(uint8_t* packet, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                    uint32_t ssrcWord) {
  packet[0] = kRtpVersionByte;
  // The mask clears the marker bit.
  packet[1] = payloadType & 0x7F;
  packet[2] = uint8_t(sequence >> 8);
  packet[3] = uint8_t(sequence);
  for (int i = 0; i < 4; ++i) packet[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
  std::memcpy(packet + 8, &ssrcWord, 4);  // stored as the sender holds it
}

bool RtpPacketizer::Packetize(uint8_t* payload, const void* data, uint32_t count,
                              uint32_t* consumed) {
  if (kind_ == Kind::G711) {
    const uint32_t n = std::min(kRtpPayloadSize - fill_, count);
    std::memcpy(payload + fill_, data, n);
    fill_ += n;
    *consumed = n;
  } else {
    // L16 counts samples, so 240 two-byte samples fill the 480 bytes. For example, with fill_ =
    // 200 and count = 100, n = 40 and the call returns true with consumed = 40; the remaining 60
    // samples go into the next payload.
    const uint32_t room = kRtpPayloadSize / 2 - fill_;
    const uint32_t n = std::min(room, count);
    const int16_t* in = static_cast<const int16_t*>(data);
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t v = static_cast<uint16_t>(in[i]);
      payload[2 * (fill_ + i)] = uint8_t(v >> 8);
      payload[2 * (fill_ + i) + 1] = uint8_t(v);
    }
    fill_ += n;
    *consumed = n;
  }
  const uint32_t full = kind_ == Kind::G711 ? kRtpPayloadSize : kRtpPayloadSize / 2;
  if (fill_ < full) return false;
  // Resetting fill_ makes the next call start a fresh payload.
  fill_ = 0;
  return true;
}

bool SampleBufferPool::Allocate(uint32_t bytesEach, uint32_t count) {
  Free();
  // all_ is sized before any pointer into it is taken, so the pointers in free_ stay valid.
  all_.resize(count);
  free_.reserve(count);
  filled_.reserve(count);
  for (Buffer& b : all_) {
    b.bytes.assign(bytesEach, 0);
    b.capacity = bytesEach;
    free_.push_back(&b);
  }
  return true;
}

void SampleBufferPool::Free() {
  free_.clear();
  filled_.clear();
  all_.clear();
}

SampleBufferPool::Buffer* SampleBufferPool::TakeFree() {
  if (free_.empty()) return nullptr;
  Buffer* b = free_.back();
  free_.pop_back();
  b->used = 0;
  return b;
}

void SampleBufferPool::PushFilled(Buffer* b) { filled_.push_back(b); }

SampleBufferPool::Buffer* SampleBufferPool::TakeFilled() {
  if (filled_.empty()) return nullptr;
  Buffer* b = filled_.front();
  filled_.erase(filled_.begin());
  return b;
}

void SampleBufferPool::Release(Buffer* b) { free_.push_back(b); }

uint32_t SampleBufferPool::PushBytes(const uint8_t* data, uint32_t bytes) {
  while (bytes > 0) {
    Buffer* b = TakeFree();
    if (!b) break;
    // With SampleBufferBytes(8000) = 926, pushing 2000 bytes into three free buffers fills them
    // with 926, 926 and 148 bytes.
    const uint32_t n = std::min(b->capacity, bytes);
    std::memcpy(b->bytes.data(), data, n);
    b->used = n;
    PushFilled(b);
    data += n;
    bytes -= n;
  }
  return bytes;
}

uint32_t SampleBufferPool::PushSamples(const float* samples, uint32_t count) {
  while (count > 0) {
    Buffer* b = TakeFree();
    if (!b) break;
    // used counts samples here, two bytes each.
    const uint32_t n = std::min(b->capacity / 2, count);
    FloatsToPcm16(reinterpret_cast<int16_t*>(b->bytes.data()), samples, n);
    b->used = n;
    PushFilled(b);
    samples += n;
    count -= n;
  }
  return count;
}
