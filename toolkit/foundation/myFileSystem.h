// File-system helpers over TmyString paths.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "foundation/myStringList.h"

bool FileExists(TmyString path, WIN32_FIND_DATAA* data = nullptr);
// Non-zero (FILE_ATTRIBUTE_DIRECTORY) when the path is a directory; an empty path answers 1.
DWORD DirectoryExists(TmyString path, WIN32_FIND_DATAA* data = nullptr);
// Creates every missing level; non-zero when the directory exists afterwards.
DWORD CreateDirectoryPath(TmyString path);
uint64_t FileSize(TmyString path);
bool ListDirectory(TmyString folder, TmyStringList* directories, TmyStringList* files,
                   bool withFolder, bool sorted);
// Appends a heap copy (new WIN32_FIND_DATAA) of every entry; the caller frees them.
bool ListDirectoryEntries(TmyString folder, TmyList* list);
// False for an empty path and for the root of a drive, share or volume however it is written
// (volume name, device path, the folder a volume is mounted on, a share reached through any
// redirector's device): no tree deletion starts there.
bool TreeDeletionAllowed(const TmyString& folder);
// Deletes the folder and everything in it; junctions and symbolic links inside are removed
// without being entered. The folder is the path's full form, judged and deleted as one (a
// drive-relative "C:" is the drive's current folder), and every file call names it and each entry
// as they stand: a name ending in a space or a dot is never read as its plain twin. True when the
// folder is gone; false without deleting anything for an empty path or a root.
bool DeleteDirectoryTree(TmyString folder);
void FindFilesRecursive(TmyString folder, TmyStringList* files, bool sorted);
TmyString CurrentDirectory();
TmyString BrowseForFolder(HWND owner, TmyString initialFolder, UINT flags, TmyString title);
uint64_t FileVersion(TmyString path);
// "a.b.c.d", or the short "a.bc" form.
TmyString FileVersionText(TmyString path, bool shortForm);
uint32_t FileAccessFlags(bool readOnly);
uint32_t FileCreationDisposition(bool readOnly, bool truncate);
