#include "foundation/myFileDirect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.h"
#include "unused_support.h"

namespace {

const uint32_t kBlock = 4096;  // the page size under test; the volume's sectors divide it

// Transfers that a slow or failing disk would give: writes finish late on a thread of their own
// (once waited for without a time limit, so a timed wait surely times out), come up short, are
// refused, or report failure when completed.
class FaultyIo : public TmyDirectIo {
 public:
  enum Mode { kSlow, kShort, kRefuse, kFailOnCompletion };
  explicit FaultyIo(Mode mode) : mode_(mode) { SetDirectIo(this); }
  ~FaultyIo() override {
    SetDirectIo(nullptr);
    Join();
    CloseHandle(untimed_);
  }

  int Start(HANDLE file, OVERLAPPED* o, bool write, void* buffer, uint32_t n,
            uint64_t offset) override {
    if (!write) return system_.Start(file, o, write, buffer, n, offset);
    ++writes;
    switch (mode_) {
      case kShort:
        return system_.Start(file, o, write, buffer, n - kBlock, offset);
      case kRefuse:
        SetLastError(ERROR_WRITE_FAULT);
        return -1;
      case kFailOnCompletion:
        failNext_ = true;
        return 0;
      case kSlow:
        break;
    }
    Join();
    done_ = false;
    worker_ = std::thread([=] {
      WaitForSingleObject(untimed_, INFINITE);
      DWORD got = 0;
      if (system_.Start(file, o, true, buffer, n, offset) >= 0 &&
          system_.Complete(file, o, INFINITE, &got) > 0)
        count_ = got;
      done_ = true;
    });
    slow_ = true;
    return 0;
  }

  int Complete(HANDLE file, OVERLAPPED* o, DWORD timeout, DWORD* count) override {
    if (failNext_) {
      failNext_ = false;
      return -1;
    }
    if (!slow_) return system_.Complete(file, o, timeout, count);
    if (timeout == INFINITE) SetEvent(untimed_);
    for (DWORD waited = 0; !done_; waited += 5) {
      if (timeout != INFINITE && waited >= timeout) return 0;
      Sleep(5);
    }
    Join();
    slow_ = false;
    *count = count_;
    return 1;
  }

  int writes = 0;

 private:
  // A write nobody waited for goes on now.
  void Join() {
    if (!worker_.joinable()) return;
    SetEvent(untimed_);
    worker_.join();
    ResetEvent(untimed_);
  }
  TmyDirectIo system_;
  HANDLE untimed_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  Mode mode_;
  std::thread worker_;
  std::atomic<bool> done_{false};
  bool slow_ = false;
  bool failNext_ = false;
  DWORD count_ = 0;
};

std::vector<uint8_t> Pattern(size_t n, size_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((from + i) * 13 + (from + i) / 251);
  return v;
}

}  // namespace

TEST(FileDirect, BlockSizeFromPageAndSector) {
  struct Case { uint32_t page, sector, block; };
  const Case cases[] = {{4096, 512, 4096}, {4096, 4096, 4096}, {4096, 3072, 12582912},
                        {8192, 4096, 8192}, {4096, 0, 4096}};
  for (const Case& c : cases) EXPECT_EQ(DirectBlockSize(c.page, c.sector), c.block);
}

// An existing 10000-byte file: its last partial block is read back at opening, reads at any
// position and across the tail deliver the file's bytes.
TEST(FileDirect, OpensAnExistingFileAndReadsAnywhere) {
  const std::string path = OutPath("direct_read.bin");
  std::vector<uint8_t> content = Pattern(10000);
  WriteWhole(path, content);
  TmyFileDirect f(path.c_str(), true, false, 3 * kBlock);
  ASSERT_NE(f.GetHandle(), nullptr);
  ASSERT_EQ(f.GetBlockSize(), kBlock);
  EXPECT_EQ(f.GetBase(), 8192u);
  EXPECT_EQ(f.GetTailSize(), 1808u);
  EXPECT_EQ(f.GetSize(), 10000u);
  EXPECT_EQ(memcmp(f.TailData(), content.data() + 8192, 1808), 0);

  struct Case { uint64_t at; uint32_t n; uint32_t got; };
  const Case cases[] = {
      {4100, 10, 10},      // block at 4096, skip 4
      {0, 10000, 10000},   // across the tail
      {8000, 500, 500},    // the disk part, then the tail
      {9000, 2000, 1000},  // cut at the end
      {10000, 5, 0},
      {1, 12 * kBlock, 9999},  // a long read ends at the file's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::vector<uint8_t> out(c.n, 0xEE);
    f.Seek(c.at);
    EXPECT_EQ(f.Read(out.data(), c.n), c.got);
    EXPECT_EQ(memcmp(out.data(), content.data() + c.at, c.got), 0);
    if (c.got) {
      EXPECT_EQ(f.GetPosition(), c.at + c.got);
    }
  }
  // Into the transfer buffer: the bytes are at its start.
  f.Seek(4100);
  uint32_t got = f.AsyncRead(10, nullptr);
  if (f.IsPending()) got = uint32_t(f.WaitForAsync(INFINITE));
  ASSERT_EQ(got, 10u);
  EXPECT_EQ(f.GetReadSkip(), 4u);
  EXPECT_EQ(memcmp(f.TransferData(0), content.data() + 4100, 10), 0);
}

TEST(FileDirect, AppendsThroughTheTailAndEndsAtTheLogicalSize) {
  const std::string path = OutPath("direct_append.bin");
  std::vector<uint8_t> content = Pattern(10000);
  WriteWhole(path, content);
  {
    TmyFileDirect f(path.c_str(), false, false, 3 * kBlock);
    ASSERT_NE(f.GetHandle(), nullptr);
    std::vector<uint8_t> more = Pattern(5100, 10000);
    // 100 bytes fit the tail: nothing goes to the disk.
    EXPECT_EQ(f.WriteAsync(100, more.data()), 1);
    EXPECT_FALSE(f.IsPending());
    EXPECT_EQ(f.GetPosition(), 10100u);
    EXPECT_EQ(ReadWhole(path).size(), 10000u);
    // 5000 more with a 1908-byte tail: one block goes out, 2812 stay.
    EXPECT_EQ(f.WriteAsync(5000, more.data() + 100), 0);
    EXPECT_EQ(f.WaitForAsync(INFINITE), 4096);
    EXPECT_EQ(f.GetBase(), 12288u);
    EXPECT_EQ(f.GetTailSize(), 2812u);
    content.insert(content.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(ReadWhole(path) == content);  // exactly the logical size, nothing padded

  // Reopened, the tail is read back and appends continue behind it; the plain write takes the
  // same path.
  {
    TmyFileDirect f(path.c_str(), false, false, 3 * kBlock);
    ASSERT_EQ(f.GetSize(), content.size());
    std::vector<uint8_t> more = Pattern(300, content.size());
    EXPECT_EQ(f.Write(more.data(), 300), 300u);
    content.insert(content.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(ReadWhole(path) == content);
}

// Writes of every awkward size through WriteAll; the file is also left for the check with cmp,
// next to copies made by CopyDirect from the start and from an unaligned position.
TEST(FileDirect, WriteAllAndCopyKeepEveryByte) {
  const std::string path = OutPath("direct_written.bin");
  std::vector<uint8_t> content;
  {
    TmyFileDirect f(path.c_str(), false, true, 4 * kBlock);
    ASSERT_NE(f.GetHandle(), nullptr);
    const uint32_t sizes[] = {1, kBlock - 1, kBlock, kBlock + 1, 5 * kBlock + 7, 0, 100000, 3};
    for (uint32_t n : sizes) {
      std::vector<uint8_t> piece = Pattern(n, content.size());
      ASSERT_EQ(f.WriteAll(piece.data(), n), 1) << n;
      content.insert(content.end(), piece.begin(), piece.end());
    }
  }
  ASSERT_TRUE(ReadWhole(path) == content);
  WriteWhole(OutPath("direct_expected.bin"), content);

  struct Case { const char* name; uint64_t from, count; uint32_t capacity; };
  const Case cases[] = {
      {"direct_copy_all.bin", 0, ~0ull, 4 * kBlock},
      {"direct_copy_part.bin", 12345, 50000, 2 * kBlock},
      {"direct_copy_tail.bin", 100000, ~0ull, 8 * kBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TmyFileDirect from(path.c_str(), true, false, c.capacity);
      TmyFileDirect to(OutPath(c.name).c_str(), false, true, 4 * kBlock);
      from.Seek(c.from);
      EXPECT_EQ(CopyDirect(&from, &to, c.count), 1);
    }
    uint64_t end = std::min<uint64_t>(content.size(), c.from + std::min<uint64_t>(c.count, content.size()));
    std::vector<uint8_t> want(content.begin() + c.from, content.begin() + end);
    EXPECT_TRUE(ReadWhole(OutPath(c.name)) == want);
    WriteWhole(OutPath(std::string(c.name) + ".expected"), want);
  }
}

TEST(FileDirect, ARefusedWriteIsReportedAtOnce) {
  const std::string path = OutPath("direct_readonly.bin");
  WriteWhole(path, Pattern(100));
  TmyFileDirect f(path.c_str(), true, false, 3 * kBlock);  // no write access: the system refuses
  ASSERT_NE(f.GetHandle(), nullptr);
  std::vector<uint8_t> data = Pattern(5000);
  EXPECT_EQ(f.WriteAsync(5000, data.data()), -1);
  EXPECT_FALSE(f.IsPending());
  EXPECT_EQ(f.WaitForAsync(INFINITE), 0);  // nothing pending: no wait for a transfer never made
  EXPECT_EQ(f.GetTailSize(), 100u);          // the tail is kept
  EXPECT_EQ(f.WriteAll(data.data(), 5000), 0);
  EXPECT_EQ(f.Write(data.data(), 5000), 0u);
}

TEST(FileDirect, InjectedWriteFaults) {
  std::vector<uint8_t> data = Pattern(3 * kBlock);
  {
    SCOPED_TRACE("refused");
    FaultyIo io(FaultyIo::kRefuse);
    TmyFileDirect f(OutPath("fault_refused.bin").c_str(), false, true, 3 * kBlock);
    EXPECT_EQ(f.WriteAsync(2 * kBlock, data.data()), -1);
    EXPECT_EQ(f.GetTailSize(), 0u);
    EXPECT_EQ(f.WriteAll(data.data(), 10), 1);  // still in the tail
    EXPECT_FALSE(f.WriteTail());
  }
  {
    SCOPED_TRACE("short");
    FaultyIo io(FaultyIo::kShort);
    TmyFileDirect f(OutPath("fault_short.bin").c_str(), false, true, 3 * kBlock);
    EXPECT_EQ(f.WriteAll(data.data(), 2 * kBlock + 5), 0);
    EXPECT_TRUE(f.HasFailed());
    EXPECT_EQ(f.WriteAsync(2 * kBlock, data.data()), -1);  // no write after a lost block
  }
  {
    SCOPED_TRACE("failed completion");
    FaultyIo io(FaultyIo::kFailOnCompletion);
    TmyFileDirect f(OutPath("fault_failed.bin").c_str(), false, true, 3 * kBlock);
    EXPECT_EQ(f.WriteAsync(2 * kBlock, data.data()), 0);
    EXPECT_EQ(f.WaitForAsync(INFINITE), -2);
    EXPECT_FALSE(f.IsPending());
  }
}

// A slow write: a short wait times out and leaves it pending; the destructor waits for it
// instead of cancelling it, so the block reaches the file.
TEST(FileDirect, SlowWritesAreWaitedFor) {
  std::vector<uint8_t> data = Pattern(2 * kBlock + 10);
  const std::string path = OutPath("slow.bin");
  {
    FaultyIo io(FaultyIo::kSlow);
    TmyFileDirect f(path.c_str(), false, true, 3 * kBlock);
    EXPECT_EQ(f.WriteAsync(kBlock + 5, data.data()), 0);
    EXPECT_EQ(f.WaitForAsync(20), -1);
    EXPECT_TRUE(f.IsPending());
    EXPECT_EQ(f.WaitForAsync(INFINITE), int(kBlock));
    EXPECT_EQ(f.WriteAsync(kBlock + 5, data.data() + kBlock + 5), 0);
    // destroyed with the write in flight
  }
  EXPECT_TRUE(ReadWhole(path) == data);
}

TEST(DebugObject, BracketsTracedLines) {
  DebugCapture capture;
  TracingOn on;
  { TmyDebugObject scope(nullptr, "Work"); }
  std::vector<std::string> ours;
  for (const auto& l : capture.lines)
    if (l.find("Work") != std::string::npos) ours.push_back(l);
  ASSERT_EQ(ours.size(), 2u);
  auto indent = [](const std::string& l, const char* text) {
    size_t at = l.find(text), tab = l.rfind('\t', at);
    return at - tab;
  };
  EXPECT_NE(ours[0].find("Work IN"), std::string::npos);
  EXPECT_NE(ours[1].find("Work OUT"), std::string::npos);
  EXPECT_EQ(indent(ours[0], "Work"), indent(ours[1], "Work"));
}
