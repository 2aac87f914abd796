/*
 * Implements the shared test helpers: per-test scratch folders under a root given on the command
 * line, whole-file reads and writes, writer and reader event recorders, a file system that runs
 * out of room or fails reads, a minimal WAV parse, and pseudo-random 16-bit samples. It also
 * replaces the global operator new so a test can make a chosen allocation throw. One countdown is
 * per thread, for the calling thread. A shared atomic countdown covers every other thread and can
 * hold the failing thread at a gate. A thread-local flag keeps the writer recorder's own
 * allocations from being counted.
 */
#include "test_support.h"

#include <cstdlib>
#include <new>

#include <cstring>

#include "core/sample_format.h"

namespace {

// Counts down once per allocation on this thread; the allocation that takes it to 0 throws, and 0
// or less means disarmed.
thread_local long allocationsBeforeFailure = 0;
thread_local bool allocationFailed = false;
std::atomic<long> elsewhereBeforeFailure{0};
std::atomic<DWORD> armingThread{0};
std::atomic<bool> elsewhereFailed{false};
std::atomic<HANDLE> elsewhereGate{nullptr};
thread_local bool recordingEvent = false;  // the recorders' own allocations are never failed

// Set for the whole of OnWriterEvent, so the push_back into the event list is never the allocation
// that fails.
struct RecordingEvent {
  RecordingEvent() { recordingEvent = true; }
  ~RecordingEvent() { recordingEvent = false; }
};

// Counts an allocation of another thread than the arming one; true for the one that fails.
bool FailsElsewhere() {
  long left = elsewhereBeforeFailure.load();
  if (left <= 0 || recordingEvent || GetCurrentThreadId() == armingThread.load()) return false;
  // The swap only decrements while the count is positive; on a failed swap, left is reloaded.
  // Afterwards left holds the value this thread took away, so exactly one thread sees 1. With n =
  // 3, the third counted allocation on any other thread throws.
  while (left > 0 && !elsewhereBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  if (left != 1) return false;
  elsewhereFailed = true;
  return true;
}

}  // namespace

namespace olkwave_test {

namespace {

std::wstring Widen(const std::string& s) {
  std::wstring w;
  // Each byte becomes one wchar_t of the same value; there is no multibyte decoding.
  for (char c : s) w.push_back(wchar_t(static_cast<unsigned char>(c)));
  return w;
}

// The first argument is a Linux folder; Wine shows the root file system as drive Z:.
std::wstring OutputRoot() {
  const auto args = ::testing::internal::GetArgvs();
  // Without a command-line argument the root is "wavout", relative to the working folder.
  std::string dir = args.size() > 1 ? args[1] : std::string("wavout");
  std::wstring w = Widen(dir);
  for (wchar_t& c : w) if (c == L'/') c = L'\\';
  // Example: "/tmp/out" becomes "Z:\tmp\out".
  if (!w.empty() && w[0] == L'\\') w = L"Z:" + w;
  CreateDirectoryW(w.c_str(), nullptr);
  return w;
}

// Empties dir but leaves dir itself in place; the caller creates it again, which fails harmlessly.
void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = dir + L"\\" + name;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveTree(path);
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

}  // namespace

std::wstring ToolOutputDir() {
  const std::wstring dir = OutputRoot() + L"\\tools";
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

std::wstring ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring dir = OutputRoot() + L"\\scratch";
  CreateDirectoryW(dir.c_str(), nullptr);
  // Each test gets "Suite.Name", emptied first, so files from an earlier run cannot affect it.
  dir += L"\\" + Widen(std::string(info->test_suite_name()) + "." + info->name());
  RemoveTree(dir);
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

std::vector<uint8_t> ReadWholeFile(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  // Sharing write access lets a test read a file the writer still holds open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size;
  GetFileSizeEx(h, &size);
  bytes.resize(size_t(size.QuadPart));
  DWORD got = 0;
  if (!bytes.empty()) ReadFile(h, bytes.data(), DWORD(bytes.size()), &got, nullptr);
  // Shrinks to what one ReadFile returned, so a failed or short read gives fewer bytes rather than
  // zero padding.
  bytes.resize(got);
  CloseHandle(h);
  return bytes;
}

void WriteWholeFile(const std::wstring& path, const void* data, size_t bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // ASSERT in a void function returns early on failure, so nothing is written.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  if (bytes) WriteFile(h, data, DWORD(bytes), &written, nullptr);
  CloseHandle(h);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void WriterEvents::OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) {
  (void)sender;
  RecordingEvent recording;
  Event e = {code, value1, value2, value3, GetCurrentThreadId(), {}};
  // The path and counter pointers are only valid during the callback, so their contents are copied
  // now.
  if (code == OLKWAVE_WEV_FILE_OPENED) e.path = reinterpret_cast<const wchar_t*>(value1);
  if (code == OLKWAVE_WEV_PROGRESS) {
    e.bytes = *reinterpret_cast<const uint64_t*>(value1);
    e.duration = *reinterpret_cast<const uint64_t*>(value2);
  }
  if (code == OLKWAVE_WEV_ASK_OVERWRITE) {
    e.path = reinterpret_cast<const wchar_t*>(value2);
    *reinterpret_cast<BOOL*>(value1) = overwriteAnswer;
  }
  // Events can arrive on the writer thread and on control threads at once.
  std::lock_guard<std::mutex> lock(lock_);
  events_.push_back(e);
}

std::vector<Event> WriterEvents::Take() {
  std::lock_guard<std::mutex> lock(lock_);
  // Returns a copy and clears nothing, so tests can compare the sizes of successive Takes.
  return events_;
}

std::vector<DWORD> WriterEvents::Codes(bool withProgress) {
  std::vector<DWORD> codes;
  for (const Event& e : Take())
    if (withProgress || e.code != OLKWAVE_WEV_PROGRESS) codes.push_back(e.code);
  return codes;
}

int WriterEvents::Count(DWORD code) {
  int n = 0;
  for (const Event& e : Take()) n += e.code == code;
  return n;
}

bool WriterEvents::WaitFor(DWORD code, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  // Unsigned subtraction still gives the elapsed time when the tick count wraps.
  while (GetTickCount() - start < timeoutMs) {
    if (Count(code)) return true;
    Sleep(5);
  }
  return Count(code) != 0;
}

void ReaderEvents::OnReaderEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) {
  (void)sender;
  Event e = {code, value1, value2, value3, GetCurrentThreadId(), {}};
  if (code == OLKWAVE_REV_PART) e.path = reinterpret_cast<const wchar_t*>(value1);
  // There is no lock here, so the recorder must only be fed from one thread at a time.
  events.push_back(e);
}

BOOL FaultyIo::Write(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
  uint64_t size = 0;
  Size(file, &size);
  LARGE_INTEGER zero = {}, pos = {};
  SetFilePointerEx(file, zero, &pos, FILE_CURRENT);
  const uint64_t end = uint64_t(pos.QuadPart) + bytes;
  // Growth is what lands past the current end. Example: size 1000, position 900, 300 bytes gives
  // end 1200, so growth is 200.
  const int64_t growth = end > size ? int64_t(end - size) : 0;
  if (growth > growthLeft.load()) {
    // Continuing the example with 150 left: fits = 300 − 50 = 250 bytes. With cutShort those 250
    // are written and the budget drops to 0.
    const int64_t fits = int64_t(bytes) - (growth - growthLeft.load());
    if (cutShort && fits > 0) {
      growthLeft = 0;
      return FileIo::Write(file, data, DWORD(fits), written, overlapped);
    }
    if (written) *written = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  growthLeft -= growth;
  return FileIo::Write(file, data, bytes, written, overlapped);
}

BOOL FaultyIo::Read(HANDLE file, void* data, DWORD bytes, DWORD* read, OVERLAPPED* overlapped) {
  // Post-decrement: with readsLeft = 2, two reads pass and the third fails with ERROR_CRC.
  if (readsLeft-- <= 0) {
    SetLastError(ERROR_CRC);
    return FALSE;
  }
  return FileIo::Read(file, data, bytes, read, overlapped);
}

BOOL FaultyIo::FreeSpace(const wchar_t* folder, uint64_t* available) {
  // UINT64_MAX means "no override": the real volume is asked.
  if (freeSpace == UINT64_MAX) return FileIo::FreeSpace(folder, available);
  *available = freeSpace;
  return TRUE;
}

WavContent ParseWritten(const std::wstring& path) {
  WavContent c;
  const std::vector<uint8_t> f = ReadWholeFile(path);
  // Byte offsets: 4 is the RIFF size, 20 the format tag, 22 the channel count (low byte only), 24
  // the rate, 34 the bits. Tag 0xFFFE (extensible) makes the header 68 bytes; the data size sits
  // in the 4 bytes before the data.
  if (f.size() < 44) return c;
  memcpy(&c.riffSize, &f[4], 4);
  c.tag = uint32_t(f[20]) | (uint32_t(f[21]) << 8);
  c.channels = f[22];
  memcpy(&c.rate, &f[24], 4);
  c.bits = f[34];
  c.headerSize = c.tag == 0xFFFE ? 68 : 44;
  if (f.size() < c.headerSize) return c;
  memcpy(&c.dataSize, &f[c.headerSize - 4], 4);
  c.data.assign(f.begin() + c.headerSize, f.end());
  return c;
}

std::vector<int16_t> Ramp16(size_t values, int seed) {
  std::vector<int16_t> v(values);
  // The seed is mixed first so that nearby seeds start apart. Each value is the high 16 bits of
  // the next step of a linear congruential generator.
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (size_t i = 0; i < values; ++i) {
    x = x * 1664525u + 1013904223u;
    v[i] = int16_t(x >> 16);
  }
  return v;
}

IOlkWaveFileWriter* MakeWriter(uint32_t channels, uint32_t rate, WriterEvents* events,
                               TOlkWaveSampleFormat client, uint32_t bits, bool isFloat) {
  IOlkWaveFileWriter* w = Create<IOlkWaveFileWriter>(OLKWAVE_CLSID_WRITER);
  const TOlkWaveFormat format = olkwave::MakeFormat(isFloat, channels, bits, rate);
  // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a value.
  EXPECT_TRUE(w->SetFormat(0, 0, 0, &format, &client));
  if (events) w->SetCallback(events);
  return w;
}

}  // namespace olkwave_test


namespace olkwave_test {

void FailAllocation(long n) {
  allocationsBeforeFailure = n;
  allocationFailed = false;
}

bool AllocationFailed() { return allocationFailed; }

void FailAllocationElsewhere(long n, HANDLE gate) {
  // Zeroed first so that no other thread counts while the arming thread and the gate are being
  // replaced; the count is stored last to arm it.
  elsewhereBeforeFailure = 0;
  armingThread = GetCurrentThreadId();
  elsewhereFailed = false;
  elsewhereGate = gate;
  elsewhereBeforeFailure = n;
}

bool AllocationFailedElsewhere() { return elsewhereFailed; }

}  // namespace olkwave_test

// The seam: every throwing allocation of the test program (and of the library linked into it).
void* operator new(std::size_t bytes) {
  if (!recordingEvent && allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
    allocationFailed = true;
    throw std::bad_alloc();
  }
  if (FailsElsewhere()) {
    // The failing thread waits for the gate before throwing, so the test can finish its own steps
    // first.
    if (HANDLE gate = elsewhereGate.load()) WaitForSingleObject(gate, INFINITE);
    throw std::bad_alloc();
  }
  // A zero-byte request asks malloc for 1 byte, so the result is a distinct non-null pointer.
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
