// A library planted where VORLIK must not load it from: loading it leaves a marker file in the
// folder named by VORLIK_PLANT_MARKER, so a test can tell whether it ran.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("VORLIK_PLANT_MARKER", path, MAX_PATH);
  if (n && n < MAX_PATH) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return TRUE;
}
