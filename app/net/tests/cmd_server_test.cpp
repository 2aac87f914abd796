// The command connection's sending side on a loopback TCP pair, and the listening socket's
// start-up.
#include "net/cmd_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/socket_com.h"
#include "net_test_support.h"

namespace {

// A command connection over the server end of a loopback pair whose other end never reads.
class SendingSocket : public AbstractCmdSocket {
 public:
  explicit SendingSocket(SOCKET s) {
    cmdSocket_ = s;
    std::snprintf(name_, sizeof(name_), "'test'");
  }
  void OnPacket(const uint8_t*, uint32_t) override {}
  void OnInvalidData() override {}
  void OnSendFailed() override { ++sendFailures; }
  int sendFailures = 0;
};

struct LoopbackPair {
  SOCKET server = INVALID_SOCKET, peer = INVALID_SOCKET;
  LoopbackPair() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    peer = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof(small));
    connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    server = accept(listener, nullptr, nullptr);
    closesocket(listener);
    u_long nonBlocking = 1;
    ioctlsocket(server, FIONBIO, &nonBlocking);
  }
  ~LoopbackPair() {
    closesocket(server);
    closesocket(peer);
    WSACleanup();
  }
};

// What a peer does not read is kept up to the bound and not a byte more; the send that would
// go past it ends the connection, which is reported once and logged once, however much more is
// sent or flushed after it.
TEST(CmdSocketSending, KeptBytesStopAtTheBoundOnce) {
  LogCapture log;
  LoopbackPair pair;
  ASSERT_NE(pair.server, INVALID_SOCKET);
  SendingSocket sender(pair.server);
  const std::vector<uint8_t> chunk(1000, 0x5A);
  size_t keptBeforeFailure = 0, sent = 0;
  while (sent < 64u << 20) {
    keptBeforeFailure = sender.KeptBytes();
    if (!sender.SendData(chunk.data(), uint32_t(chunk.size()))) break;
    sent += chunk.size();
  }
  ASSERT_LT(sent, 64u << 20) << "a peer that does not read was never given up";
  EXPECT_LE(keptBeforeFailure, AbstractCmdSocket::kMaxPendingBytes);
  EXPECT_GT(keptBeforeFailure + chunk.size(), AbstractCmdSocket::kMaxPendingBytes);
  EXPECT_EQ(AbstractCmdSocket::kMaxPendingBytes, size_t(2) << 20);
  EXPECT_EQ(sender.KeptBytes(), 0u) << "the kept bytes are let go with the connection";
  EXPECT_FALSE(sender.SendData(chunk.data(), uint32_t(chunk.size())));
  sender.FlushQueue();
  EXPECT_EQ(sender.sendFailures, 1);
  EXPECT_EQ(log.Count("does not read what is sent to it"), 1u);
}

// Everything the peer end receives while the sender is flushed, until want bytes are in.
std::vector<uint8_t> DrainPeer(LoopbackPair& pair, SendingSocket& sender, size_t want) {
  std::vector<uint8_t> got;
  std::vector<char> chunk(1 << 16);
  while (got.size() < want) {
    sender.FlushQueue();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(pair.peer, &readable);
    timeval wait{5, 0};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) break;
    const int n = recv(pair.peer, chunk.data(), int(chunk.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + n);
  }
  return got;
}

// A reply sent ahead of the queue goes out before the messages queued earlier, but never before
// bytes kept back from an earlier send; an ordinary reply goes behind the queued messages unless
// it has to wait behind kept bytes itself. Either way the queued message follows whole.
TEST(CmdSocketSending, ReplyAheadOfTheQueueStaysBehindKeptBytes) {
  struct Case {
    bool ahead, keptBefore;
    const char* order;  // K kept bytes, R the reply, M the queued message
  } cases[] = {
      {true, false, "RM"},
      {false, false, "MR"},
      {true, true, "KRM"},
      {false, true, "KRM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ahead ? "ahead" : "in order") +
                 (c.keptBefore ? ", bytes kept" : ""));
    LoopbackPair pair;
    ASSERT_NE(pair.server, INVALID_SOCKET);
    SendingSocket sender(pair.server);
    // Bytes sent until the socket takes no more: the rest of the last send is kept back.
    const std::vector<uint8_t> filler(1 << 16, 'K');
    size_t kept = 0;
    while (c.keptBefore && sender.KeptBytes() == 0 && kept < (64u << 20)) {
      ASSERT_TRUE(sender.SendData(filler.data(), uint32_t(filler.size())));
      kept += filler.size();
    }
    ASSERT_EQ(sender.KeptBytes() > 0, c.keptBefore);
    const std::vector<uint8_t> message(3000, 'M'), reply(14, 'R');
    CmdMessage* queued = CmdMessage::Create(message.data(), uint32_t(message.size()));
    ASSERT_NE(queued, nullptr);
    queued->AddRef();
    sender.Enqueue(queued, false);
    ASSERT_TRUE(c.ahead ? sender.SendAhead(reply.data(), uint32_t(reply.size()))
                        : sender.SendData(reply.data(), uint32_t(reply.size())));
    const std::vector<uint8_t> got =
        DrainPeer(pair, sender, kept + message.size() + reply.size());
    // The received bytes as runs of their letters: each part must arrive as one run.
    std::string order;
    for (size_t i = 0; i < got.size(); ++i)
      if (i == 0 || got[i] != got[i - 1]) order += char(got[i]);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(got.size(), kept + message.size() + reply.size());
    EXPECT_EQ(sender.QueuedCount(), 0u);
    EXPECT_EQ(sender.sendFailures, 0);
    queued->Release();
  }
}

hostent* WSAAPI NoHost(const char*) { return nullptr; }

// The server looks this computer's name up before it binds; when that fails it does not listen.
TEST(CmdServerStart, HostNameLookupFailureMeansNotListening) {
  LogCapture log;
  std::unique_ptr<AppSettings> settings(NewTestSettings());
  settings->GetServerConfig()->port = 0;
  SocketCom com(settings.get(), TestDspCreate);
  com.SetHostLookup(NoHost);
  HANDLE thread = nullptr;
  ASSERT_TRUE(com.StartServer(&thread));
  const DWORD start = GetTickCount();
  while (com.GetServerState() == SocketCom::kServerNone && GetTickCount() - start < 10000) Sleep(5);
  EXPECT_EQ(com.GetServerState(), SocketCom::kServerListenFailed);
  EXPECT_FALSE(com.IsListening());
  EXPECT_TRUE(log.Contains("Getting host name failed."));
  com.Stop();
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
}

}  // namespace
