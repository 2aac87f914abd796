#include "foundation/myFileSystem.h"

#include <shlobj.h>

#include <cstring>

#include "foundation/myFormat.h"

bool FileExists(TmyString path, WIN32_FIND_DATAA* data) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(path.CStr(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (data) *data = found;
  FindClose(h);
  return !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

DWORD DirectoryExists(TmyString path, WIN32_FIND_DATAA* data) {
  if (path.Length() == 0) return 1;
  if (path.CStr()[path.Length() - 1] == '\\') path.DeleteRight(1);
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(path.CStr(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  if (data) *data = found;
  FindClose(h);
  return found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
}

DWORD CreateDirectoryPath(TmyString path) {
  int drive = path.Find(":\\", 2);
  uint32_t from = drive >= 0 ? uint32_t(drive) + 2 : 1;
  for (int slash; (slash = path.IndexOf('\\', from)) >= 0; from = uint32_t(slash) + 1)
    CreateDirectoryA(path.Mid(0, uint32_t(slash)).CStr(), nullptr);
  CreateDirectoryA(path.CStr(), nullptr);
  return DirectoryExists(path);
}

uint64_t FileSize(TmyString path) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(path.CStr(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

namespace {

TmyString WithSlash(TmyString folder) {
  if (folder.Length() == 0 || folder.CStr()[folder.Length() - 1] != '\\') folder += '\\';
  return folder;
}

}  // namespace

bool ListDirectory(TmyString folder, TmyStringList* directories, TmyStringList* files,
                   bool withFolder, bool sorted) {
  folder = WithSlash(folder);
  TmyString prefix = withFolder ? folder : TmyString();
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((folder + "*").CStr(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    if (found.cFileName[0] == '.') continue;
    TmyStringList* list = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? directories : files;
    if (!list) continue;
    TmyString entry = prefix + found.cFileName;
    if (sorted)
      list->AddSorted(entry);
    else
      list->Insert(entry, TmyList::kAppend);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return true;
}

bool ListDirectoryEntries(TmyString folder, TmyList* list) {
  folder = WithSlash(folder);
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((folder + "*").CStr(), &found);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    if (found.cFileName[0] == '.') continue;
    auto* copy = new WIN32_FIND_DATAA(found);
    if (list->Insert(copy, TmyList::kAppend) < 0) delete copy;
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return true;
}

bool TreeDeletionAllowed(const TmyString& folder) {
  if (folder.Length() == 0) return false;
  char full[4 * MAX_PATH];
  DWORD n = GetFullPathNameA(folder.CStr(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return false;
  while (n > 0 && (full[n - 1] == '\\' || full[n - 1] == '/')) --n;
  full[n] = 0;
  const char* p = full;
  if (p[0] == '\\' && p[1] == '\\' && (p[2] == '?' || p[2] == '.') && p[3] == '\\') p += 4;  // \\?\ and \\.\ forms
  if (strlen(p) <= 2) return false;  // "C:", or nothing left
  // A share's root is \\server\share: it needs a third part to be a folder.
  const char* share = p == full && p[0] == '\\' && p[1] == '\\' ? p + 2 : strncmp(p, "UNC\\", 4) == 0 ? p + 4 : nullptr;
  if (share) {
    int parts = 0;
    for (const char* c = share; *c; ++c) parts += *c == '\\' || *c == '/';
    return parts >= 2;
  }
  return true;
}

// A junction or symbolic link inside the tree is removed as an entry and never entered: its
// target lies outside the tree and is not ours to empty.
bool DeleteDirectoryTree(TmyString folder) {
  if (!TreeDeletionAllowed(folder)) return false;
  const DWORD attributes = GetFileAttributesA(folder.CStr());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveDirectoryA(folder.CStr());
    return DirectoryExists(folder) == 0;
  }
  TmyStringList directories(1024, 0x40000), files(1024, 0x40000);
  ListDirectory(folder, &directories, &files, false, false);
  TmyString base = WithSlash(folder);
  for (uint32_t i = 0; i < files.Count(); ++i) DeleteFileA((base + *files.Item(i)).CStr());
  for (uint32_t i = 0; i < directories.Count(); ++i) {
    const TmyString path = base + *directories.Item(i);
    const DWORD a = GetFileAttributesA(path.CStr());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT))
      RemoveDirectoryA(path.CStr());
    else
      DeleteDirectoryTree(path);
  }
  RemoveDirectoryA(folder.CStr());
  return DirectoryExists(folder) == 0;
}

void FindFilesRecursive(TmyString folder, TmyStringList* files, bool sorted) {
  TmyStringList directories(1024, 0x40000);
  ListDirectory(folder, &directories, files, true, sorted);
  for (uint32_t i = 0; i < directories.Count(); ++i)
    FindFilesRecursive(*directories.Item(i), files, sorted);
}

TmyString CurrentDirectory() {
  DWORD n = GetCurrentDirectoryA(0, nullptr);
  if (n == 0) return TmyString();
  TmyString r{int(n)};
  r.MakeUnique(n + 1);
  if (!GetCurrentDirectoryA(n, r.At(0))) return TmyString();
  r.UpdateLength();
  return r;
}

namespace {

int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM, LPARAM data) {
  if (message == BFFM_INITIALIZED) SendMessageA(window, BFFM_SETSELECTIONA, TRUE, data);
  return 0;
}

}  // namespace

TmyString BrowseForFolder(HWND owner, TmyString initialFolder, UINT flags, TmyString title) {
  TmyString result;
  BROWSEINFOA info = {};
  info.hwndOwner = owner;
  info.ulFlags = flags;
  info.lpszTitle = title.Length() ? title.CStr() : nullptr;
  info.lpfn = BrowseCallback;
  info.lParam = LPARAM(initialFolder.CStr());
  if (LPITEMIDLIST item = SHBrowseForFolderA(&info)) {
    char path[MAX_PATH];
    if (SHGetPathFromIDListA(item, path)) result = path;
    IMalloc* shellMalloc = nullptr;
    if (SUCCEEDED(SHGetMalloc(&shellMalloc)) && shellMalloc) {
      shellMalloc->Free(item);
      shellMalloc->Release();
    }
  }
  return result;
}

uint64_t FileVersion(TmyString path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.CStr(), &handle);
  if (size == 0) return 0;
  void* buffer = malloc(size);
  if (!buffer) return 0;
  uint64_t version = 0;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoA(path.CStr(), 0, size, buffer) &&
      VerQueryValueA(buffer, "\\", reinterpret_cast<void**>(&info), &length) && info &&
      length >= sizeof(VS_FIXEDFILEINFO))
    version = (uint64_t(info->dwFileVersionMS) << 32) | info->dwFileVersionLS;
  free(buffer);
  return version;
}

TmyString FileVersionText(TmyString path, bool shortForm) {
  uint64_t v = FileVersion(path);
  if (v == 0) return TmyString();
  auto field = [v](int i) { return IntToString(int64_t((v >> (48 - 16 * i)) & 0xFFFF), 0, 0); };
  if (shortForm) return field(0) + "." + field(1) + field(2);
  return field(0) + "." + field(1) + "." + field(2) + "." + field(3);
}

uint32_t FileAccessFlags(bool readOnly) {
  return readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
}

uint32_t FileCreationDisposition(bool readOnly, bool truncate) {
  if (readOnly) return OPEN_EXISTING;
  return truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
}
