// One Read call over an OKF segment of one-frame 32 KB blocks whose index lists the blocks in
// different orders: one segment over all of them, and one-block segments (joined into one) in
// block order, descending, with the file's two halves interleaved, and shuffled. The files are
// sparse: only each block's prefix and frame are written. Prints the seconds of Open and of the
// read (best of three) and the file reads each made, and checks the frames read.
//   olkwave_order_bench [folder] [blocks]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/okf_format.h"
#include "core/sample_format.h"
#include "io/file_io.h"
#include "olkwave_module.h"
#include "tests/sparse_okf.h"

namespace okf = olkwave::okf;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Counts the file reads.
class CountingIo : public olkwave::FileIo {
 public:
  BOOL Read(HANDLE file, void* data, DWORD bytes, DWORD* read, OVERLAPPED* overlapped) override {
    ++reads;
    return olkwave::FileIo::Read(file, data, bytes, read, overlapped);
  }
  std::atomic<long> reads{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::wstring folder = L".";
  if (argc > 1) {
    folder.clear();
    for (const char* c = argv[1]; *c; ++c) folder.push_back(wchar_t(*c == '/' ? '\\' : *c));
  }
  const uint32_t blocks = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 100000;
  const olkwave_test::BlockOrders lists = olkwave_test::MakeBlockOrders(blocks);
  struct Row { const char* name; const std::vector<uint32_t>* order; };
  const Row rows[] = {{"one segment", nullptr},
                      {"ascending items", &lists.ascending},
                      {"descending items", &lists.descending},
                      {"interleaved items", &lists.interleaved},
                      {"shuffled items", &lists.shuffled}};
  const std::wstring path = folder + L"\\order_bench.okf";
  printf("%u one-frame 32 KB blocks read in one call; best of 3\n", blocks);
  printf("%-18s %10s %10s %10s %10s %8s\n", "", "open s", "reads", "read s", "reads", "values");
  for (const Row& row : rows) {
    std::vector<okf::SegmentEntry> segments;
    if (!row.order) segments.push_back(olkwave_test::HostileSegment(0, blocks - 1, blocks));
    else
      for (uint32_t b : *row.order) segments.push_back(olkwave_test::HostileSegment(b, b, 1));
    if (!olkwave_test::WriteSparseOkf(path, blocks, segments)) {
      fprintf(stderr, "cannot write %ls\n", path.c_str());
      return 1;
    }
    const std::vector<uint32_t>& order = row.order ? *row.order : lists.ascending;
    double open = 1e30, read = 1e30;
    long openReads = 0, readReads = 0;
    bool same = true;
    std::vector<int16_t> got(size_t(blocks) * 2);
    for (int i = 0; i < 3; ++i) {
      void* object = nullptr;
      olkwave::CreateObject(OLKWAVE_CLSID_READER, &object);
      IOlkWaveFileReader* r = static_cast<IOlkWaveFileReader*>(object);
      CountingIo opening;
      olkwave::SetFileIo(&opening);
      auto start = Clock::now();
      const BOOL opened = r->Open(path.c_str(), 0);
      open = std::min(open, Seconds(start));
      olkwave::SetFileIo(nullptr);
      const TOlkWaveSampleFormat client = {0, 16};
      if (!opened || !r->StartSegment(0, &client)) {
        fprintf(stderr, "%s: cannot open or start (%lu)\n", row.name, GetLastError());
        r->Release();
        return 1;
      }
      r->SetLoop(FALSE);
      CountingIo reading;
      olkwave::SetFileIo(&reading);
      DWORD done = 0;
      start = Clock::now();
      r->Read(got.data(), blocks, &done, nullptr);
      read = std::min(read, Seconds(start));
      olkwave::SetFileIo(nullptr);
      openReads = opening.reads;
      readReads = reading.reads;
      same = done == blocks;
      for (uint32_t k = 0; same && k < blocks; ++k)
        same = got[2 * k] == int16_t(order[k]) && got[2 * k + 1] == int16_t(-int32_t(order[k]));
      r->Release();
    }
    printf("%-18s %10.2f %10ld %10.2f %10ld %8s\n", row.name, open, openReads, read, readReads, same ? "ok" : "WRONG");
  }
  DeleteFileW(path.c_str());
  return 0;
}
