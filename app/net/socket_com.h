// SocketCom: the application's network side. It keeps one RTP stream sender per row of the
// streams configuration, builds them on a streams thread of its own, lists the computer's
// network adapters with their IPv4 multicast addresses, and carries the TCP command server,
// which the application itself never starts.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app_helpers.h"
#include "core/streams_config.h"
#include "framework/myEvent.h"
#include "net/cmd_protocol.h"
#include "net/cmd_server.h"
#include "olkdsp.h"

class AppSettings;
class AbstractServerStreamSocket;
class ClientSocket;
class CmdMessage;
class ServerListenSocket;
struct ServerConfig;

// One listed adapter: its description and its IPv4 multicast addresses.
struct NetAdapterAddrs {
  std::wstring description;
  std::vector<Pack_NetAddr> addresses;
};
// The adapters of a GetAdaptersAddresses list that join IPv4 multicast groups, with those groups.
// May throw std::bad_alloc.
std::vector<NetAdapterAddrs> CollectMulticastAdapters(const IP_ADAPTER_ADDRESSES* first);

// GetAdaptersAddresses, or a stand-in of the same shape.
using AdapterSourceFn = ULONG(WINAPI*)(ULONG family, ULONG flags, PVOID reserved,
                                       PIP_ADAPTER_ADDRESSES addresses, PULONG size);

// Starts a thread; *ours keeps a duplicate of the handle, *out (when given) gets the handle.
bool StartOwnedThread(unsigned(__stdcall* entry)(void*), void* self, HANDLE* ours, HANDLE* out);

class AbstractClientSocketObserver {
 public:
  virtual ~AbstractClientSocketObserver() = default;
  virtual void OnClientPacket(ClientSocket* client, const uint8_t* packet, uint32_t size) = 0;
  virtual void OnInvalidData(ClientSocket* client) = 0;
  virtual void RemoveClient(ClientSocket* client) = 0;
};

// What the streams thread builds a row's sender from; a sender is rebuilt only when this
// changes (or the row is marked).
struct StreamSenderKind {
  uint8_t compressed;
  uint8_t payloadType;
  uint32_t deviceRate;
  char destination[kStreamAddressSize];
  bool operator==(const StreamSenderKind& o) const;
};

class SocketCom : public AbstractClientSocketObserver {
 public:
  enum ServerState : int {
    kServerNone = 0,
    kServerSenderFailed = 1,
    kServerListening = 2,
    kServerNoSocket = 3,
    kServerListenFailed = 4,
    kServerClientFailed = 5,
  };

  TmyEvent<SocketCom*, ClientSocket*> OnLoggedIn;
  TmyEvent<SocketCom*, ClientSocket*, const ServerConfig*> OnServerConfig;
  TmyEvent<SocketCom*, ClientSocket*, const StreamsConfigTable*> OnStreamsConfig;
  TmyEvent<SocketCom*> OnAdaptersListed;

  SocketCom(AppSettings* settings, OlkDspCreateInstanceFn dspCreate);
  ~SocketCom() override;
  SocketCom(const SocketCom&) = delete;
  SocketCom& operator=(const SocketCom&) = delete;

  // --- RTP streaming
  bool StartStreams(HANDLE* thread);
  void SetDeviceRate(uint32_t hz);
  uint32_t GetDeviceRate() const { return deviceRate_; }
  void RecreateStreams();
  void InvalidateAllStreams();
  void InvalidateStream(uint32_t row);
  void SendToStream(uint32_t row, const float* samples, uint32_t count);
  void Stop();
  // A copy of the adapter list as last listed: always a whole list, never one being rebuilt
  // (empty before the first listing, or when the copy cannot be made).
  std::vector<NetAdapterAddrs> GetAdapterList() const;
  // Where the adapters are listed from (the system's list unless replaced).
  void SetAdapterSource(AdapterSourceFn source) { adapterSource_ = source; }
  int GetServerState() const { return serverState_; }
  // Number of streams updates finished (tests wait for it).
  uint32_t GetUpdateCount() const { return updates_; }
  // Tests: hook(row, deviceRate) runs on the streams thread before each sender is built, with
  // the rate it is built for, outside every lock (a test may hold the build there); observer(row, count, taker) runs for every block handed
  // to SendToStream, under the streams lock and before the block reaches its sender, with the
  // sender that takes it (null when none does).
  using SenderBuildHook = std::function<void(uint32_t row, uint32_t deviceRate)>;
  using BlockObserver = std::function<void(uint32_t row, uint32_t count,
                                           const AbstractServerStreamSocket* taker)>;
  void SetSenderBuildHook(SenderBuildHook hook);
  void SetBlockObserver(BlockObserver observer);
  // Calls visit(row, sender) for every row under the streams lock (tests and diagnostics).
  template <class Visit>
  void ForEachSender(Visit visit);
  // Calls visit(client) for every client in the list under the clients lock (tests and
  // diagnostics).
  template <class Visit>
  void ForEachClient(Visit visit);

  // --- command server (never started by the application)
  bool StartServer(HANDLE* thread);
  // The address the server listens on, in network order; loopback unless configured.
  void SetServerAddress(uint32_t address) { serverAddress_ = address; }
  // A client that has not logged in after this long is dropped.
  void SetLoginTimeout(DWORD ms) { loginTimeoutMs_ = ms; }
  // Failed logins from one address delay the next login from it: first by firstMs, doubling
  // with every further failure up to longestMs.
  void SetLoginThrottle(DWORD firstMs, DWORD longestMs);
  // A hello that ends without a login keeps its address from the hello place for a while: first
  // for firstMs, doubling with every further one up to longestMs; a login from it forgets that.
  void SetHelloHoldOff(DWORD firstMs, DWORD longestMs);
  static constexpr DWORD kHelloHoldOffMs = 2000;
  static constexpr DWORD kLongestHelloHoldOffMs = 60000;
  // A client that said hello and has not logged in after this long is dropped: it keeps every
  // other client's hello busy meanwhile.
  static constexpr DWORD kConfirmTimeoutMs = 5000;
  void SetConfirmTimeout(DWORD ms) { confirmTimeoutMs_ = ms; }
  // How this computer's name is looked up before listening (gethostbyname unless replaced).
  void SetHostLookup(HostLookupFn lookup) { hostLookup_ = lookup; }
  // Failed logins a connection may make before it is closed.
  static constexpr uint32_t kMaxFailedLogins = 3;
  static constexpr uint32_t kMaxClients = 64;
  void Reply(ClientSocket* client, uint32_t command, uint16_t code);
  // Queues the message to every logged-in client, then wakes each of them; a message no client
  // took is freed here.
  void Broadcast(CmdMessage* message);
  // Drops every client that has sent no keep-alive for longer than the silence limit (the
  // connection counts as its first one).
  void DropSilentClients();
  static constexpr DWORD kSilenceTimeoutMs = 30000;
  void SetSilenceTimeout(DWORD ms) { silenceTimeoutMs_ = ms; }
  uint32_t CountActiveClients();
  bool IsListening() const { return listening_; }
  uint16_t GetListeningPort() const { return listeningPort_; }

  // AbstractClientSocketObserver
  void OnClientPacket(ClientSocket* client, const uint8_t* packet, uint32_t size) override;
  void OnInvalidData(ClientSocket* client) override;
  void RemoveClient(ClientSocket* client) override;

 private:
  static unsigned __stdcall StreamsThreadEntry(void* self);
  void StreamsThread();
  struct StreamJob {
    uint32_t row;
    StreamSenderKind kind;
    bool marked;  // InvalidateStream asked for it
  };
  void UpdateStreams(bool checkAll);
  bool CollectStreamJobs(bool checkAll, std::vector<StreamJob>* jobs);
  StreamSenderKind WantedKind(uint32_t row) const;
  AbstractServerStreamSocket* CreateStreamSocket(const StreamSenderKind& kind);
  void DeleteAllStreams();
  void ListNetworkAdapters();
  void ClearAdapterList();

  static unsigned __stdcall ServerThreadEntry(void* self);
  DWORD ServerThread();
  bool CreateListeningSocket(HANDLE networkEvent);
  void DeleteListeningSocket();
  bool AcceptClient();  // false ends the server thread
  bool MakeRoomForClient();
  void CloseClient(ClientSocket* client);
  void RemoveClosedClients();
  void CloseAllClients();
  void DropLateClients();
  // Marks the client closed (under the clients lock) and holds a hello without a login against
  // its address.
  void MarkClosed(ClientSocket* client);
  void ClosedFrom(ClientSocket* client, int previousState);
  void AnswerLogin(ClientSocket* client, const uint8_t* digest, DWORD wait);
  // A reply sent ahead of the messages queued for the client.
  void ReplyAhead(ClientSocket* client, uint32_t command, uint16_t code);
  void EnqueueTo(ClientSocket* client, CmdMessage* message);
  void SignalClients();
  static void CALLBACK RemoveClosedClientsApc(ULONG_PTR self);

  AppSettings* settings_;
  OlkDspCreateInstanceFn dspCreate_;
  CRITICAL_SECTION streamsLock_;
  CRITICAL_SECTION serverLock_;
  CRITICAL_SECTION clientsLock_;  // also guards the login throttle and the hello hold-off
  mutable CRITICAL_SECTION adaptersLock_;
  std::atomic<uint32_t> deviceRate_{0};
  std::atomic<int> serverState_{kServerNone};
  HANDLE streamsThread_ = nullptr;
  HANDLE serverThread_ = nullptr;
  std::vector<AbstractServerStreamSocket*> senders_;  // one per row; empty before the start
  std::vector<StreamSenderKind> senderKinds_;
  std::vector<uint8_t> rowMarked_;  // InvalidateStream asked for a new sender
  std::shared_ptr<const SenderBuildHook> buildHook_;  // guarded by the streams lock
  BlockObserver blockObserver_;                      // guarded by the streams lock
  bool adaptersListed_ = false;
  std::vector<NetAdapterAddrs> adapters_;
  AdapterSourceFn adapterSource_ = GetAdaptersAddresses;
  ServerListenSocket* listenSocket_ = nullptr;
  std::vector<ClientSocket*> clients_;
  HANDLE stopEvent_ = nullptr;
  HANDLE recreateEvent_ = nullptr;
  HANDLE invalidateEvent_ = nullptr;
  HANDLE serverWakeEvent_ = nullptr;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> updates_{0};
  uint32_t serverAddress_;
  uint16_t listeningPort_ = 0;
  DWORD loginTimeoutMs_ = 30000;
  DWORD confirmTimeoutMs_ = kConfirmTimeoutMs;
  DWORD silenceTimeoutMs_ = kSilenceTimeoutMs;
  HostLookupFn hostLookup_ = gethostbyname;
  AddressBackoff throttle_;
  AddressBackoff helloHoldOff_;
};

template <class Visit>
void SocketCom::ForEachClient(Visit visit) {
  EnterCriticalSection(&clientsLock_);
  for (ClientSocket* c : clients_) visit(c);
  LeaveCriticalSection(&clientsLock_);
}

template <class Visit>
void SocketCom::ForEachSender(Visit visit) {
  EnterCriticalSection(&streamsLock_);
  for (uint32_t i = 0; i < senders_.size(); ++i) visit(i, senders_[i]);
  LeaveCriticalSection(&streamsLock_);
}
