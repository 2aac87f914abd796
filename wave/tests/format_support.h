// Helpers of the OKF and OZB tests: sources, expected file samples, whole-segment reads, the
// folders shared with the Python checker and generator.
#pragma once

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/okf_format.h"
#include "core/sample_format.h"
#include "test_support.h"

namespace olkwave_test {

// The index of an OKF part as it is on disk: whether it passes every check of a reader
// (geometry, trailer, segments that share no block), and its segment entries.
inline bool IndexOnDisk(const std::wstring& path, olkwave::okf::Header* h,
                        std::vector<olkwave::okf::SegmentEntry>* segments) {
  namespace okf = olkwave::okf;
  const std::vector<uint8_t> file = ReadWholeFile(path);
  std::vector<okf::BlockEntry> blocks;
  uint64_t at = 0, tail = 0;
  return file.size() >= okf::kHeaderBytes && okf::ParseHeader(file.data(), h) == 0 &&
         okf::IndexTailPlausible(*h, file.size(), &at, &tail) && at + tail <= file.size() &&
         okf::ParseTrailer(*h, &file[size_t(at)], size_t(tail), segments, &blocks);
}

// The file formats every recording format is tested in, each with its file name (prefixed by
// the format's extension) shared with the Python checker.
struct RecordedFormat {
  const wchar_t* name;
  const char* kind;
  bool isFloat;
  uint32_t bits, channels, rate;
};
constexpr RecordedFormat kRecordedFormats[] = {
    {L"i16_2ch_48000", "i16", false, 16, 2, 48000},
    {L"i24_1ch_44100", "i24", false, 24, 1, 44100},
    {L"i32_2ch_8000", "i32", false, 32, 2, 8000},
    {L"f32_2ch_48000", "f32", true, 32, 2, 48000},
};

// Float samples on multiples of 2^-24 within +-0.9 (exact through every converter and tool).
inline std::vector<float> FloatSource(size_t values, int seed) {
  std::vector<float> v(values);
  uint32_t x = uint32_t(seed) * 2654435761u + 7;
  for (size_t i = 0; i < values; ++i) {
    x = x * 1664525u + 1013904223u;
    const int32_t q = int32_t(x >> 8) - (1 << 23);  // -2^23 .. 2^23-1
    v[i] = float(double(q) * 0.9 / 8388608.0);
    v[i] = float(double(int64_t(double(v[i]) * 16777216.0)) / 16777216.0);
  }
  return v;
}

// The file samples our converter makes of float client samples.
inline std::vector<uint8_t> FileBytes(const std::vector<float>& src, uint32_t channels, TOlkWaveFormat file) {
  const olkwave::ConverterEntry* e = olkwave::FindConverter(channels, olkwave::kFloat32, olkwave::KindOf(file));
  const size_t frames = src.size() / channels;
  std::vector<uint8_t> out(frames * e->dstFrameBytes);
  e->convert(out.data(), src.data(), frames);
  return out;
}

// Reads a whole segment in the file's own sample kind (odd request sizes cross every buffer).
inline std::vector<uint8_t> ReadSegment(IOlkWaveFileReader* r, DWORD index, DWORD* error = nullptr) {
  std::vector<uint8_t> all;
  TOlkWaveSegmentInfo info = {};
  if (!r->GetSegmentInfo(index, &info)) return all;
  const TOlkWaveSampleFormat f = {uint8_t(olkwave::FormatType(info.format) == 1),
                                  uint16_t(olkwave::FormatBits(info.format))};
  if (!r->StartSegment(index, &f)) return all;
  r->SetLoop(FALSE);
  const uint32_t frameBytes = olkwave::FormatFrameBytes(info.format);
  std::vector<uint8_t> buffer(size_t(33331) * frameBytes);
  for (;;) {
    DWORD done = 0;
    const BOOL more = r->Read(buffer.data(), 33331, &done, nullptr);
    all.insert(all.end(), buffer.begin(), buffer.begin() + size_t(done) * frameBytes);
    if (!more || done == 0) break;
  }
  if (error) *error = r->GetError();
  r->StopSegment();
  return all;
}

// Files for the Python checker: <out>\formats (made by the tests) and <out>\generated (made
// by the generator before the tests run).
inline std::wstring OutputFolder(const wchar_t* name) {
  const std::wstring tools = ToolOutputDir();
  const std::wstring dir = tools.substr(0, tools.find_last_of(L'\\') + 1) + name;
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}
inline std::wstring FormatsDir() { return OutputFolder(L"formats"); }
inline std::wstring GeneratedDir() { return OutputFolder(L"generated"); }

// Describes a recording for the checker: what its first file is and what it must hold.
inline void WriteManifest(const std::wstring& path, const std::string& text) {
  WriteWholeFile(path, text.data(), text.size());
}

inline IOlkWaveFileReader* OpenReader(const std::wstring& path, DWORD options = 0, ReaderEvents* ev = nullptr) {
  IOlkWaveFileReader* r = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
  if (ev) r->SetCallback(ev);
  if (!r->Open(path.c_str(), options)) {
    const DWORD e = GetLastError();
    r->Release();
    SetLastError(e);
    return nullptr;
  }
  return r;
}

// For a case that expects a file to be refused (error not 0): checks that the open failed with
// that error, releases a reader that opened anyway and answers true.
inline bool CheckRefused(IOlkWaveFileReader* r, DWORD error) {
  if (!error) return false;
  const DWORD got = GetLastError();
  if (r) {
    ADD_FAILURE() << "opened, expected error " << error;
    r->Release();
  } else {
    EXPECT_EQ(got, error);
  }
  return true;
}

// Writes values (interleaved, float) in calls of `step` frames.
inline void Feed(IOlkWaveFileWriter* w, const std::vector<float>& v, uint32_t channels, uint32_t step) {
  const size_t frames = v.size() / channels;
  for (size_t at = 0; at < frames; at += step) {
    const DWORD n = DWORD(std::min<size_t>(step, frames - at));
    if (!w->Write(&v[at * channels], n, 0)) break;
  }
}

inline IOlkWaveFileWriter* FloatWriter(uint32_t channels, uint32_t rate, uint32_t bits, bool isFloat, WriterEvents* ev,
                                BYTE kind = 0, DWORD parameter = 0, DWORD mask = 0) {
  IOlkWaveFileWriter* w = Create<IOlkWaveFileWriter>(OLKWAVE_CLSID_WRITER);
  const TOlkWaveFormat format = olkwave::MakeFormat(isFloat, channels, bits, rate);
  const TOlkWaveSampleFormat client = {1, 32};
  EXPECT_TRUE(w->SetFormat(kind, parameter, mask, &format, &client));
  if (ev) w->SetCallback(ev);
  return w;
}

inline std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(char(c));
  return s;
}

inline std::string FileName(const std::wstring& path) { return Narrow(path.substr(path.find_last_of(L'\\') + 1)); }

// Leaves a recording and the float samples it must hold for the checker.
inline void LeaveForChecker(const std::wstring& first, const std::vector<float>& src, uint32_t channels, const char* kind,
                     uint32_t rate, const std::vector<uint64_t>& segments, const std::string& extra = "") {
  WriteWholeFile(first + L".src.f32", src.data(), src.size() * 4);
  std::ostringstream m;
  m << "{\"first\": \"" << FileName(first) << "\", \"src\": \"" << FileName(first) << ".src.f32\", \"kind\": \""
    << kind << "\", \"channels\": " << channels << ", \"rate\": " << rate << ", \"segments\": [";
  for (size_t i = 0; i < segments.size(); ++i) m << (i ? ", " : "") << segments[i];
  m << "]" << extra << "}";
  WriteManifest(first + L".json", m.str());
}

inline uint64_t Frames(IOlkWaveFileReader* r, DWORD index) {
  TOlkWaveSegmentInfo info = {};
  EXPECT_TRUE(r->GetSegmentInfo(index, &info));
  return info.frames;
}

template <typename T> inline void Put(std::vector<uint8_t>& f, size_t at, T v) { memcpy(&f[at], &v, sizeof v); }

// A 1 s pre-record ring gets 1.5 s of mono 8000 Hz audio before Open: the recording must start
// with the last second of it and carry on with what follows.
inline void ExpectPreRecordedSamplesFirst(const std::wstring& path, DWORD openFlags, int seed) {
  WriterEvents ev;
  IOlkWaveFileWriter* w = FloatWriter(1, 8000, 16, false, &ev);
  ASSERT_TRUE(w->SetPreRecordLength(10));
  const std::vector<float> audio = FloatSource(8000 * 3, seed);
  for (size_t at = 0; at < 12000; at += 400) w->Write(&audio[at], 400, 0);
  ASSERT_TRUE(w->Open(path.c_str(), openFlags));
  for (size_t at = 12000; at < audio.size(); at += 400) EXPECT_TRUE(w->Write(&audio[at], 400, 0));
  w->Close();
  w->Release();
  IOlkWaveFileReader* r = OpenReader(path);
  ASSERT_TRUE(r);
  const std::vector<float> expected(audio.begin() + 4000, audio.end());
  EXPECT_TRUE(ReadSegment(r, 0) == FileBytes(expected, 1, olkwave::MakeFormat(false, 1, 16, 8000)));
  r->Release();
}

// Writes stereo float audio in calls of 4800 frames until the writer reports the full disk;
// a further write is then refused with ERROR_DISK_FULL. The writer is closed.
inline void WriteUntilDiskFull(IOlkWaveFileWriter* w, const std::vector<float>& audio, WriterEvents& ev) {
  BOOL ok = TRUE;
  for (size_t at = 0; at < audio.size() / 2 && ok; at += 4800) ok = w->Write(&audio[at * 2], 4800, 0);
  ASSERT_TRUE(ev.WaitFor(OLKWAVE_WEV_ERROR, 10000));
  float s[2] = {};
  EXPECT_FALSE(w->Write(s, 1, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  w->Close();
}

}  // namespace olkwave_test
