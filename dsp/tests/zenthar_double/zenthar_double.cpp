// TEST DOUBLE of the outside digital-radio decoder library zenthar.dll, built only for the
// tests. It decodes nothing. Its behaviour is chosen by the environment variable
// ZENTHAR_DOUBLE, which olkdrm inherits from the test:
//   answers        (default) accepts everything; the audio is the IF block itself, left as sent
//                  and right negated, with a valid status record naming the block number
//   refuse-folder  answers 5 to every data folder
//   hang           never returns from start-up
//   held-start     sets the event "ZENTHAR_DOUBLE_STARTED" in start-up and answers once the
//                  test sets "ZENTHAR_DOUBLE_GO" (after 60 s at most)
//   too-many       announces 30000 frames per block
//   tone           audio is a 1000 Hz tone of amplitude 8000 on both channels
#include <windows.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

char g_mode[32];
uint32_t g_blocks;
double g_phase;

bool Mode(const char* name) { return strcmp(g_mode, name) == 0; }

}  // namespace

extern "C" __declspec(dllexport) uint32_t ZentharStart(void) {
  if (!GetEnvironmentVariableA("ZENTHAR_DOUBLE", g_mode, sizeof g_mode)) strcpy(g_mode, "answers");
  if (Mode("hang")) Sleep(INFINITE);
  if (Mode("held-start")) {
    HANDLE started = OpenEventA(EVENT_MODIFY_STATE, FALSE, "ZENTHAR_DOUBLE_STARTED");
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, "ZENTHAR_DOUBLE_GO");
    if (started) SetEvent(started);
    if (go) WaitForSingleObject(go, 60000);
    if (started) CloseHandle(started);
    if (go) CloseHandle(go);
  }
  return 0;
}

extern "C" __declspec(dllexport) uint32_t ZentharOpenFolder(const char* folder) {
  if (Mode("refuse-folder")) return 5;
  const size_t n = strlen(folder);
  return n > 0 && folder[n - 1] == '\\' ? 0 : 87;
}

extern "C" __declspec(dllexport) uint32_t ZentharDecode(const uint8_t* header,
                                                        const int16_t* samples, uint32_t count,
                                                        int16_t* out, int32_t* frames,
                                                        uint8_t* record) {
  ++g_blocks;
  const uint32_t valid = 1;
  memcpy(record, &valid, 4);
  memcpy(record + 4, &g_blocks, 4);
  record[40] = header[0];  // b1: the reset flag as received
  snprintf(reinterpret_cast<char*>(record + 88), 152, "test double block %u", g_blocks);
  memset(record + 240 + 4, 'x', 256);  // a text that fills its field without a terminator
  if (Mode("too-many")) {
    *frames = 30000;
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (Mode("tone")) {
      out[2 * i] = out[2 * i + 1] = int16_t(lrint(8000 * sin(g_phase)));
      g_phase += 2 * 3.141592653589793 * 1000 / 48000;
    } else {
      out[2 * i] = samples[i];
      out[2 * i + 1] = int16_t(-samples[i] < 32767 ? -samples[i] : 32767);
    }
  }
  *frames = int32_t(count);
  return 0;
}

extern "C" __declspec(dllexport) void ZentharStop(void) {}
