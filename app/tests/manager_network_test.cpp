// The Manager streams its channels as RTP: on the simulated receiver, channel 32 (the demo
// carrier's 1 kHz tone) and channel 5 stream to 127.0.0.1 in every format of the table, switched
// through the server configuration; the packets of channel 32 are kept for check_rtp.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "manager_harness.h"
#include "net/socket_com.h"
#include "net/stream_sender.h"
#include "net_test_support.h"
#include "sound_support.h"

namespace {

// Packets as {double seconds, u16 length, bytes} records; an empty one is a time the socket was
// found empty.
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

// Waits until the rows a check reads have running senders of the format asked for (any when
// negative), none of those rows has had its sender replaced for a second, and the last packet
// read from channel 32 has that payload type: the start (rate, then power with every row
// applied) and a format change each rebuild senders, and a rebuild gives a stream a new SSRC.
// The other rows may still be rebuilding; the rows received are rebuilt first.
bool WaitForSettledSenders(ManagerHarness& h, LoopbackReceiver& rx32, int payloadType,
                           std::initializer_list<uint32_t> rows = {31}) {
  std::map<uint32_t, const void*> current;
  DWORD lastChange = GetTickCount();
  int lastType = -1;
  return h.PumpUntil([&] {
    for (const auto& p : rx32.Receive(100, 0))
      if (p.size() > 1) lastType = p[1];
    bool ready = true, replaced = false;
    h.manager()->GetSocketCom()->ForEachSender([&](uint32_t row, AbstractServerStreamSocket* sender) {
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) return;
      ready = ready && sender && sender->IsRunning() &&
              (payloadType < 0 || sender->PayloadType() == payloadType);
      const auto known = current.find(row);
      if (known == current.end() || known->second != sender) replaced = true;
      current[row] = sender;
    });
    if (replaced || !ready || (payloadType >= 0 && lastType != payloadType)) lastChange = GetTickCount();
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
  ASSERT_TRUE(WaitForSettledSenders(h, rx32, -1, {31, 4}));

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
    ASSERT_TRUE(WaitForSettledSenders(h, rx32, f.payloadType, {31, 4})) << int(f.payloadType);
    // Kept as the stream runs: what queued up before now would come as a burst.
    rx32.Receive(100000, 0);
    std::vector<std::pair<double, std::vector<uint8_t>>> kept;
    size_t packets = 0;
    LARGE_INTEGER frequency, t0, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t0);
    auto seconds = [&] {
      QueryPerformanceCounter(&now);
      return double(now.QuadPart - t0.QuadPart) / frequency.QuadPart;
    };
    int lastOther = -1;  // channel 5 streams at the same time to its own port
    // At least four seconds, over which a sender's pace error outgrows a stall, and longer where
    // a loaded machine sent little meanwhile. A packet is kept with the time it was taken, and
    // each time the socket is found empty with that time and no packet: a packet taken after it
    // arrived after it, however late this thread ran.
    h.PumpUntil([&] {
      for (const auto& p : rx5.Receive(100, 0)) lastOther = p[1];
      for (int n = 0; n < 100; ++n) {
        const double looked = seconds();
        auto p = rx32.Receive(1, 0);
        if (p.empty()) {
          kept.emplace_back(looked, std::vector<uint8_t>());
          p = rx32.Receive(1, 20);
          if (p.empty()) break;
        }
        kept.emplace_back(seconds(), std::move(p[0]));
        ++packets;
      }
      return seconds() >= 4.0 && packets > 20;
    }, 30000);
    // The rest of channel 5's packets: those of the last format piled up while the senders
    // switched, and may not all have been read yet.
    for (const auto& p : rx5.Receive(100000, 0)) lastOther = p[1];
    ASSERT_GT(packets, 20u);
    char name[64];
    std::snprintf(name, sizeof(name), "rtp_ch32_pt%d.bin", f.payloadType);
    SavePackets(name, kept);
    EXPECT_EQ(lastOther, int(f.payloadType));
  }
  // Streaming off: nothing more is sent, once what the senders held has gone out (a loaded
  // machine sends it late): read until a second passes without a packet.
  s->SetStreamingOn(0);
  h.Pump(300);
  for (const DWORD start = GetTickCount(); !rx32.Receive(10000, 1000).empty() && GetTickCount() - start < 30000;) {
  }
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
  auto look = [&] {
    if (SocketCom* com = m->GetSocketCom()) {
      com->ForEachSender([&](uint32_t, AbstractServerStreamSocket* sender) {
        std::lock_guard<std::mutex> hold(seenLock);
        if (sender && known.insert(sender).second) {
          seen.emplace_back(sender, sender->DeviceRate());
          lastBuilt = GetTickCount();
        }
      });
    }
  };
  std::thread watcher([&] {
    while (watching) {
      look();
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
  look();  // the senders settled are seen, however late the watcher ran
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
  look();
  checkSeen(next, "rate change");
  h.DestroyManager();
}

// A received packet decoded: its stream (SSRC), number and samples, and the rate the stream's
// listener plays it at (the sender's output rate as announced for its format).
struct DecodedPacket {
  uint32_t ssrc;
  uint16_t sequence;
  uint32_t rate;
  std::vector<float> samples;
};

float DecodeMuLaw(uint8_t u) {
  u = uint8_t(~u);
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return float((u & 0x80) ? 0x84 - t : t - 0x84) / 32768.0f;
}

bool DecodePacket(const std::vector<uint8_t>& p, uint32_t l16Rate, DecodedPacket* out) {
  if (p.size() != kRtpPacketSize) return false;
  out->ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  out->sequence = uint16_t(p[2] << 8 | p[3]);
  out->samples.clear();
  if (p[1] == kPayloadPcmu) {
    out->rate = 8000;
    for (size_t i = kRtpHeaderSize; i < p.size(); ++i) out->samples.push_back(DecodeMuLaw(p[i]));
  } else if (p[1] == kPayloadL16DeviceRate) {
    out->rate = l16Rate;
    for (size_t i = kRtpHeaderSize; i + 1 < p.size(); i += 2)
      out->samples.push_back(float(int16_t(p[i] << 8 | p[i + 1])) / 32768.0f);
  } else {
    return false;
  }
  return true;
}

// 50 ms of one stream's audio, cut from packets in unbroken order, at the rate its listener
// plays it: the level of its 1 kHz part (whole cycles, so no other frequency leaks into it),
// the share of the window's power that part holds, and the frequency its upward zero crossings
// give (through a band around zero, so that noise on a slow slope does not add cycles).
struct ToneWindow {
  uint32_t ssrc;
  double start;  // seconds of the stream's media before it
  double toneRms, share, hz;
};

std::vector<ToneWindow> MeasureWindows(const std::vector<DecodedPacket>& packets) {
  std::vector<ToneWindow> windows;
  struct Run {
    int lastSequence = -1;
    uint64_t media = 0;  // samples of the stream so far
    std::vector<float> pending;
  };
  std::map<uint32_t, Run> runs;
  for (const DecodedPacket& p : packets) {
    Run& run = runs[p.ssrc];
    // A lost packet breaks the window: the next one starts after it.
    if (run.lastSequence >= 0 && uint16_t(run.lastSequence + 1) != p.sequence) run.pending.clear();
    run.lastSequence = p.sequence;
    run.pending.insert(run.pending.end(), p.samples.begin(), p.samples.end());
    run.media += p.samples.size();
    const size_t length = p.rate / 20;
    while (run.pending.size() >= length) {
      double mean = 0, energy = 0, tonePower = 0;
      for (size_t i = 0; i < length; ++i) mean += run.pending[i];
      mean /= double(length);
      const double step = 6.283185307179586 * 1000.0 / p.rate;
      // The 1 kHz part of each 10 ms (whole cycles again) on its own: where a loaded sender
      // dropped samples the phase jumps, which would cancel a single sum over the window.
      const size_t part = length / 5;
      for (size_t k = 0; k < 5; ++k) {
        double re = 0, im = 0;
        for (size_t i = k * part; i < (k + 1) * part; ++i) {
          const double v = run.pending[i] - mean;
          energy += v * v;
          re += v * std::cos(step * double(i));
          im -= v * std::sin(step * double(i));
        }
        tonePower += 2 * (re * re + im * im) / (double(part) * double(part)) / 5;
      }
      const double rms = std::sqrt(energy / double(length));
      const double toneRms = std::sqrt(tonePower);
      int crossings = 0;
      bool low = false;
      for (size_t i = 0; i < length; ++i) {
        const double v = run.pending[i] - mean;
        if (v < -0.3 * rms) low = true;
        if (low && v > 0.3 * rms) {
          ++crossings;
          low = false;
        }
      }
      const uint64_t startSample = run.media - run.pending.size();
      windows.push_back({p.ssrc, double(startSample) / p.rate, toneRms,
                         rms > 0 ? toneRms * toneRms / (rms * rms) : 0, crossings * 20.0});
      run.pending.erase(run.pending.begin(), run.pending.begin() + length);
    }
  }
  return windows;
}

// A rate change while channel 32 streams its 1 kHz tone: the row's old sender, built for the
// old rate, keeps its place until the streams thread rebuilds it (here held there until a second
// of new-rate audio has been handed to the row). No packet of any sender may carry audio of
// another rate than the one it was built for: every 50 ms of every stream, the old sender's
// before and after the change included, holds the 1 kHz tone at the stream's level, and the
// stream goes on at the new rate. The rows received are rebuilt first.
TEST(ManagerStreaming, RateChangeSendsNoAudioThroughAnOldRateSender) {
  Watchdog watchdog(240000);
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  LoopbackReceiver rx;
  s->SetStreamingOn(1);
  SetRow(s, 31, rx.Destination().c_str(), true);
  s->SetTunedChnl(32);
  s->SetAudioSampleRate(0);
  s->SetPowerOn(1);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  SocketCom* com = m->GetSocketCom();
  ASSERT_NE(com, nullptr);

  struct Change {
    uint8_t compressed, payloadType;
    uint32_t toIndex;
  } changes[] = {{1, kPayloadPcmu, 4}, {1, kPayloadPcmu, 0}, {0, kPayloadL16DeviceRate, 4},
                 {0, kPayloadL16DeviceRate, 0}};
  for (const Change& c : changes) {
    ServerConfig record = *s->GetServerConfig();
    record.compressed = c.compressed;
    record.format.payloadType = c.payloadType;
    BOOL changed = FALSE;
    ASSERT_EQ(m->ApplyServerConfig(&changed, &record), 0);
    ASSERT_TRUE(WaitForSettledSenders(h, rx, c.payloadType)) << int(c.payloadType);
    const uint32_t fromRate = m->SampleRateFromIndex(m->GetSampleRateIndex());
    const uint32_t toRate = m->SampleRateFromIndex(c.toIndex);
    const std::string label = "format " + std::to_string(c.payloadType) + ", " +
                              std::to_string(fromRate) + " -> " + std::to_string(toRate) + " Hz";

    // The row's rebuild waits until 20 blocks of the new rate (a second) were handed to it. The
    // streams thread may still be in the hook when this step ends: it keeps the state alive.
    // Every block row 31's sender takes tells the rate that sender was built for, before any of
    // the block can reach the wire: a stream is played at the rate of the sender it comes from
    // (one built for the old rate just before the change carries old-rate audio, heard first
    // after the change or not).
    struct Gate {
      HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      std::atomic<bool> counting{false};
      std::atomic<uint32_t> offered{0}, offeredLength{0};
      std::mutex lock;
      std::vector<uint32_t> order;  // rows in the order their senders were built for the new rate
      std::map<uint32_t, uint32_t> senderRates;  // SSRC -> the rate its sender was built for
      ~Gate() { CloseHandle(event); }
    };
    auto gate = std::make_shared<Gate>();
    com->SetBlockObserver([gate](uint32_t row, uint32_t count,
                                 const AbstractServerStreamSocket* taker) {
      if (row != 31) return;
      if (taker) {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->senderRates[taker->WireSsrc()] = taker->DeviceRate();
      }
      if (!gate->counting) return;
      gate->offeredLength = count;
      if (++gate->offered == 20) SetEvent(gate->event);
    });
    // A stream no block was seen for was built before the observer, so for the old rate.
    auto senderRate = [&](uint32_t ssrc) {
      std::lock_guard<std::mutex> hold(gate->lock);
      const auto found = gate->senderRates.find(ssrc);
      return found == gate->senderRates.end() ? fromRate : found->second;
    };

    // A second of the stream before the change: its streams and its level.
    std::vector<DecodedPacket> packets;
    std::set<uint32_t> before;
    uint64_t newMedia = 0;  // microseconds of the streams built for the new rate
    uint64_t earlyMedia = 0;  // microseconds received before the change
    auto take = [&](bool early) {
      for (const auto& raw : rx.Receive(1000, 0)) {
        if (raw.size() != kRtpPacketSize) continue;
        const uint32_t ssrc =
            uint32_t(raw[8]) << 24 | uint32_t(raw[9]) << 16 | uint32_t(raw[10]) << 8 | raw[11];
        const uint32_t rate = senderRate(ssrc);
        DecodedPacket p;
        if (!DecodePacket(raw, rate, &p)) continue;
        if (early) {
          before.insert(p.ssrc);
          earlyMedia += p.samples.size() * 1000000ull / p.rate;
        }
        if (rate == toRate) newMedia += p.samples.size() * 1000000ull / p.rate;
        packets.push_back(std::move(p));
      }
    };
    // At least a second, and a second of audio however little a loaded machine sent meanwhile.
    const DWORD earlyStart = GetTickCount();
    h.PumpUntil([&] {
      take(true);
      return GetTickCount() - earlyStart >= 1000 && earlyMedia >= 1000000;
    }, 30000);
    ASSERT_FALSE(before.empty()) << label;

    com->SetSenderBuildHook([gate, toRate](uint32_t row, uint32_t rate) {
      if (rate == toRate) {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->order.push_back(row);
      }
      if (row == 31) WaitForSingleObject(gate->event, 20000);
    });
    const BOOL rateSet = m->SetAudioSampleRate(c.toIndex, FALSE);
    const DWORD rateError = GetLastError();
    // The channels were stopped and restarted inside: every block from now on is of the new rate.
    gate->counting = true;
    const size_t earlyCount = packets.size();
    const bool resumed = rateSet && h.PumpUntil([&] {
      take(false);
      return newMedia >= 1500000;
    }, 60000);
    com->SetSenderBuildHook(nullptr);
    com->SetBlockObserver(nullptr);
    SetEvent(gate->event);
    ASSERT_TRUE(rateSet) << label << ": " << rateError;
    EXPECT_TRUE(resumed) << label << ": " << newMedia / 1000 << " ms of the new streams";
    EXPECT_GE(gate->offered.load(), 20u) << label;
    EXPECT_GE(gate->offeredLength.load(), toRate / 20) << label;
    EXPECT_LT(gate->offeredLength.load(), toRate / 20 + 64) << label;
    {
      std::lock_guard<std::mutex> hold(gate->lock);
      // Rows received (row 0 by default, and this one) are rebuilt for the new rate before any
      // other (a pass begun before the change may still build rows for the old one).
      const auto found = std::find(gate->order.begin(), gate->order.end(), 31u);
      ASSERT_NE(found, gate->order.end()) << label;
      std::string early;
      for (auto row = gate->order.begin(); row != found; ++row)
        if (!s->GetStreamsConfig()->items[*row].active) early += " " + std::to_string(*row);
      EXPECT_EQ(early, "") << label << ": rows not received were rebuilt before row 31";
    }
    com->ForEachSender([&](uint32_t row, AbstractServerStreamSocket* sender) {
      if (row == 31) {
        EXPECT_TRUE(sender && sender->DeviceRate() == toRate) << label;
      }
    });

    // By value: the first 50 ms of every stream is its filter's start and is left out.
    const std::vector<ToneWindow> windows = MeasureWindows(packets);
    std::vector<double> levels;  // the stream's level: the second before the change
    for (const ToneWindow& w : MeasureWindows(
             std::vector<DecodedPacket>(packets.begin(), packets.begin() + earlyCount)))
      if (w.start > 0) levels.push_back(w.toneRms);
    ASSERT_GE(levels.size(), 10u) << label;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    const double level = levels[levels.size() / 2];
    EXPECT_GT(level, 0.02) << label;
    struct Summary {
      int windows = 0, wrong = 0;
      double lowHz = 1e9, highHz = 0, lowRms = 1e9, highRms = 0, lowShare = 1;
    };
    std::map<uint32_t, Summary> streams;
    for (const ToneWindow& w : windows) {
      if (w.start == 0) continue;
      Summary& sum = streams[w.ssrc];
      ++sum.windows;
      sum.lowHz = std::min(sum.lowHz, w.hz);
      sum.highHz = std::max(sum.highHz, w.hz);
      sum.lowRms = std::min(sum.lowRms, w.toneRms);
      sum.highRms = std::max(sum.highRms, w.toneRms);
      sum.lowShare = std::min(sum.lowShare, w.share);
      if (w.share < 0.8 || w.toneRms < 0.8 * level || w.toneRms > 1.25 * level) ++sum.wrong;
    }
    int newWindows = 0;
    for (const auto& [ssrc, sum] : streams) {
      const bool old = senderRate(ssrc) != toRate;
      if (!old) newWindows += sum.windows;
      std::printf("%s: %s stream %08x: %d windows of 50 ms, %d wrong; 1 kHz rms %.3f..%.3f "
                  "(level %.3f), least share %.2f; crossings %.0f..%.0f Hz\n", label.c_str(),
                  old ? "old" : "new", ssrc, sum.windows, sum.wrong, sum.lowRms, sum.highRms, level,
                  sum.lowShare, sum.lowHz, sum.highHz);
      EXPECT_EQ(sum.wrong, 0) << label << (old ? ": old" : ": new") << " stream " << ssrc;
    }
    EXPECT_GE(newWindows, 20) << label;
  }
  h.DestroyManager();
}

}  // namespace
