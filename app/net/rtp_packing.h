// RTP packing shared by the stream senders: sample conversion, the rational resampling ratio,
// the destination check, the 12-byte header, the packetizers and the senders' sample buffers.
// No platform calls, so it also builds natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t kRtpHeaderSize = 12;
constexpr uint32_t kRtpPayloadSize = 480;
constexpr uint32_t kRtpPacketSize = kRtpHeaderSize + kRtpPayloadSize;  // 492
constexpr uint8_t kRtpVersionByte = 0x80;  // version 2, no padding, extension or CSRC
constexpr uint8_t kPayloadPcmu = 0;
constexpr uint8_t kPayloadPcma = 8;
constexpr uint8_t kPayloadL16Stereo44k = 10;
constexpr uint8_t kPayloadL16Mono44k = 11;
constexpr uint8_t kPayloadL16DeviceRate = 96;
constexpr uint32_t kG711Rate = 8000;
constexpr uint32_t kL16Rate44k = 44100;
constexpr uint32_t kSampleBufferCount = 10;

// Float sample (full scale 1.0) to 16 bits: x * 32767 truncated toward zero, saturated at
// +-32767; NaN gives 0 (an overdriven channel must clip, not wrap to the other sign).
inline int16_t FloatToPcm16(float x) {
  if (!(x == x)) return 0;
  const float scaled = x * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32767.0f) return -32767;
  return static_cast<int16_t>(scaled);
}
void FloatsToPcm16(int16_t* out, const float* in, uint32_t count);

// Smallest p for which a x p is a multiple of b, and q = a x p / b, so that a x p / q = b.
// False (p = q = 0) when a rate is 0.
bool ApproximateRatio(uint32_t* p, uint32_t* q, uint32_t a, uint32_t b);

// Bytes of one sample buffer of a sender at this output rate: 50 ms with some slack.
inline uint32_t SampleBufferBytes(uint32_t outputRate) {
  return (outputRate * 50 / 1000 + 63) * 2;
}

// A stream destination "a.b.c.d:port" in its one canonical spelling: four decimal octets
// without leading zeros, a decimal port 0..65535 without leading zeros. Anything else (host
// names, a missing port, 05001, 70000) is refused. The octets come out in address order.
struct StreamDestination {
  uint8_t octets[4];
  uint16_t port;
};
bool ParseStreamDestination(const char* text, StreamDestination* out);

void WriteRtpHeader(uint8_t* packet, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                    uint32_t ssrcWord);

// Fills 480-byte payloads from G.711 bytes or from 16-bit samples (written big-endian).
class RtpPacketizer {
 public:
  enum class Kind { G711, L16 };
  explicit RtpPacketizer(Kind kind) : kind_(kind) {}
  // Copies what fits from data (count bytes for G.711, samples for L16) into payload; consumed
  // is in the same unit. True when the payload became full.
  bool Packetize(uint8_t* payload, const void* data, uint32_t count, uint32_t* consumed);
  uint32_t TimestampStep() const { return kind_ == Kind::G711 ? 480 : 240; }
  uint32_t Fill() const { return fill_; }

 private:
  Kind kind_;
  uint32_t fill_ = 0;  // bytes (G.711) or samples (L16) already in the payload
};

// The ten sample buffers of a sender and its free and filled queues. Not locked: the sender
// guards it with its own lock.
class SampleBufferPool {
 public:
  struct Buffer {
    uint32_t capacity = 0;  // bytes
    uint32_t used = 0;      // bytes for G.711, samples for 16-bit
    std::vector<uint8_t> bytes;
  };
  bool Allocate(uint32_t bytesEach, uint32_t count = kSampleBufferCount);
  void Free();
  Buffer* TakeFree();            // null when none is free
  void PushFilled(Buffer* b);    // at the back
  Buffer* TakeFilled();          // from the front, null when empty
  void Release(Buffer* b);       // back to the free queue
  bool HasFilled() const { return !filled_.empty(); }
  size_t FreeCount() const { return free_.size(); }
  // Distributes G.711 bytes over free buffers; returns the bytes that found no room.
  uint32_t PushBytes(const uint8_t* data, uint32_t bytes);
  // Stores samples as 16-bit words over free buffers; returns the samples that found no room.
  uint32_t PushSamples(const float* samples, uint32_t count);

 private:
  std::vector<Buffer> all_;
  std::vector<Buffer*> free_;
  std::vector<Buffer*> filled_;  // front at index 0
};
