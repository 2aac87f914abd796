// OKF files built to the layout's rules but not as a writer makes them, shared by the reader
// tests and the read-order benchmark so both measure the same shapes: 32 KB (or larger) blocks
// in a sparse file, each block's prefix and its one stereo 16-bit frame (i, -i) written, and a
// trailer of the given segments whose block entries claim one frame each. Also the orders an
// index can list the blocks in.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/okf_format.h"
#include "core/sample_format.h"

namespace olkwave_test {

const TOlkWaveFormat kHostileFormat = olkwave::MakeFormat(false, 2, 16, 8000);
constexpr uint64_t kHostileTime = 132000000000000000ull;

// Options of a hostile file: its block table (else one frame for every block), a time item in
// every block (block i at kHostileTime + i frames), whether it has its trailer, and its block
// size (2^(15+exponent) bytes).
struct SparseOptions {
  std::vector<olkwave::okf::BlockEntry> table;
  bool timed = false;
  bool indexed = true;
  uint32_t exponent = 0;
};

inline bool WriteSparseAt(HANDLE f, uint64_t offset, const void* data, DWORD bytes) {
  OVERLAPPED ov = {};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  DWORD done = 0;
  return WriteFile(f, data, bytes, &done, &ov) && done == bytes;
}

inline bool WriteSparseOkf(const std::wstring& path, uint32_t blocks,
                           const std::vector<olkwave::okf::SegmentEntry>& segments,
                           const SparseOptions& options = SparseOptions()) {
  namespace okf = olkwave::okf;
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD ignored = 0;
  DeviceIoControl(f, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  okf::Header h;
  h.exponent = options.exponent;
  h.blocks = blocks;
  h.lastPages = 8;
  h.updateTime = kHostileTime;
  h.nextSegment = 6;
  h.trailerOffset = options.indexed ? okf::BlocksEnd(h) : 0;
  h.trailerLength = options.indexed ? okf::TrailerLength(uint32_t(segments.size()), blocks) : 0;
  std::vector<uint8_t> page(4096);
  okf::PackHeader(h, page.data());
  bool ok = WriteSparseAt(f, 0, page.data(), 4096);
  okf::BlockPrefix prefix;
  prefix.segment = 5;
  prefix.format = kHostileFormat;
  prefix.frames = 1;
  prefix.sampleBytes = 4;
  prefix.infoMask = options.timed ? 1 : 0;
  for (uint32_t i = 0; ok && i < blocks; ++i) {
    uint8_t head[56] = {};
    okf::PackPrefix(prefix, head);
    const int16_t frame[2] = {int16_t(i), int16_t(-int32_t(i))};
    memcpy(head + 32, frame, 4);
    if (options.timed) {  // one time item at frame 0
      head[36] = 1;
      const uint64_t time = kHostileTime + uint64_t(i) * 1250;
      memcpy(head + 48, &time, 8);
    }
    ok = WriteSparseAt(f, 4096 + uint64_t(i) * okf::BlockBytes(options.exponent), head, options.timed ? 56 : 36);
  }
  if (ok && options.indexed) {
    std::vector<uint8_t> trailer;
    okf::PackTrailer(h.updateTime, segments,
                     options.table.empty() ? std::vector<okf::BlockEntry>(blocks, okf::BlockEntry{1, 4}) : options.table,
                     &trailer);
    ok = WriteSparseAt(f, h.trailerOffset, trailer.data(), DWORD(trailer.size()));
  } else if (ok) {  // the file ends with its blocks
    LARGE_INTEGER end;
    end.QuadPart = LONGLONG(okf::BlocksEnd(h));
    ok = SetFilePointerEx(f, end, nullptr, FILE_BEGIN) && SetEndOfFile(f);
  }
  CloseHandle(f);
  return ok;
}

inline olkwave::okf::SegmentEntry HostileSegment(uint32_t first, uint32_t last, uint64_t frames) {
  olkwave::okf::SegmentEntry e;
  e.segment = 5;
  e.format = kHostileFormat;
  e.firstBlock = first;
  e.lastBlock = last;
  e.frames = frames;
  e.sampleBytes = frames * 4;
  return e;
}

// Ascending, descending, the file's two halves interleaved (0, B/2, 1, B/2+1, ...) and a fixed
// shuffle.
struct BlockOrders {
  std::vector<uint32_t> ascending, descending, interleaved, shuffled;
};

inline BlockOrders MakeBlockOrders(uint32_t blocks) {
  BlockOrders o;
  for (uint32_t i = 0; i < blocks; ++i) {
    o.ascending.push_back(i);
    o.descending.push_back(blocks - 1 - i);
    o.interleaved.push_back(i % 2 ? blocks / 2 + i / 2 : i / 2);
  }
  o.shuffled = o.ascending;
  uint32_t x = 12345;
  for (uint32_t i = blocks - 1; i > 0; --i) {
    x = x * 1664525u + 1013904223u;
    std::swap(o.shuffled[i], o.shuffled[(x >> 8) % (i + 1)]);
  }
  return o;
}

}  // namespace olkwave_test
