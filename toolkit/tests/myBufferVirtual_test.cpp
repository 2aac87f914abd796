#include "foundation/myBufferVirtual.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"

namespace {

uint32_t Page() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

DWORD StateAt(const void* address) {
  MEMORY_BASIC_INFORMATION m;
  VirtualQuery(address, &m, sizeof m);
  return m.State;
}

}  // namespace

TEST(BufferVirtual, ReservesTheMaximumAndCommitsWholePages) {
  const uint32_t p = Page();
  struct Case { uint32_t initial, max, reserved, committed; };
  const Case cases[] = {
      {100, 10000, 3 * p, p},          // the reservation is the larger size in whole pages
      {5000, 0, 2 * p, 2 * p},
      {p, p, p, p},
      {p + 1, 0, 2 * p, 2 * p},
      {0, 3 * p, 3 * p, 0},
  };
  for (const Case& c : cases) {
    TmyBufferVirtual b(c.initial, c.max);
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.max);
    EXPECT_EQ(b.MaxSize(), c.reserved);
    EXPECT_EQ(b.Capacity(), c.committed);
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(uintptr_t(b.Data()) % p, 0u);
    if (c.committed) {
      EXPECT_EQ(StateAt(b.Data(c.committed - 1)), DWORD(MEM_COMMIT));
    }
    if (c.committed < c.reserved) {
      EXPECT_EQ(StateAt(b.Data(c.committed)), DWORD(MEM_RESERVE));
    }
  }
}

TEST(BufferVirtual, GrowsInPlaceAndShrinksToItsMinimum) {
  const uint32_t p = Page();
  TmyBufferVirtual b(100, 10000);
  uint8_t* data = b.Data();
  EXPECT_EQ(b.Reserve(20000), 3 * p);  // cut to the reservation
  EXPECT_EQ(StateAt(b.Data(3 * p - 1)), DWORD(MEM_COMMIT));
  EXPECT_EQ(b.Reserve(0), p);  // back to the pages of the construction
  EXPECT_EQ(StateAt(b.Data(p)), DWORD(MEM_RESERVE));

  // Growth through the size commits pages and never moves the data.
  memset(b.Data(), 0x5A, 100);
  EXPECT_EQ(b.SetSize(2 * p + 10), 2 * p + 10);
  EXPECT_EQ(b.Data(), data);
  EXPECT_EQ(b.Capacity(), 3 * p);
  memset(b.Data(p), 0x33, p + 10);  // the new pages are writable
  EXPECT_EQ(b.Data()[99], 0x5A);
  EXPECT_EQ(b.Reserve(0), 3 * p);  // never below the size
}

// The ring against a byte-by-byte model, for sizes around page boundaries and writes that end
// exactly at, cross, or wrap the end several times.
TEST(CircularBuffer, KeepsTheNewestBytesAndWraps) {
  const uint32_t p = Page();
  struct Case { uint32_t size; std::vector<uint32_t> writes; uint32_t position; };
  const Case cases[] = {
      {8, {6, 4}, 2},          // 2 bytes at 6..7, 2 at 0..1
      {8, {20}, 4},            // only the last 8 stay, the newest at offset 3
      {8, {8, 8}, 0},
      {p, {p - 3, 7}, 4},
      {p + 1, {p, 2, 3 * p + 5}, (p + 2 + 3 * p + 5) % (p + 1)},
      {2 * p + 3, {2 * p + 2, 1, 1}, 1},
  };
  uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TmyCircularBuffer ring(c.size);
    ASSERT_TRUE(ring.IsValid());
    std::vector<uint8_t> model(c.size, 0);
    memset(ring.DataAt(0), 0, c.size);
    uint32_t at = 0;
    for (uint32_t n : c.writes) {
      std::vector<uint8_t> data(n);
      for (auto& b : data) b = next++;
      ring.Write(data.data(), n);
      for (uint8_t b : data) {
        model[at] = b;
        at = (at + 1) % c.size;
      }
    }
    EXPECT_EQ(ring.WritePosition(), c.position);
    EXPECT_EQ(at, c.position);
    EXPECT_EQ(memcmp(ring.DataAt(0), model.data(), c.size), 0);
  }
}

TEST(CircularBuffer, AFailedCommitIsReportedAndWritesAreIgnored) {
  DebugCapture capture;
  TracingOn on;
  TmyCircularBuffer ring(0);
  EXPECT_FALSE(ring.IsValid());
  EXPECT_EQ(ring.DataAt(0), nullptr);
  ring.Write("abc", 3);  // no division by a zero size
  EXPECT_EQ(ring.WritePosition(), 0u);
  EXPECT_TRUE(capture.Contains("CircularBuffer: 0 bytes not committed"));
}
