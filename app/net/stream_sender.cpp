/*
 * Implements the RTP stream senders. Each constructor checks the destination, builds the FIR
 * resampler and its work buffer, sets the send buffer size and creates the events; only after that
 * does Start allocate the sample buffer pool and launch the sender thread, which moves the state
 * to running. The audio thread calls PushSamples, which under lock_ resamples (and for G.711
 * converts through ACM) into pool_ and then signals dataEvent_. The sender thread takes filled
 * buffers under the same lock, cuts them into payloads with the packetizer and sends each packet
 * without holding the lock. A process-wide hook, guarded by an SRW lock, can run before every
 * send.
 */
#include "net/stream_sender.h"

#include <bcrypt.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/app_helpers.h"

namespace {

// Read on every G.711 push and set only through SetStreamBlockTrace.
std::atomic<bool> g_blockTrace{false};
// Added to every sender's SSRC word, so that senders started together still differ.
std::atomic<uint32_t> g_ssrcCounter{0};

// Requested SO_SNDBUF size for every sender socket; if it cannot be set, the sender fails.
constexpr int kSendBufferBytes = 0x200000;

SRWLOCK g_sendHookLock = SRWLOCK_INIT;
std::shared_ptr<const PacketSendHook> g_sendHook;  // guarded by g_sendHookLock
// Lets SendPayload skip the SRW lock when no hook is installed; it is written only under the
// exclusive lock, together with g_sendHook.
std::atomic<bool> g_sendHookSet{false};

// Reverses the byte order of a word: 0x11223344 becomes 0x44332211.
uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

uint32_t RandomWord() {
  uint32_t v = 0;
  // A nonzero status from the system-preferred generator leads to the fallback mix below.
  if (BCryptGenRandom(nullptr, reinterpret_cast<UCHAR*>(&v), sizeof(v),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    // No system generator: mix the high-resolution counter with the thread and process ids.
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    v = uint32_t(t.QuadPart) ^ uint32_t(t.QuadPart >> 32) * 2654435761u ^
        (GetCurrentThreadId() << 16) ^ GetCurrentProcessId();
  }
  return v;
}

void SetStreamBlockTrace(bool on) { g_blockTrace = on; }

void SetPacketSendHook(PacketSendHook hook) {
  std::shared_ptr<const PacketSendHook> held;
  // The hook is wrapped before the lock is taken, so the exclusive section is only a swap. The old
  // hook is destroyed when held leaves scope, after the lock is released, and a sender thread that
  // copied the pointer keeps its hook alive until its call returns.
  if (hook) held = std::make_shared<const PacketSendHook>(std::move(hook));
  AcquireSRWLockExclusive(&g_sendHookLock);
  g_sendHook.swap(held);
  g_sendHookSet = g_sendHook != nullptr;
  ReleaseSRWLockExclusive(&g_sendHookLock);
}

// --- socket part

AbstractSocket::~AbstractSocket() {
  // Close and JoinThread each return at once when their work is already done, so derived
  // destructors may call them earlier without harm.
  Close();
  JoinThread();
}

void AbstractSocket::Close() {
  if (socket_ == INVALID_SOCKET) return;
  shutdown(socket_, SD_BOTH);
  closesocket(socket_);
  // Resetting the handle makes every later Close a no-op, so each destructor in the chain can call
  // it.
  socket_ = INVALID_SOCKET;
}

void AbstractSocket::JoinThread() {
  if (!thread_) return;
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

AbstractWsaInitSocket::AbstractWsaInitSocket(int type, int protocol) {
  WSADATA data;
  // Each object makes its own WSAStartup call; wsaStarted_ records success so that the destructor
  // calls WSACleanup only to balance a start that worked.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    LogMessageF("Initialization of Winsock DLL failed.");
    state_ = kStateWsaFailed;
    return;
  }
  wsaStarted_ = true;
  // Always an IPv4 socket; the subclass chooses the type and protocol (UDP for stream senders).
  socket_ = socket(AF_INET, type, protocol);
  if (socket_ == INVALID_SOCKET) {
    LogMessageF("Socket creation failed.");
    state_ = kStateSocketFailed;
    return;
  }
  state_ = kStateCreated;
}

AbstractWsaInitSocket::~AbstractWsaInitSocket() {
  Close();
  // The socket is closed while Winsock is still started.
  if (wsaStarted_) WSACleanup();
}

// --- sender base

AbstractServerStreamSocket::AbstractServerStreamSocket(const char* destination,
                                                       uint32_t deviceRate, uint32_t outputRate,
                                                       uint8_t payloadType,
                                                       RtpPacketizer::Kind kind,
                                                       OlkDspCreateInstanceFn dspCreate)
    : outputRate_(outputRate), deviceRate_(deviceRate), payloadType_(payloadType),
      packetizer_(kind) {
  // Created before any early return, because the destructor always enters and deletes it.
  InitializeCriticalSection(&lock_);
  // A Winsock or socket failure in the base leaves its state as it was, and the sender never
  // starts.
  if (state_ != kStateCreated) return;
  // Every check that can refuse the sender runs before it counts as running: a sender that
  // could never send must not look like one that does.
  if (!CheckDestination(destination) || !CreateResampler(dspCreate)) {
    state_ = kStateFailed;
    return;
  }
  int bufferBytes = kSendBufferBytes;
  if (setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufferBytes),
                 sizeof(bufferBytes)) == SOCKET_ERROR) {
    LogMessageF("Setting SO_SNDBUF for stream socket failed.");
    state_ = kStateFailed;
    return;
  }
  stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  dataEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // dataEvent_ is auto-reset, so one wait consumes one signal; stopEvent_ is manual-reset and
  // stays set once a stop is requested.
  if (!stopEvent_ || !dataEvent_) state_ = kStateFailed;
}

bool AbstractServerStreamSocket::CheckDestination(const char* destination) {
  // The row's field holds 260 characters; one without a terminator is not an address.
  const size_t length = destination ? strnlen(destination, sizeof(destination_)) : 0;
  if (destination && length < sizeof(destination_)) std::memcpy(destination_, destination, length);
  StreamDestination parsed;
  if (!destination || length == sizeof(destination_) ||
      !ParseStreamDestination(destination_, &parsed)) {
    LogMessage("Stream socket's address is incorrect: '%s'", destination_);
    destinationRejected_ = true;
    return false;
  }
  // target_ is filled only after a successful parse; the port is stored in network byte order.
  target_.sin_family = AF_INET;
  target_.sin_port = htons(parsed.port);
  std::memcpy(&target_.sin_addr, parsed.octets, 4);
  return true;
}

bool AbstractServerStreamSocket::CreateResampler(OlkDspCreateInstanceFn dspCreate) {
  uint32_t p, q;
  // A rate of 0 (an unknown device rate) would divide by zero below.
  if (!ApproximateRatio(&p, &q, deviceRate_, outputRate_)) {
    LogMessageF("Stream socket's sample rates are invalid (%u -> %u Hz).", deviceRate_,
                outputRate_);
    return false;
  }
  void* object = nullptr;
  if (!dspCreate || dspCreate(OLKDSP_CLASS_FIR_FLOAT, &object) != 0 || !object) {
    LogMessageF("Cannot create a FIR instance.");
    return false;
  }
  resampler_ = static_cast<IOlkDspFir*>(object);
  // A failing setter leaves the object in resampler_, so the destructor still releases it.
  if (!resampler_->SetWindowType(10) || !resampler_->SetFilterType(1)) return false;
  if (!resampler_->SetSampleRate(double(deviceRate_)) || !resampler_->SetRatio(p, q) ||
      !resampler_->SetTaps(48 * q))
    return false;
  resampler_->SetEdge1(outputRate_ * 0.4166666666666667);
  // The device rate is rounded up to a multiple of 8, and the capacity is the rounded-up product
  // with p/q. For example, 44100 Hz rounds to 44104, and with p = 80 and q = 441 this gives
  // (44104*80+440)/441 = 8001.
  const uint64_t rounded = (uint64_t(deviceRate_) + 7) & ~uint64_t(7);
  const uint64_t capacity = (rounded * p + q - 1) / q;
  // A capacity of zero, or one above 0x10000000 floats, fails the sender.
  if (capacity == 0 || capacity > 0x10000000) return false;
  workCapacity_ = uint32_t(capacity);
  work_.assign(workCapacity_, 0.0f);
  // Half a second of input per pass leaves the work buffer room for any filter phase.
  maxInputPerPass_ = std::max<uint32_t>(1, deviceRate_ / 2);
  return true;
}

void AbstractServerStreamSocket::Start(uint32_t bufferBytes) {
  if (!Ready()) return;
  EnterCriticalSection(&lock_);
  // The pool is allocated under lock_, the lock that PushSamples and the sender thread also use
  // for it.
  const bool allocated = pool_.Allocate(bufferBytes);
  LeaveCriticalSection(&lock_);
  // On failure the state stays created, so IsRunning is false and PushSamples ignores audio.
  if (!allocated) return;
  // The SSRC word keeps its layout: a byte-swapped random word plus the process-wide count.
  ssrcWord_ = Swap32(RandomWord()) + g_ssrcCounter.fetch_add(1);
  // The new thread reads ssrcWord_ at once, so the word must be set before this call.
  thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadEntry, this, 0, nullptr));
  if (!thread_) {
    LogMessageF("Stream socket's thread creation failed.");
    state_ = kStateFailed;
    return;
  }
  // Set only once the thread exists; the thread itself watches stop_, not state_.
  state_ = kStateRunning;
}

template <class Sink>
void AbstractServerStreamSocket::Resample(const float* samples, uint32_t count, Sink sink) {
  // Example: 50000 input samples at 22050 per pass run as passes of 22050, 22050 and 5900. A pass
  // with no output calls no sink.
  while (count > 0) {
    const uint32_t pass = std::min(count, maxInputPerPass_);
    const int32_t n = resampler_->ProcessFloat(work_.data(), samples, int32_t(pass));
    if (n > 0) sink(work_.data(), uint32_t(n));
    samples += pass;
    count -= pass;
  }
}

void AbstractServerStreamSocket::RequestStop() {
  // The flag is set before the events, so the thread sees stop_ once either event ends its wait.
  stop_ = true;
  if (stopEvent_) SetEvent(stopEvent_);
  if (dataEvent_) SetEvent(dataEvent_);
}

bool AbstractServerStreamSocket::HasEnded() const {
  // A zero-timeout wait tests whether the thread has exited, without blocking.
  return !thread_ || WaitForSingleObject(thread_, 0) == WAIT_OBJECT_0;
}

void AbstractServerStreamSocket::Stop() {
  RequestStop();
  JoinThread();
}

AbstractServerStreamSocket::~AbstractServerStreamSocket() {
  // Joining first means no sender thread touches the pool, events or resampler while they are
  // freed below.
  Stop();
  EnterCriticalSection(&lock_);
  pool_.Free();
  LeaveCriticalSection(&lock_);
  if (stopEvent_) CloseHandle(stopEvent_);
  if (dataEvent_) CloseHandle(dataEvent_);
  if (resampler_) resampler_->Release();
  DeleteCriticalSection(&lock_);
  Close();
}

uint32_t AbstractServerStreamSocket::FreeBuffers() {
  EnterCriticalSection(&lock_);
  const uint32_t free = uint32_t(pool_.FreeCount());
  LeaveCriticalSection(&lock_);
  return free;
}

uint32_t AbstractServerStreamSocket::WireSsrc() const {
  uint8_t bytes[4];
  std::memcpy(bytes, &ssrcWord_, 4);  // as WriteRtpHeader stores it
  // Reads the word's bytes in memory order as a value with the most significant byte first.
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

unsigned __stdcall AbstractServerStreamSocket::ThreadEntry(void* self) {
  static_cast<AbstractServerStreamSocket*>(self)->SenderThread();
  return 0;
}

void AbstractServerStreamSocket::SenderThread() {
  // Each run starts its sequence at a random value and its timestamp at zero. The header is
  // written once, and SendPayload then rewrites only the sequence and timestamp bytes.
  sequence_ = uint16_t(RandomWord());
  timestamp_ = 0;
  WriteRtpHeader(packet_, payloadType_, sequence_, timestamp_, ssrcWord_);
  const HANDLE events[2] = {stopEvent_, dataEvent_};
  SampleBufferPool::Buffer* batch[kSampleBufferCount];
  while (!stop_) {
    const DWORD signalled = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    // The stop event (index 0), a wait failure, or a data wake that arrives after a stop each end
    // the loop.
    if (signalled != WAIT_OBJECT_0 + 1 || stop_) break;
    // The filled buffers leave the queues under the lock; packets go out without it, so the
    // audio thread never waits for the network. A stop is seen between packets: a slow
    // destination holds whoever stops the sender for one send at most, and the rest of the
    // batch is dropped.
    uint32_t taken = 0;
    EnterCriticalSection(&lock_);
    while (taken < kSampleBufferCount && (batch[taken] = pool_.TakeFilled()) != nullptr) ++taken;
    LeaveCriticalSection(&lock_);
    // Byte size of one payload sample: 1 for PCMU and PCMA, otherwise 2.
    const uint32_t unit = payloadType_ == kPayloadPcmu || payloadType_ == kPayloadPcma ? 1 : 2;
    for (uint32_t i = 0; i < taken && !stop_; ++i) {
      const uint8_t* data = batch[i]->bytes.data();
      uint32_t left = batch[i]->used;
      while (left > 0 && !stop_) {
        uint32_t consumed = 0;
        // A packet goes out only when Packetize returns true; the consumed input advances data
        // either way.
        if (packetizer_.Packetize(packet_ + kRtpHeaderSize, data, left, &consumed)) SendPayload();
        data += consumed * unit;
        left -= consumed;
      }
    }
    EnterCriticalSection(&lock_);
    // Every taken buffer is released, including those skipped after a stop, so the pool gets all
    // of them back.
    for (uint32_t i = 0; i < taken; ++i) pool_.Release(batch[i]);
    LeaveCriticalSection(&lock_);
  }
}

void AbstractServerStreamSocket::SendPayload() {
  // Bytes 2 to 3 hold the sequence and bytes 4 to 7 the timestamp, most significant byte first;
  // both wrap on overflow through unsigned arithmetic.
  packet_[2] = uint8_t(sequence_ >> 8);
  packet_[3] = uint8_t(sequence_);
  for (int i = 0; i < 4; ++i) packet_[4 + i] = uint8_t(timestamp_ >> (24 - 8 * i));
  ++sequence_;
  timestamp_ += packetizer_.TimestampStep();
  // The copy keeps the hook alive through the call even if SetPacketSendHook replaces it, and the
  // hook runs without the lock held.
  if (g_sendHookSet) {
    AcquireSRWLockShared(&g_sendHookLock);
    const std::shared_ptr<const PacketSendHook> hook = g_sendHook;
    ReleaseSRWLockShared(&g_sendHookLock);
    if (hook) (*hook)(target_);
  }
  // Every packet is kRtpPacketSize bytes. A failed send is logged and not retried, and only
  // successful sends are counted.
  if (sendto(socket_, reinterpret_cast<const char*>(packet_), kRtpPacketSize, 0,
             reinterpret_cast<const sockaddr*>(&target_), sizeof(target_)) == SOCKET_ERROR)
    LogMessageF("Sending RTP packet failed.");
  else
    ++packetsSent_;
}

// --- G.711

AbstractCompressServerStreamSocket::AbstractCompressServerStreamSocket(
    const char* destination, uint32_t deviceRate, uint8_t payloadType, uint16_t formatTag,
    OlkDspCreateInstanceFn dspCreate)
    : AbstractServerStreamSocket(destination, deviceRate, kG711Rate, payloadType,
                                 RtpPacketizer::Kind::G711, dspCreate) {
  // Start runs only when the base set-up and ACM both succeeded; the pool is sized for 8000 Hz
  // output.
  if (Ready() && SetupAcm(formatTag)) Start(SampleBufferBytes(kG711Rate));
}

bool AbstractCompressServerStreamSocket::SetupAcm(uint16_t formatTag) {
  WAVEFORMATEX source{};
  source.wFormatTag = WAVE_FORMAT_PCM;
  source.nChannels = 1;
  source.nSamplesPerSec = kG711Rate;
  source.wBitsPerSample = 16;
  source.nBlockAlign = 2;
  source.nAvgBytesPerSec = 2 * kG711Rate;
  WAVEFORMATEX target{};
  target.wFormatTag = formatTag;
  target.nChannels = 1;
  target.nSamplesPerSec = kG711Rate;
  target.wBitsPerSample = 8;
  target.nBlockAlign = 1;
  target.nAvgBytesPerSec = kG711Rate;
  // Opens a conversion from mono 16-bit PCM at 8000 Hz to the given 8-bit format at the same rate.
  MMRESULT r = acmStreamOpen(&acm_, nullptr, &source, &target, nullptr, 0, 0, 0);
  if (r != 0) {
    LogMessage("Unable to open ACM stream (0x%04x).", r);
    acm_ = nullptr;
    return false;
  }
  // One work buffer of w samples is 2*w bytes of PCM and should convert to w bytes: w = 8001 must
  // give s = 16002 and d = 8001, and any other answer fails the sender.
  const DWORD w = workCapacity_;
  DWORD s = 0, d = 0;
  if ((r = acmStreamSize(acm_, w, &s, ACM_STREAMSIZEF_DESTINATION)) != 0) {
    LogMessage("Unable to get recommended ACM stream size for source buffer (0x%04x).", r);
    return false;
  }
  if ((r = acmStreamSize(acm_, 2 * w, &d, ACM_STREAMSIZEF_SOURCE)) != 0) {
    LogMessage("Unable to get recommended ACM stream size for destination buffer (0x%04x).", r);
    return false;
  }
  if (s != 2 * w || d != w) {
    LogMessage("Recommended size of ACM stream does not match to proposed one. (src: %d, %d) or "
               "(dest: %d, %d).", int(2 * w), int(s), int(w), int(d));
    return false;
  }
  acmSource_.assign(s / 2, 0);
  acmDestination_.assign(d, 0);
  acmHeader_.cbStruct = sizeof(acmHeader_);
  acmHeader_.pbSrc = reinterpret_cast<BYTE*>(acmSource_.data());
  acmHeader_.cbSrcLength = s;
  acmHeader_.pbDst = acmDestination_.data();
  acmHeader_.cbDstLength = d;
  if ((r = acmStreamPrepareHeader(acm_, &acmHeader_, 0)) != 0) {
    LogMessage("Unable to prepares an ACM stream header structure for conversion (0x%04x).", r);
    return false;
  }
  acmPrepared_ = true;
  return true;
}

AbstractCompressServerStreamSocket::~AbstractCompressServerStreamSocket() {
  Stop();
  if (acmPrepared_) {
    // The source length is restored to the prepared size, because ConvertAndQueue shrinks it for
    // each block.
    acmHeader_.cbSrcLength = DWORD(acmSource_.size() * 2);
    acmStreamUnprepareHeader(acm_, &acmHeader_, 0);
  }
  if (acm_) acmStreamClose(acm_, 0);
}

void AbstractCompressServerStreamSocket::ConvertAndQueue(const float* samples, uint32_t n) {
  // n comes from one resampler pass into work_, so it never exceeds workCapacity_, which is also
  // the number of samples acmSource_ holds.
  FloatsToPcm16(acmSource_.data(), samples, n);
  acmHeader_.cbSrcLength = 2 * n;
  const MMRESULT r = acmStreamConvert(acm_, &acmHeader_, ACM_STREAMCONVERTF_BLOCKALIGN);
  if (r != 0) {
    LogMessage("ACM stream conversion failed (0x%04x).", r);
    return;
  }
  // Whatever the pool cannot take is added to samplesDropped_.
  samplesDropped_ += pool_.PushBytes(acmDestination_.data(), acmHeader_.cbDstLengthUsed);
}

void AbstractCompressServerStreamSocket::PushSamples(const float* samples, uint32_t count) {
  if (!IsRunning()) return;
  // Zero means the trace has not started, so a tick count of 0 is stored as 1.
  if (startTick_ == 0) {
    startTick_ = GetTickCount();
    if (startTick_ == 0) startTick_ = 1;
    totalIn_ = totalOut_ = 0;
  }
  uint32_t produced = 0;
  EnterCriticalSection(&lock_);
  // Resampling, conversion and queueing all happen inside one lock hold, so the sender thread
  // takes buffers only between whole blocks.
  Resample(samples, count, [&](const float* out, uint32_t n) {
    produced += n;
    ConvertAndQueue(out, n);
  });
  const bool filled = pool_.HasFilled();
  LeaveCriticalSection(&lock_);
  totalIn_ += count;
  totalOut_ += produced;
  if (g_blockTrace) {
    const double elapsed = (GetTickCount() - startTick_) / 1000.0;
    char line[200];
    std::snprintf(line, sizeof(line),
                  "Send: Samples=%u, resampled=%u, elapsed=%.02fs [%.02f -> %.02f sps]\n", count,
                  produced, elapsed, elapsed > 0 ? totalIn_ / elapsed : 0.0,
                  elapsed > 0 ? totalOut_ / elapsed : 0.0);
    OutputDebugStringA(line);
  }
  // Signalled after the lock is released, and only when at least one buffer is full.
  if (filled) SetEvent(dataEvent_);
}

// --- 16-bit linear PCM

UncompressServerStreamSocket::UncompressServerStreamSocket(const char* destination,
                                                           uint32_t deviceRate,
                                                           OlkDspCreateInstanceFn dspCreate,
                                                           bool rate44k)
    : AbstractServerStreamSocket(destination, deviceRate, rate44k ? kL16Rate44k : deviceRate,
                                 rate44k ? kPayloadL16Mono44k : kPayloadL16DeviceRate,
                                 RtpPacketizer::Kind::L16, dspCreate),
      resample_(rate44k) {
  // Without rate44k the output rate equals the device rate.
  if (Ready()) Start(SampleBufferBytes(outputRate_));
}

void UncompressServerStreamSocket::PushSamples(const float* samples, uint32_t count) {
  if (!IsRunning()) return;
  EnterCriticalSection(&lock_);
  // Only the 44,100 Hz form runs the FIR; at the device rate the samples go straight to the pool.
  if (resample_)
    Resample(samples, count,
             [&](const float* out, uint32_t n) { samplesDropped_ += pool_.PushSamples(out, n); });
  else
    samplesDropped_ += pool_.PushSamples(samples, count);
  const bool filled = pool_.HasFilled();
  LeaveCriticalSection(&lock_);
  if (filled) SetEvent(dataEvent_);
}
