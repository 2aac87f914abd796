// Writer and reader throughput of the three recording formats against plain sequential file
// I/O of the same size in the same folder. Each figure is the best of five runs; the writer's
// time runs from Open to the end of Close (every byte handed to the file system), the reader's
// from Open to the last Read.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sample_format.h"
#include "olkwave_module.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 48000, kChannels = 2;  // 16-bit stereo: 192000 bytes per second
constexpr uint32_t kWriteFrames = 4800;            // the receiver's 0.1 s blocks
// Readers are asked for 48000 frames, one second, per Read.
constexpr uint32_t kReadFrames = 48000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Plain sequential I/O in 1 MB transfers; `unbuffered` uses the flag the recorders use.
double PlainWrite(const std::wstring& path, uint64_t bytes, const uint8_t* data, bool unbuffered) {
  // The time includes CreateFileW and CloseHandle, so opening and flushing count.
  const auto start = Clock::now();
  // With FILE_FLAG_NO_BUFFERING the buffer address and transfer size must be sector multiples;
  // main passes a page-aligned VirtualAlloc buffer and the chunk is 1 MB.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | (unbuffered ? FILE_FLAG_NO_BUFFERING : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  const DWORD chunk = 1 << 20;
  // The same megabyte is written over and over; the count is bytes/chunk rounded up, and main
  // passes whole megabytes.
  for (uint64_t done = 0; done < bytes; done += chunk) {
    DWORD n = 0;
    WriteFile(h, data, chunk, &n, nullptr);
  }
  CloseHandle(h);
  return Seconds(start);
}

double PlainRead(const std::wstring& path, uint8_t* buffer, bool unbuffered) {
  const auto start = Clock::now();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         unbuffered ? FILE_FLAG_NO_BUFFERING : FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD n = 0;
  // Reads until ReadFile fails or reports zero bytes, which marks the end of the file; the data is
  // discarded.
  while (ReadFile(h, buffer, 1 << 20, &n, nullptr) && n) {
  }
  CloseHandle(h);
  return Seconds(start);
}

// Plain overlapped unbuffered reads, two buffers of `chunk` bytes with one read always in
// flight: the I/O model of the readers without their work. With `copyTo`, each buffer is
// copied out once it arrives, as a reader hands it to its caller.
double PlainOverlappedRead(const std::wstring& path, uint64_t bytes, uint8_t* two, DWORD chunk, uint8_t* copyTo) {
  const auto start = Clock::now();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  // Slot k&1 and the matching half of `two` serve transfer k, so the two buffers alternate.
  OVERLAPPED ov[2] = {};
  auto issue = [&](int b, uint64_t offset) {
    ov[b].Offset = DWORD(offset);
    ov[b].OffsetHigh = DWORD(offset >> 32);
    // The manual-reset event is cleared before each issue, so the wait can't return on the
    // previous completion.
    ResetEvent(ov[b].hEvent);
    DWORD n = 0;
    ReadFile(h, two + b * chunk, chunk, &n, &ov[b]);
  };
  ov[0].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ov[1].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  issue(0, 0);
  // The next read is issued before waiting on the current one, keeping one read in flight, but
  // only while another transfer still starts below bytes.
  for (uint64_t at = 0, k = 0; at < bytes; at += chunk, ++k) {
    if (at + chunk < bytes) issue(int((k + 1) & 1), at + chunk);
    DWORD n = 0;
    // n receives the bytes actually read: 256 MB is 1365⅓ transfers of 196608 bytes, so the last
    // one runs past the end of the file and returns fewer.
    GetOverlappedResult(h, &ov[k & 1], &n, TRUE);
    // Each arriving buffer is copied over the same client buffer.
    if (copyTo) memcpy(copyTo, two + (k & 1) * chunk, n);
  }
  CloseHandle(ov[0].hEvent);
  CloseHandle(ov[1].hEvent);
  CloseHandle(h);
  return Seconds(start);
}

double RecordWith(DWORD flags, const std::wstring& path, uint64_t frames, const std::vector<int16_t>& data) {
  void* object = nullptr;
  olkwave::CreateObject(OLKWAVE_CLSID_WRITER, &object);
  IOlkWaveFileWriter* w = static_cast<IOlkWaveFileWriter*>(object);
  const TOlkWaveFormat format = olkwave::MakeFormat(false, kChannels, 16, kRate);
  const TOlkWaveSampleFormat client = {0, 16};
  w->SetFormat(0, 0, 0, &format, &client);
  w->SetPreRecordLength(0);
  // The clock starts before Open, so file creation is part of the writer's time.
  const auto start = Clock::now();
  // OVERWRITE lets every trial replace the previous trial's file.
  if (!w->Open(path.c_str(), flags | OLKWAVE_OPEN_OVERWRITE)) {
    fprintf(stderr, "open failed: %lu\n", GetLastError());
    w->Release();
    return 0;
  }
  // The source holds 384000 frames.
  const uint64_t perData = data.size() / kChannels;
  for (uint64_t at = 0; at < frames; at += kWriteFrames) {
    // Modulo 379200 keeps 4800 frames inside the source; the last write is shorter: 256 MB is
    // 67108864 frames, 13981 full blocks and then 64 frames.
    const uint64_t offset = at % (perData - kWriteFrames);
    w->Write(&data[offset * kChannels], DWORD(std::min<uint64_t>(kWriteFrames, frames - at)), 0);
  }
  w->Close();
  // Taken after Close and before Release, so only the writer's own work is counted.
  const double s = Seconds(start);
  w->Release();
  return s;
}

double ReadWith(const std::wstring& path, uint64_t* frames) {
  void* object = nullptr;
  olkwave::CreateObject(OLKWAVE_CLSID_READER, &object);
  IOlkWaveFileReader* r = static_cast<IOlkWaveFileReader*>(object);
  std::vector<int16_t> buffer(size_t(kReadFrames) * kChannels);
  const auto start = Clock::now();
  *frames = 0;
  if (r->Open(path.c_str(), 0)) {
    const TOlkWaveSampleFormat client = {0, 16};
    r->SetLoop(FALSE);
    if (r->StartSegment(0, &client)) {
      DWORD done = 0;
      // Reading goes on while Read succeeds or still delivers frames, so frames from a final Read
      // that returns false are counted; a read of zero frames ends it.
      while (r->Read(buffer.data(), kReadFrames, &done, nullptr) || done) {
        *frames += done;
        if (!done) break;
      }
    }
  }
  const double s = Seconds(start);
  r->Release();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring folder = L".";
  if (argc > 1) {
    folder.clear();
    // Each byte is widened to a wide character and '/' becomes a backslash.
    for (const char* c = argv[1]; *c; ++c) folder.push_back(wchar_t(*c == '/' ? '\\' : *c));
  }
  const uint64_t megabytes = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
  const uint64_t bytes = megabytes << 20;
  // Two bytes per sample times two channels: four bytes per frame.
  const uint64_t frames = bytes / (2 * kChannels);
  std::vector<int16_t> data(size_t(kRate) * kChannels * 8);  // 3 MB of source samples
  // Each sample is the high bits of its index times a fixed multiplier, so neighbouring values
  // differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = int16_t(i * 2654435761u >> 16);

  struct Row { const char* name; DWORD flags; const wchar_t* file; };
  const Row rows[] = {{"WAV", OLKWAVE_OPEN_WAV, L"\\bench.wav"}, {"OKF", 0, L"\\bench.okf"}, {"OZB", OLKWAVE_OPEN_OZB, L"\\bench.ozb"}};
  const std::wstring plain = folder + L"\\bench.raw";
  // VirtualAlloc returns page-aligned memory, which meets the unbuffered alignment; the first
  // megabyte of source is copied in.
  uint8_t* aligned = static_cast<uint8_t*>(VirtualAlloc(nullptr, 1 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  memcpy(aligned, data.data(), 1 << 20);
  const double mb = double(megabytes);
  printf("%llu MB of 16-bit stereo samples, best of 5; times relative to plain unbuffered I/O\n",
         (unsigned long long)megabytes);
  printf("%-18s %12s %12s %14s %14s\n", "", "write MB/s", "read MB/s", "write / plain", "read / plain");
  double plainWrite = 1e30, plainRead = 1e30;
  // The buffered pass runs first; plainWrite and plainRead are overwritten each pass, so the
  // unbuffered times remain as the reference for every ratio.
  for (bool unbuffered : {false, true}) {
    double w = 1e30, r = 1e30;
    for (int i = 0; i < 5; ++i) {
      // Each trial writes the file and then reads it back.
      w = std::min(w, PlainWrite(plain, bytes, aligned, unbuffered));
      r = std::min(r, PlainRead(plain, aligned, unbuffered));
    }
    plainWrite = w;
    plainRead = r;
    printf("%-18s %12.0f %12.0f %14s %14s\n", unbuffered ? "plain unbuffered" : "plain buffered", mb / w, mb / r,
           unbuffered ? "1.00" : "", unbuffered ? "1.00" : "");
  }
  {
    uint8_t* two = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    std::vector<uint8_t> client(1 << 20);
    // The plain file is written again, unbuffered, before the overlapped reads.
    PlainWrite(plain, bytes, aligned, true);
    // 1 MB transfers, then the readers' one-second transfers (192000 bytes rounded up to whole
    // sectors) without and with the copy to the caller.
    struct Overlapped { const char* name; DWORD chunk; bool copy; };
    const Overlapped kinds[] = {{"overlapped 1 MB", 1 << 20, false},
                                {"overlapped 1 s", 196608, false},
                                {"overlapped 1 s+cp", 196608, true}};
    for (const Overlapped& o : kinds) {
      double r = 1e30;
      for (int i = 0; i < 5; ++i)
        r = std::min(r, PlainOverlappedRead(plain, bytes, two, o.chunk, o.copy ? client.data() : nullptr));
      // r / plainRead is a time ratio, so above 1 means slower than plain unbuffered reading.
      printf("%-18s %12s %12.0f %14s %14.2f\n", o.name, "", mb / r, "", r / plainRead);
    }
    VirtualFree(two, 0, MEM_RELEASE);
  }
  DeleteFileW(plain.c_str());
  for (const Row& row : rows) {
    const std::wstring path = folder + row.file;
    double write = 1e30, read = 1e30;
    uint64_t got = 0;
    for (int i = 0; i < 5; ++i) {
      write = std::min(write, RecordWith(row.flags, path, frames, data));
      // got comes from the last trial's read and is checked against frames below.
      read = std::min(read, ReadWith(path, &got));
    }
    if (got != frames) fprintf(stderr, "%s: read %llu of %llu frames\n", row.name, (unsigned long long)got, (unsigned long long)frames);
    printf("%-18s %12.0f %12.0f %14.2f %14.2f\n", row.name, mb / write, mb / read, write / plainWrite, read / plainRead);
    DeleteFileW(path.c_str());
  }
  return 0;
}
