// Sound under Wine for the tests: Wine's ALSA driver with the test's own ALSA configuration
// (HOME/.asoundrc: the default device and a device named like the virtual sound card each write
// what they play to a file under capture/).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Selects Wine's ALSA driver and lists the virtual card's ALSA device; call before any waveOut.
void UseCaptureSoundDevices();
// Unix path of a capture file as Wine sees it ("Z:" drive).
std::string CapturePath(const char* name);
// The 16-bit samples of a capture file.
std::vector<int16_t> ReadCapture(const char* name);
// How many 16-bit samples a capture file holds so far (without reading them).
size_t CaptureSamples(const char* name);
// The samples less every run of two or more exact zeros: Wine's driver writes silence to the
// device whenever its buffer runs short, and the test devices never pace it.
std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& samples);
// The data bytes of a WAV file whose header agrees with its length (RIFF size and data chunk
// size both written, as when the file was closed), or -1.
int64_t ClosedWavDataBytes(const std::string& path);
// Copies the capture file aside under a new name for the numpy check.
bool KeepCapture(const char* from, const char* to);
// Waits until pred() holds or the time-out passes; pumps nothing.
template <class Pred>
bool WaitFor(Pred pred, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!pred()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}
