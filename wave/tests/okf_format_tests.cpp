// OKF layout code on crafted bytes (runs natively under the sanitizers): the index check, the
// rebuild from block prefixes, and the walk over information tracks.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/byte_order.h"
#include "core/okf_format.h"
#include "core/sample_format.h"

using namespace olkwave;

namespace {

const TOlkWaveFormat kStereo16 = MakeFormat(false, 2, 16, 8000);

// A file in memory: header, blocks of 32 KB (exponent 0), optional trailer.
struct MemoryFile {
  okf::Header h;
  std::vector<uint8_t> bytes;
  uint64_t bs() const { return okf::BlockBytes(h.exponent); }

  void AddBlock(uint32_t segment, uint32_t frames, bool full = true) {
    const uint64_t at = 4096 + uint64_t(h.blocks) * bs();
    bytes.resize(size_t(at + (full ? bs() : 4096)), 0);
    okf::BlockPrefix p;
    p.segment = segment;
    p.format = kStereo16;
    p.frames = frames;
    p.sampleBytes = frames * 4;
    okf::PackPrefix(p, &bytes[size_t(at)]);
    h.blocks++;
    h.lastPages = uint32_t((bytes.size() - at) / 4096);
  }
  void Seal(const std::vector<okf::SegmentEntry>& segments, const std::vector<okf::BlockEntry>& blocks) {
    h.trailerOffset = okf::BlocksEnd(h);
    h.trailerLength = okf::TrailerLength(uint32_t(segments.size()), h.blocks);
    std::vector<uint8_t> t;
    okf::PackTrailer(h.updateTime, segments, blocks, &t);
    bytes.resize(size_t(h.trailerOffset));
    bytes.insert(bytes.end(), t.begin(), t.end());
  }
  void WriteHeader() {
    if (bytes.size() < 4096) bytes.resize(4096);
    okf::PackHeader(h, bytes.data());
  }
  okf::PageReader Reader() const {
    return [this](uint64_t offset, uint8_t* page) {
      if (offset + 4096 > bytes.size()) return false;
      memcpy(page, &bytes[size_t(offset)], 4096);
      return true;
    };
  }
};

MemoryFile ThreeBlocks() {
  MemoryFile f;
  f.h.exponent = 0;
  f.h.updateTime = 1000;
  f.AddBlock(0, 100);
  f.AddBlock(0, 200);
  f.AddBlock(1, 300, false);
  okf::SegmentEntry a, b;
  a.format = b.format = kStereo16;
  a.lastBlock = 1;
  a.frames = 300;
  a.sampleBytes = 1200;
  b.segment = 1;
  b.firstBlock = b.lastBlock = 2;
  b.frames = 300;
  b.sampleBytes = 1200;
  f.Seal({a, b}, {{100, 400}, {200, 800}, {300, 1200}});
  f.WriteHeader();
  return f;
}

bool IndexValid(const MemoryFile& f) {
  uint64_t t = 0, tail = 0;
  if (!okf::IndexTailPlausible(f.h, f.bytes.size(), &t, &tail)) return false;
  std::vector<okf::SegmentEntry> s;
  std::vector<okf::BlockEntry> b;
  return okf::ParseTrailer(f.h, &f.bytes[size_t(t)], size_t(tail), &s, &b);
}

}  // namespace

TEST(OkfFormat, IndexCheckRefusesEveryInconsistency) {
  ASSERT_TRUE(IndexValid(ThreeBlocks()));
  struct Case { const char* what; void (*change)(MemoryFile&); };
  const Case cases[] = {
      {"no trailer", [](MemoryFile& f) { f.bytes.resize(size_t(f.h.trailerOffset)); }},
      {"tail not whole pages", [](MemoryFile& f) { f.bytes.resize(f.bytes.size() - 10); }},
      {"tail too long", [](MemoryFile& f) { f.bytes.resize(f.bytes.size() + 4096); }},
      {"offset elsewhere", [](MemoryFile& f) { f.h.trailerOffset += 4096; }},
      {"length of another count", [](MemoryFile& f) { f.h.trailerLength += 56; }},
      {"header newer than the trailer", [](MemoryFile& f) { f.h.updateTime += 1; }},
      {"trailer magic", [](MemoryFile& f) { f.bytes[size_t(f.h.trailerOffset)] ^= 1; }},
      {"trailer block count", [](MemoryFile& f) { Store32(&f.bytes[size_t(f.h.trailerOffset) + 20], 4); }},
      {"segment past the blocks", [](MemoryFile& f) { Store32(&f.bytes[size_t(f.h.trailerOffset) + 32 + 24], 3); }},
      {"ring position = B", [](MemoryFile& f) { f.h.ringPosition = 3; }},
      {"segments share a block", [](MemoryFile& f) { Store32(&f.bytes[size_t(f.h.trailerOffset) + 32 + 56 + 20], 1); }},
      {"a segment wraps over the other", [](MemoryFile& f) {
         Store32(&f.bytes[size_t(f.h.trailerOffset) + 32 + 20], 1);
         Store32(&f.bytes[size_t(f.h.trailerOffset) + 32 + 24], 0);
       }},
  };
  for (const Case& c : cases) {
    MemoryFile f = ThreeBlocks();
    c.change(f);
    EXPECT_FALSE(IndexValid(f)) << c.what;
  }
}

TEST(OkfFormat, RebuildTakesTheBlocksPastALaggingHeaderAndDropsATornOne) {
  MemoryFile f = ThreeBlocks();
  f.bytes.resize(size_t(f.h.trailerOffset));  // the writer died before its trailer
  f.AddBlock(1, 50, false);                     // a fourth block the header does not count
  const size_t full = f.bytes.size();
  f.bytes.resize(size_t(4096 + 4 * f.bs() + 100));  // and a torn fifth: not a whole page of it
  okf::Header lagging = f.h;
  lagging.blocks = 2;
  lagging.lastPages = 8;
  // Block 2 was written short (a final block) before the fourth went in after it.
  std::vector<okf::SegmentEntry> s;
  std::vector<okf::BlockEntry> b;
  ASSERT_TRUE(okf::RebuildFromPrefixes(&lagging, f.bytes.size(), f.Reader(), &s, &b));
  EXPECT_EQ(lagging.blocks, 4u);
  EXPECT_EQ(lagging.lastPages, 8u);  // the fourth now takes its whole place in the file
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].frames, 300u);
  EXPECT_EQ(s[1].segment, 1u);
  EXPECT_EQ(s[1].firstBlock, 2u);
  EXPECT_EQ(s[1].lastBlock, 3u);
  EXPECT_EQ(s[1].frames, 350u);
  EXPECT_EQ(b[3].frames, 50u);
  EXPECT_EQ(lagging.nextSegment, 2u);  // segment 1 is taken, even though the header missed it

  // A wrapped ring is walked from its oldest block; an implausible prefix splits a run.
  okf::Header ring = f.h;
  ring.blocks = 3;
  ring.lastPages = 1;
  ring.ringPosition = 1;
  Store32(&f.bytes[4096 + 20], 100000);  // block 0 claims more frames than a block holds
  ASSERT_TRUE(okf::RebuildFromPrefixes(&ring, full, f.Reader(), &s, &b));
  EXPECT_EQ(ring.blocks, 3u);  // nothing is added to a wrapped ring
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].firstBlock, 1u);
  EXPECT_EQ(s[1].firstBlock, 2u);
  EXPECT_EQ(b[0].frames, 0u);
}

TEST(OkfFormat, TrackWalkStaysInsideTheArea) {
  // Two tracks (frequency and byte 1) whose declared counts exceed the area.
  std::vector<uint8_t> area(4 + 2 * 16 + 4 + 8, 0);
  Store16(&area[0], 3);  // three frequency items declared, two present
  for (uint32_t i = 0; i < 2; ++i) {
    Store32(&area[4 + i * 16], i * 30);
    Store64(&area[4 + i * 16 + 8], 1000 + i);
  }
  okf::TrackView t[okf::kTracks];
  okf::ReadTracks(area.data(), area.size(), 0x0A, t);
  EXPECT_EQ(t[1].count, 2u);  // the third would run past the area
  ASSERT_NE(t[3].items, nullptr);
  EXPECT_EQ(t[3].count, 0u);
  Store16(&area[36], 9);  // nine byte items declared in room for one
  okf::ReadTracks(area.data(), area.size(), 0x0A, t);
  EXPECT_EQ(t[3].count, 1u);
  okf::ReadTracks(area.data(), 39, 0x0A, t);
  EXPECT_EQ(t[3].count, 0u);   // its header fits, no item does
  okf::ReadTracks(area.data(), 38, 0x0A, t);
  EXPECT_EQ(t[3].items, nullptr);  // fewer than 4 bytes left for its header
  okf::ReadTracks(area.data(), 3, 0x0A, t);
  EXPECT_EQ(t[1].items, nullptr);

  okf::ReadTracks(area.data(), area.size(), 0x02, t);
  const std::map<uint32_t, int64_t> lookups = {{0, 0}, {29, 0}, {30, 1}, {1000000, 1}};
  for (const auto& k : lookups) EXPECT_EQ(okf::FindItem(t[1], 16, k.first), k.second) << k.first;
  Store32(&area[4], 5);  // first item at frame 5: nothing before it
  EXPECT_EQ(okf::FindItem(t[1], 16, 4), -1);
  EXPECT_EQ(okf::FindItem(okf::TrackView(), 16, 4), -1);
}

TEST(OkfFormat, HeaderChecks) {
  MemoryFile f = ThreeBlocks();
  okf::Header h;
  ASSERT_EQ(okf::ParseHeader(f.bytes.data(), &h), 0u);
  EXPECT_EQ(okf::CheckGeometry(h, f.bytes.size()), 0u);
  EXPECT_EQ(okf::CheckGeometry(h, okf::BlocksEnd(h) - 1), okf::kFileCorrupt);
  h.lastPages = 9;  // longer than a 32 KB block
  EXPECT_EQ(okf::CheckGeometry(h, f.bytes.size()), okf::kFileCorrupt);
  okf::Header empty;
  EXPECT_EQ(okf::CheckGeometry(empty, 4096), 0u);
  Store16(&f.bytes[8], 0x0101);
  EXPECT_EQ(okf::ParseHeader(f.bytes.data(), &h), uint32_t(kErrBadFormat));
  Store16(&f.bytes[8], 0x0100);
  f.bytes[10] = 7;
  EXPECT_EQ(okf::ParseHeader(f.bytes.data(), &h), uint32_t(kErrBadFormat));
  // 64-bit offsets: block 8191 of 2 MB blocks lies past 16 GB.
  okf::Header big;
  big.exponent = 6;
  big.blocks = 8192;
  big.lastPages = 512;
  EXPECT_EQ(okf::BlocksEnd(big), 4096ull + 8192ull * (2u << 20));
}
