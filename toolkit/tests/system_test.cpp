#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <cstddef>
#include <functional>
#include <vector>

#include <shlobj.h>
#include <winioctl.h>

#include "foundation/myFileSystem.h"
#include "foundation/myFormat.h"
#include "foundation/mySysInfo.h"

namespace {

TmyString TempFolder() {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  TmyString t(dir);
  return t + "tmyfs" + IntToString(GetCurrentProcessId(), 0, 0);
}

void WriteFile(const TmyString& path, const char* text) {
  HANDLE h = CreateFileA(path.CStr(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD done;
  ::WriteFile(h, text, DWORD(strlen(text)), &done, nullptr);
  CloseHandle(h);
}

}  // namespace

TEST(FileSystem, CreateListFindDelete) {
  TmyString root = TempFolder();
  DeleteDirectoryTree(root);
  EXPECT_NE(CreateDirectoryPath(root + "\\a\\b\\c"), 0u);
  EXPECT_NE(DirectoryExists(root + "\\a\\b\\"), 0u);  // trailing backslash
  EXPECT_EQ(DirectoryExists(root + "\\a\\b"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_NE(DirectoryExists(""), 0u);
  WriteFile(root + "\\a\\f2.txt", "12345");
  WriteFile(root + "\\a\\f1.txt", "1");
  WriteFile(root + "\\a\\b\\c\\deep.txt", "");
  WriteFile(root + "\\a\\.hidden", "");
  EXPECT_TRUE(FileExists(root + "\\a\\f2.txt"));
  EXPECT_FALSE(FileExists(root + "\\a\\b"));
  EXPECT_EQ(DirectoryExists(root + "\\a\\f2.txt"), 0u);
  EXPECT_EQ(FileSize(root + "\\a\\f2.txt"), 5u);
  EXPECT_EQ(FileSize(root + "\\a\\none"), 0u);

  TmyStringList dirs, files;
  ASSERT_TRUE(ListDirectory(root + "\\a", &dirs, &files, true, true));
  ASSERT_EQ(files.Count(), 2u);  // ".hidden" is skipped
  EXPECT_STREQ(files.Item(0)->CStr(), (root + "\\a\\f1.txt").CStr());
  EXPECT_STREQ(dirs.Item(0)->CStr(), (root + "\\a\\b").CStr());
  EXPECT_FALSE(ListDirectory(root + "\\none", &dirs, &files, false, false));

  TmyList entries;
  ASSERT_TRUE(ListDirectoryEntries(root + "\\a", &entries));
  EXPECT_EQ(entries.Count(), 3u);
  for (uint32_t i = 0; i < entries.Count(); ++i) delete static_cast<WIN32_FIND_DATAA*>(entries.Item(i));

  TmyStringList all;
  FindFilesRecursive(root, &all, true);
  EXPECT_EQ(all.Count(), 3u);
  EXPECT_GE(all.Find((root + "\\a\\b\\c\\deep.txt").CStr(), -1), 0);

  // Names beginning with '.' are not listed, so they are not deleted: the tree stays.
  EXPECT_FALSE(DeleteDirectoryTree(root));
  EXPECT_EQ(DirectoryExists(root + "\\a\\b"), 0u);
  DeleteFileA((root + "\\a\\.hidden").CStr());
  EXPECT_TRUE(DeleteDirectoryTree(root));
  EXPECT_EQ(DirectoryExists(root), 0u);
  EXPECT_EQ(CreateDirectoryPath("Q:\\missing\\drive"), 0u);
  EXPECT_GT(CurrentDirectory().Length(), 0u);
}

namespace {

// Runs a program of the host system (under Wine, a Unix program) and waits for `done`.
bool RunHost(const char* program, std::string commandLine, const std::function<bool()>& done) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  // Wine starts a Unix program without a Windows process: no process handle, and a thread handle
  // that is no handle at all. Closing it could close one of ours (the test's output among them).
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(program, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  if (pi.hProcess) {
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  for (int i = 0; i < 1200 && !done(); ++i) Sleep(50);  // a Unix child may outlive its Windows handle
  return done();
}

// The Unix path of a file under Wine; empty elsewhere.
std::string UnixPath(const TmyString& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  char* u = unixName ? unixName(TmyWString(path.CStr(), CP_ACP, -1).CStr()) : nullptr;
  std::string r = u ? u : "";
  if (u) HeapFree(GetProcessHeap(), 0, u);
  return r;
}

// Makes `link` a directory link to `target`: a junction (FSCTL_SET_REPARSE_POINT) where the file
// system takes one; under Wine 8, which refuses that (ERROR_NOT_SUPPORTED), makes no link for
// CreateSymbolicLinkA and has no mklink /J, a Unix symbolic link, which Wine shows as a
// directory with FILE_ATTRIBUTE_REPARSE_POINT. Answers "junction", "unix" or "" (none made).
std::string MakeDirectoryLink(const TmyString& link, const TmyString& target) {
  if (CreateDirectoryA(link.CStr(), nullptr)) {
    HANDLE h = CreateFileA(link.CStr(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    wchar_t full[MAX_PATH];
    GetFullPathNameW(TmyWString(target.CStr(), CP_ACP, -1).CStr(), MAX_PATH, full, nullptr);
    const std::wstring substitute = std::wstring(L"\\??\\") + full, print = full;
    std::vector<uint8_t> buffer(16 + (substitute.size() + print.size() + 2) * 2, 0);
    auto put16 = [&](size_t at, size_t v) { buffer[at] = uint8_t(v); buffer[at + 1] = uint8_t(v >> 8); };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(buffer.data(), &tag, 4);
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * 2);
    put16(12, (substitute.size() + 1) * 2);
    put16(14, print.size() * 2);
    memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * 2);
    memcpy(buffer.data() + 16 + (substitute.size() + 1) * 2, print.c_str(), print.size() * 2);
    DWORD done = 0;
    const bool made = h != INVALID_HANDLE_VALUE &&
                      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                                      &done, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (made) return "junction";
    RemoveDirectoryA(link.CStr());
  }
  const std::string from = UnixPath(target), to = UnixPath(link);
  if (from.empty() || to.empty()) return "";
  return RunHost("Z:\\bin\\ln", "ln -s \"" + from + "\" \"" + to + "\"",
                 [&] { return GetFileAttributesA(link.CStr()) != INVALID_FILE_ATTRIBUTES; })
             ? "unix"
             : "";
}

}  // namespace

// No tree deletion starts at an empty path or at the root of a drive or share.
TEST(FileSystem, TreeDeletionRefusesEmptyPathsAndRoots) {
  const TmyString root = TempFolder();
  struct Case {
    TmyString path;
    bool allowed;
  } cases[] = {
      {"", false},           {"\\", false},         {"/", false},
      {"C:\\", false},       {"c:/", false},        {"Z:\\\\", false},
      {"\\\\?\\C:\\", false}, {"\\\\server\\share", false}, {"\\\\server\\share\\", false},
      {"\\\\server\\share\\folder", true}, {"C:\\folder", true}, {root + "\\a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(TreeDeletionAllowed(c.path), c.allowed) << c.path.CStr();
  // Only ever called once the refusal is known to hold: anything else would empty a drive.
  ASSERT_FALSE(TreeDeletionAllowed(""));
  ASSERT_FALSE(TreeDeletionAllowed("\\"));
  EXPECT_FALSE(DeleteDirectoryTree(""));
  EXPECT_FALSE(DeleteDirectoryTree("\\"));
}

// A volume's root is refused however it is written: by its volume name, through the device
// namespace, or as the folder another volume is mounted on. Only the refusal is asked for: a
// failure here must never empty a volume.
TEST(FileSystem, TreeDeletionRefusesVolumeRootsInEveryForm) {
  char volume[MAX_PATH] = {};
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("C:\\", volume, MAX_PATH));  // \\?\Volume{GUID}\ of drive C:
  TmyString name(volume);
  name.DeleteRight(1);
  const TmyString objectName = TmyString("\\??\\") + (volume + 4);  // the same, after \??\ instead
  struct Case {
    TmyString path;
    bool allowed;
  } cases[] = {
      {volume, false},
      {name, false},
      {TmyString("\\\\.\\") + (name.CStr() + 4), false},
      {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\", false},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1", false},
      {"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume3\\", false},
      {"\\\\?\\GLOBALROOT\\??\\C:\\", false},
      {"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1\\", false},
      {"\\\\.\\PhysicalDrive0", false},
      {"\\\\?\\C:\\", false},
      {"\\\\?\\UNC\\server\\share\\", false},
      // The global device namespace, and share roots reached through the object namespace.
      {"\\\\?\\Global\\C:\\", false},
      {"\\\\?\\Global\\C:", false},
      {"\\\\.\\Global\\C:\\", false},
      {"\\\\?\\global\\c:\\", false},
      {"\\\\?\\Global\\Global\\C:\\", false},
      {"\\\\?\\Global\\UNC\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\C$\\", false},
      {"\\\\.\\globalroot\\device\\mup\\host\\c$", false},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\;LanmanRedirector\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\??\\UNC\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\??\\UNC\\host\\C$\\", false},
      {"\\\\?\\globalroot\\??\\unc\\host\\c$", false},
      {"\\\\?\\GLOBALROOT\\GLOBAL??\\UNC\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\DosDevices\\UNC\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\??\\Global\\C:\\", false},
      {"\\\\?\\GLOBALROOT\\??\\GLOBALROOT\\Device\\Mup\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\", false},
      {"\\\\?\\GLOBALROOT\\", false},
      // The object-namespace prefix, which the file calls pass on as it stands.
      {"\\??\\C:\\", false},
      {"\\??\\C:", false},
      {"\\??\\UNC\\host\\C$", false},
      {"\\??\\UNC\\host\\C$\\", false},
      {objectName, false},
      {"\\??\\Global\\C:\\", false},
      {"\\??\\GLOBALROOT\\Device\\Mup\\host\\C$", false},
      // Shares through a redirector's own device, with or without its ;drive part.
      {"\\\\?\\GLOBALROOT\\Device\\LanmanRedirector\\host\\C$", false},
      {"\\\\?\\GLOBALROOT\\Device\\LanmanRedirector\\host\\C$\\", false},
      {"\\\\?\\GLOBALROOT\\Device\\LanmanRedirector\\;Z:0000000000012345\\host\\share", false},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\;LanmanRedirector\\;Z:0000000000012345\\host\\share", false},
      {"\\\\.\\globalroot\\device\\webdavredirector\\host\\share", false},
      {"\\\\?\\GLOBALROOT\\Device\\LanmanRedirector\\", false},
      // Shares through devices and drive folders the text does not know: a redirector's own
      // device, and a logon session's drive folder, whose letters and UNC are the namespace's.
      {"\\\\?\\GLOBALROOT\\Device\\RdpDr\\;:1\\tsclient\\C", false},
      {"\\\\?\\GLOBALROOT\\Device\\RdpDr\\;:1\\tsclient\\C\\", false},
      {"\\\\?\\GLOBALROOT\\Sessions\\0\\DosDevices\\00000000-0003e7f1\\Z:", false},
      {"\\\\?\\GLOBALROOT\\Sessions\\0\\DosDevices\\00000000-0003e7f1\\Z:\\", false},
      {"\\\\?\\GLOBALROOT\\Sessions\\1\\DosDevices\\00000000-0003e7f1\\UNC\\host\\share", false},
      {"\\\\.\\globalroot\\sessions\\0\\dosdevices\\00000000-0003e7f1\\Global\\C:\\", false},
      {"\\\\?\\GLOBALROOT\\Sessions\\0\\DosDevices\\00000000-0003e7f1", false},
      {"\\\\?\\GLOBALROOT\\Sessions\\0\\DosDevices", false},
      {"\\\\?\\GLOBALROOT\\Sessions\\0\\DosDevices\\00000000-0003e7f1\\C:\\folder", true},
      {"\\\\?\\GLOBALROOT\\Sessions\\1\\DosDevices\\00000000-0003e7f1\\UNC\\host\\share\\folder", true},
      {"\\??\\C:\\folder", true},
      {"\\??\\UNC\\host\\C$\\folder", true},
      {objectName + "no such folder", true},
      {"\\\\?\\GLOBALROOT\\Device\\LanmanRedirector\\;Z:0000000000012345\\host\\share\\folder", true},
      {"\\\\?\\C:\\folder", true},
      {"\\\\?\\UNC\\server\\share\\folder", true},
      {"\\\\?\\Global\\C:\\folder", true},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\C$\\folder", true},
      {"\\\\?\\GLOBALROOT\\??\\UNC\\host\\C$\\folder", true},
      {name + "\\no such folder", true},
  };
  for (const Case& c : cases) EXPECT_EQ(TreeDeletionAllowed(c.path), c.allowed) << c.path.CStr();
  // Under Wine the host's mounts are mounted folders of drive Z: (/proc is one on every Linux).
  if (!UnixPath(WindowsDirectory()).empty() && DirectoryExists("Z:\\proc\\self")) {
    EXPECT_FALSE(TreeDeletionAllowed("Z:\\proc"));
    EXPECT_FALSE(TreeDeletionAllowed("Z:\\proc\\"));
    EXPECT_TRUE(TreeDeletionAllowed("Z:\\proc\\self\\fd"));
  }
}

namespace {

// A drive whose root is a folder of ours, so that a deletion reaching the drive's root empties
// that folder and nothing else. Under Wine, whose drives are the links in the prefix's dosdevices
// folder (DefineDosDevice succeeds there but file calls do not see it), such a link; elsewhere
// DefineDosDevice. `letter` stays 0 when no drive can be made.
class ScratchDrive {
 public:
  explicit ScratchDrive(const TmyString& folder) : folder_(folder) {
    char free = 0;
    for (char c = 'Y'; c >= 'P' && !free; --c)
      if (!Present(c)) free = c;
    if (!free) return;
    const std::string target = UnixPath(folder), driveC = UnixPath("C:\\");
    const std::string suffix = "/dosdevices/c:/";
    if (!target.empty()) {
      if (driveC.size() <= suffix.size() ||
          driveC.compare(driveC.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
      link_ = driveC.substr(0, driveC.size() - 3) + char(free - 'A' + 'a') + ":";
      if (RunHost("Z:\\bin\\ln", "ln -s \"" + target + "\" \"" + link_ + "\"",
                  [&] { return Present(free); }))
        letter = free;
      return;
    }
    if (DefineDosDeviceA(0, Name(free).CStr(), folder.CStr())) letter = free;
  }
  ~ScratchDrive() {
    if (!letter) return;
    const char c = letter;
    // Wine tells which drive a folder lies on from a list it renews about once a second: until
    // then the folder is still that drive's root, and no tree deletion starts there.
    if (!link_.empty())
      RunHost("Z:\\bin\\rm", "rm \"" + link_ + "\"", [&] { return !Present(c) && TreeDeletionAllowed(folder_); });
    else
      DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, Name(c).CStr(), folder_.CStr());
  }
  static TmyString Name(char c) {
    TmyString name;
    name += c;
    return name + ":";
  }
  char letter = 0;

 private:
  // Wine's drive list does not follow a link made while the program runs; the drive's root does.
  static bool Present(char c) {
    return (GetLogicalDrives() & (DWORD(1) << (c - 'A'))) ||
           GetFileAttributesA((Name(c) + "\\").CStr()) != INVALID_FILE_ATTRIBUTES;
  }
  TmyString folder_;
  std::string link_;
};

}  // namespace

// The folder emptied is the folder judged: a drive's root spelled through the object namespace
// or reached as the listing of a drive-relative path is never emptied, while the drive's current
// folder and a folder named after \??\ go as asked. The drive's root is a scratch folder here.
TEST(FileSystem, TreeDeletionEmptiesOnlyTheFolderJudged) {
  const TmyString base = TempFolder() + "drive";
  ASSERT_NE(CreateDirectoryPath(base), 0u);
  {
    ScratchDrive drive(base);
    if (!drive.letter) {
      RemoveDirectoryA(base.CStr());
      GTEST_SKIP() << "no drive can be made here";
    }
    const TmyString d = ScratchDrive::Name(drive.letter);
    struct Case {
      TmyString path;
      const char* current;  // the drive's current folder, under its root
      bool gone;            // the folder sub is deleted (the root keeps keep.txt in every case)
    } cases[] = {
        {"\\??\\" + d + "\\", nullptr, false},
        {"\\??\\" + d, nullptr, false},
        {d, "sub", true},
        {d, "", false},
        {"\\??\\" + d + "\\sub", nullptr, true},
    };
    for (const Case& c : cases) {
      ASSERT_NE(CreateDirectoryPath(base + "\\sub\\inner"), 0u);
      WriteFile(base + "\\keep.txt", "keep");
      WriteFile(base + "\\sub\\own.txt", "mine");
      WriteFile(base + "\\sub\\inner\\deep.txt", "mine");
      ASSERT_TRUE(FileExists(d + "\\sub\\inner\\deep.txt"));
      SetEnvironmentVariableA(("=" + d).CStr(), c.current ? (d + "\\" + c.current).CStr() : nullptr);
      EXPECT_EQ(DeleteDirectoryTree(c.path), c.gone) << c.path.CStr();
      EXPECT_TRUE(FileExists(base + "\\keep.txt")) << c.path.CStr();
      EXPECT_EQ(DirectoryExists(base + "\\sub") == 0, c.gone) << c.path.CStr();
      if (!c.gone) {
        EXPECT_TRUE(FileExists(base + "\\sub\\inner\\deep.txt")) << c.path.CStr();
      }
    }
    SetEnvironmentVariableA(("=" + d).CStr(), nullptr);
  }
  EXPECT_TRUE(DeleteDirectoryTree(base));
}

// A link inside the tree to a folder outside it is removed (or, where the system cannot remove
// it, left) without being entered: the folder outside keeps everything.
TEST(FileSystem, TreeDeletionDoesNotEnterLinks) {
  const TmyString base = TempFolder() + "links";
  const TmyString tree = base + "\\tree", outside = base + "\\outside";
  ASSERT_NE(CreateDirectoryPath(tree + "\\sub"), 0u);
  ASSERT_NE(CreateDirectoryPath(outside + "\\inner"), 0u);
  WriteFile(tree + "\\own.txt", "mine");
  WriteFile(tree + "\\sub\\own2.txt", "mine");
  WriteFile(outside + "\\keep.txt", "keep");
  WriteFile(outside + "\\inner\\deep.txt", "keep");
  const std::string kind = MakeDirectoryLink(tree + "\\sub\\link", outside);
  if (kind.empty()) GTEST_SKIP() << "no directory link can be made here";
  ASSERT_NE(GetFileAttributesA((tree + "\\sub\\link").CStr()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << kind;
  ASSERT_TRUE(FileExists(tree + "\\sub\\link\\keep.txt"));

  const bool gone = DeleteDirectoryTree(tree);
  EXPECT_TRUE(FileExists(outside + "\\keep.txt")) << kind;
  EXPECT_TRUE(FileExists(outside + "\\inner\\deep.txt")) << kind;
  EXPECT_FALSE(FileExists(tree + "\\own.txt"));
  EXPECT_FALSE(FileExists(tree + "\\sub\\own2.txt"));
  EXPECT_EQ(gone, DirectoryExists(tree) == 0);
  if (kind == "junction") {
    EXPECT_TRUE(gone);  // the junction itself is removed
  }
  // The link named as the tree itself: removed at most, never emptied.
  if (!gone) {
    DeleteDirectoryTree(tree + "\\sub\\link");
    EXPECT_TRUE(FileExists(outside + "\\inner\\deep.txt")) << kind;
  }
  if (kind == "unix") {  // Wine cannot remove a Unix link; rm removes the link only
    const TmyString link = tree + "\\sub\\link";
    RunHost("Z:\\bin\\rm", "rm \"" + UnixPath(link) + "\"",
            [&] { return GetFileAttributesA(link.CStr()) == INVALID_FILE_ATTRIBUTES; });
  }
  EXPECT_TRUE(FileExists(outside + "\\keep.txt"));
  EXPECT_TRUE(DeleteDirectoryTree(base));
}

namespace {

// Every entry under `folder` (a \\?\ path, so that names ending in a space or a dot are listed as
// they stand), relative to it and sorted; a link is marked "@" and not entered.
std::vector<std::string> TreeEntries(const TmyString& folder, const std::string& prefix = std::string()) {
  std::vector<std::string> entries;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(TmyWString((folder + "\\*").CStr(), CP_ACP, -1).CStr(), &found);
  if (h == INVALID_HANDLE_VALUE) return entries;
  do {
    const TmyString name(found.cFileName, CP_ACP, -1);
    if (name == "." || name == "..") continue;
    const std::string entry = prefix + name.CStr();
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      entries.push_back(entry + "@");
      continue;
    }
    entries.push_back(entry);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      const std::vector<std::string> inner = TreeEntries(folder + "\\" + name, entry + "\\");
      entries.insert(entries.end(), inner.begin(), inner.end());
    }
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string Joined(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& e : entries) text += (text.empty() ? "" : "|") + e;
  return text;
}

}  // namespace

// Names ending in a space or a dot beside their plain twins, links among them. A plain path loses
// such an ending again at every file call and so names the twin: every call must act on the name
// judged or listed. The tree asked for goes, a link in it removed and never entered; the link's
// target and a twin outside what was asked keep everything. Under Wine a link is a Unix link,
// which Wine cannot remove: it stays, and so do the folders that hold it.
TEST(FileSystem, TreeDeletionActsOnTheNameJudged) {
  const TmyString base = TempFolder() + "twins";
  ASSERT_NE(CreateDirectoryPath(base), 0u);
  struct Case {
    const char* asked;
    std::vector<const char*> folders, files, links;  // made in this order; links lead to outside
    std::vector<const char*> kept;                   // besides outside and its two files
    std::vector<const char*> keptUnix;               // kept besides, where links are Unix links
    bool gone, goneUnix;
  } cases[] = {
      {"data\\x \\", {"data", "data\\x"}, {}, {"data\\x "}, {"data", "data\\x"}, {"data\\x @"}, true, false},
      {"data\\x \\",
       {"data", "data\\x ", "data\\x \\sub"},
       {"data\\x \\own.txt", "data\\x \\sub\\deep.txt"},
       {"data\\x"},
       {"data", "data\\x@"},
       {},
       true,
       true},
      // The twins hold a file that is never listed, so they stay while the links beside them
      // are looked at.
      {"data\\t",
       {"data", "data\\t", "data\\t\\y", "data\\t\\z"},
       {"data\\t\\f.txt", "data\\t\\y\\own.txt", "data\\t\\y\\.hidden", "data\\t\\z\\.hidden"},
       {"data\\t\\y ", "data\\t\\z."},
       {"data", "data\\t", "data\\t\\y", "data\\t\\y\\.hidden", "data\\t\\z", "data\\t\\z\\.hidden"},
       {"data\\t\\y @", "data\\t\\z.@"},
       false,
       false},
      {"data\\t\\",
       {"data", "data\\t", "data\\t\\y ", "data\\t\\z."},
       {"data\\t\\y \\own.txt", "data\\t\\z.\\own.txt"},
       {"data\\t\\y", "data\\t\\z"},
       {"data"},
       {"data\\t", "data\\t\\y@", "data\\t\\z@"},
       true,
       false},
      // The system's full path drops a dot before a separator: "x.\" names x.
      {"data\\x.\\", {"data", "data\\x"}, {"data\\x\\own.txt"}, {"data\\x."}, {"data", "data\\x.@"}, {}, true, true},
      {"data\\x\\",
       {"data", "data\\x", "data\\x "},
       {"data\\x\\own.txt", "data\\x \\own.txt"},
       {},
       {"data", "data\\x ", "data\\x \\own.txt"},
       {},
       true,
       true},
  };
  {
    ScratchDrive drive(base);
    const TmyString root = drive.letter ? ScratchDrive::Name(drive.letter) : base;
    std::vector<TmyString> unixLinks;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.asked);
      const TmyString folder = root + "\\c" + IntToString(int64_t(i), 0, 0);
      const TmyString literal = "\\\\?\\" + folder;
      ASSERT_TRUE(CreateDirectoryA(literal.CStr(), nullptr));
      ASSERT_NE(CreateDirectoryPath(folder + "\\outside\\inner"), 0u);
      WriteFile(folder + "\\outside\\keep.txt", "keep");
      WriteFile(folder + "\\outside\\inner\\deep.txt", "keep");
      std::vector<std::string> made = {"outside", "outside\\inner", "outside\\inner\\deep.txt", "outside\\keep.txt"};
      for (const char* f : c.folders) {
        ASSERT_TRUE(CreateDirectoryA((literal + "\\" + f).CStr(), nullptr)) << f;
        made.push_back(f);
      }
      for (const char* f : c.files) {
        WriteFile(literal + "\\" + f, "mine");
        made.push_back(f);
      }
      std::string kind;
      for (const char* l : c.links) {
        const TmyString link = literal + "\\" + l;
        kind = MakeDirectoryLink(link, base + "\\c" + IntToString(int64_t(i), 0, 0) + "\\outside");
        if (kind.empty()) GTEST_SKIP() << "no directory link can be made here";
        if (kind == "unix") unixLinks.push_back(link);
        made.push_back(std::string(l) + "@");
      }
      ASSERT_EQ(Joined(TreeEntries(literal)), Joined(made));

      const bool gone = DeleteDirectoryTree(folder + "\\" + c.asked);
      std::vector<std::string> kept = {"outside", "outside\\inner", "outside\\inner\\deep.txt", "outside\\keep.txt"};
      kept.insert(kept.end(), c.kept.begin(), c.kept.end());
      if (kind == "unix") kept.insert(kept.end(), c.keptUnix.begin(), c.keptUnix.end());
      EXPECT_EQ(Joined(TreeEntries(literal)), Joined(kept)) << kind;
      EXPECT_EQ(gone, kind == "unix" ? c.goneUnix : c.gone) << kind;
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
      for (const char* f : cases[i].files)
        if (strstr(f, "\\.")) DeleteFileA(("\\\\?\\" + root + "\\c" + IntToString(int64_t(i), 0, 0) + "\\" + f).CStr());
    for (const TmyString& link : unixLinks)
      RunHost("Z:\\bin\\rm", "rm \"" + UnixPath(link) + "\"",
              [&] { return GetFileAttributesA(link.CStr()) == INVALID_FILE_ATTRIBUTES; });
  }
  EXPECT_TRUE(DeleteDirectoryTree(base));
}

TEST(FileSystem, VersionsAndFlags) {
  // This test program carries a version resource of 2.0.15.3.
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  EXPECT_EQ(FileVersion(self), (2ull << 48) | (0ull << 32) | (15ull << 16) | 3ull);
  EXPECT_STREQ(FileVersionText(self, false).CStr(), "2.0.15.3");
  EXPECT_STREQ(FileVersionText(self, true).CStr(), "2.015");
  TmyString plain = TempFolder() + ".txt";
  WriteFile(plain, "no resource");
  EXPECT_EQ(FileVersion(plain), 0u);
  EXPECT_EQ(FileVersionText(plain, false).Length(), 0u);
  DeleteFileA(plain.CStr());
  EXPECT_EQ(FileAccessFlags(true), 0x80000000u);
  EXPECT_EQ(FileAccessFlags(false), 0xC0000000u);
  EXPECT_EQ(FileCreationDisposition(true, true), 3u);
  EXPECT_EQ(FileCreationDisposition(false, true), 2u);
  EXPECT_EQ(FileCreationDisposition(false, false), 4u);
}

TEST(SysInfo, NumbersTable) {
  struct Round {
    int64_t v;
    int digits;
    int64_t expected;
  } rounds[] = {{123456, 2, 120000}, {-125, 2, -130}, {99, 3, 99}, {0, 2, 0}, {5, 0, 5}, {155, 2, 160}};
  for (const auto& c : rounds) EXPECT_EQ(RoundToSignificantDigits(c.v, c.digits), c.expected) << c.v;

  int n = 0, d = 0;
  EXPECT_NEAR(FindRatio(48000, 8000, &n, &d, 100, 1e-6), 0, 1e-12);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(d, 6);
  FindRatio(44100, 48000, &n, &d, 1000, 1e-9);
  EXPECT_EQ(n * 44100, d * 48000);  // 160 / 147
  // Tolerance 0 and a ratio no n below the limit meets: the search still ends.
  double e = FindRatio(1, 3.14159265358979323846, &n, &d, 10, 0);
  EXPECT_LT(std::fabs(e), 0.5);
  EXPECT_GE(n, 1);
  EXPECT_GE(d, 1);

  int32_t in32[8] = {0x7FFF0000, -0x10000, 0x12345678, 0, -1, 0x00010000, INT32_MIN, INT32_MAX};
  int16_t out16[8];
  Int32HighToInt16(out16, in32, 8);
  int16_t want16[8] = {0x7FFF, -1, 0x1234, 0, -1, 1, INT16_MIN, INT16_MAX};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out16[i], want16[i]) << i;

  float f[3] = {0.5f, -1.25f, 2.0f};
  int32_t i32[3];
  int16_t i16[3];
  ScaleFloatToInt32(i32, f, 3, 2.0f);
  ScaleFloatToInt16(i16, f, 3, 100.0f);
  EXPECT_EQ(i32[0], 1);
  EXPECT_EQ(i32[1], -2);  // -2.5 to even
  EXPECT_EQ(i16[2], 200);
  // Beyond the 16-bit range the samples saturate instead of wrapping round.
  const float loud[6] = {327.68f, -327.69f, 1e9f, -1e9f, 327.66f, NAN};
  const int16_t wantLoud[6] = {32767, -32768, 32767, -32768, 32766, 0};
  int16_t loud16[6];
  ScaleFloatToInt16(loud16, loud, 6, 100.0f);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(loud16[i], wantLoud[i]) << i;
  // The 32-bit conversion saturates the same way (2147483647.5 and more is beyond the range).
  const float loud32[7] = {1.0f, -1.0f, 1.5f, -1.5f, 1e20f, INFINITY, NAN};
  const int32_t wantLoud32[7] = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX, 0};
  int32_t out32[7];
  ScaleFloatToInt32(out32, loud32, 7, 2147483648.0f);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out32[i], wantLoud32[i]) << i;
  const float edge32[2] = {2147483520.0f, -2147483520.0f};  // the largest floats inside the range
  ScaleFloatToInt32(out32, edge32, 2, 1.0f);
  EXPECT_EQ(out32[0], 2147483520);
  EXPECT_EQ(out32[1], -2147483520);
  float back[3];
  ScaleInt16ToFloat(back, i16, 3, 0.01f);
  EXPECT_FLOAT_EQ(back[1], -1.25f);
  ScaleInt32ToFloat(back, i32, 3, 0.5f);
  EXPECT_FLOAT_EQ(back[2], 2.0f);
  char src[64], dst[64] = {};
  for (int k = 0; k < 64; ++k) src[k] = char(k);
  CopyBlocks32(dst, src, 64);
  EXPECT_EQ(memcmp(dst, src, 64), 0);
}

TEST(SysInfo, TablesOfNames) {
  struct Cpu {
    const char* vendor;
    int family, revision;
    const char* name;
  } cpus[] = {
      {"GenuineIntel", 5, 0x0105, "Pentium 5V (FDIV)"}, {"GenuineIntel", 6, 0x0803, "Pentium III (Coppermine)"},
      {"GenuineIntel", 15, 0x0000, "Pentium 4 (Willamette)"}, {"GenuineIntel", 6, 0x5503, "Intel"},
      {"AuthenticAMD", 5, 0x0D00, "AMD K6-2+ or K6-III+"}, {"AuthenticAMD", 17, 0x0100, "AMD"},
      {"CyrixInstead", 6, 0x0005, "VIA Cyrix III (Joshua)"}, {"CyrixInstead", 7, 0, "CyrixInstead"},
      {"Other", 6, 0, "Other"},
  };
  for (const auto& c : cpus) EXPECT_STREQ(CpuName(c.vendor, c.family, c.revision).CStr(), c.name);
  EXPECT_EQ(CpuVendorString().Length(), 12u);
  EXPECT_GT(CpuName("", -1, -1).Length(), 0u);

  struct Version {
    DWORD major, minor, platform;
    BYTE product;
    int code;
    const char* name;
  } versions[] = {
      {4, 0, VER_PLATFORM_WIN32_NT, 1, 3, "Windows NT 4.0"}, {4, 0, VER_PLATFORM_WIN32_WINDOWS, 1, 0, "Windows 95"},
      {4, 90, VER_PLATFORM_WIN32_WINDOWS, 1, 2, "Windows 4.90"}, {5, 2, 2, 1, 5, "Windows XP"},
      {5, 2, 2, 3, 7, "Windows 2003 Server"}, {6, 1, 2, 1, 8, "Windows 7"},
      {6, 3, 2, 3, 14, "Windows 2012 Server R2"}, {6, 4, 2, 1, 11, "Windows 8"},
      {10, 0, 2, 1, 15, "Windows 10"}, {10, 0, 2, 2, 16, "Windows Server Technical Preview"},
  };
  for (const auto& v : versions) {
    OSVERSIONINFOEXA info = {};
    info.dwMajorVersion = v.major, info.dwMinorVersion = v.minor, info.dwPlatformId = v.platform;
    info.wProductType = v.product;
    EXPECT_EQ(WindowsVersionCode(&info), v.code) << v.name;
    EXPECT_STREQ(WindowsVersionName(&info).CStr(), v.name);
  }
  EXPECT_STREQ(ExceptionName(0xC0000005).CStr(), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_STREQ(ExceptionName(5).CStr(), "5");
  EXPECT_GT(ErrorText(ERROR_FILE_NOT_FOUND).Length(), 0u);
  TmyString name;
  EXPECT_EQ(DriveType('B', &name), UINT(DRIVE_NO_ROOT_DIR));
  EXPECT_STREQ(name.CStr(), "mounted");
}

TEST(SysInfo, MachineAndProcess) {
  EXPECT_EQ(Kernel32Handle(), GetModuleHandleA("kernel32.dll"));
  EXPECT_GT(TotalPhysicalMemory(), AvailablePhysicalMemory());
  EXPECT_GT(TotalVirtualMemory(), 0u);
  EXPECT_NE(DriveLetters().IndexOf('C'), -1);
  EXPECT_GT(DriveTotalBytes('C'), 0u);
  EXPECT_EQ(DriveTotalBytes('B'), 0u);
  EXPECT_GT(WindowsDirectory().Length(), 0u);
  EXPECT_GT(SystemDirectory().Length(), 0u);
  EXPECT_GT(ShellFolderPath(CSIDL_PERSONAL).Length(), 0u);
  EXPECT_EQ(NativePageSize(), 4096u);
  EXPECT_FALSE(IsWow64());
  _putenv("TMY_TEST_VALUE=v1");
  EXPECT_STREQ(EnvironmentValue("TMY_TEST_VALUE").CStr(), "v1");
  EXPECT_EQ(EnvironmentValue("TMY_NO_SUCH_VALUE").Length(), 0u);
  EXPECT_GT(MeasureCpuClock(1000000, 20), 0u);

  TmyDwordList threads;
  EXPECT_TRUE(ListProcessThreads(&threads));
  bool found = false;
  for (uint32_t i = 0; i < threads.Count(); ++i) found |= threads.Get(i) == GetCurrentThreadId();
  EXPECT_TRUE(found);

  TmyStringList modules;
  ASSERT_TRUE(ListModules(&modules));
  EXPECT_GT(modules.Count(), 2u);
  bool self = false;
  for (uint32_t i = 0; i < modules.Count(); ++i)
    self |= modules.Item(i)->FindNoCase("toolkit_foundation_tests.exe", 28) >= 0 &&
            modules.Item(i)->Find("Version 2.0.15.3", 16) >= 0;
  EXPECT_TRUE(self);

  // An exported function of kernel32 describes itself by its export name.
  void* sleep = reinterpret_cast<void*>(GetProcAddress(Kernel32Handle(), "Sleep"));
  TmyString text = DescribeAddress(static_cast<char*>(sleep) + 1, false);
  EXPECT_EQ(text.FindNoCase("kernel32.dll\t0x", 15), 0) << text.CStr();
  EXPECT_NE(text.Find("\tSleep+0x1", 10), -1) << text.CStr();
  int local = 0;
  EXPECT_EQ(DescribeAddress(nullptr, false).Length(), 0u);
  EXPECT_NE(DescribeAddress(&local, false).Length(), 0u);

  TmyStringList names;
  TmyList addresses;
  ASSERT_TRUE(ListModuleExports(Kernel32Handle(), &names, &addresses));
  EXPECT_EQ(names.Count(), addresses.Count());
  bool sleepFound = false;
  for (uint32_t i = 0; i < names.Count(); ++i)
    sleepFound |= *names.Item(i) == "Sleep" && addresses.Item(i) == sleep;
  EXPECT_TRUE(sleepFound);
  EXPECT_FALSE(ListModuleExports(reinterpret_cast<HMODULE>(&local), &names, &addresses));

  // The same export found in the file image.
  HANDLE file, mapping;
  void* view;
  IMAGE_NT_HEADERS* nt = MapImageFile(ModuleFileName(Kernel32Handle()), &file, &mapping, &view);
  ASSERT_NE(nt, nullptr);
  uintptr_t offset = uintptr_t(static_cast<char*>(sleep) - reinterpret_cast<char*>(Kernel32Handle())) + 2;
  EXPECT_STREQ(NearestExportName(nt, static_cast<uint8_t*>(view), &offset, false).CStr(), "Sleep");
  EXPECT_EQ(offset, 2u);
  UnmapImageFile(file, mapping, view);
}

namespace {

// A small 64-bit image with one section at file offset 0x200 (relative address 0x1000) holding
// an export directory for two functions, at 0x1100 and 0x1200, named "Alpha" and "Beta".
struct ImageLayout {
  static constexpr uint32_t kNt = 0x80, kSection = 0x200, kRva = 0x1000, kSize = 0x400;
  static constexpr uint32_t kDirectory = 0, kFunctions = 0x40, kNames = 0x50, kOrdinals = 0x60, kText = 0x70;
};

std::vector<uint8_t> MakeImage() {
  using L = ImageLayout;
  std::vector<uint8_t> b(L::kSize, 0);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(b.data());
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = L::kNt;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(b.data() + L::kNt);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt->FileHeader.NumberOfSections = 1;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  nt->OptionalHeader.SizeOfImage = 0x2000;
  nt->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {L::kRva + L::kDirectory, 0x100};
  auto* section = IMAGE_FIRST_SECTION(nt);
  section->VirtualAddress = L::kRva;
  section->Misc.VirtualSize = 0x200;
  section->PointerToRawData = L::kSection;
  section->SizeOfRawData = 0x200;
  uint8_t* s = b.data() + L::kSection;
  auto* e = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(s + L::kDirectory);
  e->NumberOfFunctions = 2;
  e->NumberOfNames = 2;
  e->AddressOfFunctions = L::kRva + L::kFunctions;
  e->AddressOfNames = L::kRva + L::kNames;
  e->AddressOfNameOrdinals = L::kRva + L::kOrdinals;
  const DWORD functions[2] = {0x1100, 0x1200}, names[2] = {L::kRva + L::kText, L::kRva + L::kText + 6};
  const WORD ordinals[2] = {0, 1};
  memcpy(s + L::kFunctions, functions, sizeof functions);
  memcpy(s + L::kNames, names, sizeof names);
  memcpy(s + L::kOrdinals, ordinals, sizeof ordinals);
  memcpy(s + L::kText, "Alpha\0Beta", 11);
  return b;
}

template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T value) {
  memcpy(b.data() + at, &value, sizeof value);
}

// The image copied to the very end of committed memory, with an inaccessible page after it:
// a read one byte past the image faults.
struct FencedImage {
  explicit FencedImage(const std::vector<uint8_t>& image) {
    const size_t pages = (image.size() + 4095) / 4096;
    block = static_cast<uint8_t*>(VirtualAlloc(nullptr, (pages + 1) * 4096, MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(block + pages * 4096, 4096, PAGE_NOACCESS, &old);
    bytes = block + pages * 4096 - image.size();
    memcpy(bytes, image.data(), image.size());
  }
  ~FencedImage() { VirtualFree(block, 0, MEM_RELEASE); }
  uint8_t* block;
  uint8_t* bytes;
};

}  // namespace

// Crafted and truncated images: the headers must lie inside the file, or MapImageFile answers
// null; export tables, ordinals and names that point outside the image give no name. Every
// image is also read with an inaccessible page right after its last byte.
TEST(SysInfo, ImageFilesWithDamagedHeadersAndExportTables) {
  using L = ImageLayout;
  const size_t exportAt = L::kSection + L::kDirectory;
  const size_t section = L::kNt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + sizeof(IMAGE_OPTIONAL_HEADER64);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool headers;      // MapImageFile gives the headers
    const char* name;  // the export found for offset 0x1205
    // From the file's view, when it differs: the view's last page is zero-filled past the end of
    // the file, which ends a name cut by the end of the file (nothing outside the view is read).
    const char* viewName = nullptr;
  } cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, true, "Beta"},
      {"cut inside the DOS header", [](std::vector<uint8_t>& b) { b.resize(40); }, false, nullptr},
      {"cut inside the NT headers", [](std::vector<uint8_t>& b) { b.resize(L::kNt + 100); }, false, nullptr},
      {"NT headers far past the end", [](std::vector<uint8_t>& b) { Put<LONG>(b, 0x3C, 0x7FFFFFF0); }, false, nullptr},
      {"NT headers before the start", [](std::vector<uint8_t>& b) { Put<LONG>(b, 0x3C, -64); }, false, nullptr},
      {"section table past the end",
       [](std::vector<uint8_t>& b) { Put<WORD>(b, L::kNt + 6, 0xFFFF); }, false, nullptr},
      {"cut inside the export tables", [](std::vector<uint8_t>& b) { b.resize(L::kSection + 0x48); }, true, ""},
      {"cut inside a name", [](std::vector<uint8_t>& b) { b.resize(L::kSection + L::kText + 8); }, true, "", "Be"},
      {"section raw data far away",
       [section](std::vector<uint8_t>& b) { Put<DWORD>(b, section + offsetof(IMAGE_SECTION_HEADER, PointerToRawData), 0x7FFF0000); },
       true, ""},
      {"export directory in no section",
       [](std::vector<uint8_t>& b) {
         Put<DWORD>(b, L::kNt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory), 0x9000);
       },
       true, ""},
      {"function table far away",
       [exportAt](std::vector<uint8_t>& b) { Put<DWORD>(b, exportAt + offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfFunctions), 0xFFFFFF00); },
       true, ""},
      {"huge function count",
       [exportAt](std::vector<uint8_t>& b) { Put<DWORD>(b, exportAt + offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfFunctions), 0x40000000); },
       true, ""},
      {"huge name count",
       [exportAt](std::vector<uint8_t>& b) { Put<DWORD>(b, exportAt + offsetof(IMAGE_EXPORT_DIRECTORY, NumberOfNames), 0x40000000); },
       true, ""},
      {"name far away", [](std::vector<uint8_t>& b) { Put<DWORD>(b, L::kSection + L::kNames + 4, 0x7FFFFFFF); }, true, ""},
      {"32-bit optional header",
       [](std::vector<uint8_t>& b) { Put<WORD>(b, L::kNt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.Magic), 0x10B); },
       true, ""},
  };
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  GetTempFileNameA(dir, "img", 0, path);
  for (const Case& c : cases) {
    std::vector<uint8_t> image = MakeImage();
    c.damage(image);
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD done = 0;
    WriteFile(h, image.data(), DWORD(image.size()), &done, nullptr);
    CloseHandle(h);
    HANDLE file, mapping;
    void* view;
    IMAGE_NT_HEADERS* nt = MapImageFile(path, &file, &mapping, &view);
    EXPECT_EQ(nt != nullptr, c.headers) << c.what;
    if (nt) {
      uintptr_t offset = 0x1205;
      TmyString name = NearestExportName(nt, static_cast<uint8_t*>(view), &offset, false);
      EXPECT_STREQ(name.CStr(), c.viewName ? c.viewName : c.name) << c.what;
      EXPECT_EQ(offset, name.Length() ? 5u : 0x1205u) << c.what;
      // The same bytes with nothing readable after them.
      FencedImage fenced(image);
      auto* fencedNt = reinterpret_cast<IMAGE_NT_HEADERS*>(fenced.bytes + (reinterpret_cast<uint8_t*>(nt) - static_cast<uint8_t*>(view)));
      offset = 0x1205;
      EXPECT_STREQ(NearestExportName(fencedNt, fenced.bytes, &offset, false).CStr(), c.name) << c.what;
    }
    UnmapImageFile(file, mapping, view);
  }
  DeleteFileA(path);
}

// Ordinary memory that begins with image headers is no loaded module: its SizeOfImage and
// export tables are not read. Here they point into a reserved page that any read faults on.
TEST(SysInfo, MemoryThatOnlyLooksLikeAnImageIsNotReadAsOne) {
  std::vector<uint8_t> image = MakeImage();
  Put<DWORD>(image, ImageLayout::kNt + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage), 0x40000000);
  auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x3000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(block, nullptr);
  ASSERT_NE(VirtualAlloc(block, 0x1000, MEM_COMMIT, PAGE_READWRITE), nullptr);
  memcpy(block, image.data(), ImageLayout::kSection);  // the headers; the export directory would be at 0x1000
  // The module part and the place, with no export name after it.
  const std::string text = DescribeAddress(block + 0x1205, false).CStr();
  const std::string place = "\t0x" + std::string(HexToString(uintptr_t(block), 0).CStr()) + "+0x1205";
  EXPECT_TRUE(text.size() >= place.size() && text.compare(text.size() - place.size(), place.size(), place) == 0)
      << text;
  TmyStringList names;
  TmyList addresses;
  EXPECT_FALSE(ListModuleExports(reinterpret_cast<HMODULE>(block), &names, &addresses));
  EXPECT_EQ(names.Count(), 0u);
  uintptr_t offset = 0x1205;
  EXPECT_EQ(NearestExportName(reinterpret_cast<const IMAGE_NT_HEADERS*>(block + ImageLayout::kNt), block, &offset, true).Length(), 0u);
  EXPECT_EQ(offset, 0x1205u);
  VirtualFree(block, 0, MEM_RELEASE);
}

namespace {

__attribute__((noinline)) void Walk(TmyList* returns) {
  WalkFramePointers(__builtin_frame_address(0), nullptr, returns);
}

}  // namespace

TEST(SysInfo, FramePointerWalk) {
  TmyList returns, frames;
  Walk(&returns);
  EXPECT_GE(returns.Count(), 1u);
  WalkFramePointers(reinterpret_cast<void*>(0x1003), &frames, &returns);  // unaligned: nothing
  EXPECT_EQ(returns.Count(), 0u);
  EXPECT_EQ(frames.Count(), 0u);
  HANDLE t = StartThread([](void*) -> DWORD { return 7; }, nullptr, 0);
  ASSERT_NE(t, nullptr);
  WaitForSingleObject(t, INFINITE);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
}
