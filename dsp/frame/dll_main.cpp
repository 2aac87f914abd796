// olkdsp.dll entry: the attach work, the unreleased-object report at unload, and the export.
#include <windows.h>

#include "drm/drm_bridge_factory_win.h"
#include "frame/library.h"
#include "frame/object_registry.h"
#include "frame/probe_guard.h"
#include "osc/osc_tables.h"

// The library's own module (the digital-radio bridge finds its embedded program by it).
HINSTANCE g_olkdsp_module;

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_olkdsp_module = module;
      olkdsp::AttachLibrary(olkdsp::GuardedProbe);
      olkdsp::SetDrmBridgeFactory(
          [](void** out) { return olkdsp::CreateDrmBridge(g_olkdsp_module, out); });
      break;
    case DLL_PROCESS_DETACH:
      olkdsp::ReportUnreleasedObjects([](const char* line, void*) { OutputDebugStringA(line); },
                                      nullptr);
      olkdsp::FreeOscTables();
      break;
    default: break;
  }
  return TRUE;
}

extern "C" uint32_t CreateInstance(uint32_t class_id, void** out) {
  return olkdsp::CreateObject(class_id, out);
}
