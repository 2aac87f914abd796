// The command server's sockets: the listening socket, the connection of one command client
// with its event thread and send queue, and the queued messages.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "net/cmd_protocol.h"
#include "net/stream_sender.h"

class AbstractClientSocketObserver;

// gethostbyname, or a stand-in of the same shape.
using HostLookupFn = hostent*(WSAAPI*)(const char* name);

class ServerListenSocket : public AbstractWsaInitSocket {
 public:
  ServerListenSocket() : AbstractWsaInitSocket(SOCK_STREAM, 0) {}
  // Looks this computer's name up, binds to address:port (network-order address; port 0 takes
  // a free one) and listens.
  bool Listen(uint32_t address, uint16_t port);
  uint16_t BoundPort() const { return boundPort_; }
  void SetHostLookup(HostLookupFn lookup) { hostLookup_ = lookup; }

 private:
  uint16_t boundPort_ = 0;
  HostLookupFn hostLookup_ = gethostbyname;
};

// A queued outgoing message: reference-counted bytes.
class CmdMessage {
 public:
  static CmdMessage* Create(const void* data, uint32_t length);
  void AddRef() { ++references_; }
  void Release();
  const uint8_t* Data() const { return bytes_; }
  uint32_t Length() const { return length_; }
  // Messages not freed yet (diagnostics: a message nobody took must be gone).
  static long LiveCount() { return live_; }

 private:
  CmdMessage() = default;
  static std::atomic<long> live_;
  uint32_t length_ = 0;
  std::atomic<uint32_t> references_{0};
  uint8_t* bytes_ = nullptr;
};

// The command connection: receiving into packets, the send queue and the direct reply path.
// Sending never waits: what the socket cannot take now is kept, up to a bound, and sent on its
// next FD_WRITE, so that a peer that stops reading holds up nothing but itself.
class AbstractCmdSocket {
 public:
  // Bytes kept for a peer that does not read; more ends the connection.
  static constexpr size_t kMaxPendingBytes = 2 * size_t(kCmdMaxPacketSize);

  virtual void OnPacket(const uint8_t* packet, uint32_t size) = 0;
  virtual void OnInvalidData() = 0;
  // The connection cannot carry anything more (broken, or the peer does not read).
  virtual void OnSendFailed() = 0;

  void Enqueue(CmdMessage* message, bool signal);
  void FlushQueue();
  // Sends or keeps the bytes behind the messages queued so far; false once the connection has
  // failed (reported once, through OnSendFailed).
  bool SendData(const void* data, uint32_t length);
  // The same, ahead of the messages queued so far (behind only the bytes kept back from earlier
  // sends); the queued messages follow it.
  bool SendAhead(const void* data, uint32_t length);
  void Shutdown();
  // Wakes the client's thread to send what is queued.
  void Signal() { SetEvent(sendEvent_); }
  // Messages queued and bytes kept back now (diagnostics).
  size_t QueuedCount();
  size_t KeptBytes();
  // Waits up to ms; false when the connection is being closed meanwhile.
  bool Pause(DWORD ms);
  // The largest packet taken from the peer from now on.
  void SetPacketLimit(uint32_t bytes) { assembler_.SetLimit(bytes); }
  const char* Name() const { return name_; }
  // Bytes the receive side holds now (grows only as far as the packets received need).
  size_t ReceiveCapacity() const { return assembler_.Capacity(); }

 protected:
  AbstractCmdSocket();
  virtual ~AbstractCmdSocket();
  void Receive(SOCKET s);

  SOCKET cmdSocket_ = INVALID_SOCKET;
  char name_[260] = {};
  CmdFrameAssembler assembler_;
  CRITICAL_SECTION queueLock_;  // the send queue, the kept bytes and every send
  std::deque<CmdMessage*> queue_;
  HANDLE closeEvent_ = nullptr;
  HANDLE sendEvent_ = nullptr;
  std::atomic<bool> stopped_{false};

 private:
  // Sends from data until done or the socket would block; *sent says how far it got. False on
  // a hard error, logged here.
  bool SendSome(const uint8_t* data, size_t length, size_t* sent);
  bool SendPending();
  // Sends the kept bytes, then queued messages while nothing is kept; false once it failed.
  bool SendQueued();
  bool Keep(const uint8_t* data, size_t length);
  // Sends the bytes, or keeps what the socket does not take now; behind kept bytes they are
  // kept whole, so that nothing overtakes those.
  bool SendOrKeep(const uint8_t* data, size_t length);
  // Leaves the queue lock after a send; a failed one ends the connection, reported once.
  void LeaveAfterSend(bool ok);
  size_t PendingBytes() const { return pending_.size() - pendingStart_; }
  // Under the queue lock: true when this call is the one that ends the connection.
  bool Fail();

  std::vector<uint8_t> pending_;
  size_t pendingStart_ = 0;
  bool sendFailed_ = false;
};

class ClientSocket : public AbstractSocket, public AbstractCmdSocket {
 public:
  enum ProtocolState : int { kConnected = 0, kConfirmed = 1, kLoggedIn = 2, kClosed = 3 };

  ClientSocket(SOCKET s, AbstractClientSocketObserver* observer);
  ~ClientSocket() override;

  int GetProtocolState() const { return protocolState_; }
  void SetProtocolState(int state) { protocolState_ = state; }
  // Moves to a new state unless the client was closed meanwhile (then false).
  bool MoveTo(int state);
  // Closed in one step only if still in state from (false: it moved on meanwhile).
  bool CloseFrom(int from) { return protocolState_.compare_exchange_strong(from, kClosed); }
  // Closed; the state it was in.
  int CloseNow() { return protocolState_.exchange(kClosed); }
  // A login of this client is being answered.
  bool IsLoginPending() const { return loginPending_; }
  void SetLoginPending(bool pending) { loginPending_ = pending; }
  // The peer's IPv4 address, network order.
  uint32_t PeerAddress() const { return peerAddress_; }
  // When the hello was accepted.
  DWORD GetConfirmTick() const { return confirmTick_; }
  void SetConfirmTick(DWORD tick) { confirmTick_ = tick; }
  DWORD GetLastActivity() const { return lastActivity_; }
  void Touch() { lastActivity_ = GetTickCount(); }
  DWORD GetConnectTick() const { return connectTick_; }
  uint32_t AddFailedLogin() { return ++failedLogins_; }

  void OnPacket(const uint8_t* packet, uint32_t size) override;
  void OnInvalidData() override;
  void OnSendFailed() override;

 private:
  static unsigned __stdcall ThreadEntry(void* self);
  void EventThread();

  std::atomic<int> protocolState_{kConnected};
  AbstractClientSocketObserver* observer_;
  std::atomic<DWORD> lastActivity_;
  DWORD connectTick_;
  std::atomic<DWORD> confirmTick_{0};
  std::atomic<bool> loginPending_{false};
  uint32_t peerAddress_ = 0;
  uint32_t failedLogins_ = 0;
};
