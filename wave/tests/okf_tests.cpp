// OKF recordings through the writer and reader objects: formats and information tracks,
// segments, chains, loop rings, limits, pre-record, damaged and crashed files, failing disks.
// The files written here are checked again by tests/check_formats.py.
#include <windows.h>
#include <psapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "core/byte_order.h"
#include "core/okf_format.h"
#include "format_support.h"
#include "sparse_okf.h"

using namespace olkwave_test;
namespace okf = olkwave::okf;

namespace {

class OkfTest : public WaveTest {};

}  // namespace

TEST_F(OkfTest, RecordsEveryFormatWithItsTracksAndReadsThemBack) {
  const std::wstring dir = FormatsDir();
  for (const RecordedFormat& k : kRecordedFormats) {
    const std::wstring name = std::wstring(L"okf_") + k.name;
    SCOPED_TRACE(Narrow(name));
    WriterEvents ev;
    IOlkWaveFileWriter* w = FloatWriter(k.channels, k.rate, k.bits, k.isFloat, &ev, 1, 0xCAFE, 0x7F);
    const std::wstring path = dir + L"\\" + name + L".okf";
    const uint64_t hz1 = 146500000, hz2 = 162250000;
    float level = -42.37f;
    const uint8_t byte1 = 0x5A;
    std::vector<float> curve(32);
    for (int i = 0; i < 32; ++i) curve[i] = float(i) - 16.25f;
    w->SetInfo(InfoFrequency, &hz1, 8);
    w->SetInfo(InfoLevel, &level, 4);
    w->SetInfo(InfoByte1, &byte1, 1);
    w->SetInfo(InfoCurve, curve.data(), 128);
    ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE)) << GetLastError();

    // 4 s in calls of 1000 frames; the frequency changes at 1.5 s, calls 30..34 are paused.
    const uint32_t frames = k.rate * 4 + 777;
    const std::vector<float> src = FloatSource(size_t(frames) * k.channels, int(k.rate + k.bits));
    std::vector<float> kept;
    uint64_t changeAt = 0;
    for (uint32_t at = 0, call = 0; at < frames; at += 1000, ++call) {
      const uint32_t n = std::min<uint32_t>(1000, frames - at);
      if (call == 30) w->Pause();
      if (call == 35) w->Resume();
      if (at >= k.rate * 3 / 2 && !changeAt) {
        w->SetInfo(InfoFrequency, &hz2, 8);
        changeAt = kept.size() / k.channels;
      }
      EXPECT_TRUE(w->Write(&src[size_t(at) * k.channels], n, 0));
      if (call < 30 || call >= 35) kept.insert(kept.end(), src.begin() + size_t(at) * k.channels,
                                               src.begin() + size_t(at + n) * k.channels);
    }
    w->Close();
    EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 0);
    w->Release();

    const uint64_t keptFrames = kept.size() / k.channels;
    IOlkWaveFileReader* r = OpenReader(path);
    ASSERT_TRUE(r) << GetLastError();
    BOOL indexed = FALSE;
    EXPECT_TRUE(r->HasIndex(&indexed));
    EXPECT_TRUE(indexed);
    DWORD count = 0;
    ASSERT_TRUE(r->GetSegmentCount(&count));
    ASSERT_EQ(count, 1u);
    TOlkWaveSegmentInfo info = {};
    ASSERT_TRUE(r->GetSegmentInfo(0, &info));
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.parameter, 0xCAFEu);
    EXPECT_EQ(info.infoMask, 0x7Fu);
    EXPECT_EQ(info.format, olkwave::MakeFormat(k.isFloat, k.channels, k.bits, k.rate));
    EXPECT_EQ(info.frames, keptFrames);
    EXPECT_EQ(info.duration, olkwave::SamplesToTime100ns(k.rate, keptFrames));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t t = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    EXPECT_LE(info.startTime, t);
    EXPECT_GT(info.startTime + 600000000ull, t);  // within the last minute
    EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(kept, k.channels, info.format));

    // The tracks at the read position: before and after the frequency change.
    const TOlkWaveSampleFormat f32 = {1, 32};
    ASSERT_TRUE(r->StartSegment(0, &f32));
    std::vector<float> buf(size_t(100) * k.channels);
    DWORD done = 0, status = 0;
    r->Read(buf.data(), 100, &done, &status);
    EXPECT_EQ(status & 1, 1u);
    EXPECT_EQ(status & 0x4A, 0x4Au);  // frequency, curve... became known
    uint64_t hz = 0, time0 = 0, time1 = 0;
    float gotLevel = 0, points[32];
    uint8_t gotByte = 0;
    EXPECT_EQ(r->GetInfo(InfoFrequency, &hz, 8), 1);
    EXPECT_EQ(hz, hz1);
    EXPECT_EQ(r->GetInfo(InfoLevel, &gotLevel, 4), 1);
    EXPECT_FLOAT_EQ(gotLevel, -42.3f);  // stored in tenths of a dB
    EXPECT_EQ(r->GetInfo(InfoByte1, &gotByte, 1), 1);
    EXPECT_EQ(gotByte, byte1);
    EXPECT_EQ(r->GetInfo(InfoByte2, &gotByte, 1), 0);  // never given
    EXPECT_EQ(r->GetInfo(InfoTime, &time0, 8), 1);
    EXPECT_EQ(r->GetExtraInfo(points, 32), 1);
    EXPECT_FLOAT_EQ(points[0], -16.5f);   // -16.25: -32.5 half units, rounded away from zero
    EXPECT_FLOAT_EQ(points[31], 15.0f);   // 14.75: 29.5 -> 30 half units
    EXPECT_EQ(r->GetExtraInfo(points, 1), 1);
    EXPECT_FLOAT_EQ(points[0], -0.5f);    // point 16: -0.25 -> -1 half unit
    r->SetPosition(changeAt + 10);
    r->Read(buf.data(), 1, &done, &status);
    EXPECT_EQ(r->GetInfo(InfoFrequency, &hz, 8), 1);
    EXPECT_EQ(hz, hz2);
    r->SetPosition(changeAt - 10);
    r->Read(buf.data(), 1, &done, &status);
    EXPECT_EQ(r->GetInfo(InfoFrequency, &hz, 8), 1);
    EXPECT_EQ(hz, hz1);
    EXPECT_EQ(r->GetInfo(InfoTime, &time1, 8), 1);
    EXPECT_GT(time1, time0);
    r->Release();
    LeaveForChecker(path, kept, k.channels, k.kind, k.rate, {keptFrames});
  }
}

TEST_F(OkfTest, AppendAddsSegmentsAndAnEmptyStartAddsNone) {
  const std::wstring path = ScratchDir() + L"\\seg.okf";
  const std::vector<float> a = FloatSource(2 * 30000, 1), b = FloatSource(2 * 200000, 2);
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr, 2, 7, 0);
  ASSERT_TRUE(w->Open(path.c_str(), 0));
  Feed(w, a, 2, 4800);
  w->Close();
  ASSERT_TRUE(w->Open(path.c_str(), 0));  // nothing written: no segment entry
  w->Close();
  ASSERT_TRUE(w->Open(path.c_str(), 0));
  Feed(w, b, 2, 4800);
  w->Close();
  w->Release();
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  DWORD count = 0;
  ASSERT_TRUE(r->GetSegmentCount(&count));
  ASSERT_EQ(count, 2u);
  const TOlkWaveFormat f = olkwave::MakeFormat(false, 2, 16, 48000);
  EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(a, 2, f));
  EXPECT_TRUE(ReadSegment(r, 1) == FileBytes(b, 2, f));
  const TOlkWaveSampleFormat c16 = {0, 16};
  SetLastError(0);
  EXPECT_FALSE(r->StartSegment(2, &c16));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));
  TOlkWaveSegmentInfo info;
  EXPECT_FALSE(r->GetSegmentInfo(2, &info));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  r->Release();
}

TEST_F(OkfTest, SplitChainIsReadAsOneSegmentFromAnyPart) {
  const std::wstring dir = FormatsDir();
  const std::wstring first = dir + L"\\okf_chain.okf";
  for (int k = 1; k < 8; ++k) DeleteFileW((dir + L"\\okf_chain-^00" + std::to_wstring(k) + L".okf").c_str());
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
  ASSERT_TRUE(w->SetSplitSize(1));
  ASSERT_TRUE(w->Open(first.c_str(), OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_SPLIT));
  const std::vector<float> audio = FloatSource(2 * 48000 * 14, 3);  // 2.7 MB on disk: 3 parts
  Feed(w, audio, 2, 4800);
  w->Close();
  w->Release();
  std::vector<std::wstring> parts;
  for (const Event& e : ev.Take())
    if (e.code == OLKWAVE_WEV_FILE_OPENED) {
      EXPECT_EQ(e.value3, parts.empty() ? 0u : 1u);
      parts.push_back(e.path);
    }
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], dir + L"\\okf_chain-^002.okf");
  // A part holds about the split size; its last ring block still takes a whole block on disk.
  for (const std::wstring& p : parts) EXPECT_LE(ReadWholeFile(p).size(), (1u << 20) + 8192);

  const TOlkWaveFormat f = olkwave::MakeFormat(false, 2, 16, 48000);
  for (const std::wstring& through : {parts[0], parts[2]}) {
    ReaderEvents rev;
    IOlkWaveFileReader* r = OpenReader(through, 1, &rev);
    ASSERT_TRUE(r) << GetLastError();
    DWORD count = 0;
    ASSERT_TRUE(r->GetSegmentCount(&count));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(audio, 2, f));
    // In one call: the blocks of every part are read in file order, the parts reported in order.
    const TOlkWaveSampleFormat c16 = {0, 16};
    ASSERT_TRUE(r->StartSegment(0, &c16));
    r->SetLoop(FALSE);
    std::vector<uint8_t> all(audio.size() * 2);
    DWORD done = 0;
    r->Read(all.data(), DWORD(audio.size() / 2), &done, nullptr);
    EXPECT_EQ(done, audio.size() / 2);
    EXPECT_TRUE(all == FileBytes(audio, 2, f));
    std::vector<std::wstring> reported;
    for (const Event& e : rev.events)
      if (e.code == OLKWAVE_REV_PART) reported.push_back(e.path);
    std::vector<std::wstring> twice = parts;
    twice.insert(twice.end(), parts.begin(), parts.end());
    EXPECT_EQ(reported, twice);
    r->Release();
  }
  // Without option 1 only the part named.
  IOlkWaveFileReader* r = OpenReader(parts[1]);
  ASSERT_TRUE(r);
  EXPECT_LT(Frames(r, 0), audio.size() / 2);
  r->Release();
  LeaveForChecker(first, audio, 2, "i16", 48000, {audio.size() / 2}, ", \"parts\": 3");
}

TEST_F(OkfTest, LoopRecordingKeepsTheLatestBlocks) {
  const std::wstring dir = FormatsDir();
  const std::wstring path = dir + L"\\okf_loop.okf";
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
  ASSERT_TRUE(w->SetSplitSize(1));
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_LOOP));
  const std::vector<float> audio = FloatSource(2 * 48000 * 10, 4);  // 3.8 MB into a 1 MB ring
  Feed(w, audio, 2, 4800);
  const UINT64 bytes = w->GetBytesWritten();
  w->Close();
  w->Release();
  EXPECT_LE(bytes, (1u << 20) + 4096u);  // the counters stop once the ring has come round
  EXPECT_LE(ReadWholeFile(path).size(), (1u << 20) + 8192);

  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  const uint64_t frames = Frames(r, 0);
  ASSERT_GT(frames, 0u);
  ASSERT_LT(frames, audio.size() / 2);
  const std::vector<float> tail(audio.end() - long(frames * 2), audio.end());
  EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(tail, 2, olkwave::MakeFormat(false, 2, 16, 48000)));
  r->Release();
  LeaveForChecker(path, tail, 2, "i16", 48000, {frames});
}

TEST_F(OkfTest, LimitsEndTheRecordingAtABlock) {
  // Limits are applied to finished blocks: 512 KB, 2.73 s of 48 kHz stereo.
  struct Case { DWORD sizeMb, seconds, event; uint64_t blocks; };
  const Case cases[] = {{0, 2, OLKWAVE_WEV_TIME_LIMIT, 1}, {1, 0, OLKWAVE_WEV_SIZE_LIMIT, 2}};
  for (const Case& k : cases) {
    WriterEvents ev;
    IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
    w->SetSizeLimit(k.sizeMb);
    w->SetTimeLimit(k.seconds);
    const std::wstring path = ScratchDir() + L"\\limit" + std::to_wstring(k.event) + L".okf";
    ASSERT_TRUE(w->Open(path.c_str(), 0));
    const std::vector<float> audio = FloatSource(2 * 48000 * 8, 5);
    size_t accepted = 0;
    for (size_t at = 0; at < audio.size() / 2; at += 4800) accepted += w->Write(&audio[at * 2], 4800, 0);
    float s[2] = {};
    SetLastError(1);
    EXPECT_FALSE(w->Write(s, 1, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(w->IsOpen());
    w->Close();
    w->Release();
    EXPECT_EQ(ev.Count(k.event), 1);
    IOlkWaveFileReader* r = OpenReader(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(Frames(r, 0), k.blocks * ((524288 - 32) / 4));  // no tracks enabled
    r->Release();
  }
}

TEST_F(OkfTest, PreRecordedSamplesComeFirst) {
  ExpectPreRecordedSamplesFirst(ScratchDir() + L"\\pre.okf", 0, 6);
}

// A pre-record ring holding less than a tenth of a second still gives the recording its first
// sample's time and information: the segment starts when those samples arrived, not at Open.
TEST_F(OkfTest, ShortPreRecordGivesTheFirstSamplesTimeAndInformation) {
  const std::wstring path = ScratchDir() + L"\\shortpre.okf";
  IOlkWaveFileWriter* w = FloatWriter(1, 8000, 16, false, nullptr, 0, 0, 0x7F);
  ASSERT_TRUE(w->SetPreRecordLength(10));
  const uint64_t hz = 162250000;
  ASSERT_TRUE(w->SetInfo(InfoFrequency, &hz, 8));
  const std::vector<float> audio = FloatSource(8000, 41);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t before = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  w->Write(&audio[0], 400, 0);  // 50 ms into the ring
  GetSystemTimeAsFileTime(&ft);
  const uint64_t written = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  Sleep(400);
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE));
  for (size_t at = 400; at < audio.size(); at += 400) EXPECT_TRUE(w->Write(&audio[at], 400, 0));
  w->Close();
  w->Release();
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  TOlkWaveSegmentInfo info = {};
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  EXPECT_EQ(info.frames, 8000u);
  EXPECT_GE(info.startTime, before);
  // When the first samples came, not at Open (400 ms after them); 100 ms for the two clocks.
  EXPECT_LT(info.startTime, written + 1000000);
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  int16_t sample = 0;
  DWORD done = 0, status = 0;
  r->Read(&sample, 1, &done, &status);
  uint64_t frequency = 0;
  EXPECT_EQ(r->GetInfo(InfoFrequency, &frequency, 8), 1);
  EXPECT_EQ(frequency, hz);
  r->Release();
}

// A writer that dies leaves the blocks intact but no trailer, and a header that lags the blocks
// by up to a second. Reading rebuilds the index from the block prefixes, and appending keeps
// every block instead of overwriting the ones the header does not count yet.
TEST_F(OkfTest, CrashedRecordingIsReadAndAppendedWithoutLoss) {
  const std::wstring dir = ScratchDir();
  const TOlkWaveFormat f = olkwave::MakeFormat(false, 2, 16, 48000);
  const std::vector<float> a = FloatSource(2 * 300000, 7), b = FloatSource(2 * 250000, 8), c = FloatSource(2 * 90000, 9);
  enum Damage { kNoTrailerLaggingHeader, kHeaderNewerThanTrailer };
  for (Damage damage : {kNoTrailerLaggingHeader, kHeaderNewerThanTrailer}) {
    SCOPED_TRACE(int(damage));
    const std::wstring path = dir + L"\\crash" + std::to_wstring(int(damage)) + L".okf";
    IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr, 0, 0, 1);
    ASSERT_TRUE(w->Open(path.c_str(), 0));
    Feed(w, a, 2, 4800);
    w->Close();
    ASSERT_TRUE(w->Open(path.c_str(), 0));
    Feed(w, b, 2, 4800);
    w->Close();

    std::vector<uint8_t> file = ReadWholeFile(path);
    okf::Header h;
    ASSERT_EQ(okf::ParseHeader(file.data(), &h), 0u);
    ASSERT_GE(h.blocks, 3u);
    if (damage == kNoTrailerLaggingHeader) {
      file.resize(size_t(okf::BlocksEnd(h)));
      h.blocks -= 2;
      h.lastPages = 128;
      h.trailerOffset = 0;
      h.trailerLength = 0;
    } else {
      h.updateTime += 10000000;
    }
    okf::PackHeader(h, file.data());
    WriteWholeFile(path, file.data(), file.size());

    IOlkWaveFileReader* r = OpenReader(path);
    ASSERT_TRUE(r) << GetLastError();
    BOOL indexed = FALSE;
    r->HasIndex(&indexed);
    EXPECT_TRUE(indexed);
    DWORD count = 0;
    ASSERT_TRUE(r->GetSegmentCount(&count));
    ASSERT_EQ(count, 2u);
    EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(a, 2, f));
    EXPECT_TRUE(ReadSegment(r, 1) == FileBytes(b, 2, f));
    r->Release();

    ASSERT_TRUE(w->Open(path.c_str(), 0));
    Feed(w, c, 2, 4800);
    w->Close();
    w->Release();
    r = OpenReader(path);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->GetSegmentCount(&count));
    ASSERT_EQ(count, 3u);
    EXPECT_TRUE(ReadSegment(r, 1) == FileBytes(b, 2, f));
    EXPECT_TRUE(ReadSegment(r, 2) == FileBytes(c, 2, f));
    r->Release();
  }
}

namespace {

// Fails the write of a trailer (recognised by its magic) as a full disk would.
class TrailerFailsIo : public olkwave::FileIo {
 public:
  BOOL Write(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) override {
    if (bytes >= 4 && olkwave::Load32(static_cast<const uint8_t*>(data)) == okf::kTrailerMagic) {
      if (written) *written = 0;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    return FileIo::Write(file, data, bytes, written, overlapped);
  }
};

}  // namespace

TEST_F(OkfTest, FailedIndexWriteIsReportedAndTheBlocksStayReadable) {
  const std::wstring path = ScratchDir() + L"\\noindex.okf";
  const std::vector<float> a = FloatSource(2 * 200000, 10);
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
  {
    TrailerFailsIo io;
    ScopedIo scoped(&io);
    ASSERT_TRUE(w->Open(path.c_str(), 0));
    Feed(w, a, 2, 4800);
    w->Close();
  }
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 1);
  EXPECT_EQ(w->GetError(), DWORD(ERROR_DISK_FULL));
  w->Release();
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(a, 2, olkwave::MakeFormat(false, 2, 16, 48000)));
  r->Release();
}

namespace {

// The header copies that go out with the blocks never reach the disk (as when the blocks came
// within a second of the part's start), until an allocation of the writer thread has failed.
class HeaderCopiesLostIo : public olkwave::FileIo {
 public:
  BOOL Write(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) override {
    LARGE_INTEGER zero = {}, at = {};
    SetFilePointerEx(file, zero, &at, FILE_CURRENT);
    if (at.QuadPart == 0 && bytes == okf::kHeaderBytes && GetCurrentThreadId() != caller_ &&
        !AllocationFailedElsewhere()) {
      *written = bytes;
      return TRUE;
    }
    return FileIo::Write(file, data, bytes, written, overlapped);
  }

 private:
  const DWORD caller_ = GetCurrentThreadId();
};

}  // namespace

// The trailer is built on the writer thread; where its memory runs out the part still gets its
// header, without a trailer, and its blocks index it by their prefixes. In a chain the parts
// after it stay reachable.
TEST_F(OkfTest, NoMemoryForATrailerLeavesThePartWithItsHeader) {
  struct Case { const char* what; DWORD flags; size_t frames; };
  const Case cases[] = {{"at Stop", 0, 200000}, {"at a split", OLKWAVE_OPEN_SPLIT, 48000 * 14}};
  const uint64_t perPart = 131064 + 130040;  // the two blocks of a 1 MB part
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = ScratchDir() + L"\\lost.okf";
    const std::vector<int16_t> audio = Ramp16(2 * c.frames, 14);
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    ASSERT_TRUE(w->SetSplitSize(1));
    {
      HeaderCopiesLostIo io;
      ScopedIo scoped(&io);
      ASSERT_TRUE(w->Open(path.c_str(), c.flags | OLKWAVE_OPEN_OVERWRITE));
      FailAllocationElsewhere(1);  // the first trailer
      for (size_t at = 0; at < c.frames; at += 4800)
        if (!w->Write(&audio[2 * at], DWORD(std::min<size_t>(4800, c.frames - at)), 0)) break;
      w->Close();
      EXPECT_TRUE(AllocationFailedElsewhere());
      FailAllocationElsewhere(0);
    }
    std::vector<UINT_PTR> errors;
    for (const Event& e : ev.Take())
      if (e.code == OLKWAVE_WEV_ERROR) errors.push_back(e.value1);
    EXPECT_EQ(errors, std::vector<UINT_PTR>{ERROR_OUTOFMEMORY});
    EXPECT_EQ(w->GetError(), DWORD(ERROR_OUTOFMEMORY));
    w->Release();

    okf::Header h;
    std::vector<okf::SegmentEntry> segments;
    EXPECT_FALSE(IndexOnDisk(path, &h, &segments));
    EXPECT_EQ(h.blocks, 2u);
    EXPECT_EQ(h.trailerLength, 0u);
    IOlkWaveFileReader* r = OpenReader(path, 1);
    ASSERT_TRUE(r) << GetLastError();
    const std::vector<uint8_t> back = ReadSegment(r, 0);
    r->Release();
    // The recording ends with its error: at a split, what the next part got before it is kept.
    const size_t least = c.flags ? size_t(perPart) : c.frames;
    ASSERT_GE(back.size(), least * 4);
    ASSERT_LE(back.size(), audio.size() * 2);
    EXPECT_EQ(memcmp(back.data(), audio.data(), back.size()), 0);
  }
}

// A split that cannot get its memory leaves the recording in its part as it was: every
// allocation of the write that splits fails in turn. The segment is entered once, by Stop, and
// every frame written reads back.
TEST_F(OkfTest, ASplitWithoutMemoryChangesNothing) {
  const size_t perPart = 131064 + 130040, more = 1000;
  const std::vector<int16_t> audio = Ramp16(2 * (perPart + more), 15);
  int failed = 0;
  for (long n = 1; n < 30; ++n) {
    SCOPED_TRACE(n);
    const std::wstring path = ScratchDir() + L"\\split.okf";
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    ASSERT_TRUE(w->SetSplitSize(1));
    ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_SPLIT));
    for (size_t at = 0; at < perPart; at += 40000)
      ASSERT_TRUE(w->Write(&audio[2 * at], DWORD(std::min<size_t>(40000, perPart - at)), 0));
    FailAllocation(n);
    const BOOL wrote = w->Write(&audio[2 * perPart], DWORD(more), 0);
    const bool hit = AllocationFailed();
    FailAllocation(0);
    w->Close();
    w->Release();
    if (!hit) {
      EXPECT_TRUE(wrote);
      break;
    }
    ++failed;
    okf::Header h;
    std::vector<okf::SegmentEntry> segments;
    ASSERT_TRUE(IndexOnDisk(path, &h, &segments));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].frames, perPart);
    IOlkWaveFileReader* r = OpenReader(path, 1);
    ASSERT_TRUE(r) << GetLastError();
    const std::vector<uint8_t> back = ReadSegment(r, 0);
    r->Release();
    const size_t frames = wrote ? perPart + more : perPart;
    ASSERT_EQ(back.size(), frames * 4);
    EXPECT_EQ(memcmp(back.data(), audio.data(), back.size()), 0);
  }
  EXPECT_GT(failed, 0);
}

// Memory that runs out inside a Write ends the recording there, and nothing an earlier Write
// took is lost: every allocation of the Write that finishes a block (track changes pending) fails
// in turn, in a chunk of one block and in one of 16 whose earlier blocks are still held, and at a
// split; also the old part's trailer at a split, on the writer thread, once the Write that split
// has put frames into the new part. The Write that meets the shortage answers 14 with one event 1,
// later Writes are refused with it, and after Close the recording reads back as the stream up to
// the failure: of the failing Write at most the frames that were in blocks when memory ran out.
TEST_F(OkfTest, NoMemoryInAWriteKeepsEveryFrameTakenBefore) {
  struct Case {
    const char* what;
    uint32_t rate, bits;  // 48 kHz 16-bit: a block per chunk; 96 kHz 32-bit: 16 blocks per chunk
    DWORD flags;
    size_t before;  // frames the Writes before the failing one take, in calls of 25,000
    bool trailer;   // the first allocation of the writer thread fails, not one of the Write
  };
  const Case cases[] = {
      {"the first block ends", 48000, 16, 0, 100000, false},
      {"the third block of a chunk ends", 96000, 32, 0, 175000, false},
      {"the part ends and splits", 48000, 16, OLKWAVE_OPEN_SPLIT, 250000, false},
      {"the old part's trailer at a split", 48000, 16, OLKWAVE_OPEN_SPLIT, 250000, true},
  };
  const size_t step = 25000, failing = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TOlkWaveFormat format = olkwave::MakeFormat(false, 2, c.bits, c.rate);
    const size_t frameBytes = c.bits / 4;
    const std::vector<float> src = FloatSource(2 * (c.before + failing + step), int(c.rate + c.bits));
    const std::vector<uint8_t> all = FileBytes(src, 2, format);
    int failed = 0;
    for (long n = 1; n <= (c.trailer ? 1 : 40); ++n) {
      SCOPED_TRACE(n);
      const std::wstring path = ScratchDir() + L"\\short.okf";
      WriterEvents ev;
      IOlkWaveFileWriter* w = FloatWriter(2, c.rate, c.bits, false, &ev, 0, 0, 0x7F);
      ASSERT_TRUE(w->SetSplitSize(1));
      ASSERT_TRUE(w->Open(path.c_str(), c.flags | OLKWAVE_OPEN_OVERWRITE));
      size_t at = 0;
      uint64_t hz = 146500000;
      auto write = [&](size_t frames) {
        hz += 25000;  // a change the Write records into its block
        w->SetInfo(InfoFrequency, &hz, 8);
        const BOOL ok = w->Write(&src[2 * at], DWORD(frames), 0);
        at += frames;
        return ok;
      };
      for (; at < c.before;) ASSERT_TRUE(write(step));
      const HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (c.trailer) FailAllocationElsewhere(1, gate);
      else FailAllocation(n);
      const BOOL ok = write(failing);
      const DWORD error = GetLastError();
      const bool hit = c.trailer || AllocationFailed();
      FailAllocation(0);
      if (c.trailer) {
        EXPECT_TRUE(ok);  // the trailer fails only now
        SetEvent(gate);
        EXPECT_TRUE(ev.WaitFor(OLKWAVE_WEV_ERROR, 10000));
      }
      // The file system's bookkeeping of unbuffered handles does without its allocation.
      const bool spared = ok && w->GetError() == 0;
      if (!ok) {
        EXPECT_EQ(error, DWORD(ERROR_OUTOFMEMORY));
      }
      // Taken: every frame up to the failing Write, and its own when the shortage came after it.
      const size_t taken = ok ? at : at - failing;
      // A block that could not be finished is still the current one, and counted once.
      EXPECT_LE(w->GetDuration(), olkwave::SamplesToTime100ns(c.rate, at));
      const BOOL after = write(step);
      if (spared) {
        EXPECT_TRUE(after);
      } else {
        EXPECT_FALSE(after);  // the recording does not go on after its error
        EXPECT_EQ(GetLastError(), DWORD(ERROR_OUTOFMEMORY));
      }
      w->Close();
      if (c.trailer) {
        EXPECT_TRUE(AllocationFailedElsewhere());
        FailAllocationElsewhere(0);
      }
      CloseHandle(gate);
      std::vector<UINT_PTR> errors;
      for (const Event& e : ev.Take())
        if (e.code == OLKWAVE_WEV_ERROR) errors.push_back(e.value1);
      EXPECT_EQ(errors, spared ? std::vector<UINT_PTR>{} : std::vector<UINT_PTR>{ERROR_OUTOFMEMORY});
      EXPECT_EQ(w->GetError(), spared ? 0u : DWORD(ERROR_OUTOFMEMORY));
      w->Release();

      // The first part keeps its index, except the old part whose trailer found no memory.
      okf::Header h;
      std::vector<okf::SegmentEntry> segments;
      EXPECT_EQ(IndexOnDisk(path, &h, &segments), !c.trailer);
      IOlkWaveFileReader* r = OpenReader(path, 1);
      EXPECT_TRUE(r) << GetLastError();
      if (r) {
        const std::vector<uint8_t> back = ReadSegment(r, 0);
        r->Release();
        EXPECT_GE(back.size() / frameBytes, spared ? at : taken);
        EXPECT_LE(back.size() / frameBytes, spared ? at : c.before + failing);
        EXPECT_TRUE(back.size() <= all.size() && std::equal(back.begin(), back.end(), all.begin()));
      }
      if (!hit) break;
      failed += !spared;
    }
    EXPECT_GT(failed, 0);
  }
}

TEST_F(OkfTest, DiskFullKeepsWhatWasWrittenReadable) {
  const std::wstring path = ScratchDir() + L"\\full.okf";
  const std::vector<float> audio = FloatSource(2 * 48000 * 50, 11);  // 19 MB: more than one chunk
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &ev);
  {
    FaultyIo io;
    ScopedIo scoped(&io);
    ASSERT_TRUE(w->Open(path.c_str(), 0));
    io.growthLeft = (8 << 20) + 100000;  // the first chunk of 16 blocks and a little
    ASSERT_NO_FATAL_FAILURE(WriteUntilDiskFull(w, audio, ev));
  }
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 1);
  w->Release();
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r) << GetLastError();
  const std::vector<uint8_t> back = ReadSegment(r, 0);
  const std::vector<uint8_t> all = FileBytes(audio, 2, olkwave::MakeFormat(false, 2, 16, 48000));
  EXPECT_EQ(back.size(), 16u * ((524288 - 32) / 4) * 4);  // the chunk that reached the disk
  EXPECT_TRUE(std::equal(back.begin(), back.end(), all.begin()));
  r->Release();

  // Too little free space refuses the start.
  FaultyIo io;
  ScopedIo scoped(&io);
  io.freeSpace = 20 << 20;
  w = FloatWriter(2, 48000, 16, false, nullptr);
  EXPECT_FALSE(w->Open((ScratchDir() + L"\\nospace.okf").c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  w->Release();
}

TEST_F(OkfTest, DamagedFilesGetTheirResult) {
  const std::wstring dir = ScratchDir();
  const std::wstring good = dir + L"\\good.okf";
  const std::vector<float> a = FloatSource(2 * 200000, 12);
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr);
  ASSERT_TRUE(w->Open(good.c_str(), 0));
  Feed(w, a, 2, 4800);
  w->Close();
  w->Release();
  const std::vector<uint8_t> base = ReadWholeFile(good);
  okf::Header h;
  ASSERT_EQ(okf::ParseHeader(base.data(), &h), 0u);
  ASSERT_EQ(h.blocks, 2u);
  const size_t block1 = 4096 + 524288, trailer = size_t(h.trailerOffset);
  const uint64_t frames = a.size() / 2;
  const uint64_t bounded = (524288 - 32) / 4 + (h.lastPages * 4096 - 32) / 4;

  // error: Open's result; frames: what the segment holds when it opens (0: do not check)
  struct Case { const char* what; std::vector<uint8_t> bytes; DWORD error; uint64_t frames; };
  std::vector<Case> cases;
  auto with = [&](const char* what, DWORD error, uint64_t n, auto change) {
    std::vector<uint8_t> f = base;
    change(f);
    cases.push_back({what, f, error, n});
  };
  with("version 0x0101", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint16_t>(f, 8, 0x0101); });
  with("exponent 7", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { f[10] = 7; });
  with("ring position = B", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 16, 2); });
  with("cut inside the blocks", ERROR_BAD_FORMAT, 0, [&](std::vector<uint8_t>& f) { f.resize(block1 + 8192); });
  with("last block longer than a block", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { Put<uint32_t>(f, 20, 129); });
  with("no blocks", 4306, 0, [](std::vector<uint8_t>& f) { f.resize(4096); Put<uint32_t>(f, 12, 0); Put<uint32_t>(f, 20, 0); });
  with("shorter than a header", ERROR_BAD_FORMAT, 0, [](std::vector<uint8_t>& f) { f.resize(4000); });
  with("trailer magic broken", 0, frames, [&](std::vector<uint8_t>& f) { f[trailer] ^= 1; });
  with("trailer cut off", 0, frames, [&](std::vector<uint8_t>& f) { f.resize(trailer); });
  // A block table and a prefix that claim more frames than a block holds are bounded by it.
  with("table claims too many frames", 0, bounded, [&](std::vector<uint8_t>& f) {
    Put<uint32_t>(f, trailer + 32 + 56 + 8, 0x7FFFFFF0u);
    Put<uint32_t>(f, trailer + 32 + 56 + 8 + 4, 0xFFFFFFC0u);
  });
  with("prefix and table claim too many frames", 0, bounded, [&](std::vector<uint8_t>& f) {
    Put<uint32_t>(f, block1 + 20, 0x40000000u);
    Put<uint32_t>(f, block1 + 24, 0u);
    Put<uint32_t>(f, trailer + 32 + 56 + 8, 0x40000000u);
  });
  with("segment entry past the blocks", 0, frames, [&](std::vector<uint8_t>& f) { Put<uint32_t>(f, trailer + 32 + 24, 9); });

  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring path = dir + L"\\bad" + std::to_wstring(i++) + L".wav";  // content decides
    WriteWholeFile(path, c.bytes.data(), c.bytes.size());
    IOlkWaveFileReader* r = OpenReader(path);
    if (CheckRefused(r, c.error)) continue;
    ASSERT_TRUE(r) << GetLastError();
    if (c.frames) {
      EXPECT_EQ(Frames(r, 0), c.frames);
    }
    DWORD error = 0;
    const std::vector<uint8_t> back = ReadSegment(r, 0, &error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(back.size(), Frames(r, 0) * 4);
    r->Release();
  }
}

TEST_F(OkfTest, ChainStopsAtAMissingOrForeignPart) {
  const std::wstring dir = ScratchDir();
  auto record = [&](const std::wstring& first, int seed) {
    IOlkWaveFileWriter* w = FloatWriter(1, 48000, 16, false, nullptr);
    EXPECT_TRUE(w->SetSplitSize(1));
    EXPECT_TRUE(w->Open(first.c_str(), OLKWAVE_OPEN_SPLIT));
    Feed(w, FloatSource(48000 * 36, seed), 1, 4800);  // 3.5 MB: parts 0 to 3
    w->Close();
    w->Release();
  };
  record(dir + L"\\a.okf", 13);
  record(dir + L"\\b.okf", 14);
  ASSERT_TRUE(Exists(dir + L"\\a-^003.okf"));
  IOlkWaveFileReader* r = OpenReader(dir + L"\\a-^002.okf", 1);
  ASSERT_TRUE(r);
  const uint64_t all = Frames(r, 0);
  EXPECT_EQ(all, 48000u * 36);
  r->Release();
  // A foreign part 3 (another chain) and a missing part 1: parts 2 alone.
  ASSERT_TRUE(CopyFileW((dir + L"\\b-^003.okf").c_str(), (dir + L"\\a-^003.okf").c_str(), FALSE));
  ASSERT_TRUE(DeleteFileW((dir + L"\\a-^001.okf").c_str()));
  r = OpenReader(dir + L"\\a-^002.okf", 1);
  ASSERT_TRUE(r);
  IOlkWaveFileReader* alone = OpenReader(dir + L"\\a-^002.okf", 0);
  ASSERT_TRUE(alone);
  EXPECT_EQ(Frames(r, 0), Frames(alone, 0));
  EXPECT_LT(Frames(r, 0), all / 2);
  alone->Release();
  r->Release();
}

TEST_F(OkfTest, FormatIsRecognisedByContent) {
  const std::wstring dir = ScratchDir();
  const std::vector<float> a = FloatSource(2 * 5000, 15);
  struct Case { DWORD flags; const wchar_t* name; uint8_t kind; };
  const Case cases[] = {{0, L"\\okf.wav", 2}, {OLKWAVE_OPEN_OZB, L"\\ozb.okf", 2}, {OLKWAVE_OPEN_WAV, L"\\wav.ozb", 255}};
  for (const Case& c : cases) {
    IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr, 2);
    ASSERT_TRUE(w->Open((dir + c.name).c_str(), c.flags | OLKWAVE_OPEN_OVERWRITE)) << GetLastError();
    Feed(w, a, 2, 1000);
    w->Close();
    w->Release();
    IOlkWaveFileReader* r = OpenReader(dir + c.name);
    ASSERT_TRUE(r) << GetLastError();
    TOlkWaveSegmentInfo info = {};
    ASSERT_TRUE(r->GetSegmentInfo(0, &info));
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(a, 2, olkwave::MakeFormat(false, 2, 16, 48000)));
    r->Release();
  }
}

// Recordings made by tests/check_formats.py (generate): layouts our writer never produces but
// the reader must read. Samples are (frame x 37 + channel x 1001) mod 60000 - 30000.
namespace {

int16_t GenValue(uint64_t frame, uint32_t channel) { return int16_t(int64_t((frame * 37 + channel * 1001) % 60000) - 30000); }

std::vector<uint8_t> GenSamples(uint64_t first, uint64_t frames) {
  std::vector<int16_t> v;
  for (uint64_t g = first; g < first + frames; ++g)
    for (uint32_t c = 0; c < 2; ++c) v.push_back(GenValue(g, c));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
  return std::vector<uint8_t>(p, p + v.size() * 2);
}

}  // namespace

TEST_F(OkfTest, ReadsAGeneratedLoopRingAndChain) {
  const std::wstring dir = GeneratedDir();
  IOlkWaveFileReader* r = OpenReader(dir + L"\\gen_loop.okf");
  ASSERT_TRUE(r) << GetLastError();
  EXPECT_EQ(Frames(r, 0), 1000u);
  EXPECT_TRUE(ReadSegment(r, 0) == GenSamples(0, 1000));  // blocks 2, 3, 0, 1
  r->Release();

  ReaderEvents ev;
  r = OpenReader(dir + L"\\gen_chain-^002.okf", 1, &ev);
  ASSERT_TRUE(r) << GetLastError();
  DWORD count = 0;
  ASSERT_TRUE(r->GetSegmentCount(&count));
  ASSERT_EQ(count, 2u);
  TOlkWaveSegmentInfo info = {};
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  EXPECT_EQ(info.kind, 1);
  EXPECT_EQ(info.parameter, 77u);
  EXPECT_EQ(info.frames, 3603u);
  EXPECT_TRUE(ReadSegment(r, 0) == GenSamples(0, 3603));
  EXPECT_TRUE(ReadSegment(r, 1) == GenSamples(100000, 321));
  std::vector<std::wstring> parts;
  for (const Event& e : ev.events)
    if (e.code == OLKWAVE_REV_PART) parts.push_back(e.path.substr(e.path.find_last_of(L'\\') + 1));
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"gen_chain.okf", L"gen_chain-^001.okf", L"gen_chain-^002.okf"}));
  r->Release();

  r = OpenReader(dir + L"\\gen_chain-^001.okf");
  ASSERT_TRUE(r);
  EXPECT_TRUE(ReadSegment(r, 0) == GenSamples(1001, 1201));
  r->Release();
}

TEST_F(OkfTest, ReadsAGeneratedSegmentPastFourGigabytes) {
  IOlkWaveFileReader* r = OpenReader(GeneratedDir() + L"\\gen_big.okf");
  ASSERT_TRUE(r) << GetLastError();
  DWORD count = 0;
  ASSERT_TRUE(r->GetSegmentCount(&count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Frames(r, 0), 3345u);
  EXPECT_TRUE(ReadSegment(r, 0) == GenSamples(0, 3345));
  r->Release();
}

TEST_F(OkfTest, FollowsGeneratedTracksAtTheReadPosition) {
  IOlkWaveFileReader* r = OpenReader(GeneratedDir() + L"\\gen_tracks.okf");
  ASSERT_TRUE(r) << GetLastError();
  TOlkWaveSegmentInfo info = {};
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  const uint64_t t0 = 133000000000000000ull;
  EXPECT_EQ(info.startTime, t0);
  EXPECT_EQ(info.infoMask, 0x4Fu);
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  // frame: time, frequency, level, byte 1, curve point 0 and 31 (at 8000 Hz a frame is 1250 units)
  struct Case { uint64_t frame, time, hz; float level; uint8_t byte1; float first, last; };
  const uint64_t t1 = t0 + 70000000 + 62500;  // block 1 starts 50 frames after the jump
  const Case cases[] = {
      {10, t0 + 12500, 100000000, -10.0f, 7, -8.0f, 7.5f},
      {40, t0 + 50000, 101000000, -10.0f, 7, -8.0f, 7.5f},
      {55, t0 + 70000000 + 6250, 101000000, -10.0f, 7, -8.0f, 7.5f},
      {65, t0 + 70000000 + 18750, 101000000, -10.0f, 7, 0.0f, 31.0f},
      {99, t0 + 70000000 + 61250, 101000000, -5.0f, 7, 0.0f, 31.0f},
      {105, t1 + 6250, 101000000, -5.0f, 7, 0.0f, 31.0f},
      {150, t1 + 62500, 101000000, -5.0f, 9, 0.0f, 31.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    ASSERT_TRUE(r->SetPosition(c.frame));
    int16_t s[2];
    DWORD done = 0, status = 0;
    r->Read(s, 1, &done, &status);
    ASSERT_EQ(done, 1u);
    uint64_t time = 0, hz = 0;
    float level = 0, points[32];
    uint8_t b = 0;
    EXPECT_EQ(r->GetInfo(InfoTime, &time, 8), 1);
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(r->GetInfo(InfoFrequency, &hz, 8), 1);
    EXPECT_EQ(hz, c.hz);
    EXPECT_EQ(r->GetInfo(InfoLevel, &level, 4), 1);
    EXPECT_FLOAT_EQ(level, c.level);
    EXPECT_EQ(r->GetInfo(InfoByte1, &b, 1), 1);
    EXPECT_EQ(b, c.byte1);
    EXPECT_EQ(r->GetExtraInfo(points, 32), 1);
    EXPECT_FLOAT_EQ(points[0], c.first);
    EXPECT_FLOAT_EQ(points[31], c.last);
    EXPECT_EQ(r->GetInfo(InfoByte2, &b, 1), 0);  // not in the info mask
  }
  // Flags: reading on from frame 100 to 112 crosses the byte change at block frame 10.
  ASSERT_TRUE(r->SetPosition(100));
  int16_t s[2 * 12];
  DWORD done = 0, status = 0;
  r->Read(s, 5, &done, &status);
  r->Read(s, 12, &done, &status);
  EXPECT_EQ(status, 1u | (1u << 3));
  r->Release();
}

// A curve change on every one-frame write fills a block with items faster than with samples:
// an item that no longer fits goes to the next block as its first item.
TEST_F(OkfTest, ItemsThatNoLongerFitGoToTheNextBlock) {
  const std::wstring path = FormatsDir() + L"\\okf_items.okf";
  IOlkWaveFileWriter* w = FloatWriter(1, 8000, 16, false, nullptr, 0, 0, 1u << InfoCurve);
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE));
  const uint32_t frames = 20000;  // one 36-byte item per 2-byte frame: about 13800 per block
  const std::vector<float> src = FloatSource(frames, 31);
  std::vector<float> curve(32);
  for (uint32_t i = 0; i < frames; ++i) {
    curve[i % 32] = float(i % 100) * 0.5f;  // within the stored range (+-64)
    ASSERT_TRUE(w->SetInfo(InfoCurve, curve.data(), 128));
    ASSERT_TRUE(w->Write(&src[i], 1, 0));
  }
  w->Close();
  w->Release();
  EXPECT_EQ(ReadWholeFile(path).size() % 4096, 0u);
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(src, 1, olkwave::MakeFormat(false, 1, 16, 8000)));
  // The curve at a frame is the one set before that frame was written, in both blocks.
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  for (uint32_t k : {100u, 13000u, 14500u, 19999u}) {
    r->SetPosition(k);
    int16_t s;
    DWORD done = 0, status = 0;
    r->Read(&s, 1, &done, &status);
    float points[32];
    ASSERT_EQ(r->GetExtraInfo(points, 32), 1) << k;
    EXPECT_FLOAT_EQ(points[k % 32], float(k % 100) * 0.5f) << k;
  }
  r->Release();
  LeaveForChecker(path, src, 1, "i16", 8000, {frames});
}

namespace {

// Progress values as they were when reported, and the limit events.
struct ProgressLog : IOlkWaveFileWriterCallback {
  void OnWriterEvent(void*, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD) override {
    if (code == OLKWAVE_WEV_PROGRESS)
      progress.push_back({*reinterpret_cast<const UINT64*>(value1), *reinterpret_cast<const UINT64*>(value2)});
    if (code == OLKWAVE_WEV_SIZE_LIMIT || code == OLKWAVE_WEV_TIME_LIMIT) limits.push_back(code);
  }
  std::vector<std::pair<UINT64, UINT64>> progress;  // bytes, duration
  std::vector<DWORD> limits;
};

}  // namespace

// Blocks that end early to make room for information items count like full ones: each is
// reported with its bytes and duration and checked against the limits.
TEST_F(OkfTest, BlocksEndedForItemsAreReportedAndLimited) {
  struct Case { DWORD sizeMb, seconds, event; };
  const Case cases[] = {{1, 0, OLKWAVE_WEV_SIZE_LIMIT}, {0, 3, OLKWAVE_WEV_TIME_LIMIT}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.event);
    ProgressLog log;
    IOlkWaveFileWriter* w = FloatWriter(1, 8000, 16, false, nullptr, 0, 0, 1u << InfoCurve);
    w->SetCallback(&log);
    w->SetSizeLimit(k.sizeMb);
    w->SetTimeLimit(k.seconds);
    const std::wstring path = ScratchDir() + L"\\itemlimit" + std::to_wstring(k.event) + L".okf";
    ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE));
    const uint32_t frames = 45000;  // about 13800 one-frame writes fill a block: three blocks and more
    const std::vector<float> src = FloatSource(frames, 33);
    std::vector<float> curve(32);
    uint32_t calls = 0;
    for (uint32_t i = 0; i < frames; ++i, ++calls) {
      curve[i % 32] = float(i % 100) * 0.5f;
      w->SetInfo(InfoCurve, curve.data(), 128);
      if (!w->Write(&src[i], 1, 0)) break;
    }
    w->Close();
    w->Release();
    // Two blocks of 512 KB reach either limit (each holds more than 1.5 s); the writer then
    // refuses more.
    EXPECT_EQ(log.limits, std::vector<DWORD>{k.event});
    EXPECT_LT(calls, frames);
    bool firstBlockReported = false;
    for (const auto& e : log.progress) firstBlockReported |= e.first == 524288;
    EXPECT_TRUE(firstBlockReported);
    IOlkWaveFileReader* r = OpenReader(path);
    ASSERT_TRUE(r);
    const uint64_t stored = Frames(r, 0);
    EXPECT_GT(stored, 2 * 13000u);
    EXPECT_LT(stored, 2 * 14500u);
    const std::vector<float> kept(src.begin(), src.begin() + long(stored));
    EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(kept, 1, olkwave::MakeFormat(false, 1, 16, 8000)));
    r->Release();
  }
}

namespace {

struct SeekEvents : IOlkWavePlayerCallback {
  void OnPlayerEvent(void*, DWORD code, UINT_PTR, UINT_PTR value2) override {
    if (code == OLKWAVE_PEV_SEGMENT) *reinterpret_cast<TOlkWaveSampleFormat*>(value2) = {0, 16};
  }
};

}  // namespace

TEST_F(OkfTest, PlayerSeeksByTimeAcrossSegmentsAndTheReaderByFrame) {
  const std::wstring path = ScratchDir() + L"\\seek.okf";
  const std::vector<float> a = FloatSource(2 * 30000, 32), b = FloatSource(2 * 200000, 33);
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr);
  for (const std::vector<float>* v : {&a, &b}) {
    ASSERT_TRUE(w->Open(path.c_str(), 0));
    Feed(w, *v, 2, 4800);
    w->Close();
  }
  w->Release();
  const TOlkWaveFormat f = olkwave::MakeFormat(false, 2, 16, 48000);
  const std::vector<uint8_t> fa = FileBytes(a, 2, f), fb = FileBytes(b, 2, f);
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  // The reader: a frame in the second block of segment 1.
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(1, &c16));
  ASSERT_TRUE(r->SetPosition(150000));
  std::vector<uint8_t> buf(400);
  DWORD done = 0, status = 0;
  r->Read(buf.data(), 100, &done, &status);
  EXPECT_EQ(done, 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), fb.begin() + 150000 * 4));
  r->StopSegment();

  // The player: segments 1 then 0; a time in the second entry.
  IOlkWavePlayer* player = Create<IOlkWavePlayer>(OLKWAVE_CLSID_PLAYER);
  SeekEvents ev;
  player->SetCallback(&ev);
  ASSERT_TRUE(player->SetReader(r));
  const DWORD order[] = {1, 0};
  ASSERT_TRUE(player->SelectSegments(order, 2));
  ASSERT_TRUE(player->Play(0));
  const uint64_t at = olkwave::SamplesToTime100ns(48000, 200000 + 12000);
  ASSERT_TRUE(player->Seek(at));
  EXPECT_EQ(player->GetPosition(), at);
  ASSERT_TRUE(player->Read(buf.data(), 100, 400, &done, &status));
  EXPECT_EQ(done, 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), fa.begin() + 12000 * 4));
  player->Stop();
  r->Close();
  EXPECT_EQ(player->Release(), 0u);
  r->Release();
}

namespace {

// Completes every overlapped read with a device error.
class OverlappedFailsIo : public olkwave::FileIo {
 public:
  BOOL OverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
    FileIo::OverlappedResult(file, overlapped, transferred, wait);
    if (!armed) return TRUE;
    SetLastError(ERROR_CRC);
    return FALSE;
  }
  bool armed = false;
};

}  // namespace

TEST_F(OkfTest, AFailedReadIsStickyUntilTheNextStart) {
  const std::wstring path = ScratchDir() + L"\\fail.okf";
  const std::vector<float> a = FloatSource(2 * 20000, 34);
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr);
  ASSERT_TRUE(w->Open(path.c_str(), 0));
  Feed(w, a, 2, 4800);
  w->Close();
  w->Release();
  OverlappedFailsIo io;
  ScopedIo scoped(&io);
  ReaderEvents ev;
  IOlkWaveFileReader* r = OpenReader(path, 0, &ev);
  ASSERT_TRUE(r);
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  io.armed = true;
  std::vector<int16_t> buf(200, 7);
  DWORD done = 9, status = 0;
  EXPECT_FALSE(r->Read(buf.data(), 100, &done, &status));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CRC));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(r->GetError(), DWORD(ERROR_CRC));
  io.armed = false;
  EXPECT_FALSE(r->Read(buf.data(), 100, &done, &status));  // sticky
  int errors = 0;
  for (const Event& e : ev.events) errors += e.code == OLKWAVE_REV_ERROR && e.value1 == ERROR_CRC;
  EXPECT_EQ(errors, 1);
  ASSERT_TRUE(r->StartSegment(0, &c16));
  EXPECT_TRUE(r->Read(buf.data(), 100, &done, &status));
  EXPECT_EQ(done, 100u);
  r->Release();
}

namespace {

// One read fails (the n-th, counted from the seam's start), as on a bad spot of the disk.
class OneReadFailsIo : public olkwave::FileIo {
 public:
  explicit OneReadFailsIo(int n) : left_(n) {}
  BOOL Read(HANDLE file, void* data, DWORD bytes, DWORD* read, OVERLAPPED* overlapped) override {
    if (--left_ == 0) {
      SetLastError(ERROR_CRC);
      return FALSE;
    }
    return FileIo::Read(file, data, bytes, read, overlapped);
  }

 private:
  int left_;
};

}  // namespace

// A read that takes a chain in file order, part by part, fails at its fourth part: the frames of
// the parts before are delivered, only their parts are reported, and the information and status
// are those of the last frame delivered, as a read of just those frames gives them.
TEST_F(OkfTest, AReadInFileOrderThatFailsEndsAtItsLastFrameDelivered) {
  const std::wstring path = ScratchDir() + L"\\gather.okf";
  const size_t frames = 48000 * 21;  // four parts of two blocks, the last one shorter
  const std::vector<float> audio = FloatSource(2 * frames, 36);
  WriterEvents wev;
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, &wev, 0, 0, 0x41);  // time and level
  ASSERT_TRUE(w->SetSplitSize(1));
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_SPLIT));
  for (size_t at = 0, call = 0; at < frames; at += 4800, ++call) {
    const float level = -float(call % 50);
    w->SetInfo(InfoLevel, &level, 4);
    ASSERT_TRUE(w->Write(&audio[2 * at], 4800, 0));
  }
  w->Close();
  w->Release();
  std::vector<std::wstring> parts;
  for (const Event& e : wev.Take())
    if (e.code == OLKWAVE_WEV_FILE_OPENED) parts.push_back(e.path);
  ASSERT_EQ(parts.size(), 4u);
  uint64_t firstTwo = 0;
  for (int k = 0; k < 2; ++k) {
    IOlkWaveFileReader* r = OpenReader(parts[size_t(k)]);
    ASSERT_TRUE(r);
    firstTwo += Frames(r, 0);
    r->Release();
  }
  const TOlkWaveSampleFormat c16 = {0, 16};
  struct Taken { DWORD done = 0, status = 0; uint64_t time = 0; float level = 0; LONG hasTime = 0, hasLevel = 0; };
  auto take = [&](IOlkWaveFileReader* r, DWORD want, std::vector<int16_t>* out) {
    Taken t;
    out->assign(size_t(want) * 2, 0);
    r->Read(out->data(), want, &t.done, &t.status);
    t.hasTime = r->GetInfo(InfoTime, &t.time, 8);
    t.hasLevel = r->GetInfo(InfoLevel, &t.level, 4);
    return t;
  };

  ReaderEvents rev;
  IOlkWaveFileReader* r = OpenReader(path, 1, &rev);
  ASSERT_TRUE(r) << GetLastError();
  ASSERT_EQ(Frames(r, 0), frames);
  ASSERT_TRUE(r->StartSegment(0, &c16));
  r->SetLoop(FALSE);
  std::vector<int16_t> got;
  Taken failed;
  {
    OneReadFailsIo io(4);  // parts 0 and 1 read, 2 in flight, 3 refused
    ScopedIo scoped(&io);
    failed = take(r, DWORD(frames), &got);
  }
  EXPECT_EQ(r->GetError(), DWORD(ERROR_CRC));
  std::vector<std::wstring> reported;
  for (const Event& e : rev.events)
    if (e.code == OLKWAVE_REV_PART) reported.push_back(e.path);
  EXPECT_EQ(reported, std::vector<std::wstring>(parts.begin(), parts.begin() + 2));
  r->Release();
  ASSERT_EQ(failed.done, firstTwo);
  const std::vector<uint8_t> want = FileBytes(audio, 2, olkwave::MakeFormat(false, 2, 16, 48000));
  EXPECT_EQ(memcmp(got.data(), want.data(), size_t(firstTwo) * 4), 0);

  r = OpenReader(path, 1);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->StartSegment(0, &c16));
  const Taken plain = take(r, DWORD(firstTwo), &got);
  r->Release();
  ASSERT_EQ(plain.done, firstTwo);
  ASSERT_EQ(plain.hasTime, 1);
  ASSERT_EQ(plain.hasLevel, 1);
  EXPECT_EQ(failed.hasTime, 1);
  EXPECT_EQ(failed.time, plain.time);
  EXPECT_EQ(failed.hasLevel, 1);
  EXPECT_EQ(failed.level, plain.level);
  EXPECT_EQ(failed.status, plain.status);
}

TEST_F(OkfTest, OverwriteDeletesTheLaterPartsOfItsChain) {
  const std::wstring dir = ScratchDir();
  IOlkWaveFileWriter* w = FloatWriter(1, 48000, 16, false, nullptr);
  ASSERT_TRUE(w->SetSplitSize(1));
  ASSERT_TRUE(w->Open((dir + L"\\o.okf").c_str(), OLKWAVE_OPEN_SPLIT));
  Feed(w, FloatSource(48000 * 30, 35), 1, 4800);  // parts 0 to 2
  w->Close();
  ASSERT_TRUE(Exists(dir + L"\\o-^002.okf"));
  ASSERT_TRUE(MoveFileW((dir + L"\\o-^002.okf").c_str(), (dir + L"\\o-^009.okf").c_str()));  // a gap of 7
  WriteWholeFile(dir + L"\\o-^030.okf", "not ours", 8);
  ASSERT_TRUE(w->Open((dir + L"\\o.okf").c_str(), OLKWAVE_OPEN_OVERWRITE));
  Feed(w, FloatSource(4800, 36), 1, 4800);
  w->Close();
  w->Release();
  EXPECT_FALSE(Exists(dir + L"\\o-^001.okf"));
  EXPECT_FALSE(Exists(dir + L"\\o-^009.okf"));
  EXPECT_TRUE(Exists(dir + L"\\o-^030.okf"));
}

TEST_F(OkfTest, ARecordingStillBeingWrittenCannotBeRead) {
  const std::wstring path = ScratchDir() + L"\\busy.okf";
  IOlkWaveFileWriter* w = FloatWriter(2, 48000, 16, false, nullptr);
  ASSERT_TRUE(w->Open(path.c_str(), 0));
  Feed(w, FloatSource(2 * 48000, 39), 2, 4800);
  IOlkWaveFileReader* r = OpenReader(path);
  EXPECT_FALSE(r);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  if (r) r->Release();
  w->Close();
  w->Release();
  r = OpenReader(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(Frames(r, 0), 48000u);
  r->Release();
}

// ---- Hostile recordings ----------------------------------------------------------------------
namespace {

std::vector<int16_t> HostileFrames(uint32_t first, uint32_t count) {
  std::vector<int16_t> v;
  for (uint32_t i = first; i < first + count; ++i) {
    v.push_back(int16_t(i));
    v.push_back(int16_t(-int32_t(i)));
  }
  return v;
}

uint64_t PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX m = {};
  m.cb = sizeof m;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m), m.cb);
  return m.PrivateUsage;
}

}  // namespace

// A trailer of B segments, each wrapping the ring over all B blocks, would make B^2 block
// references. Segments of a recording never share a block: such an index is not taken, and the
// blocks' own prefixes index the file, quickly and in little memory.
TEST_F(OkfTest, OverlappingSegmentsInATrailerAreNotTaken) {
  const uint32_t blocks = 4096;  // a 128 MB sparse file with a 264 KB trailer
  std::vector<okf::SegmentEntry> segments;
  for (uint32_t i = 0; i < blocks; ++i) segments.push_back(HostileSegment(i, (i + blocks - 1) % blocks, blocks));
  const std::wstring path = ScratchDir() + L"\\overlap.okf";
  ASSERT_TRUE(WriteSparseOkf(path, blocks, segments));

  const uint64_t before = PrivateBytes();
  const DWORD start = GetTickCount();
  IOlkWaveFileReader* r = OpenReader(path);
  const DWORD took = GetTickCount() - start;
  ASSERT_TRUE(r) << GetLastError();
  EXPECT_LT(took, 10000u);  // 48 s before; the memory bound below is the sharp one
  EXPECT_LT(PrivateBytes() - before, uint64_t(64) << 20);
  DWORD count = 0;
  ASSERT_TRUE(r->GetSegmentCount(&count));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Frames(r, 0), blocks);
  const std::vector<uint8_t> back = ReadSegment(r, 0);
  const std::vector<int16_t> want = HostileFrames(0, blocks);
  EXPECT_TRUE(back.size() == want.size() * 2 && memcmp(back.data(), want.data(), back.size()) == 0);
  r->Release();
}

// One frame in each 32 KB block: a read's cost follows the blocks it touches, not one file read
// per block.
TEST_F(OkfTest, OneFrameBlocksReadInTimeWithTheirValues) {
  const uint32_t blocks = 6000;
  const std::wstring path = ScratchDir() + L"\\oneframe.okf";
  ASSERT_TRUE(WriteSparseOkf(path, blocks, {HostileSegment(0, blocks - 1, blocks)}));
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r) << GetLastError();
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  r->SetLoop(FALSE);
  struct Case { uint64_t from; DWORD frames; };
  const Case cases[] = {{0, blocks}, {7, 3000}, {blocks - 2000, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    r->SetPosition(c.from);
    std::vector<int16_t> got(size_t(c.frames) * 2);
    DWORD done = 0, status = 0;
    FaultyIo io;  // counts the file reads
    const DWORD start = GetTickCount();
    {
      ScopedIo scoped(&io);
      r->Read(got.data(), c.frames, &done, &status);
    }
    EXPECT_LT(GetTickCount() - start, 10000u);
    const DWORD expected = DWORD(std::min<uint64_t>(c.frames, blocks - c.from));
    EXPECT_LE(INT32_MAX - io.readsLeft, int(expected / 32 + 3));  // 2 MB reads: 64 blocks each
    ASSERT_EQ(done, expected);
    got.resize(size_t(done) * 2);
    EXPECT_TRUE(got == HostileFrames(uint32_t(c.from), done));
  }
  r->Release();
}

// Shapes that pass every index check and cost a file read per block unless reads follow the
// file rather than the index: a trailer of one-block segments that join into one segment of one
// item per block (each timed, so Open takes a start time from the first), listed in block order,
// in descending order, with the file's two halves interleaved or shuffled; and one segment whose
// block table gives no frames to every other block. A read of the whole segment in one call
// costs about the blocks it uses and delivers the frames in the order the index lists them.
TEST_F(OkfTest, OneBlockItemsAndSparseTablesReadInTimeWithTheirValues) {
  const uint32_t blocks = 4096;
  struct Shape {
    const char* what;
    std::vector<okf::SegmentEntry> segments;
    SparseOptions options;
    std::vector<uint32_t> order;  // the block of each frame of the segment
  };
  const BlockOrders lists = MakeBlockOrders(blocks);
  std::vector<Shape> shapes;
  const std::pair<const char*, const std::vector<uint32_t>*> orders[] = {
      {"one-block segments in block order", &lists.ascending},
      {"one-block segments in descending order", &lists.descending},
      {"one-block segments of the two halves interleaved", &lists.interleaved},
      {"one-block segments shuffled", &lists.shuffled}};
  for (const auto& o : orders) {
    Shape shape;
    shape.what = o.first;
    for (uint32_t b : *o.second) {
      shape.segments.push_back(HostileSegment(b, b, 1));
      shape.segments.back().infoMask = 1;
    }
    shape.options.timed = true;
    shape.order = *o.second;
    shapes.push_back(shape);
  }
  Shape sparse;
  sparse.what = "every other block empty";
  sparse.segments = {HostileSegment(0, blocks - 1, blocks / 2)};
  for (uint32_t i = 0; i < blocks; ++i) {
    sparse.options.table.push_back(i % 2 ? okf::BlockEntry{0, 0} : okf::BlockEntry{1, 4});
    if (i % 2 == 0) sparse.order.push_back(i);
  }
  shapes.push_back(sparse);
  const TOlkWaveSampleFormat c16 = {0, 16};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::wstring path = ScratchDir() + L"\\shape.okf";
    ASSERT_TRUE(WriteSparseOkf(path, blocks, shape.segments, shape.options));
    FaultyIo opening;  // counts the file reads
    IOlkWaveFileReader* r = nullptr;
    {
      ScopedIo scoped(&opening);
      r = OpenReader(path);
    }
    ASSERT_TRUE(r) << GetLastError();
    EXPECT_LE(INT32_MAX - opening.readsLeft, int(blocks / 32 + 8));  // 1 MB of blocks a read
    DWORD count = 0;
    ASSERT_TRUE(r->GetSegmentCount(&count));
    ASSERT_EQ(count, 1u);
    const uint32_t frames = uint32_t(shape.order.size());
    TOlkWaveSegmentInfo info = {};
    ASSERT_TRUE(r->GetSegmentInfo(0, &info));
    EXPECT_EQ(info.frames, frames);
    EXPECT_EQ(info.startTime, shape.options.timed ? kHostileTime + uint64_t(shape.order[0]) * 1250 : 0);
    ASSERT_TRUE(r->StartSegment(0, &c16));
    r->SetLoop(FALSE);
    for (uint64_t from : {uint64_t(0), uint64_t(frames / 3)}) {
      SCOPED_TRACE(from);
      r->SetPosition(from);
      std::vector<int16_t> got(size_t(frames) * 2);
      DWORD done = 0, status = 0;
      FaultyIo io;
      {
        ScopedIo scoped(&io);
        r->Read(got.data(), frames, &done, &status);
      }
      ASSERT_EQ(done, frames - from);
      // 2 MB reads: 64 blocks each, whatever the segment uses of them and in whatever order.
      EXPECT_LE(INT32_MAX - io.readsLeft, int((frames - from) * (blocks / frames) / 32 + 3));
      std::vector<int16_t> want;
      for (uint32_t k = uint32_t(from); k < frames; ++k) {
        const std::vector<int16_t> one = HostileFrames(shape.order[k], 1);
        want.insert(want.end(), one.begin(), one.end());
      }
      got.resize(size_t(done) * 2);
      EXPECT_TRUE(got == want);
      // The information follows the read to its last frame, in the index's order.
      uint64_t time = 0;
      EXPECT_EQ(r->GetInfo(InfoTime, &time, 8), shape.options.timed ? 1 : 0);
      if (shape.options.timed) {
        EXPECT_EQ(time, kHostileTime + uint64_t(shape.order[frames - 1]) * 1250);
        EXPECT_EQ(status, 1u);
      }
    }
    {
      // In calls of 40 frames, as a player reads: no read per block either, but where the blocks
      // of a call lie scattered over the file.
      SCOPED_TRACE("small calls");
      r->SetPosition(0);
      std::vector<int16_t> got, call(80);
      FaultyIo io;
      uint32_t calls = 0;
      {
        ScopedIo scoped(&io);
        for (DWORD done = 0, status = 0; got.size() < size_t(frames) * 2; ++calls) {
          r->Read(call.data(), 40, &done, &status);
          if (done == 0) break;
          got.insert(got.end(), call.begin(), call.begin() + done * 2);
        }
      }
      if (shape.order != lists.shuffled) {
        EXPECT_LE(INT32_MAX - io.readsLeft, int(blocks / 32 + 2 * calls + 3));
      }
      std::vector<int16_t> want;
      for (uint32_t k = 0; k < frames; ++k) {
        const std::vector<int16_t> one = HostileFrames(shape.order[k], 1);
        want.insert(want.end(), one.begin(), one.end());
      }
      EXPECT_TRUE(got == want);
    }
    {
      // Looping, one call runs past the end of the segment into its start, twice over.
      SCOPED_TRACE("loop");
      r->SetLoop(TRUE);
      const uint32_t from = frames - 100, count = 2 * frames + 300;
      r->SetPosition(from);
      std::vector<int16_t> got(size_t(count) * 2);
      DWORD done = 0, status = 0;
      EXPECT_TRUE(r->Read(got.data(), count, &done, &status));
      ASSERT_EQ(done, count);
      std::vector<int16_t> want;
      for (uint32_t k = 0; k < count; ++k) {
        const std::vector<int16_t> one = HostileFrames(shape.order[(from + k) % frames], 1);
        want.insert(want.end(), one.begin(), one.end());
      }
      EXPECT_TRUE(got == want);
      UINT64 position = 0;
      EXPECT_TRUE(r->GetPosition(&position));
      EXPECT_EQ(position, (from + count) % frames);
    }
    r->Release();
  }
}

// Files of large blocks are indexed at Open many blocks to a read (8 MB of them), not a read
// per block: the start times of one-block timed records, and the blocks' prefixes of a file
// without its trailer.
TEST_F(OkfTest, LargeBlocksAreIndexedManyBlocksToARead) {
  struct Case { const char* what; uint32_t exponent, blocks; bool indexed; };
  const Case cases[] = {{"512 KB blocks, timed records", 4, 256, true},
                        {"1 MB blocks, timed records", 5, 128, true},
                        {"2 MB blocks, timed records", 6, 64, true},
                        {"512 KB blocks, no trailer", 4, 256, false},
                        {"2 MB blocks, no trailer", 6, 64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SparseOptions options;
    options.exponent = c.exponent;
    options.indexed = c.indexed;
    options.timed = c.indexed;
    std::vector<okf::SegmentEntry> segments;
    for (uint32_t b = 0; b < c.blocks && c.indexed; ++b) {
      segments.push_back(HostileSegment(b, b, 1));
      segments.back().infoMask = 1;
    }
    const std::wstring path = ScratchDir() + L"\\large.okf";
    ASSERT_TRUE(WriteSparseOkf(path, c.blocks, segments, options));
    FaultyIo opening;  // counts the file reads
    IOlkWaveFileReader* r = nullptr;
    {
      ScopedIo scoped(&opening);
      r = OpenReader(path);
    }
    ASSERT_TRUE(r) << GetLastError();
    const uint64_t bytes = uint64_t(c.blocks) * okf::BlockBytes(uint8_t(c.exponent));
    EXPECT_LE(INT32_MAX - opening.readsLeft, int(bytes >> 23) + 8);
    DWORD count = 0;
    ASSERT_TRUE(r->GetSegmentCount(&count));
    ASSERT_EQ(count, 1u);
    TOlkWaveSegmentInfo info = {};
    ASSERT_TRUE(r->GetSegmentInfo(0, &info));
    EXPECT_EQ(info.startTime, c.indexed ? kHostileTime : 0);
    const std::vector<uint8_t> back = ReadSegment(r, 0);
    const std::vector<int16_t> want = HostileFrames(0, c.blocks);
    EXPECT_TRUE(back.size() == want.size() * 2 && memcmp(back.data(), want.data(), back.size()) == 0);
    r->Release();
  }
}

// Appending to a file whose trailer is missing indexes its blocks by their prefixes: through a
// window, not a read per block, for small blocks and for large ones (the writer's own 512 KB).
// The blocks stay in the recording, before the appended segment.
TEST_F(OkfTest, AppendRebuildsAnIndexThroughAWindow) {
  struct Case { uint32_t exponent, blocks; int reads; };
  const Case cases[] = {{0, 2048, 2048 / 32 + 8},  // 1 MB of blocks a read
                        {4, 256, 256 / 16 + 8},    // 8 MB of blocks a read
                        {6, 64, 64 / 4 + 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exponent);
    const std::wstring path = ScratchDir() + L"\\noTrailer.okf";
    SparseOptions options;
    options.indexed = false;
    options.exponent = c.exponent;
    ASSERT_TRUE(WriteSparseOkf(path, c.blocks, {}, options));
    WriterEvents ev;
    const TOlkWaveSampleFormat c16 = {0, 16};
    IOlkWaveFileWriter* w = MakeWriter(2, 8000, &ev, c16);
    FaultyIo io;  // counts the file reads
    {
      ScopedIo scoped(&io);
      ASSERT_TRUE(w->Open(path.c_str(), 0)) << GetLastError();
    }
    EXPECT_LE(INT32_MAX - io.readsLeft, c.reads);
    const std::vector<int16_t> more = Ramp16(2 * 1000, 4);
    EXPECT_TRUE(w->Write(more.data(), 1000, 0));
    w->Close();
    w->Release();
    IOlkWaveFileReader* r = OpenReader(path);
    ASSERT_TRUE(r) << GetLastError();
    DWORD count = 0;
    ASSERT_TRUE(r->GetSegmentCount(&count));
    ASSERT_EQ(count, 2u);
    const std::vector<uint8_t> old = ReadSegment(r, 0), added = ReadSegment(r, 1);
    const std::vector<int16_t> want = HostileFrames(0, c.blocks);
    EXPECT_TRUE(old.size() == want.size() * 2 && memcmp(old.data(), want.data(), old.size()) == 0);
    EXPECT_TRUE(added.size() == more.size() * 2 && memcmp(added.data(), more.data(), added.size()) == 0);
    r->Release();
  }
}
