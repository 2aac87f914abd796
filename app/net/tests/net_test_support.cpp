/*
 * Shared helpers for the network tests. They provide a DSP object factory that attaches its
 * library once, settings for a receiver with a fixed serial number, a writer for one stream row,
 * and a UDP receiver on a loopback port. They also capture log lines through the process-wide log
 * sink, and supply a sine tone source and a polling wait. LogCapture and CaptureLine share one
 * global line list behind a mutex, so only one capture is meaningful at a time.
 */
#include "net_test_support.h"

#include <ws2tcpip.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "device/vorlik_api.h"
#include "frame/library.h"
#include "frame/probe_guard.h"

uint32_t TestDspCreate(uint32_t classId, void** out) {
  static std::once_flag attached;
  // call_once attaches the library only on the first call, even when tests create objects from
  // several threads.
  std::call_once(attached, [] { olkdsp::AttachLibrary(olkdsp::GuardedProbe); });
  return olkdsp::CreateObject(classId, out);
}

AppSettings* NewTestSettings() {
  AppSettings* settings = new AppSettings;
  VORLIK_DEVICE_INFO info;
  // The device info is zeroed so that every field but the serial number is empty.
  std::memset(&info, 0, sizeof(info));
  std::strcpy(info.SerialNumber, "NETTEST1");
  settings->LoadReceiver(&info);
  return settings;
}

void SetRow(AppSettings* settings, uint32_t row, const char* destination, bool enabled) {
  StreamConfigRow& r = settings->GetStreamsConfig()->items[row];
  std::memset(r.address, 0, sizeof(r.address));
  std::strncpy(r.address, destination, sizeof(r.address));
  r.active = enabled;
  r.streamEnabled = enabled;
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back for
// Destination.
LoopbackReceiver::LoopbackReceiver() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int size = sizeof(a);
  getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &size);
  port_ = ntohs(a.sin_port);
  // A 4 MiB receive buffer holds datagrams that arrive before Receive reads them.
  int buffer = 4 << 20;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer),
             sizeof(buffer));
}

LoopbackReceiver::~LoopbackReceiver() {
  closesocket(socket_);
  WSACleanup();
}

std::string LoopbackReceiver::Destination() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// Each datagram gets the full timeout afresh, so the total wait can reach count times timeoutMs.
// On a timeout or error it returns the packets gathered so far, possibly fewer than count.
std::vector<std::vector<uint8_t>> LoopbackReceiver::Receive(size_t count, DWORD timeoutMs) {
  std::vector<std::vector<uint8_t>> packets;
  while (packets.size() < count) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket_, &set);
    // The timeout is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval tv{LONG(timeoutMs / 1000), LONG((timeoutMs % 1000) * 1000)};
    if (select(0, &set, nullptr, nullptr, &tv) <= 0) break;
    uint8_t buffer[2048];
    const int n = recv(socket_, reinterpret_cast<char*>(buffer), sizeof(buffer), 0);
    if (n <= 0) break;
    packets.emplace_back(buffer, buffer + n);
  }
  return packets;
}

namespace {
std::mutex g_logMutex;
std::vector<std::string> g_log;
void CaptureLine(const char* line) {
  std::lock_guard<std::mutex> hold(g_logMutex);
  g_log.emplace_back(line);
}
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> hold(g_logMutex);
  // Lines from any earlier capture are dropped before the sink starts appending.
  g_log.clear();
  SetLogSink(CaptureLine);
}

// Clearing the sink stops capture for everyone, not only for this instance.
LogCapture::~LogCapture() { SetLogSink(nullptr); }

bool LogCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> hold(g_logMutex);
  for (const std::string& line : g_log)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

size_t LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> hold(g_logMutex);
  size_t n = 0;
  for (const std::string& line : g_log) n += line.find(text) != std::string::npos;
  return n;
}

void ToneSource::Fill(float* out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = amplitude_ * float(std::sin(phase_));
    phase_ += step_;
    // Subtracting 2π keeps the phase small so the sine argument does not grow without bound.
    if (phase_ > 6.283185307179586) phase_ -= 6.283185307179586;
  }
}

bool WaitUntil(DWORD timeoutMs, bool (*condition)(void*), void* context) {
  const DWORD start = GetTickCount();
  while (!condition(context)) {
    // The unsigned difference of tick counts stays correct when GetTickCount wraps round.
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}
