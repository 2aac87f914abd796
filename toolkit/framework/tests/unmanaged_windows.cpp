// Under Wine without a window manager, every top-level window that is hidden or destroyed waits
// two seconds for a window manager that never answers. Asking Wine not to hand this program's
// windows to a window manager removes the wait; it has to be set before the first window exists,
// so it runs before the toolkit's own start-up. Windows itself ignores the key.
#include <windows.h>

#include <cstring>

namespace {

struct UnmanagedWindows {
  UnmanagedWindows() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (!n || n >= MAX_PATH) return;
    const char* name = path + n;
    while (name > path && name[-1] != '\\' && name[-1] != '/') --name;
    char key[MAX_PATH + 64] = "Software\\Wine\\AppDefaults\\";
    strcat(key, name);
    strcat(key, "\\X11 Driver");
    HKEY handle;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExA(handle, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    RegCloseKey(handle);
  }
};

__attribute__((init_priority(200))) UnmanagedWindows unmanagedWindows;

}  // namespace
