/*
 * Runs the system's open and save dialogs through one routine that fills the dialog record from
 * the caller's path, title, filter and flags. The filter's extensions are read twice, once to
 * count them and once to fill a vector. They choose the starting pair that matches the path's
 * extension, and later supply an extension for a chosen name typed without one. While the dialog
 * runs, the thread's other visible enabled windows are disabled, then re-enabled afterwards. A
 * cancelled or failed dialog yields an empty string.
 */
#include "framework/myFileDialogs.h"

#include <commdlg.h>

#include <cstring>
#include <vector>

// Walks the zero-ended texts in pairs and counts every pair, but writes only the first most
// extensions, so a call with null and 0 just counts. Each extension is lowered. An empty text
// where a description is due ends the walk.
uint32_t FilterExtensions(const char* filter, TmyString* extensions, uint32_t most) {
  uint32_t n = 0;
  for (const char* p = filter; p && *p;) {
    p += strlen(p) + 1;  // the description
    const char* pattern = p;
    if (n < most) extensions[n] = TmyString(pattern).FileExt().ToLower();
    ++n;
    if (!*p) break;  // a description without pattern ends the list
    p += strlen(p) + 1;
  }
  return n;
}

namespace {

// The thread's other enabled windows are disabled while the system's dialog runs its own loop.
struct ModalState {
  HWND owner;
  std::vector<HWND> disabled;
};

BOOL CALLBACK DisableOne(HWND window, LPARAM state) {
  auto* s = reinterpret_cast<ModalState*>(state);
  // Only windows that this call disabled are collected, so windows that were already disabled stay
  // disabled afterwards.
  if (window != s->owner && IsWindowVisible(window) && IsWindowEnabled(window)) {
    EnableWindow(window, FALSE);
    s->disabled.push_back(window);
  }
  return TRUE;
}

ModalState BeginModalState(HWND owner) {
  ModalState s{owner, {}};
  EnumThreadWindows(GetCurrentThreadId(), &DisableOne, reinterpret_cast<LPARAM>(&s));
  return s;
}

void EndModalState(const ModalState& s) {
  // A window destroyed while the dialog ran is skipped.
  for (HWND w : s.disabled)
    if (IsWindow(w)) EnableWindow(w, TRUE);
}

bool IsWildcard(const TmyString& extension) {
  return extension.IndexOf('*') >= 0 || extension.IndexOf('?') >= 0;
}

TmyString FileDialog(bool save, HWND owner, const char* filter, const TmyString& path,
                     const TmyString& title, const TmyString& defaultExtension, DWORD flags) {
  // Every text goes into a buffer of its own, cut to the buffer's size.
  char file[MAX_PATH] = {};
  char folder[MAX_PATH] = {};
  char caption[MAX_PATH] = {};
  // Without a file name the name buffer stays empty, so the dialog opens in the folder with no
  // name filled in.
  if (path.FileName().Length()) lstrcpynA(file, path.CStr(), MAX_PATH);
  lstrcpynA(folder, path.FileDir().CStr(), MAX_PATH);
  lstrcpynA(caption, title.CStr(), MAX_PATH);

  OPENFILENAMEA ofn = {};
  ofn.lStructSize = sizeof ofn;  // the full record of this build
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrInitialDir = folder;
  ofn.lpstrTitle = caption;
  ofn.Flags = flags;
  ofn.lpstrDefExt = defaultExtension.Length() ? defaultExtension.CStr() : nullptr;

  uint32_t count = FilterExtensions(filter, nullptr, 0);
  std::vector<TmyString> extensions(count);
  FilterExtensions(filter, extensions.data(), count);
  TmyString own = path.FileExt().ToLower();
  // There is no break, so with several pairs of the same extension the last one is chosen; with no
  // match the first pair stays.
  for (uint32_t i = 0; i < count; ++i)
    if (extensions[i] == own) ofn.nFilterIndex = i + 1;

  ModalState state = BeginModalState(owner);
  BOOL chosen = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
  EndModalState(state);
  // Cancel and any failure of the dialog both give an empty string.
  if (!chosen) return TmyString("");
  TmyString result(file);
  // The chosen pair's extension for a name without one; a wildcard is no extension.
  if (result.FileExt().Length() == 0 && ofn.nFilterIndex >= 1 && ofn.nFilterIndex <= count) {
    // nFilterIndex now holds the pair the user ended on. With a pair whose pattern is *.txt and a
    // typed name notes, the result is notes.txt.
    const TmyString& e = extensions[ofn.nFilterIndex - 1];
    if (e.Length() && !IsWildcard(e)) result = result + "." + e;
  }
  return result;
}

}  // namespace

TmyString OpenFileDialog(HWND owner, const char* filter, const TmyString& path,
                         const TmyString& title, const TmyString& defaultExtension, DWORD flags) {
  return FileDialog(false, owner, filter, path, title, defaultExtension, flags);
}

TmyString SaveFileDialog(HWND owner, const char* filter, const TmyString& path,
                         const TmyString& title, const TmyString& defaultExtension, DWORD flags) {
  return FileDialog(true, owner, filter, path, title, defaultExtension, flags);
}
