// The streams manager: senders built per row on its thread, rebuilt only when their format,
// rate or destination change, fed only while running; the adapter list.
#include "net/socket_com.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "net/stream_sender.h"
#include "net_test_support.h"

namespace {

class SocketComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.reset(NewTestSettings());
    for (uint32_t row = 0; row < kChannelCount; ++row) SetRow(settings_.get(), row, "", false);
    com_.reset(new SocketCom(settings_.get(), TestDspCreate));
    com_->SetDeviceRate(48000);
    com_->OnAdaptersListed.Bind<SocketComTest, &SocketComTest::AdaptersListed>(this);
  }
  void TearDown() override {
    com_->Stop();
    com_.reset();
  }
  void AdaptersListed(SocketCom*) { ++adapterEvents_; }

  // Wakes the streams thread and waits for its update to finish.
  void Update(bool invalidate) {
    const uint32_t before = com_->GetUpdateCount();
    if (invalidate)
      com_->InvalidateAllStreams();
    else
      com_->RecreateStreams();
    const DWORD start = GetTickCount();
    while (com_->GetUpdateCount() == before && GetTickCount() - start < 20000) Sleep(5);
    ASSERT_NE(com_->GetUpdateCount(), before) << "no streams update";
  }
  std::vector<AbstractServerStreamSocket*> Senders() {
    std::vector<AbstractServerStreamSocket*> list;
    com_->ForEachSender([&](uint32_t, AbstractServerStreamSocket* s) { list.push_back(s); });
    return list;
  }
  void Stream(uint32_t row, int blocks) {
    ToneSource tone(1000, 48000, 0.5f);
    std::vector<float> block(2400);
    for (int i = 0; i < blocks; ++i) {
      tone.Fill(block.data(), 2400);
      com_->SendToStream(row, block.data(), 2400);
    }
  }

  std::unique_ptr<AppSettings> settings_;
  std::unique_ptr<SocketCom> com_;
  int adapterEvents_ = 0;
};

TEST_F(SocketComTest, RowsGetSendersAndOnlyRunningOnesAreFed) {
  LoopbackReceiver rx0, rx2;
  SetRow(settings_.get(), 0, rx0.Destination().c_str(), true);
  SetRow(settings_.get(), 1, "239.1.1.174:05001", true);
  SetRow(settings_.get(), 2, rx2.Destination().c_str(), true);
  ServerConfig* config = settings_->GetServerConfig();
  config->compressed = 0;
  config->format.payloadType = kPayloadL16DeviceRate;

  Stream(0, 1);  // before the first update there is no sender: nothing happens
  ASSERT_TRUE(com_->StartStreams(nullptr));
  Stream(0, 1);
  EXPECT_TRUE(rx0.Receive(1, 200).empty());

  LogCapture log;
  Update(false);
  const auto senders = Senders();
  ASSERT_EQ(senders.size(), kChannelCount);
  // A refused destination fails its own row only; the rows after it still get senders.
  int running = 0;
  for (AbstractServerStreamSocket* s : senders) running += s && s->IsRunning();
  EXPECT_EQ(running, 2);
  ASSERT_NE(senders[1], nullptr);
  EXPECT_TRUE(senders[1]->DestinationRejected());
  EXPECT_TRUE(senders[2]->IsRunning());
  EXPECT_EQ(com_->GetServerState(), SocketCom::kServerSenderFailed);
  EXPECT_TRUE(log.Contains("Stream socket's address is incorrect: '239.1.1.174:05001'"));
  EXPECT_EQ(adapterEvents_, 1);

  Stream(1, 2);  // the failed row takes nothing
  EXPECT_EQ(senders[1]->PacketsSent(), 0u);
  Stream(2, 1);  // 2,400 samples at the device rate: ten packets
  EXPECT_EQ(rx2.Receive(10, 10000).size(), 10u);
  EXPECT_TRUE(rx0.Receive(1, 100).empty());
}

TEST_F(SocketComTest, OnlyChangedSendersAreRebuilt) {
  LoopbackReceiver rx0, rx5;
  SetRow(settings_.get(), 0, rx0.Destination().c_str(), true);
  SetRow(settings_.get(), 5, rx5.Destination().c_str(), true);
  ASSERT_TRUE(com_->StartStreams(nullptr));
  Update(false);
  const auto first = Senders();
  ASSERT_TRUE(first[0]->IsRunning());
  EXPECT_EQ(first[0]->PayloadType(), kPayloadPcmu);

  // Nothing changed: every sender stays, so no stream drops out.
  Update(true);
  EXPECT_EQ(Senders(), first);

  // A new destination for one row rebuilds that row only.
  LoopbackReceiver rx7;
  SetRow(settings_.get(), 7, rx7.Destination().c_str(), true);
  com_->InvalidateStream(7);
  Update(false);
  auto now = Senders();
  for (uint32_t row = 0; row < kChannelCount; ++row)
    EXPECT_EQ(now[row] == first[row], row != 7) << row;
  EXPECT_TRUE(now[7]->IsRunning());

  // A format change rebuilds every row with the new format.
  ServerConfig* config = settings_->GetServerConfig();
  config->format.payloadType = kPayloadPcma;
  Update(true);
  const auto alaw = Senders();
  for (uint32_t row = 0; row < kChannelCount; ++row) {
    EXPECT_NE(alaw[row], now[row]) << row;
    EXPECT_EQ(alaw[row]->PayloadType(), kPayloadPcma) << row;
  }
  Stream(5, 6);
  const auto packets = rx5.Receive(5, 10000);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(packets[0][1], kPayloadPcma);

  // So does a new device rate.
  com_->SetDeviceRate(96000);
  Update(true);
  const auto rate = Senders();
  for (uint32_t row = 0; row < kChannelCount; ++row) {
    EXPECT_NE(rate[row], alaw[row]) << row;
    EXPECT_EQ(rate[row]->DeviceRate(), 96000u) << row;
  }
}

TEST_F(SocketComTest, StopTwiceIsHarmlessAndStartsAgain) {
  SetRow(settings_.get(), 0, "127.0.0.1:9", true);
  HANDLE thread = nullptr;
  ASSERT_TRUE(com_->StartStreams(&thread));
  Update(false);
  com_->Stop();
  com_->Stop();
  EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_TRUE(Senders().empty());
  float block[16] = {};
  com_->SendToStream(0, block, 16);
  // Started again (a second start of the services): the rows get senders again.
  ASSERT_TRUE(com_->StartStreams(nullptr));
  EXPECT_FALSE(com_->StartStreams(nullptr));  // while running, once is enough
  Update(false);
  const auto again = Senders();
  ASSERT_EQ(again.size(), kChannelCount);
  EXPECT_TRUE(again[0]->IsRunning());
}

// Holds a thread at a point until the test lets it go (or the limit passes, so that a test
// whose mend is missing fails instead of hanging).
struct Gate {
  HANDLE reached = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE open = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Gate() {
    CloseHandle(reached);
    CloseHandle(open);
  }
  void Hold(DWORD limitMs) {
    SetEvent(reached);
    WaitForSingleObject(open, limitMs);
  }
};

// A second rate change while the streams thread still rebuilds for the first: the pass built
// for the first rate gives way at once, and the received rows get senders for the current rate
// before any other row is built. Here the first pass is held at the first row not received
// (the received rows are already rebuilt, for a rate about to be left), and after the second
// change every row not received is held until the received rows take audio again.
TEST_F(SocketComTest, ASecondRateChangeInsideARebuildGivesTheReceivedRowsAudioFirst) {
  const uint32_t received[] = {3, 40};
  auto isReceived = [&](uint32_t row) { return row == received[0] || row == received[1]; };
  for (uint32_t row = 0; row < kChannelCount; ++row)
    SetRow(settings_.get(), row, "127.0.0.1:9", isReceived(row));
  ASSERT_TRUE(com_->StartStreams(nullptr));
  Update(false);

  auto firstPass = std::make_shared<Gate>();
  auto fed = std::make_shared<Gate>();  // reached: a row not received waits; open: fed again
  auto secondChange = std::make_shared<std::atomic<bool>>(false);
  auto built = std::make_shared<std::vector<uint32_t>>();  // rows built after the second change
  com_->SetSenderBuildHook([=](uint32_t row, uint32_t) {
    if (isReceived(row)) {
      if (*secondChange) built->push_back(row);
      return;
    }
    if (!*secondChange) return firstPass->Hold(30000);
    built->push_back(row);
    fed->Hold(30000);
  });
  std::atomic<uint32_t> takenMask{0};
  com_->SetBlockObserver([&](uint32_t row, uint32_t, const AbstractServerStreamSocket* taker) {
    if (taker && taker->DeviceRate() == 48000)
      takenMask |= row == received[0] ? 1u : row == received[1] ? 2u : 0u;
  });

  com_->SetDeviceRate(192000);
  com_->InvalidateAllStreams();
  ASSERT_EQ(WaitForSingleObject(firstPass->reached, 20000), WAIT_OBJECT_0);
  com_->SetDeviceRate(48000);
  *secondChange = true;
  com_->InvalidateAllStreams();
  const DWORD start = GetTickCount();
  SetEvent(firstPass->open);

  // The channels run at the new rate: their blocks are offered until both rows take them.
  std::vector<float> block(2400, 0.25f);
  while (takenMask != 3u && GetTickCount() - start < 10000) {
    for (uint32_t row : received) com_->SendToStream(row, block.data(), 2400);
    Sleep(10);
  }
  const DWORD resumedMs = GetTickCount() - start;
  const uint32_t mask = takenMask;
  SetEvent(fed->open);
  EXPECT_EQ(mask, 3u) << "received rows taking audio after " << resumedMs << " ms";
  std::printf("received rows took audio %lu ms after the second change\n", resumedMs);
  // Rebuilt after the second change: only the received rows (the others still have senders of
  // the rate now current), and those first.
  auto atRate = [&] {
    uint32_t right = 0;
    com_->ForEachSender([&](uint32_t, AbstractServerStreamSocket* sender) {
      right += sender && sender->IsRunning() && sender->DeviceRate() == 48000;
    });
    return right == kChannelCount;
  };
  const DWORD settle = GetTickCount();
  while (!atRate() && GetTickCount() - settle < 60000) Sleep(20);
  EXPECT_TRUE(atRate());
  com_->SetSenderBuildHook(nullptr);
  com_->SetBlockObserver(nullptr);
  com_->Stop();  // no build runs after this: the list is read alone
  ASSERT_GE(built->size(), 2u);
  EXPECT_TRUE(isReceived((*built)[0]) && isReceived((*built)[1]))
      << "first rows built after the second change: " << (*built)[0] << ", " << (*built)[1];
}

// A destination whose packets leave slowly (its send held here) does not hold the rebuild of
// the rows after it: the good row's stream goes on in the new format while the slow one's old
// sender is still inside its send. Once let go, that sender stops between packets (the rest of
// its batch is not sent) and the update ends with it cleaned up.
TEST_F(SocketComTest, ASlowDestinationDoesNotHoldTheOtherRowsRebuild) {
  LoopbackReceiver rxSlow, rxGood;
  SetRow(settings_.get(), 0, rxSlow.Destination().c_str(), true);
  SetRow(settings_.get(), 1, rxGood.Destination().c_str(), true);
  ServerConfig* config = settings_->GetServerConfig();
  config->compressed = 0;
  config->format.payloadType = kPayloadL16DeviceRate;
  const u_short slowPort = htons(rxSlow.Port());
  auto slow = std::make_shared<Gate>();
  auto slowSends = std::make_shared<std::atomic<uint32_t>>(0);
  SetPacketSendHook([=](const sockaddr_in& to) {
    if (to.sin_port != slowPort) return;
    if (++*slowSends == 1) slow->Hold(30000);
  });
  struct Unhook {
    ~Unhook() { SetPacketSendHook(nullptr); }
  } unhook;
  ASSERT_TRUE(com_->StartStreams(nullptr));
  Update(false);

  // One block for the slow row: ten packets, the first held in its send.
  ToneSource tone(1000, 48000, 0.5f);
  std::vector<float> block(2400);
  tone.Fill(block.data(), 2400);
  com_->SendToStream(0, block.data(), 2400);
  ASSERT_EQ(WaitForSingleObject(slow->reached, 10000), WAIT_OBJECT_0);

  // A new format: the slow row is rebuilt first, then the good one.
  const uint32_t updates = com_->GetUpdateCount();
  config->format.payloadType = kPayloadL16Mono44k;
  com_->InvalidateAllStreams();
  const DWORD start = GetTickCount();
  int goodType = -1;
  while (goodType != kPayloadL16Mono44k && GetTickCount() - start < 10000) {
    tone.Fill(block.data(), 2400);
    com_->SendToStream(1, block.data(), 2400);
    for (const auto& p : rxGood.Receive(100, 10)) goodType = p[1];
  }
  const DWORD goodMs = GetTickCount() - start;
  const bool heldMeanwhile = WaitForSingleObject(slow->open, 0) == WAIT_TIMEOUT;
  const uint32_t sendsAtRelease = *slowSends;
  SetEvent(slow->open);
  EXPECT_EQ(goodType, kPayloadL16Mono44k) << "after " << goodMs << " ms";
  EXPECT_TRUE(heldMeanwhile);
  std::printf("good row streamed its new format %lu ms after the change\n", goodMs);

  // The update ends once the slow row's old sender is gone; it sent nothing after its held
  // packet, and only that packet reached its destination.
  const DWORD end = GetTickCount();
  while (com_->GetUpdateCount() == updates && GetTickCount() - end < 20000) Sleep(5);
  EXPECT_NE(com_->GetUpdateCount(), updates);
  EXPECT_EQ(*slowSends, sendsAtRelease);
  EXPECT_EQ(rxSlow.Receive(100, 300).size(), 1u);
}

// A fabricated adapter list: only adapters that join IPv4 groups are kept, with those groups.
TEST(NetworkAdapters, OnlyIpv4MulticastGroupsOfMulticastAdapters) {
  sockaddr_in v4a{}, v4b{};
  v4a.sin_family = v4b.sin_family = AF_INET;
  v4a.sin_addr.s_addr = inet_addr("239.1.2.3");
  v4b.sin_addr.s_addr = inet_addr("224.0.0.251");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  IP_ADAPTER_MULTICAST_ADDRESS m[5] = {};
  auto set = [](IP_ADAPTER_MULTICAST_ADDRESS& e, void* address, int size,
                IP_ADAPTER_MULTICAST_ADDRESS* next) {
    e.Address.lpSockaddr = static_cast<sockaddr*>(address);
    e.Address.iSockaddrLength = size;
    e.Next = next;
  };
  set(m[0], &v6, sizeof(v6), &m[1]);  // adapter A: IPv6, then two IPv4 groups
  set(m[1], &v4a, sizeof(v4a), &m[2]);
  set(m[2], &v4b, sizeof(v4b), nullptr);
  set(m[3], &v4a, sizeof(v4a), nullptr);  // adapter B: flagged no-multicast
  set(m[4], &v6, sizeof(v6), nullptr);    // adapter C: IPv6 only
  IP_ADAPTER_ADDRESSES a[3] = {};
  wchar_t names[3][8] = {L"A", L"B", L"C"};
  for (int i = 0; i < 3; ++i) {
    a[i].Description = names[i];
    a[i].Next = i < 2 ? &a[i + 1] : nullptr;
  }
  a[0].FirstMulticastAddress = &m[0];
  a[1].FirstMulticastAddress = &m[3];
  a[1].Flags = IP_ADAPTER_NO_MULTICAST;
  a[2].FirstMulticastAddress = &m[4];

  const std::vector<NetAdapterAddrs> list = CollectMulticastAdapters(a);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].description, L"A");
  ASSERT_EQ(list[0].addresses.size(), 2u);
  const uint8_t packed[8] = {239, 1, 0, 0, 0, 0, 2, 3};
  EXPECT_EQ(std::memcmp(list[0].addresses[0].bytes, packed, 8), 0);
  EXPECT_EQ(FormatIPv4(&list[0].addresses[1]), TmyString("224.0.0.251"));
}

// This machine's list: listed once the first update has built every row; every address is an
// IPv4 multicast group.
TEST_F(SocketComTest, AdaptersOfThisMachine) {
  ASSERT_TRUE(com_->StartStreams(nullptr));
  Update(false);
  EXPECT_EQ(adapterEvents_, 1);
  for (const NetAdapterAddrs& adapter : com_->GetAdapterList()) {
    EXPECT_FALSE(adapter.addresses.empty());
    for (const Pack_NetAddr& address : adapter.addresses) {
      EXPECT_GE(address.bytes[0], 224);
      EXPECT_LE(address.bytes[0], 239);
    }
  }
  std::printf("adapters with IPv4 multicast groups: %zu\n", com_->GetAdapterList().size());
  Update(false);  // listed already: not listed again
  EXPECT_EQ(adapterEvents_, 1);
}

// Three fabricated adapters with two IPv4 groups each, handed out like GetAdaptersAddresses
// does, slowly, as a busy system may.
struct FakeAdapters {
  sockaddr_in groups[6] = {};
  IP_ADAPTER_MULTICAST_ADDRESS multicast[6] = {};
  wchar_t names[3][16] = {L"Fake adapter 1", L"Fake adapter 2", L"Fake adapter 3"};
  IP_ADAPTER_ADDRESSES adapters[3] = {};
  FakeAdapters() {
    for (int i = 0; i < 6; ++i) {
      groups[i].sin_family = AF_INET;
      groups[i].sin_addr.s_addr = htonl(0xEF000001u + uint32_t(i));  // 239.0.0.1 ...
      multicast[i].Address.lpSockaddr = reinterpret_cast<sockaddr*>(&groups[i]);
      multicast[i].Address.iSockaddrLength = sizeof(sockaddr_in);
      multicast[i].Next = i % 2 == 0 ? &multicast[i + 1] : nullptr;
    }
    for (int a = 0; a < 3; ++a) {
      adapters[a].Description = names[a];
      adapters[a].FirstMulticastAddress = &multicast[2 * a];
      adapters[a].Next = a < 2 ? &adapters[a + 1] : nullptr;
    }
  }
};
const FakeAdapters g_fakeAdapters;

ULONG WINAPI SlowFakeAdapters(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES buffer, PULONG size) {
  if (!buffer || *size < sizeof(IP_ADAPTER_ADDRESSES)) {
    *size = sizeof(IP_ADAPTER_ADDRESSES);
    return ERROR_BUFFER_OVERFLOW;
  }
  Sleep(20);
  *buffer = g_fakeAdapters.adapters[0];
  return NO_ERROR;
}

// The list is built anew after every restart while the main window may read it: a reader sees
// the whole list every time, never a cleared or half-filled one.
TEST_F(SocketComTest, ReadersNeverSeeTheAdapterListHalfBuilt) {
  com_->SetAdapterSource(SlowFakeAdapters);
  ASSERT_TRUE(com_->StartStreams(nullptr));
  Update(false);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, wrong{0};
  std::thread reader([&] {
    while (!done) {
      const auto list = com_->GetAdapterList();
      bool whole = list.size() == 3;
      for (size_t a = 0; whole && a < list.size(); ++a) {
        const NetAdapterAddrs& adapter = list[a];
        whole = adapter.description == g_fakeAdapters.names[a] && adapter.addresses.size() == 2 &&
                adapter.addresses[0].bytes[0] == 239 && adapter.addresses[0].bytes[7] == 2 * a + 1 &&
                adapter.addresses[1].bytes[7] == 2 * a + 2;
      }
      if (!whole) ++wrong;
      ++reads;
    }
  });
  for (int restart = 0; restart < 5; ++restart) {
    com_->Stop();
    ASSERT_TRUE(com_->StartStreams(nullptr));
    Update(false);
  }
  // The reader has read at least once, however late its thread ran.
  for (const DWORD start = GetTickCount(); reads == 0 && GetTickCount() - start < 30000;) Sleep(5);
  done = true;
  reader.join();
  EXPECT_EQ(adapterEvents_, 6);  // listed again after every restart
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
