// RTP stream senders: one per streams-configuration row. A sender resamples the receiver's
// float audio with an olkdsp FIR resampler, converts it to 16-bit samples (and to G.711 through
// the Audio Compression Manager), and its own thread cuts it into 480-byte payloads and sends
// 492-byte RTP packets over UDP. Pushing audio never waits for the network.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "olkdsp.h"
#include "net/rtp_packing.h"

// Socket part of every network object: state, socket and worker thread.
class AbstractSocket {
 public:
  enum State : int {
    kStateNew = 0,
    kStateWsaFailed = 1,
    kStateSocketFailed = 2,
    kStateFailed = 3,  // thread not started, or another part of the set-up failed
    kStateCreated = 4,
    kStateRunning = 5,
  };
  bool IsRunning() const { return state_ == kStateRunning; }
  int GetState() const { return state_; }
  SOCKET GetSocket() const { return socket_; }

 protected:
  AbstractSocket() = default;
  ~AbstractSocket();
  AbstractSocket(const AbstractSocket&) = delete;
  AbstractSocket& operator=(const AbstractSocket&) = delete;
  void Close();       // shutdown and closesocket
  void JoinThread();  // waits for the worker thread and closes its handle

  int state_ = kStateNew;
  SOCKET socket_ = INVALID_SOCKET;
  HANDLE thread_ = nullptr;
};

// Starts Winsock 2.2 and creates the socket; each object balances its own start-up.
class AbstractWsaInitSocket : public AbstractSocket {
 protected:
  AbstractWsaInitSocket(int type, int protocol);
  ~AbstractWsaInitSocket();

 private:
  bool wsaStarted_ = false;
};

class AbstractUdpWsaInitSocket : public AbstractWsaInitSocket {
 protected:
  AbstractUdpWsaInitSocket() : AbstractWsaInitSocket(SOCK_DGRAM, IPPROTO_UDP) {}
};

// The G.711 path writes a debugger line for every block while this is on (off by default).
void SetStreamBlockTrace(bool on);

// Tests: runs on a sender's thread right before each packet goes to its destination (a test
// makes one destination slow, or holds its send). Null for none.
using PacketSendHook = std::function<void(const sockaddr_in& to)>;
void SetPacketSendHook(PacketSendHook hook);

class AbstractServerStreamSocket : public AbstractUdpWsaInitSocket {
 public:
  virtual ~AbstractServerStreamSocket();
  // Resamples, converts and queues one block; called on the receiver's callback thread.
  virtual void PushSamples(const float* samples, uint32_t count) = 0;

  // Stops the sender and waits for its thread: at most the packet being sent is finished.
  void Stop();
  // Asks the sender's thread to end after the packet it is sending, without waiting for it.
  void RequestStop();
  // The sender's thread has ended (or never ran): deleting the sender waits for nothing.
  bool HasEnded() const;
  uint8_t PayloadType() const { return payloadType_; }
  uint32_t OutputRate() const { return outputRate_; }
  uint32_t DeviceRate() const { return deviceRate_; }
  uint32_t TimestampStep() const { return packetizer_.TimestampStep(); }
  // The stream's SSRC as a receiver reads it from bytes 8 to 11 of a packet (most significant
  // byte first); fixed once the sender runs.
  uint32_t WireSsrc() const;
  const char* Destination() const { return destination_; }
  // The destination text was refused; the sender is not running and is not to be fed.
  bool DestinationRejected() const { return destinationRejected_; }
  // Statistics for tests and the benchmark.
  uint64_t PacketsSent() const { return packetsSent_; }
  uint64_t SamplesDropped() const { return samplesDropped_; }
  // Sample buffers free for the next block (tests feed a sender no faster than it sends).
  uint32_t FreeBuffers();

 protected:
  AbstractServerStreamSocket(const char* destination, uint32_t deviceRate, uint32_t outputRate,
                             uint8_t payloadType, RtpPacketizer::Kind kind,
                             OlkDspCreateInstanceFn dspCreate);
  // Set-up that every sender shares after its own parts exist: buffers, then the thread.
  // Running (state 5) only when every part is in place.
  void Start(uint32_t bufferBytes);
  bool Ready() const { return state_ == kStateCreated && resampler_ && workCapacity_ > 0; }
  // Runs the resampler over count input samples in pieces that fit the work buffer; calls
  // sink(work, n) for each piece's output.
  template <class Sink>
  void Resample(const float* samples, uint32_t count, Sink sink);

  uint32_t outputRate_ = 0;
  uint32_t deviceRate_ = 0;
  std::vector<float> work_;
  uint32_t workCapacity_ = 0;
  uint32_t maxInputPerPass_ = 0;
  std::atomic<bool> stop_{false};  // read by the sender's thread between packets
  SampleBufferPool pool_;
  CRITICAL_SECTION lock_;
  char destination_[260] = {};
  IOlkDspFir* resampler_ = nullptr;
  HANDLE stopEvent_ = nullptr;
  HANDLE dataEvent_ = nullptr;
  uint64_t samplesDropped_ = 0;

 private:
  bool CheckDestination(const char* destination);
  bool CreateResampler(OlkDspCreateInstanceFn dspCreate);
  static unsigned __stdcall ThreadEntry(void* self);
  void SenderThread();
  void SendPayload();

  uint8_t payloadType_;
  RtpPacketizer packetizer_;
  bool destinationRejected_ = false;
  sockaddr_in target_{};
  uint8_t packet_[kRtpPacketSize] = {};
  uint32_t ssrcWord_ = 0;
  uint16_t sequence_ = 0;
  uint32_t timestamp_ = 0;
  uint64_t packetsSent_ = 0;
};

// G.711 at 8000 Hz; payload type and format tag from the two classes below.
class AbstractCompressServerStreamSocket : public AbstractServerStreamSocket {
 public:
  ~AbstractCompressServerStreamSocket() override;
  void PushSamples(const float* samples, uint32_t count) override;

 protected:
  AbstractCompressServerStreamSocket(const char* destination, uint32_t deviceRate,
                                     uint8_t payloadType, uint16_t formatTag,
                                     OlkDspCreateInstanceFn dspCreate);

 private:
  bool SetupAcm(uint16_t formatTag);
  void ConvertAndQueue(const float* samples, uint32_t n);

  DWORD startTick_ = 0;
  uint64_t totalIn_ = 0, totalOut_ = 0;
  HACMSTREAM acm_ = nullptr;
  std::vector<int16_t> acmSource_;
  std::vector<uint8_t> acmDestination_;
  ACMSTREAMHEADER acmHeader_{};
  bool acmPrepared_ = false;
};

class PcmACompressServerStreamSocket : public AbstractCompressServerStreamSocket {
 public:
  PcmACompressServerStreamSocket(const char* destination, uint32_t deviceRate,
                                 OlkDspCreateInstanceFn dspCreate)
      : AbstractCompressServerStreamSocket(destination, deviceRate, kPayloadPcma,
                                           WAVE_FORMAT_ALAW, dspCreate) {}
};

class PcmUCompressServerStreamSocket : public AbstractCompressServerStreamSocket {
 public:
  PcmUCompressServerStreamSocket(const char* destination, uint32_t deviceRate,
                                 OlkDspCreateInstanceFn dspCreate)
      : AbstractCompressServerStreamSocket(destination, deviceRate, kPayloadPcmu,
                                           WAVE_FORMAT_MULAW, dspCreate) {}
};

// 16-bit linear PCM: payload type 11 at 44,100 Hz, or 96 at the device rate (no resampling).
class UncompressServerStreamSocket : public AbstractServerStreamSocket {
 public:
  UncompressServerStreamSocket(const char* destination, uint32_t deviceRate,
                               OlkDspCreateInstanceFn dspCreate, bool rate44k);
  void PushSamples(const float* samples, uint32_t count) override;

 private:
  bool resample_;
};

// A fresh random word from the system's generator.
uint32_t RandomWord();
