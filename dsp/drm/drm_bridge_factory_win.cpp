#include "drm/drm_bridge_factory_win.h"

#include <memory>
#include <new>

#include "drm/drm_bridge.h"
#include "drm/drm_helper_win.h"

namespace olkdsp {

uint32_t CreateDrmBridge(HMODULE module, void** out) {
  std::unique_ptr<DrmHelper> helper(new (std::nothrow) DrmHelper);
  if (!helper) return ERROR_OUTOFMEMORY;
  DWORD error;
  try {
    error = helper->Launch(module, module);
  } catch (const std::bad_alloc&) {
    error = ERROR_NOT_ENOUGH_MEMORY;  // the helper's destructor ends whatever was started
  }
  if (error) return error;
  // Without memory for the object the helper is torn down with its owner.
  TOlkDspDrmBridge* bridge = new (std::nothrow) TOlkDspDrmBridge(std::move(helper));
  if (!bridge) return ERROR_OUTOFMEMORY;
  if (!bridge->Usable()) {
    bridge->Release();
    return ERROR_OUTOFMEMORY;
  }
  *out = static_cast<IOlkDspDemodulator*>(bridge);
  return 0;
}

}  // namespace olkdsp
