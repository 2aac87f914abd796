#include "foundation/myFileSystem.h"

#include <shlobj.h>

#include <cstring>
#include <new>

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

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The text after a leading path component `name` (any case) and its separator; the end of the
// text when the component ends it; null when the text does not begin with that component.
const char* AfterComponent(const char* p, const char* name) {
  const size_t n = strlen(name);
  if (_strnicmp(p, name, n) != 0) return nullptr;
  if (p[n] == 0) return p + n;
  return IsSeparator(p[n]) ? p + n + 1 : nullptr;
}

// The share part of a path through a network redirector's device: Mup, which holds every share,
// or a redirector's own (LanmanRedirector, WebDavRedirector ...), after the ;parts that may
// follow it (;LanmanRedirector, ;Z:0000000000012345). Null for any other device.
const char* RedirectorShare(const char* device) {
  const char* end = device;
  while (*end && !IsSeparator(*end)) ++end;
  const size_t n = size_t(end - device), k = strlen("Redirector");
  if (!(n == 3 && _strnicmp(device, "Mup", 3) == 0) && !(n >= k && _strnicmp(end - k, "Redirector", k) == 0))
    return nullptr;
  const char* share = *end ? end + 1 : end;
  while (*share == ';') {
    while (*share && !IsSeparator(*share)) ++share;
    if (*share) ++share;
  }
  return share;
}

// Whether the device holding an open file is a network redirector's. The I/O manager answers
// this itself for every device, whatever its name. False when the system does not tell.
bool OnRemoteDevice(HANDLE h, bool* remote) {
  struct DeviceInformation {  // FILE_FS_DEVICE_INFORMATION
    ULONG type, characteristics;
  } device = {};
  struct IoStatus {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  } io = {};
  using QueryVolume = LONG(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto query = ntdll ? reinterpret_cast<QueryVolume>(reinterpret_cast<void*>(
                                 GetProcAddress(ntdll, "NtQueryVolumeInformationFile")))
                           : nullptr;
  const int kDeviceInformation = 4;  // FileFsDeviceInformation
  if (!query || query(h, &io, &device, sizeof device, kDeviceInformation) < 0) return false;
  const ULONG kRemoteDevice = 0x10;  // FILE_REMOTE_DEVICE
  const ULONG kNetworkFileSystem = 0x14, kNetworkRedirector = 0x28, kDfsFileSystem = 0x35;
  *remote = (device.characteristics & kRemoteDevice) || device.type == kNetworkFileSystem ||
            device.type == kNetworkRedirector || device.type == kDfsFileSystem;
  return true;
}

// The parts of a redirector's name for a file, \server\share\folder..., after the ;parts that
// may lead it (as in its device's own paths).
int SharedNameParts(const wchar_t* name, size_t chars) {
  int parts = 0;
  for (size_t i = 0; i < chars;) {
    while (i < chars && name[i] == L'\\') ++i;
    if (i == chars) break;
    const bool lead = name[i] == L';';
    while (i < chars && name[i] != L'\\') ++i;
    if (!(lead && parts == 0)) ++parts;
  }
  return parts;
}

// The path's volume-relative name is "\": it names the root of a volume, whichever path reached
// it (a mounted folder, a volume name, a device path). Unknown when the folder cannot be opened
// or the system does not tell. For an object path (`objectPath`), whose text shows no share: on
// a redirector's device the name is \server\share\..., so the share's root is told by that name,
// whichever device or drive folder of the namespace led there.
enum class RootAnswer { kRoot, kNotRoot, kUnknown };
RootAnswer OpensAsVolumeRoot(const wchar_t* path, bool objectPath) {
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return RootAnswer::kUnknown;
  union {
    FILE_NAME_INFO info;
    char bytes[sizeof(FILE_NAME_INFO) + 2 * MAX_PATH * sizeof(WCHAR)];
  } name;
  RootAnswer answer = RootAnswer::kUnknown;
  if (GetFileInformationByHandleEx(h, FileNameInfo, &name, sizeof name)) {
    const DWORD chars = name.info.FileNameLength / sizeof(WCHAR);
    answer = chars == 0 || (chars == 1 && name.info.FileName[0] == L'\\') ? RootAnswer::kRoot : RootAnswer::kNotRoot;
    bool remote = false;
    if (answer == RootAnswer::kNotRoot && objectPath) {
      if (!OnRemoteDevice(h, &remote))
        answer = RootAnswer::kUnknown;
      else if (remote && SharedNameParts(name.info.FileName, chars) < 3)
        answer = RootAnswer::kRoot;
    }
  } else if (GetLastError() == ERROR_MORE_DATA) {
    answer = RootAnswer::kNotRoot;  // a long name is no root
  }
  CloseHandle(h);
  return answer;
}

// The \\?\ form of the full path a tree deletion judges and works on, without trailing
// separators; empty when the path has none. After \\?\ the file calls take the name as it
// stands, while a plain path loses a trailing space or dot of its last part again at every call
// and so names the twin without them ("x " becomes "x"). The file calls take \??\ before a name
// as the object-namespace prefix, as they do \\?\, while GetFullPathNameA reads it as a folder
// of the current drive: it is spelled \\?\ first. A drive-relative "C:" becomes the drive's
// current folder, which is what the deletion must then list, not "C:\".
TmyString FullFolderPath(const TmyString& folder) {
  if (folder.Length() == 0) return TmyString();
  TmyString path = folder;
  if (strncmp(path.CStr(), "\\??\\", 4) == 0) path = "\\\\?\\" + TmyString(path.CStr() + 4);
  char full[4 * MAX_PATH];
  DWORD n = GetFullPathNameA(path.CStr(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full - 1) return TmyString();
  while (n > 0 && IsSeparator(full[n - 1])) --n;
  full[n] = 0;
  const char* p = full;
  if (p[0] == '\\' && p[1] == '\\' && (p[2] == '?' || p[2] == '.') && IsSeparator(p[3]))
    return "\\\\?\\" + TmyString(p + 4);  // \\.\ names the same after the full path was formed
  if (p[0] == '\\' && p[1] == '\\') return "\\\\?\\UNC\\" + TmyString(p + 2);
  if (p[0] && p[1] == ':') return "\\\\?\\" + TmyString(p);
  return TmyString();
}

// What the text of a full path tells.
enum class PathKind {
  kRoot,         // the root of a drive, share or volume, or nothing
  kShareFolder,  // a folder below a share: nothing on a share is looked up
  kFolder,       // a folder, unless the system shows it to be a volume's root
  kObjectPath,   // an object path: the system must show it to be no root
};

PathKind JudgePathText(const char* full) {
  if (!*full) return PathKind::kRoot;
  const char* p = full;
  const bool deviceForm = p[0] == '\\' && p[1] == '\\' && (p[2] == '?' || p[2] == '.') && IsSeparator(p[3]);
  if (deviceForm) p += 4;  // \\?\ and \\.\ forms
  // The device namespace has other spellings of its own names: Global (the global namespace,
  // also inside itself), and GLOBALROOT before an object path, where ??, GLOBAL??, DosDevices
  // and a logon session's drive folder (Sessions\n\DosDevices\luid) lead back into the namespace
  // and the redirectors' devices hold the shares. A path so spelled is judged as the path it names.
  const char* redirectorShare = nullptr;  // the share part of a path through a redirector
  bool objectPath = false;
  while (deviceForm) {
    if (const char* rest = AfterComponent(p, "Global")) {
      p = rest;
      continue;
    }
    const char* object = AfterComponent(p, "GLOBALROOT");
    if (!object) break;
    if (!*object) return PathKind::kRoot;  // the object namespace's root
    const char* rest = AfterComponent(object, "??");
    if (!rest) rest = AfterComponent(object, "GLOBAL??");
    if (!rest) rest = AfterComponent(object, "DosDevices");
    if (!rest) {
      const char* session = AfterComponent(object, "Sessions");
      while (session && *session && !IsSeparator(*session)) ++session;  // the session's number
      const char* logon = session && *session ? AfterComponent(session + 1, "DosDevices") : nullptr;
      if (logon && !*logon) return PathKind::kRoot;
      while (logon && *logon && !IsSeparator(*logon)) ++logon;  // the logon's identifier
      rest = logon ? (*logon ? logon + 1 : logon) : nullptr;
    }
    if (rest) {
      p = rest;
      continue;
    }
    const char* device = AfterComponent(object, "Device");
    redirectorShare = device ? RedirectorShare(device) : nullptr;
    objectPath = !redirectorShare;
    break;
  }
  if (!redirectorShare && strlen(p) <= 2) return PathKind::kRoot;  // "C:", or nothing left
  // A share's root is \\server\share: it needs a third part to be a folder. Nothing on a share
  // is looked up: a mounted folder lives on a local volume, and a name lookup can take long.
  const char* share = redirectorShare                                               ? redirectorShare
                      : !deviceForm && p[0] == '\\' && p[1] == '\\'                    ? p + 2
                      : deviceForm && _strnicmp(p, "UNC", 3) == 0 && IsSeparator(p[3]) ? p + 4
                                                                                    : nullptr;
  if (share) {
    if (!*share) return PathKind::kRoot;
    int parts = 0;
    for (const char* c = share; *c; ++c) parts += IsSeparator(*c);
    return parts >= 2 ? PathKind::kShareFolder : PathKind::kRoot;
  }
  // In the device namespace anything but a drive path names a volume or device by itself
  // (Volume{...}, PhysicalDrive0, HarddiskVolume1) or is an object path (GLOBALROOT\...) whose
  // root cannot be told from its text: such a path must open as a folder that is no root.
  if (deviceForm && !objectPath && !(p[1] == ':' && IsSeparator(p[2])) && !strchr(p, '\\') &&
      !strchr(p, '/'))
    return PathKind::kRoot;
  return objectPath ? PathKind::kObjectPath : PathKind::kFolder;
}

// False when the system shows the folder (a \\?\ path) to be a volume's or share's root, or
// cannot show an object path to be none.
bool NoVolumeRoot(const TmyWString& path, PathKind kind) {
  if (kind == PathKind::kShareFolder) return true;
  if (kind == PathKind::kRoot) return false;
  // The root of the volume holding the folder: the folder itself when a volume is mounted there.
  wchar_t volume[4 * MAX_PATH];
  if (GetVolumePathNameW(path.CStr(), volume, sizeof volume / sizeof volume[0])) {
    size_t v = wcslen(volume);
    while (v > 0 && (volume[v - 1] == L'\\' || volume[v - 1] == L'/')) --v;
    if (v == path.Length() && _wcsnicmp(volume, path.CStr(), v) == 0) return false;
  }
  const RootAnswer root = OpensAsVolumeRoot(path.CStr(), kind == PathKind::kObjectPath);
  if (root == RootAnswer::kRoot) return false;
  return kind != PathKind::kObjectPath || root == RootAnswer::kNotRoot;
}

// The folder a tree deletion may start at, as the file calls are to name it: the \\?\ form of
// its full path, in the characters the ANSI file calls would read it in. kRoot (and no path)
// when no deletion starts there.
PathKind JudgeFolder(const TmyString& folder, TmyWString* path) {
  const TmyString full = FullFolderPath(folder);
  const PathKind kind = JudgePathText(full.CStr());
  if (kind == PathKind::kRoot) return kind;
  *path = TmyWString(full.CStr(), AreFileApisANSI() ? CP_ACP : CP_OEMCP, -1);
  if (path->Length() == 0 || !NoVolumeRoot(*path, kind)) return PathKind::kRoot;
  return kind;
}

// The most entries of each kind a deletion lists in one folder, as the string lists hold.
constexpr uint32_t kMaxListed = 0x40000;

bool DirectoryRemains(const TmyWString& path) {
  const DWORD attributes = GetFileAttributesW(path.CStr());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Deletes a judged folder. Every call names the folder or an entry as it was judged or listed:
// the \\?\ path and the wide name the listing gave, and an entry is told a link by its own find
// data, not by a second look-up. A junction or symbolic link inside the tree is removed as an
// entry and never entered: its target lies outside the tree and is not ours to empty. Every
// folder below is judged again: a volume mounted inside the tree is not emptied.
bool DeleteJudgedTree(const TmyWString& path, PathKind kind) {
  const DWORD attributes = GetFileAttributesW(path.CStr());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveDirectoryW(path.CStr());
    return !DirectoryRemains(path);
  }
  TmyTypeList<TmyWString> directories, links, files;
  const TmyWString base = path + L"\\";
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((base + L"*").CStr(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (found.cFileName[0] == L'.') continue;  // as ListDirectory: such names stay
      const DWORD a = found.dwFileAttributes;
      TmyTypeList<TmyWString>& list = !(a & FILE_ATTRIBUTE_DIRECTORY)       ? files
                                      : (a & FILE_ATTRIBUTE_REPARSE_POINT) ? links
                                                                           : directories;
      if (list.Count() >= kMaxListed) continue;
      auto* name = new (std::nothrow) TmyWString(found.cFileName);
      if (name && list.Add(name) < 0) delete name;
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  for (uint32_t i = 0; i < files.Count(); ++i) DeleteFileW((base + *files[i]).CStr());
  for (uint32_t i = 0; i < links.Count(); ++i) RemoveDirectoryW((base + *links[i]).CStr());
  for (uint32_t i = 0; i < directories.Count(); ++i) {
    const TmyWString folder = base + *directories[i];
    if (NoVolumeRoot(folder, kind)) DeleteJudgedTree(folder, kind);
  }
  RemoveDirectoryW(path.CStr());
  return !DirectoryRemains(path);
}

}  // namespace

bool TreeDeletionAllowed(const TmyString& folder) {
  TmyWString path;
  return JudgeFolder(folder, &path) != PathKind::kRoot;
}

// The folder judged is the folder listed and removed: the text the caller gave is not used again.
bool DeleteDirectoryTree(TmyString folder) {
  TmyWString path;
  const PathKind kind = JudgeFolder(folder, &path);
  return kind != PathKind::kRoot && DeleteJudgedTree(path, kind);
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
