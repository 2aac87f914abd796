// Orders an index can list a file's blocks in: ascending, descending, the file's two halves
// interleaved (0, B/2, 1, B/2+1, ...) and a fixed shuffle. Shared by the reader tests and the
// read-order benchmark so both measure the same shapes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace olkwave {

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

}  // namespace olkwave
