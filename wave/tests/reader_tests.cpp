// Reader: recognition by content, damaged files, every client sample format, seeking, looping,
// read errors, events and argument checks.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core/sample_format.h"
#include "core/wav_header.h"
#include "test_support.h"

using namespace olkwave_test;

namespace {

class ReaderTest : public WaveTest {};

// Builds a complete WAV file image in memory: the library's header for the format, finished for a
// file of header plus samples, then the samples. When declared is given, it overwrites the
// header's last four bytes, which in a WAV header are the data chunk's size. The default
// UINT32_MAX means "keep what CompleteWavHeader wrote", so that exact value cannot be declared.
std::vector<uint8_t> WavBytes(TOlkWaveFormat format, const void* data, size_t bytes, uint32_t declared = UINT32_MAX) {
  uint8_t h[olkwave::kWavHeaderMax];
  const size_t n = olkwave::BuildWavHeader(format, h);
  olkwave::CompleteWavHeader(h, n, n + bytes);
  if (declared != UINT32_MAX) memcpy(h + n - 4, &declared, 4);
  std::vector<uint8_t> f(h, h + n);
  f.insert(f.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
  return f;
}

// Writes v's raw bytes at offset at in host byte order, which is little-endian like WAV on
// Windows. The caller must keep at + sizeof v within f, since &f[at] is not range-checked.
template <typename T> void Put(std::vector<uint8_t>& f, size_t at, T v) { memcpy(&f[at], &v, sizeof v); }

}  // namespace

// Each case is a one-file mutation of a valid 1000-frame stereo 16-bit file, paired with the
// last-error code Open must leave. Offsets follow the canonical 44-byte header: 16 fmt size, 22
// channels, 32 block align, 34 bits, 36 data id.
TEST_F(ReaderTest, RefusesDamagedAndForeignFiles) {
  const std::wstring dir = ScratchDir();
  // 2000 samples make 1000 stereo frames, which is 4000 bytes of data.
  const std::vector<int16_t> s = Ramp16(2000, 20);
  const TOlkWaveFormat f16 = olkwave::MakeFormat(false, 2, 16, 48000);
  struct Case { const char* what; std::vector<uint8_t> bytes; DWORD error; };
  std::vector<Case> cases;
  const std::vector<uint8_t> good = WavBytes(f16, s.data(), 4000);
  // Nineteen bytes cannot even hold the RIFF header and the fmt chunk id.
  cases.push_back({"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), ERROR_BAD_FORMAT});
  { auto f = good; memcpy(&f[8], "AVI ", 4); f.resize(20); cases.push_back({"RIFF but not WAVE", f, ERROR_BAD_FORMAT}); }
  // Forty bytes stop before the data chunk's size field.
  cases.push_back({"short header", std::vector<uint8_t>(good.begin(), good.begin() + 40), ERROR_BAD_FORMAT});
  { auto f = good; f[0] = 'r'; cases.push_back({"wrong magic", f, ERROR_BAD_FORMAT}); }
  { auto f = good; Put<uint32_t>(f, 16, 0xFFFFFFF0u); cases.push_back({"absurd fmt size", f, ERROR_BAD_FORMAT}); }
  { auto f = good; Put<uint16_t>(f, 22, 3); Put<uint16_t>(f, 32, 6); cases.push_back({"3 channels", f, ERROR_NOT_SUPPORTED}); }
  { auto f = good; Put<uint16_t>(f, 34, 8); Put<uint16_t>(f, 32, 2); cases.push_back({"8 bits", f, ERROR_NOT_SUPPORTED}); }
  { auto f = good; memcpy(&f[36], "LIST", 4); cases.push_back({"LIST before data", f, ERROR_BAD_FORMAT}); }
  {
    // A 24-bit stereo header, with 3000 bytes for 1000 frames of 6 bytes. Writing 3 at offset 40
    // is expected to make Open fail with ERROR_BAD_FORMAT.
    auto f = WavBytes(olkwave::MakeFormat(false, 2, 24, 48000), s.data(), 3000);
    Put<uint32_t>(f, 40, 3);
    cases.push_back({"extensible with channel mask", f, ERROR_BAD_FORMAT});
  }
  { std::vector<uint8_t> f(64, 0); memcpy(&f[0], "OLK\0", 4); Put<uint32_t>(f, 4, 0x8D8518EAu); cases.push_back({"OKF", f, ERROR_BAD_FORMAT}); }
  { std::vector<uint8_t> f(64, 0); memcpy(&f[0], "Ostrevan Wave File", 18); cases.push_back({"OZB", f, ERROR_BAD_FORMAT}); }
  { std::vector<uint8_t> f(64, 'x'); cases.push_back({"text", f, ERROR_BAD_FORMAT}); }

  ReaderEvents ev;
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  r->SetCallback(&ev);
  int i = 0;
  for (const Case& c : cases) {
    const std::wstring path = dir + L"\\bad" + std::to_wstring(i++) + L".wav";
    WriteWholeFile(path, c.bytes.data(), c.bytes.size());
    // Clears the last error so the check below sees what Open set, not a leftover code.
    SetLastError(0);
    EXPECT_FALSE(r->Open(path.c_str(), 1)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_FALSE(r->IsOpen()) << c.what;
  }
  EXPECT_TRUE(ev.events.empty());  // a failed Open raises nothing
  // A null path fails on its argument before any file access; a missing file reports the system's
  // not-found code.
  EXPECT_FALSE(r->Open(nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(r->Open((dir + L"\\missing.wav").c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  r->Release();
}

TEST_F(ReaderTest, ArgumentsAndStateChecks) {
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  uint8_t buffer[128];
  // Nothing is open. Item 2 with a large buffer passes the argument checks and then fails for lack
  // of a file. Items 0 and 3 with a 4-byte buffer fail on their arguments first, so for these
  // items argument errors take precedence.
  EXPECT_EQ(r->GetInfo(2, buffer, 128), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(r->GetInfo(0, buffer, 4), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(r->GetInfo(3, buffer, 4), -1);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Seeded with 77 to prove that a failed Read resets the count to 0. The 5 in pos below does the
  // same for GetPosition.
  DWORD done = 77;
  EXPECT_FALSE(r->Read(buffer, 4, &done, nullptr));
  EXPECT_EQ(done, 0u);
  // Read and StartSegment report ERROR_NOT_READY when nothing is open, while GetPosition and
  // HasIndex report ERROR_INVALID_HANDLE.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  UINT64 pos = 5;
  EXPECT_FALSE(r->GetPosition(&pos));
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  BOOL present;
  EXPECT_FALSE(r->HasIndex(&present));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The first field is isFloat and the second is bits, so this is integer 16-bit.
  const TOlkWaveSampleFormat c16 = {0, 16};
  EXPECT_FALSE(r->StartSegment(0, &c16));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));

  const std::wstring dir = ScratchDir();
  const std::vector<int16_t> s = Ramp16(2000, 21);
  const auto bytes = WavBytes(olkwave::MakeFormat(false, 2, 16, 48000), s.data(), 4000);
  // The extension plays no part.
  WriteWholeFile(dir + L"\\a.okf", bytes.data(), bytes.size());
  WriteWholeFile(dir + L"\\b.wav", bytes.data(), bytes.size());
  ReaderEvents ev;
  r->SetCallback(&ev);
  // WAV content under an .okf name opens, so recognition goes by the bytes, not the extension.
  ASSERT_TRUE(r->Open((dir + L"\\a.okf").c_str(), 0));
  DWORD count = 0;
  ASSERT_TRUE(r->GetSegmentCount(&count));
  EXPECT_EQ(count, 1u);
  TOlkWaveSegmentInfo info;
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  EXPECT_EQ(info.kind, 255);
  EXPECT_EQ(info.parameter, 0u);
  EXPECT_EQ(info.infoMask, 0u);
  // A WAV file maps to one segment covering all its data: 4000 bytes / 4 bytes per stereo 16-bit
  // frame = 1000 frames.
  EXPECT_EQ(info.frames, 1000u);
  EXPECT_EQ(info.sampleBytes, 4000u);
  // 1000 frames at 48000 Hz is 1/48 s, about 208333 units of 100 ns.
  EXPECT_EQ(info.duration, olkwave::SamplesToTime100ns(48000, 1000));
  EXPECT_NE(info.startTime, 0u);
  EXPECT_FALSE(r->GetSegmentInfo(1, &info));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(r->StartSegment(0, &c16));
  // Float at 16 bits, integer at 20 bits, and an isFloat of 2 are all refused.
  const TOlkWaveSampleFormat badFormats[] = {{1, 16}, {0, 20}, {2, 32}};
  for (const auto& f : badFormats) {
    // A refused StartSegment stops the segment that was running, which the Read below shows.
    EXPECT_FALSE(r->StartSegment(0, &f));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  EXPECT_FALSE(r->StartSegment(1, &c16));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(r->Read(buffer, 4, &done, nullptr));  // the previous segment was stopped
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
  ASSERT_TRUE(r->StartSegment(0, &c16));
  // Clears earlier events so that only the events of the reopen are compared.
  ev.events.clear();
  ASSERT_TRUE(r->Open((dir + L"\\b.wav").c_str(), 0));  // closes the first: 3, 14, 13
  std::vector<DWORD> codes;
  for (const Event& e : ev.events) codes.push_back(e.code);
  EXPECT_EQ(codes, (std::vector<DWORD>{3, 14, 13}));
  r->Release();
}

TEST_F(ReaderTest, ReadsEveryClientFormatSeeksAndLoops) {
  const std::wstring dir = ScratchDir();
  // Stereo float file of 2.5 s at 8000 Hz: chunks are 1 s, so reads cross chunk ends.
  const uint32_t frames = 20000;
  std::vector<float> src(frames * 2);
  // Values run from -1000/1024 to 1000/1024, all inside [-1, 1). The 2001-step period differs
  // between neighbouring samples, so the two channels hold different data.
  for (size_t i = 0; i < src.size(); ++i) src[i] = float(int(i % 2001) - 1000) / 1024.0f;
  const TOlkWaveFormat format = olkwave::MakeFormat(true, 2, 32, 8000);
  const auto bytes = WavBytes(format, src.data(), src.size() * 4);
  const std::wstring path = dir + L"\\f.wav";
  WriteWholeFile(path, bytes.data(), bytes.size());
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  ASSERT_TRUE(r->Open(path.c_str(), 0));

  const TOlkWaveSampleFormat formats[] = {{0, 16}, {0, 24}, {0, 32}, {1, 32}};
  for (const auto& f : formats) {
    // The expected bytes come from the library's own converter for two float channels, so the
    // reader must match that converter exactly.
    const olkwave::ConverterEntry* e = olkwave::FindConverter(2, olkwave::kFloat32, olkwave::KindOf(f));
    std::vector<uint8_t> want(size_t(frames) * e->dstFrameBytes);
    e->convert(want.data(), src.data(), frames);
    ASSERT_TRUE(r->StartSegment(0, &f));
    r->SetLoop(FALSE);
    // Leaves room for one extra 3001-frame read past the end. The last read is asked for 3001
    // frames and may fill the whole request, as the zero fill in the data-chunk test shows.
    std::vector<uint8_t> got(want.size() + 3001 * e->dstFrameBytes);
    size_t at = 0;
    DWORD done = 0;
    BOOL more = TRUE;
    // 20000 frames in reads of 3001 take six full reads (18006 frames). The seventh delivers 1994
    // frames and returns FALSE because it came up short, which ends the loop.
    while (more) {
      more = r->Read(&got[at * e->dstFrameBytes], 3001, &done, nullptr);
      at += done;
    }
    EXPECT_EQ(at, frames);
    got.resize(want.size());
    EXPECT_TRUE(got == want) << f.bits << " " << int(f.isFloat);
    // At the end without loop: nothing, FALSE, ERROR_SUCCESS.
    std::vector<uint8_t> tail(16, 0xAA);
    // 5 is only a sentinel: a Read at the end must overwrite it with ERROR_SUCCESS.
    SetLastError(5);
    EXPECT_FALSE(r->Read(tail.data(), 2, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  }

  // Seek, then read across the end with loop on: continues at frame 0 in the same call.
  const TOlkWaveSampleFormat ff = {1, 32};
  // Float output from a float file is compared with memcmp, so this path must deliver the samples
  // bit for bit.
  ASSERT_TRUE(r->StartSegment(0, &ff));
  r->SetLoop(TRUE);
  // From frame 19900, a 300-frame read gives the last 100 frames (800 bytes), then wraps and gives
  // frames 0 to 199, ending at position 200.
  ASSERT_TRUE(r->SetPosition(frames - 100));
  std::vector<float> got(2 * 300);
  DWORD done = 0;
  EXPECT_TRUE(r->Read(got.data(), 300, &done, nullptr));
  EXPECT_EQ(done, 300u);
  EXPECT_EQ(0, memcmp(got.data(), &src[2 * (frames - 100)], 100 * 8));
  EXPECT_EQ(0, memcmp(&got[200], src.data(), 200 * 8));
  UINT64 pos = 0;
  ASSERT_TRUE(r->GetPosition(&pos));
  EXPECT_EQ(pos, 200u);
  ASSERT_TRUE(r->SetPosition(12345));
  EXPECT_TRUE(r->Read(got.data(), 1, &done, nullptr));
  EXPECT_EQ(0, memcmp(got.data(), &src[2 * 12345], 8));
  // 2^40 lies far past the file, and the position lands on the last frame, 19999.
  ASSERT_TRUE(r->SetPosition(UINT64(1) << 40));  // clamped to the last frame
  ASSERT_TRUE(r->GetPosition(&pos));
  EXPECT_EQ(pos, frames - 1u);
  r->Release();
}

TEST_F(ReaderTest, ChunksAfterTheDataAreNotSamples) {
  const std::wstring dir = ScratchDir();
  const std::vector<int16_t> s = Ramp16(2000, 22);
  auto bytes = WavBytes(olkwave::MakeFormat(false, 2, 16, 8000), s.data(), 4000);
  // sizeof list - 1 leaves out the string literal's own closing null.
  const char list[] = "LIST\x1a\0\0\0INFOISFT\x0e\0\0\0other tool\0\0\0";
  bytes.insert(bytes.end(), list, list + sizeof list - 1);
  // A large chunk of another tool after it: never part of the samples, however big.
  const uint32_t junkSize = 150000;
  // A chunk header: the id, then the size 150000 in little-endian bytes. The fourth byte is 0
  // because 150000 is below 2^24.
  const char junk[8] = {'j', 'u', 'n', 'k', char(junkSize & 0xFF), char((junkSize >> 8) & 0xFF), char(junkSize >> 16), 0};
  bytes.insert(bytes.end(), junk, junk + 8);
  // The 0x7F filler would show up as nonzero samples if the reader ran past the data chunk.
  bytes.resize(bytes.size() + junkSize, 0x7F);
  const std::wstring path = dir + L"\\list.wav";
  WriteWholeFile(path, bytes.data(), bytes.size());
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  ASSERT_TRUE(r->Open(path.c_str(), 0));
  TOlkWaveSegmentInfo info;
  ASSERT_TRUE(r->GetSegmentInfo(0, &info));
  // The frame count comes from the data chunk alone: 4000 bytes / 4 = 1000.
  EXPECT_EQ(info.frames, 1000u);
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  r->SetLoop(FALSE);
  // Filled with 1 so the zero fill of the unread part is visible.
  std::vector<int16_t> got(2 * 1010, 1);
  DWORD done = 0;
  // Asking for 1010 frames when 1000 remain returns FALSE, yet still delivers the 1000 frames.
  EXPECT_FALSE(r->Read(got.data(), 1010, &done, nullptr));
  EXPECT_EQ(done, 1000u);
  EXPECT_EQ(0, memcmp(got.data(), s.data(), 4000));
  for (size_t i = 2000; i < got.size(); ++i) ASSERT_EQ(got[i], 0);  // rest zero-filled
  r->Release();
}

TEST_F(ReaderTest, ReadErrorIsStickyUntilTheNextStart) {
  const std::wstring dir = ScratchDir();
  // 60000 samples make 30000 stereo frames, 3.75 s at 8000 Hz.
  const std::vector<int16_t> s = Ramp16(2 * 30000, 23);
  const auto bytes = WavBytes(olkwave::MakeFormat(false, 2, 16, 8000), s.data(), s.size() * 2);
  const std::wstring path = dir + L"\\err.wav";
  WriteWholeFile(path, bytes.data(), bytes.size());
  FaultyIo io;
  ScopedIo scoped(&io);
  ReaderEvents ev;
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  r->SetCallback(&ev);
  ASSERT_TRUE(r->Open(path.c_str(), 0));
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  io.readsLeft = 2;  // the two first chunks, then failure
  std::vector<int16_t> got(2 * 5000);
  DWORD done = 0;
  BOOL ok = TRUE;
  int calls = 0;
  // Six reads of 5000 frames would cover the whole file. The 20-call cap keeps the loop finite if
  // no read ever fails.
  while (ok && calls < 20) { ok = r->Read(got.data(), 5000, &done, nullptr); ++calls; }
  EXPECT_FALSE(ok);
  EXPECT_EQ(r->GetError(), DWORD(ERROR_CRC));
  // Once a read has failed, later reads fail at once with done 0 and the same ERROR_CRC.
  EXPECT_FALSE(r->Read(got.data(), 10, &done, nullptr));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CRC));
  int errors = 0;
  // The error event is raised once, not on every failing read.
  for (const Event& e : ev.events) errors += e.code == OLKWAVE_REV_ERROR;
  EXPECT_EQ(errors, 1);
  // Reads are allowed again first, so the restart below can refill from the file; StartSegment
  // then clears the stored error.
  io.readsLeft = INT32_MAX;
  ASSERT_TRUE(r->StartSegment(0, &c16));
  EXPECT_EQ(r->GetError(), 0u);
  EXPECT_TRUE(r->Read(got.data(), 10, &done, nullptr));
  EXPECT_EQ(0, memcmp(got.data(), s.data(), 40));
  r->Release();
}

TEST_F(ReaderTest, NameGivesFrequencyAndTime) {
  const std::wstring dir = ScratchDir();
  const std::vector<int16_t> s = Ramp16(16000, 24);
  const auto bytes = WavBytes(olkwave::MakeFormat(false, 1, 16, 8000), s.data(), s.size() * 2);
  const std::wstring path = dir + L"\\b-146.7MHz_26-12-13_14'30'05.wav";
  WriteWholeFile(path, bytes.data(), bytes.size());
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  ASSERT_TRUE(r->Open(path.c_str(), 0));
  const TOlkWaveSampleFormat c16 = {0, 16};
  ASSERT_TRUE(r->StartSegment(0, &c16));
  std::vector<int16_t> got(8000);
  DWORD done = 0, flags = 0;
  r->Read(got.data(), 8000, &done, &flags);
  EXPECT_EQ(flags, 3u);
  r->Read(got.data(), 10, &done, &flags);
  EXPECT_EQ(flags, 1u);
  uint64_t hz = 0, t0 = 0, t1 = 0;
  EXPECT_EQ(r->GetInfo(InfoFrequency, &hz, 8), 1);
  EXPECT_EQ(hz, 146700000u);
  r->SetPosition(0);
  EXPECT_EQ(r->GetInfo(InfoTime, &t0, 8), 1);
  r->SetPosition(8000);
  EXPECT_EQ(r->GetInfo(InfoTime, &t1, 8), 1);
  EXPECT_EQ(t1 - t0, 10000000u);
  uint8_t b = 0;
  EXPECT_EQ(r->GetInfo(InfoByte1, &b, 1), 0);
  r->Release();
}

namespace {

// Calls back into the reader from inside the part event that Read raises.
class ReenteringEvents : public IOlkWaveFileReaderCallback {
 public:
  enum Action { kClose, kStop, kStart, kRead, kOpen };
  // Records every code. On the first OLKWAVE_REV_PART only, it makes one call back into the sender
  // and records that call's result, its last error and whether the reader is still open.
  void OnReaderEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
    (void)value1; (void)value2; (void)value3;
    codes.push_back(code);
    if (code != OLKWAVE_REV_PART || acted) return;
    acted = true;
    // The sender is taken to be the reader that raised the event.
    auto* r = static_cast<IOlkWaveFileReader*>(sender);
    const TOlkWaveSampleFormat c16 = {0, 16};
    int16_t scratch[8];
    DWORD done = 0;
    // Cleared so that error reflects the inner call alone.
    SetLastError(0);
    switch (action) {
      case kClose: r->Close(); break;
      case kStop: r->StopSegment(); break;
      case kStart: result = r->StartSegment(0, &c16); break;
      case kRead: result = r->Read(scratch, 4, &done, nullptr); break;
      case kOpen: result = r->Open(path.c_str(), 0); break;
    }
    error = GetLastError();
    stillOpen = r->IsOpen();
  }
  Action action = kClose;
  std::wstring path;
  bool acted = false;
  // BOOL is an int, so -1 marks "no call that returns a value was made" apart from TRUE and FALSE.
  BOOL result = -1, stillOpen = FALSE;
  DWORD error = 0;
  std::vector<DWORD> codes;
};

}  // namespace

TEST_F(ReaderTest, CallsFromInsideReadEventsAreDeferredOrRefused) {
  const std::wstring dir = ScratchDir();
  // 40000 samples make 20000 stereo frames at 8000 Hz. With 1 s chunks, the part event fires after
  // the first 8000 frames, in the middle of the 12000-frame read.
  const std::vector<int16_t> s = Ramp16(2 * 20000, 25);
  const auto bytes = WavBytes(olkwave::MakeFormat(false, 2, 16, 8000), s.data(), s.size() * 2);
  const std::wstring path = dir + L"\\re.wav";
  WriteWholeFile(path, bytes.data(), bytes.size());
  struct Case {
    ReenteringEvents::Action action;
    BOOL result;         // of the inner call (-1: it returns nothing)
    DWORD error;         // its last error
    bool openAfter, startedAfter;
    std::vector<DWORD> codesAfterPart;
  };
  const Case cases[] = {
      {ReenteringEvents::kClose, -1, 0, false, false,
       {OLKWAVE_REV_SEGMENT_STOPPED, OLKWAVE_REV_CLOSED}},
      {ReenteringEvents::kStop, -1, 0, true, false, {OLKWAVE_REV_SEGMENT_STOPPED}},
      {ReenteringEvents::kStart, FALSE, ERROR_BUSY, true, true, {}},
      {ReenteringEvents::kRead, FALSE, ERROR_BUSY, true, true, {}},
      {ReenteringEvents::kOpen, FALSE, ERROR_BUSY, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.action));
    ReenteringEvents ev;
    ev.action = c.action;
    ev.path = path;
    IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
    r->SetCallback(&ev);
    ASSERT_TRUE(r->Open(path.c_str(), 0));
    const TOlkWaveSampleFormat c16 = {0, 16};
    ASSERT_TRUE(r->StartSegment(0, &c16));
    ev.codes.clear();
    // The whole first chunk and some of the next: the outer read goes on after the event.
    std::vector<int16_t> got(2 * 12000);
    DWORD done = 0;
    SetLastError(77);
    // Whatever the inner call was, the outer read returns TRUE and delivers all 12000 frames. A
    // Close or Stop requested inside takes effect only after the read returns.
    EXPECT_TRUE(r->Read(got.data(), 12000, &done, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(done, 12000u);
    EXPECT_EQ(0, memcmp(got.data(), s.data(), got.size() * 2));
    ASSERT_TRUE(ev.acted);
    EXPECT_EQ(ev.result, c.result);
    if (c.result != -1) {
      EXPECT_EQ(ev.error, c.error);
    }
    EXPECT_TRUE(ev.stillOpen);  // nothing changed while the read ran
    std::vector<DWORD> want = {OLKWAVE_REV_PART};
    want.insert(want.end(), c.codesAfterPart.begin(), c.codesAfterPart.end());
    // Deferred stop and close events follow the part event. Refused calls add none.
    EXPECT_EQ(ev.codes, want);
    EXPECT_EQ(r->IsOpen(), c.openAfter ? TRUE : FALSE);
    // After a deferred Close or Stop no segment runs, so Read fails with ERROR_NOT_READY. After a
    // refused call, reading goes on.
    EXPECT_EQ(r->Read(got.data(), 10, &done, nullptr), c.startedAfter ? TRUE : FALSE);
    if (!c.startedAfter) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_READY));
    }
    r->Release();
  }
}

namespace {

// Counts events from any thread; opened/closed and started/stopped pairs must balance.
class CountingEvents : public IOlkWaveFileReaderCallback {
 public:
  void OnReaderEvent(void*, DWORD code, UINT_PTR, UINT_PTR, DWORD) override {
    // Codes of 16 and above are ignored. The counters are atomic because the race test raises
    // events from several threads.
    if (code < 16) ++counts[code];
  }
  std::atomic<int> counts[16] = {};
};

}  // namespace

TEST_F(ReaderTest, OpenCloseAndSegmentChangesRaceGettersAndReads) {
  const std::wstring dir = ScratchDir();
  const uint32_t frames = 6000;
  const std::vector<int16_t> s = Ramp16(2 * frames, 26);
  const auto bytes = WavBytes(olkwave::MakeFormat(false, 2, 16, 8000), s.data(), s.size() * 2);
  const std::wstring path = dir + L"\\race.wav";
  WriteWholeFile(path, bytes.data(), bytes.size());
  CountingEvents ev;
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  r->SetCallback(&ev);

  std::atomic<bool> stop{false};
  std::atomic<int> badInfo{0}, badRead{0}, rounds[4] = {};
  const TOlkWaveSampleFormat c16 = {0, 16};
  // Four threads hammer one reader. A getter's checks count only when the call succeeded, since
  // the file may close between calls, and a successful call must still see the whole file's
  // values.
  auto opener = [&] {
    while (!stop) {
      r->Open(path.c_str(), 0);
      r->Close();
      ++rounds[0];
    }
  };
  auto getters = [&] {
    while (!stop) {
      DWORD count = 0;
      TOlkWaveSegmentInfo info = {};
      BOOL present = FALSE;
      UINT64 pos = 0;
      if (r->GetSegmentCount(&count) && count != 1) ++badInfo;
      if (r->GetSegmentInfo(0, &info) && info.frames != frames) ++badInfo;
      r->HasIndex(&present);
      r->IsOpen();
      r->IsBusy();
      // Moves to frame 3000. Any position read back must lie below 6000, whichever file state it
      // meets.
      r->SetPosition(frames / 2);
      if (r->GetPosition(&pos) && pos >= frames) ++badInfo;
      ++rounds[1];
    }
  };
  auto starter = [&] {
    while (!stop) {
      r->StartSegment(0, &c16);
      r->StopSegment();
      ++rounds[2];
    }
  };
  // Two copies back to back, so a read that wraps from the last frame to frame 0 is still found as
  // one contiguous run.
  std::vector<int16_t> looped(s);  // reads loop: a run may wrap to the first frame
  looped.insert(looped.end(), s.begin(), s.end());
  auto reader = [&] {
    std::vector<int16_t> got(2 * 700);
    while (!stop) {
      DWORD done = 0;
      r->Read(got.data(), 700, &done, nullptr);
      // Whatever was delivered is a run of the file's frames.
      if (done > 700) ++badRead;
      else if (done > 0 && std::search(looped.begin(), looped.end(), got.begin(), got.begin() + 2 * done) == looped.end())
        ++badRead;
      ++rounds[3];
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(opener);
  threads.emplace_back(getters);
  threads.emplace_back(starter);
  threads.emplace_back(reader);
  // Runs at least 600 ms, then until every thread has done 20 rounds, giving up after 60 s.
  // Unsigned subtraction of GetTickCount values stays correct across its wrap.
  const DWORD begin = GetTickCount();
  // Every thread has had its turns, however late a busy machine ran it (60 s at most).
  while (GetTickCount() - begin < 600 ||
         ((rounds[0] < 20 || rounds[1] < 20 || rounds[2] < 20 || rounds[3] < 20) && GetTickCount() - begin < 60000))
    Sleep(10);
  stop = true;
  // Joins all threads before the final Close, so no call is still in flight when the events are
  // counted.
  for (std::thread& t : threads) t.join();
  r->Close();
  EXPECT_EQ(badInfo.load(), 0);
  EXPECT_EQ(badRead.load(), 0);
  EXPECT_GT(rounds[1].load(), 0);
  EXPECT_GT(rounds[3].load(), 0);
  EXPECT_GT(ev.counts[OLKWAVE_REV_OPENED].load(), 0);
  // Every open is matched by a close and every start by a stop, despite the racing calls.
  EXPECT_EQ(ev.counts[OLKWAVE_REV_OPENED].load(), ev.counts[OLKWAVE_REV_CLOSED].load());
  EXPECT_EQ(ev.counts[OLKWAVE_REV_SEGMENT_STARTED].load(), ev.counts[OLKWAVE_REV_SEGMENT_STOPPED].load());
  r->Release();
}
