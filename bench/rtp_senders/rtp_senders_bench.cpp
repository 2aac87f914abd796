// RTP sender cost. For each format, 32 senders (one per streamed channel) take the same number
// of seconds of 50-ms audio blocks at the device rate, pushed as fast as they are taken; the
// process CPU time (resampling, conversion, packing and the sender threads' sendto calls to an
// unread loopback socket) is divided by the audio pushed.
//
//   rtp_senders_bench [device rate, default 64000] [seconds of audio per stream, default 10]
#include <winsock2.h>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "frame/library.h"
#include "frame/probe_guard.h"
#include "net/stream_sender.h"

namespace {

uint32_t DspCreate(uint32_t classId, void** out) { return olkdsp::CreateObject(classId, out); }

double ProcessCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return (uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

AbstractServerStreamSocket* NewSender(int format, const char* destination, uint32_t rate) {
  switch (format) {
    case 0: return new PcmUCompressServerStreamSocket(destination, rate, DspCreate);
    case 1: return new PcmACompressServerStreamSocket(destination, rate, DspCreate);
    case 2: return new UncompressServerStreamSocket(destination, rate, DspCreate, true);
    default: return new UncompressServerStreamSocket(destination, rate, DspCreate, false);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t rate = argc > 1 ? uint32_t(std::atoi(argv[1])) : 64000;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int streams = 32;
  olkdsp::AttachLibrary(olkdsp::GuardedProbe);

  // A loopback socket nobody reads: the packets are sent and then dropped.
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET sink = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int size = sizeof(a);
  getsockname(sink, reinterpret_cast<sockaddr*>(&a), &size);
  char destination[32];
  std::snprintf(destination, sizeof(destination), "127.0.0.1:%u", unsigned(ntohs(a.sin_port)));

  const uint32_t block = rate / 20;
  std::vector<float> samples(block);
  for (uint32_t i = 0; i < block; ++i) samples[i] = 0.5f * float(std::sin(6.283185307179586 * 1000.0 * i / rate));

  std::printf("device rate %u Hz, %d streams, %d s of audio each\n", rate, streams, seconds);
  std::printf("| format | output rate | packets | CPU us per stream per audio second | "
              "32 streams, %% of one core |\n|---|---|---|---|---|\n");
  const char* names[] = {"G.711 u-law (PT 0)", "G.711 A-law (PT 8)", "L16 44.1 kHz (PT 11)",
                         "L16 device rate (PT 96)"};
  for (int format = 0; format < 4; ++format) {
    std::vector<std::unique_ptr<AbstractServerStreamSocket>> senders;
    for (int s = 0; s < streams; ++s) senders.emplace_back(NewSender(format, destination, rate));
    if (!senders[0]->IsRunning()) {
      std::printf("| %s | sender not running |\n", names[format]);
      continue;
    }
    const double cpu0 = ProcessCpuSeconds();
    for (int b = 0; b < seconds * 20; ++b) {
      for (auto& s : senders) s->PushSamples(samples.data(), block);
      // Leave the sender threads time to drain their ten buffers (the receiver's pace is one
      // block per 50 ms; here the blocks come as fast as the threads keep up).
      Sleep(1);
    }
    Sleep(200);
    const double cpu = ProcessCpuSeconds() - cpu0;
    uint64_t packets = 0, dropped = 0;
    for (auto& s : senders) {
      packets += s->PacketsSent();
      dropped += s->SamplesDropped();
    }
    const double perStreamSecond = cpu / (double(streams) * seconds);
    std::printf("| %s | %u | %llu%s | %.1f | %.2f |\n", names[format], senders[0]->OutputRate(),
                (unsigned long long)packets, dropped ? " (some dropped)" : "",
                perStreamSecond * 1e6, 100.0 * cpu / seconds);
  }
  closesocket(sink);
  WSACleanup();
  return 0;
}
