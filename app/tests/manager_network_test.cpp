// The Manager streams its channels as RTP: on the simulated receiver, channel 32 (the demo
// carrier's 1 kHz tone) and channel 5 stream to 127.0.0.1 in every format of the table, switched
// through the server configuration; the packets of channel 32 are kept for check_rtp.py.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "manager_harness.h"
#include "net/socket_com.h"
#include "net/stream_sender.h"
#include "net_test_support.h"
#include "sound_support.h"

namespace {

// Packets as {double seconds, u16 length, bytes} records.
void SavePackets(const char* name, const std::vector<std::pair<double, std::vector<uint8_t>>>& list) {
  FILE* f = std::fopen(CapturePath(name).c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  for (const auto& p : list) {
    const uint16_t length = uint16_t(p.second.size());
    std::fwrite(&p.first, 8, 1, f);
    std::fwrite(&length, 2, 1, f);
    std::fwrite(p.second.data(), 1, length, f);
  }
  std::fclose(f);
}

// Waits until channel 32's sender runs, its last packet read has the payload type asked for (any
// when negative) and no sender has been replaced for a second: the start (rate, then power with
// every row applied) and a format change each rebuild senders, and a rebuild gives a stream a new
// SSRC.
bool WaitForSettledSenders(ManagerHarness& h, LoopbackReceiver& rx32, int payloadType) {
  std::set<const void*> known;
  DWORD lastChange = GetTickCount();
  int lastType = -1;
  return h.PumpUntil([&] {
    for (const auto& p : rx32.Receive(100, 0))
      if (p.size() > 1) lastType = p[1];
    bool running = false, replaced = false;
    h.manager()->GetSocketCom()->ForEachSender([&](uint32_t row, AbstractServerStreamSocket* sender) {
      if (row == 31) running = sender && sender->IsRunning();
      if (sender && known.insert(sender).second) replaced = true;
    });
    if (replaced || !running || (payloadType >= 0 && lastType != payloadType)) lastChange = GetTickCount();
    return GetTickCount() - lastChange > 1000;
  }, 30000);
}

TEST(ManagerStreaming, ChannelsStreamInEveryFormat) {
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  LoopbackReceiver rx32, rx5;
  s->SetStreamingOn(1);
  SetRow(s, 31, rx32.Destination().c_str(), true);
  SetRow(s, 4, rx5.Destination().c_str(), true);
  s->SetTunedChnl(32);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  ASSERT_NE(m->GetSocketCom(), nullptr);
  ASSERT_TRUE(WaitForSettledSenders(h, rx32, -1));

  struct Format {
    uint8_t compressed, payloadType;
  } formats[] = {{1, kPayloadPcmu}, {1, kPayloadPcma}, {0, kPayloadL16Mono44k},
                 {0, kPayloadL16DeviceRate}};
  for (const Format& f : formats) {
    ServerConfig record = *s->GetServerConfig();
    record.compressed = f.compressed;
    record.format.payloadType = f.payloadType;
    BOOL changed = FALSE;
    ASSERT_EQ(m->ApplyServerConfig(&changed, &record), 0);
    // The kept second and a half starts once the senders built for the change stream alone.
    ASSERT_TRUE(WaitForSettledSenders(h, rx32, f.payloadType)) << int(f.payloadType);
    std::vector<std::pair<double, std::vector<uint8_t>>> kept;
    LARGE_INTEGER frequency, t0, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t0);
    int lastOther = -1;  // channel 5 streams at the same time to its own port
    h.PumpUntil([&] {
      for (const auto& p : rx5.Receive(100, 0)) lastOther = p[1];
      for (auto& p : rx32.Receive(100, 20)) {
        QueryPerformanceCounter(&now);
        kept.emplace_back(double(now.QuadPart - t0.QuadPart) / frequency.QuadPart, std::move(p));
      }
      return false;
    }, 1500);
    // The rest of channel 5's packets: those of the last format piled up while the senders
    // switched, and may not all have been read yet.
    for (const auto& p : rx5.Receive(100000, 0)) lastOther = p[1];
    ASSERT_GT(kept.size(), 20u);
    char name[64];
    std::snprintf(name, sizeof(name), "rtp_ch32_pt%d.bin", f.payloadType);
    SavePackets(name, kept);
    EXPECT_EQ(lastOther, int(f.payloadType));
  }
  // Streaming off: nothing more is sent.
  s->SetStreamingOn(0);
  h.Pump(300);
  rx32.Receive(10000, 50);
  h.Pump(500);
  EXPECT_TRUE(rx32.Receive(1, 200).empty());
  h.DestroyManager();
}

// The senders are built for the rate the receiver runs at: at the start (powered, so that the
// channels are applied and their streams rebuilt) and on a rate change while powered, no sender
// is built for a rate that is not the stored one.
TEST(ManagerStreaming, SendersAreBuiltForTheStoredRate) {
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  for (uint32_t row = 0; row < kChannelCount; ++row) SetRow(s, row, "127.0.0.1:9", false);
  s->GetStreamsConfig()->items[31].active = 1;
  s->SetPowerOn(1);

  // Every sender that appears while the rate is set, with the rate it was built for.
  std::atomic<bool> watching{true};
  std::mutex seenLock;
  std::vector<std::pair<const void*, uint32_t>> seen;
  std::set<const void*> known;
  std::atomic<DWORD> lastBuilt{GetTickCount()};
  std::thread watcher([&] {
    while (watching) {
      if (SocketCom* com = m->GetSocketCom()) {
        com->ForEachSender([&](uint32_t, AbstractServerStreamSocket* sender) {
          std::lock_guard<std::mutex> hold(seenLock);
          if (sender && known.insert(sender).second) {
            seen.emplace_back(sender, sender->DeviceRate());
            lastBuilt = GetTickCount();
          }
        });
      }
      Sleep(1);
    }
  });
  auto settledAt = [&](uint32_t hz) {
    uint32_t rows = 0, right = 0;
    m->GetSocketCom()->ForEachSender([&](uint32_t, AbstractServerStreamSocket* sender) {
      ++rows;
      right += sender && sender->IsRunning() && sender->DeviceRate() == hz;
    });
    return rows == kChannelCount && right == kChannelCount;
  };
  auto checkSeen = [&](uint32_t hz, const char* when) {
    std::lock_guard<std::mutex> hold(seenLock);
    EXPECT_FALSE(seen.empty()) << when;
    for (const auto& built : seen) EXPECT_EQ(built.second, hz) << when;
    seen.clear();
  };

  ASSERT_TRUE(m->StartServices()) << GetLastError();
  const uint32_t index = m->GetSampleRateIndex();
  const uint32_t first = m->SampleRateFromIndex(index);
  EXPECT_TRUE(h.PumpUntil([&] { return settledAt(first); }, 20000)) << first;
  // The start asks for several updates: all must be over before the rate changes (a sender
  // being built as it changes is built for the rate of its time).
  h.PumpUntil([&] { return GetTickCount() - lastBuilt > 1000; }, 30000);
  checkSeen(first, "start");
  for (const std::string& line : h.LogLines())
    EXPECT_EQ(line.find("sample rates are invalid"), std::string::npos) << line;

  const uint32_t nextIndex = (index + 1) % m->GetSampleRateCount();
  const uint32_t next = m->SampleRateFromIndex(nextIndex);
  ASSERT_TRUE(m->SetAudioSampleRate(nextIndex, FALSE)) << GetLastError();
  EXPECT_TRUE(h.PumpUntil([&] { return settledAt(next); }, 20000)) << next;
  h.Pump(200);
  watching = false;
  watcher.join();
  checkSeen(next, "rate change");
  h.DestroyManager();
}

}  // namespace
