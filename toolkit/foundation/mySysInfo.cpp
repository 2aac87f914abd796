/*
 * Gathers system facts and diagnostic helpers behind plain functions: processor identity and
 * clock, memory, Windows version, monitor work areas, drives, folders, this process's threads and
 * modules, names of exported functions near an address, frame-pointer stack walks, exception and
 * error texts, and some numeric and sample-conversion routines. Kernel32 functions that may be
 * missing are looked up by name, and a missing one counts as failure. Export lookup reads PE
 * headers through ImageBytes, which checks each offset against the bytes actually available, and
 * ExportTables, which turns relative addresses into offsets for a loaded module or a file view.
 */
#include "foundation/mySysInfo.h"

#include <cpuid.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <x86intrin.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "foundation/myFileSystem.h"
#include "foundation/myFormat.h"

HMODULE Kernel32Handle() {
  // Looked up once on first use and cached in a function-local static.
  static HMODULE k32 = GetModuleHandleA("kernel32.dll");
  return k32;
}

namespace {

template <class F>
F Kernel32Function(const char* name) {
  // Null when kernel32 has no export of that name, so each caller checks the pointer before
  // calling it.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(Kernel32Handle(), name)));
}

bool MemoryStatus(MEMORYSTATUSEX* status) {
  using Fn = BOOL(WINAPI*)(LPMEMORYSTATUSEX);
  static Fn globalMemoryStatusEx = Kernel32Function<Fn>("GlobalMemoryStatusEx");
  // GlobalMemoryStatusEx requires dwLength to be set to the structure size before the call.
  status->dwLength = sizeof *status;
  return globalMemoryStatusEx && globalMemoryStatusEx(status);
}

}  // namespace

TmyString CpuVendorString() {
  unsigned a, b, c, d;
  // Leaf 0 returns the 12-character vendor text in EBX, EDX and ECX, in that order, which is why
  // the registers are copied out of register order.
  __cpuid(0, a, b, c, d);
  char v[13];
  memcpy(v, &b, 4);
  memcpy(v + 4, &d, 4);
  memcpy(v + 8, &c, 4);
  v[12] = 0;
  return TmyString(v);
}

TmyString CpuBrandString() {
  char brand[49] = {};
  unsigned r[4];
  // Leaves 0x80000002 to 0x80000004 each return 16 bytes of the brand text; the zeroed 49th byte
  // ends it.
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    __cpuid(0x80000002 + leaf, r[0], r[1], r[2], r[3]);
    memcpy(brand + leaf * 16, r, 16);
  }
  return TmyString(brand);
}

TmyString CpuName(TmyString vendor, int family, int revision) {
  if (vendor.Length() == 0) vendor = CpuVendorString();
  if (family == -1 || revision == -1) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    family = si.wProcessorLevel;
    revision = si.wProcessorRevision;
  }
  // The revision holds the model in its high byte and the stepping in its low byte. For example,
  // revision 0x0803 in family 6 from an Intel vendor gives model 8, stepping 3, and "Pentium III
  // (Coppermine)".
  int model = (revision >> 8) & 0xFF, step = revision & 0xFF;
  auto in = [step](std::initializer_list<int> l) {
    for (int x : l)
      if (x == step) return true;
    return false;
  };
  if (vendor.Find("Intel", 5) >= 0) {
    if (family == 5) {
      if (model == 0) return "Early Pentium";
      if (model == 1 && in({3, 5})) return "Pentium 5V (FDIV)";
      if (model == 1 && step == 7) return "Pentium 5V";
      if (model == 1 && step == 10) return "Pentium (P5 overdrive - 120/133 MHz)";
      if (model == 2 && in({1, 2})) return "Pentium 3.5 V (FDIV)";
      if (model == 2 && ((step >= 4 && step <= 6) || step == 11 || step == 12)) return "Pentium 3.5 V";
      if (model == 3 && step == 1) return "Pentium (486 overdrive 1.x)";
      if (model == 3 && step == 2) return "Pentium (486 overdrive 2.x)";
      if (model == 4 && in({3, 4})) return "Pentium MMX";
      if (model == 7 && step == 0) return "Pentium P54C (mA4)";
      if (model == 8) return "Pentium MMX (low voltage)";
    } else if (family == 6) {
      if (model == 0) return "Pentium Pro A";
      if (model == 1 && in({1, 2, 6, 7, 9})) return "Pentium Pro (regular)";
      if (model == 3 && step == 2) return "Pentium II (Pentium Pro overdrive)";
      if (model == 3 && in({3, 4})) return "Pentium II (Klamath)";
      if ((model == 5 && step < 4) || (model == 6 && in({0, 5, 10}))) return "Pentium II";
      if (model == 7 && in({2, 3})) return "Pentium II (Katmai)";
      if (model == 8 && in({1, 3, 6})) return "Pentium III (Coppermine)";
      if (model == 10) return "Pentium III (Cascades)";
    } else if (family == 15) {
      return "Pentium 4 (Willamette)";
    }
    // An Intel or AMD part that matches no case is named by its vendor alone; any other vendor
    // text is returned unchanged.
    return "Intel";
  }
  if (vendor.Find("AMD", 3) >= 0) {
    if (family == 5) {
      if ((model == 0 && in({0, 1})) || (model == 1 && in({1, 2, 4})) ||
          ((model == 2 || model == 3) && step == 4))
        return "AMD K5";
      if ((model == 6 && in({1, 2})) || (model == 7 && step == 0)) return "AMD K6";
      if (model == 8 && step == 0) return "AMD K6-2";
      if (model == 9 && step == 1) return "AMD K6-III";
      if (model == 13) return "AMD K6-2+ or K6-III+";
    } else if (family == 6) {
      if (model == 1) return "AMD Athlon (Slot A, 25um)";
      if (model == 2) return "AMD Athlon (Slot A, 18um)";
      if (model == 3) return "AMD Duron";
      if (model == 4) return "AMD Athlon";
    }
    return "AMD";
  }
  if (vendor.Find("Cyrix", 5) >= 0) {
    if (family == 5) return model == 4 ? "Cyrix GXm" : "Cyrix 6x86";
    if (family == 6 && step == 0) return "Cyrix 6x86 M II";
    if (family == 6 && step == 5) return "VIA Cyrix III (Joshua)";
  }
  return vendor;
}

// Spins on the performance counter for the given milliseconds and counts time-stamp-counter ticks
// over the same span. The rate is then scaled to the counter's real elapsed time, using a 128-bit
// product so it cannot overflow, and rounded to the divisor. With a divisor of 1000000 and
// 2400300000 Hz measured, the result is 2400.
uint64_t MeasureCpuClock(uint64_t divisor, uint32_t milliseconds) {
  HANDLE process = GetCurrentProcess(), thread = GetCurrentThread();
  DWORD priorityClass = GetPriorityClass(process);
  int priority = GetThreadPriority(thread);
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  uint64_t ticks = uint64_t(frequency.QuadPart / 1000) * milliseconds;
  uint64_t c0 = __rdtsc();
  QueryPerformanceCounter(&start);
  do QueryPerformanceCounter(&now);
  while (uint64_t(now.QuadPart - start.QuadPart) < ticks);
  uint64_t c1 = __rdtsc();
  SetPriorityClass(process, priorityClass);
  SetThreadPriority(thread, priority);
  uint64_t elapsed = uint64_t(now.QuadPart - start.QuadPart);
  if (elapsed == 0 || divisor == 0) return 0;
  uint64_t hz = uint64_t((unsigned __int128)(c1 - c0) * uint64_t(frequency.QuadPart) / elapsed);
  return (hz + divisor / 2) / divisor;
}

uint64_t AvailablePhysicalMemory() {
  MEMORYSTATUSEX s;
  return MemoryStatus(&s) ? s.ullAvailPhys : 0;
}
uint64_t TotalPhysicalMemory() {
  MEMORYSTATUSEX s;
  return MemoryStatus(&s) ? s.ullTotalPhys : 0;
}
uint64_t UsedPageFile() {
  MEMORYSTATUSEX s;
  // The page-file figures are commit totals, so used means committed total minus what is still
  // available.
  return MemoryStatus(&s) ? s.ullTotalPageFile - s.ullAvailPageFile : 0;
}
uint64_t TotalVirtualMemory() {
  MEMORYSTATUSEX s;
  return MemoryStatus(&s) ? s.ullTotalVirtual : 0;
}

namespace {

bool QueryVersion(OSVERSIONINFOEXA* info) {
  memset(info, 0, sizeof *info);
  info->dwOSVersionInfoSize = sizeof *info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // GetVersionExA is deprecated, so the warning is silenced only around this call.
  return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(info)) != 0;
#pragma GCC diagnostic pop
}

// Indexed by the code from WindowsVersionCode; an empty entry makes WindowsVersionName spell the
// version from its numbers.
const char* const kVersionNames[] = {
    "Windows 95",  "Windows 98",          "",  // code 2 is spelled from the numbers
    "Windows NT 4.0", "Windows 2000",     "Windows XP", "Windows Vista", "Windows 2003 Server",
    "Windows 7",   "Windows 2008 Server", "Windows 2008 Server R2", "Windows 8",
    "Windows 2012 Server", "Windows 8.1", "Windows 2012 Server R2", "Windows 10",
    "Windows Server Technical Preview"};

}  // namespace

int WindowsVersionCode(const OSVERSIONINFOEXA* info) {
  OSVERSIONINFOEXA own;
  if (!info) {
    if (!QueryVersion(&own)) return 11;
    info = &own;
  }
  bool workstation = info->wProductType == VER_NT_WORKSTATION;
  DWORD major = info->dwMajorVersion, minor = info->dwMinorVersion;
  if (major == 4) {
    if (info->dwPlatformId != VER_PLATFORM_WIN32_WINDOWS) return 3;
    if (minor < 10) return 0;
    if (minor < 90) return 1;
    return 2;
  }
  if (major == 5) {
    if (minor == 0) return 4;
    if (minor == 1 || (minor == 2 && workstation)) return 5;
    if (minor == 2) return 7;
  }
  if (major == 6) {
    if (minor == 0) return workstation ? 6 : 9;
    if (minor == 1) return workstation ? 8 : 10;
    if (minor == 2) return workstation ? 11 : 12;
    if (minor == 3) return workstation ? 13 : 14;
  }
  if (major == 10 && minor == 0) return workstation ? 15 : 16;
  return 11;
}

TmyString WindowsVersionName(const OSVERSIONINFOEXA* info) {
  OSVERSIONINFOEXA own;
  if (!info) {
    QueryVersion(&own);
    info = &own;
  }
  int code = WindowsVersionCode(info);
  if (code >= 0 && code < int(sizeof kVersionNames / sizeof *kVersionNames) && kVersionNames[code][0])
    return kVersionNames[code];
  // For code 2 this yields, for example, "Windows 4.90".
  return "Windows " + IntToString(info->dwMajorVersion, 0, 0) + "." +
         IntToString(info->dwMinorVersion, 0, 0);
}

BOOL IsWow64() {
  using Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
  auto fn = Kernel32Function<Fn>("IsWow64Process");
  BOOL wow = FALSE;
  // FALSE when the function is missing, so a system without WOW64 reports a native process.
  return fn && fn(GetCurrentProcess(), &wow) && wow;
}

BOOL EnableWow64FsRedirection(BOOL enable) {
  using Fn = BOOLEAN(WINAPI*)(BOOLEAN);
  auto fn = Kernel32Function<Fn>("Wow64EnableWow64FsRedirection");
  return fn ? fn(BOOLEAN(enable)) : FALSE;
}

uint32_t NativePageSize() {
  SYSTEM_INFO si;
  using Fn = void(WINAPI*)(LPSYSTEM_INFO);
  auto fn = Kernel32Function<Fn>("GetNativeSystemInfo");
  // Under WOW64 the native call reports the host's page size rather than the emulated one.
  if (IsWow64() && fn)
    fn(&si);
  else
    GetSystemInfo(&si);
  return si.dwPageSize;
}

int FullScreenWidth() { return GetSystemMetrics(SM_CXFULLSCREEN); }
int FullScreenHeight() { return GetSystemMetrics(SM_CYFULLSCREEN); }

namespace {

bool WorkArea(POINT p, RECT* r) {
  MONITORINFO mi = {};
  mi.cbSize = sizeof mi;
  // The nearest monitor is chosen even when the point lies off every screen; a failure makes the
  // MonitorWork functions return 0.
  if (!GetMonitorInfoA(MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST), &mi)) return false;
  *r = mi.rcWork;
  return true;
}

}  // namespace

int MonitorWorkLeft(POINT p) {
  RECT r;
  return WorkArea(p, &r) ? r.left : 0;
}
int MonitorWorkTop(POINT p) {
  RECT r;
  return WorkArea(p, &r) ? r.top : 0;
}
int MonitorWorkRight(POINT p) {
  RECT r;
  return WorkArea(p, &r) ? r.right : 0;
}
int MonitorWorkBottom(POINT p) {
  RECT r;
  return WorkArea(p, &r) ? r.bottom : 0;
}

TmyString DriveLetters() {
  DWORD drives = GetLogicalDrives();
  TmyString r;
  for (int i = 0; i < 26; ++i)
    if (drives & (1u << i)) r += char('A' + i);
  return r;
}

namespace {

TmyString Root(char letter) {
  // Builds the root path the disk functions need, for example "C:\".
  char root[4] = {letter, ':', '\\', 0};
  return TmyString(root);
}

}  // namespace

uint64_t DriveTotalBytes(char letter) {
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExA(Root(letter).CStr(), &available, &total, &free)) return 0;
  return total.QuadPart;
}

uint64_t DriveFreeBytes(char letter) {
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExA(Root(letter).CStr(), &available, &total, &free)) return 0;
  // This is the free space on the whole volume, not the part the caller's quota allows.
  return free.QuadPart;
}

UINT DriveType(char letter, TmyString* name) {
  static const char* const kNames[] = {"unknown", "mounted", "removable", "hard disk",
                                       "remote",  "cdrom",   "ramdisk"};
  UINT type = GetDriveTypeA(Root(letter).CStr());
  // The name is set only for the seven types 0..6 that the table covers; other values leave it
  // unchanged.
  if (name && type <= 6) *name = kNames[type];
  return type;
}

TmyString WindowsDirectory() {
  char b[1024];
  UINT n = GetWindowsDirectoryA(b, sizeof b);
  // The call returns the path length on success, or the size it needs when the buffer is too
  // small, so a result of 0 or not less than the buffer gives an empty string.
  return n && n < sizeof b ? TmyString(b) : TmyString();
}

TmyString SystemDirectory() {
  char b[1024];
  UINT n = GetSystemDirectoryA(b, sizeof b);
  return n && n < sizeof b ? TmyString(b) : TmyString();
}

TmyString ShellFolderPath(int csidl) {
  char b[1024] = {};
  // CSIDL_FLAG_CREATE makes the system create the folder when it does not exist yet.
  if (FAILED(SHGetFolderPathA(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, b)))
    return TmyString();
  return TmyString(b);
}

TmyString EnvironmentValue(const char* name) {
  const char* v = getenv(name);
  // An unset variable and an empty one both give an empty string.
  return TmyString(v ? v : "");
}

TmyString ModuleFileName(HMODULE module) {
  char b[1024];
  DWORD n = GetModuleFileNameA(module, b, sizeof b);
  // A path that fills the buffer is cut to 1023 characters.
  return TmyString(b, n < sizeof b ? n : sizeof b - 1);
}

BOOL ListProcessThreads(TmyDwordList* threads) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return TRUE;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  // A thread snapshot covers every process, so only the threads owned by this process are
  // appended; the list is not cleared first.
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) threads->Add(entry.th32ThreadID, TmyList::kAppend);
  CloseHandle(snapshot);
  return TRUE;
}

BOOL ListModules(TmyStringList* list) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
  if (snapshot == INVALID_HANDLE_VALUE) return FALSE;
  MODULEENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry)) {
    uintptr_t base = uintptr_t(entry.modBaseAddr);
    // Each line is a tab, the hex start and end of the module, its padded name, its file version
    // when the file has one, and its full path in brackets.
    TmyString line = "\t" + HexToString(base, 8) + " - " + HexToString(base + entry.modBaseSize, 8);
    TmyString name = entry.szModule;
    name.PadRight(40);
    line += "\t" + name + "\t";
    TmyString version = FileVersionText(entry.szExePath, false);
    if (version.Length()) line += "Version " + version;
    line.PadRight(64);
    line += "\t[" + TmyString(entry.szExePath) + "]";
    list->Insert(line, TmyList::kAppend);
  }
  CloseHandle(snapshot);
  // The whole list is sorted by text, and every line added here starts with the module's base
  // address.
  list->Sort();
  return TRUE;
}

SIZE_T ModuleOfAddress(const void* address, uintptr_t* base, uintptr_t* offset, TmyString* name) {
  MEMORY_BASIC_INFORMATION m;
  // The allocation base of an image region is the module's base; on failure the function returns 0
  // and leaves the outputs unchanged.
  if (!VirtualQuery(address, &m, sizeof m) || !m.AllocationBase) return 0;
  *base = uintptr_t(m.AllocationBase);
  *offset = uintptr_t(address) - *base;
  if (name) *name = ModuleFileName(static_cast<HMODULE>(m.AllocationBase));
  return m.RegionSize;
}

namespace {

// The readable bytes of a module mapped by the loader, from its base on; 0 when the base is not
// the start of such an image (ordinary memory that holds the signatures, a copy of headers):
// only then are its header's sizes and tables worth reading.
uint64_t MappedImageBytes(const uint8_t* base) {
  uint64_t size = 0;
  MEMORY_BASIC_INFORMATION m;
  // Walks consecutive regions from the base and stops at the first one that belongs to another
  // allocation, is not an image, is not committed, or is unreadable.
  for (const uint8_t* p = base; VirtualQuery(p, &m, sizeof m);
       p = static_cast<const uint8_t*>(m.BaseAddress) + m.RegionSize) {
    if (m.AllocationBase != base || m.Type != MEM_IMAGE || m.State != MEM_COMMIT ||
        (m.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
      break;
    size = uint64_t(static_cast<const uint8_t*>(m.BaseAddress) + m.RegionSize - base);
  }
  return size;
}

const IMAGE_NT_HEADERS* LoadedHeaders(const uint8_t* base) {
  // At least a page must be mapped, and the NT header offset is limited to 3840 bytes from the
  // base.
  if (MappedImageBytes(base) < 4096) return nullptr;
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 4096 - 256)
    return nullptr;
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

}  // namespace

// Gives "module<TAB>0xBASE+0xOFFSET<TAB>export+0xDIST". For example, an address 0x1234 into a
// module whose nearest export lies at 0x1200 ends in "+0x34"; unmapped memory gives just the
// (empty) module name.
TmyString DescribeAddress(const void* address, bool fullPath) {
  uintptr_t base = 0, offset = 0;
  TmyString path;
  SIZE_T region = ModuleOfAddress(address, &base, &offset, &path);
  TmyString module = fullPath ? path : path.FileName();
  if (region == 0) return module;
  TmyString text = module + "\t0x" + HexToString(base, 0) + "+0x" + HexToString(offset, 0);
  if (offset <= region) {
    if (const IMAGE_NT_HEADERS* nt = LoadedHeaders(reinterpret_cast<const uint8_t*>(base))) {
      uintptr_t distance = offset;
      TmyString name = NearestExportName(nt, reinterpret_cast<const uint8_t*>(base), &distance, true);
      if (name.Length()) {
        text += "\t" + name;
        if (distance) text += "+0x" + HexToString(distance, 0);
      }
    }
  }
  return text;
}

namespace {

// The bytes of an image (a file's view or a loaded module): every header offset, table and name
// is checked against them before it is read, so a truncated or crafted file cannot lead a read
// outside.
struct ImageBytes {
  const uint8_t* base;
  uint64_t size;
  // Written as bytes <= size - offset, so offset + bytes cannot wrap around.
  bool Has(uint64_t offset, uint64_t bytes) const { return offset <= size && bytes <= size - offset; }
  template <class T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    // Capping the count at 2^32 keeps count * sizeof(T) from overflowing 64 bits.
    return count <= (uint64_t(1) << 32) && Has(offset, count * sizeof(T)) ? reinterpret_cast<const T*>(base + offset)
                                                                          : nullptr;
  }
  // A zero-terminated text that ends inside the image; null otherwise.
  const char* Text(uint64_t offset) const {
    if (offset >= size) return nullptr;
    // memchr looks for the terminator only within the image's bytes.
    const void* end = memchr(base + offset, 0, size_t(size - offset));
    return end ? reinterpret_cast<const char*>(base + offset) : nullptr;
  }
};

// The 64-bit NT headers of an image, when the DOS header, the headers with their data
// directories and the section table all lie inside it; null otherwise.
const IMAGE_NT_HEADERS* CheckedHeaders(const ImageBytes& image) {
  const auto* dos = image.At<IMAGE_DOS_HEADER>(0);
  if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) return nullptr;
  const uint64_t at = uint64_t(dos->e_lfanew);
  const auto* nt = image.At<IMAGE_NT_HEADERS>(at);
  if (!nt || nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  // The section table starts right after the optional header, at the size the file header
  // declares.
  const uint64_t sections = at + offsetof(IMAGE_NT_HEADERS, OptionalHeader) + nt->FileHeader.SizeOfOptionalHeader;
  if (!image.Has(sections, uint64_t(nt->FileHeader.NumberOfSections) * sizeof(IMAGE_SECTION_HEADER))) return nullptr;
  return nt;
}

// The readable bytes from p to the end of its memory region (a file's view ends there).
uint64_t ReadableFrom(const uint8_t* p) {
  MEMORY_BASIC_INFORMATION m;
  if (!VirtualQuery(p, &m, sizeof m) || m.State != MEM_COMMIT || (m.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
    return 0;
  // For a file's view, this is the rest of the view from p on.
  return uintptr_t(m.BaseAddress) + m.RegionSize - uintptr_t(p);
}

// The export directory's tables, each inside the image; false when one is not. `shift` turns a
// relative address into an offset in the image (0 for a loaded image).
struct ExportTables {
  const IMAGE_EXPORT_DIRECTORY* directory;
  const DWORD* functions;
  const DWORD* names;
  const WORD* ordinals;
  int64_t shift;
  uint64_t Offset(DWORD rva) const { return uint64_t(int64_t(rva) + shift); }
  bool Read(const ImageBytes& image, const IMAGE_NT_HEADERS* nt, bool loaded) {
    // Only 64-bit images are read, and the export entry must lie within both the declared
    // directory count and the declared optional header size.
    if (nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT ||
        nt->FileHeader.SizeOfOptionalHeader <
            offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) + (IMAGE_DIRECTORY_ENTRY_EXPORT + 1) * sizeof(IMAGE_DATA_DIRECTORY))
      return false;
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return false;
    shift = 0;
    if (!loaded) {
      // Relative addresses become file offsets through the section holding the export directory.
      const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
      bool found = false;
      for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s)
        if (dir.VirtualAddress >= s->VirtualAddress &&
            uint64_t(dir.VirtualAddress) < uint64_t(s->VirtualAddress) + s->Misc.VirtualSize) {
          // The same shift is applied to every export table. For a section at virtual address
          // 0x3000 with raw data at 0x1800, the shift is -0x1800, so RVA 0x3040 becomes file
          // offset 0x1840.
          shift = int64_t(s->PointerToRawData) - int64_t(s->VirtualAddress);
          found = true;
          break;
        }
      if (!found) return false;
    }
    directory = image.At<IMAGE_EXPORT_DIRECTORY>(Offset(dir.VirtualAddress));
    if (!directory) return false;
    functions = image.At<DWORD>(Offset(directory->AddressOfFunctions), directory->NumberOfFunctions);
    names = image.At<DWORD>(Offset(directory->AddressOfNames), directory->NumberOfNames);
    ordinals = image.At<WORD>(Offset(directory->AddressOfNameOrdinals), directory->NumberOfNames);
    return functions && names && ordinals;
  }
};

}  // namespace

// A loaded image spans its SizeOfImage, as far as the loader mapped it (memory that is no
// mapped image gives no name); a file image runs to the end of its view.
TmyString NearestExportName(const IMAGE_NT_HEADERS* nt, const uint8_t* image, uintptr_t* offset,
                            bool loaded) {
  const auto* headers = reinterpret_cast<const uint8_t*>(nt);
  const uint64_t mapped = loaded ? MappedImageBytes(image) : 0;
  if (loaded && (headers < image || uint64_t(headers - image) + sizeof *nt > mapped)) return TmyString();
  // A loaded image is bounded by the smaller of its declared size and what is really mapped.
  const ImageBytes bytes = {image, loaded ? std::min<uint64_t>(nt->OptionalHeader.SizeOfImage, mapped)
                                          : ReadableFrom(image)};
  // Comparing with CheckedHeaders makes sure nt is the header the image's own DOS header points
  // to.
  if (headers < image || !bytes.Has(uint64_t(headers - image), sizeof *nt) || CheckedHeaders(bytes) != nt)
    return TmyString();
  ExportTables t;
  if (!t.Read(bytes, nt, loaded)) return TmyString();
  DWORD best = 0;
  int bestIndex = -1;
  // Picks the largest nonzero function RVA not above the offset; on a tie, the later index wins.
  // With RVAs 0x1000, 0x1800 and 0x2000 and an offset of 0x1900, the best is 0x1800 and the offset
  // becomes 0x100.
  for (DWORD i = 0; i < t.directory->NumberOfFunctions; ++i)
    if (t.functions[i] && t.functions[i] <= *offset && t.functions[i] >= best) {
      best = t.functions[i];
      bestIndex = int(i);
    }
  if (bestIndex < 0) return TmyString();
  for (DWORD i = 0; i < t.directory->NumberOfNames; ++i)
    if (t.ordinals[i] == bestIndex) {
      const char* name = bytes.Text(t.Offset(t.names[i]));
      if (!name) return TmyString();
      *offset -= best;
      return TmyString(name);
    }
  return TmyString();
}

BOOL ListModuleExports(HMODULE module, TmyStringList* names, TmyList* addresses) {
  auto* base = reinterpret_cast<const uint8_t*>(module);
  const uint64_t mapped = base ? MappedImageBytes(base) : 0;
  if (mapped < sizeof(IMAGE_DOS_HEADER) ||
      reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_magic != IMAGE_DOS_SIGNATURE)
    return FALSE;
  // The headers are checked within the first region, then the tables within the whole image.
  const IMAGE_NT_HEADERS* nt = CheckedHeaders({base, ReadableFrom(base)});
  if (!nt) return FALSE;
  const ImageBytes image = {base, std::min<uint64_t>(nt->OptionalHeader.SizeOfImage, mapped)};
  ExportTables t;
  if (!t.Read(image, nt, true)) return FALSE;
  for (DWORD i = 0; i < t.directory->NumberOfNames; ++i) {
    const char* name = image.Text(t.names[i]);
    // Skipping a bad entry for both lists keeps names and addresses at matching indexes; both
    // lists are appended to, not cleared.
    if (t.ordinals[i] >= t.directory->NumberOfFunctions || !name) continue;
    addresses->Insert(const_cast<uint8_t*>(base + t.functions[t.ordinals[i]]), TmyList::kAppend);
    names->Insert(name, TmyList::kAppend);
  }
  return TRUE;
}

// The headers must lie inside the file, or null: the caller still releases what was opened.
IMAGE_NT_HEADERS* MapImageFile(TmyString path, HANDLE* file, HANDLE* mapping, void** view) {
  *file = CreateFileA(path.CStr(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  *mapping = nullptr;
  *view = nullptr;
  if (*file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size = {};
  // A view of an empty file cannot be created, so it is refused here.
  if (!GetFileSizeEx(*file, &size) || size.QuadPart <= 0) return nullptr;
  *mapping = CreateFileMappingA(*file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!*mapping) return nullptr;
  *view = MapViewOfFile(*mapping, FILE_MAP_READ, 0, 0, 0);
  if (!*view) return nullptr;
  // Every header check is made against the file's size, which is the length of the view.
  const ImageBytes image = {static_cast<const uint8_t*>(*view), uint64_t(size.QuadPart)};
  return const_cast<IMAGE_NT_HEADERS*>(CheckedHeaders(image));
}

void UnmapImageFile(HANDLE file, HANDLE mapping, void* view) {
  // Takes whatever MapImageFile managed to open; null or invalid handles are skipped, and things
  // are released in the reverse order of opening.
  if (view) UnmapViewOfFile(view);
  if (mapping) CloseHandle(mapping);
  if (file && file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

namespace {

bool Readable(const void* p, size_t n) {
  MEMORY_BASIC_INFORMATION m;
  if (!VirtualQuery(p, &m, sizeof m) || m.State != MEM_COMMIT) return false;
  if (m.Protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
  // The whole range must lie within the first region, or the check fails even when the next region
  // is readable.
  return uintptr_t(p) + n <= uintptr_t(m.BaseAddress) + m.RegionSize;
}

// 64-bit frames: the saved frame pointer and the return address are 8 bytes each. `visit`
// (frame, return address) answers whether to go on. Nothing here allocates.
template <class Visit>
void WalkFrameChain(void* frame, Visit visit) {
  auto* f = static_cast<void**>(frame);
  void** previous = nullptr;
  // The frame must be 8-aligned and have 16 readable bytes, and each frame must lie above the one
  // before it, so a looping or corrupt chain ends. f[0] holds the caller's frame and f[1] the
  // return address.
  while (f && (uintptr_t(f) & 7) == 0 && Readable(f, 16) && f > previous) {
    void* ret = f[1];
    MEMORY_BASIC_INFORMATION m;
    // A return address outside any allocation ends the walk.
    if (!VirtualQuery(ret, &m, sizeof m) || !m.AllocationBase) break;
    if (!visit(f, ret)) break;
    previous = f;
    f = static_cast<void**>(f[0]);
  }
}

}  // namespace

void WalkFramePointers(void* frame, TmyList* frames, TmyList* returns) {
  // Both lists are cleared and then filled in step, so entry i of each belongs to the same frame.
  if (frames) frames->SetCount(0);
  if (returns) returns->SetCount(0);
  WalkFrameChain(frame, [&](void** f, void* ret) {
    if (frames) frames->Insert(f, TmyList::kAppend);
    if (returns) returns->Insert(ret, TmyList::kAppend);
    return true;
  });
}

uint32_t CaptureReturnAddresses(void* frame, void** returns, uint32_t capacity) {
  uint32_t n = 0;
  WalkFrameChain(frame, [&](void**, void* ret) {
    // Stops at capacity, so a capacity of 0 captures nothing and the walk ends at the first frame.
    if (n == capacity) return false;
    returns[n++] = ret;
    return true;
  });
  return n;
}

TmyString ExceptionName(uint32_t code) {
  static const struct {
    uint32_t code;
    const char* name;
  } kNames[] = {
      {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
      {0x80000003, "EXCEPTION_BREAKPOINT"},
      {0x80000004, "EXCEPTION_SINGLE_STEP"},
      {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
      {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
      {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
      {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
      {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
      {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
      {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
      {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
      {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
      {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
      {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
      {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
      {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
      {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
  };
  for (const auto& e : kNames)
    if (e.code == code) return e.name;
  // An unlisted code is given as a number.
  return IntToString(code, 0, 0);
}

TmyString ErrorText(DWORD code) {
  // DWORD(-1) asks for the calling thread's last error.
  if (code == DWORD(-1)) code = GetLastError();
  TmyString text(1024);
  text.MakeUnique(1025);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text.At(0), 1024, nullptr);
  *text.At(n < 1024 ? n : 1023) = 0;
  text.UpdateLength();
  text.Trim();
  return text;
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, void* parameter, DWORD flags) {
  // Default stack size, and no thread id is returned; flags such as CREATE_SUSPENDED pass straight
  // through.
  return CreateThread(nullptr, 0, routine, parameter, flags, nullptr);
}

int64_t RoundToSignificantDigits(int64_t value, int digits) {
  if (digits == 0 || value == 0) return value;
  // k is the number of low digits to drop. For 123456 with 2 digits, the base-10 log rounds down
  // to 5, so k = 4, p = 10000, and (123456 + 5000) / 10000 * 10000 = 120000; -123456 gives
  // -120000, and halves round away from zero.
  int k = int(std::floor(std::log10(std::fabs(double(value))))) - digits + 1;
  if (k <= 0) return value;
  int64_t p = 1;
  // The power stops growing before it could overflow.
  for (int i = 0; i < k && p <= INT64_MAX / 10; ++i) p *= 10;
  int64_t moved = value < 0 ? value - p / 2 : value + p / 2;
  return moved / p * p;
}

// A tolerance of 0 (or below) starts at the smallest relative step instead, and the search ends
// once the tolerance stops being finite, so it always terminates.
double FindRatio(double a, double b, int* n, int* d, int limit, double tolerance) {
  if (!(tolerance > 0)) tolerance = DBL_EPSILON;
  if (limit < 2) limit = 2;
  double error = NAN;
  while (std::isfinite(tolerance)) {
    for (int i = 1; i < limit; ++i) {
      double x = i * a;
      double q = std::floor(x / b);
      int den = q >= 1 && q < 2147483647.0 ? int(q) : 1;
      error = (x / den) / b - 1;
      if (std::fabs(error) < tolerance) {
        *n = i;
        *d = den;
        return error;
      }
    }
    // No candidate was close enough, so the search is repeated with a tolerance twice as large.
    tolerance *= 2;
  }
  *n = 1;
  *d = 1;
  return error;
}

void Int32HighToInt16(int16_t* destination, const int32_t* source, uint32_t count) {
  // Keeps each sample's upper 16 bits, so 0x12345678 becomes 0x1234.
  for (uint32_t i = 0; i < count; ++i) destination[i] = int16_t(source[i] >> 16);
}

void CopyBlocks32(void* destination, const void* source, uint32_t bytes) {
  // Copies only the whole 32-byte blocks, so 100 bytes copies 96 and leaves the last 4 alone.
  memcpy(destination, source, bytes & ~31u);
}

// Values beyond the integer range saturate (a wrapped sample would flip its sign); NaN gives 0.
void ScaleFloatToInt32(int32_t* destination, const float* source, uint32_t count, float factor) {
  for (uint32_t i = count; i-- > 0;) {
    // The product is formed in double, and nearbyint rounds in the current rounding mode, which is
    // to even by default.
    const double v = std::nearbyint(double(factor) * source[i]);
    destination[i] = v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : v == v ? int32_t(v) : 0;
  }
}

void ScaleFloatToInt16(int16_t* destination, const float* source, uint32_t count, float factor) {
  for (uint32_t i = count; i-- > 0;) {
    const double v = std::nearbyint(double(factor) * source[i]);
    // With a factor of 32768, a sample of 1.0 gives 32768, which saturates to 32767, and -1.0
    // gives -32768.
    destination[i] = v >= 32767.0 ? int16_t(32767) : v <= -32768.0 ? int16_t(-32768) : v == v ? int16_t(v) : int16_t(0);
  }
}

void ScaleInt32ToFloat(float* destination, const int32_t* source, uint32_t count, float factor) {
  // An int32 above 2^24 in magnitude is rounded when it becomes a float, before the factor is
  // applied.
  for (uint32_t i = count; i-- > 0;) destination[i] = factor * float(source[i]);
}

void ScaleInt16ToFloat(float* destination, const int16_t* source, uint32_t count, float factor) {
  for (uint32_t i = count; i-- > 0;) destination[i] = factor * float(source[i]);
}
