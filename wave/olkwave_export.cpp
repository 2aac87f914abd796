// olkwave.dll: the entry point and the one export.
#include "olkwave_module.h"
#include "player/wave_player.h"

extern "C" BOOL CreateInstance(DWORD classId, void** object) {
  return olkwave::CreateObject(classId, object);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) olkwave::SetModuleInstance(instance);
  return TRUE;
}
