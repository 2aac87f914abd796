#include "net/cmd_server.h"

#include <process.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/app_helpers.h"
#include "core/app_settings.h"
#include "core/server_password.h"
#include "net/socket_com.h"

// --- listening socket

bool ServerListenSocket::Listen(uint32_t address, uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  char hostName[260];
  if (gethostname(hostName, sizeof(hostName)) != 0 || !hostLookup_(hostName)) {
    LogMessageF("Getting host name failed.");
    Close();
    return false;
  }
  if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == SOCKET_ERROR) {
    LogMessageF("Binding name to socket failed (port: %d)", port);
    Close();
    return false;
  }
  if (listen(socket_, SOMAXCONN) == SOCKET_ERROR) {
    LogMessageF("Placement of socket to listening state failed.");
    Close();
    return false;
  }
  int size = sizeof(local);
  getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &size);
  boundPort_ = ntohs(local.sin_port);
  state_ = kStateRunning;
  LogMessageF("Server is listening, port: %d", boundPort_);
  return true;
}

// --- messages

std::atomic<long> CmdMessage::live_{0};

CmdMessage* CmdMessage::Create(const void* data, uint32_t length) {
  CmdMessage* m = new (std::nothrow) CmdMessage;
  if (!m) return nullptr;
  m->bytes_ = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!m->bytes_) {
    delete m;
    return nullptr;
  }
  std::memcpy(m->bytes_, data, length);
  m->length_ = length;
  ++live_;
  return m;
}

void CmdMessage::Release() {
  if (--references_ != 0) return;
  std::free(bytes_);
  --live_;
  delete this;
}

// --- command connection

AbstractCmdSocket::AbstractCmdSocket() {
  InitializeCriticalSection(&queueLock_);
  closeEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  sendEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

AbstractCmdSocket::~AbstractCmdSocket() {
  for (CmdMessage* m : queue_) m->Release();
  queue_.clear();
  if (closeEvent_) CloseHandle(closeEvent_);
  if (sendEvent_) CloseHandle(sendEvent_);
  DeleteCriticalSection(&queueLock_);
}

void AbstractCmdSocket::Enqueue(CmdMessage* message, bool signal) {
  EnterCriticalSection(&queueLock_);
  message->AddRef();
  queue_.push_back(message);
  LeaveCriticalSection(&queueLock_);
  if (signal) SetEvent(sendEvent_);
}

// Messages leave the queue only while nothing is kept from earlier sends, so a peer that does
// not read leaves them queued rather than copied.
bool AbstractCmdSocket::SendQueued() {
  bool ok = !sendFailed_ && SendPending();
  while (ok && PendingBytes() == 0 && !queue_.empty()) {
    CmdMessage* m = queue_.front();
    size_t sent = 0;
    ok = SendSome(m->Data(), m->Length(), &sent) && Keep(m->Data() + sent, m->Length() - sent);
    if (!ok) break;
    queue_.pop_front();
    m->Release();
  }
  return ok;
}

void AbstractCmdSocket::FlushQueue() {
  EnterCriticalSection(&queueLock_);
  LeaveAfterSend(SendQueued());
}

// The messages queued before it go first, as far as the socket takes them: a reply does not
// overtake them. Only behind bytes kept back for a slow reader does it go ahead of the messages
// still queued, which wait for that reader.
bool AbstractCmdSocket::SendData(const void* data, uint32_t length) {
  EnterCriticalSection(&queueLock_);
  const bool ok = SendQueued() && SendOrKeep(static_cast<const uint8_t*>(data), length);
  LeaveAfterSend(ok);
  return ok;
}

bool AbstractCmdSocket::SendAhead(const void* data, uint32_t length) {
  EnterCriticalSection(&queueLock_);
  const bool ok = !sendFailed_ && SendPending() &&
                  SendOrKeep(static_cast<const uint8_t*>(data), length) && SendQueued();
  LeaveAfterSend(ok);
  return ok;
}

bool AbstractCmdSocket::SendOrKeep(const uint8_t* data, size_t length) {
  size_t sent = 0;
  if (PendingBytes() == 0 && !SendSome(data, length, &sent)) return false;
  return Keep(data + sent, length - sent);
}

void AbstractCmdSocket::LeaveAfterSend(bool ok) {
  const bool ended = !ok && Fail();
  LeaveCriticalSection(&queueLock_);
  if (ended) OnSendFailed();
}

size_t AbstractCmdSocket::QueuedCount() {
  EnterCriticalSection(&queueLock_);
  const size_t n = queue_.size();
  LeaveCriticalSection(&queueLock_);
  return n;
}

size_t AbstractCmdSocket::KeptBytes() {
  EnterCriticalSection(&queueLock_);
  const size_t n = PendingBytes();
  LeaveCriticalSection(&queueLock_);
  return n;
}

bool AbstractCmdSocket::SendSome(const uint8_t* data, size_t length, size_t* sent) {
  *sent = 0;
  while (*sent < length) {
    const size_t chunk = std::min<size_t>(length - *sent, 0x10000);
    const int n = send(cmdSocket_, reinterpret_cast<const char*>(data + *sent), int(chunk), 0);
    if (n == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return true;  // the rest waits for FD_WRITE
      LogMessage("Sending error = %d", error);
      return false;
    }
    *sent += size_t(n);
  }
  return true;
}

bool AbstractCmdSocket::SendPending() {
  if (PendingBytes() == 0) return true;
  size_t sent = 0;
  if (!SendSome(pending_.data() + pendingStart_, PendingBytes(), &sent)) return false;
  pendingStart_ += sent;
  if (PendingBytes() == 0) {
    pending_.clear();
    pendingStart_ = 0;
  }
  return true;
}

bool AbstractCmdSocket::Keep(const uint8_t* data, size_t length) {
  if (length == 0) return true;
  if (PendingBytes() + length > kMaxPendingBytes) {
    LogMessageF("Client %s does not read what is sent to it.", name_);
    return false;
  }
  try {
    // The sent front is dropped only once it is at least half the buffer, so that a slow
    // reader costs no copy of everything kept for every reply.
    if (pendingStart_ > 0 && pendingStart_ >= pending_.size() / 2) {
      pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pendingStart_));
      pendingStart_ = 0;
    }
    pending_.insert(pending_.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    LogMessageF("Client %s: no memory to keep what it has not read.", name_);
    return false;
  }
  return true;
}

bool AbstractCmdSocket::Fail() {
  if (sendFailed_) return false;
  sendFailed_ = true;
  pending_.clear();
  pendingStart_ = 0;
  return true;
}

void AbstractCmdSocket::Shutdown() {
  stopped_ = true;
  SetEvent(closeEvent_);
  SetEvent(sendEvent_);
}

bool AbstractCmdSocket::Pause(DWORD ms) {
  return !stopped_ && WaitForSingleObject(closeEvent_, ms) == WAIT_TIMEOUT && !stopped_;
}

void AbstractCmdSocket::Receive(SOCKET s) {
  uint8_t chunk[16384];
  while (!stopped_) {
    u_long available = 0;
    if (ioctlsocket(s, FIONREAD, &available) != 0 || available == 0) return;
    // Never more than the current packet still needs: the next packet's header is examined
    // on its own.
    const size_t want = std::min({size_t(available), assembler_.Wanted(), sizeof(chunk)});
    const int got = recv(s, reinterpret_cast<char*>(chunk), int(want), 0);
    if (got <= 0) return;
    size_t offset = 0;
    while (offset < size_t(got)) {
      size_t used = 0;
      const CmdFrameAssembler::Result r = assembler_.Feed(chunk + offset, size_t(got) - offset, &used);
      offset += used;
      if (r == CmdFrameAssembler::Result::Invalid) {
        OnInvalidData();
        return;
      }
      if (r == CmdFrameAssembler::Result::Packet) {
        OnPacket(assembler_.Packet().data(), uint32_t(assembler_.Packet().size()));
        if (stopped_) return;
      }
    }
  }
}

// --- client

ClientSocket::ClientSocket(SOCKET s, AbstractClientSocketObserver* observer)
    : observer_(observer), lastActivity_(GetTickCount()), connectTick_(GetTickCount()) {
  socket_ = s;
  cmdSocket_ = s;
  sockaddr_in peer{};
  int size = sizeof(peer);
  if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
    std::snprintf(name_, sizeof(name_), "'%s'", inet_ntoa(peer.sin_addr));
    peerAddress_ = peer.sin_addr.s_addr;
  } else {
    std::snprintf(name_, sizeof(name_), "'?'");
  }
  // Until it has logged in, a peer has no business sending more than a hello or a login.
  SetPacketLimit(kCmdPreLoginMaxPacket);
  if (closeEvent_ && sendEvent_)
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadEntry, this, 0, nullptr));
  state_ = thread_ ? kStateRunning : kStateFailed;
}

ClientSocket::~ClientSocket() {
  Shutdown();
  JoinThread();
  Close();
}

unsigned __stdcall ClientSocket::ThreadEntry(void* self) {
  static_cast<ClientSocket*>(self)->EventThread();
  return 0;
}

void ClientSocket::EventThread() {
  WSAEVENT network = WSACreateEvent();
  if (network == WSA_INVALID_EVENT) {
    observer_->RemoveClient(this);
    return;
  }
  WSAEventSelect(socket_, network, FD_READ | FD_WRITE | FD_CLOSE);
  const HANDLE events[3] = {closeEvent_, sendEvent_, network};
  while (!stopped_) {
    const DWORD r = WaitForMultipleObjects(3, events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED || stopped_) break;
    if (r == WAIT_OBJECT_0 + 1) FlushQueue();
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(socket_, network, &happened) != 0) continue;
    if (happened.lNetworkEvents & FD_READ) {
      if (happened.iErrorCode[FD_READ_BIT] != 0)
        LogMessage("Client-socket FD_READ failed with error = %d", happened.iErrorCode[FD_READ_BIT]);
      else
        Receive(socket_);
    }
    if (happened.lNetworkEvents & FD_WRITE) {
      if (happened.iErrorCode[FD_WRITE_BIT] != 0)
        LogMessage("Client-socket FD_WRITE failed with error = %d",
                   happened.iErrorCode[FD_WRITE_BIT]);
      else
        FlushQueue();
    }
    if (happened.lNetworkEvents & FD_CLOSE) {
      if (happened.iErrorCode[FD_CLOSE_BIT] != 0)
        LogMessage("Client-socket FD_CLOSE failed with error = %d",
                   happened.iErrorCode[FD_CLOSE_BIT]);
      observer_->RemoveClient(this);
      stopped_ = true;
      break;
    }
  }
  WSAEventSelect(socket_, network, 0);
  WSACloseEvent(network);
}

void ClientSocket::OnPacket(const uint8_t* packet, uint32_t size) {
  observer_->OnClientPacket(this, packet, size);
}

void ClientSocket::OnInvalidData() { observer_->OnInvalidData(this); }

void ClientSocket::OnSendFailed() {
  Shutdown();
  observer_->RemoveClient(this);
}

bool ClientSocket::MoveTo(int state) {
  int now = protocolState_;
  while (now != kClosed)
    if (protocolState_.compare_exchange_weak(now, state)) return true;
  return false;
}

// --- SocketCom: the server side

bool SocketCom::StartServer(HANDLE* thread) {
  if (serverThread_) return false;
  return StartOwnedThread(ServerThreadEntry, this, &serverThread_, thread);
}

unsigned __stdcall SocketCom::ServerThreadEntry(void* self) {
  return static_cast<SocketCom*>(self)->ServerThread();
}

DWORD SocketCom::ServerThread() {
  EnterCriticalSection(&serverLock_);
  listening_ = false;
  WSAEVENT network = WSACreateEvent();
  const HANDLE events[3] = {stopEvent_, serverWakeEvent_, network};
  // Woken at least every half second to drop the clients that did not log in in time.
  while (!stop_ && network != WSA_INVALID_EVENT) {
    const DWORD r = WSAWaitForMultipleEvents(3, events, FALSE, 500, TRUE);
    if (r == WSA_WAIT_IO_COMPLETION) continue;
    if (r == WSA_WAIT_TIMEOUT) {
      DropLateClients();
      continue;
    }
    if (r == WSA_WAIT_EVENT_0 || r == WSA_WAIT_FAILED || stop_) break;
    if (r == WSA_WAIT_EVENT_0 + 1) {
      CloseAllClients();
      if (!CreateListeningSocket(network)) break;
      continue;
    }
    WSANETWORKEVENTS happened{};
    if (!listenSocket_ ||
        WSAEnumNetworkEvents(listenSocket_->GetSocket(), network, &happened) != 0 ||
        !(happened.lNetworkEvents & FD_ACCEPT))
      continue;
    if (happened.iErrorCode[FD_ACCEPT_BIT] != 0) {
      LogMessageF("Server socket FD_ACCEPT failed with error = %d\n",
                  happened.iErrorCode[FD_ACCEPT_BIT]);
      break;
    }
    if (!AcceptClient()) break;
    DropLateClients();
  }
  if (network != WSA_INVALID_EVENT) WSACloseEvent(network);
  const DWORD result = listening_ ? 1 : 0;
  LeaveCriticalSection(&serverLock_);
  return result;
}

bool SocketCom::CreateListeningSocket(HANDLE network) {
  listening_ = false;
  DeleteListeningSocket();
  listenSocket_ = new (std::nothrow) ServerListenSocket;
  if (!listenSocket_ || listenSocket_->GetState() != AbstractSocket::kStateCreated) {
    serverState_ = kServerNoSocket;
    return false;
  }
  const ServerConfig* config = settings_->GetServerConfig();
  listenSocket_->SetHostLookup(hostLookup_);
  const bool ok = listenSocket_->Listen(serverAddress_, config->port);
  listening_ = ok;
  serverState_ = ok ? kServerListening : kServerListenFailed;
  listeningPort_ = ok ? listenSocket_->BoundPort() : 0;
  if (ok) {
    uint8_t builtIn[kServerPasswordDigestSize];
    if (HashServerPassword(builtIn, sizeof(builtIn), kDefaultServerPassword) &&
        DigestsEqual(builtIn, config->passwordDigest, sizeof(builtIn)))
      LogMessage("Warning: the command server uses the default password; set a password of "
                 "your own.");
    WSAEventSelect(listenSocket_->GetSocket(), network, FD_ACCEPT);
  }
  return true;
}

void SocketCom::DeleteListeningSocket() {
  delete listenSocket_;
  listenSocket_ = nullptr;
}

bool SocketCom::AcceptClient() {
  const SOCKET s = accept(listenSocket_->GetSocket(), nullptr, nullptr);
  if (s == INVALID_SOCKET) return true;
  if (!MakeRoomForClient()) {
    // Refuse this connection only; the server keeps listening for later ones.
    LogMessageF("Server socket: Too many connections.");
    closesocket(s);
    return true;
  }
  EnterCriticalSection(&clientsLock_);
  ClientSocket* client = new (std::nothrow) ClientSocket(s, this);
  if (!client || !client->IsRunning()) {
    LeaveCriticalSection(&clientsLock_);
    serverState_ = kServerClientFailed;
    if (client)
      delete client;
    else
      closesocket(s);
    return false;
  }
  LogMessageF("Client %s connecting...", client->Name());
  clients_.push_back(client);
  LeaveCriticalSection(&clientsLock_);
  return true;
}

// With the table full, the oldest connection that has not said hello makes room: idle peers
// cannot keep a client out. False when every place is taken by a client that did say hello.
bool SocketCom::MakeRoomForClient() {
  EnterCriticalSection(&clientsLock_);
  size_t count = clients_.size();
  LeaveCriticalSection(&clientsLock_);
  if (count < kMaxClients) return true;
  RemoveClosedClients();
  ClientSocket* idle = nullptr;
  EnterCriticalSection(&clientsLock_);
  count = clients_.size();
  if (count >= kMaxClients) {
    // The list is in the order of connection: the first silent one is the oldest.
    for (ClientSocket* c : clients_)
      if (c->GetProtocolState() == ClientSocket::kConnected) {
        idle = c;
        break;
      }
    if (idle) idle->SetProtocolState(ClientSocket::kClosed);
  }
  LeaveCriticalSection(&clientsLock_);
  if (count < kMaxClients) return true;
  if (!idle) return false;
  LogMessageF("Server socket: Too many connections; client %s, which has not said hello, makes "
              "room.", idle->Name());
  RemoveClosedClients();
  return true;
}

// Sent at once and never waited for: a reply that the socket cannot take now is kept for its
// next FD_WRITE; a broken connection, or a peer that does not read, ends the client.
void SocketCom::Reply(ClientSocket* client, uint32_t command, uint16_t code) {
  uint8_t reply[kCmdReplySize];
  BuildReply(reply, command, code);
  client->SendData(reply, sizeof(reply));
}

void SocketCom::ReplyAhead(ClientSocket* client, uint32_t command, uint16_t code) {
  uint8_t reply[kCmdReplySize];
  BuildReply(reply, command, code);
  client->SendAhead(reply, sizeof(reply));
}

void SocketCom::Broadcast(CmdMessage* message) {
  // A reference of our own for the whole round: a client's thread may send the message and
  // release its reference before the next client has taken one.
  message->AddRef();
  EnterCriticalSection(&clientsLock_);
  for (ClientSocket* c : clients_)
    if (c->GetProtocolState() == ClientSocket::kLoggedIn) EnqueueTo(c, message);
  SignalClients();
  LeaveCriticalSection(&clientsLock_);
  message->Release();  // frees it when no client took it
}

void SocketCom::EnqueueTo(ClientSocket* client, CmdMessage* message) {
  client->Enqueue(message, false);
}

void SocketCom::SignalClients() {
  EnterCriticalSection(&clientsLock_);
  for (ClientSocket* c : clients_)
    if (c->GetProtocolState() == ClientSocket::kLoggedIn) c->Signal();
  LeaveCriticalSection(&clientsLock_);
}

void SocketCom::SetLoginThrottle(DWORD firstMs, DWORD longestMs) {
  EnterCriticalSection(&clientsLock_);
  throttle_.SetDelays(firstMs, longestMs);
  LeaveCriticalSection(&clientsLock_);
}

void SocketCom::SetHelloHoldOff(DWORD firstMs, DWORD longestMs) {
  EnterCriticalSection(&clientsLock_);
  helloHoldOff_.SetDelays(firstMs, longestMs);
  LeaveCriticalSection(&clientsLock_);
}

uint32_t SocketCom::CountActiveClients() {
  EnterCriticalSection(&clientsLock_);
  uint32_t n = 0;
  for (ClientSocket* c : clients_) {
    const int state = c->GetProtocolState();
    if (state == ClientSocket::kConfirmed || state == ClientSocket::kLoggedIn) ++n;
  }
  LeaveCriticalSection(&clientsLock_);
  return n;
}

void SocketCom::DropSilentClients() {
  const DWORD now = GetTickCount();
  EnterCriticalSection(&clientsLock_);
  for (ClientSocket* c : clients_)
    if (c->GetProtocolState() != ClientSocket::kClosed &&
        now - c->GetLastActivity() > silenceTimeoutMs_)
      RemoveClient(c);
  LeaveCriticalSection(&clientsLock_);
}

void SocketCom::DropLateClients() {
  const DWORD now = GetTickCount();
  bool any = false;
  EnterCriticalSection(&clientsLock_);
  for (ClientSocket* c : clients_) {
    const int state = c->GetProtocolState();
    // A peer that said hello keeps every other client busy: it gets a short time to log in. A
    // login being answered is let finish: its wait is the server's doing.
    if (c->IsLoginPending()) continue;
    if (((state == ClientSocket::kConnected || state == ClientSocket::kConfirmed) &&
         now - c->GetConnectTick() > loginTimeoutMs_) ||
        (state == ClientSocket::kConfirmed && now - c->GetConfirmTick() > confirmTimeoutMs_)) {
      // In one step, which a login completed meanwhile wins.
      if (!c->CloseFrom(state)) continue;
      LogMessageF("Client %s did not log in in time.", c->Name());
      ClosedFrom(c, state);
      any = true;
    }
  }
  LeaveCriticalSection(&clientsLock_);
  if (any) RemoveClosedClients();
}

void SocketCom::MarkClosed(ClientSocket* client) {
  EnterCriticalSection(&clientsLock_);
  const int was = client->CloseNow();
  if (was != ClientSocket::kClosed) ClosedFrom(client, was);
  LeaveCriticalSection(&clientsLock_);
}

// Under the clients lock, so that the next hello from the address sees it.
void SocketCom::ClosedFrom(ClientSocket* client, int previousState) {
  if (previousState == ClientSocket::kConfirmed)
    helloHoldOff_.Failed(client->PeerAddress(), GetTickCount());
}

void SocketCom::RemoveClient(ClientSocket* client) {
  MarkClosed(client);
  // Deleting waits for the client's thread, so it happens on the server thread.
  if (serverThread_) QueueUserAPC(RemoveClosedClientsApc, serverThread_, ULONG_PTR(this));
}

void CALLBACK SocketCom::RemoveClosedClientsApc(ULONG_PTR self) {
  reinterpret_cast<SocketCom*>(self)->RemoveClosedClients();
}

void SocketCom::CloseClient(ClientSocket* client) { RemoveClient(client); }

void SocketCom::RemoveClosedClients() {
  std::vector<ClientSocket*> closed;
  EnterCriticalSection(&clientsLock_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->GetProtocolState() == ClientSocket::kClosed) {
      closed.push_back(*it);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  LeaveCriticalSection(&clientsLock_);
  // Outside the clients lock: a closing client's thread may be waiting for it (a reply).
  for (ClientSocket* c : closed) {
    LogMessageF("Client %s disconnected.", c->Name());
    delete c;
  }
}

void SocketCom::CloseAllClients() {
  EnterCriticalSection(&clientsLock_);
  for (ClientSocket* c : clients_) MarkClosed(c);
  LeaveCriticalSection(&clientsLock_);
  RemoveClosedClients();
}

void SocketCom::OnInvalidData(ClientSocket* client) {
  LogMessageF("Invalid data from client %s.", client->Name());
  client->Shutdown();
  RemoveClient(client);
}

namespace {

uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void SocketCom::AnswerLogin(ClientSocket* client, const uint8_t* digest, DWORD wait) {
  if (wait != 0 && !client->Pause(wait)) return;  // closed while it waited
  // Read at every login, so a changed password takes effect for the next one.
  const ServerConfig* config = settings_->GetServerConfig();
  if (DigestsEqual(digest, config->passwordDigest, kServerPasswordDigestSize)) {
    // Only this thread moves a client on; others only close it.
    const bool first = client->GetProtocolState() != ClientSocket::kLoggedIn;
    if (!client->MoveTo(ClientSocket::kLoggedIn)) return;  // closed while it waited
    EnterCriticalSection(&clientsLock_);
    throttle_.Succeeded(client->PeerAddress());
    helloHoldOff_.Succeeded(client->PeerAddress());
    LeaveCriticalSection(&clientsLock_);
    client->SetPacketLimit(kCmdMaxPacketSize);
    LogMessageF("Client %s logged in.", client->Name());
    OnLoggedIn(this, client);
    // Broadcasts reach a client from its move to logged in on, but it learns of the move from
    // this reply: the first login's reply goes ahead of them. A repeated login is answered like
    // any other request, behind what was queued before it.
    if (first)
      ReplyAhead(client, kCmdLogin, kReplyAccepted);
    else
      Reply(client, kCmdLogin, kReplyAccepted);
  } else {
    EnterCriticalSection(&clientsLock_);
    throttle_.Failed(client->PeerAddress(), GetTickCount());
    LeaveCriticalSection(&clientsLock_);
    LogMessageF("Client %s login mismatch.", client->Name());
    Reply(client, kCmdLogin, kReplyLoginMismatch);
    // Guessing passwords over one connection ends after a few tries.
    if (client->AddFailedLogin() >= kMaxFailedLogins) {
      LogMessageF("Client %s closed after %u failed logins.", client->Name(), kMaxFailedLogins);
      CloseClient(client);
    }
  }
}

void SocketCom::OnClientPacket(ClientSocket* client, const uint8_t* packet, uint32_t size) {
  const int state = client->GetProtocolState();
  if (state == ClientSocket::kClosed || size < kCmdHeaderSize) return;
  const uint32_t command = ReadU32(packet + 4);
  const uint8_t* payload = packet + kCmdHeaderSize;
  const uint32_t payloadSize = size - kCmdHeaderSize;

  if (command == kCmdHello) {
    uint16_t code;
    const std::string version = FormatClientVersion(payload[2], payload[3]);
    if (payload[0] == kCmdPacketVersion[0] && payload[1] == kCmdPacketVersion[1]) {
      EnterCriticalSection(&clientsLock_);
      if (CountActiveClients() != 0) {
        code = kReplyBusy;
        LogMessageF("Client %s (%s) refused, server is busy.", client->Name(), version.c_str());
      } else if (helloHoldOff_.WaitFor(client->PeerAddress(), GetTickCount()) != 0) {
        // Its address said hello lately and did not log in: others get the place first.
        code = kReplyBusy;
        LogMessageF("Client %s (%s) refused, its address said hello without logging in.",
                    client->Name(), version.c_str());
      } else if (client->MoveTo(ClientSocket::kConfirmed)) {
        client->SetConfirmTick(GetTickCount());
        code = kReplyAccepted;
        LogMessageF("Client %s (%s) confirmed.", client->Name(), version.c_str());
      } else {
        LeaveCriticalSection(&clientsLock_);
        return;  // closed meanwhile (it made room for a newer connection)
      }
      LeaveCriticalSection(&clientsLock_);
    } else {
      code = kReplyIncompatible;
      LogMessageF("Client %s incompatible.", client->Name());
      LogMessage("Client %s: %s", client->Name(),
                 ("packet version " + FormatClientVersion(payload[0], payload[1])).c_str());
    }
    Reply(client, kCmdHello, code);
    if (code != kReplyAccepted) RemoveClient(client);
    return;
  }
  if (state != ClientSocket::kConfirmed && state != ClientSocket::kLoggedIn) {
    LogMessageF("Client %s not confirmed.", client->Name());
    CloseClient(client);
    return;
  }
  if (command == kCmdLogin) {
    // After failed logins from its address a login waits its turn, so that guessing over fresh
    // connections is no faster than over one. Marked under the clients lock, where late clients
    // are dropped: either the drop came first, or the login is answered.
    EnterCriticalSection(&clientsLock_);
    const bool open = client->GetProtocolState() != ClientSocket::kClosed;
    if (open) client->SetLoginPending(true);
    const DWORD wait = throttle_.WaitFor(client->PeerAddress(), GetTickCount());
    LeaveCriticalSection(&clientsLock_);
    if (!open) return;
    AnswerLogin(client, payload, wait);
    client->SetLoginPending(false);
    return;
  }
  if (state != ClientSocket::kLoggedIn) {
    LogMessageF("Client %s not logged in.", client->Name());
    CloseClient(client);
    return;
  }
  switch (command) {
    case kCmdKeepAlive:
      client->Touch();
      Reply(client, kCmdKeepAlive, kReplyAccepted);
      break;
    case kCmdServerConfig: {
      ServerConfig config;
      std::memcpy(&config, payload, sizeof(config));
      config.format.name[sizeof(config.format.name) - 1] = '\0';
      OnServerConfig(this, client, &config);
      break;
    }
    case kCmdStreamsConfig: {
      StreamsConfigTable* table = nullptr;
      const uint32_t count = ReadU32(payload);
      if (AllocListMessage(&table, count) != payloadSize) {
        FreeListMessage(&table);
        break;
      }
      std::memcpy(table, payload, payloadSize);
      TerminateStreamAddresses(table);
      OnStreamsConfig(this, client, table);
      FreeListMessage(&table);
      break;
    }
    default: break;  // accepted, not handled
  }
}
