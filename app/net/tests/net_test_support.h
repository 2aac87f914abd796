// Shared by the network test programs: olkdsp's factory linked in, settings with a streams
// table, a loopback UDP receiver and a capture of the debug log.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/app_settings.h"

// olkdsp's CreateInstance from the statically linked library (attached on first use).
uint32_t TestDspCreate(uint32_t classId, void** out);

// Settings loaded for a test receiver, so that the streams table exists.
AppSettings* NewTestSettings();
void SetRow(AppSettings* settings, uint32_t row, const char* destination, bool enabled);

// A UDP socket bound to 127.0.0.1 on a free port.
class LoopbackReceiver {
 public:
  LoopbackReceiver();
  ~LoopbackReceiver();
  uint16_t Port() const { return port_; }
  std::string Destination() const;  // "127.0.0.1:port"
  // Receives packets until count arrived or timeoutMs passed without one.
  std::vector<std::vector<uint8_t>> Receive(size_t count, DWORD timeoutMs);

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

// Collects every log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;  // lines that contain text
};

// A tone of the given frequency and amplitude, continuing from the phase of the last call.
class ToneSource {
 public:
  ToneSource(double frequency, double rate, float amplitude)
      : step_(6.283185307179586 * frequency / rate), amplitude_(amplitude) {}
  void Fill(float* out, uint32_t count);

 private:
  double step_, phase_ = 0;
  float amplitude_;
};

bool WaitUntil(DWORD timeoutMs, bool (*condition)(void*), void* context);
