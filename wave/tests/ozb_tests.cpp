// OZB recordings through the writer and reader objects: formats and change lists, split parts,
// appends after a crash, limits, pauses, damaged files and a generated ring. The files written
// here are checked again by tests/check_formats.py (layout, samples, sox/ffprobe/sndfile-info).
#include <cstring>

#include "core/ozb_format.h"
#include "format_support.h"

using namespace olkwave_test;
namespace ozb = olkwave::ozb;

namespace {

class OzbTest : public WaveTest {};

constexpr uint32_t kBlock = 262144;

}  // namespace

TEST_F(OzbTest, RecordsEveryFormatAndReadsItBack) {
  const std::wstring dir = FormatsDir();
  for (const RecordedFormat& k : kRecordedFormats) {
    const std::wstring name = std::wstring(L"ozb_") + k.name;
    SCOPED_TRACE(Narrow(name));
    WriterEvents ev;
    // Level, frequency and byte lists (info mask bits 6, 1 and 3).
    IOlkWaveFileWriter* w = FloatWriter(k.channels, k.rate, k.bits, k.isFloat, &ev, 1, 99, 0x4A);
    const std::wstring path = dir + L"\\" + name + L".ozb";
    const uint64_t hz = 146500000;
    const uint8_t byte1 = 3;
    w->SetInfo(InfoFrequency, &hz, 8);
    w->SetInfo(InfoByte1, &byte1, 1);
    ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_OVERWRITE)) << GetLastError();
    const uint32_t frames = k.rate * 3 + 555;
    const std::vector<float> src = FloatSource(size_t(frames) * k.channels, int(k.rate + k.bits + 1));
    for (uint32_t at = 0, call = 0; at < frames; at += 1000, ++call) {
      float level = -float(call % 150);  // a new level list item in every call
      w->SetInfo(InfoLevel, &level, 4);
      EXPECT_TRUE(w->Write(&src[size_t(at) * k.channels], std::min<uint32_t>(1000, frames - at), 0));
    }
    w->Close();
    EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 0);
    uint64_t lastBytes = 0;
    for (const Event& e : ev.Take())
      if (e.code == OLKWAVE_WEV_PROGRESS && e.value3) lastBytes = e.bytes;
    w->Release();

    IOlkWaveFileReader* r = OpenReader(path);
    ASSERT_TRUE(r) << GetLastError();
    TOlkWaveSegmentInfo info = {};
    ASSERT_TRUE(r->GetSegmentInfo(0, &info));
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.parameter, 0u);
    EXPECT_EQ(info.infoMask, 0u);
    EXPECT_EQ(info.frames, frames);
    const uint64_t blocks = (ReadWholeFile(path).size() - 256) / kBlock;
    EXPECT_EQ(lastBytes, blocks * kBlock);  // progress counts whole blocks in bytes
    EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(src, k.channels, info.format));
    const TOlkWaveSampleFormat f32 = {1, 32};
    ASSERT_TRUE(r->StartSegment(0, &f32));
    std::vector<float> buf(size_t(10) * k.channels);
    DWORD done = 0, status = 0;
    uint64_t time = 0, got = 0;
    EXPECT_EQ(r->GetInfo(InfoTime, &time, 8), 0);  // nothing read yet
    r->Read(buf.data(), 10, &done, &status);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(r->GetInfo(InfoTime, &time, 8), 1);
    EXPECT_EQ(r->GetInfo(InfoFrequency, &got, 8), 0);
    r->Release();
    LeaveForChecker(path, src, k.channels, k.kind, k.rate, {frames});
  }
}

TEST_F(OzbTest, SplitPartsAreJoinedAndAnAppendContinuesTheLastPart) {
  const std::wstring dir = FormatsDir();
  const std::wstring first = dir + L"\\ozb_split.ozb";
  for (int k = 1; k < 6; ++k) DeleteFileW((dir + L"\\ozb_split-^00" + std::to_wstring(k) + L".ozb").c_str());
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
  ASSERT_TRUE(w->SetSplitSize(1));
  ASSERT_TRUE(w->Open(first.c_str(), OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_SPLIT));
  const std::vector<float> a = FloatSource(2 * 48000 * 12, 21), b = FloatSource(2 * 48000, 22);  // 2.3 MB
  Feed(w, a, 2, 4800);
  w->Close();
  std::vector<std::wstring> parts;
  for (const Event& e : ev.Take())
    if (e.code == OLKWAVE_WEV_FILE_OPENED) parts.push_back(e.path);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], dir + L"\\ozb_split-^002.ozb");
  // Appending with the split flag continues in part 2.
  ASSERT_TRUE(w->Open(first.c_str(), OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_SPLIT));
  Feed(w, b, 2, 4800);
  w->Close();
  w->Release();
  EXPECT_FALSE(Exists(dir + L"\\ozb_split-^003.ozb"));
  std::vector<float> all = a;
  all.insert(all.end(), b.begin(), b.end());
  ReaderEvents rev;
  IOlkWaveFileReader* r = OpenReader(parts[1], 1, &rev);
  ASSERT_TRUE(r) << GetLastError();
  EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(all, 2, olkwave::MakeFormat(false, 2, 16, 48000)));
  std::vector<std::wstring> reported;
  for (const Event& e : rev.events)
    if (e.code == OLKWAVE_REV_PART) reported.push_back(e.path);
  EXPECT_EQ(reported, parts);
  r->Release();
  LeaveForChecker(first, all, 2, "i16", 48000, {all.size() / 2}, ", \"parts\": 3");
}

// A writer that died leaves a header that lags its blocks and maybe a torn block at the end:
// an append keeps every whole block and drops only the torn tail.
TEST_F(OzbTest, AppendAfterACrashKeepsEveryWholeBlock) {
  const std::wstring path = ScratchDir() + L"\\crash.ozb";
  const TOlkWaveFormat f = olkwave::MakeFormat(false, 2, 16, 48000);
  const std::vector<float> a = FloatSource(2 * 300000, 23), b = FloatSource(2 * 70000, 24);
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr);
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OZB));
  Feed(w, a, 2, 4800);
  w->Close();
  std::vector<uint8_t> file = ReadWholeFile(path);
  uint32_t blocks;
  memcpy(&blocks, &file[24], 4);
  ASSERT_EQ(blocks, (file.size() - 256) / kBlock);
  const uint32_t lagging = blocks - 2;
  memcpy(&file[24], &lagging, 4);
  file.resize(file.size() + 5000, 0x77);  // a torn block
  WriteWholeFile(path, file.data(), file.size());

  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OZB));
  Feed(w, b, 2, 4800);
  w->Close();
  w->Release();
  EXPECT_EQ((ReadWholeFile(path).size() - 256) % kBlock, 0u);
  std::vector<float> all = a;
  all.insert(all.end(), b.begin(), b.end());
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(all, 2, f));
  r->Release();
}

TEST_F(OzbTest, TimeLimitIsTestedBeforeTheSizeLimit) {
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
  w->SetTimeLimit(5);
  w->SetSizeLimit(1);
  const std::wstring path = ScratchDir() + L"\\limits.ozb";
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OZB));
  const std::vector<float> audio = FloatSource(2 * 48000 * 8, 25);  // a block is 1.37 s: both limits fall in block 4
  Feed(w, audio, 2, 4800);
  float s[2] = {};
  SetLastError(1);
  EXPECT_FALSE(w->Write(s, 1, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  w->Close();
  w->Release();
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_TIME_LIMIT), 1);
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_SIZE_LIMIT), 0);
  EXPECT_EQ(ReadWholeFile(path).size(), 256u + 4 * kBlock);
}

TEST_F(OzbTest, ResumeStartsABlockWithTheNewTime) {
  IOlkWaveFileWriter* w = FloatWriter(1, 8000, 16, false, nullptr);
  const std::wstring path = ScratchDir() + L"\\gap.ozb";
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t opened = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OZB));
  const std::vector<float> audio = FloatSource(16000, 26);
  Feed(w, std::vector<float>(audio.begin(), audio.begin() + 8000), 1, 800);
  w->Pause();
  Sleep(300);
  w->Resume();
  Feed(w, std::vector<float>(audio.begin() + 8000, audio.end()), 1, 800);
  GetSystemTimeAsFileTime(&ft);
  const uint64_t fed = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  w->Close();
  w->Release();
  EXPECT_EQ(ReadWholeFile(path).size(), 256u + 2 * kBlock);
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  std::vector<int16_t> buf(8000);
  DWORD done = 0, status = 0;
  uint64_t first = 0, after = 0;
  r->Read(buf.data(), 1, &done, &status);
  ASSERT_EQ(r->GetInfo(InfoTime, &first, 8), 1);
  r->Read(buf.data(), 7999, &done, &status);
  r->Read(buf.data(), 1, &done, &status);
  ASSERT_EQ(r->GetInfo(InfoTime, &after, 8), 1);
  // The second block starts at the clock of the resume (the 300 ms pause after a second of
  // audio fed at once), not where the first block's frames end (exactly 1 s later): no later
  // than this thread saw pass from the open to the resumed audio, however late it ran (100 ms
  // for the two clocks).
  EXPECT_GE(after - first, 2900000u);
  EXPECT_LT(after - first, fed - opened + 1000000);
  r->Release();
}

TEST_F(OzbTest, DamagedFilesGetTheirResult) {
  const std::wstring dir = ScratchDir();
  const std::wstring good = dir + L"\\good.ozb";
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr);
  ASSERT_TRUE(w->Open(good.c_str(), OLKWAVE_OPEN_OZB));
  const std::vector<float> a = FloatSource(2 * 150000, 27);  // three blocks
  Feed(w, a, 2, 4800);
  w->Close();
  w->Release();
  const std::vector<uint8_t> base = ReadWholeFile(good);
  ASSERT_EQ(base.size(), 256u + 3 * kBlock);
  const uint64_t perBlock = (kBlock - 20) / 4;

  struct Case { const char* what; std::vector<uint8_t> bytes; DWORD error; uint64_t frames; };
  std::vector<Case> cases;
  auto with = [&](const char* what, DWORD error, uint64_t frames, auto change) {
    std::vector<uint8_t> f = base;
    change(f);
    cases.push_back({what, f, error, frames});
  };
  with("header only", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { f.resize(256); });
  with("no blocks counted", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 24, 0); });
  with("block size 0", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 20, 0); });
  with("block size below a block header", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 20, 16); });
  with("block size beyond any writer", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 20, 0x40000000); });
  with("format tag 2", ERROR_NOT_SUPPORTED, 0, [](std::vector<uint8_t>& f) { Put<uint16_t>(f, 60, 2); });
  with("3 channels", ERROR_NOT_SUPPORTED, 0, [](std::vector<uint8_t>& f) { Put<uint16_t>(f, 62, 3); });
  with("float tag with 16 bits", ERROR_NOT_SUPPORTED, 0, [](std::vector<uint8_t>& f) { Put<uint16_t>(f, 60, 3); });
  with("frames beyond the block", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 256 + 12, 70000); });
  with("header counts more blocks than the file holds", 0, 2 * perBlock,
       [](std::vector<uint8_t>& f) { f.resize(256 + 2 * kBlock + 100); });
  with("file longer than its count", 0, 2 * perBlock, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 24, 2); });
  with("first block past the count", 0, 150000, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 40, 7); });
  with("no end mark: kind 255", 0, 150000, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 252, 0); });
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = dir + L"\\bad" + std::to_wstring(i++) + L".okf";
    WriteWholeFile(path, c.bytes.data(), c.bytes.size());
    IOlkWaveFileReader* r = OpenReader(path);
    if (CheckRefused(r, c.error)) continue;
    ASSERT_TRUE(r) << GetLastError();
    EXPECT_EQ(Frames(r, 0), c.frames);
    DWORD error = 0;
    EXPECT_EQ(ReadSegment(r, 0, &error).size(), c.frames * 4);
    EXPECT_EQ(error, 0u);
    r->Release();
  }
  // Without the end mark the kind is not known.
  IOlkWaveFileReader* r = OpenReader(dir + L"\\bad12.okf");
  ASSERT_TRUE(r);
  TOlkWaveSegmentInfo info = {};
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  EXPECT_EQ(info.kind, 255);
  r->Release();

  // An append refuses a file of another format or with a block size that is not ours.
  w = FloatWriter(2, 44100, 16, false, nullptr);
  EXPECT_FALSE(w->Open(good.c_str(), OLKWAVE_OPEN_OZB));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
  w->Release();
  std::vector<uint8_t> tiny = base;
  Put<uint32_t>(tiny, 20, 16);
  WriteWholeFile(dir + L"\\tiny.ozb", tiny.data(), tiny.size());
  w = FloatWriter(2, 48000, 16, false, nullptr);
  EXPECT_FALSE(w->Open((dir + L"\\tiny.ozb").c_str(), OLKWAVE_OPEN_OZB));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
  w->Release();
  EXPECT_TRUE(ReadWholeFile(dir + L"\\tiny.ozb") == tiny);
}

TEST_F(OzbTest, ReadsAGeneratedRingWithoutEndMark) {
  IOlkWaveFileReader* r = OpenReader(GeneratedDir() + L"\\gen_ring.ozb");
  ASSERT_TRUE(r) << GetLastError();
  TOlkWaveSegmentInfo info = {};
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  EXPECT_EQ(info.kind, 255);
  EXPECT_EQ(info.format, olkwave::MakeFormat(true, 1, 32, 8000));
  EXPECT_EQ(info.frames, 3000u);
  const std::vector<uint8_t> back = ReadSegment(r, 0);
  ASSERT_EQ(back.size(), 3000u * 4);
  for (uint32_t g = 0; g < 3000; ++g) {
    float v;
    memcpy(&v, &back[g * 4], 4);
    ASSERT_EQ(v, float(double(int64_t((uint64_t(g) * 37) % 60000) - 30000) / 32768.0)) << g;  // blocks 2, 0, 1
  }
  // The time after the first frame read: block 2 starts at 2000 ms of day 739000.
  const TOlkWaveSampleFormat f32 = {1, 32};
  ASSERT_TRUE(r->StartSegment(0, &f32));
  float s;
  DWORD done = 0, status = 0;
  r->Read(&s, 1, &done, &status);
  uint64_t time = 0;
  ASSERT_EQ(r->GetInfo(InfoTime, &time, 8), 1);
  EXPECT_EQ(time, ((739000ull - 584389) * 86400000 + 2000) * 10000 + 1250);
  r->Release();
}

TEST_F(OzbTest, PreRecordedSamplesComeFirst) {
  ExpectPreRecordedSamplesFirst(ScratchDir() + L"\\pre.ozb", OLKWAVE_OPEN_OZB, 37);
}

TEST_F(OzbTest, DiskFullKeepsWhatWasWrittenReadable) {
  const std::wstring dir = ScratchDir();
  const std::wstring path = dir + L"\\full.ozb";
  const std::vector<float> audio = FloatSource(2 * 48000 * 10, 38);
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
  {
    FaultyIo io;
    ScopedIo scoped(&io);
    ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OZB));
    io.growthLeft = 3 * kBlock + 1000;  // three blocks and a little
    ASSERT_NO_FATAL_FAILURE(WriteUntilDiskFull(w, audio, ev));
    // Too little free space refuses the start.
    io.freeSpace = 100000;
    EXPECT_FALSE(w->Open((dir + L"\\nospace.ozb").c_str(), OLKWAVE_OPEN_OZB));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  }
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 1);
  w->Release();
  EXPECT_EQ(ReadWholeFile(path).size(), 256u + 3 * kBlock);
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r) << GetLastError();
  const std::vector<uint8_t> back = ReadSegment(r, 0);
  const std::vector<uint8_t> all = FileBytes(audio, 2, olkwave::MakeFormat(false, 2, 16, 48000));
  EXPECT_EQ(back.size(), 3u * (kBlock - 20) / 4 * 4);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), all.begin()));
  r->Release();
}

namespace {

// An OZB file of `blocks` blocks of blockSize bytes from block 0, each holding `frames` stereo
// 16-bit frames (block i, frame k: (i x 1000 + k, -(i x 1000 + k))).
std::vector<uint8_t> SmallBlockOzb(uint32_t blockSize, uint32_t blocks, uint32_t frames) {
  ozb::Header h;
  h.blockSize = blockSize;
  h.blocks = blocks;
  h.totalFrames = uint64_t(blocks) * frames;
  h.lastBlock = blocks - 1;
  h.format = olkwave::MakeFormat(false, 2, 16, 8000);
  h.kind = 0;
  h.endMark = true;
  std::vector<uint8_t> f(256 + size_t(blocks) * blockSize);
  ozb::PackHeader(h, f.data());
  for (uint32_t i = 0; i < blocks; ++i) {
    uint8_t* b = &f[256 + size_t(i) * blockSize];
    ozb::BlockHeader bh;
    bh.day = 739000;
    bh.timeOfDay = i;
    bh.frames = frames;
    bh.sampleBytes = frames * 4;
    ozb::PackBlockHeader(bh, b);
    for (uint32_t k = 0; k < frames; ++k) {
      const int16_t v[2] = {int16_t(i * 1000 + k), int16_t(-int32_t(i * 1000 + k))};
      memcpy(b + 20 + k * 4, v, 4);
    }
  }
  return f;
}

}  // namespace

// Every block header is indexed at Open: that must not cost a read per block. Blocks smaller
// than a page are none that a writer makes, and a 10 MB file of page-sized blocks opens at once.
TEST_F(OzbTest, SmallBlocksOpenQuicklyOrAreRefused) {
  struct Case { const char* what; uint32_t blockSize, blocks, frames; DWORD error; };
  const Case cases[] = {
      {"1 MB of 24-byte blocks", 24, 43680, 1, ERROR_BAD_FORMAT},
      {"10 MB of 4 KB blocks", 4096, 2559, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> f = SmallBlockOzb(c.blockSize, c.blocks, c.frames);
    const std::wstring path = ScratchDir() + L"\\small" + std::to_wstring(c.blockSize) + L".ozb";
    WriteWholeFile(path, f.data(), f.size());
    FaultyIo io;  // counts the file reads
    const DWORD start = GetTickCount();
    IOlkWaveFileReader* r = nullptr;
    {
      ScopedIo scoped(&io);
      r = OpenReader(path);
    }
    const DWORD took = GetTickCount() - start;
    EXPECT_LT(took, 10000u);  // well under a second alone; the read count below is the sharp check
    EXPECT_LE(INT32_MAX - io.readsLeft, int(f.size() >> 20) + 4);  // 1 MB of block headers a read
    if (CheckRefused(r, c.error)) continue;
    ASSERT_TRUE(r) << GetLastError();
    ASSERT_EQ(Frames(r, 0), uint64_t(c.blocks) * c.frames);
    FaultyIo reading;
    std::vector<uint8_t> back;
    {
      ScopedIo scoped(&reading);
      back = ReadSegment(r, 0);
    }
    // Blocks far smaller than a second of audio: reads of at least 2 MB, not one a block.
    EXPECT_LE(INT32_MAX - reading.readsLeft, int(f.size() >> 21) + 3);
    bool same = back.size() == size_t(c.blocks) * c.frames * 4;
    for (uint32_t i = 0; same && i < c.blocks; ++i)
      same = memcmp(&back[size_t(i) * c.frames * 4], &f[256 + size_t(i) * c.blockSize + 20], c.frames * 4) == 0;
    EXPECT_TRUE(same);
    r->Release();

    // Appending reads the block headers through the same window, and keeps every block.
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 8000, &ev);
    FaultyIo appending;
    {
      ScopedIo scoped(&appending);
      ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OZB)) << GetLastError();
    }
    EXPECT_LE(INT32_MAX - appending.readsLeft, int(f.size() >> 20) + 4);
    const std::vector<int16_t> more = Ramp16(2 * 3000, 5);
    EXPECT_TRUE(w->Write(more.data(), 3000, 0));
    w->Close();
    w->Release();
    r = OpenReader(path);
    ASSERT_TRUE(r) << GetLastError();
    back = ReadSegment(r, 0);
    const size_t old = size_t(c.blocks) * c.frames * 4;
    ASSERT_EQ(back.size(), old + more.size() * 2);
    same = true;
    for (uint32_t i = 0; same && i < c.blocks; ++i)
      same = memcmp(&back[size_t(i) * c.frames * 4], &f[256 + size_t(i) * c.blockSize + 20], c.frames * 4) == 0;
    EXPECT_TRUE(same);
    EXPECT_EQ(memcmp(&back[old], more.data(), more.size() * 2), 0);
    r->Release();
  }
}

// An append keeps every block its header counts, whatever they hold; past them (a writer that
// died) it keeps the blocks up to the first that does not fit, and a torn tail goes. A read that
// fails leaves the file as it was and fails the Open.
TEST_F(OzbTest, AppendCutsOnlyPastTheCountedBlocksAndNeverOnAFailedRead) {
  constexpr uint32_t kSmall = 4096, kBlocks = 600, kFrames = 1000;  // 256 blocks a scan window
  struct Case {
    const char* what;
    uint32_t counted, damaged;
    int readsBeforeFailure;
    size_t torn;
    DWORD error;
    uint32_t kept;
  };
  const Case cases[] = {
      {"a read fails in the first window", kBlocks, 0, 1, 0, ERROR_CRC, 0},
      {"a read fails in the third window", kBlocks, 0, 3, 0, ERROR_CRC, 0},
      {"a block inside the count does not fit", kBlocks, 5, INT32_MAX, 0, 0, kBlocks},
      {"a block past the count does not fit", 300, 400, INT32_MAX, 0, 0, 400},
      {"a torn block at the end", kBlocks, 0, INT32_MAX, 1000, 0, kBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = SmallBlockOzb(kSmall, kBlocks, kFrames);
    Put<uint32_t>(f, 24, c.counted);
    if (c.damaged) Put<uint32_t>(f, 256 + size_t(c.damaged) * kSmall + 12, 70000);
    f.resize(f.size() + c.torn, 0x55);
    const std::wstring path = ScratchDir() + L"\\append.ozb";
    WriteWholeFile(path, f.data(), f.size());
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 8000, &ev);
    FaultyIo io;
    io.readsLeft = c.readsBeforeFailure;
    BOOL opened;
    {
      ScopedIo scoped(&io);
      opened = w->Open(path.c_str(), OLKWAVE_OPEN_OZB);
    }
    if (c.error) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(GetLastError(), c.error);
      w->Release();
      EXPECT_TRUE(ReadWholeFile(path) == f);
      continue;
    }
    ASSERT_TRUE(opened) << GetLastError();
    const std::vector<int16_t> more = Ramp16(2 * 3000, 6);  // three more blocks of 1019 frames
    EXPECT_TRUE(w->Write(more.data(), 3000, 0));
    w->Close();
    w->Release();
    const std::vector<uint8_t> after = ReadWholeFile(path);
    ASSERT_EQ(after.size(), 256 + size_t(c.kept + 3) * kSmall);
    uint32_t blocks = 0;
    memcpy(&blocks, &after[24], 4);
    EXPECT_EQ(blocks, c.kept + 3);
    EXPECT_TRUE(std::equal(f.begin() + 256, f.begin() + 256 + size_t(c.kept) * kSmall, after.begin() + 256));
    if (c.damaged && c.damaged < c.counted) continue;  // a reader refuses that block
    IOlkWaveFileReader* r = OpenReader(path);
    ASSERT_TRUE(r) << GetLastError();
    const std::vector<uint8_t> back = ReadSegment(r, 0);
    const size_t old = size_t(c.kept) * kFrames * 4;
    ASSERT_EQ(back.size(), old + more.size() * 2);
    bool same = true;
    for (uint32_t i = 0; same && i < c.kept; ++i)
      same = memcmp(&back[size_t(i) * kFrames * 4], &f[256 + size_t(i) * kSmall + 20], kFrames * 4) == 0;
    EXPECT_TRUE(same);
    EXPECT_EQ(memcmp(&back[old], more.data(), more.size() * 2), 0);
    r->Release();
  }
}
