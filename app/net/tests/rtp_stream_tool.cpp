// Streams tones through SocketCom in real time, for the independent RTP checks of
// check_rtp.py: rtp_stream_tool <compressed> <payload type> <device rate> <seconds>
// <row>:<port>:<frequency> ...  Every destination is 127.0.0.1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/socket_com.h"
#include "net/stream_sender.h"
#include "net_test_support.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: rtp_stream_tool compressed pt rate seconds row:port:hz...\n");
    return 2;
  }
  std::unique_ptr<AppSettings> settings(NewTestSettings());
  ServerConfig* config = settings->GetServerConfig();
  config->compressed = uint8_t(std::atoi(argv[1]));
  config->format.payloadType = uint8_t(std::atoi(argv[2]));
  const uint32_t rate = uint32_t(std::atoi(argv[3]));
  const double seconds = std::atof(argv[4]);
  for (uint32_t row = 0; row < kChannelCount; ++row) SetRow(settings.get(), row, "", false);
  struct Stream {
    uint32_t row;
    ToneSource tone;
  };
  std::vector<Stream> streams;
  for (int i = 5; i < argc; ++i) {
    unsigned row = 0, port = 0;
    double hz = 0;
    if (std::sscanf(argv[i], "%u:%u:%lf", &row, &port, &hz) != 3 || row >= kChannelCount) return 2;
    SetRow(settings.get(), row, ("127.0.0.1:" + std::to_string(port)).c_str(), true);
    streams.push_back({row, ToneSource(hz, rate, 0.5f)});
  }
  SocketCom com(settings.get(), TestDspCreate);
  com.SetDeviceRate(rate);
  if (!com.StartStreams(nullptr)) return 3;
  com.RecreateStreams();
  const DWORD start = GetTickCount();
  while (com.GetUpdateCount() == 0 && GetTickCount() - start < 20000) Sleep(5);
  // 50-ms blocks at the pace the receiver delivers them.
  const uint32_t block = rate / 20;
  std::vector<float> samples(block);
  LARGE_INTEGER frequency, t0, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&t0);
  const int blocks = int(seconds * 20);
  for (int b = 0; b < blocks; ++b) {
    for (Stream& s : streams) {
      s.tone.Fill(samples.data(), block);
      // Handed over once the row's sender has sent the one before, as the receiver's pace would
      // have it: blocks bunched by a late thread would otherwise outrun its buffers.
      for (const DWORD wait = GetTickCount(); GetTickCount() - wait < 3000; Sleep(1)) {
        uint32_t free = kSampleBufferCount;
        com.ForEachSender([&](uint32_t row, AbstractServerStreamSocket* sender) {
          if (row == s.row && sender && sender->IsRunning()) free = sender->FreeBuffers();
        });
        if (free == kSampleBufferCount) break;
      }
      com.SendToStream(s.row, samples.data(), block);
    }
    for (;;) {
      QueryPerformanceCounter(&now);
      const double due = (b + 1) * 0.05 - double(now.QuadPart - t0.QuadPart) / frequency.QuadPart;
      if (due <= 0) break;
      Sleep(DWORD(due * 1000) + 1);
    }
  }
  // What the senders were given has gone out (every buffer back in the pool), however late
  // their threads ran.
  for (const DWORD end = GetTickCount(); GetTickCount() - end < 30000; Sleep(5)) {
    bool sent = true;
    com.ForEachSender([&](uint32_t, AbstractServerStreamSocket* s) {
      if (s && s->IsRunning() && s->FreeBuffers() != kSampleBufferCount) sent = false;
    });
    if (sent) break;
  }
  int running = 0;
  com.ForEachSender([&](uint32_t row, AbstractServerStreamSocket* s) {
    if (s && s->IsRunning()) {
      ++running;
      std::printf("row %u sent %llu packets\n", row, (unsigned long long)s->PacketsSent());
    }
  });
  com.Stop();
  return running == int(streams.size()) ? 0 : 4;
}
