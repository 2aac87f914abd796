// Format code without Win32: converters, time arithmetic, WAV headers, names, pre-record ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "core/prerecord_ring.h"
#include "core/recording_names.h"
#include "core/sample_format.h"
#include "core/wav_header.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace olkwave;

namespace {

// Bytes that end right before an inaccessible page: a parser reading past them faults.
class BytesBeforeGuardPage {
 public:
  // Needs bytes.size() no larger than one page. The second page is made inaccessible so that the
  // copied bytes end exactly at its start.
  explicit BytesBeforeGuardPage(const std::vector<uint8_t>& bytes) {
#ifdef _WIN32
    page_ = 65536;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old);
#else
    page_ = size_t(sysconf(_SC_PAGESIZE));
    base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + page_, page_, PROT_NONE);
#endif
    // The last copied byte is the last readable byte, so even a one-byte over-read faults.
    data_ = base_ + page_ - bytes.size();
    memcpy(data_, bytes.data(), bytes.size());
  }
  ~BytesBeforeGuardPage() {
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 2 * page_);
#endif
  }
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t page_ = 0;
};

// Copies the values' in-memory representation, which on the targeted little-endian platforms is
// their file layout.
template <typename T> std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> b(values.size() * sizeof(T));
  memcpy(b.data(), values.begin(), b.size());
  return b;
}

// Writes each value's low three bytes, low byte first, as packed 24-bit samples.
std::vector<uint8_t> Int24(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> b;
  for (int32_t v : values) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v >> 16)); }
  return b;
}

// Any trailing bytes short of a whole source frame are dropped by the integer division.
std::vector<uint8_t> Convert(int src, int dst, const std::vector<uint8_t>& in, uint32_t channels = 1) {
  const ConverterEntry* e = FindConverter(channels, src, dst);
  const size_t frames = in.size() / e->srcFrameBytes;
  std::vector<uint8_t> out(frames * e->dstFrameBytes);
  e->convert(out.data(), in.data(), frames);
  return out;
}

}  // namespace

// 48000 samples at 48000 Hz is 1 s = 10^7. One sample at 44100 Hz is 226.75 units, truncated to
// 226.
TEST(SampleTime, ExactConversionBothWays) {
  EXPECT_EQ(SamplesToTime100ns(48000, 48000), 10000000u);
  EXPECT_EQ(SamplesToTime100ns(44100, 1), 226u);
  EXPECT_EQ(SamplesToTime100ns(48000, 1ull << 40), 229064922453333ull);
  // 25 s at 48000 Hz is 1200000 samples.
  EXPECT_EQ(Time100nsToSamples(48000, 25 * 10000000ull), 1200000u);
  // 123457 samples give 27994784 units after truncation, which converts back to 123456.997 and
  // truncates to 123456.
  EXPECT_EQ(Time100nsToSamples(44100, SamplesToTime100ns(44100, 123457)), 123456u);  // truncation
}

// Float to int16 scales by 32767 and clips, so 1.5 gives 32767 and 0.5 gives 16383.5, rounded to
// 16384. Integer to float divides by the full scale, so -32768 gives -1. Widening shifts left:
// int16 -2 becomes int24 -512. Narrowing keeps the high bytes: 0x123456 becomes 0x1234.
TEST(SampleConverters, RulesAtFullScale) {
  struct Case { int src, dst; std::vector<uint8_t> in, want; };
  const Case cases[] = {
      {kFloat32, kInt16, Bytes<float>({1.0f, -1.0f, 1.5f, 0.5f}), Bytes<int16_t>({32767, -32767, 32767, 16384})},
      {kInt16, kFloat32, Bytes<int16_t>({-32768, 16384}), Bytes<float>({-1.0f, 0.5f})},
      {kFloat32, kInt24, Bytes<float>({1.0f}), Int24({0x7FFFFF})},
      {kInt24, kFloat32, Int24({-0x800000}), Bytes<float>({-1.0f})},
      {kInt16, kInt24, Bytes<int16_t>({-2, 0x1234}), Int24({-512, 0x123400})},
      {kInt16, kInt32, Bytes<int16_t>({-1}), Bytes<int32_t>({-65536})},
      {kInt24, kInt32, Int24({-3}), Bytes<int32_t>({-768})},
      {kInt24, kInt16, Int24({0x123456, -0x800000}), Bytes<int16_t>({0x1234, -32768})},
      {kInt32, kInt16, Bytes<int32_t>({0x12345678}), Bytes<int16_t>({0x1234})},
      {kInt32, kInt24, Bytes<int32_t>({-0x7FFFFFFF - 1}), Int24({-0x800000})},
      {kInt32, kFloat32, Bytes<int32_t>({0x40000000}), Bytes<float>({0.5f})},
      {kFloat32, kInt32, Bytes<float>({-1.0f, 2.0f}), Bytes<int32_t>({-2147483647, 2147483647})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.src, c.dst, c.in), c.want) << c.src << "->" << c.dst;
  }
  // Full-scale round trip is not exact: int16 -32768 comes back as -32767.
  EXPECT_EQ(Convert(kFloat32, kInt16, Convert(kInt16, kFloat32, Bytes<int16_t>({-32768}))),
            Bytes<int16_t>({-32767}));
}

// s and d run over all four sample types. The buffer is sized for the largest stereo frame of 8
// bytes, so both widening and narrowing pairs are tried in place.
TEST(SampleConverters, InPlaceOverOneBufferInBothDirections) {
  // Every pair, stereo, converted in place must equal the out-of-place result.
  std::vector<uint8_t> src(16 * 8);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + 11);
  for (int s = 0; s < 4; ++s) {
    for (int d = 0; d < 4; ++d) {
      std::vector<uint8_t> in = src;
      if (s == kFloat32) {  // keep floats inside -1 .. 1
        // Float test values stay within -0.4 .. 0.56, so no float input is clipped.
        for (size_t i = 0; i + 4 <= in.size(); i += 4) { float f = float(i % 97) / 100.f - 0.4f; memcpy(&in[i], &f, 4); }
      }
      const ConverterEntry* e = FindConverter(2, s, d);
      // 128 bytes of source at up to 8 bytes per frame gives 16 frames.
      const size_t frames = 16 * 8 / 8;
      // Trims the input to exactly 16 source frames, for example 64 bytes for int16 stereo.
      in.resize(frames * e->srcFrameBytes);
      std::vector<uint8_t> expected = Convert(s, d, in, 2);
      std::vector<uint8_t> buf(frames * 8);
      memcpy(buf.data(), in.data(), in.size());
      e->convert(buf.data(), buf.data(), frames);
      buf.resize(expected.size());
      EXPECT_EQ(buf, expected) << s << "->" << d;
    }
  }
}

TEST(SampleFormats, WriterAndReaderValidation) {
  EXPECT_TRUE(IsValidFileFormat(0x0BB80408));
  EXPECT_EQ(FormatRate(0x0BB80408), 48000u);
  EXPECT_EQ(FormatChannels(0x0BB80408), 2u);
  const TOlkWaveFormat bad[] = {
      MakeFormat(false, 2, 16, 48000) | 2,   // type 2
      MakeFormat(false, 2, 16, 0),           // rate 0
      MakeFormat(true, 2, 24, 48000),        // 24-bit float
      MakeFormat(false, 3, 16, 48000),       // 3 channels
      MakeFormat(false, 2, 16, 48000) | (1ull << 42),
  };
  for (TOlkWaveFormat f : bad) EXPECT_FALSE(IsValidFileFormat(f)) << std::hex << f;
  // A first field of 1 is accepted by the reader only with 32 bits. A first field of 2 is refused.
  EXPECT_FALSE(IsValidWriterSampleFormat({1, 16}));
  EXPECT_TRUE(IsValidWriterSampleFormat({0, 24}));
  EXPECT_FALSE(IsValidReaderSampleFormat({1, 16}));
  EXPECT_FALSE(IsValidReaderSampleFormat({0, 20}));
  EXPECT_FALSE(IsValidReaderSampleFormat({2, 32}));
  EXPECT_TRUE(IsValidReaderSampleFormat({1, 32}));
}

TEST(InfoItems, StoredForms) {
  // Values beyond the stored range clamp to 127 and -128.
  EXPECT_EQ(CurvePointToStored(0.25f), 1);
  EXPECT_EQ(CurvePointToStored(-0.25f), -1);
  EXPECT_EQ(CurvePointToStored(64.0f), 127);
  EXPECT_EQ(CurvePointToStored(-64.1f), -128);
  // -12.37 is stored as -123, so the fraction of a tenth is dropped rather than rounded to -124.
  EXPECT_EQ(LevelToStored(-12.37f), -123);
}

// ---- WAV headers ----

TEST(WavHeader, TemplatesByteForByte) {
  uint8_t h[kWavHeaderMax];
  // The RIFF size is 36 (44 - 8) before any data. The byte rate is 0x02EE00 = 192000 = 48000 × 4
  // bytes per frame.
  ASSERT_EQ(BuildWavHeader(MakeFormat(false, 2, 16, 48000), h), 44u);
  const uint8_t want16[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                              16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0,
                              4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(h, want16, 44));

  // Float samples use format tag 3. The block align is 4 for one 32-bit channel.
  ASSERT_EQ(BuildWavHeader(MakeFormat(true, 1, 32, 8000), h), 44u);
  EXPECT_EQ(h[20], 3);
  EXPECT_EQ(h[32], 4);

  // 24-bit samples get the extensible 40-byte fmt chunk (tag 0xFFFE, cbSize 22), a channel mask of
  // 0 and the PCM subformat GUID. The byte rate is 0x040998 = 264600 = 44100 × 6.
  ASSERT_EQ(BuildWavHeader(MakeFormat(false, 2, 24, 44100), h), 68u);
  const uint8_t want24[68] = {'R', 'I', 'F', 'F', 60, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                              40, 0, 0, 0, 0xFE, 0xFF, 2, 0, 0x44, 0xAC, 0, 0, 0x98, 0x09, 0x04, 0,
                              6, 0, 24, 0, 22, 0, 24, 0, 0, 0, 0, 0,
                              1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71,
                              'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(h, want24, 68));
}

// The data size is capped so that the RIFF size, data size + header - 8, stays at most 0xFFFFFFFF.
// For a 44-byte header that cap is 0xFFFFFFFF - 36 = 0xFFFFFFDB, and for 68 bytes it is
// 0xFFFFFFC3.
TEST(WavHeader, SizesSaturatePastFourGigabytes) {
  struct Case { size_t header; uint64_t fileSize; uint32_t data, riff; };
  const Case cases[] = {
      {44, 44 + 1000, 1000, 1036},
      {44, 5ull << 30, 0xFFFFFFDB, 0xFFFFFFFF},
      {68, 5ull << 30, 0xFFFFFFC3, 0xFFFFFFFF},
      {44, 0xFFFFFFFFull + 8, 0xFFFFFFDB, 0xFFFFFFFF},  // exactly at the limit
      {44, 0xFFFFFFFFull + 7, 0xFFFFFFDA, 0xFFFFFFFE},
      {44, 0xFFFFFFFFull + 9, 0xFFFFFFDB, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    uint8_t h[kWavHeaderMax];
    BuildWavHeader(MakeFormat(false, 2, c.header == 44 ? 16 : 24, 48000), h);
    CompleteWavHeader(h, c.header, c.fileSize);
    uint32_t data, riff;
    // The data size sits in the header's last 4 bytes, and the RIFF size at offset 4.
    memcpy(&data, h + c.header - 4, 4);
    memcpy(&riff, h + 4, 4);
    EXPECT_EQ(data, c.data) << c.fileSize;
    EXPECT_EQ(riff, c.riff) << c.fileSize;
  }
}

namespace {

// The data size at offset 40 is replaced with declared. samples is a byte count of 0x55 filler, so
// 4000 bytes are 1000 stereo int16 frames.
std::vector<uint8_t> GoodFile(uint32_t declared, size_t samples) {
  uint8_t h[kWavHeaderMax];
  size_t n = BuildWavHeader(MakeFormat(false, 2, 16, 48000), h);
  std::vector<uint8_t> f(h, h + n);
  memcpy(&f[40], &declared, 4);
  f.resize(n + samples, 0x55);
  return f;
}

template <typename T> void Set(std::vector<uint8_t>& f, size_t at, T v) { memcpy(&f[at], &v, sizeof v); }

}  // namespace

TEST(WavHeader, ParsesGoodAndRefusesDamagedFiles) {
  struct Case { const char* what; std::vector<uint8_t> file; uint64_t fileSize; uint32_t error; uint64_t frames; };
  std::vector<Case> cases;
  cases.push_back({"declared size", GoodFile(4000, 4000), 0, 0, 1000});
  cases.push_back({"unfinished (size 0)", GoodFile(0, 4000), 0, 0, 1000});
  {
    auto f = GoodFile(1000, 1000);  // a LIST chunk after the data must not become samples
    const uint8_t list[] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
    f.insert(f.end(), list, list + sizeof list);
    cases.push_back({"chunk after data", f, 0, 0, 250});
  }
  // Only 100 bytes are passed as the head, but the file size is 5 GiB + 44. With a saturated size
  // field, frames come from the file length: 5 GiB / 4.
  cases.push_back({"saturated over 4 GB", GoodFile(0xFFFFFFDB, 100), 44 + (5ull << 30), 0, (5ull << 30) / 4});
  // A recording cut short (crash, partial copy) is read up to its last whole frame.
  cases.push_back({"data size past end", GoodFile(8000, 4002), 0, 0, 1000});
  // 3 bytes are less than one 4-byte frame.
  cases.push_back({"cut inside the first frame", GoodFile(8000, 3), 0, kErrBadFormat, 0});
  { auto f = GoodFile(0, 0); f.resize(30); cases.push_back({"short header", f, 0, kErrBadFormat, 0}); }
  // A header with no sample bytes is refused, not read as zero frames.
  cases.push_back({"header only", GoodFile(0, 0), 0, kErrBadFormat, 0});
  { auto f = GoodFile(0, 100); f[0] = 'X'; cases.push_back({"wrong RIFF magic", f, 0, kErrBadFormat, 0}); }
  { auto f = GoodFile(0, 100); memcpy(&f[8], "AVI ", 4); cases.push_back({"not WAVE", f, 0, kErrBadFormat, 0}); }
  { auto f = GoodFile(0, 100); Set<uint32_t>(f, 16, 0xFFFFFFF0); cases.push_back({"absurd fmt size", f, 0, kErrBadFormat, 0}); }
  { auto f = GoodFile(0, 100); Set<uint32_t>(f, 16, 4000); cases.push_back({"fmt size past head", f, 0, kErrBadFormat, 0}); }
  { auto f = GoodFile(0, 100); Set<uint16_t>(f, 22, 3); Set<uint16_t>(f, 32, 6); cases.push_back({"3 channels", f, 0, kErrNotSupported, 0}); }
  { auto f = GoodFile(0, 100); Set<uint16_t>(f, 34, 8); Set<uint16_t>(f, 32, 2); cases.push_back({"8 bits", f, 0, kErrNotSupported, 0}); }
  { auto f = GoodFile(0, 100); Set<uint16_t>(f, 32, 0); cases.push_back({"block align 0", f, 0, kErrBadFormat, 0}); }
  { auto f = GoodFile(0, 100); Set<uint32_t>(f, 24, 0); cases.push_back({"rate 0", f, 0, kErrNotSupported, 0}); }
  { auto f = GoodFile(0, 100); memcpy(&f[36], "LIST", 4); cases.push_back({"LIST before data", f, 0, kErrBadFormat, 0}); }
  {
    uint8_t h[kWavHeaderMax];
    BuildWavHeader(MakeFormat(false, 2, 24, 48000), h);
    std::vector<uint8_t> f(h, h + 68);
    f.resize(68 + 600);
    // 600 bytes at 6 bytes per stereo 24-bit frame give 100 frames.
    cases.push_back({"extensible", f, 0, 0, 100});
    auto g = f; Set<uint32_t>(g, 40, 3);
    cases.push_back({"extensible with channel mask", g, 0, kErrBadFormat, 0});
    // Cut inside the extension, in a file long enough to pass the size checks.
    for (size_t cut : {44, 50, 59, 67})
      cases.push_back({"extensible cut short", std::vector<uint8_t>(f.begin(), f.begin() + cut), 1000, kErrBadFormat, 0});
  }
  for (const Case& c : cases) {
    WavFileInfo info = {};
    const uint64_t size = c.fileSize ? c.fileSize : c.file.size();
    // Each file ends at a guard page, so the parser must not read beyond c.file.size() even when
    // size claims more.
    const BytesBeforeGuardPage head(c.file);
    EXPECT_EQ(ParseWavHeader(head.data(), c.file.size(), size, &info), c.error) << c.what;
    if (c.error == 0) {
      EXPECT_EQ(info.frames, c.frames) << c.what;
    }
  }
}

TEST(WavHeader, AppendComparisonIgnoresOnlyTheRiffSize) {
  uint8_t t[kWavHeaderMax], f[kWavHeaderMax];
  BuildWavHeader(MakeFormat(false, 2, 16, 48000), t);
  BuildWavHeader(MakeFormat(false, 2, 16, 48000), f);
  // Completing f changes both its RIFF and data size fields, yet it still matches the blank
  // template t. A different rate, or a different header length, does not match.
  CompleteWavHeader(f, 44, 10044);
  EXPECT_TRUE(WavHeaderMatches(f, 44, t, 44));
  BuildWavHeader(MakeFormat(false, 2, 16, 44100), f);
  EXPECT_FALSE(WavHeaderMatches(f, 44, t, 44));
  EXPECT_FALSE(WavHeaderMatches(t, 43, t, 44));
}

// ---- names ----

TEST(RecordingNames, ParseAndFormat) {
  struct Case { const wchar_t* path; const wchar_t* base; const wchar_t* ext; int rec, part; };
  // A "-$" number is the recording, a "-^" number the part. The extension starts at the last dot
  // of the file name, never in a directory, and not at a leading dot.
  const Case cases[] = {
      {L"C:\\rec\\buoy-$004-^002.wav", L"C:\\rec\\buoy", L".wav", 4, 2},
      {L"C:\\rec\\buoy-^7.wav", L"C:\\rec\\buoy", L".wav", -1, 7},
      {L"C:\\rec\\buoy-$1234.okf", L"C:\\rec\\buoy", L".okf", 1234, -1},
      {L"C:\\rec\\x.wav", L"C:\\rec\\x", L".wav", -1, -1},
      {L"C:\\rec\\-^001.wav", L"C:\\rec\\-^001", L".wav", -1, -1},  // nothing left before
      {L"C:\\rec\\.hidden", L"C:\\rec\\.hidden", L"", -1, -1},
      {L"C:\\r.d\\buoy", L"C:\\r.d\\buoy", L"", -1, -1},
      {L"C:\\rec\\b-^.wav", L"C:\\rec\\b-^", L".wav", -1, -1},  // a suffix needs a digit
      {L"C:\\rec\\take-$.wav", L"C:\\rec\\take-$", L".wav", -1, -1},
      {L"C:\\rec\\x-^-^.wav", L"C:\\rec\\x-^-^", L".wav", -1, -1},
      {L"C:\\rec\\y-$-^01.wav", L"C:\\rec\\y-$", L".wav", -1, 1},
      {L"C:\\rec\\h\u00e9lo\u6c34-$003.wav", L"C:\\rec\\h\u00e9lo\u6c34", L".wav", 3, -1},
  };
  for (const Case& c : cases) {
    RecordingName n;
    ASSERT_TRUE(ParseRecordingFileName(c.path, &n));
    EXPECT_EQ(n.base, c.base);
    EXPECT_EQ(n.extension, c.ext);
    EXPECT_EQ(n.recording, c.rec);
    EXPECT_EQ(n.part, c.part);
  }
  // Names with a marker but no digits come back unchanged however often they are re-formed.
  for (const wchar_t* path : {L"C:\\rec\\take-$.wav", L"C:\\rec\\x-^-^.wav", L"C:\\rec\\z-$-^"}) {
    std::wstring name = path;
    for (int pass = 0; pass < 3; ++pass) {
      RecordingName n;
      ASSERT_TRUE(ParseRecordingFileName(name, &n));
      name = FormatRecordingFileName(n.extension, n.base, n.recording, n.part);
    }
    EXPECT_EQ(name, path);
  }
  // Numbers are padded to three digits, longer ones are kept whole, and -1 leaves its marker out.
  EXPECT_EQ(FormatRecordingFileName(L".wav", L"b", 0, 0), L"b-$000.wav");
  EXPECT_EQ(FormatRecordingFileName(L".wav", L"b", -1, 1), L"b-^001.wav");
  EXPECT_EQ(FormatRecordingFileName(L".wav", L"b", 7, 12), L"b-$007-^012.wav");
  EXPECT_EQ(FormatRecordingFileName(L".wav", L"b", 1234, -1), L"b-$1234.wav");
  RecordingName n;
  // A very long extension is refused.
  EXPECT_FALSE(ParseRecordingFileName(L"C:\\a.0123456789012345678901234567890123", &n));
}

TEST(RecordingNames, FrequencyAndDateParts) {
  uint64_t hz = 0;
  size_t start = 0, len = 0;
  ASSERT_TRUE(ParseFrequency(L"C:\\r\\buoy-146.7MHz.wav", &start, &len, &hz));
  EXPECT_EQ(hz, 146700000u);
  // len 8 covers "146.7MHz" from start.
  EXPECT_EQ(len, 8u);
  ASSERT_TRUE(ParseFrequency(L"C:\\r\\146,5MHz.wav", &start, &len, &hz));
  // A comma is not a decimal separator, so only "5MHz" after it is read.
  EXPECT_EQ(hz, 5000000u);
  // The first frequency in the name wins. Passing nullptr for start and len is allowed.
  ASSERT_TRUE(ParseFrequency(L"C:\\r\\a1MHz b2MHz", nullptr, nullptr, &hz));
  EXPECT_EQ(hz, 1000000u);
  // A frequency in a directory name is ignored.
  EXPECT_FALSE(ParseFrequency(L"C:\\150MHz\\buoy.wav", nullptr, nullptr, &hz));

  LocalTime t = {};
  ASSERT_TRUE(ParseDateTime(L"C:\\r\\b_26-12-13_14'30'05.wav", &start, &t));
  EXPECT_EQ(t.year, 2026u); EXPECT_EQ(t.month, 12u); EXPECT_EQ(t.second, 5u);
  // Two-digit years map to 2026 for 26 and to 1995 for 95.
  ASSERT_TRUE(ParseDateTime(L"C:\\r\\95-01-02_03'04'05", &start, &t));
  EXPECT_EQ(t.year, 1995u);
  EXPECT_TRUE(ParseDateTime(L"x26-13-35_29'59'59", &start, &t));  // only first digits checked
  // Month 13, day 35 and hour 29 pass above because only their leading digits 1, 3 and 2 are
  // checked. Month 23 fails on its leading 2.
  EXPECT_FALSE(ParseDateTime(L"x26-23-35_29'59'59", &start, &t));
}

TEST(RecordingNames, LocalDateTimeBecomesUtcFileTime) {
#ifdef _WIN32
  // With TZ set to UTC, local time equals UTC, so the expected value is Unix seconds plus
  // 11644473600 (1601 to 1970), times 10^7.
  _putenv("TZ=UTC0");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
  // 2026-12-13 14:30:05 UTC.
  EXPECT_EQ(LocalTimeToFileTime({2026, 12, 13, 14, 30, 5}), (1797172205ull + 11644473600ull) * 10000000ull);
}

TEST(RecordingNames, EditingTheBase) {
  const LocalTime when = {2026, 12, 13, 14, 30, 5};
  struct Case { const wchar_t* base; uint64_t hz; uint32_t flags; const wchar_t* want; };
  const Case cases[] = {
      {L"C:\\rec\\buoy", 146500000, 0x82, L"C:\\rec\\buoy-146.5MHz_26-12-13_14'30'05"},
      {L"C:\\rec\\buoy", 146000000, 0x102, L"C:\\rec\\buoy-146MHz"},
      {L"C:\\rec\\buoy", 146512345, 0x102, L"C:\\rec\\buoy-146.512345MHz"},
      {L"C:\\rec\\buoy-146.5MHz_26-12-13_14'30'05", 146500000, 0x2, L"C:\\rec\\buoy"},
      {L"C:\\rec\\buoy 146.5MHz", 150000000, 0x102, L"C:\\rec\\buoy 150MHz"},
      {L"C:\\rec\\buoy", 0, 0x202, L"C:\\rec\\buoy_26-12-13_14'30'05"},
      {L"C:\\rec\\\u6c34\u00e9", 146500000, 0x102, L"C:\\rec\\\u6c34\u00e9-146.5MHz"},
      {L"C:\\rec\\a-146.5MHz-x", 0, 0x2, L"C:\\rec\\a-x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditRecordingBase(c.base, c.hz != 0, c.hz, c.flags, when), c.want);
  }
  // Without a known frequency the flag only removes nothing and inserts nothing.
  EXPECT_EQ(EditRecordingBase(L"C:\\rec\\buoy", false, 0, 0x100, when), L"C:\\rec\\buoy");
}

// ---- pre-record ring ----

namespace {

// Backs the ring with a vector. Each Map writes the previous view back and copies the requested
// range into a fresh buffer, so only the latest view stays valid. maps counts the calls.
class HeapRingMemory : public RingMemory {
 public:
  explicit HeapRingMemory(int* maps) : maps_(maps) {}
  // Returns 0, which these tests treat as success, like SetFormat and SetLength.
  uint32_t Create(uint64_t bytes) override { mem_.assign(size_t(bytes), 0); return 0; }
  void Release() override { mem_.clear(); }
  uint8_t* Map(uint64_t offset, uint64_t size) override {
    ++*maps_;
    // A view of its own, so that an access past it shows under the sanitizer.
    Flush();
    view_.reset(new uint8_t[size_t(size)]);
    viewOffset_ = offset; viewSize_ = size;
    memcpy(view_.get(), mem_.data() + offset, size_t(size));
    return view_.get();
  }
  // Writes back the last view so its stores reach mem_.
  ~HeapRingMemory() override { Flush(); }
  void Flush() { if (view_) memcpy(mem_.data() + viewOffset_, view_.get(), size_t(viewSize_)); }
  std::vector<uint8_t> mem_;
 private:
  int* maps_;
  std::unique_ptr<uint8_t[]> view_;
  uint64_t viewOffset_ = 0, viewSize_ = 0;
};

}  // namespace

TEST(PreRecordRing, GeometryOfViewsAndSlots) {
  int maps = 0;
  PreRecordRing ring(std::unique_ptr<RingMemory>(new HeapRingMemory(&maps)));
  EXPECT_EQ(ring.Bytes(), 0u);
  ASSERT_EQ(ring.SetFormat(48000, 4, 4, FindConverter(2, kInt16, kInt16)->convert), 0u);
  // Length is in tenths of a second: 50 at 48000 Hz is 240000 frames, or 960000 bytes at 4 bytes
  // per frame.
  ASSERT_EQ(ring.SetLength(50), 0u);
  EXPECT_EQ(ring.Capacity(), 240000u);
  EXPECT_EQ(ring.Bytes(), 960000u);
  EXPECT_EQ(ring.SlotCount(), 50u);
  // One slot per tenth: 48000 / 10 = 4800 frames.
  EXPECT_EQ(ring.FramesPerSlot(), 4800u);
  // A view spans 5242880 bytes: 1310720 frames of 4 bytes, or 655360 of 8 bytes.
  EXPECT_EQ(ring.FramesPerView(), 1310720u);

  ASSERT_EQ(ring.SetFormat(48000, 8, 8, FindConverter(2, kFloat32, kFloat32)->convert), 0u);
  ASSERT_EQ(ring.SetLength(600), 0u);
  EXPECT_EQ(ring.Bytes(), 23040000u);
  EXPECT_EQ(ring.FramesPerView(), 655360u);
  // 600 tenths at 48000 Hz is 2880000 frames. Four full views hold 2621440, leaving 258560 frames
  // in a partial last view.
  EXPECT_EQ(ring.Capacity() - 4 * ring.FramesPerView(), 258560u);

  // Rates below 10 Hz have no frame per tenth: the ring holds nothing, safely.
  ASSERT_EQ(ring.SetFormat(5, 8, 8, FindConverter(2, kFloat32, kFloat32)->convert), 0u);
  EXPECT_EQ(ring.Capacity(), 0u);
  float x[2] = {0, 0};
  ring.Store(x, 1, 1);
  EXPECT_EQ(ring.Held(), 0u);
}

TEST(PreRecordRing, WrapsOverwritesAndKeepsTheLatestFramesAcrossViews) {
  // int16 mono client -> int32 ring; 100 Hz rate so a slot is 10 frames; length 1.5 s = 150.
  // View size forces 3 views: 5242880 / 4 frames each is too big, so use a long ring instead.
  int maps = 0;
  auto* mem = new HeapRingMemory(&maps);
  PreRecordRing ring((std::unique_ptr<RingMemory>(mem)));
  ASSERT_EQ(ring.SetFormat(1000000, 2, 4, FindConverter(1, kInt16, kInt32)->convert), 0u);
  // 12000000 bytes need 3 views of 5242880.
  ASSERT_EQ(ring.SetLength(30), 0u);  // 3 s: 3,000,000 frames = 12,000,000 bytes, 3 views
  const uint64_t cap = ring.Capacity();
  ASSERT_EQ(cap, 3000000u);
  std::vector<int16_t> block(700000);
  uint64_t total = 0;
  // Six stores of 700000 total 4200000 frames, more than the 3000000 capacity. Hence the ring is
  // full and its write position is 4200000 % 3000000 = 1200000.
  for (int round = 0; round < 6; ++round) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t((total + i) * 7);
    ring.Store(block.data(), block.size(), 1000 + round);
    total += block.size();
  }
  EXPECT_EQ(ring.Held(), cap);
  // When full, the oldest frame is the one about to be overwritten.
  EXPECT_EQ(ring.Start(), ring.WritePos());
  EXPECT_EQ(ring.WritePos(), total % cap);
  // Read the whole ring in order from its oldest frame: it must be the last cap frames.
  std::vector<int32_t> out(cap);
  // Reads from the oldest frame to the end of the ring, then from index 0 up to the write
  // position.
  const uint64_t first = cap - ring.Start();
  ring.Read(out.data(), ring.Start(), first);
  ring.Read(out.data() + first, 0, cap - first);
  for (uint64_t i = 0; i < cap; i += 9973) {
    // int16 widened to int32 is scaled by 65536. Every 9973rd frame is checked.
    ASSERT_EQ(out[i], int32_t(int16_t((total - cap + i) * 7)) * 65536) << i;
  }

  // A store larger than the ring keeps its last cap frames at index 0.
  std::vector<int16_t> big(cap + 1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = int16_t(i);
  ring.Store(big.data(), big.size(), 2000);
  EXPECT_EQ(ring.Start(), 0u);
  EXPECT_EQ(ring.WritePos(), 0u);
  int32_t v[2];
  ring.Read(v, 0, 2);
  // The first kept frame is big[1000], since the first 1000 of cap + 1000 are discarded.
  EXPECT_EQ(v[0], int32_t(int16_t(1000)) * 65536);
  // Reading and storing across 3 views needed more than 3 maps.
  EXPECT_GT(maps, 3);
}

// The record handed out for the ring's oldest frame carries that frame's own time (and the
// information current at it, or at the nearest later slot start the ring still holds): after a
// short fill, on a slot boundary of a full ring, inside a slot and after an oversized store.
TEST(PreRecordRing, OldestFrameGetsItsOwnRecord) {
  const uint64_t t0 = 130000000000000000ull;
  const uint64_t perFrame = 1250;  // 8000 Hz
  // stores: sizes of the successive stores (store i sets frequency 1000 + i);
  // frequency: what the oldest frame's record must carry
  struct Case { const char* what; std::vector<uint64_t> stores; uint64_t frequency; };
  // With 8000 frames in 10 slots of 800, 24 × 400 = 9600 leaves the oldest frame at 1600, the
  // start of store 4's frames. 45 × 200 = 9000 leaves it at 1000, inside an overwritten slot, so
  // the next slot start 1600 gives store 8's frequency.
  const Case cases[] = {
      {"less than a slot in a ring not full", {300}, 1000},
      {"two slots and a half, not full", {900, 1100}, 1000},
      {"full, write on a slot boundary", std::vector<uint64_t>(24, 400), 1004},
      {"full, write inside a slot", std::vector<uint64_t>(45, 200), 1008},
      {"one store larger than the ring", {9000}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int maps = 0;
    PreRecordRing ring(std::unique_ptr<RingMemory>(new HeapRingMemory(&maps)));
    ASSERT_EQ(ring.SetFormat(8000, 2, 2, FindConverter(1, kInt16, kInt16)->convert), 0u);
    ASSERT_EQ(ring.SetLength(10), 0u);  // 8000 frames, 10 slots of 800
    uint64_t total = 0;
    for (size_t i = 0; i < c.stores.size(); ++i) {
      ring.Current().frequency = 1000 + i;
      ring.Current().frequencyPresent = 1;
      std::vector<int16_t> s(size_t(c.stores[i]));
      ring.Store(s.data(), s.size(), t0 + total * perFrame);
      total += c.stores[i];
    }
    const TOlkWaveBlockInfo first = ring.Lookup(ring.Start());
    EXPECT_EQ(first.timeValid, 1);
    // For 45 × 200, the oldest frame is number 9000 - 8000 = 1000, at t0 + 1000 × 1250.
    EXPECT_EQ(first.time, t0 + (total - ring.Held()) * perFrame);
    EXPECT_EQ(first.frequencyPresent, 1);
    EXPECT_EQ(first.frequency, c.frequency);
  }
}

TEST(PreRecordRing, SlotsCarryRunningTimeAndRecords) {
  int maps = 0;
  PreRecordRing ring(std::unique_ptr<RingMemory>(new HeapRingMemory(&maps)));
  ASSERT_EQ(ring.SetFormat(1000, 2, 2, FindConverter(1, kInt16, kInt16)->convert), 0u);
  // At 1000 Hz each 100-frame slot spans 100 ms = 1000000 units.
  ASSERT_EQ(ring.SetLength(10), 0u);  // 1000 frames, 10 slots of 100
  ring.Current().frequency = 146500000;
  ring.Current().frequencyPresent = 1;
  std::vector<int16_t> s(250);
  const uint64_t t0 = 130000000000000000ull;
  ring.Store(s.data(), s.size(), t0);  // stamps slots 0, 1, 2
  EXPECT_EQ(ring.Lookup(0).time, t0);
  EXPECT_EQ(ring.Lookup(150).time, t0 + 1000000);
  EXPECT_EQ(ring.Lookup(0).frequency, 146500000u);
  EXPECT_EQ(ring.Lookup(220).time, t0 + 2000000);  // the slot of the write position, not full
  // After 250 frames from t0, the running time is t0 + 2500000, exactly the time given, so slot 3
  // continues at t0 + 3000000.
  ring.Store(s.data(), 100, t0 + 2500000);  // within 1 s of the running time: no restart
  EXPECT_EQ(ring.Lookup(300).time, t0 + 3000000);
  // The running time would be t0 + 3500000, but the given time is 46.5 s later, so slot 4 takes
  // the given time.
  ring.Store(s.data(), 100, t0 + 50000000);  // clock jumped: stamps restart from it
  EXPECT_EQ(ring.Lookup(400).time, t0 + 50000000);
  // Writing 100 frames at capacity - 40 stores 40 at the end and 60 from index 0.
  ring.Empty();
  std::vector<int16_t> a(960, 1), b(100);
  for (int i = 0; i < 100; ++i) b[i] = int16_t(100 + i);
  // 960 frames leave 40 free. b's values 100..139 land at 960..999 and 140..199 at 0..59.
  ring.Store(a.data(), a.size(), t0);
  ring.Store(b.data(), b.size(), t0);
  EXPECT_EQ(ring.WritePos(), 60u);
  int16_t r[2];
  ring.Read(r, 999, 1);
  ring.Read(r + 1, 0, 1);
  EXPECT_EQ(r[0], 139);
  EXPECT_EQ(r[1], 140);
}
