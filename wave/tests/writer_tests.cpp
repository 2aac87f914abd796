// Writer: recording from another thread, pause, limits, splits, appends, overwrites, names,
// pre-record flush, failures of the disk; and the files the tool check reads.
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/okf_format.h"
#include "core/ozb_format.h"
#include "core/sample_format.h"
#include "core/wav_header.h"
#include "format_support.h"
#include "test_support.h"

using namespace olkwave_test;

namespace {

class WriterTest : public WaveTest {};

const BYTE* AsBytes(const std::vector<int16_t>& v) { return reinterpret_cast<const BYTE*>(v.data()); }

std::vector<uint8_t> Slice(const std::vector<int16_t>& v, size_t fromValue, size_t values) {
  return std::vector<uint8_t>(AsBytes(v) + fromValue * 2, AsBytes(v) + (fromValue + values) * 2);
}

// A small finished WAV file written directly (parts of a recording are named by the writer
// only through splitting).
void WriteSmallWav(const std::wstring& path, uint32_t rate, const std::vector<int16_t>& mono) {
  uint8_t h[olkwave::kWavHeaderMax];
  const size_t n = olkwave::BuildWavHeader(olkwave::MakeFormat(false, 1, 16, rate), h);
  olkwave::CompleteWavHeader(h, n, n + mono.size() * 2);
  std::vector<uint8_t> f(h, h + n);
  f.insert(f.end(), AsBytes(mono), AsBytes(mono) + mono.size() * 2);
  WriteWholeFile(path, f.data(), f.size());
}

// A finished OKF part: its header and its index read back, with its ordinal and one segment of
// `frames`.
void ExpectWholeOkfPart(const std::wstring& part, uint32_t ordinal, uint64_t frames) {
  olkwave::okf::Header h;
  std::vector<olkwave::okf::SegmentEntry> segments;
  ASSERT_TRUE(IndexOnDisk(part, &h, &segments));
  EXPECT_EQ(h.ordinal, ordinal);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].frames, frames);
}

}  // namespace

TEST_F(WriterTest, RefusesBadArgumentsBeforeTouchingFiles) {
  IOlkWaveFileWriter* w = Create<IOlkWaveFileWriter>(OLKWAVE_CLSID_WRITER);
  const std::wstring dir = ScratchDir();
  const std::wstring path = dir + L"\\x.wav";
  struct { DWORD flags; DWORD error; } opens[] = {
      {0x14, ERROR_INVALID_PARAMETER}, {0x18, ERROR_INVALID_PARAMETER}, {0x60, ERROR_INVALID_PARAMETER},
      {0x41, ERROR_INVALID_PARAMETER}, {0x42, ERROR_INVALID_PARAMETER}, {0x3, ERROR_INVALID_PARAMETER},
  };
  for (const auto& o : opens) {
    SetLastError(0);
    EXPECT_FALSE(w->Open(path.c_str(), o.flags)) << std::hex << o.flags;
    EXPECT_EQ(GetLastError(), o.error) << std::hex << o.flags;
    EXPECT_FALSE(Exists(path));
  }
  BYTE curve[128] = {};
  EXPECT_FALSE(w->SetInfo(7, curve, 1));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));
  EXPECT_FALSE(w->SetInfo(2, curve, 127));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(w->SetInfo(1, nullptr, 8));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(w->GetSplitSize(), 2048u);
  EXPECT_FALSE(w->SetSplitSize(0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  const TOlkWaveFormat good = 0x0BB80408;
  const TOlkWaveSampleFormat client = {0, 16};
  EXPECT_FALSE(w->SetFormat(3, 0, 0, &good, &client));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  const TOlkWaveFormat mono = olkwave::MakeFormat(false, 1, 16, 8000);
  EXPECT_FALSE(w->SetFormat(2, 0, 0, &mono, &client));  // kind 2 needs two channels
  const TOlkWaveSampleFormat float16 = {1, 16};
  EXPECT_FALSE(w->SetFormat(0, 0, 0, &good, &float16));
  // Paths that do not fit the 260-character name buffer are refused cleanly.
  std::wstring longPath = dir + L"\\" + std::wstring(300, L'a') + L".wav";
  EXPECT_FALSE(w->Open(longPath.c_str(), 0x2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Write before Open: FALSE with ERROR_SUCCESS.
  int16_t s[4] = {};
  SetLastError(123);
  EXPECT_FALSE(w->Write(s, 2, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(w->Release(), 0u);
}

TEST_F(WriterTest, RecordsFromAnotherThreadWithPauseAndEvents) {
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
  const std::wstring path = ScratchDir() + L"\\rec.wav";
  ASSERT_TRUE(w->Open(path.c_str(), 0x2)) << GetLastError();
  const TOlkWaveFormat f = 0x0BB80408;
  const TOlkWaveSampleFormat c = {0, 16};
  EXPECT_FALSE(w->SetFormat(0, 0, 0, &f, &c));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  EXPECT_FALSE(w->SetSplitSize(100));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));

  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 3, 1);  // 3 s stereo
  const size_t block = 2 * 4800;                                  // 0.1 s
  std::vector<uint8_t> expected;
  std::thread feeder([&] {
    for (size_t at = 0; at < audio.size(); at += block) {
      const size_t index = at / block;
      if (index == 10) w->Pause();   // blocks 10..14 are not recorded
      if (index == 15) w->Resume();
      EXPECT_TRUE(w->Write(&audio[at], DWORD(block / 2), 0));
      if (index < 10 || index >= 15) {
        const auto s = Slice(audio, at, block);
        expected.insert(expected.end(), s.begin(), s.end());
      }
    }
  });
  feeder.join();
  w->Pause();
  w->Pause();  // a second Pause raises nothing
  w->Resume();
  w->Resume();
  w->Close();
  EXPECT_FALSE(w->IsOpen());
  EXPECT_EQ(w->GetBytesWritten(), 0u);

  const std::vector<DWORD> codes = ev.Codes();
  const std::vector<DWORD> want = {8, 2, 4, 5, 4, 5, 3};
  EXPECT_EQ(codes, want);
  const auto all = ev.Take();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].path, path);
  EXPECT_EQ(all[1].code, DWORD(OLKWAVE_WEV_PROGRESS));  // the start: both counters 0, value3 0
  EXPECT_EQ(all[1].value3, 0u);
  int progress = 0;
  for (const Event& e : all) progress += e.code == OLKWAVE_WEV_PROGRESS && e.value3 == 1;
  EXPECT_EQ(progress, 25);  // one per recorded block

  WavContent wav = ParseWritten(path);
  EXPECT_EQ(wav.tag, 1u);
  EXPECT_EQ(wav.dataSize, expected.size());
  EXPECT_EQ(wav.riffSize, expected.size() + 36);
  EXPECT_TRUE(wav.data == expected);
  w->Release();
}

TEST_F(WriterTest, SizeLimitKeepsEveryFrameUpToTheLimit) {
  // Blocks are queued much faster than the thread writes them; the block that crosses the
  // limit is cut at it and nothing before the limit is lost.
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
  w->SetSizeLimit(1);
  const std::wstring path = ScratchDir() + L"\\limit.wav";
  ASSERT_TRUE(w->Open(path.c_str(), 0x2));
  const std::vector<int16_t> audio = Ramp16(2 * 10007 * 40, 2);
  int accepted = 0;
  for (size_t at = 0; at < audio.size(); at += 2 * 10007) accepted += w->Write(&audio[at], 10007, 0);
  ASSERT_TRUE(ev.WaitFor(OLKWAVE_WEV_SIZE_LIMIT, 10000));
  EXPECT_GE(accepted, 27);  // 1 MB is 26.2 blocks
  int16_t s[2] = {};
  SetLastError(1);
  EXPECT_FALSE(w->Write(s, 1, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(w->IsOpen());
  w->Close();
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_SIZE_LIMIT), 1);
  const WavContent wav = ParseWritten(path);
  ASSERT_EQ(wav.data.size(), 1u << 20);
  EXPECT_TRUE(wav.data == Slice(audio, 0, (1u << 20) / 2));
  w->Release();
}

TEST_F(WriterTest, TimeLimitEndsOnceAtTheExactFrame) {
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(1, 8000, &ev);
  w->SetTimeLimit(2);
  const std::wstring path = ScratchDir() + L"\\time.wav";
  ASSERT_TRUE(w->Open(path.c_str(), 0x2));
  const std::vector<int16_t> audio = Ramp16(8000 * 3, 3);
  for (size_t at = 0; at < audio.size(); at += 700) w->Write(&audio[at], DWORD(std::min<size_t>(700, audio.size() - at)), 0);
  ASSERT_TRUE(ev.WaitFor(OLKWAVE_WEV_TIME_LIMIT, 10000));
  int16_t s = 0;
  EXPECT_FALSE(w->Write(&s, 1, 0));
  w->Close();
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_TIME_LIMIT), 1);
  const WavContent wav = ParseWritten(path);
  EXPECT_TRUE(wav.data == Slice(audio, 0, 16000));
  w->Release();
}

TEST_F(WriterTest, SplitsIntoPartsThatTheReaderJoins) {
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
  ASSERT_TRUE(w->SetSplitSize(1));
  const std::wstring dir = ScratchDir();
  ASSERT_TRUE(w->Open((dir + L"\\split.wav").c_str(), 0x22));
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 13, 4);  // 2.5 MB: three parts
  for (size_t at = 0; at < audio.size(); at += 9600) w->Write(&audio[at], 4800, 0);
  w->Close();
  const auto events = ev.Take();
  std::vector<std::wstring> parts;
  for (const Event& e : events)
    if (e.code == OLKWAVE_WEV_FILE_OPENED) {
      parts.push_back(e.path);
      EXPECT_EQ(e.value3, parts.size() == 1 ? 0u : 1u);
    }
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[1], dir + L"\\split-^001.wav");
  EXPECT_EQ(parts[2], dir + L"\\split-^002.wav");
  std::vector<uint8_t> joined;
  for (const std::wstring& p : parts) {
    const WavContent c = ParseWritten(p);
    EXPECT_EQ(c.dataSize, c.data.size());
    EXPECT_LE(c.data.size() + 44, (1u << 20) + 9600 * 2);
    joined.insert(joined.end(), c.data.begin(), c.data.end());
  }
  EXPECT_TRUE(joined == Slice(audio, 0, audio.size()));

  // Opening a middle part with option 1 yields one segment over all parts in order.
  ReaderEvents rev;
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  r->SetCallback(&rev);
  ASSERT_TRUE(r->Open(parts[1].c_str(), 1));
  TOlkWaveSegmentInfo info;
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  EXPECT_EQ(info.frames, audio.size() / 2);
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  r->SetLoop(FALSE);
  std::vector<int16_t> back(audio.size() + 2 * 33333);
  DWORD done = 0;
  size_t got = 0;
  while (got < audio.size()) {
    r->Read(&back[got], 33333, &done, nullptr);  // odd sizes cross chunk and part ends
    if (!done) break;
    got += done * 2;
  }
  EXPECT_EQ(got, audio.size());
  back.resize(audio.size());
  EXPECT_TRUE(back == audio);
  std::vector<std::wstring> reported;
  for (const Event& e : rev.events) if (e.code == OLKWAVE_REV_PART) reported.push_back(e.path);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported[0], parts[0]);
  EXPECT_EQ(reported, parts);
  r->Release();
  w->Release();
}

TEST_F(WriterTest, FailedPartCreationRaisesTheErrorEvent) {
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
  ASSERT_TRUE(w->SetSplitSize(1));
  const std::wstring dir = ScratchDir();
  ASSERT_TRUE(CreateDirectoryW((dir + L"\\blocked-^001.wav").c_str(), nullptr));  // the part cannot be created
  ASSERT_TRUE(w->Open((dir + L"\\blocked.wav").c_str(), 0x22));
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 8, 5);  // 1.5 MB
  for (size_t at = 0; at < audio.size(); at += 9600) w->Write(&audio[at], 4800, 0);
  ASSERT_TRUE(ev.WaitFor(OLKWAVE_WEV_ERROR, 10000));
  EXPECT_NE(w->GetError(), 0u);
  int16_t s[2] = {};
  EXPECT_FALSE(w->Write(s, 1, 0));
  EXPECT_EQ(GetLastError(), w->GetError());
  w->Close();
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 1);
  const WavContent first = ParseWritten(dir + L"\\blocked.wav");
  EXPECT_EQ(first.dataSize, first.data.size());
  EXPECT_GE(first.data.size(), 1u << 20);
  w->Release();
}

TEST_F(WriterTest, AppendsOnlyToAMatchingFileAndStaysAligned) {
  const std::wstring dir = ScratchDir();
  const std::wstring path = dir + L"\\app.wav";
  const std::vector<int16_t> a = Ramp16(2 * 100, 6), b = Ramp16(2 * 3000, 7);
  {
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, nullptr);
    ASSERT_TRUE(w->Open(path.c_str(), 0x2));
    w->Write(a.data(), 100, 0);  // a file shorter than one sector
    w->Close();
    ASSERT_TRUE(w->Open(path.c_str(), 0x2));
    EXPECT_EQ(w->GetBytesWritten(), 0u);
    w->Write(b.data(), 3000, 0);
    w->Close();
    ASSERT_TRUE(w->Open(path.c_str(), 0x2));
    w->Write(a.data(), 100, 0);  // and now one past the first sectors
    w->Close();
    w->Release();
  }
  std::vector<uint8_t> want = Slice(a, 0, a.size());
  const auto sb = Slice(b, 0, b.size());
  want.insert(want.end(), sb.begin(), sb.end());
  want.insert(want.end(), want.begin(), want.begin() + 400);
  const WavContent c = ParseWritten(path);
  EXPECT_EQ(c.dataSize, want.size());
  EXPECT_TRUE(c.data == want);

  // Another rate: refused, file untouched.
  const std::vector<uint8_t> before = ReadWholeFile(path);
  IOlkWaveFileWriter* other = MakeWriter(2, 44100, nullptr);
  EXPECT_FALSE(other->Open(path.c_str(), 0x2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_FORMAT));
  EXPECT_TRUE(ReadWholeFile(path) == before);
  other->Release();
}

TEST_F(WriterTest, AppendWithSplitContinuesInTheLastPart) {
  const std::wstring dir = ScratchDir();
  IOlkWaveFileWriter* w = MakeWriter(1, 8000, nullptr);
  const std::vector<int16_t> s = Ramp16(800, 8);
  for (const wchar_t* name : {L"\\r.wav", L"\\r-^001.wav", L"\\r-^002.wav"}) WriteSmallWav(dir + name, 8000, s);
  WriterEvents ev;
  w->SetCallback(&ev);
  ASSERT_TRUE(w->Open((dir + L"\\r.wav").c_str(), 0x22));
  w->Write(s.data(), 800, 0);
  w->Close();
  ASSERT_FALSE(ev.Take().empty());
  EXPECT_EQ(ev.Take()[0].path, dir + L"\\r-^002.wav");
  EXPECT_EQ(ParseWritten(dir + L"\\r-^002.wav").data.size(), 3200u);
  EXPECT_EQ(ParseWritten(dir + L"\\r.wav").data.size(), 1600u);
  w->Release();
}

TEST_F(WriterTest, OverwriteDeletesOnlyThePartsOfThatRecording) {
  const std::wstring dir = ScratchDir();
  IOlkWaveFileWriter* w = MakeWriter(1, 8000, nullptr);
  const std::vector<int16_t> s = Ramp16(800, 9);
  for (const wchar_t* name : {L"\\o.wav", L"\\o-^001.wav", L"\\o-^002.wav", L"\\o-$001-^001.wav", L"\\q-^001.wav",
                              L"\\p.wav", L"\\p-^001.wav", L"\\p-^003.wav"}) {
    WriteSmallWav(dir + name, 8000, s);
  }
  WriteWholeFile(dir + L"\\o-^003.wav", "notes, not audio", 16);  // a foreign file with a part's name
  ASSERT_TRUE(w->Open((dir + L"\\o.wav").c_str(), 0x6));
  w->Close();
  EXPECT_FALSE(Exists(dir + L"\\o-^001.wav"));
  EXPECT_FALSE(Exists(dir + L"\\o-^002.wav"));
  EXPECT_TRUE(Exists(dir + L"\\o-^003.wav"));
  EXPECT_TRUE(Exists(dir + L"\\o-$001-^001.wav"));
  EXPECT_TRUE(Exists(dir + L"\\q-^001.wav"));
  // The walk stops at the first missing part.
  ASSERT_TRUE(w->Open((dir + L"\\p.wav").c_str(), 0x6));
  w->Close();
  EXPECT_FALSE(Exists(dir + L"\\p-^001.wav"));
  EXPECT_TRUE(Exists(dir + L"\\p-^003.wav"));
  w->Release();
}

TEST_F(WriterTest, AskIncrementAndNameParts) {
  const std::wstring dir = ScratchDir();
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(1, 8000, &ev);
  const std::vector<int16_t> s = Ramp16(800, 10);
  ASSERT_TRUE(w->Open((dir + L"\\buoy.wav").c_str(), 0x2));
  w->Write(s.data(), 800, 0);
  w->Close();
  ASSERT_TRUE(w->Open((dir + L"\\buoy-$001.wav").c_str(), 0x2));
  w->Close();

  // Ask: refused, then accepted (which truncates).
  SetLastError(0);
  EXPECT_FALSE(w->Open((dir + L"\\buoy.wav").c_str(), 0xA));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CANCELLED));
  EXPECT_EQ(ParseWritten(dir + L"\\buoy.wav").data.size(), 1600u);
  ev.overwriteAnswer = TRUE;
  ASSERT_TRUE(w->Open((dir + L"\\buoy.wav").c_str(), 0xA));
  w->Close();
  EXPECT_EQ(ParseWritten(dir + L"\\buoy.wav").data.size(), 0u);

  // Increment: buoy.wav and buoy-$001.wav exist, so buoy-$002.wav.
  std::vector<Event> before = ev.Take();
  ASSERT_TRUE(w->Open((dir + L"\\buoy.wav").c_str(), 0x12));
  w->Close();
  std::vector<Event> after = ev.Take();
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after[before.size()].path, dir + L"\\buoy-$002.wav");

  // Frequency and date-time inserted; non-ASCII characters of the name survive.
  const uint64_t hz = 146500000;
  ASSERT_TRUE(w->SetInfo(InfoFrequency, &hz, 8));
  const std::wstring name = dir + L"\\\u00e9cho-\u6c34.wav";
  before = ev.Take();
  ASSERT_TRUE(w->Open(name.c_str(), 0x82));
  w->Write(s.data(), 800, 0);
  w->Close();
  after = ev.Take();
  const std::wstring made = after[before.size()].path;
  const std::wstring prefix = dir + L"\\\u00e9cho-\u6c34-146.5MHz_";
  EXPECT_EQ(made.substr(0, prefix.size()), prefix);
  EXPECT_EQ(made.size(), prefix.size() + 17 + 4);
  EXPECT_TRUE(Exists(made));
  // The reader takes the frequency back from the name.
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  ASSERT_TRUE(r->Open(made.c_str(), 0));
  uint64_t back = 0;
  EXPECT_EQ(r->GetInfo(InfoFrequency, &back, 8), 1);
  EXPECT_EQ(back, hz);
  r->Release();

  // At the path-length limit: a name that fits is taken, one that the insertion makes too
  // long is refused without touching anything.
  const size_t room = 259 - 6 - (dir.size() + 1) - 4;  // leave space for a part suffix
  const std::wstring fits = dir + L"\\" + std::wstring(room, L'n') + L".wav";
  ASSERT_TRUE(w->Open(fits.c_str(), 0x2)) << GetLastError();
  w->Close();
  const std::wstring tooLong = dir + L"\\" + std::wstring(room - 5, L'm') + L".wav";
  EXPECT_FALSE(w->Open(tooLong.c_str(), 0x82));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  w->Release();
}

TEST_F(WriterTest, PreRecordRingIsFlushedFirst) {
  // 8000 Hz mono, 1 s ring: 1.5 s are written before Open; the file must begin with the last
  // second of them, then carry on with what follows.
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(1, 8000, &ev);
  ASSERT_TRUE(w->SetPreRecordLength(10));
  EXPECT_EQ(w->GetPreRecordCapacity(), 16000u);
  const std::vector<int16_t> audio = Ramp16(8000 * 4, 11);
  for (size_t at = 0; at < 12000; at += 400) EXPECT_FALSE(w->Write(&audio[at], 400, 0));
  EXPECT_EQ(w->GetPreRecordBytes(), 16000u);
  const std::wstring path = ScratchDir() + L"\\pre.wav";
  ASSERT_TRUE(w->Open(path.c_str(), 0x2));
  for (size_t at = 12000; at < audio.size(); at += 400) {
    EXPECT_TRUE(w->Write(&audio[at], 400, 0));
    if (w->IsFlushingPreRecord()) {
      EXPECT_FALSE(w->SetPreRecordLength(20));
    }
  }
  w->Close();
  std::vector<DWORD> flush;
  for (const Event& e : ev.Take())
    if (e.code == OLKWAVE_WEV_PRERECORD_FLUSH) flush.push_back(DWORD(e.value1));
  EXPECT_EQ(flush, (std::vector<DWORD>{1, 0}));
  EXPECT_TRUE(ParseWritten(path).data == Slice(audio, 4000, audio.size() - 4000));
  EXPECT_EQ(w->GetPreRecordBytes(), 16000u);  // the ring keeps the latest audio
  w->Release();
}

TEST_F(WriterTest, TenSecondRingDrainsOnTheFifthWriteAndCloseEndsAFlush) {
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(1, 8000, &ev);
  ASSERT_TRUE(w->SetPreRecordLength(100));
  const std::vector<int16_t> second = Ramp16(8000, 12);
  for (int i = 0; i < 10; ++i) w->Write(second.data(), 8000, 0);
  const std::wstring dir = ScratchDir();
  ASSERT_TRUE(w->Open((dir + L"\\ten.wav").c_str(), 0x2));
  // The flush ends inside the fifth Write. Its end is handed on with that Write, or, where the
  // writer thread's handler held the callbacks just then (a busy machine), by the close.
  int endedOn = 0, endSeenOn = 0;
  for (int i = 1; i <= 6 && !endedOn; ++i) {
    w->Write(second.data(), 8000, 0);
    if (!w->IsFlushingPreRecord()) endedOn = i;
    for (const Event& e : ev.Take())
      if (e.code == OLKWAVE_WEV_PRERECORD_FLUSH && e.value1 == 0 && !endSeenOn) endSeenOn = i;
  }
  EXPECT_EQ(endedOn, 5);
  EXPECT_TRUE(endSeenOn == 0 || endSeenOn == 5) << "the end was handed on with Write " << endSeenOn;
  w->Close();
  int ends = 0;
  for (const Event& e : ev.Take()) ends += e.code == OLKWAVE_WEV_PRERECORD_FLUSH && e.value1 == 0;
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(ParseWritten(dir + L"\\ten.wav").data.size(), 15u * 16000);

  // Close during a flush writes the rest of it; 15 (value1 0, value3 0) comes before 3.
  WriterEvents ev2;
  w->SetCallback(&ev2);
  ASSERT_TRUE(w->Open((dir + L"\\cut.wav").c_str(), 0x2));
  w->Write(second.data(), 8000, 0);
  EXPECT_TRUE(w->IsFlushingPreRecord());
  w->Close();
  const auto events = ev2.Take();
  std::vector<DWORD> tail;
  for (const Event& e : events) if (e.code == 15 || e.code == 3) tail.push_back(e.code * 10 + DWORD(e.value1) + e.value3 * 100);
  EXPECT_EQ(tail, (std::vector<DWORD>{251, 150, 30}));  // start (1, data path), end (0, control), stop
  EXPECT_EQ(ParseWritten(dir + L"\\cut.wav").data.size(), 11u * 16000);
  w->Release();
}

TEST_F(WriterTest, DiskFullIsReportedAndWhatWasWrittenStaysReadable) {
  FaultyIo io;
  ScopedIo scoped(&io);
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
  const std::wstring path = ScratchDir() + L"\\full.wav";
  ASSERT_TRUE(w->Open(path.c_str(), 0x2));
  io.growthLeft = 3 * 192512 + 1000;  // room for three buffers and a little
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 6, 13);
  BOOL last = TRUE;
  for (size_t at = 0; at < audio.size(); at += 9600) {
    last = w->Write(&audio[at], 4800, 0);
    if (!last) break;
    Sleep(1);
  }
  ASSERT_TRUE(ev.WaitFor(OLKWAVE_WEV_ERROR, 10000));
  int16_t s[2] = {};
  EXPECT_FALSE(w->Write(s, 1, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  EXPECT_EQ(w->GetError(), DWORD(ERROR_DISK_FULL));
  w->Close();
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 1);
  for (const Event& e : ev.Take())
    if (e.code == OLKWAVE_WEV_ERROR) {
      EXPECT_EQ(e.value1, UINT_PTR(ERROR_DISK_FULL));
      EXPECT_EQ(e.value3, 1u);
    }

  const WavContent c = ParseWritten(path);
  EXPECT_EQ(c.dataSize, c.data.size());
  EXPECT_EQ(c.data.size(), 3u * 192512 - 44);
  EXPECT_TRUE(c.data == Slice(audio, 0, c.data.size() / 2));
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  EXPECT_TRUE(r->Open(path.c_str(), 0));
  r->Release();

  // Too little free space refuses the start.
  io.freeSpace = 100000;
  EXPECT_FALSE(w->Open((ScratchDir() + L"\\nospace.wav").c_str(), 0x2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  EXPECT_FALSE(w->IsOpen());
  w->Release();
}

// Files for the independent tools (soxi, ffprobe, sndfile-info, sox): one per file format,
// fed with float samples on multiples of 2^-24 (exact in every tool's path), plus the source.
TEST_F(WriterTest, WritesFilesForTheToolCheck) {
  const std::wstring dir = ToolOutputDir();
  struct Case { const wchar_t* name; bool isFloat; uint32_t bits, channels, rate; };
  const Case cases[] = {
      {L"i16_2ch_48000", false, 16, 2, 48000},
      {L"i24_1ch_44100", false, 24, 1, 44100},
      {L"i32_2ch_8000", false, 32, 2, 8000},
      {L"f32_2ch_48000", true, 32, 2, 48000},
  };
  for (const Case& k : cases) {
    const uint32_t frames = k.rate + 1234;
    std::vector<float> src(size_t(frames) * k.channels);
    for (size_t i = 0; i < src.size(); ++i) {
      const double x = 0.9 * std::sin(double(i) * 0.01) + 0.05 * std::sin(double(i) * 1.3);
      src[i] = float(std::floor(x * 16777216.0) / 16777216.0);
    }
    src[0] = 1.0f - 1.0f / 16777216.0f;  // near full scale and exact ties of the rounding
    src[1] = -1.0f;
    IOlkWaveFileWriter* w = MakeWriter(k.channels, k.rate, nullptr, {1, 32}, k.bits, k.isFloat);
    const std::wstring path = dir + L"\\" + k.name + L".wav";
    DeleteFileW(path.c_str());
    ASSERT_TRUE(w->Open(path.c_str(), 0x6)) << GetLastError();
    for (uint32_t at = 0; at < frames; at += 1000)
      w->Write(&src[size_t(at) * k.channels], std::min<uint32_t>(1000, frames - at), 0);
    w->Close();
    w->Release();
    WriteWholeFile(dir + L"\\" + k.name + L".src.f32", src.data(), src.size() * 4);
  }
}

TEST_F(WriterTest, OpenAndCloseWhileAnotherThreadWrites) {
  // The audio thread never stops writing; recordings start and end under it (a stop may drain the
  // pre-record ring meanwhile), and a third thread reads the counters throughout, as a window
  // would. Every file must hold whole blocks of the stream, in order and without gaps.
  struct Case {
    const char* what;
    DWORD flags;
    const wchar_t* extension;
    DWORD ringTenths;
  };
  const Case cases[] = {{"WAV", OLKWAVE_OPEN_WAV, L".wav", 0},
                        {"WAV with a ring", OLKWAVE_OPEN_WAV, L".wav", 1},
                        {"OKF with a ring", 0, L".okf", 1},
                        {"OZB with a ring", OLKWAVE_OPEN_OZB, L".ozb", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(1, 8000, &ev);
    ASSERT_TRUE(w->SetPreRecordLength(c.ringTenths));
    const std::wstring dir = ScratchDir();
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread feeder([&] {
      std::vector<uint16_t> block(160);
      uint16_t counter = 0;  // runs over 0..63999, a whole number of blocks
      while (!stop) {
        for (uint16_t& v : block) {
          v = counter;
          counter = uint16_t((counter + 1) % 64000);
        }
        w->Write(block.data(), DWORD(block.size()), 0);
        ++writes;
        Sleep(1);
      }
    });
    std::atomic<uint64_t> seen{0};  // keeps the reads
    std::thread watcher([&] {
      while (!stop)
        seen += w->GetBytesWritten() + w->GetDuration() + w->GetPreRecordBytes() + w->IsFlushingPreRecord();
    });
    const auto name = [&](int i) { return dir + L"\\run" + std::to_wstring(i) + c.extension; };
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(w->Open(name(i).c_str(), c.flags | OLKWAVE_OPEN_OVERWRITE));
      const int opened = writes;
      while (writes < opened + 20) Sleep(1);  // some audio after the start, however loaded the machine
      w->Close();
      Sleep(10);
    }
    stop = true;
    feeder.join();
    watcher.join();
    for (int i = 0; i < 5; ++i) {
      IOlkWaveFileReader* r = OpenReader(name(i));
      ASSERT_TRUE(r) << GetLastError();
      const std::vector<uint8_t> data = ReadSegment(r, 0);
      r->Release();
      ASSERT_EQ(data.size() % 320, 0u);
      ASSERT_GT(data.size(), 0u);
      const uint16_t* v = reinterpret_cast<const uint16_t*>(data.data());
      EXPECT_EQ(v[0] % 160, 0);
      for (size_t k = 1; k < data.size() / 2; ++k) ASSERT_EQ((v[k - 1] + 1) % 64000, v[k]) << i << " " << k;
    }
    EXPECT_EQ(ev.Count(OLKWAVE_WEV_STARTED), 5);
    EXPECT_EQ(ev.Count(OLKWAVE_WEV_STOPPED), 5);
    w->Release();
  }
}

TEST_F(WriterTest, PauseDuringAFlushLeavesThePausedSamplesOut) {
  // The flush reads the ring in order; samples that arrive while paused sit in the ring between
  // the recorded ones and must be stepped over, not recorded in place of later ones.
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(1, 8000, &ev);
  ASSERT_TRUE(w->SetPreRecordLength(10));
  const std::vector<int16_t> audio = Ramp16(8000 * 5, 14);
  w->Write(audio.data(), 8000, 0);  // the ring: audio[0, 8000)
  const std::wstring path = ScratchDir() + L"\\pause.wav";
  ASSERT_TRUE(w->Open(path.c_str(), 0x2));
  size_t at = 8000;
  std::vector<uint8_t> want = Slice(audio, 0, 8000);
  auto feed = [&](size_t frames, bool recorded) {
    EXPECT_TRUE(w->Write(&audio[at], DWORD(frames), 0));
    if (recorded) {
      const auto s = Slice(audio, at, frames);
      want.insert(want.end(), s.begin(), s.end());
    }
    at += frames;
  };
  feed(400, true);
  EXPECT_TRUE(w->IsFlushingPreRecord());
  w->Pause();
  feed(400, false);
  feed(400, false);
  w->Resume();
  while (at + 400 <= audio.size()) feed(400, true);
  EXPECT_FALSE(w->IsFlushingPreRecord());
  w->Close();
  const WavContent c = ParseWritten(path);
  EXPECT_EQ(c.data.size(), want.size());
  EXPECT_TRUE(c.data == want);
  w->Release();
}

// Part switching and index writing run on the writers' own threads, where memory can run out
// too: the n-th allocation of the writer thread fails, for every n until a run needs no more.
// The recording ends with its error event and error, the program goes on.
TEST_F(WriterTest, OutOfMemoryOnTheWriterThreadEndsTheRecordingWithItsError) {
  struct Case { const char* what; DWORD format; const wchar_t* extension; };
  const Case cases[] = {{"OKF", 0, L".okf"}, {"OZB", OLKWAVE_OPEN_OZB, L".ozb"}, {"WAV", OLKWAVE_OPEN_WAV, L".wav"}};
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 6, 8);  // 1.1 MB: several parts of each
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int failed = 0;
    for (long n = 1; n < 100; ++n) {
      SCOPED_TRACE(n);
      WriterEvents ev;
      IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
      ASSERT_TRUE(w->SetSplitSize(1));
      const std::wstring path = ScratchDir() + L"\\thread" + c.extension;
      ASSERT_TRUE(w->Open(path.c_str(), c.format | OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_SPLIT));
      FailAllocationElsewhere(n);
      for (size_t at = 0; at < audio.size(); at += 9600)
        if (!w->Write(&audio[at], 4800, 0)) break;
      w->Close();
      const bool hit = AllocationFailedElsewhere();
      FailAllocationElsewhere(0);
      std::vector<UINT_PTR> errors;
      for (const Event& e : ev.Take())
        if (e.code == OLKWAVE_WEV_ERROR) errors.push_back(e.value1);
      if (!hit) {
        EXPECT_TRUE(errors.empty());
        w->Release();
        break;
      }
      ++failed;
      if (errors.empty()) {
        EXPECT_EQ(w->GetError(), 0u);  // an allocation the library could do without
      } else {
        EXPECT_EQ(errors, std::vector<UINT_PTR>{ERROR_OUTOFMEMORY});
        EXPECT_EQ(w->GetError(), DWORD(ERROR_OUTOFMEMORY));
      }
      w->Release();
    }
    EXPECT_GT(failed, 0);
  }
}

// Closing runs out of memory, and so does the next Close and the release after it: neither may
// end the program, the error is the recording's (event 1 and GetError), and every frame written
// stays readable. A current block is left for Close to finish; for OZB also enough queued blocks
// that queueing the last one meets a new stretch of the queue's storage.
TEST_F(WriterTest, OutOfMemoryWhileClosingTwiceKeepsTheRecordingAndItsError) {
  struct Case { const char* what; DWORD format; const wchar_t* extension; uint32_t frames; };
  const uint32_t ozbBlock = (262144 - 20) / 2;  // mono 16-bit frames of a 256 KB block
  const Case cases[] = {{"OKF", 0, L".okf", 200000},
                        {"OZB one block", OLKWAVE_OPEN_OZB, L".ozb", ozbBlock + 5000},
                        {"OZB many blocks", OLKWAVE_OPEN_OZB, L".ozb", 31 * ozbBlock + 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int16_t> audio = Ramp16(c.frames, 12);
    int failed = 0;
    for (long n = 1; n < 40; ++n) {
      SCOPED_TRACE(n);
      WriterEvents ev;
      IOlkWaveFileWriter* w = MakeWriter(1, 8000, &ev);
      const std::wstring path = ScratchDir() + L"\\closing" + c.extension;
      ASSERT_TRUE(w->Open(path.c_str(), c.format | OLKWAVE_OPEN_OVERWRITE));
      for (uint32_t at = 0; at < c.frames; at += 40000) {
        ASSERT_TRUE(w->Write(&audio[at], std::min<uint32_t>(40000, c.frames - at), 0));
      }
      ev.Take();
      FailAllocation(n);
      w->Close();
      const bool hit = AllocationFailed();
      FailAllocation(1);
      w->Close();
      const DWORD error = w->GetError();
      FailAllocation(1);
      w->Release();
      FailAllocation(0);
      std::vector<UINT_PTR> errors;
      for (const Event& e : ev.Take())
        if (e.code == OLKWAVE_WEV_ERROR) errors.push_back(e.value1);
      if (errors.empty()) {
        EXPECT_EQ(error, 0u);
      } else {
        EXPECT_EQ(errors, std::vector<UINT_PTR>{ERROR_OUTOFMEMORY});
        EXPECT_EQ(error, DWORD(ERROR_OUTOFMEMORY));
      }
      IOlkWaveFileReader* r = OpenReader(path);
      ASSERT_TRUE(r) << GetLastError();
      EXPECT_TRUE(ReadSegment(r, 0) == Slice(audio, 0, audio.size()));
      r->Release();
      if (!hit) break;
      ++failed;
    }
    if (c.format == 0) {
      EXPECT_GT(failed, 0);  // closing an OKF recording needs memory for its index
    }
  }
}

namespace {

// The formats whose writers take the pre-record ring's content.
struct RecordingKind {
  const char* what;
  DWORD flags;
  const wchar_t* extension;
};
constexpr RecordingKind kRecordingKinds[] = {
    {"OKF", 0, L".okf"}, {"WAV", OLKWAVE_OPEN_WAV, L".wav"}, {"OZB", OLKWAVE_OPEN_OZB, L".ozb"}};

// The duration the writer reported last, what the client shows for the recording, in frames
// (OZB adds its blocks' durations each rounded down to 100 ns).
uint64_t LastReportedFrames(const std::vector<Event>& events, uint32_t rate) {
  uint64_t duration = 0;
  for (const Event& e : events)
    if (e.code == OLKWAVE_WEV_PROGRESS) duration = e.duration;
  return uint64_t(std::llround(double(duration) * rate / 1e7));
}

// Every segment of a recording, one after the other, in the file's own sample kind. A
// recording that holds no frame may be refused by the reader, as no recording at all.
std::vector<uint8_t> ReadRecording(const std::wstring& path, bool mayBeEmpty = false) {
  std::vector<uint8_t> all;
  IOlkWaveFileReader* r = OpenReader(path);
  EXPECT_TRUE(r || mayBeEmpty) << GetLastError();
  if (!r) return all;
  DWORD count = 0;
  EXPECT_TRUE(r->GetSegmentCount(&count));
  for (DWORD i = 0; i < count; ++i) {
    const std::vector<uint8_t> s = ReadSegment(r, i);
    all.insert(all.end(), s.begin(), s.end());
  }
  r->Release();
  return all;
}

// A clock the test sets: the time the writers stamp recordings and the pre-record ring with.
class SetClock : public olkwave::FileIo {
 public:
  uint64_t SystemTime() override { return now; }
  std::atomic<uint64_t> now{133800000000000000ull};  // 2025
};

// Stereo float at 48 kHz in calls of 50 ms, with a pre-record ring of 10 s that 11 s of audio
// filled before the recording opens (the audio may stop for a while before one of those calls,
// `ringStall` before call `ringStallAt`). `want` is what the recording must hold: the ring's
// content, then every frame written while not paused. With a clock, the calls come in real
// time on it (plus any stall), and the time each frame of `want` was handed to Write is kept.
class PreRecordedStream {
 public:
  static constexpr uint32_t kRate = 48000, kStep = 2400, kRingFrames = 10 * kRate, kCallsBeforeOpen = 220;

  PreRecordedStream(WriterEvents* ev, size_t callsAfterOpen, int seed, SetClock* clock = nullptr, DWORD mask = 0,
                    size_t ringStallAt = 0, uint64_t ringStall = 0)
      : writer(FloatWriter(2, kRate, 32, true, ev, 0, 0, mask)),
        clock_(clock),
        src_(FloatSource(2 * kStep * (kCallsBeforeOpen + callsAfterOpen), seed)) {
    if (clock_) t0_ = clock_->now;
    EXPECT_TRUE(writer->SetPreRecordLength(100));
    std::vector<uint64_t> handed;
    for (size_t call = 0; call < kCallsBeforeOpen; ++call) {
      if (call == ringStallAt) Stall(ringStall);
      handed.push_back(NextCall());
      Feed();
    }
    want_.assign(src_.begin() + 2 * (at_ - kRingFrames), src_.begin() + 2 * at_);
    for (size_t call = kCallsBeforeOpen - kRingFrames / kStep; call < kCallsBeforeOpen; ++call)
      times_.push_back({times_.size() * kStep, handed[call]});
  }
  ~PreRecordedStream() { writer->Release(); }

  // The clock at the next call: control calls made between two calls come at that time.
  uint64_t NextCall() const { return t0_ + olkwave::SamplesToTime100ns(kRate, at_) + stalled_; }
  // The next call; returns its result. A call handed on late (kept aside while the recording
  // opened) comes at `handedAt`, its frames still of their own time.
  BOOL Feed(bool recorded = true, uint64_t handedAt = 0) {
    const uint64_t now = NextCall();
    if (clock_) clock_->now = handedAt ? handedAt : now;
    const BOOL ok = writer->Write(&src_[2 * at_], kStep, 0);
    if (ok && recorded) {
      times_.push_back({want_.size() / 2, now});
      want_.insert(want_.end(), src_.begin() + 2 * at_, src_.begin() + 2 * (at_ + kStep));
    }
    at_ += kStep;
    return ok;
  }
  // Time passes without audio.
  void Stall(uint64_t units) {
    stalled_ += units;
    if (clock_) clock_->now = NextCall();
  }
  std::vector<uint8_t> Want() const { return FileBytes(want_, 2, olkwave::MakeFormat(true, 2, 32, kRate)); }
  // The time the frame at this place of `want` was handed to Write.
  uint64_t HandedAt(uint64_t frame) const {
    size_t i = 0;
    while (i + 1 < times_.size() && times_[i + 1].first <= frame) ++i;
    return times_[i].second + olkwave::SamplesToTime100ns(kRate, frame - times_[i].first);
  }

  IOlkWaveFileWriter* writer;

 private:
  SetClock* clock_;
  std::vector<float> src_, want_;
  std::vector<std::pair<uint64_t, uint64_t>> times_;  // per call: first frame in `want`, time handed
  size_t at_ = 0;
  uint64_t t0_ = 0, stalled_ = 0;
};

bool IsPrefix(const std::vector<uint8_t>& part, const std::vector<uint8_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

}  // namespace

// A recording stopped while the ring's content is still being written out keeps all of it and
// every frame the Writes took meanwhile, whenever the stop comes: the moment Record was pressed
// for is the newest part of the ring. A stop before the first Write (no audio arrived since
// Record) writes the ring's content too. ClearPreRecord is refused while the ring is written out
// and changes nothing. The ring keeps its content for the next recording.
TEST_F(WriterTest, AStopDuringAFlushWritesTheRestOfTheRingAndEveryFrameTaken) {
  struct Case {
    const char* what;
    size_t calls;                // 50 ms calls after Open; the flush ends on the 100th
    size_t pauseAt, resumeAt;    // paused before call pauseAt, resumed before call resumeAt (0: never)
    bool flushing;               // still flushing at the stop (a paused call drains without adding)
    size_t clearAt;              // ClearPreRecord before this call (0: never), inside the flush
  };
  const Case cases[] = {
      {"stop at 1.0 s", 20, 0, 0, true, 0},
      {"stop at 3.0 s, paused inside the flush", 60, 10, 30, true, 0},
      {"stop at 4.9 s", 98, 0, 0, true, 0},
      {"stop at 4.9 s while paused", 98, 96, 0, true, 0},
      {"stop after the flush, paused inside it", 140, 10, 30, false, 0},
      {"stop before the first Write", 0, 0, 0, false, 0},
      {"stop at 2.0 s, ClearPreRecord inside the flush", 40, 0, 0, true, 11},
      {"stop after the flush, ClearPreRecord inside it", 140, 0, 0, false, 50},
  };
  for (const RecordingKind& kind : kRecordingKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      WriterEvents ev;
      PreRecordedStream s(&ev, c.calls, 21);
      const std::wstring path = ScratchDir() + L"\\stop" + kind.extension;
      ASSERT_TRUE(s.writer->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
      bool paused = false;
      for (size_t call = 1; call <= c.calls; ++call) {
        if (call == c.pauseAt) s.writer->Pause(), paused = true;
        if (call == c.resumeAt) s.writer->Resume(), paused = false;
        if (call == c.clearAt) {
          ASSERT_TRUE(s.writer->IsFlushingPreRecord());
          SetLastError(0);
          s.writer->ClearPreRecord();
          EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
          EXPECT_EQ(s.writer->GetPreRecordBytes(), uint64_t(PreRecordedStream::kRingFrames) * 8);
        }
        ASSERT_TRUE(s.Feed(!paused));
      }
      EXPECT_EQ(s.writer->IsFlushingPreRecord(), BOOL(c.flushing));
      s.writer->Close();
      EXPECT_EQ(s.writer->GetError(), 0u);
      EXPECT_EQ(s.writer->GetPreRecordBytes(), uint64_t(PreRecordedStream::kRingFrames) * 8);

      const std::vector<uint8_t> want = s.Want(), back = ReadRecording(path);
      EXPECT_EQ(back.size() / 8, want.size() / 8);
      EXPECT_TRUE(back == want);
      const std::vector<Event> events = ev.Take();
      EXPECT_EQ(LastReportedFrames(events, PreRecordedStream::kRate), want.size() / 8);
      std::vector<DWORD> tail;  // event 15 as 15vw (value1, value3), then 3
      for (const Event& e : events)
        if (e.code == OLKWAVE_WEV_PRERECORD_FLUSH || e.code == OLKWAVE_WEV_STOPPED)
          tail.push_back(e.code == OLKWAVE_WEV_STOPPED ? 3 : 1500 + DWORD(e.value1) * 10 + e.value3);
      // The flush starts on the data path, or at the stop (a control call) when no Write came.
      const DWORD started = c.calls ? 1511 : 1510;
      EXPECT_EQ(tail, (std::vector<DWORD>{started, c.flushing || !c.calls ? 1500u : 1501u, 3}));
    }
  }
  // Once the ring's content is in the file, ClearPreRecord empties the ring again.
  WriterEvents ev;
  PreRecordedStream s(&ev, 120, 24);
  ASSERT_TRUE(s.writer->Open((ScratchDir() + L"\\cleared.wav").c_str(), OLKWAVE_OPEN_WAV));
  for (int call = 1; call <= 120; ++call) ASSERT_TRUE(s.Feed());
  ASSERT_FALSE(s.writer->IsFlushingPreRecord());
  SetLastError(1);
  s.writer->ClearPreRecord();
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(s.writer->GetPreRecordBytes(), 0u);
  s.writer->Close();
}

// A limit that a format writer reaches while the ring's content is written out ends the file
// there: nothing of that call or any later one follows it, and the file holds the stream up to
// the block that reached the limit (WAV: up to the exact frame), with no hole.
TEST_F(WriterTest, ALimitReachedInsideAFlushEndsTheFileWithoutAHole) {
  struct Case {
    const char* what;
    DWORD sizeMb, seconds, event;
    uint64_t limitFrames;
    int calls;  // 50 ms calls after Open; 20: the stop comes first, and writing out the rest reaches the limit
  };
  const Case cases[] = {{"time 5 s", 0, 5, OLKWAVE_WEV_TIME_LIMIT, 5 * PreRecordedStream::kRate, 200},
                        {"size 1 MB", 1, 0, OLKWAVE_WEV_SIZE_LIMIT, (1u << 20) / 8, 200},
                        {"time 5 s, stop at 1 s", 0, 5, OLKWAVE_WEV_TIME_LIMIT, 5 * PreRecordedStream::kRate, 20}};
  // Frames of the largest block a format ends at a limit: OKF 512 KB, OZB 256 KB.
  const uint64_t blockFrames = 524288 / 8;
  for (const RecordingKind& kind : kRecordingKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      WriterEvents ev;
      PreRecordedStream s(&ev, c.calls, 22);
      s.writer->SetSizeLimit(c.sizeMb);
      s.writer->SetTimeLimit(c.seconds);
      const std::wstring path = ScratchDir() + L"\\limit" + kind.extension;
      ASSERT_TRUE(s.writer->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
      for (int call = 1; call < c.calls; ++call) {
        if (!s.Feed()) {
          EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
        }
      }
      if (c.calls < 100) {
        EXPECT_TRUE(s.Feed());
        EXPECT_TRUE(s.writer->IsFlushingPreRecord());
      } else {
        ASSERT_TRUE(ev.WaitFor(c.event, 10000));  // the WAV writer tests its limits on its thread
        SetLastError(1);
        EXPECT_FALSE(s.Feed());
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
      }
      s.writer->Close();
      EXPECT_EQ(s.writer->GetError(), 0u);
      EXPECT_EQ(ev.Count(c.event), 1);
      EXPECT_EQ(ev.Count(OLKWAVE_WEV_SIZE_LIMIT) + ev.Count(OLKWAVE_WEV_TIME_LIMIT), 1);

      const std::vector<uint8_t> want = s.Want(), back = ReadRecording(path);
      const uint64_t frames = back.size() / 8;
      EXPECT_TRUE(IsPrefix(back, want)) << frames << " frames";
      if (kind.flags & OLKWAVE_OPEN_WAV) {
        EXPECT_EQ(frames, c.limitFrames);
      } else {
        EXPECT_GT(frames + blockFrames, c.limitFrames);
        EXPECT_LT(frames, c.limitFrames + blockFrames);
      }
      EXPECT_EQ(LastReportedFrames(ev.Take(), PreRecordedStream::kRate), frames);
    }
  }
}

// Resumes inside a flush each add a run to its bookkeeping; memory that runs out on any call of
// the flush fails that call with ERROR_OUTOFMEMORY, once, and shifts no frame: the file holds
// the stream up to at least what the calls before took, in order.
TEST_F(WriterTest, NoMemoryInAWriteDuringAFlushShiftsNoFrame) {
  // 8000 Hz mono in calls of 20 frames, a 1 s ring: a call drains 60 frames of the ring, so the
  // flush outlasts 40 pauses and resumes.
  const size_t step = 20, ringFrames = 8000, calls = 80;
  const std::vector<float> src = FloatSource(ringFrames + 2000 + calls * step + 200, 23);
  const TOlkWaveFormat file = olkwave::MakeFormat(false, 1, 16, 8000);
  for (const RecordingKind& kind : kRecordingKinds) {
    SCOPED_TRACE(kind.what);
    int failed = 0;
    for (size_t failing = 1; failing <= calls; ++failing) {
      SCOPED_TRACE(failing);
      WriterEvents ev;
      IOlkWaveFileWriter* w = FloatWriter(1, 8000, 16, false, &ev);
      ASSERT_TRUE(w->SetPreRecordLength(10));
      size_t at = 0;
      for (; at < ringFrames + 2000; at += 400) w->Write(&src[at], 400, 0);
      std::vector<float> want(src.begin() + (at - ringFrames), src.begin() + at);
      const std::wstring path = ScratchDir() + L"\\runs" + kind.extension;
      ASSERT_TRUE(w->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
      bool hit = false;
      for (size_t call = 1; call <= calls + 10; ++call, at += step) {
        const bool paused = call % 2 == 0;  // every second call is paused, the next resumes
        if (paused) w->Pause();
        else w->Resume();
        if (call == failing) FailAllocation(1);
        const BOOL ok = w->Write(&src[at], DWORD(step), 0);
        const DWORD error = GetLastError();
        if (call == failing) {
          hit = AllocationFailed();
          FailAllocation(0);
        }
        if (hit) {
          EXPECT_FALSE(ok);
          EXPECT_EQ(error, DWORD(ERROR_OUTOFMEMORY));
        } else {
          ASSERT_TRUE(ok) << error;
          if (!paused) want.insert(want.end(), src.begin() + at, src.begin() + at + step);
        }
        if (call < calls) {
          EXPECT_TRUE(w->IsFlushingPreRecord() || hit);
        }
      }
      w->Close();
      std::vector<UINT_PTR> errors;
      for (const Event& e : ev.Take())
        if (e.code == OLKWAVE_WEV_ERROR) errors.push_back(e.value1);
      EXPECT_EQ(errors, hit ? std::vector<UINT_PTR>{ERROR_OUTOFMEMORY} : std::vector<UINT_PTR>{});
      EXPECT_EQ(w->GetError(), hit ? DWORD(ERROR_OUTOFMEMORY) : 0u);
      w->Release();
      const std::vector<uint8_t> back = ReadRecording(path, hit), all = FileBytes(want, 1, file);
      if (hit) {
        EXPECT_TRUE(IsPrefix(back, all)) << back.size() / 2 << " frames";
        EXPECT_GE(back.size() / 2, 3 * step * (failing - 1));  // what the flush wrote before
        ++failed;
      } else {
        EXPECT_TRUE(back == all) << back.size() / 2 << " frames of " << all.size() / 2;
      }
    }
    EXPECT_GT(failed, 0);
  }
}

namespace {

struct TimePoint {
  uint64_t frame, time;
};

// The times a recording carries, each at its frame in the file: the items of an OKF file's time
// track, or the start time of every block of an OZB file.
std::vector<TimePoint> RecordedTimes(const std::wstring& path) {
  namespace okf = olkwave::okf;
  namespace ozb = olkwave::ozb;
  std::vector<TimePoint> points;
  const std::vector<uint8_t> f = ReadWholeFile(path);
  uint64_t frame = 0;
  if (ozb::HasOzbMagic(f.data(), f.size())) {
    ozb::Header h;
    EXPECT_EQ(ozb::ParseHeader(f.data(), &h), 0u);
    EXPECT_EQ(f.size(), ozb::kHeaderBytes + uint64_t(h.blocks) * h.blockSize);
    for (uint64_t at = ozb::kHeaderBytes; at + h.blockSize <= f.size(); at += h.blockSize) {
      const ozb::BlockHeader b = ozb::ParseBlockHeader(&f[size_t(at)]);
      points.push_back({frame, ozb::DayToFileTime(b.day, b.timeOfDay)});
      frame += b.frames;
    }
    return points;
  }
  okf::Header h;
  EXPECT_EQ(okf::ParseHeader(f.data(), &h), 0u);
  const uint64_t bs = okf::BlockBytes(h.exponent);
  EXPECT_GE(f.size(), okf::BlocksEnd(h));
  for (uint32_t i = 0; i < h.blocks && okf::BlocksEnd(h) <= f.size(); ++i) {
    const size_t at = size_t(okf::kHeaderBytes + i * bs);
    const size_t length = size_t(i + 1 == h.blocks ? uint64_t(h.lastPages) * okf::kPage : bs);
    const okf::BlockPrefix p = okf::ParsePrefix(&f[at]);
    okf::TrackView tracks[okf::kTracks];
    okf::ReadTracks(&f[at + okf::kPrefixBytes + p.sampleBytes], length - okf::kPrefixBytes - p.sampleBytes,
                    p.infoMask, tracks);
    for (uint32_t k = 0; k < tracks[InfoTime].count; ++k) {
      const uint8_t* item = tracks[InfoTime].items + size_t(k) * okf::TrackItemBytes(InfoTime);
      uint64_t value;
      memcpy(&value, item + 8, 8);
      points.push_back({frame + okf::ItemFrame(item), value});
    }
    frame += p.frames;
  }
  return points;
}

}  // namespace

// Read back, the time track of an OKF file and the block times of an OZB file give every block
// the time its first frame was handed to Write, within a tenth of a second (a slot of the
// pre-record ring), and the time steps once for each pause, where the file steps over it: a
// pause inside the flush of the ring is stepped over by a later Write or by the stop, and a pause
// in which no audio arrived still steps the time there. Audio that stopped for a while before
// Open (no pause: the ring simply got nothing) steps the time where the ring's content resumes,
// at the first slot of the ring that begins there or after it (for a stall that began inside the
// ring's last slot, that slot begins in the live audio); audio that the client kept aside while the
// recording opened and hands on late in one burst keeps its own times, without a step. The calls
// come in real time on a clock the test sets.
TEST_F(WriterTest, BlockTimesAreWhenTheirFramesWereWrittenWithOneStepPerPause) {
  struct Case {
    const char* what;
    size_t calls, pauseAt, resumeAt;  // 50 ms calls after Open; paused before call pauseAt, resumed
                                      // before call resumeAt (0: no pause)
    uint64_t stall;                   // time without audio before the resume (100 ns)
    bool flushing;                    // the stop comes inside the flush (and steps over the pause)
    size_t ringStallAt;               // before Open, the audio stops for 3 s before this call (0: never)
    size_t kept;                      // the first calls after Open come late, in one burst at the time
                                      // of the last of them (kept aside while the recording opened)
  };
  const uint64_t kRingStall = 30000000;
  const Case cases[] = {
      {"paused from 1 to 2 s, stop at 3 s inside the flush", 60, 21, 41, 0, true, 0, 0},
      {"paused from 1 to 2 s, stop at 8 s", 160, 21, 41, 0, false, 0, 0},
      {"paused 3 s without audio, stop at 3 s", 60, 21, 21, 30000000, true, 0, 0},
      {"paused 3 s without audio, stop at 8 s", 160, 21, 21, 30000000, false, 0, 0},
      {"paused 3 s without audio just before the Write that ends the flush", 140, 100, 100, 30000000, false, 0, 0},
      {"paused from 10 to 11 s, after the flush", 260, 201, 221, 0, false, 0, 0},
      {"no audio for 3 s inside the ring, stop before the first Write", 0, 0, 0, 0, false, 100, 0},
      {"no audio for 3 s inside the ring, stop at 3 s inside the flush", 60, 0, 0, 0, true, 100, 0},
      {"no audio for 3 s inside the ring, stop at 8 s", 160, 0, 0, 0, false, 100, 0},
      {"no audio for 3 s where the ring wraps, stop at 8 s", 160, 0, 0, 0, false, 200, 0},
      {"no audio for 3 s inside the ring, paused 3 s without audio in the flush", 160, 21, 21, 30000000, false, 100, 0},
      {"3 s of audio handed on late in a burst after Open", 160, 0, 0, 0, false, 0, 60},
      {"8 s of audio handed on late in a burst after Open", 260, 0, 0, 0, false, 0, 160},
      {"no audio for 3 s inside the ring, 3 s handed on late after Open", 160, 0, 0, 0, false, 100, 60},
      {"no audio for 3 s from 50 ms into the ring's last slot, stop at 3 s inside the flush", 60, 0, 0, 0, true, 219, 0},
      {"no audio for 3 s from 50 ms into the ring's last slot, stop at 8 s", 160, 0, 0, 0, false, 219, 0},
  };
  const RecordingKind kinds[] = {{"OKF with a time track", 0, L".okf"}, {"OZB", OLKWAVE_OPEN_OZB, L".ozb"}};
  const int64_t kSlot = 1000000;
  SetClock clock;
  ScopedIo io(&clock);
  for (const RecordingKind& kind : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      PreRecordedStream s(nullptr, c.calls, 26, &clock, 1u << InfoTime, c.ringStallAt,
                          c.ringStallAt ? kRingStall : 0);
      const std::wstring path = ScratchDir() + L"\\times" + kind.extension;
      ASSERT_TRUE(s.writer->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
      bool paused = false;
      const uint64_t burst = s.NextCall() + olkwave::SamplesToTime100ns(PreRecordedStream::kRate,
                                                                        c.kept * PreRecordedStream::kStep);
      for (size_t call = 1; call <= c.calls; ++call) {
        if (call == c.pauseAt) s.writer->Pause(), paused = true;
        if (call == c.resumeAt) s.Stall(c.stall), s.writer->Resume(), paused = false;
        ASSERT_TRUE(s.Feed(!paused, call <= c.kept ? burst : 0));
      }
      EXPECT_EQ(s.writer->IsFlushingPreRecord(), BOOL(c.flushing));
      s.writer->Close();
      ASSERT_TRUE(ReadRecording(path) == s.Want());

      const std::vector<TimePoint> points = RecordedTimes(path);
      ASSERT_FALSE(points.empty());
      EXPECT_EQ(points[0].frame, 0u);
      std::vector<std::pair<uint64_t, int64_t>> steps;  // frame, step of the time against the audio
      for (size_t i = 0; i < points.size(); ++i) {
        const int64_t off = int64_t(points[i].time - s.HandedAt(points[i].frame));
        EXPECT_LE(std::llabs(off), kSlot) << "frame " << points[i].frame;
        if (i == 0) continue;
        const int64_t step = int64_t(points[i].time - points[i - 1].time) -
                             int64_t(olkwave::SamplesToTime100ns(PreRecordedStream::kRate,
                                                                 points[i].frame - points[i - 1].frame));
        if (std::llabs(step) >= kSlot) steps.push_back({points[i].frame, step});
      }
      std::vector<std::pair<uint64_t, int64_t>> want;  // the ring's stall, then the pause
      const size_t firstInRing = PreRecordedStream::kCallsBeforeOpen - PreRecordedStream::kRingFrames / PreRecordedStream::kStep;
      // The ring knows the time of its slots: a stall that begins inside one is stepped where the
      // next slot begins (in the live audio, when the slot is the ring's last).
      const uint64_t slotFrames = PreRecordedStream::kRate / 10;
      if (c.ringStallAt)
        want.push_back({((c.ringStallAt - firstInRing) * PreRecordedStream::kStep + slotFrames - 1) / slotFrames * slotFrames,
                        int64_t(kRingStall)});
      if (c.pauseAt)
        want.push_back({PreRecordedStream::kRingFrames + (c.pauseAt - 1) * PreRecordedStream::kStep,
                        int64_t((c.resumeAt - c.pauseAt) * 500000 + c.stall)});
      std::string seen;
      for (const auto& st : steps) seen += " " + std::to_string(st.second) + " at " + std::to_string(st.first);
      EXPECT_EQ(steps.size(), want.size()) << seen;
      if (steps.size() != want.size()) continue;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(steps[i].first, want[i].first);
        EXPECT_NEAR(double(steps[i].second), double(want[i].second), double(kSlot));
      }
    }
  }
}

// Pauses that come more often than a block fills end an OZB block each; whatever ended the block
// that reached a limit, the recording ends within one block of it and the limit's event comes
// once. Mono 16-bit at 48 kHz in calls of 20 ms, paused for 5 calls of every 20.
TEST_F(WriterTest, LimitsEndTheRecordingWhenPausesEndBlocksOften) {
  struct Limit {
    const char* what;
    DWORD sizeMb, seconds, event;
  };
  const Limit limits[] = {{"time 1 s", 0, 1, OLKWAVE_WEV_TIME_LIMIT}, {"size 1 MB", 1, 0, OLKWAVE_WEV_SIZE_LIMIT}};
  struct Kind {
    RecordingKind kind;
    uint64_t blockBytes, blockFrames;  // of a full block; WAV ends at the exact frame
  };
  const Kind kinds[] = {{kRecordingKinds[0], 524288, (524288 - 32) / 2},
                        {kRecordingKinds[1], 1, 1},
                        {kRecordingKinds[2], 262144, (262144 - 20) / 2}};
  const uint32_t step = 960, calls = 3000;
  const std::vector<int16_t> audio = Ramp16(size_t(step) * calls, 27);
  for (const Kind& k : kinds) {
    for (const Limit& l : limits) {
      SCOPED_TRACE(std::string(k.kind.what) + ", " + l.what);
      WriterEvents ev;
      IOlkWaveFileWriter* w = MakeWriter(1, 48000, &ev);
      w->SetSizeLimit(l.sizeMb);
      w->SetTimeLimit(l.seconds);
      const std::wstring path = ScratchDir() + L"\\pauses" + k.kind.extension;
      ASSERT_TRUE(w->Open(path.c_str(), k.kind.flags | OLKWAVE_OPEN_OVERWRITE));
      std::vector<int16_t> taken;
      for (uint32_t call = 0; call < calls; ++call) {
        if (call % 20 == 15) w->Pause();
        if (call % 20 == 0) w->Resume();
        const bool paused = call % 20 >= 15;
        if (w->Write(&audio[size_t(call) * step], step, 0) && !paused)
          taken.insert(taken.end(), audio.begin() + size_t(call) * step, audio.begin() + size_t(call + 1) * step);
      }
      EXPECT_TRUE(ev.WaitFor(l.event, 10000));  // the WAV writer tests its limits on its thread
      const uint64_t bytes = w->GetBytesWritten(), duration = w->GetDuration();
      w->Close();
      w->Release();
      EXPECT_EQ(ev.Count(l.event), 1);
      EXPECT_EQ(ev.Count(OLKWAVE_WEV_SIZE_LIMIT) + ev.Count(OLKWAVE_WEV_TIME_LIMIT), 1);
      const std::vector<uint8_t> back = ReadRecording(path);
      EXPECT_TRUE(IsPrefix(back, Slice(taken, 0, taken.size()))) << back.size() / 2 << " frames";
      if (l.seconds) {
        EXPECT_GE(back.size() / 2, 48000u * l.seconds);
        EXPECT_LT(back.size() / 2, 48000u * l.seconds + k.blockFrames);
        EXPECT_GE(duration, 10000000ull * l.seconds);
        EXPECT_LT(duration, 10000000ull * l.seconds + olkwave::SamplesToTime100ns(48000, k.blockFrames));
      } else {
        EXPECT_GE(bytes, uint64_t(l.sizeMb) << 20);
        EXPECT_LT(bytes, (uint64_t(l.sizeMb) << 20) + k.blockBytes);
      }
    }
  }
}

// Many resumes inside one flush, with calls of one frame: the flush's bookkeeping drops the runs
// it has written out to make room for new ones, again and again, and the file still holds the
// ring's content and then every frame written while not paused, in order. Mono at 12 kHz, a
// ring of 6000 frames; every second call is paused. (Each resume starts an OZB block, so OZB is
// left out: the bookkeeping is the same for every format.)
// A time given for the frames of the next Write (they were kept aside, captured earlier) belongs
// to that Write of the same recording: one that no Write took is forgotten by Close and by Open,
// and the next recording carries the times its frames were handed on, the ring's written while
// closed among them. Given after Open, it still times the recording's first frames.
TEST_F(WriterTest, AGivenTimeThatNoWriteTookIsForgottenByCloseAndOpen) {
  constexpr uint32_t kRate = 48000, kCall = 2400;  // calls of 50 ms
  constexpr uint64_t kMinute = 600000000, kEarlier = 50000000;
  enum When { kAfterTheLastWrite, kWhileClosed, kAfterOpen };
  struct Case {
    const char* what;
    When when;
    size_t ringCalls;  // written while closed, before the second recording opens
  };
  const Case cases[] = {
      {"given after the last Write, the ring written while closed", kAfterTheLastWrite, 20},
      {"given after the last Write", kAfterTheLastWrite, 0},
      {"given while closed", kWhileClosed, 0},
      {"given after Open for the first Write, 5 s before it", kAfterOpen, 0},
  };
  const std::vector<int16_t> audio = Ramp16(2 * kCall * 80, 51);
  for (const RecordingKind& kind : {kRecordingKinds[0], kRecordingKinds[2]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.what) + ": " + c.what);
      SetClock clock;
      ScopedIo scoped(&clock);
      IOlkWaveFileWriter* w = MakeWriter(2, kRate, nullptr);
      const TOlkWaveFormat format = olkwave::MakeFormat(false, 2, 16, kRate);
      const TOlkWaveSampleFormat client = {0, 16};
      ASSERT_TRUE(w->SetFormat(0, 0, 1u << InfoTime, &format, &client));
      ASSERT_TRUE(w->SetPreRecordLength(20));
      size_t at = 0;
      const auto feed = [&](size_t calls) {
        for (size_t i = 0; i < calls; ++i, at += 2 * kCall) {
          w->Write(&audio[at], kCall, 0);
          clock.now += olkwave::SamplesToTime100ns(kRate, kCall);
        }
      };
      const std::wstring dir = ScratchDir();
      ASSERT_TRUE(w->Open((dir + L"\\first" + kind.extension).c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
      feed(20);
      const uint64_t given = c.when == kAfterOpen ? 0 : uint64_t(clock.now);
      if (c.when == kAfterTheLastWrite) {
        ASSERT_TRUE(w->SetInfo(InfoTime, &given, 8));
      }
      w->Close();
      w->ClearPreRecord();
      if (c.when == kWhileClosed) {
        ASSERT_TRUE(w->SetInfo(InfoTime, &given, 8));
      }
      clock.now += kMinute;
      // The second recording begins with the ring's frames, if any, else with its first Write.
      const uint64_t begins = clock.now;
      feed(c.ringCalls);
      const std::wstring path = dir + L"\\second" + kind.extension;
      ASSERT_TRUE(w->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
      uint64_t want = c.ringCalls ? begins : uint64_t(clock.now);
      if (c.when == kAfterOpen) {
        want = clock.now - kEarlier;
        ASSERT_TRUE(w->SetInfo(InfoTime, &want, 8));
      }
      feed(40);
      w->Close();
      w->Release();
      const std::vector<TimePoint> points = RecordedTimes(path);
      ASSERT_FALSE(points.empty());
      EXPECT_EQ(points[0].frame, 0u);
      // Each time where its frame lies, counted on from the first: to the millisecond an OZB
      // block time holds, or the ring's tenth of a second for frames that came through it.
      for (const TimePoint& p : points) {
        SCOPED_TRACE(p.frame);
        const int64_t off = int64_t(p.time - (want + olkwave::SamplesToTime100ns(kRate, p.frame)));
        EXPECT_LE(std::llabs(off), c.ringCalls ? 1000000 : 10000) << off / 10000 << " ms";
      }
    }
  }
}

TEST_F(WriterTest, ManyResumesInsideOneFlushKeepEveryFrameInOrder) {
  const uint32_t rate = 12000, ringFrames = 6000, calls = 2600;
  const std::vector<float> src = FloatSource(ringFrames + 1000 + calls, 28);
  const TOlkWaveFormat file = olkwave::MakeFormat(false, 1, 16, rate);
  for (const RecordingKind& kind : {kRecordingKinds[0], kRecordingKinds[1]}) {
    SCOPED_TRACE(kind.what);
    WriterEvents ev;
    IOlkWaveFileWriter* w = FloatWriter(1, rate, 16, false, &ev);
    ASSERT_TRUE(w->SetPreRecordLength(5));
    size_t at = 0;
    for (; at < ringFrames + 1000; at += 500) w->Write(&src[at], 500, 0);
    ASSERT_EQ(w->GetPreRecordBytes(), ringFrames * 2u);
    std::vector<float> want(src.begin() + (at - ringFrames), src.begin() + at);
    const std::wstring path = ScratchDir() + L"\\resumes" + kind.extension;
    ASSERT_TRUE(w->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
    uint32_t flushedOn = 0;
    for (uint32_t call = 1; call <= calls; ++call, ++at) {
      const bool paused = call % 2 == 0;
      if (paused) w->Pause();
      else w->Resume();
      ASSERT_TRUE(w->Write(&src[at], 1, 0));
      if (!paused) want.push_back(src[at]);
      if (!flushedOn && !w->IsFlushingPreRecord()) flushedOn = call;
    }
    EXPECT_EQ(flushedOn, 2400u);  // 6000 frames and 1200 more, three a call
    w->Close();
    EXPECT_EQ(w->GetError(), 0u);
    w->Release();
    EXPECT_TRUE(ReadRecording(path) == FileBytes(want, 1, file));
  }
}

namespace {

// A disk whose data writes, and apart from them its free-space queries (a volume whose link
// hangs), can be held: while held, every such call waits until the test lets it go on. The first
// call that waits says so. The free space can be set, and the write of an OKF index (the header
// that points at its trailer) into a file whose name ends as chosen can be made to fail.
class HeldDiskIo : public olkwave::FileIo {
 public:
  ~HeldDiskIo() override {
    for (HANDLE e : {entered_, going_, queryEntered_, queryGoing_}) CloseHandle(e);
  }
  HANDLE Create(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) override {
    const HANDLE file = FileIo::Create(path, access, share, disposition, flags);
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
      std::lock_guard<std::mutex> lock(namesLock_);
      names_[file] = path;
    }
    SetLastError(error);
    return file;
  }
  BOOL Write(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) override {
    Pass(entered_, going_);
    if (!failIndexOf.empty() && NameEndsAsChosen(file)) {
      const bool header = bytes == olkwave::okf::kHeaderBytes && IsIndexHeader(data);
      const bool trailer = !header && failStep == kIndexTrailer && indexHeaderWritten_ == file;
      if ((header && failStep == kIndexHeader) || trailer) {
        *written = 0;
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
      }
      if (header) indexHeaderWritten_ = file;
    }
    return FileIo::Write(file, data, bytes, written, overlapped);
  }
  BOOL SetEnd(HANDLE file) override {
    if (failStep == kIndexEnd && !failIndexOf.empty() && indexHeaderWritten_ == file && NameEndsAsChosen(file)) {
      SetLastError(ERROR_IO_DEVICE);
      return FALSE;
    }
    return FileIo::SetEnd(file);
  }
  BOOL FreeSpace(const wchar_t* folder, uint64_t* available) override {
    Pass(queryEntered_, queryGoing_);
    if (freeSpace == UINT64_MAX) return FileIo::FreeSpace(folder, available);
    *available = freeSpace;
    return TRUE;
  }
  void Hold() { ResetEvent(going_); }
  void Go() { SetEvent(going_); }
  void HoldQueries() { ResetEvent(queryGoing_); }
  void GoQueries() { SetEvent(queryGoing_); }
  // A write has waited for the disk since the hold.
  bool Entered(DWORD timeoutMs) const { return WaitForSingleObject(entered_, timeoutMs) == WAIT_OBJECT_0; }
  // A free-space query has waited since the hold.
  bool QueryEntered(DWORD timeoutMs) const { return WaitForSingleObject(queryEntered_, timeoutMs) == WAIT_OBJECT_0; }

  std::atomic<uint64_t> freeSpace{UINT64_MAX};
  // The step of a part's index write that fails: its header, the trailer after it, or the
  // end of the file set after them.
  enum IndexStep { kIndexHeader, kIndexTrailer, kIndexEnd };
  std::wstring failIndexOf;  // set before the recording opens
  IndexStep failStep = kIndexHeader;

 private:
  static bool IsIndexHeader(const void* page) {
    olkwave::okf::Header h;
    return olkwave::okf::ParseHeader(static_cast<const uint8_t*>(page), &h) == 0 && h.trailerLength != 0;
  }
  bool NameEndsAsChosen(HANDLE file) {
    std::lock_guard<std::mutex> lock(namesLock_);
    const auto it = names_.find(file);
    return it != names_.end() && it->second.size() >= failIndexOf.size() &&
           it->second.compare(it->second.size() - failIndexOf.size(), failIndexOf.size(), failIndexOf) == 0;
  }
  static void Pass(HANDLE entered, HANDLE going) {
    if (WaitForSingleObject(going, 0) != WAIT_OBJECT_0) {
      SetEvent(entered);
      WaitForSingleObject(going, INFINITE);
    }
  }
  HANDLE entered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr), going_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE queryEntered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr), queryGoing_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  std::mutex namesLock_;
  std::map<HANDLE, std::wstring> names_;
  std::atomic<HANDLE> indexHeaderWritten_{nullptr};  // on the writer thread only, but read by SetEnd
};

// Runs calls on a thread of their own, as the client's audio thread; the test waits for them to
// return, and a wait that ends without them is a call that waited for the disk.
class AudioThread {
 public:
  explicit AudioThread(std::function<void()> calls)
      : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this, calls] {
          calls();
          SetEvent(done_);
        }) {}
  ~AudioThread() {
    thread_.join();
    CloseHandle(done_);
  }
  bool Returned(DWORD timeoutMs) const { return WaitForSingleObject(done_, timeoutMs) == WAIT_OBJECT_0; }

 private:
  HANDLE done_;
  std::thread thread_;
};

// Memory work only, whatever the machine's load.
constexpr DWORD kMemoryWorkMs = 20000;

// The paths of event 8, in order: the first part opened by Open (value3 0), the others on the
// data path (value3 1).
std::vector<std::wstring> PartsOpened(const std::vector<Event>& events) {
  std::vector<std::wstring> parts;
  for (const Event& e : events)
    if (e.code == OLKWAVE_WEV_FILE_OPENED) {
      EXPECT_EQ(e.value3, parts.empty() ? 0u : 1u);
      parts.push_back(e.path);
    }
  return parts;
}

// The parts of a split recording by value: named in order, each read alone holds the next run
// of the recording's frames, every part but the last as many as a part takes; OKF parts carry
// one chain with their ordinals, and each part its own index with the one segment that goes on
// through the chain.
void CheckParts(const std::wstring& first, const wchar_t* extension, const std::vector<std::wstring>& parts,
                const std::vector<uint8_t>& want, uint32_t frameBytes, uint64_t framesPerPart) {
  namespace okf = olkwave::okf;
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts[0], first);
  std::vector<uint8_t> joined;
  okf::Header firstHeader;
  uint32_t segment = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    if (i) {
      const std::wstring name = L"-^00" + std::to_wstring(i) + extension;
      EXPECT_EQ(parts[i], first.substr(0, first.size() - wcslen(extension)) + name);
    }
    const std::vector<uint8_t> part = ReadRecording(parts[i]);
    if (i + 1 < parts.size()) {
      EXPECT_EQ(part.size() / frameBytes, framesPerPart);
    }
    joined.insert(joined.end(), part.begin(), part.end());
    if (wcscmp(extension, L".okf") != 0) continue;
    okf::Header h;
    std::vector<okf::SegmentEntry> segments;
    ASSERT_TRUE(IndexOnDisk(parts[i], &h, &segments));
    EXPECT_TRUE(okf::ChainIsSet(h));
    EXPECT_EQ(h.ordinal, i);
    if (i == 0) firstHeader = h;
    EXPECT_EQ(memcmp(h.chain, firstHeader.chain, 16), 0);
    ASSERT_EQ(segments.size(), 1u);
    if (i == 0) segment = segments[0].segment;
    EXPECT_EQ(segments[0].segment, segment);
    EXPECT_EQ(segments[0].frames, part.size() / frameBytes);
  }
  EXPECT_EQ(joined.size() / frameBytes, want.size() / frameBytes);
  EXPECT_TRUE(joined == want);
}

struct SplitKind {
  RecordingKind kind;
  uint64_t framesPerPart;  // of a 1 MB part, 16-bit stereo
};
// OKF: a 1 MB part is two blocks, the second short of one page; WAV: the calls of 4800 frames
// (0.1 s) until the part has reached the split size; OZB: the whole blocks after its header that
// fit the split size.
const SplitKind kSplitKinds[] = {{kRecordingKinds[0], 131064 + 130040},
                                 {kRecordingKinds[1], 55 * 4800},
                                 {kRecordingKinds[2], 4 * ((262144 - 20) / 4)}};

}  // namespace

// A split recording's Writes never wait for the disk, at a part boundary too: with every data
// write held, 2.5 MB of 16-bit stereo in calls of 0.1 s cross two 1 MB part boundaries and every
// call returns; once the disk goes on, the parts hold the recording by value.
TEST_F(WriterTest, WritesAtPartBoundariesReturnWhileTheDiskIsHeld) {
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 13, 29);
  for (const SplitKind& k : kSplitKinds) {
    SCOPED_TRACE(k.kind.what);
    HeldDiskIo io;
    ScopedIo scoped(&io);
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    ASSERT_TRUE(w->SetSplitSize(1));
    const std::wstring path = ScratchDir() + L"\\held" + k.kind.extension;
    ASSERT_TRUE(w->Open(path.c_str(), k.kind.flags | OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE));
    io.Hold();
    int refused = 0;
    {
      AudioThread audioThread([&] {
        for (size_t at = 0; at < audio.size(); at += 9600) refused += !w->Write(&audio[at], 4800, 0);
      });
      EXPECT_TRUE(audioThread.Returned(kMemoryWorkMs)) << "a Write waited for the disk";
      EXPECT_TRUE(io.Entered(kMemoryWorkMs));  // the disk was asked for and held
      io.Go();
    }
    EXPECT_EQ(refused, 0);
    w->Close();
    EXPECT_EQ(w->GetError(), 0u);
    w->Release();
    const std::vector<std::wstring> parts = PartsOpened(ev.Take());
    EXPECT_EQ(parts.size(), 3u);
    CheckParts(path, k.kind.extension, parts, Slice(audio, 0, audio.size()), 4, k.framesPerPart);
  }
}

// A stop whose drain of the pre-record ring crosses part boundaries is memory work under the
// writer's data lock: a Write on the audio thread meanwhile answers while the disk is held (the
// recording has stopped: FALSE with ERROR_SUCCESS). The parts then hold the ring's 10 s.
TEST_F(WriterTest, AStopWhoseDrainCrossesAPartBoundaryLetsWriteAnswerWhileTheDiskIsHeld) {
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 12, 30);
  const size_t ringValues = 2 * 48000 * 10, fedValues = 2 * 48000 * 11;
  for (const SplitKind& k : kSplitKinds) {
    SCOPED_TRACE(k.kind.what);
    HeldDiskIo io;
    ScopedIo scoped(&io);
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    ASSERT_TRUE(w->SetSplitSize(1));
    ASSERT_TRUE(w->SetPreRecordLength(100));
    for (size_t at = 0; at < fedValues; at += 9600) w->Write(&audio[at], 4800, 0);
    const std::wstring path = ScratchDir() + L"\\drain" + k.kind.extension;
    ASSERT_TRUE(w->Open(path.c_str(), k.kind.flags | OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE));
    io.Hold();
    BOOL wrote = TRUE;
    DWORD error = 1;
    {
      AudioThread closing([&] { w->Close(); });
      // The stop has begun to drain the ring (event 15 comes from under the data lock).
      ASSERT_TRUE(ev.WaitFor(OLKWAVE_WEV_PRERECORD_FLUSH, kMemoryWorkMs));
      {
        AudioThread audioThread([&] {
          wrote = w->Write(&audio[fedValues], 4800, 0);
          error = GetLastError();
        });
        EXPECT_TRUE(audioThread.Returned(kMemoryWorkMs)) << "the Write waited for the disk";
        EXPECT_TRUE(io.Entered(kMemoryWorkMs));
        EXPECT_FALSE(closing.Returned(0));  // the stop waits for the disk, the Write did not
        io.Go();
      }
    }
    EXPECT_FALSE(wrote);
    EXPECT_EQ(error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(w->GetError(), 0u);
    w->Release();
    const std::vector<std::wstring> parts = PartsOpened(ev.Take());
    EXPECT_EQ(parts.size(), 2u);
    CheckParts(path, k.kind.extension, parts, Slice(audio, fedValues - ringValues, ringValues), 4,
               k.framesPerPart);
  }
}

// An OKF part that cannot be created (a folder holds its name) is found on the writer thread:
// the Writes that follow are refused with its error, which is the recording's after Close (as
// for any split that fails, without event 1). The part before it is complete, with its index and
// every frame up to the boundary; the folder is left alone.
TEST_F(WriterTest, AnOkfPartThatCannotBeCreatedEndsTheRecordingWithItsError) {
  const uint64_t perPart = kSplitKinds[0].framesPerPart;
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 8, 31);  // 1.5 MB
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
  ASSERT_TRUE(w->SetSplitSize(1));
  const std::wstring dir = ScratchDir();
  ASSERT_TRUE(CreateDirectoryW((dir + L"\\blocked-^001.okf").c_str(), nullptr));
  ASSERT_TRUE(w->Open((dir + L"\\blocked.okf").c_str(), OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE));
  DWORD refusedWith = 0;
  for (size_t at = 0; at < audio.size(); at += 9600)
    if (!w->Write(&audio[at], 4800, 0) && !refusedWith) refusedWith = GetLastError();
  w->Close();
  const DWORD error = w->GetError();
  EXPECT_NE(error, 0u);
  if (refusedWith) {
    EXPECT_EQ(refusedWith, error);
  }
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 0);
  SetLastError(0);
  int16_t s[2] = {};
  EXPECT_FALSE(w->Write(s, 1, 0));  // closed
  w->Release();
  EXPECT_EQ(GetFileAttributesW((dir + L"\\blocked-^001.okf").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            DWORD(FILE_ATTRIBUTE_DIRECTORY));
  const std::vector<std::wstring> parts = PartsOpened(ev.Take());
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(ReadRecording(parts[0]) == Slice(audio, 0, size_t(2 * perPart)));
  ExpectWholeOkfPart(parts[0], 0, perPart);
}

// An OKF recording asks the volume for its free space off the audio path: with the query held (a
// network folder whose link hangs) 3 MB of Writes return, and the recording holds them all once
// the query goes on. The disk-full rule still holds while the query and the disk are held: with
// room for the start's reserve and three and a half blocks, the Write that needs a fifth block
// (four are queued for the held disk) is refused with ERROR_DISK_FULL and event 1 comes once; the
// file keeps the four blocks.
TEST_F(WriterTest, OkfWritesReturnWhileTheFreeSpaceQueryIsHeld) {
  const uint64_t kBlockFrames = (524288 - 32) / 4;
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 17, 32);  // 3.1 MB
  struct Case {
    const char* what;
    bool holdDisk;
    uint64_t freeSpace;  // UINT64_MAX: the volume's own
    DWORD refusedWith;
    uint64_t framesKept;
  };
  // The start's reserve for 16-bit stereo at 48 kHz: a chunk of one block, two seconds of audio,
  // 30 MB and an empty trailer.
  const uint64_t reserve = 524288 + 2 * 192000 + 31457280 + 32;
  const Case cases[] = {
      {"query held", false, UINT64_MAX, 0, audio.size() / 2},
      {"query and disk held, room for 3.5 blocks", true, reserve + 7 * 524288 / 2, ERROR_DISK_FULL, 4 * kBlockFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldDiskIo io;
    ScopedIo scoped(&io);
    io.freeSpace = c.freeSpace;
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    const std::wstring path = ScratchDir() + L"\\query.okf";
    ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_OVERWRITE));
    io.HoldQueries();
    if (c.holdDisk) io.Hold();
    DWORD refusedWith = 0;
    size_t accepted = 0;
    {
      AudioThread audioThread([&] {
        for (size_t at = 0; at < audio.size(); at += 9600) {
          if (!w->Write(&audio[at], 4800, 0)) {
            refusedWith = GetLastError();
            break;
          }
          accepted += 4800;
        }
      });
      EXPECT_TRUE(audioThread.Returned(kMemoryWorkMs)) << "a Write waited for the free-space query";
      if (!c.holdDisk) {
        EXPECT_TRUE(io.QueryEntered(kMemoryWorkMs));  // the writer thread asked, and was held
      }
      io.GoQueries();
      io.Go();
    }
    EXPECT_EQ(refusedWith, c.refusedWith);
    EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), c.refusedWith ? 1 : 0);
    if (c.refusedWith) {
      EXPECT_EQ(accepted, 4 * kBlockFrames / 4800 * 4800);
    }
    w->Close();
    EXPECT_EQ(w->GetError(), c.refusedWith);
    w->Release();
    EXPECT_TRUE(ReadRecording(path) == Slice(audio, 0, size_t(2 * c.framesKept)));
  }
}

// A handler may read the counters at any event, whichever thread raised it: at event 8 of a
// further part (raised on the writer thread) and at event 5 of a Resume called on a control
// thread. While it runs, and it is held there, the Writes on the audio thread go on returning;
// it then reads the duration of every frame written and the bytes the last progress event
// reported. 16-bit stereo at 40 kHz (a frame lasts 250 units), 1 MB parts.
TEST_F(WriterTest, AHandlerReadingTheCountersAtAnyEventNeverHoldsUpWrite) {
  struct Held : WriterEvents {
    void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
      WriterEvents::OnWriterEvent(sender, code, value1, value2, value3);
      if (code != holdCode || value3 != holdValue3 || held.exchange(true)) return;
      SetEvent(entered);
      WaitForSingleObject(gate, INFINITE);
      if (!skipReads) {
        duration = writer->GetDuration();
        bytes = writer->GetBytesWritten();
      }
      SetEvent(handled);
    }
    IOlkWaveFileWriter* writer = nullptr;
    DWORD holdCode = 0, holdValue3 = 0;
    std::atomic<bool> held{false}, skipReads{false};
    uint64_t duration = 0, bytes = 0;
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr), gate = CreateEventW(nullptr, TRUE, FALSE, nullptr),
           handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  };
  struct Case {
    const char* what;
    RecordingKind kind;
    DWORD holdCode, holdValue3;
    size_t callsBeforeHold;  // the next part opens within 90 calls; a Resume is raised before the first
  };
  const Case cases[] = {
      {"OKF, event 8 on the writer thread", kRecordingKinds[0], OLKWAVE_WEV_FILE_OPENED, 1, 90},
      {"OZB, event 8 on the writer thread", kRecordingKinds[2], OLKWAVE_WEV_FILE_OPENED, 1, 90},
      {"OKF, event 5 on a control thread", kRecordingKinds[0], OLKWAVE_WEV_RESUMED, 0, 0},
  };
  const size_t kStep = 4000, kCalls = 100;
  const std::vector<int16_t> audio = Ramp16(2 * kStep * kCalls, 33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held ev;
    ev.holdCode = c.holdCode;
    ev.holdValue3 = c.holdValue3;
    IOlkWaveFileWriter* w = MakeWriter(2, 40000, &ev);
    ev.writer = w;
    ASSERT_TRUE(w->SetSplitSize(1));
    const std::wstring path = ScratchDir() + L"\\counters" + c.kind.extension;
    ASSERT_TRUE(w->Open(path.c_str(), c.kind.flags | OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE));
    if (c.holdCode == OLKWAVE_WEV_RESUMED) w->Pause();
    int refused = 0;
    bool returned = false, entered = false;
    {
      std::thread control([&] {
        if (c.holdCode == OLKWAVE_WEV_RESUMED) w->Resume();
      });
      AudioThread audioThread([&] {
        for (size_t call = 0; call < kCalls; ++call) {
          // The rest of the calls come while the handler is held.
          if (call == c.callsBeforeHold) entered = WaitForSingleObject(ev.entered, kMemoryWorkMs) == WAIT_OBJECT_0;
          refused += !w->Write(&audio[2 * kStep * call], DWORD(kStep), 0);
        }
      });
      returned = audioThread.Returned(kMemoryWorkMs);
      // Without the mend the held handler would wait for the Write that waits for it.
      ev.skipReads = !returned;
      SetEvent(ev.gate);
      control.join();
    }
    EXPECT_TRUE(entered);
    EXPECT_TRUE(returned) << "a Write waited for the handler";
    EXPECT_EQ(WaitForSingleObject(ev.handled, kMemoryWorkMs), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(refused, 0);
    w->Close();
    EXPECT_EQ(w->GetError(), 0u);
    w->Release();
    // The last Write's progress, raised while the handler was held, came at the next chance
    // after it (here the Close).
    const uint64_t total = uint64_t(kStep) * kCalls * 250;
    uint64_t reported = 0;
    for (const Event& e : ev.Take())
      if (e.code == OLKWAVE_WEV_PROGRESS && e.duration == total && !reported) reported = e.bytes;
    if (returned) {
      EXPECT_EQ(ev.duration, total);
      EXPECT_NE(reported, 0u);
      EXPECT_EQ(ev.bytes, reported);
    }
    const std::vector<std::wstring> parts = PartsOpened(ev.Take());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(ReadRecording(parts[0]).size() + ReadRecording(parts[1]).size() == audio.size() * 2);
    for (HANDLE e : {ev.entered, ev.gate, ev.handled}) CloseHandle(e);
  }
}

// The events a Write raises while another thread's handler runs are handed on by that thread
// once its handler returns, a few at most: a newer progress event supersedes the older ones
// still queued, and a thread hands on rounds of progress events alone only a few times. A counter
// read on another thread hands on nothing. The handler is slower than the events: each event it
// gets on a control thread lets the audio thread write once more (a call that raises at least
// one event), so handing on without end would use up the calls. A Resume is held at its own
// event while the audio thread writes four calls; then:
//  - that Resume hands on, after its own events, the four calls' newest progress and a few more;
//  - a counter read on a reader thread hands on nothing and reads every frame written;
//  - a Pause hands on what was left, a few at most;
//  - after a second held Resume the same; Close hands on what is left, then event 3.
// Every event arrives once, in order, and the file holds every frame written while not paused.
TEST_F(WriterTest, EventsQueuedBehindAnotherThreadsHandlerComeWhenItReturnsAFewAtMost) {
  const DWORD kFrames = 65536;  // more than an OZB block: every call finishes a block
  const int kHeldWrites = 4, kMaxWrites = 40;
  const size_t kAFew = 3;  // events of the audio thread one call hands on
  const std::vector<int16_t> audio = Ramp16(size_t(2) * kFrames * kMaxWrites, 36);
  // Writes on a thread of their own, one at each request, which returns once the Write has.
  class Audio {
   public:
    Audio(IOlkWaveFileWriter* w, const std::vector<int16_t>& audio, std::vector<uint8_t>* kept, DWORD frames)
        : thread_([this, w, &audio, kept, frames] {
            id = GetCurrentThreadId();
            for (int call = 0; WaitForSingleObject(go_, kMemoryWorkMs) == WAIT_OBJECT_0 && !quit_; ++call) {
              const int16_t* at = &audio[size_t(2) * frames * call];
              refused += !w->Write(at, frames, 0);
              if (!paused) {
                const BYTE* b = reinterpret_cast<const BYTE*>(at);
                kept->insert(kept->end(), b, b + size_t(4) * frames);
              }
              ++writes;
              SetEvent(wrote_);
            }
          }) {}
    ~Audio() {
      quit_ = true;
      ReleaseSemaphore(go_, 1, nullptr);
      thread_.join();
      CloseHandle(go_);
      CloseHandle(wrote_);
    }
    // False once the calls are used up (a hand-on without end), or when the Write did not return.
    bool WriteOnce() {
      if (writes.load() >= kMaxWrites) return false;
      ReleaseSemaphore(go_, 1, nullptr);
      return WaitForSingleObject(wrote_, kMemoryWorkMs) == WAIT_OBJECT_0;
    }
    std::atomic<DWORD> id{0};
    std::atomic<bool> paused{false};
    std::atomic<int> writes{0}, refused{0};

   private:
    HANDLE go_ = CreateSemaphoreW(nullptr, 0, 1000, nullptr), wrote_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> quit_{false};
    std::thread thread_;
  };
  struct Slow : WriterEvents {
    void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
      WriterEvents::OnWriterEvent(sender, code, value1, value2, value3);
      if (GetCurrentThreadId() != control.load()) return;
      if (code == holdCode && !held.exchange(true)) {
        SetEvent(entered);
        WaitForSingleObject(gate, kMemoryWorkMs);
      } else if (code == OLKWAVE_WEV_PROGRESS && (!holdCode || held)) {
        // Slower than the events: the audio thread raises more meanwhile. Bounded, so that
        // handing on without end shows as too many events here. (A Resume's own progress, of the
        // block its gap ends, comes before its event.)
        audio->WriteOnce();
      }
    }
    Audio* audio = nullptr;
    std::atomic<DWORD> control{0}, holdCode{0};
    std::atomic<bool> held{false};
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr), gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  };
  const RecordingKind kinds[] = {kRecordingKinds[0], kRecordingKinds[2]};
  for (const RecordingKind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    Slow ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    const std::wstring path = ScratchDir() + L"\\handing" + kind.extension;
    ASSERT_TRUE(w->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
    w->Pause();
    std::vector<uint8_t> kept;
    Audio audioThread(w, audio, &kept, kFrames);
    ev.audio = &audioThread;
    // Runs one call on a thread of its own; with holdCode, its own event is held while the audio
    // thread writes kHeldWrites calls. Answers the events that thread got, in order.
    const auto onThread = [&](std::function<void()> call, DWORD holdCode) {
      const size_t before = ev.Take().size();
      ResetEvent(ev.entered);
      ResetEvent(ev.gate);
      ev.held = false;
      ev.holdCode = holdCode;
      std::thread t([&] {
        ev.control = GetCurrentThreadId();
        call();
      });
      if (holdCode) {
        EXPECT_EQ(WaitForSingleObject(ev.entered, kMemoryWorkMs), DWORD(WAIT_OBJECT_0));
        for (int i = 0; i < kHeldWrites; ++i) EXPECT_TRUE(audioThread.WriteOnce()) << "a Write waited for the handler";
      }
      SetEvent(ev.gate);
      t.join();
      const DWORD id = ev.control.exchange(0);
      std::vector<Event> got;
      const std::vector<Event> all = ev.Take();
      for (size_t i = before; i < all.size(); ++i)
        if (all[i].thread == id) got.push_back(all[i]);
      return got;
    };
    const auto frameOf = [](const Event& e) { return uint64_t(std::llround(double(e.duration) * 48000 / 1e7)); };
    // A control call's events: its own (for a Resume, the progress of the block its gap ends
    // (OZB), with frames recorded before it began, then its event), then those the audio thread
    // queued while the call's handler held the lock, in order and a few at most. Answers those.
    const auto handedOnBy = [&](const std::vector<Event>& got, DWORD code, uint64_t recordedBefore) {
      std::vector<Event> handedOn;
      size_t i = 0;
      for (; i < got.size() && got[i].code != code; ++i) {
        EXPECT_EQ(got[i].code, DWORD(OLKWAVE_WEV_PROGRESS));
        EXPECT_LE(frameOf(got[i]), recordedBefore);
      }
      EXPECT_LT(i, got.size()) << "no event " << code;
      for (++i; i < got.size(); ++i) {
        EXPECT_EQ(got[i].code, DWORD(OLKWAVE_WEV_PROGRESS));
        if (!handedOn.empty()) {
          EXPECT_GT(frameOf(got[i]), frameOf(handedOn.back()));
        }
        handedOn.push_back(got[i]);
      }
      EXPECT_LE(handedOn.size(), kAFew) << "handed on without end";
      return handedOn;
    };
    const auto recorded = [&] { return uint64_t(kept.size() / 4); };

    // The held Resume hands on the four calls' newest progress once its handler returns.
    std::vector<Event> got = handedOnBy(onThread([&] { w->Resume(); }, OLKWAVE_WEV_RESUMED), OLKWAVE_WEV_RESUMED, 0);
    const uint64_t first = uint64_t(kFrames) * kHeldWrites;
    ASSERT_FALSE(got.empty()) << "the held calls' events waited";
    EXPECT_LE(frameOf(got[0]), first);
    EXPECT_GT(frameOf(got[0]), first - kFrames);
    EXPECT_EQ(audioThread.writes, kHeldWrites + int(got.size()));
    uint64_t duration = 0;
    EXPECT_TRUE(onThread([&] { duration = w->GetDuration(); }, 0).empty()) << "the counter read handed events on";
    EXPECT_EQ(uint64_t(std::llround(double(duration) * 48000 / 1e7)), recorded());
    audioThread.paused = true;
    int writes = audioThread.writes;
    got = handedOnBy(onThread([&] { w->Pause(); }, 0), OLKWAVE_WEV_PAUSED, recorded());
    EXPECT_EQ(audioThread.writes, writes + int(got.size()));

    // A second held Resume, the same; Close hands on what is left, then 3.
    audioThread.paused = false;
    const uint64_t resumedAt = recorded();
    writes = audioThread.writes;
    got = handedOnBy(onThread([&] { w->Resume(); }, OLKWAVE_WEV_RESUMED), OLKWAVE_WEV_RESUMED, resumedAt);
    ASSERT_FALSE(got.empty()) << "the held calls' events waited";
    EXPECT_LE(frameOf(got[0]), resumedAt + uint64_t(kFrames) * kHeldWrites);
    EXPECT_GT(frameOf(got[0]), resumedAt + uint64_t(kFrames) * (kHeldWrites - 1));
    EXPECT_EQ(audioThread.writes, writes + kHeldWrites + int(got.size()));
    EXPECT_EQ(audioThread.refused, 0);
    audioThread.paused = true;  // its calls from here on come after the recording
    const uint64_t second = recorded();
    const size_t before = ev.Take().size();
    got = onThread([&] { w->Close(); }, 0);
    EXPECT_EQ(ev.Take().size() - before, got.size());  // all on the closing thread
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().code, DWORD(OLKWAVE_WEV_STOPPED));
    EXPECT_LE(got.size(), kAFew + 1);
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i].code, DWORD(OLKWAVE_WEV_PROGRESS));
      EXPECT_LE(frameOf(got[i]), second);
    }

    // Once each, in order (the block a gap ends is reported again, with its whole size).
    uint64_t lastDuration = 0, lastBytes = 0;
    for (const Event& e : ev.Take())
      if (e.code == OLKWAVE_WEV_PROGRESS && e.value3 == 1) {
        EXPECT_TRUE(e.duration > lastDuration || (e.duration == lastDuration && e.bytes > lastBytes));
        lastDuration = e.duration;
        lastBytes = e.bytes;
      }
    EXPECT_EQ(w->GetError(), 0u);
    w->Release();
    EXPECT_EQ(recorded(), second);
    EXPECT_TRUE(ReadRecording(path) == kept);
    for (HANDLE e : {ev.entered, ev.gate}) CloseHandle(e);
  }
}

// A part that cannot be created (a folder holds its name), or whose index cannot be written, ends
// an OKF recording there also when later boundaries were queued behind it while the disk was
// held: once the writer has found the failure no later part is created or written, and the Writes
// are refused with its error. A failed index write is the recording's error (event 1, once); a
// part that cannot be created is the error of the Write that split, as for any split. Every part
// before the failed one keeps its run of frames up to its boundary, with its index.
TEST_F(WriterTest, AFailedOkfPartStopsThePartsQueuedBehindIt) {
  const uint64_t perPart = kSplitKinds[0].framesPerPart;
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 34, 34);  // 6.2 MB: five boundaries
  struct Case {
    const char* what;
    int blockedPart;    // a folder holds this part's name (0: none)
    int failedIndex;    // the index write of this part fails (-1: none)
    HeldDiskIo::IndexStep step;
    int partsOpened;    // event 8
    DWORD error;        // 0: whichever the system gives for the folder
    int errorEvents;
  };
  // A part whose header with its index reached the disk is followed by readers: a failed trailer
  // or end of file keeps the chain, and every frame the Writes took is read from part 0 on.
  const Case cases[] = {
      {"part ^001 cannot be created", 1, -1, HeldDiskIo::kIndexHeader, 1, 0, 0},
      {"the index of part 0 cannot be written", 0, 0, HeldDiskIo::kIndexHeader, 1, ERROR_IO_DEVICE, 1},
      {"the index of part ^001 cannot be written", 0, 1, HeldDiskIo::kIndexHeader, 2, ERROR_IO_DEVICE, 1},
      {"the index of part ^002 cannot be written", 0, 2, HeldDiskIo::kIndexHeader, 3, ERROR_IO_DEVICE, 1},
      {"the trailer of part 0 cannot be written", 0, 0, HeldDiskIo::kIndexTrailer, 7, ERROR_IO_DEVICE, 1},
      {"the trailer of part ^001 cannot be written", 0, 1, HeldDiskIo::kIndexTrailer, 7, ERROR_IO_DEVICE, 1},
      {"the end of part ^001 cannot be set", 0, 1, HeldDiskIo::kIndexEnd, 7, ERROR_IO_DEVICE, 1},
  };
  const auto partName = [](int part) {
    return part == 0 ? std::wstring(L"\\queued.okf") : L"\\queued-^00" + std::to_wstring(part) + L".okf";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldDiskIo io;
    if (c.failedIndex >= 0) io.failIndexOf = partName(c.failedIndex);
    io.failStep = c.step;
    ScopedIo scoped(&io);
    WriterEvents ev;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    ASSERT_TRUE(w->SetSplitSize(1));
    const std::wstring dir = ScratchDir();
    if (c.blockedPart) {
      ASSERT_TRUE(CreateDirectoryW((dir + partName(c.blockedPart)).c_str(), nullptr));
    }
    ASSERT_TRUE(w->Open((dir + partName(0)).c_str(), OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE));
    io.Hold();
    int refused = 0;
    {
      AudioThread audioThread([&] {
        for (size_t at = 0; at < audio.size(); at += 9600) refused += !w->Write(&audio[at], 4800, 0);
      });
      EXPECT_TRUE(audioThread.Returned(kMemoryWorkMs));
      EXPECT_TRUE(io.Entered(kMemoryWorkMs));
      io.Go();
    }
    EXPECT_EQ(refused, 0);  // nothing was found while the disk was held
    // The writer thread finds the failure once the disk goes on.
    const DWORD start = GetTickCount();
    while (w->GetError() == 0 && GetTickCount() - start < kMemoryWorkMs) Sleep(1);
    const DWORD error = w->GetError();
    EXPECT_NE(error, 0u);
    if (c.error) {
      EXPECT_EQ(error, c.error);
    }
    int16_t s[2] = {};
    SetLastError(0);
    EXPECT_FALSE(w->Write(s, 1, 0));
    EXPECT_EQ(GetLastError(), error);
    w->Close();
    EXPECT_EQ(w->GetError(), error);
    w->Release();
    const std::vector<std::wstring> parts = PartsOpened(ev.Take());
    EXPECT_EQ(parts.size(), size_t(c.partsOpened));
    const int firstGone = c.step != HeldDiskIo::kIndexHeader ? 7 : c.blockedPart ? c.blockedPart + 1 : c.failedIndex + 1;
    for (int part = firstGone; part <= 6; ++part) EXPECT_FALSE(Exists(dir + partName(part))) << part;
    EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), c.errorEvents);
    for (const Event& e : ev.Take())
      if (e.code == OLKWAVE_WEV_ERROR) {
        EXPECT_EQ(e.value1, UINT_PTR(error));
      }
    if (c.step != HeldDiskIo::kIndexHeader) {
      // Each part but the failed one whole with its index, and the chain read from part 0 on.
      for (size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(i);
        if (int(i) == c.failedIndex) continue;
        const uint64_t frames = i + 1 < parts.size() ? perPart : audio.size() / 2 - perPart * i;
        ExpectWholeOkfPart(parts[i], uint32_t(i), frames);
      }
      IOlkWaveFileReader* r = OpenReader(dir + partName(0), 1);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(ReadSegment(r, 0) == Slice(audio, 0, audio.size()));
      r->Release();
      continue;
    }
    const int whole = c.blockedPart ? c.blockedPart : c.failedIndex;
    for (int i = 0; i < whole && i < int(parts.size()); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(ReadRecording(parts[size_t(i)]) == Slice(audio, size_t(2 * perPart * i), size_t(2 * perPart)));
      ExpectWholeOkfPart(parts[size_t(i)], uint32_t(i), perPart);
    }
  }
}

// A WAV recording whose last write, inside the stop, is cut short by a full disk ends with the
// error like any failed write of the data path: ERROR_WRITE_FAULT, event 1 once. The file keeps
// what reached the disk, its header telling that much.
TEST_F(WriterTest, AShortLastWavWriteEndsTheRecordingWithItsError) {
  FaultyIo io;
  io.cutShort = true;
  ScopedIo scoped(&io);
  WriterEvents ev;
  IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
  const std::wstring path = ScratchDir() + L"\\short.wav";
  ASSERT_TRUE(w->Open(path.c_str(), OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE));
  // Two whole buffers of the writer and 50,000 bytes more; the disk takes 20,000 of those.
  io.growthLeft = 2 * 192512 + 20000;
  const size_t values = (2 * 192512 + 50000 - 44) / 2;
  const std::vector<int16_t> audio = Ramp16(values, 35);
  for (size_t frame = 0; frame < values / 2; frame += 4800)
    ASSERT_TRUE(w->Write(&audio[2 * frame], DWORD(std::min<size_t>(4800, values / 2 - frame)), 0));
  w->Close();
  EXPECT_EQ(w->GetError(), DWORD(ERROR_WRITE_FAULT));
  EXPECT_EQ(ev.Count(OLKWAVE_WEV_ERROR), 1);
  for (const Event& e : ev.Take())
    if (e.code == OLKWAVE_WEV_ERROR) {
      EXPECT_EQ(e.value1, UINT_PTR(ERROR_WRITE_FAULT));
    }
  w->Release();
  const WavContent c = ParseWritten(path);
  EXPECT_EQ(c.data.size(), 2u * 192512 + 20000 - 44);
  EXPECT_EQ(c.dataSize, c.data.size());
  EXPECT_TRUE(c.data == Slice(audio, 0, c.data.size() / 2));
}

namespace {

// Closes the writer from its handler of one event, the first time it comes; with a next path it
// then opens the next clip there (no limit, the ring emptied), as a client that moves on does.
class ClosingHandler : public IOlkWaveFileWriterCallback {
 public:
  ClosingHandler(DWORD closeOn, std::wstring next, DWORD flags)
      : closeOn_(closeOn), next_(std::move(next)), flags_(flags) {}
  void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
    events.OnWriterEvent(sender, code, value1, value2, value3);
    if (code != closeOn_ || handled) return;
    handled = true;
    IOlkWaveFileWriter* w = static_cast<IOlkWaveFileWriter*>(sender);
    w->Close();
    closedInside = !w->IsOpen();
    if (next_.empty()) return;
    w->SetTimeLimit(0);
    w->SetSizeLimit(0);
    w->ClearPreRecord();
    reopened = w->Open(next_.c_str(), flags_);
  }
  WriterEvents events;
  bool handled = false, closedInside = false;
  BOOL reopened = FALSE;

 private:
  DWORD closeOn_;
  std::wstring next_;
  DWORD flags_;
};

}  // namespace

// A handler that closes, or closes and opens the next clip, on an event handed on inside Close
// (the stop's write of the ring reaching a limit, or memory running out in the stop): the stop
// goes on inside the nested Close, so the recording gets its remaining events there, 3 once and
// last, and its file keeps the ring's frames it took. The outer Close then finds the recording
// ended and leaves the clip its handler opened open: that one records what comes after and ends
// at its own Close.
TEST_F(WriterTest, AHandlerThatClosesOnAnEventHandedOnInsideCloseEndsTheRecordingOnce) {
  constexpr uint32_t kRate = 48000;
  struct Case {
    const char* what;
    DWORD closeOn;
    DWORD timeLimit, sizeLimit;
    bool noMemory;  // memory runs out as the stop begins
    std::vector<DWORD> stopEvents;  // after 8 and 2 of Open, without progress
  };
  const Case cases[] = {
      {"time limit", OLKWAVE_WEV_TIME_LIMIT, 3, 0, false,
       {OLKWAVE_WEV_PRERECORD_FLUSH, OLKWAVE_WEV_TIME_LIMIT, OLKWAVE_WEV_PRERECORD_FLUSH, OLKWAVE_WEV_STOPPED}},
      {"size limit", OLKWAVE_WEV_SIZE_LIMIT, 0, 1, false,
       {OLKWAVE_WEV_PRERECORD_FLUSH, OLKWAVE_WEV_SIZE_LIMIT, OLKWAVE_WEV_PRERECORD_FLUSH, OLKWAVE_WEV_STOPPED}},
      {"no memory", OLKWAVE_WEV_ERROR, 0, 0, true, {OLKWAVE_WEV_ERROR, OLKWAVE_WEV_STOPPED}},
  };
  const std::vector<int16_t> ring = Ramp16(2 * kRate * 6, 61), next = Ramp16(2 * kRate, 62);
  for (const RecordingKind& kind : {kRecordingKinds[0], kRecordingKinds[2]}) {
    for (const Case& c : cases) {
      for (const bool opensNext : {false, true}) {
        SCOPED_TRACE(std::string(kind.what) + ": " + c.what + (opensNext ? ", closes and opens" : ", closes"));
        const std::wstring dir = ScratchDir();
        const std::wstring first = dir + L"\\first" + kind.extension, second = dir + L"\\second" + kind.extension;
        const DWORD flags = kind.flags | OLKWAVE_OPEN_OVERWRITE;
        ClosingHandler handler(c.closeOn, opensNext ? second : std::wstring(), flags);
        IOlkWaveFileWriter* w = MakeWriter(2, kRate, nullptr);
        w->SetCallback(&handler);
        ASSERT_TRUE(w->SetPreRecordLength(60));
        for (size_t at = 0; at < ring.size(); at += 9600) w->Write(&ring[at], 4800, 0);
        w->SetTimeLimit(c.timeLimit);
        w->SetSizeLimit(c.sizeLimit);
        ASSERT_TRUE(w->Open(first.c_str(), flags));
        if (c.noMemory) FailAllocation(1);
        w->Close();  // no Write since Open: the stop writes the ring out
        FailAllocation(0);
        EXPECT_TRUE(handler.handled);
        EXPECT_TRUE(handler.closedInside);
        EXPECT_EQ(handler.reopened, opensNext ? TRUE : FALSE);
        EXPECT_EQ(w->IsOpen(), opensNext ? TRUE : FALSE);
        if (opensNext) {
          for (size_t at = 0; at < next.size(); at += 9600) EXPECT_TRUE(w->Write(&next[at], 4800, 0));
          w->Close();
        }
        w->Release();
        std::vector<DWORD> want = {OLKWAVE_WEV_FILE_OPENED, OLKWAVE_WEV_STARTED};
        want.insert(want.end(), c.stopEvents.begin(), c.stopEvents.end());
        if (opensNext) {
          for (DWORD code : {OLKWAVE_WEV_FILE_OPENED, OLKWAVE_WEV_STARTED, OLKWAVE_WEV_STOPPED}) want.push_back(code);
        }
        EXPECT_EQ(handler.events.Codes(), want);
        const DWORD self = GetCurrentThreadId();
        for (const Event& e : handler.events.Take()) EXPECT_EQ(e.thread, self) << e.code;
        const std::vector<uint8_t> taken = ReadRecording(first, c.noMemory);
        EXPECT_TRUE(IsPrefix(taken, Slice(ring, 0, ring.size())));
        if (c.noMemory) {
          EXPECT_TRUE(taken.empty());
        } else {
          EXPECT_GE(taken.size(), size_t(2 * 2 * kRate));  // at least 2 s of the ring's 6
          EXPECT_LT(taken.size(), ring.size() * 2);
        }
        if (opensNext) {
          EXPECT_TRUE(ReadRecording(second) == Slice(next, 0, next.size()));
        }
      }
    }
  }
}

// A client that stops writing once Write answers FALSE (a limit reached, or an error in its last
// Write) gets the events of its last Writes without any further call, also when another thread's
// handler held the callback lock while they were raised: that thread hands them on before its
// call returns. Here a Resume's handler is held while the audio thread writes calls of 0.1 s
// until the answer is FALSE; the Resume then hands on the limit or the error, after the newest
// progress, and Close adds only its own events.
TEST_F(WriterTest, AClientThatStopsAfterAFalseAnswerGetsItsLastEventsWithoutAnotherCall) {
  struct Held : WriterEvents {
    void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
      WriterEvents::OnWriterEvent(sender, code, value1, value2, value3);
      if (code != OLKWAVE_WEV_RESUMED) return;
      SetEvent(entered);
      WaitForSingleObject(gate, INFINITE);
    }
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr), gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  };
  struct Case {
    const char* what;
    DWORD timeLimit, sizeLimit;
    bool noMemory;  // the first Write, which begins writing the ring out, finds no memory
    DWORD last;     // the event of the last Write
    DWORD answer;   // its last error
  };
  const Case cases[] = {
      {"time limit", 1, 0, false, OLKWAVE_WEV_TIME_LIMIT, ERROR_SUCCESS},
      {"size limit", 0, 1, false, OLKWAVE_WEV_SIZE_LIMIT, ERROR_SUCCESS},
      {"no memory in the last Write", 0, 0, true, OLKWAVE_WEV_ERROR, ERROR_OUTOFMEMORY},
  };
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 10, 71);
  for (const RecordingKind& kind : {kRecordingKinds[0], kRecordingKinds[2]}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.what) + ": " + c.what);
      Held ev;
      IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
      ASSERT_TRUE(w->SetPreRecordLength(c.noMemory ? 10 : 0));
      if (c.noMemory) w->Write(&audio[0], 48000, 0);  // the ring's second
      w->SetTimeLimit(c.timeLimit);
      w->SetSizeLimit(c.sizeLimit);
      const std::wstring path = ScratchDir() + L"\\stops" + kind.extension;
      ASSERT_TRUE(w->Open(path.c_str(), kind.flags | OLKWAVE_OPEN_OVERWRITE));
      w->Pause();
      DWORD control = 0;
      std::thread resume([&] {
        control = GetCurrentThreadId();
        w->Resume();
      });
      if (WaitForSingleObject(ev.entered, kMemoryWorkMs) != WAIT_OBJECT_0) {
        SetEvent(ev.gate);
        resume.join();
        FAIL() << "the Resume's handler never ran";
      }
      DWORD answer = 0;
      size_t accepted = 0;
      {
        AudioThread audioThread([&] {
          if (c.noMemory) FailAllocation(1);
          for (size_t at = 0; at < audio.size(); at += 9600, accepted += 4800) {
            if (!w->Write(&audio[at], 4800, 0)) {
              answer = GetLastError();
              break;
            }
          }
          FailAllocation(0);
        });
        EXPECT_TRUE(audioThread.Returned(kMemoryWorkMs)) << "a Write waited for the handler";
      }
      EXPECT_EQ(answer, c.answer);
      EXPECT_LT(accepted, audio.size() / 2);
      EXPECT_EQ(ev.Count(c.last), 0);  // held behind the Resume's handler
      SetEvent(ev.gate);
      resume.join();
      // No call since the FALSE answer, but the Resume's.
      std::vector<Event> events = ev.Take();
      size_t at = 0;
      while (at < events.size() && events[at].code != c.last) ++at;
      ASSERT_LT(at, events.size()) << "event " << c.last << " waits for a further call";
      EXPECT_EQ(events[at].thread, control);
      EXPECT_EQ(events[at].value3, 1u);
      EXPECT_EQ(at + 1, events.size());  // the last
      uint64_t reported = 0;
      if (!c.noMemory) {
        // The newest progress before it, with every frame the limit took (by duration).
        ASSERT_GE(at, 1u);
        const Event& p = events[at - 1];
        EXPECT_EQ(p.code, DWORD(OLKWAVE_WEV_PROGRESS));
        EXPECT_EQ(p.thread, control);
        reported = uint64_t(std::llround(double(p.duration) * 48000 / 1e7));
      } else {
        EXPECT_EQ(events[at].value1, UINT_PTR(ERROR_OUTOFMEMORY));
      }
      w->Close();
      events = ev.Take();
      EXPECT_EQ(events.back().code, DWORD(OLKWAVE_WEV_STOPPED));
      EXPECT_EQ(ev.Count(c.last), 1);
      w->Release();
      if (!c.noMemory) {
        const std::vector<uint8_t> back = ReadRecording(path);
        EXPECT_EQ(back.size() / 4, reported);
        EXPECT_TRUE(IsPrefix(back, Slice(audio, 0, audio.size())));
      }
      CloseHandle(ev.entered);
      CloseHandle(ev.gate);
    }
  }
}

// One Write hands on a few events whatever the backlog: the progress of the calls a handler
// elsewhere kept waiting is superseded by the newest, so the Write after it hands on that one and
// its own. A handler slower than the events (held at event 8 of a part on the writer thread, or
// at event 5 on a control thread) lets the audio thread write 40 calls of 65,536 frames meanwhile,
// each finishing a block (OZB) or every second one (OKF). Counted: the handlers each Write runs.
TEST_F(WriterTest, OneWriteHandsOnAFewEventsWhateverTheBacklog) {
  struct Counting : WriterEvents {
    void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
      WriterEvents::OnWriterEvent(sender, code, value1, value2, value3);
      if (GetCurrentThreadId() == audio.load() && call.load() >= 0) ++inCall[size_t(call.load())];
      if (code != holdCode || value3 != holdValue3 || held.exchange(true)) return;
      SetEvent(entered);
      WaitForSingleObject(gate, INFINITE);
    }
    std::atomic<DWORD> audio{0};
    std::atomic<int> call{-1};
    std::vector<int> inCall;
    DWORD holdCode = 0, holdValue3 = 0;
    std::atomic<bool> held{false};
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr), gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  };
  struct Case {
    const char* what;
    RecordingKind kind;
    DWORD holdCode, holdValue3;
  };
  const Case cases[] = {
      {"OKF, event 8 held on the writer thread", kRecordingKinds[0], OLKWAVE_WEV_FILE_OPENED, 1},
      {"OZB, event 8 held on the writer thread", kRecordingKinds[2], OLKWAVE_WEV_FILE_OPENED, 1},
      {"OKF, event 5 held on a control thread", kRecordingKinds[0], OLKWAVE_WEV_RESUMED, 0},
  };
  const DWORD kFrames = 65536;
  const int kBefore = 8, kHeld = 40, kAfter = 4, kCalls = kBefore + kHeld + kAfter;
  const std::vector<int16_t> audio = Ramp16(size_t(2) * kFrames * kCalls, 81);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Counting ev;
    ev.inCall.assign(kCalls, 0);
    ev.holdCode = c.holdCode;
    ev.holdValue3 = c.holdValue3;
    IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
    ASSERT_TRUE(w->SetSplitSize(1));
    const std::wstring path = ScratchDir() + L"\\backlog" + c.kind.extension;
    ASSERT_TRUE(w->Open(path.c_str(), c.kind.flags | OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE));
    if (c.holdCode == OLKWAVE_WEV_RESUMED) w->Pause();
    HANDLE heldDone = CreateEventW(nullptr, TRUE, FALSE, nullptr), after = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool entered = false, goOn = false;
    int refused = 0;
    {
      std::thread control([&] {
        if (c.holdCode == OLKWAVE_WEV_RESUMED) w->Resume();
      });
      AudioThread audioThread([&] {
        ev.audio = GetCurrentThreadId();
        for (int call = 0; call < kCalls; ++call) {
          // A part opens within the first calls; then the held calls; then those after the hold.
          if (call == (c.holdCode == OLKWAVE_WEV_RESUMED ? 0 : kBefore))
            entered = WaitForSingleObject(ev.entered, kMemoryWorkMs) == WAIT_OBJECT_0;
          if (call == kBefore + kHeld) {
            SetEvent(heldDone);
            goOn = WaitForSingleObject(after, kMemoryWorkMs) == WAIT_OBJECT_0;
          }
          ev.call = call;
          refused += !w->Write(&audio[size_t(2) * kFrames * call], kFrames, 0);
          ev.call = -1;
        }
      });
      EXPECT_EQ(WaitForSingleObject(heldDone, kMemoryWorkMs), DWORD(WAIT_OBJECT_0)) << "a Write waited for the handler";
      SetEvent(ev.gate);
      control.join();
      SetEvent(after);
      EXPECT_TRUE(audioThread.Returned(kMemoryWorkMs));
    }
    EXPECT_TRUE(entered);
    EXPECT_TRUE(goOn);
    EXPECT_EQ(refused, 0);
    w->Close();
    w->Release();
    CloseHandle(heldDone);
    CloseHandle(after);
    const int most = *std::max_element(ev.inCall.begin(), ev.inCall.end());
    EXPECT_LE(most, 3) << "one Write ran " << most << " handlers";
    // The first progress after the held event carries the newest totals: the held calls', or
    // those of a Write after them, which superseded theirs (where the writer thread's handler was
    // held, a pool thread hands them on, and a Write that comes first supersedes them again).
    const std::vector<Event> events = ev.Take();
    size_t at = 0;
    while (at < events.size() && !(events[at].code == c.holdCode && events[at].value3 == c.holdValue3)) ++at;
    while (at < events.size() && events[at].code != OLKWAVE_WEV_PROGRESS) ++at;
    ASSERT_LT(at, events.size());
    const uint64_t frames = uint64_t(std::llround(double(events[at].duration) * 48000 / 1e7));
    EXPECT_GT(frames, uint64_t(kFrames) * (kBefore + kHeld - 2));
    EXPECT_LE(frames, uint64_t(kFrames) * kCalls);
    for (HANDLE e : {ev.entered, ev.gate}) CloseHandle(e);
  }
}

// The same where the handler that held the callback lock ran on a format writer's own thread:
// the events the audio thread's last Writes queued meanwhile come once that handler returns, with
// no further call, on a thread where a handler may close. OKF and OZB: the writer thread's event 8
// of a split's second part is held while the audio thread writes calls of 0.1 s until the time
// limit's FALSE answer; the newest progress, then 7, must come. WAV (whose thread raises its own
// progress and limits): the writer thread's first progress is held while the audio thread writes
// until a Write runs out of memory; its 1 must come. A handler of that last event that closes
// ends the recording there, and the writer released right after that Close waits for the handler
// to return before it goes.
TEST_F(WriterTest, EventsQueuedBehindAFormatWritersHandlerComeWithoutAnotherCall) {
  constexpr DWORD kReleaseWaitMs = 1000;  // how long the closing handler lets a release overtake it
  struct Held : WriterEvents {
    void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
      WriterEvents::OnWriterEvent(sender, code, value1, value2, value3);
      if (code == holdCode && value3 == 1 && !held.exchange(true)) {
        writerThread = GetCurrentThreadId();
        SetEvent(entered);
        WaitForSingleObject(gate, INFINITE);
        return;
      }
      if (code != last) return;
      if (closes) {
        IOlkWaveFileWriter* w = static_cast<IOlkWaveFileWriter*>(sender);
        w->Close();
        closedInside = !w->IsOpen();
      }
      SetEvent(came);
      if (closes) {
        releasedMeanwhile = WaitForSingleObject(released, kReleaseWaitMs) == WAIT_OBJECT_0;
        SetEvent(returning);
      }
    }
    DWORD holdCode = 0, last = 0;
    bool closes = false;
    std::atomic<bool> held{false}, closedInside{false}, releasedMeanwhile{false};
    std::atomic<DWORD> writerThread{0};
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr), gate = CreateEventW(nullptr, TRUE, FALSE, nullptr),
           came = CreateEventW(nullptr, TRUE, FALSE, nullptr), released = CreateEventW(nullptr, TRUE, FALSE, nullptr),
           returning = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  };
  struct Case {
    RecordingKind kind;
    DWORD holdCode;          // held on the writer thread, the first time
    size_t callsBeforeHold;  // Writes before the audio thread waits for the hold
    DWORD last;              // the event of the last Write
  };
  // OKF and OZB: 7.2 s, the second part is queued (OKF from 5.44 s, OZB with its first block at
  // 6.83 s); the limit comes with the block that ends past 7 s (8.17 s, 8.19 s). WAV: the first
  // Write's block; memory runs out in one of the next 64 (the writer's block queue grows).
  const Case cases[] = {{kRecordingKinds[0], OLKWAVE_WEV_FILE_OPENED, 72, OLKWAVE_WEV_TIME_LIMIT},
                        {kRecordingKinds[2], OLKWAVE_WEV_FILE_OPENED, 72, OLKWAVE_WEV_TIME_LIMIT},
                        {kRecordingKinds[1], OLKWAVE_WEV_PROGRESS, 1, OLKWAVE_WEV_ERROR}};
  const std::vector<int16_t> audio = Ramp16(2 * 48000 * 12, 73);
  for (const Case& c : cases) {
    for (const bool closes : {false, true}) {
      SCOPED_TRACE(std::string(c.kind.what) + (closes ? ", the handler of the last event closes" : ""));
      const bool limit = c.last == OLKWAVE_WEV_TIME_LIMIT;
      Held ev;
      ev.holdCode = c.holdCode;
      ev.last = c.last;
      ev.closes = closes;
      IOlkWaveFileWriter* w = MakeWriter(2, 48000, &ev);
      ASSERT_TRUE(w->SetPreRecordLength(0));
      ASSERT_TRUE(w->SetSplitSize(1));
      if (limit) w->SetTimeLimit(7);
      const std::wstring path = ScratchDir() + L"\\behindwriter" + c.kind.extension;
      const DWORD split = limit ? OLKWAVE_OPEN_SPLIT : 0;
      ASSERT_TRUE(w->Open(path.c_str(), c.kind.flags | split | OLKWAVE_OPEN_OVERWRITE));
      DWORD answer = 0, audioId = 0;
      size_t accepted = 0;
      bool entered = false;
      {
        AudioThread audioThread([&] {
          audioId = GetCurrentThreadId();
          for (size_t at = 0, call = 0; at < audio.size(); at += 9600, accepted += 4800, ++call) {
            if (call == c.callsBeforeHold) {
              entered = WaitForSingleObject(ev.entered, kMemoryWorkMs) == WAIT_OBJECT_0;
              if (!limit) FailAllocation(1);
            }
            if (!w->Write(&audio[at], 4800, 0)) {
              answer = GetLastError();
              break;
            }
          }
          FailAllocation(0);
        });
        const bool returned = audioThread.Returned(kMemoryWorkMs);
        EXPECT_TRUE(returned) << "a Write waited for the handler";
        if (!returned) SetEvent(ev.gate);
      }
      EXPECT_TRUE(entered);
      EXPECT_EQ(answer, limit ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_OUTOFMEMORY));
      EXPECT_LT(accepted, audio.size() / 2);
      EXPECT_EQ(ev.Count(c.last), 0);  // held behind the writer thread's handler
      // No call since the FALSE answer: the handler returns, and the last event must come all
      // the same.
      SetEvent(ev.gate);
      const bool came = WaitForSingleObject(ev.came, kMemoryWorkMs) == WAIT_OBJECT_0;
      EXPECT_TRUE(came) << "event " << c.last << " waits for a further call";
      if (closes && came) {
        w->Release();  // right after the handler's Close
        SetEvent(ev.released);
        EXPECT_EQ(WaitForSingleObject(ev.returning, 0), DWORD(WAIT_OBJECT_0)) << "released with the handler running";
        EXPECT_FALSE(ev.releasedMeanwhile);
        EXPECT_TRUE(ev.closedInside);
      } else {
        SetEvent(ev.released);
        w->Close();
        EXPECT_EQ(w->GetError(), limit ? 0u : DWORD(ERROR_OUTOFMEMORY));
        w->Release();
      }
      const std::vector<Event> events = ev.Take();
      size_t at = 0;
      while (at < events.size() && events[at].code != c.last) ++at;
      ASSERT_LT(at, events.size());
      EXPECT_EQ(ev.Count(c.last), 1);
      EXPECT_EQ(events[at].value3, 1u);
      // Handed on by neither the audio thread nor the writer thread (Close there would wait for
      // itself).
      EXPECT_NE(events[at].thread, audioId);
      EXPECT_NE(events[at].thread, ev.writerThread.load());
      EXPECT_NE(events[at].thread, GetCurrentThreadId());
      EXPECT_EQ(events.back().code, DWORD(OLKWAVE_WEV_STOPPED));
      EXPECT_EQ(ev.Count(OLKWAVE_WEV_STOPPED), 1);
      if (closes) {
        EXPECT_EQ(events.back().thread, events[at].thread);
      }
      if (!limit) {
        // Every frame the Writes before it accepted.
        EXPECT_EQ(events[at].value1, UINT_PTR(ERROR_OUTOFMEMORY));
        EXPECT_TRUE(ReadRecording(path) == Slice(audio, 0, size_t(2) * accepted));
      } else {
        // After the newest progress, with every frame the limit took (by duration); the stop's 3
        // last, and nothing between.
        ASSERT_GE(at, 1u);
        const Event& p = events[at - 1];
        EXPECT_EQ(p.code, DWORD(OLKWAVE_WEV_PROGRESS));
        EXPECT_EQ(p.thread, events[at].thread);
        const uint64_t reported = uint64_t(std::llround(double(p.duration) * 48000 / 1e7));
        EXPECT_EQ(at + 2, events.size());
        std::vector<uint8_t> joined;
        const std::vector<std::wstring> parts = PartsOpened(events);
        EXPECT_EQ(parts.size(), 2u);
        for (const std::wstring& part : parts) {
          const std::vector<uint8_t> back = ReadRecording(part);
          joined.insert(joined.end(), back.begin(), back.end());
        }
        EXPECT_EQ(joined.size() / 4, reported);
        EXPECT_TRUE(joined == Slice(audio, 0, size_t(2) * reported));
      }
      for (HANDLE e : {ev.entered, ev.gate, ev.came, ev.released, ev.returning}) CloseHandle(e);
    }
  }
}
