// Shared fixture pieces of the olkwave tests: output folders, event recorders, a file system
// that fills up or fails, and small WAV helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "io/file_io.h"
#include "olkwave/olkwave.h"
#include "olkwave_module.h"

namespace olkwave_test {

// Folder for files the tool check reads afterwards (from the command line), and a scratch
// folder of the running test (emptied first).
std::wstring ToolOutputDir();
std::wstring ScratchDir();

std::vector<uint8_t> ReadWholeFile(const std::wstring& path);
void WriteWholeFile(const std::wstring& path, const void* data, size_t bytes);
bool Exists(const std::wstring& path);

template <typename T>
T* Create(DWORD classId) {
  void* object = nullptr;
  EXPECT_TRUE(olkwave::CreateObject(classId, &object));
  return static_cast<T*>(object);
}

struct Event {
  DWORD code;
  UINT_PTR value1, value2;
  DWORD value3;
  DWORD thread;
  std::wstring path;  // copy of a path argument (events 8 and 11)
  // A progress event's counters as they were when reported: its pointers are the format
  // writer's own, gone after Close.
  uint64_t bytes = 0, duration = 0;
};

class WriterEvents : public IOlkWaveFileWriterCallback {
 public:
  void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override;
  std::vector<Event> Take();
  std::vector<DWORD> Codes(bool withProgress = false);
  int Count(DWORD code);
  bool WaitFor(DWORD code, DWORD timeoutMs);
  BOOL overwriteAnswer = FALSE;

 private:
  std::mutex lock_;
  std::vector<Event> events_;
};

class ReaderEvents : public IOlkWaveFileReaderCallback {
 public:
  void OnReaderEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override;
  std::vector<Event> events;
};

// A file system whose volume holds at most `capacity` bytes of file data in total growth:
// a write that would extend a file past its share fails with ERROR_DISK_FULL, or with cutShort
// writes what fits and succeeds short. Reads can be made to fail after a number of calls.
class FaultyIo : public olkwave::FileIo {
 public:
  BOOL Write(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) override;
  BOOL Read(HANDLE file, void* data, DWORD bytes, DWORD* read, OVERLAPPED* overlapped) override;
  BOOL FreeSpace(const wchar_t* folder, uint64_t* available) override;

  std::atomic<int64_t> growthLeft{INT64_MAX};
  std::atomic<int> readsLeft{INT32_MAX};
  bool cutShort = false;
  uint64_t freeSpace = UINT64_MAX;
};

// Allocation failure on demand, on the calling thread only: operator new of the test program
// throws std::bad_alloc at the n-th allocation after FailAllocation(n); 0 disarms. Failed()
// tells whether it has thrown since. The event recorders' own allocations are never failed.
void FailAllocation(long n);
bool AllocationFailed();
// The same for the threads the library starts: the n-th allocation made on any thread but the
// calling one throws; 0 disarms. With a gate (an event) the failing thread waits for it first,
// so that the test can order what the calling thread does before the failure.
void FailAllocationElsewhere(long n, HANDLE gate = nullptr);
bool AllocationFailedElsewhere();

// Replaces the file system for the life of a scope.
class ScopedIo {
 public:
  explicit ScopedIo(olkwave::FileIo* io) { olkwave::SetFileIo(io); }
  ~ScopedIo() { olkwave::SetFileIo(nullptr); }
};

// Fixture base: checks after every test that no unbuffered transfer was misaligned.
class WaveTest : public ::testing::Test {
 protected:
  void SetUp() override { olkwave::FileIo::ResetUnalignedTransfers(); }
  void TearDown() override { EXPECT_EQ(olkwave::FileIo::UnalignedTransfers(), 0); }
};

struct WavContent {
  uint32_t tag = 0, channels = 0, rate = 0, bits = 0, dataSize = 0, riffSize = 0;
  size_t headerSize = 0;
  std::vector<uint8_t> data;
};
// Our own minimal parse of a file the writer produced (44- or 68-byte header).
WavContent ParseWritten(const std::wstring& path);

std::vector<int16_t> Ramp16(size_t values, int seed);

// Opens a writer for a recording of 16-bit samples in the given format and file rate.
IOlkWaveFileWriter* MakeWriter(uint32_t channels, uint32_t rate, WriterEvents* events,
                               TOlkWaveSampleFormat client = {0, 16}, uint32_t bits = 16, bool isFloat = false);

}  // namespace olkwave_test
