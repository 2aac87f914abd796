// olkdrm: the digital-radio helper that olkdsp writes out and starts. It reads requests on its
// standard input and answers on its standard output (the protocol in drm_protocol.h): the
// decoder library's path, then the data folder, then audio blocks until the input closes.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "drm/drm_protocol.h"
#include "drm/olkdrm/zenthar_interface.h"

using namespace olkdsp;

namespace {

HANDLE g_in, g_out;

bool ReadAll(void* data, DWORD bytes) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (bytes > 0) {
    DWORD got = 0;
    if (!ReadFile(g_in, p, bytes, &got, nullptr) || got == 0) return false;
    p += got;
    bytes -= got;
  }
  return true;
}

bool WriteAll(const void* data, DWORD bytes) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    DWORD put = 0;
    if (!WriteFile(g_out, p, bytes, &put, nullptr) || put == 0) return false;
    p += put;
    bytes -= put;
  }
  return true;
}

bool Answer(uint32_t status) { return WriteAll(&status, 4); }

// A text block is used only up to its terminator inside the block.
void Terminate(char* block) { block[kDrmTextBlockBytes - 1] = 0; }

}  // namespace

int main() {
  g_in = GetStdHandle(STD_INPUT_HANDLE);
  g_out = GetStdHandle(STD_OUTPUT_HANDLE);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

  char text[kDrmTextBlockBytes];
  if (!ReadAll(text, sizeof text)) return 1;
  Terminate(text);
  HMODULE decoder = LoadLibraryExA(text, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!decoder) {
    const DWORD error = GetLastError();
    Answer(error ? error : ERROR_MOD_NOT_FOUND);
    return 1;
  }
  auto start = reinterpret_cast<ZentharStartFn>(
      reinterpret_cast<void*>(GetProcAddress(decoder, ZENTHAR_START)));
  auto open_folder = reinterpret_cast<ZentharOpenFolderFn>(
      reinterpret_cast<void*>(GetProcAddress(decoder, ZENTHAR_OPEN_FOLDER)));
  auto decode = reinterpret_cast<ZentharDecodeFn>(
      reinterpret_cast<void*>(GetProcAddress(decoder, ZENTHAR_DECODE)));
  auto stop = reinterpret_cast<ZentharStopFn>(
      reinterpret_cast<void*>(GetProcAddress(decoder, ZENTHAR_STOP)));
  if (!start || !open_folder || !decode || !stop) {
    Answer(ERROR_PROC_NOT_FOUND);
    return 1;
  }
  const uint32_t ready = start();
  if (!Answer(ready) || ready != 0) return 1;

  // The folder, until one is accepted.
  for (;;) {
    if (!ReadAll(text, sizeof text)) {
      stop();
      return 0;
    }
    Terminate(text);
    const uint32_t accepted = open_folder(text);
    if (!Answer(accepted)) return 1;
    if (accepted == 0) break;
  }

  std::vector<uint8_t> block(kDrmAudioBlockBytes);
  std::vector<uint8_t> reply(kDrmReplyHeaderBytes);
  std::vector<int16_t> frames(size_t(kDrmMaxReplyFrames) * 2);
  while (ReadAll(block.data(), kDrmAudioBlockBytes)) {
    std::vector<int16_t> samples(kDrmBlockSamples);
    memcpy(samples.data(), block.data() + 3, 2 * kDrmBlockSamples);
    int32_t count = 0;
    memset(reply.data(), 0, reply.size());
    const uint32_t status = decode(block.data(), samples.data(), kDrmBlockSamples,
                                   frames.data(), &count, reply.data() + 8);
    memcpy(reply.data(), &status, 4);
    memcpy(reply.data() + 4, &count, 4);  // relayed as the decoder gave it
    if (!WriteAll(reply.data(), kDrmReplyHeaderBytes)) break;
    if (status == 0 && count > 0) {
      const int32_t sent = count < kDrmMaxReplyFrames ? count : kDrmMaxReplyFrames;
      if (!WriteAll(frames.data(), DWORD(sent) * 4)) break;
    }
  }
  stop();
  return 0;
}
