#include "foundation/myStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/myFileDirect.h"
#include "test_support.h"
#include "unused_support.h"

TEST(Stream, WriteStopsAtTheMaximumSize) {
  DebugCapture capture;
  TracingOn on;
  TmyStream s(4, 16);
  EXPECT_EQ(s.Write("0123456789", 10), 10);
  EXPECT_EQ(s.Write("abcdefghij", 10), 6);
  EXPECT_EQ(s.Size(), 16u);
  EXPECT_TRUE(capture.Contains("Stream max size exceeded a+a>10"));
  char out[16];
  ASSERT_EQ(s.Read(out, 16, false), 16);
  EXPECT_EQ(std::string(out, 16), "0123456789abcdef");
}

TEST(Stream, ReadDropAndClear) {
  TmyStream s(100, 0);
  std::vector<uint8_t> data = RandomBytes(3000, 1);
  ASSERT_EQ(s.Write(data.data(), 3000), 3000);
  EXPECT_GE(s.Capacity(), 3000u);
  EXPECT_EQ(s.Read(nullptr, 3001, true), 0);  // more than held: nothing changes
  EXPECT_EQ(s.Size(), 3000u);
  EXPECT_EQ(s.Read(nullptr, 1000, true), 1000);  // dropped without a copy
  uint8_t first;
  EXPECT_EQ(s.Read(&first, 1, false), 1);
  EXPECT_EQ(first, data[1000]);
  EXPECT_EQ(s.Clear(), 100u);  // back to the initial capacity
  EXPECT_EQ(s.Size(), 0u);

  TmyStream none(0, 0);
  none.Write(data.data(), 4096);
  EXPECT_EQ(none.Clear(), 4u);
}

// One thread appends with LockForWrite / CommitWrite while another takes from the front with
// LockData / Consume; the consumer must see the producer's bytes in order, none lost.
TEST(Stream, LockedPairsPassBytesBetweenThreads) {
  TmyStream s(64, 0);
  const uint32_t total = 200000;
  std::thread producer([&] {
    uint32_t sent = 0;
    while (sent < total) {
      uint32_t n = std::min<uint32_t>(1 + sent % 97, total - sent);
      uint8_t* at = s.LockForWrite(n);
      for (uint32_t i = 0; i < n; ++i) at[i] = uint8_t((sent + i) * 7);
      s.CommitWrite(n);
      sent += n;
    }
  });
  uint32_t received = 0;
  bool inOrder = true;
  while (received < total) {
    uint8_t* at = s.LockData();
    uint32_t n = s.Size();
    for (uint32_t i = 0; i < n; ++i) inOrder &= at[i] == uint8_t((received + i) * 7);
    s.Consume(n);
    received += n;
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received, total);
}

namespace {

std::vector<uint8_t> Held(TmyStream& s) {
  std::vector<uint8_t> v(s.Size());
  if (!v.empty()) s.Read(v.data(), uint32_t(v.size()), false);
  return v;
}

// Compresses data in pieces into a small stream that must grow, then finishes it.
std::vector<uint8_t> Pack(const std::vector<uint8_t>& data, int level) {
  TmyPackedStream p(16, 0, level);
  for (size_t at = 0; at < data.size(); at += 7777) {
    uint32_t n = uint32_t(std::min<size_t>(7777, data.size() - at));
    EXPECT_EQ(p.Write(data.data() + at, n), int(n));
  }
  EXPECT_EQ(p.Finish(), 1);
  return Held(p);
}

}  // namespace

TEST(PackedStream, RoundTripsRandomAndZeroData) {
  struct Case { const char* name; std::vector<uint8_t> data; };
  const Case cases[] = {
      {"random", RandomBytes(200000, 2)},
      {"zero", std::vector<uint8_t>(300000, 0)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> packed = Pack(c.data, 6);
    ASSERT_GE(packed.size(), 8u);
    EXPECT_EQ(packed[0], 0x78);
    EXPECT_EQ(packed[1], 0x9C);
    if (c.data.empty()) {
      EXPECT_EQ(packed.size(), 8u);
    }

    // Fed in pieces and unpacked through a small buffer.
    TmyPackedStream u(16, 0, 6);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(1000);
    for (size_t at = 0; at <= packed.size(); at += 5000) {
      size_t n = std::min<size_t>(5000, packed.size() - at);
      if (n) u.TmyStream::Write(packed.data() + at, uint32_t(n));
      for (int got; (got = u.Unpack(buffer.data(), 1000)) > 0;)
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_TRUE(u.IsUnpackEnded());
    EXPECT_TRUE(out == c.data);
  }
}

// A too-small buffer must leave the decompressor where it was, so that the retry with a larger
// one gives the data and not a stream that went on from the middle.
TEST(PackedStream, UnpackAllRetriesWithALargerBuffer) {
  std::vector<uint8_t> data = RandomBytes(50000, 3);
  for (size_t i = 0; i < data.size(); i += 3) data[i] = 0;  // compressible, with matches
  std::vector<uint8_t> packed = Pack(data, 6);
  TmyPackedStream u(16, 0, 6);
  u.TmyStream::Write(packed.data(), uint32_t(packed.size()));
  std::vector<uint8_t> out(data.size());
  EXPECT_EQ(u.UnpackAll(out.data(), uint32_t(data.size() - 1)), int64_t(data.size()));  // size+1
  EXPECT_EQ(u.UnpackAll(out.data(), 100), 101);
  EXPECT_EQ(u.UnpackAll(out.data(), uint32_t(out.size())), int64_t(data.size()));
  EXPECT_TRUE(out == data);
}

TEST(PackedStream, DamagedAndShortStreamsAreErrors) {
  std::vector<uint8_t> data = RandomBytes(20000, 4);
  std::vector<uint8_t> packed = Pack(data, 6);
  std::vector<uint8_t> out(data.size() + 100);

  // Cut short: a buffer with room to spare is not "too small".
  TmyPackedStream cut(16, 0, 6);
  cut.TmyStream::Write(packed.data(), uint32_t(packed.size() - 100));
  EXPECT_EQ(cut.UnpackAll(out.data(), uint32_t(out.size())), -1);

  // A broken header: Unpack fails and leaves the held bytes.
  TmyPackedStream broken(16, 0, 6);
  std::vector<uint8_t> bad = packed;
  bad[0] = 0x12;
  broken.TmyStream::Write(bad.data(), uint32_t(bad.size()));
  EXPECT_EQ(broken.Unpack(out.data(), uint32_t(out.size())), -1);
  EXPECT_EQ(broken.Size(), bad.size());
}

TEST(PackedStream, AFullStreamTakesPartOfTheInput) {
  std::vector<uint8_t> data = RandomBytes(200000, 5);
  TmyPackedStream p(16, 64, 0);  // stored blocks: far more output than 64 bytes
  int took = p.Write(data.data(), uint32_t(data.size()));
  EXPECT_GE(took, 0);
  EXPECT_LT(took, int(data.size()));
  EXPECT_LE(p.Size(), 64u);
}

// ---- whole files ------------------------------------------------------------------------------

namespace {

const uint32_t kSmallChunk = 8192;  // several chunks per file, so the pipe fills and drains

bool PackPath(const std::string& from, const std::string& to, uint32_t capacity) {
  TmyFileDirect source(from.c_str(), true, false, capacity);
  TmyFileDirect destination(to.c_str(), false, true, capacity);
  if (!source.GetHandle() || !destination.GetHandle()) return false;
  return PackFile(&source, &destination) == 1;
}

int UnpackPath(const std::string& from, const std::string& to, uint64_t start, uint64_t count,
               uint32_t capacity) {
  TmyFileDirect source(from.c_str(), true, false, capacity);
  TmyFileDirect destination(to.c_str(), false, true, capacity);
  if (!source.GetHandle() || !destination.GetHandle()) return -1;
  source.Seek(start);
  return UnpackFile(&source, &destination, count);
}

}  // namespace

// Packed files are left for the check with Python's zlib; each one unpacks again with ours.
TEST(PackFile, PacksAndUnpacksWholeFiles) {
  struct Case { const char* name; std::vector<uint8_t> data; uint32_t capacity; };
  std::vector<uint8_t> mixed = RandomBytes(150001, 6);
  for (size_t i = 0; i < mixed.size() / 2; ++i) mixed[i] = uint8_t(i / 1000);
  const Case cases[] = {
      {"pack_random", RandomBytes(300001, 7), kSmallChunk},  // incompressible: the pipe fills
      {"pack_zero", std::vector<uint8_t>(100000, 0), kSmallChunk},
      {"pack_mixed", mixed, 65536},
      {"pack_empty", {}, kSmallChunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = OutPath(std::string(c.name) + ".raw");
    const std::string packed = OutPath(std::string(c.name) + ".z");
    const std::string back = OutPath(std::string(c.name) + ".back");
    WriteWhole(raw, c.data);
    ASSERT_TRUE(PackPath(raw, packed, c.capacity));
    std::vector<uint8_t> z = ReadWhole(packed);
    ASSERT_GE(z.size(), 8u);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x9C);
    if (c.data.empty()) {
      EXPECT_EQ(z.size(), 8u);
    }
    // A count past the end means the source's end.
    EXPECT_EQ(UnpackPath(packed, back, 0, z.size() + 12345, c.capacity), 1);
    EXPECT_TRUE(ReadWhole(back) == c.data);
  }
}

// "python.raw" and "python.z" come from Python's zlib (level 9) before this test runs; the
// stream starts after a 7-byte prefix and is followed by bytes that are not part of it.
TEST(PackFile, UnpacksAStreamMadeByPython) {
  const std::string packed = OutPath("python.z");
  std::vector<uint8_t> want = ReadWhole(OutPath("python.raw"));
  ASSERT_FALSE(want.empty()) << "the Python generator has not run";
  std::vector<uint8_t> z = ReadWhole(packed);
  EXPECT_EQ(UnpackPath(packed, OutPath("python.back"), 7, z.size(), kSmallChunk), 1);
  EXPECT_TRUE(ReadWhole(OutPath("python.back")) == want);
}

TEST(PackFile, AStreamCutShortFails) {
  std::vector<uint8_t> data = RandomBytes(40000, 8);
  WriteWhole(OutPath("cut.raw"), data);
  ASSERT_TRUE(PackPath(OutPath("cut.raw"), OutPath("cut.z"), kSmallChunk));
  std::vector<uint8_t> z = ReadWhole(OutPath("cut.z"));
  EXPECT_EQ(UnpackPath(OutPath("cut.z"), OutPath("cut.back"), 0, z.size() - 10, kSmallChunk), 0);
  z[z.size() / 2] ^= 0xFF;
  WriteWhole(OutPath("cut.bad"), z);
  EXPECT_EQ(UnpackPath(OutPath("cut.bad"), OutPath("cut.back"), 0, z.size(), kSmallChunk), 0);
}
