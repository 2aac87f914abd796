// The system's common file dialogs: a filter (zero-separated description and pattern texts
// ended by an empty text), an initial path, a title, a default extension and flags in; the
// chosen path out, "" when cancelled.
#pragma once

#include <windows.h>

#include "foundation/myString.h"

TmyString OpenFileDialog(HWND owner, const char* filter, const TmyString& path,
                         const TmyString& title, const TmyString& defaultExtension, DWORD flags);
TmyString SaveFileDialog(HWND owner, const char* filter, const TmyString& path,
                         const TmyString& title, const TmyString& defaultExtension, DWORD flags);

// The extension of each pattern of the filter, in order ("" for a pattern without one).
uint32_t FilterExtensions(const char* filter, TmyString* extensions, uint32_t most);
