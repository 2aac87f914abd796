// Recording and playback through the Manager's FileHandler on the simulated receiver: the tuned
// channel recorded as WAV under a name outside the ANSI code page, played back to the sound
// card with pause and seek, a second start while playing and closing while playing (both used
// to hang); the name helper and the free-space estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "manager/file_handler.h"
#include "manager_harness.h"
#include "net_test_support.h"
#include "sound_support.h"

namespace {

TEST(RecordingNames, ChannelPartPutInOrTakenOut) {
  struct Case {
    const wchar_t* path;
    bool insert;
    const wchar_t* result;
  } cases[] = {
      {L"d:\\rec\\rec_ch05_x.okf", true, L"d:\\rec\\rec_ch07_x.okf"},
      {L"d:\\rec\\recch05.okf", true, L"d:\\rec\\rec_ch07.okf"},
      {L"d:\\rec\\rec.okf", true, L"d:\\rec\\rec_ch07.okf"},
      {L"d:\\rec\\rec_.okf", true, L"d:\\rec\\rec_ch07.okf"},
      {L"d:\\rec\\chX5.okf", true, L"d:\\rec\\chX5_ch07.okf"},
      {L"d:\\rec\\ch05.okf", true, L"d:\\rec\\ch07.okf"},
      {L"d:\\rec\\rec_ch05_x.okf", false, L"d:\\rec\\rec_x.okf"},
      {L"d:\\rec\\rec.okf", false, L"d:\\rec\\rec.okf"},
      {L"d:\\rec\\a.b\\rec_ch5.wav", true, L"d:\\rec\\a.b\\rec_ch5_ch07.wav"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MakeRecordingFileName(c.path, c.insert, 7), c.result) << c.path;
}

TEST(RecordingNames, TimeLeftGuardsItsDivisors) {
  const TOlkWaveFormat mono32 = (TOlkWaveFormat(64000) << 12) | (1 << 2) | (32 << 6) | 1;
  EXPECT_EQ(RecordingTimeLeft(256000 * 10, mono32, 64000), 10000u);  // 10 s of 4-byte samples
  const TOlkWaveFormat noChannels = (TOlkWaveFormat(64000) << 12) | (32 << 6) | 1;
  const TOlkWaveFormat noBits = (TOlkWaveFormat(64000) << 12) | (1 << 2) | 1;
  EXPECT_EQ(RecordingTimeLeft(1000000, noChannels, 64000), 0u);
  EXPECT_EQ(RecordingTimeLeft(1000000, noBits, 64000), 0u);
  EXPECT_EQ(RecordingTimeLeft(1000000, mono32, 0), 0u);
}

// Share of a block's energy in one tone and that tone's amplitude: the block holds whole periods
// of it, so the projection on the tone is exact.
struct ToneShare {
  double share, amplitude;
};
ToneShare MeasureTone(const std::vector<double>& x, double hz, double rate) {
  double re = 0, im = 0, energy = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double phase = 6.283185307179586 * hz * double(n) / rate;
    re += x[n] * std::cos(phase);
    im += x[n] * std::sin(phase);
    energy += x[n] * x[n];
  }
  const double amplitude = 2.0 * std::hypot(re, im) / double(x.size());
  return {energy > 0 ? amplitude * amplitude / 2.0 / (energy / double(x.size())) : 0.0, amplitude};
}

// A two-channel file (1000 Hz at 0.5 left, 2500 Hz at 0.25 right, 48000 Hz) in each of
// olkwave's formats, played through the Manager: the sound card gets each channel's own tone,
// and the audio spectrum, at the file's rate, shows both.
TEST(ManagerFiles, TwoChannelFilesPlayEachChannelsTone) {
  Watchdog watchdog(90000);
  const uint32_t rate = 48000;
  const double tones[2] = {1000.0, 2500.0}, levels[2] = {0.5, 0.25};
  const std::string dir = CapturePath("stereo\\");
  CreateDirectoryA(dir.c_str(), nullptr);
  const char* const names[] = {"stereo.wav", "stereo.okf", "stereo.ozb"};
  const uint32_t modes[] = {OLKWAVE_OPEN_WAV, 0, OLKWAVE_OPEN_OZB};
  {
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    const TOlkWaveFormat format = (TOlkWaveFormat(rate) << 12) | (TOlkWaveFormat(2) << 2);
    std::vector<float> source(size_t(3) * rate * 2);
    for (size_t i = 0; i < source.size() / 2; ++i)
      for (int c = 0; c < 2; ++c)
        source[2 * i + c] = float(levels[c] * std::sin(6.283185307179586 * tones[c] * double(i) / rate));
    for (int k = 0; k < 3; ++k) {
      settings.SetRecFileOpenModes(modes[k] | OLKWAVE_OPEN_OVERWRITE);
      ASSERT_TRUE(files.SetRecordingFormat(&format));
      const std::string path = dir + names[k];
      ASSERT_TRUE(files.StartRecording(std::wstring(path.begin(), path.end()).c_str())) << names[k];
      for (size_t at = 0; at < source.size() / 2; at += rate / 20) files.WriteBlock(&source[2 * at], rate / 20);
      files.Stop(TRUE);
      MSG msg;
      for (DWORD start = GetTickCount(); GetTickCount() - start < 300;)
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      EXPECT_EQ(files.GetRecordingErrorState(), 0u) << names[k];
    }
  }

  ManagerHarness h;
  h.CreateManager();
  Manager* m = h.manager();
  ASSERT_TRUE(m->Init()) << GetLastError();
  ASSERT_TRUE(m->OpenReceiver(-1)) << GetLastError();
  m->SetActiveChannelLimit(m->GetDdcCount());
  h.settings()->SetVolume(31);
  // Each file loops (3 s of whole periods of both tones), so that it still plays when it is
  // looked at, however fast a late playback thread catches up.
  h.settings()->SetLoopOn(1);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  EventRecorder& ev = h.events();
  for (const char* name : names) {
    const std::string path = dir + name;
    ASSERT_TRUE(m->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str())) << name;
    ev.Clear();
    ASSERT_TRUE(m->StartPlayback(0)) << name;
    ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("AudioSpectrum") > 10; }, 30000)) << name;
    h.Pump(1000);
    // Half a second of frames on the sound card, however late its thread ran.
    h.PumpUntil([&] { return WithoutSilence(ReadCapture("sound_card.raw")).size() > 2 * rate / 2; }, 30000);
    EXPECT_EQ(m->GetAudioRate(), rate) << name;

    // The audio spectrum (both channels mixed): each tone stands far above the spectrum's middle.
    m->LockData();
    const uint32_t bins = m->GetSpectrumSize(1);
    std::vector<float> spectrum(m->GetAudioSpectrum()->GetMeanValues(),
                                m->GetAudioSpectrum()->GetMeanValues() + bins);
    m->UnlockData();
    std::vector<float> sorted = spectrum;
    std::nth_element(sorted.begin(), sorted.begin() + bins / 2, sorted.end());
    const float median = sorted[bins / 2];
    for (double hz : tones) {
      const uint32_t bin = uint32_t(hz * 2 * bins / rate + 0.5);
      const float peak = *std::max_element(spectrum.begin() + bin - 2, spectrum.begin() + bin + 3);
      EXPECT_GT(peak - median, 40.0f) << name << " " << hz << " Hz";
    }

    // The sound card: blocks of 20 ms (whole periods of both tones), silence left out;
    // each channel carries its own tone at its level and nothing of the other.
    const std::string kept = std::string("manager_") + name + ".raw";
    EXPECT_TRUE(KeepCapture("sound_card.raw", kept.c_str()));
    const std::vector<int16_t> played = ReadCapture(kept.c_str());
    // Silence is a run of two or more zero frames; a single one is both tones crossing zero.
    std::vector<double> channel[2];
    const size_t frames = played.size() / 2;
    auto zero = [&](size_t f) { return f < frames && played[2 * f] == 0 && played[2 * f + 1] == 0; };
    for (size_t f = 0; f < frames; ++f) {
      if (zero(f) && ((f > 0 && zero(f - 1)) || zero(f + 1))) continue;
      channel[0].push_back(played[2 * f]);
      channel[1].push_back(played[2 * f + 1]);
    }
    const size_t block = rate / 50;
    ASSERT_GT(channel[0].size(), 10 * block) << name;
    for (int c = 0; c < 2; ++c) {
      size_t blocks = 0, good = 0;
      for (size_t at = 0; at + block <= channel[c].size(); at += block, ++blocks) {
        const std::vector<double> x(channel[c].begin() + at, channel[c].begin() + at + block);
        const ToneShare own = MeasureTone(x, tones[c], rate);
        const ToneShare other = MeasureTone(x, tones[1 - c], rate);
        if (own.share > 0.95 && other.share < 0.01 &&
            std::fabs(own.amplitude - levels[c] * 32767) < 0.05 * levels[c] * 32767)
          ++good;
      }
      EXPECT_GE(good, blocks * 9 / 10) << name << " channel " << c << ": " << good << " of " << blocks;
    }
    m->GetFileHandler()->Stop(TRUE);
    ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000)) << name;
  }
  h.DestroyManager();
}

// A segment of a test file: one second of a tone per channel at its rate.
struct Segment {
  uint32_t rate;
  uint32_t channels;
  double tones[2], levels[2];
};
const Segment kMono8k = {8000, 1, {500.0, 0.0}, {0.5, 0.0}};
const Segment kStereo16k = {16000, 2, {1000.0, 2500.0}, {0.5, 0.25}};

// A segment's interleaved samples and its format.
struct Part {
  uint32_t rate;
  uint32_t channels;
  std::vector<float> samples;
};

// Records the parts one after the other into one OKF file (a further recording onto an OKF file
// adds a segment of its own format), in blocks of 50 ms.
void RecordParts(const std::string& path, const std::vector<Part>& parts) {
  AppSettings settings;
  FileHandler files(&settings);
  EXPECT_TRUE(files.IsReady()) << GetLastError();
  for (size_t k = 0; k < parts.size(); ++k) {
    const Part& g = parts[k];
    settings.SetRecFileOpenModes(k == 0 ? uint32_t(OLKWAVE_OPEN_OVERWRITE) : 0u);
    const TOlkWaveFormat format = (TOlkWaveFormat(g.rate) << 12) | (TOlkWaveFormat(g.channels) << 2);
    EXPECT_TRUE(files.SetRecordingFormat(&format));
    EXPECT_TRUE(files.StartRecording(std::wstring(path.begin(), path.end()).c_str())) << path;
    const size_t frames = g.samples.size() / g.channels;
    for (size_t at = 0; at < frames; at += g.rate / 20)
      files.WriteBlock(&g.samples[at * g.channels], uint32_t(std::min<size_t>(g.rate / 20, frames - at)));
    files.Stop(TRUE);
    MSG msg;
    for (DWORD start = GetTickCount(); GetTickCount() - start < 300;)
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_EQ(files.GetRecordingErrorState(), 0u) << path;
  }
}

// Records the segments one after the other into one OKF file; the interleaved samples written,
// in order.
std::vector<float> WriteSegmentsFile(const std::string& path, const std::vector<Segment>& segments) {
  std::vector<float> written;
  std::vector<Part> parts;
  for (const Segment& g : segments) {
    std::vector<float> x(size_t(g.rate) * g.channels);
    for (size_t i = 0; i < g.rate; ++i)
      for (uint32_t c = 0; c < g.channels; ++c)
        x[i * g.channels + c] = float(g.levels[c] * std::sin(6.283185307179586 * g.tones[c] * double(i) / g.rate));
    written.insert(written.end(), x.begin(), x.end());
    parts.push_back({g.rate, g.channels, std::move(x)});
  }
  RecordParts(path, parts);
  return written;
}

// The floats the listening path's dump holds.
std::vector<float> ReadDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> got(bytes.size() / sizeof(float));
  if (!got.empty()) std::memcpy(got.data(), bytes.data(), got.size() * sizeof(float));
  return got;
}

// How many of the first expected.size() dumped floats differ from the expected ones.
size_t DumpDifferences(const std::vector<float>& got, const std::vector<float>& expected) {
  size_t differ = 0;
  for (size_t i = 0; i < expected.size() && i < got.size(); ++i) differ += got[i] != expected[i];
  return differ;
}

// The Manager on the simulated receiver, its listening path dumped to dumpPath, started with
// every row inactive (no live audio), channel 32 tuned and the loop off.
void StartWithDump(ManagerHarness& h, const std::string& dumpPath) {
  {
    AppSettings first;
    first.SetAudioDumpPath(dumpPath.c_str());
    first.Save(nullptr);
  }
  h.CreateManager();
  Manager* m = h.manager();
  ASSERT_TRUE(m->Init()) << GetLastError();
  ASSERT_TRUE(m->OpenReceiver(-1)) << GetLastError();
  m->SetActiveChannelLimit(m->GetDdcCount());
  AppSettings* s = h.settings();
  for (uint32_t i = 0; i < s->GetStreamsConfig()->count; ++i) s->GetStreamsConfig()->items[i].active = 0;
  s->SetTunedChnl(32);
  s->SetLoopOn(0);
  s->SetVolume(31);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  ASSERT_TRUE(m->IsAudioDumpOpen());
}

// An OKF file whose two segments differ in format (mono 8 kHz and stereo 16 kHz, in either
// order): every block reaches the listening path as its own segment's samples, each channel in
// its place and nothing read past a block, and the outputs and the audio spectrum take each
// segment's rate and channels when it starts, the outputs playing out what they held first.
TEST(ManagerFiles, EachSegmentPlaysInItsOwnFormat) {
  Watchdog watchdog(120000);
  const std::string dir = CapturePath("segments\\");
  CreateDirectoryA(dir.c_str(), nullptr);
  const Segment orders[2][2] = {{kMono8k, kStereo16k}, {kStereo16k, kMono8k}};
  for (const auto& order : orders) {
    const std::string tag = order[0].channels == 1 ? "mono_first" : "stereo_first";
    const std::string path = dir + tag + ".okf";
    const std::vector<float> expected = WriteSegmentsFile(path, {order[0], order[1]});

    ManagerHarness h;
    const std::string dump = CapturePath(("segments_" + tag + ".f32").c_str());
    StartWithDump(h, dump);
    Manager* m = h.manager();
    ASSERT_TRUE(m->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));
    TOlkWaveSegmentInfo info{};
    ASSERT_TRUE(m->GetFileHandler()->GetFileInfo(&info));
    ASSERT_EQ(info.frames, uint64_t(order[0].rate + order[1].rate)) << tag;

    // The outputs and the spectrum as each segment starts.
    struct Seen {
      void Format(Manager* m) {
        formats.push_back({m->GetAudioRate(), m->GetAudioSpectrum()->GetChannels(),
                           m->GetPrimaryOutput()->GetRate(), m->GetPrimaryOutput()->GetChannels()});
      }
      std::vector<std::vector<uint32_t>> formats;
    } seen;
    m->OnPlaybackFormat.Bind<Seen, &Seen::Format>(&seen);
    EventRecorder& ev = h.events();
    ev.Clear();
    ASSERT_TRUE(m->StartPlayback(0));
    ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 15000)) << tag;
    EXPECT_EQ(ev.Count("PlaybackError"), 0u);
    // Each format change, the return to the receiver's at the end included, first played out
    // what the outputs held.
    EXPECT_EQ(m->GetPrimaryOutput()->GetFramesDiscarded(), 0u) << tag;
    EXPECT_EQ(m->GetSecondaryOutput()->GetFramesDiscarded(), 0u) << tag;
    ASSERT_EQ(seen.formats.size(), 2u) << tag;
    for (int k = 0; k < 2; ++k) {
      const uint32_t rate = order[k].rate, channels = order[k].channels;
      EXPECT_EQ(seen.formats[k], (std::vector<uint32_t>{rate, channels, rate, channels})) << tag << " " << k;
    }
    h.DestroyManager();

    // What the listening path was handed, in order: the file's samples, each exactly once.
    const std::vector<float> got = ReadDump(dump);
    ASSERT_EQ(got.size(), expected.size()) << tag;
    EXPECT_EQ(DumpDifferences(got, expected), 0u) << tag;
  }
}

// Three segments of one format appended in one OKF file: the outputs stay open from one segment
// to the next, so the sound card plays every frame of the file once and in order. Reopened at
// every segment start, they threw away what the device still held of the segment that ended.
TEST(ManagerFiles, SegmentsOfOneFormatReachTheSoundCardWhole) {
  Watchdog watchdog(120000);
  const uint32_t rate = 48000, frames = 72000, segments = 3;
  // Samples that the full-scale output turns into 1, 2, ... 10000, 1, ... in the first segment,
  // 10001 ... in the second and 20001 ... in the third: never zero, so the capture less the
  // driver's silence is what was played, frame by frame.
  std::vector<Part> parts;
  std::vector<int16_t> expected;
  for (uint32_t k = 0; k < segments; ++k) {
    std::vector<float> x(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      const uint32_t n = k * 10000 + i % 10000 + 1;
      x[i] = (float(n) + 0.5f) / 32767.0f;
      expected.push_back(int16_t(n));
    }
    parts.push_back({rate, 1, std::move(x)});
  }
  const std::string dir = CapturePath("segments\\");
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string path = dir + "same_format.okf";
  RecordParts(path, parts);

  ManagerHarness h;
  StartWithDump(h, CapturePath("segments_same_format.f32"));
  Manager* m = h.manager();
  ASSERT_TRUE(m->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));
  TOlkWaveSegmentInfo info{};
  ASSERT_TRUE(m->GetFileHandler()->GetFileInfo(&info));
  ASSERT_EQ(info.frames, uint64_t(segments) * frames);
  ASSERT_TRUE(m->StartPlayback(0));
  // The capture is read before the end is handled (the outputs then go back to the receiver's
  // format): the playback thread has posted its end after its last block reached the outputs,
  // and the device has played that block once the output is idle.
  MSG msg;
  HWND files = m->GetFileHandler()->GetHandle();
  ASSERT_TRUE(WaitFor([&] {
    return PeekMessageA(&msg, files, kMsgPlaybackEnded, kMsgPlaybackEnded, PM_NOREMOVE) != 0;
  }, 30000));
  ASSERT_TRUE(WaitFor([&] { return m->GetPrimaryOutput()->IsIdle(); }, 30000));
  // The capture device writes its last period to the file when it is closed.
  m->GetPrimaryOutput()->Close();
  EXPECT_EQ(m->GetPrimaryOutput()->GetFramesDiscarded(), 0u);
  const std::vector<int16_t> played = WithoutSilence(ReadCapture("sound_card.raw"));
  // Each segment whole and in order, then the whole file.
  for (uint32_t k = 0; k < segments; ++k) {
    std::vector<int16_t> got;
    for (int16_t v : played)
      if (v > int(k * 10000) && v <= int((k + 1) * 10000)) got.push_back(v);
    const std::vector<int16_t> want(expected.begin() + k * frames, expected.begin() + (k + 1) * frames);
    EXPECT_EQ(got.size(), size_t(frames)) << "segment " << k;
    EXPECT_TRUE(got == want) << "segment " << k;
  }
  EXPECT_EQ(played.size(), expected.size());
  EXPECT_TRUE(played == expected);
  ASSERT_TRUE(h.PumpUntil([&] { return h.events().Count("FileStopped") > 0; }, 30000));
  h.DestroyManager();
}

// Holds the playback thread after its second read until the test lets it go, so that a step
// meant for a running playback lands in one, however fast a late thread catches up afterwards.
// Declared before the harness: a failing test destroys the Manager (and its thread) first.
struct HeldPass {
  static DWORD AfterRead(void* self) {
    auto* held = static_cast<HeldPass*>(self);
    if (++held->reads == 2) {
      SetEvent(held->inPass);
      WaitForSingleObject(held->release, 30000);
    }
    return 0;
  }
  ~HeldPass() {
    CloseHandle(inPass);
    CloseHandle(release);
  }
  HANDLE inPass = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  int reads = 0;
};

uint64_t FileBytes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The tuned channel's row made active while a mono and while a stereo file plays (its DDC starts
// and delivers mono blocks at the receiver's rate): the listening path takes only the file's
// blocks, so its dump is the file, sample by sample; once the playback ends the live audio is
// heard again.
TEST(ManagerFiles, ReceiverAudioStaysOutOfAPlayback) {
  Watchdog watchdog(120000);
  const std::string dir = CapturePath("live_in_playback\\");
  CreateDirectoryA(dir.c_str(), nullptr);
  for (const Segment& g : {kMono8k, kStereo16k}) {
    const std::string tag = g.channels == 1 ? "mono" : "stereo";
    const std::string path = dir + tag + ".okf";
    const std::vector<float> expected = WriteSegmentsFile(path, {g});
    HeldPass held;
    ManagerHarness h;
    const std::string dump = CapturePath(("live_in_playback_" + tag + ".f32").c_str());
    StartWithDump(h, dump);
    Manager* m = h.manager();
    ASSERT_EQ(m->GetTunedDdc(), -1);
    ASSERT_TRUE(m->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));
    EventRecorder& ev = h.events();
    ev.Clear();
    m->GetFileHandler()->SetReadFault(&HeldPass::AfterRead, &held);
    ASSERT_TRUE(m->StartPlayback(0));
    ASSERT_EQ(WaitForSingleObject(held.inPass, 30000), WAIT_OBJECT_0) << tag;
    // The Configuration page's Apply (or a command client) while the file plays.
    StreamsConfigTable* rows = NewDefaultStreamsTable(false);
    rows->items[0].active = 0;
    rows->items[31].active = 1;
    BOOL changed = FALSE;
    EXPECT_EQ(m->ApplyStreamsConfig(&changed, rows), kApplyDone);
    FreeListMessage(&rows);
    EXPECT_GE(m->GetTunedDdc(), 0) << tag;
    EXPECT_TRUE(m->GetFileHandler()->IsPlaying()) << tag;
    SetEvent(held.release);
    ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 15000)) << tag;
    m->GetFileHandler()->SetReadFault(nullptr, nullptr);
    EXPECT_EQ(ev.Count("PlaybackError"), 0u) << tag;
    // Live again: the tuned channel's blocks reach the listening path after the file's.
    const uint64_t fileBytes = expected.size() * sizeof(float);
    EXPECT_TRUE(h.PumpUntil([&] { return FileBytes(dump) > fileBytes + 20000 * sizeof(float); }, 30000)) << tag;
    EXPECT_EQ(m->GetAudioRate(), Manager::SampleRateFromIndex(m->GetSampleRateIndex())) << tag;
    h.DestroyManager();
    const std::vector<float> got = ReadDump(dump);
    ASSERT_GE(got.size(), expected.size()) << tag;
    EXPECT_EQ(DumpDifferences(got, expected), 0u) << tag;
  }
}

// A segment whose playback block cannot be allocated (mono 8 kHz, then stereo 16 kHz with a
// block too large for the allocation limit): the playback ends with a reading failure "not
// enough memory" instead of pausing with the first segment's smaller block; the listening path
// got the first segment whole and nothing after it.
TEST(ManagerFiles, SegmentWhoseBlockCannotBeAllocatedEndsThePlayback) {
  Watchdog watchdog(60000);
  const std::string dir = CapturePath("segments\\");
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string path = dir + "no_memory.okf";
  const std::vector<float> written = WriteSegmentsFile(path, {kMono8k, kStereo16k});
  const std::vector<float> expected(written.begin(), written.begin() + kMono8k.rate);
  ManagerHarness h;
  const std::string dump = CapturePath("segments_no_memory.f32");
  StartWithDump(h, dump);
  Manager* m = h.manager();
  FileHandler* files = m->GetFileHandler();
  // 50 ms blocks in multiples of 64 frames: 448 floats at 8 kHz mono, 832 x 2 at 16 kHz stereo.
  files->SetBlockAllocationLimit(448);
  ASSERT_TRUE(m->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));
  EventRecorder& ev = h.events();
  ev.Clear();
  ASSERT_TRUE(m->StartPlayback(0));
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 15000));
  const auto errors = ev.Events("PlaybackError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].a, double(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(files->GetPlaybackError(), uint32_t(FileHandler::kPlaybackReaderError));
  EXPECT_TRUE(files->IsStopped());
  EXPECT_EQ(ev.Count("PlaybackFormat"), 1u);
  h.Pump(300);
  EXPECT_EQ(ev.Count("FileStopped"), 1u);

  // Without the limit the same file plays through.
  files->SetBlockAllocationLimit(SIZE_MAX);
  ev.Clear();
  ASSERT_TRUE(m->StartPlayback(0));
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 15000));
  EXPECT_EQ(ev.Count("PlaybackError"), 0u);
  EXPECT_EQ(ev.Count("PlaybackFormat"), 2u);
  h.DestroyManager();
  const std::vector<float> got = ReadDump(dump);
  ASSERT_EQ(got.size(), expected.size() + written.size());
  EXPECT_EQ(DumpDifferences(got, expected), 0u);
  const std::vector<float> second(got.begin() + expected.size(), got.end());
  EXPECT_EQ(DumpDifferences(second, written), 0u);
}

// The Manager on the simulated receiver with channel 32 active and tuned, and a one-second mono
// file open for playback without the loop.
void StartWithFile(ManagerHarness& h, const std::string& path) {
  WriteSegmentsFile(path, {kMono8k});
  h.InitAndOpenSimulated();
  AppSettings* s = h.settings();
  s->GetStreamsConfig()->items[31].active = 1;
  s->SetTunedChnl(32);
  s->SetLoopOn(0);
  ASSERT_TRUE(h.manager()->StartServices()) << GetLastError();
  ASSERT_TRUE(h.manager()->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));
}

// The receiver's audio and channel activity come again after the end of a playback.
bool LiveAgain(ManagerHarness& h) {
  EventRecorder& ev = h.events();
  const size_t spectra = ev.Count("AudioSpectrum"), activity = ev.Count("ChannelActivity");
  return h.PumpUntil([&] {
    return ev.Count("AudioSpectrum") > spectra + 5 && ev.Count("ChannelActivity") > activity + 5;
  }, 30000);
}

// A click on Pause that lands after the playback has ended, in both orders the end can take: the
// file's end handled on the GUI thread (the player stops, while the playback thread is still in
// its pass) before the pause, or a reading failure that ends the thread before the pause. The
// pause pauses nothing, the end is reported once, the thread is gone and the receiver is heard
// again.
TEST(ManagerFiles, PauseAfterThePlaybackEndedPausesNothing) {
  Watchdog watchdog(90000);
  struct Case {
    const char* name;
    bool readFault;
  } cases[] = {{"end handled, then the pause", false}, {"reading failure, then the pause", true}};
  for (const Case& c : cases) {
    ManagerHarness h;
    StartWithFile(h, CapturePath("pause_after_end.okf"));
    Manager* m = h.manager();
    FileHandler* files = m->GetFileHandler();
    struct Seam {
      static DWORD AfterRead(void* self) {
        auto* seam = static_cast<Seam*>(self);
        if (++seam->reads != 3) return 0;
        if (seam->fault) return ERROR_READ_FAULT;
        // Held in the pass until the GUI thread has handled the end and the click.
        SetEvent(seam->inPass);
        WaitForSingleObject(seam->release, 10000);
        return 0;
      }
      bool fault;
      HANDLE inPass = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      int reads = 0;
    } seam{c.readFault};
    files->SetReadFault(&Seam::AfterRead, &seam);
    EventRecorder& ev = h.events();
    ev.Clear();
    ASSERT_TRUE(m->StartPlayback(0)) << c.name;
    if (c.readFault) {
      // The thread ends on its own; the click comes before its end message is handled.
      EXPECT_TRUE(WaitFor([&] { return files->IsStopped() != FALSE; }, 30000)) << c.name;
    } else {
      ASSERT_EQ(WaitForSingleObject(seam.inPass, 30000), WAIT_OBJECT_0) << c.name;
      files->GetPlayer()->Stop();  // what the player's end message does
      EXPECT_TRUE(files->IsStopped()) << c.name;
    }
    files->Pause();
    EXPECT_FALSE(files->IsPaused()) << c.name;
    SetEvent(seam.release);
    const bool ended = h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000);
    EXPECT_TRUE(ended) << c.name;
    if (!ended) files->Stop(FALSE);  // releases a parked thread
    h.Pump(300);
    EXPECT_EQ(ev.Count("FileStopped"), 1u) << c.name;
    EXPECT_EQ(ev.Count("Paused"), 0u) << c.name;
    const auto errors = ev.Events("PlaybackError");
    ASSERT_EQ(errors.size(), c.readFault ? 1u : 0u) << c.name;
    if (c.readFault) {
      EXPECT_EQ(errors[0].a, double(ERROR_READ_FAULT));
    }
    EXPECT_TRUE(files->IsStopped()) << c.name;
    EXPECT_TRUE(LiveAgain(h)) << c.name;
    // A recording started now runs: no late end of the playback stops it.
    AppSettings* s = h.settings();
    s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
    s->SetRecFileInsertChnlOn(0);
    const std::string after = CapturePath("recorded_after_pause.wav");
    ASSERT_TRUE(m->StartRecording(std::wstring(after.begin(), after.end()).c_str())) << c.name;
    h.Pump(500);
    EXPECT_TRUE(files->IsRecording()) << c.name;
    files->Stop(TRUE);
    h.PumpUntil([&] { return ev.Count("FileStopped") > 1; }, 5000);
    files->SetReadFault(nullptr, nullptr);
    h.DestroyManager();
    CloseHandle(seam.inPass);
    CloseHandle(seam.release);
  }
}

// Channels 5, 32 and 60 active and streamed, the middle one made active while a file plays (its
// DDC starts and runs through the playback): once the playback has ended all three run and stream
// again, and the channel activity is reported again.
TEST(ManagerFiles, RowMadeActiveDuringAPlaybackLeavesTheOthersRestarted) {
  Watchdog watchdog(90000);
  const std::string path = CapturePath("active_during_playback.okf");
  WriteSegmentsFile(path, {kMono8k});
  HeldPass held;
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  LoopbackReceiver rx[3];
  const uint32_t rows[3] = {4, 31, 59};
  for (uint32_t i = 0; i < s->GetStreamsConfig()->count; ++i) s->GetStreamsConfig()->items[i].active = 0;
  for (int k = 0; k < 3; ++k) SetRow(s, rows[k], rx[k].Destination().c_str(), k != 1);
  s->GetStreamsConfig()->items[31].streamEnabled = 1;
  s->SetStreamingOn(1);
  s->SetTunedChnl(60);
  s->SetLoopOn(0);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  ASSERT_TRUE(m->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));
  EventRecorder& ev = h.events();
  ev.Clear();
  m->GetFileHandler()->SetReadFault(&HeldPass::AfterRead, &held);
  ASSERT_TRUE(m->StartPlayback(0));
  ASSERT_EQ(WaitForSingleObject(held.inPass, 30000), WAIT_OBJECT_0);
  StreamsConfigTable* table = NewDefaultStreamsTable(false);
  std::memcpy(table->items, s->GetStreamsConfig()->items, sizeof(StreamConfigRow) * table->count);
  table->items[31].active = 1;
  BOOL changed = FALSE;
  EXPECT_EQ(m->ApplyStreamsConfig(&changed, table), kApplyDone);
  FreeListMessage(&table);
  ASSERT_TRUE(m->GetFileHandler()->IsPlaying());
  SetEvent(held.release);
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 15000));
  m->GetFileHandler()->SetReadFault(nullptr, nullptr);
  EXPECT_EQ(ev.Count("PlaybackError"), 0u);
  for (LoopbackReceiver& r : rx) r.Receive(100000, 0);  // what was sent before
  EXPECT_TRUE(LiveAgain(h));
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(m->FindDdcOfChannel(rows[k]), 0) << "channel " << rows[k] + 1;
    EXPECT_EQ(rx[k].Receive(10, 10000).size(), 10u) << "channel " << rows[k] + 1;
  }
  h.DestroyManager();
}

// Channel 32 active and tuned, recorded as WAV under the given open modes, its name left as given.
void RecordTunedChannel32(AppSettings* s, DWORD openModes) {
  s->GetStreamsConfig()->items[31].active = 1;
  s->SetTunedChnl(32);
  s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | openModes);
  s->SetRecFileInsertChnlOn(0);
}

// Runs a call that must answer at once on a thread of its own: a call that waits for ever fails
// the case here within seconds (ten, which a loaded machine's thread start does not reach) (the handler is stopped to release it) instead of hanging the run.
bool AnswersAtOnce(FileHandler* files, void (FileHandler::*call)()) {
  std::atomic<bool> done{false};
  std::thread caller([&] {
    (files->*call)();
    done = true;
  });
  const bool answered = WaitFor([&] { return done.load(); }, 10000);
  if (!answered) files->Stop(FALSE);  // sets both events: the waiting call returns
  caller.join();
  return answered;
}

// A Pause or Resume that has nothing to act on, in a playback and in a recording: a second Pause
// of a paused one (it used to wait for an acknowledgement the parked playback thread never
// gives again), a Resume of a running one, a Resume after the end. Each answers at once, changes
// no state and raises no event; the valid pause and resume around it still hold and release the
// run, the end comes once, and the playback delivers the file whole (the recording holds what
// was recorded outside its pause).
TEST(ManagerFiles, PauseOrResumeWithNothingToDoAnswersAtOnceAndChangesNothing) {
  Watchdog watchdog(180000);
  enum Stray { kPauseWhilePaused, kResumeWhileRunning, kResumeAfterTheEnd };
  struct Case {
    const char* name;
    bool recording;
    Stray stray;
  } cases[] = {
      {"playback: second pause", false, kPauseWhilePaused},
      {"playback: resume while running", false, kResumeWhileRunning},
      {"playback: resume after the end", false, kResumeAfterTheEnd},
      {"recording: second pause", true, kPauseWhilePaused},
      {"recording: resume while running", true, kResumeWhileRunning},
      {"recording: resume after the end", true, kResumeAfterTheEnd},
  };
  for (const Case& c : cases) {
    ManagerHarness h;
    Manager* m = nullptr;
    FileHandler* files = nullptr;
    EventRecorder& ev = h.events();
    // Holds the playback thread after its second read until the pause flag is set (or it is
    // released), so that every step lands in a running playback.
    struct Seam {
      static DWORD AfterRead(void* self) {
        auto* seam = static_cast<Seam*>(self);
        if (++seam->reads != 2) return 0;
        SetEvent(seam->inPass);
        WaitFor([seam] {
          return seam->files->IsPaused() || WaitForSingleObject(seam->release, 0) == WAIT_OBJECT_0;
        }, 10000);
        return 0;
      }
      FileHandler* files = nullptr;
      HANDLE inPass = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      int reads = 0;
    } seam;
    const std::string dump = CapturePath("stray_pause.f32");
    std::vector<float> written;
    if (c.recording) {
      h.InitAndOpenSimulated();
      m = h.manager();
      files = m->GetFileHandler();
      RecordTunedChannel32(h.settings(), OLKWAVE_OPEN_OVERWRITE);
      ASSERT_TRUE(m->StartServices()) << GetLastError();
      ev.Clear();
      const std::string path = CapturePath("stray_pause.wav");
      ASSERT_TRUE(m->StartRecording(std::wstring(path.begin(), path.end()).c_str())) << c.name;
      // Audio taken, not time passed: a loaded machine delivers it late.
      ASSERT_TRUE(h.PumpUntil([&] { return files->GetWriter()->GetDuration() >= 8000000; }, 15000))
          << c.name;
    } else {
      const std::string path = CapturePath("stray_pause.okf");
      written = WriteSegmentsFile(path, {kMono8k});
      StartWithDump(h, dump);
      m = h.manager();
      files = m->GetFileHandler();
      ASSERT_TRUE(m->OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str())) << c.name;
      seam.files = files;
      files->SetReadFault(&Seam::AfterRead, &seam);
      ev.Clear();
      ASSERT_TRUE(m->StartPlayback(0)) << c.name;
      ASSERT_EQ(WaitForSingleObject(seam.inPass, 30000), WAIT_OBJECT_0) << c.name;
    }
    auto running = [&] { return c.recording ? files->IsRecording() : files->IsPlaying(); };

    if (c.stray == kResumeWhileRunning) {
      EXPECT_TRUE(AnswersAtOnce(files, &FileHandler::Resume)) << c.name << ": no answer within 10 s";
      EXPECT_TRUE(running()) << c.name;
      EXPECT_FALSE(files->IsPaused()) << c.name;
      EXPECT_EQ(ev.Count("Resumed"), 0u) << c.name;
    }
    files->Pause();
    EXPECT_TRUE(files->IsPaused()) << c.name;
    EXPECT_EQ(ev.Count("Paused"), 1u) << c.name;
    const uint64_t held = c.recording ? 0 : files->GetPlayer()->GetPosition();
    const UINT64 pausedAt = c.recording ? files->GetWriter()->GetDuration() : 0;
    if (c.stray == kPauseWhilePaused) {
      EXPECT_TRUE(AnswersAtOnce(files, &FileHandler::Pause)) << c.name << ": no answer within 10 s";
      EXPECT_TRUE(running()) << c.name;
      EXPECT_TRUE(files->IsPaused()) << c.name;
      EXPECT_EQ(ev.Count("Paused"), 1u) << c.name;
    }
    h.Pump(c.recording ? 2000 : 300);
    if (!c.recording) {
      EXPECT_EQ(files->GetPlayer()->GetPosition(), held) << c.name;
    }
    files->Resume();
    EXPECT_FALSE(files->IsPaused()) << c.name;
    EXPECT_EQ(ev.Count("Resumed"), 1u) << c.name;
    SetEvent(seam.release);
    UINT64 resumedAt = 0, stoppedAt = 0;
    if (c.recording) {
      resumedAt = files->GetWriter()->GetDuration();
      EXPECT_TRUE(h.PumpUntil(
          [&] { return files->GetWriter()->GetDuration() >= resumedAt + 8000000; }, 30000))
          << c.name << ": the resume did not release the recording";
      EXPECT_TRUE(files->IsRecording()) << c.name;
      stoppedAt = files->GetWriter()->GetDuration();
      files->Stop(TRUE);
    }
    const bool ended = h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 15000);
    EXPECT_TRUE(ended) << c.name;
    if (!ended) files->Stop(FALSE);
    if (c.stray == kResumeAfterTheEnd) {
      EXPECT_TRUE(AnswersAtOnce(files, &FileHandler::Resume)) << c.name << ": no answer within 10 s";
      EXPECT_TRUE(files->IsStopped()) << c.name;
    }
    h.Pump(300);
    EXPECT_TRUE(files->IsStopped()) << c.name;
    EXPECT_EQ(ev.Count("FileStopped"), 1u) << c.name;
    EXPECT_EQ(ev.Count("PlaybackError"), 0u) << c.name;
    EXPECT_EQ(ev.Count("RecordingError"), 0u) << c.name;
    EXPECT_EQ(ev.Count("Paused"), 1u) << c.name;
    EXPECT_EQ(ev.Count("Resumed"), 1u) << c.name;
    if (c.recording) {
      // 0.8 s before the pause and 0.8 s after it: 2 s more had the pause not held, 0.8 s had
      // the resume not released it. The finished recording is open for playback. The bound is
      // what the writer took outside the pause, however late this thread looked at it.
      TOlkWaveSegmentInfo info{};
      ASSERT_TRUE(files->GetFileInfo(&info)) << c.name;
      EXPECT_GE(info.duration, 13000000u) << c.name;
      EXPECT_LE(info.duration, pausedAt + (stoppedAt - resumedAt) + 10000000u) << c.name;
      h.DestroyManager();
    } else {
      files->SetReadFault(nullptr, nullptr);
      h.DestroyManager();
      const std::vector<float> got = ReadDump(dump);
      EXPECT_EQ(got.size(), written.size()) << c.name;
      EXPECT_EQ(DumpDifferences(got, written), 0u) << c.name;
    }
    CloseHandle(seam.inPass);
    CloseHandle(seam.release);
  }
}

// Power off ends a recording (the file closed whole, its end reported, the recording ready to
// play) and a playback, and reports the power change.
TEST(ManagerFiles, PowerOffEndsARecordingAndAPlayback) {
  Watchdog watchdog(60000);
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  RecordTunedChannel32(s, OLKWAVE_OPEN_OVERWRITE);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  EventRecorder& ev = h.events();
  const std::string path = CapturePath("power_off.wav");
  ASSERT_TRUE(m->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  // Until the writer has taken 1.2 s of audio, however long a loaded machine takes for it.
  auto taken = [&] {
    const auto progress = ev.Events("RecordingProgress");
    return progress.empty() ? 0.0 : progress.back().b;
  };
  ASSERT_TRUE(h.PumpUntil([&] { return taken() >= 12000000.0; }, 20000));
  const double takenBefore = taken();
  ev.Clear();
  EXPECT_TRUE(m->SetPower(FALSE));
  ASSERT_EQ(ev.Count("PowerChanged"), 1u);
  EXPECT_EQ(ev.Events("PowerChanged")[0].a, 0);
  EXPECT_FALSE(m->GetFileHandler()->IsRecording());
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
  // Closed whole: its header names all the audio the writer took (its last progress, while the
  // stop wrote out the rest), and it is open for playback.
  EXPECT_TRUE(m->GetFileHandler()->IsFileOpen());
  TOlkWaveSegmentInfo info{};
  ASSERT_TRUE(m->GetFileHandler()->GetFileInfo(&info));
  const double takenAll = std::max(takenBefore, taken());
  EXPECT_GE(double(info.duration), takenBefore);
  EXPECT_NEAR(double(info.duration), takenAll, 10000.0);

  // A playback: power off stops it as well. It loops, so that it still runs at the power-off
  // however fast a late playback thread catches up.
  ASSERT_TRUE(m->SetPower(TRUE));
  s->SetLoopOn(1);
  ASSERT_TRUE(m->StartPlayback(0));
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("PlaybackPosition") > 2; }, 30000));
  ev.Clear();
  EXPECT_TRUE(m->SetPower(FALSE));
  EXPECT_EQ(ev.Count("PowerChanged"), 1u);
  EXPECT_FALSE(m->GetFileHandler()->IsPlaying());
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  const size_t positions = ev.Count("PlaybackPosition");
  h.Pump(500);
  EXPECT_EQ(ev.Count("PlaybackPosition"), positions);
  h.DestroyManager();
}

// A new audio rate while a file records or plays: the recording ends first (closed whole, ready to
// play) or the playback does, and the channels run again at the new rate; the change is reported
// only when it is done.
TEST(ManagerFiles, RateChangeEndsARecordingOrAPlaybackAndTheChannelsRunOn) {
  Watchdog watchdog(90000);
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  RecordTunedChannel32(s, OLKWAVE_OPEN_OVERWRITE);
  s->SetLoopOn(1);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  EventRecorder& ev = h.events();
  const std::string path = CapturePath("rate_change.wav");
  for (bool recording : {true, false}) {
    const char* what = recording ? "recording" : "playback";
    if (recording) {
      ASSERT_TRUE(m->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
      // 1.2 s of audio taken, however long a loaded machine takes for it.
      ASSERT_TRUE(h.PumpUntil([&] { return m->GetFileHandler()->GetWriter()->GetDuration() >= 12000000; }, 30000));
    } else {
      ASSERT_TRUE(m->GetFileHandler()->IsFileOpen());
      ASSERT_TRUE(m->StartPlayback(0));
      ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("PlaybackPosition") > 2; }, 30000));
    }
    const UINT64 takenBefore = recording ? m->GetFileHandler()->GetWriter()->GetDuration() : 0;
    const uint32_t index = m->GetSampleRateIndex() == 0 ? 1 : 0;
    ev.Clear();
    EXPECT_TRUE(m->SetAudioSampleRate(index, FALSE)) << what;
    EXPECT_EQ(m->GetSampleRateIndex(), index) << what;
    ASSERT_EQ(ev.Count("AudioSampleRateChanged"), 1u) << what;
    EXPECT_EQ(ev.Events("AudioSampleRateChanged")[0].a, index);
    EXPECT_TRUE(m->GetFileHandler()->IsStopped()) << what;
    ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000)) << what;
    EXPECT_EQ(ev.Count("RecordingError") + ev.Count("PlaybackError"), 0u) << what;
    // The tuned channel's audio and the channel activity come again, at the new rate.
    const size_t spectra = ev.Count("AudioSpectrum"), activity = ev.Count("ChannelActivity");
    EXPECT_TRUE(h.PumpUntil([&] {
      return ev.Count("AudioSpectrum") > spectra + 5 && ev.Count("ChannelActivity") > activity + 5;
    }, 30000)) << what;
    EXPECT_EQ(m->GetAudioRate(), Manager::SampleRateFromIndex(index)) << what;
    EXPECT_GE(m->GetTunedDdc(), 0) << what;
    if (recording) {
      // Closed whole and open for playback: its header names the 1.2 s (or more) taken before
      // the change, and nothing recorded after it.
      EXPECT_TRUE(m->GetFileHandler()->IsFileOpen());
      TOlkWaveSegmentInfo info{};
      ASSERT_TRUE(m->GetFileHandler()->GetFileInfo(&info));
      EXPECT_GE(info.duration, 9000000u);
      EXPECT_LE(info.duration, takenBefore + 13000000u);
    }
  }
  h.DestroyManager();
}

// The overwrite question asked while a recording starts (the operator's box on the GUI thread):
// meanwhile the tuned channel's audio goes on reaching the listening path and its RTP stream, and
// the rate stays, since the recording's file is not decided yet.
TEST(ManagerFiles, OverwriteQuestionLeavesTheDataPathRunning) {
  Watchdog watchdog(60000);
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  LoopbackReceiver rx;
  s->SetStreamingOn(1);
  SetRow(s, 31, rx.Destination().c_str(), true);
  RecordTunedChannel32(s, OLKWAVE_OPEN_ASK);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  EventRecorder& ev = h.events();
  const std::string path = CapturePath("asked_while_running.wav");
  {
    std::ofstream existing(path, std::ios::binary);
    existing << "an earlier recording";
  }
  ASSERT_EQ(rx.Receive(10, 30000).size(), 10u);
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("AudioSpectrum") > 3; }, 30000));

  struct Operator {
    void Ask(Manager* m, BOOL* answer) {
      ++asked;
      rx->Receive(100000, 0);  // what was sent before the question
      const size_t spectra = ev->Count("AudioSpectrum");
      size_t packets = 0;
      // The box's own message loop, until the data path has shown it runs on.
      flowing = h->PumpUntil([&] {
        packets += rx->Receive(100, 0).size();
        return packets >= 25 && ev->Count("AudioSpectrum") >= spectra + 5;
      }, 30000);
      rateIndex = m->GetSampleRateIndex();
      if (flowing) rateChanged = m->SetAudioSampleRate(rateIndex == 0 ? 1 : 0, FALSE);
      *answer = TRUE;
    }
    ManagerHarness* h;
    EventRecorder* ev;
    LoopbackReceiver* rx;
    int asked = 0;
    bool flowing = false;
    BOOL rateChanged = TRUE;
    uint32_t rateIndex = 0;
  } op{&h, &ev, &rx};
  m->OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
  ASSERT_TRUE(m->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  EXPECT_EQ(op.asked, 1);
  EXPECT_TRUE(op.flowing);
  EXPECT_FALSE(op.rateChanged);
  EXPECT_EQ(m->GetSampleRateIndex(), op.rateIndex);
  EXPECT_TRUE(m->GetFileHandler()->IsRecording());
  // A second of audio taken, however long a loaded machine takes for it.
  EXPECT_TRUE(h.PumpUntil([&] { return m->GetFileHandler()->GetWriter()->GetDuration() >= 10000000; }, 30000));
  m->GetFileHandler()->Stop(TRUE);
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
  // Overwritten with the recording.
  TOlkWaveSegmentInfo info{};
  ASSERT_TRUE(m->GetFileHandler()->GetFileInfo(&info));
  EXPECT_GE(info.duration, 8000000u);
  h.DestroyManager();
}

// The writer may ask from its own thread (a further part of a split recording): the question is
// put to the GUI thread and the answer given there goes back to the writer. A recording stopped
// while the question waits answers no without asking.
struct Operator {
  void Ask(Manager*, BOOL* answer) {
    thread = GetCurrentThreadId();
    ++asked;
    *answer = reply;
  }
  BOOL reply = FALSE;
  DWORD thread = 0;
  int asked = 0;
};

TEST(ManagerFiles, OverwriteQuestionFromTheWritersThreadIsAskedOnTheGuiThread) {
  Watchdog watchdog(60000);
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  h.settings()->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  Operator op;
  m->OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
  const std::string path = CapturePath("asked.wav");
  ASSERT_TRUE(m->StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  FileHandler* files = m->GetFileHandler();
  auto askFromAnotherThread = [&](std::atomic<int>* result) {
    return std::thread([files, result] {
      BOOL answer = FALSE;
      files->OnWriterEvent(nullptr, OLKWAVE_WEV_ASK_OVERWRITE, UINT_PTR(&answer), UINT_PTR(L"asked-^001.wav"), 1);
      *result = answer ? 1 : 0;
    });
  };
  for (BOOL reply : {TRUE, FALSE}) {
    op.reply = reply;
    op.asked = 0;
    std::atomic<int> result{-1};
    std::thread writer = askFromAnotherThread(&result);
    EXPECT_TRUE(h.PumpUntil([&] { return result >= 0; }, 30000)) << reply;
    writer.join();
    EXPECT_EQ(op.asked, 1);
    EXPECT_EQ(op.thread, GetCurrentThreadId());
    EXPECT_EQ(result, reply ? 1 : 0);
  }
  // Stopped while the question waits (the GUI thread does not pump meanwhile): no, unasked.
  op.reply = TRUE;
  op.asked = 0;
  std::atomic<int> result{-1};
  std::thread writer = askFromAnotherThread(&result);
  Sleep(200);
  files->Stop(TRUE);
  EXPECT_TRUE(WaitFor([&] { return result >= 0; }, 30000));
  writer.join();
  EXPECT_EQ(result, 0);
  h.Pump(300);
  EXPECT_EQ(op.asked, 0);
  h.DestroyManager();
}

bool EndsWith(const std::wstring& s, const wchar_t* tail) {
  const size_t n = wcslen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A split recording at 192 kHz (a 1-MB part every 1.4 s) while a streams apply holds the
// configuration lock across a part boundary, as a remote or window apply does across its receiver
// calls: the tuned channel's audio goes on past the boundary while the apply holds the lock, the
// apply completes (also when it stops the tuned channel's DDC), the recording goes on into a
// further part, and every part is written. The OKF writer opens a part inside Write on the audio
// thread, the OZB writer on its own thread. The parts' names reach the settings and the window
// on the GUI thread.
TEST(ManagerFiles, SplitRecordingGoesOnThroughAnApplyHeldAcrossAPartBoundary) {
  Watchdog watchdog(300000);
  struct Case {
    const char* name;
    DWORD modes;
    const char* extension;
    uint32_t row;  // the row the apply switches
    uint8_t active;
  } cases[] = {{"OKF, another row switched on", OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE, "okf", 0, 1},
               {"OZB, the tuned row switched off", OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_OVERWRITE,
                "ozb", 31, 0}};
  for (const Case& c : cases) {
    ManagerHarness h;
    h.InitAndOpenSimulated();
    Manager* m = h.manager();
    AppSettings* s = h.settings();
    s->GetStreamsConfig()->items[31].active = 1;
    s->SetTunedChnl(32);
    s->SetRecFileOpenModes(c.modes);
    s->SetRecFileInsertChnlOn(0);
    s->SetAudioSampleRate(4);
    ASSERT_TRUE(m->StartServices()) << GetLastError();
    ASSERT_EQ(m->GetAudioRate(), 192000u);
    FileHandler* files = m->GetFileHandler();
    ASSERT_TRUE(files->SetSplitSize(1));
    EventRecorder& ev = h.events();
    const std::string path = CapturePath((std::string("split_apply.") + c.extension).c_str());
    auto part = [&](int n) {
      char name[64];
      std::snprintf(name, sizeof(name), "split_apply-^%03d.%s", n, c.extension);
      return n == 0 ? path : CapturePath(name);
    };
    auto inPart = [&](int n) {
      wchar_t tail[32];
      swprintf(tail, 32, L"-^%03d.%hs", n, c.extension);
      return EndsWith(files->GetRecordedPath(), tail);
    };
    for (int n = 0; n < 8; ++n) DeleteFileA(part(n).c_str());
    StreamsConfigTable* rows = NewDefaultStreamsTable(false);
    ASSERT_NE(rows, nullptr);
    const StreamsConfigTable* stored = s->GetStreamsConfig();
    for (uint32_t i = 0; i < stored->count; ++i) rows->items[i] = stored->items[i];
    rows->items[c.row].active = c.active;
    ev.Clear();
    ASSERT_TRUE(m->StartRecording(std::wstring(path.begin(), path.end()).c_str())) << c.name;

    std::atomic<bool> applied{false};
    bool boundary = false, flowing = false;
    uint16_t code = 0xFFFF;
    std::thread apply([&] {
      m->LockConfig();  // the apply's lock, held from before the boundary
      boundary = WaitFor([&] { return inPart(1); }, 30000);
      const size_t spectra = ev.Count("AudioSpectrum");
      flowing = boundary && WaitFor([&] { return ev.Count("AudioSpectrum") >= spectra + 10; }, 15000);
      // A stalled audio thread is let go first, so that a failing run ends instead of hanging.
      if (!flowing) m->UnlockConfig();
      BOOL changed = FALSE;
      code = m->ApplyStreamsConfig(&changed, rows);
      if (flowing) m->UnlockConfig();
      applied = true;
    });
    EXPECT_TRUE(h.PumpUntil([&] { return applied.load(); }, 90000)) << c.name;
    apply.join();
    EXPECT_TRUE(boundary) << c.name;
    EXPECT_TRUE(flowing) << c.name << ": the audio stopped at the part boundary while the apply held the lock";
    EXPECT_EQ(code, kApplyDone) << c.name;
    EXPECT_EQ(m->FindDdcOfChannel(c.row) >= 0, c.active != 0) << c.name;
    if (!c.active) {
      // The tuned channel back: the recording goes on.
      rows->items[c.row].active = 1;
      BOOL changed = FALSE;
      EXPECT_EQ(m->ApplyStreamsConfig(&changed, rows), kApplyDone) << c.name;
    }
    FreeListMessage(&rows);
    EXPECT_TRUE(h.PumpUntil([&] { return inPart(2); }, 30000)) << c.name;
    files->Stop(TRUE);
    ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 10000)) << c.name;
    EXPECT_EQ(ev.Count("RecordingError"), 0u) << c.name;
    const std::vector<RecordedEvent> changes = ev.Events("RecordingFileChanged");
    EXPECT_GE(changes.size(), 3u) << c.name;
    for (const RecordedEvent& e : changes) EXPECT_EQ(e.thread, GetCurrentThreadId()) << c.name;
    // Every part holds its audio: the two full parts at least their megabyte, the last one some.
    uint64_t bytes = 0;
    for (int n = 0; n < 3; ++n) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      ASSERT_TRUE(GetFileAttributesExA(part(n).c_str(), GetFileExInfoStandard, &data)) << part(n);
      const uint64_t size = (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      if (n < 2) EXPECT_GE(size, 1u << 20) << part(n);
      else EXPECT_GT(size, 4096u) << part(n);
      bytes += size;
    }
    // The recording, reopened for playback with its parts joined, holds their frames.
    EXPECT_TRUE(files->IsFileOpen()) << c.name;
    TOlkWaveSegmentInfo info{};
    ASSERT_TRUE(files->GetFileInfo(&info)) << c.name;
    EXPECT_GE(info.frames, (2ull << 20) / 4 * 9 / 10) << c.name;
    EXPECT_LE(info.frames * 4, bytes) << c.name;
    h.DestroyManager();
  }
}

TEST(ManagerFiles, RecordThenPlayBackThroughTheListeningPath) {
  Watchdog watchdog(60000);
  ManagerHarness h;
  h.CreateManager();
  Manager* m = h.manager();
  m->SetLibraryNames("VORLIKAPI.dll", "olkdsp.dll");
  ASSERT_TRUE(m->Init()) << GetLastError();
  ASSERT_NE(m->GetFileHandler(), nullptr);
  ASSERT_TRUE(m->OpenReceiver(-1)) << GetLastError();
  m->SetActiveChannelLimit(m->GetDdcCount());
  AppSettings* s = h.settings();
  s->GetStreamsConfig()->items[31].active = 1;
  s->SetTunedChnl(32);
  s->SetVolume(31);
  s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  s->SetRecFileInsertChnlOn(1);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  EventRecorder& ev = h.events();
  // One second of pre-record: the recording starts with the second before it was started.
  m->GetFileHandler()->SetPreRecordLength(1.0f);
  h.Pump(1500);
  // The ring full, however late the audio came.
  ASSERT_TRUE(h.PumpUntil([&] {
    uint64_t held = 0, capacity = 0;
    m->GetFileHandler()->GetPreRecordFill(&held, &capacity);
    return capacity > 0 && held == capacity;
  }, 30000));

  // A name no ANSI code page holds; the channel goes into it.
  const std::string dir = CapturePath("");
  std::wstring path(dir.begin(), dir.end());
  path += L"rec_\u03a9\u5f55.wav";
  ASSERT_TRUE(m->StartRecording(path.c_str()));
  EXPECT_TRUE(m->GetFileHandler()->IsRecording());
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("RecordingFileChanged") > 0; }, 30000));
  const std::wstring recorded = m->GetFileHandler()->GetRecordedPath();
  EXPECT_NE(recorded.find(L"rec_\u03a9\u5f55_ch32"), std::wstring::npos);
  EXPECT_EQ(ev.Count("RecordingStarted"), 1u);
  EXPECT_GE(ev.Count("DiskSpace"), 1u);
  EXPECT_GT(ev.Events("DiskSpace")[0].b, 0);  // recording time left, ms
  // 2.5 s recorded after the pre-record, however long a loaded machine takes for it.
  h.Pump(2500);
  EXPECT_TRUE(h.PumpUntil([&] { return m->GetFileHandler()->GetWriter()->GetDuration() >= 35000000; }, 30000));
  m->GetFileHandler()->Stop(TRUE);  // the end is handled on this thread's messages
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 30000));
  // The finished recording is open for playback, by its wide name.
  EXPECT_TRUE(m->GetFileHandler()->IsFileOpen());
  EXPECT_EQ(ev.Count("RecordingError"), 0u);
  TOlkWaveSegmentInfo info{};
  ASSERT_TRUE(m->GetFileHandler()->GetFileInfo(&info));
  EXPECT_GE(info.duration, 33000000u);  // 2.5 s recorded + 1 s pre-record, in 100 ns
  EXPECT_LE(info.duration, 40000000u);
  // A plain-named copy for sox.
  const std::string copy = CapturePath("manager_recording.wav");
  std::wstring wcopy(copy.begin(), copy.end());
  ASSERT_TRUE(CopyFileW(recorded.c_str(), wcopy.c_str(), FALSE));

  // Playback: the recorded tone reaches the sound card. It loops, so that it still runs at the
  // pause, the seek and the start below however fast a late playback thread catches up.
  ev.Clear();
  s->SetLoopOn(1);
  ASSERT_TRUE(m->StartPlayback(0));
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("PlaybackPosition") > 3; }, 30000));
  EXPECT_EQ(ev.Count("PlaybackFormat"), 1u);
  h.Pump(800);

  // Pause holds the position; resume goes on; seek goes back.
  m->GetFileHandler()->Pause();
  EXPECT_TRUE(m->GetFileHandler()->IsPaused());
  const uint64_t held = m->GetFileHandler()->GetPlayer()->GetPosition();
  h.Pump(400);
  EXPECT_EQ(m->GetFileHandler()->GetPlayer()->GetPosition(), held);
  m->GetFileHandler()->Resume();
  EXPECT_TRUE(h.PumpUntil([&] { return m->GetFileHandler()->GetPlayer()->GetPosition() > held; }, 30000));
  ASSERT_TRUE(m->GetFileHandler()->Seek(0));
  EXPECT_TRUE(h.PumpUntil([&] { return m->GetFileHandler()->GetPlayer()->GetPosition() < held; }, 30000));

  // What the sound card played since the output was opened at the file's format.
  h.Pump(500);
  h.PumpUntil([&] { return WithoutSilence(ReadCapture("sound_card.raw")).size() > 32000; }, 30000);
  const std::vector<int16_t> played = ReadCapture("sound_card.raw");
  ASSERT_GT(WithoutSilence(played).size(), 32000u);
  EXPECT_TRUE(KeepCapture("sound_card.raw", "manager_playback.raw"));

  // Starting again while playing returns (it used to wait for itself under the lock).
  ASSERT_TRUE(m->StartPlayback(0));
  h.Pump(500);
  EXPECT_TRUE(m->GetFileHandler()->IsPlaying());
  // Closing while playing ends in order.
  h.DestroyManager();
}

}  // namespace

namespace {

// Record at once after a recording's or a playback's Stop, before its end (posted by the stop or
// by the playback thread) has been handled, with a name that exists: that end is reported first
// (after a playback the receiver's audio is back on), and it neither cancels the new recording's
// opening from inside the overwrite question's message loop nor ends it later.
TEST(ManagerFiles, RecordRightAfterAStopIsNotEndedByTheStoppedOnesEnd) {
  Watchdog watchdog(240000);
  ManagerHarness h;
  h.InitAndOpenSimulated();
  Manager* m = h.manager();
  AppSettings* s = h.settings();
  RecordTunedChannel32(s, OLKWAVE_OPEN_OVERWRITE);
  ASSERT_TRUE(m->StartServices()) << GetLastError();
  EventRecorder& ev = h.events();
  struct Answer {
    void Ask(Manager*, BOOL* answer) {
      ++asked;
      h->Pump(300);  // the box's own message loop
      *answer = TRUE;
    }
    ManagerHarness* h;
    int asked = 0;
  } op{&h};
  m->OnOverwriteQuestion.Bind<Answer, &Answer::Ask>(&op);
  auto audioTaken = [&] {
    const auto progress = ev.Events("RecordingProgress");
    return !progress.empty() && progress.back().a > 0;
  };
  // Something to play: a recording of a second or so.
  const std::string played = CapturePath("played_before_record.wav");
  const std::wstring playedWide(played.begin(), played.end());
  ASSERT_TRUE(m->StartRecording(playedWide.c_str()));
  ASSERT_TRUE(h.PumpUntil(audioTaken, 20000));
  m->GetFileHandler()->Stop(TRUE);
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 10000));
  const struct Case {
    const char* stopped;  // "recording" or "playback"
    const char* name;
    uint32_t modes;
  } cases[] = {{"recording", "overwrite", OLKWAVE_OPEN_OVERWRITE}, {"recording", "ask", OLKWAVE_OPEN_ASK},
               {"playback", "overwrite", OLKWAVE_OPEN_OVERWRITE}, {"playback", "ask", OLKWAVE_OPEN_ASK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stopped) + ", " + c.name);
    const bool afterRecording = std::strcmp(c.stopped, "recording") == 0;
    s->SetRecFileOpenModes(OLKWAVE_OPEN_WAV | c.modes);
    const std::string path =
        CapturePath((std::string("record_after_") + c.stopped + "_" + c.name + ".wav").c_str());
    const std::wstring wide(path.begin(), path.end());
    if (afterRecording) {
      // The name just recorded: asked about when asking is on.
      ev.Clear();
      ASSERT_TRUE(m->StartRecording(wide.c_str()));
      ASSERT_TRUE(h.PumpUntil(audioTaken, 20000));
    } else {
      FILE* earlier = std::fopen(path.c_str(), "wb");  // asked about when asking is on
      ASSERT_NE(earlier, nullptr);
      std::fclose(earlier);
      ASSERT_TRUE(m->OpenPlaybackFile(playedWide.c_str()));
      ASSERT_TRUE(m->StartPlayback(0));
    }
    m->GetFileHandler()->Stop(TRUE);
    ev.Clear();
    op.asked = 0;
    ASSERT_TRUE(m->StartRecording(wide.c_str()));
    EXPECT_EQ(op.asked, c.modes == OLKWAVE_OPEN_ASK ? 1 : 0);
    EXPECT_EQ(ev.Count("FileStopped"), 1u) << "the stopped one's end";
    EXPECT_TRUE(h.PumpUntil(audioTaken, 20000));
    EXPECT_TRUE(m->GetFileHandler()->IsRecording());
    m->GetFileHandler()->Stop(TRUE);
    ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 1; }, 10000));
    EXPECT_EQ(ev.Count("RecordingError"), 0u);
    EXPECT_GT(ClosedWavDataBytes(path), 0);
  }
  h.DestroyManager();
}

}  // namespace

namespace {

// The Manager on the simulated USB receiver through the real driver on the simulated kernel
// (hwsim\VORLIKAPI.dll, a process of its own: ctest entry app_manager_on_driver): recordings of
// the receiver's own audio read back against the clock.
class ManagerOnDriverRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = LoadLibraryA("hwsim\\VORLIKAPI.dll");
    ASSERT_NE(library_, nullptr);
    h_.CreateManager();
    m()->SetLibraryNames("hwsim\\VORLIKAPI.dll", "olkdsp.dll");
    ASSERT_TRUE(m()->Init()) << GetLastError();
    ASSERT_TRUE(m()->EnumerateReceivers());
    int32_t usb = -1;
    for (uint32_t i = 0; i < m()->GetReceivers().Count(); ++i)
      if (std::string(m()->GetReceivers()[i]->SerialNumber) == "25A11001") usb = int32_t(i);
    ASSERT_GE(usb, 0);
    ASSERT_TRUE(m()->OpenReceiver(usb)) << GetLastError();
    m()->SetActiveChannelLimit(m()->GetDdcCount());
    RecordTunedChannel32(h_.settings(), OLKWAVE_OPEN_OVERWRITE);
    ASSERT_TRUE(m()->StartServices()) << GetLastError();
  }
  void TearDown() override {
    h_.DestroyManager();
    if (library_) FreeLibrary(library_);
  }
  Manager* m() { return h_.manager(); }
  FileHandler* files() { return m()->GetFileHandler(); }
  // Waits until the receiver's audio has filled a ring of `seconds`.
  bool RingFilled(float seconds) {
    files()->SetPreRecordLength(seconds);
    return h_.PumpUntil([&] {
      uint64_t held = 0, capacity = 0;
      files()->GetPreRecordFill(&held, &capacity);
      return capacity > 0 && held == capacity;
    }, 30000);
  }
  // The times (UTC) a recording's steps were taken and ended: a stalled machine may run a step
  // late, so a file's times are bounded by what the test saw on either side of the step.
  struct Times {
    uint64_t click = 0, asked = 0, started = 0, stop = 0, stopped = 0;
    DWORD clickTick = 0, startedTick = 0, stoppedTick = 0;  // GetTickCount: the recorded events' clock
  };
  // Records `path` from a click until `seconds` after the Open has returned; the operator answers
  // the overwrite question (when asked) after `thinking` ms.
  bool Record(const std::string& path, DWORD thinking, BOOL answer, DWORD seconds, Times* t) {
    struct Operator {
      void Ask(Manager*, BOOL* a) {
        *asked = NowUtc();
        h->Pump(ms);
        *a = yes;
      }
      ManagerHarness* h;
      DWORD ms;
      BOOL yes;
      uint64_t* asked;
    } op{&h_, thinking, answer, &t->asked};
    m()->OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    const std::wstring wide(path.begin(), path.end());
    t->clickTick = GetTickCount();
    t->click = NowUtc();
    const BOOL started = m()->StartRecording(wide.c_str());
    t->started = NowUtc();
    t->startedTick = GetTickCount();
    m()->OnOverwriteQuestion.Clear();
    if (!started) return false;
    h_.Pump(seconds * 1000);
    t->stop = NowUtc();
    files()->Stop(TRUE);
    t->stopped = NowUtc();
    t->stoppedTick = GetTickCount();
    return h_.PumpUntil([&] { return files()->IsStopped() && !files()->IsHandingOn(); }, 10000);
  }
  static uint64_t NowUtc() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  }
  // The times of a recording's first frame and of the instant after its last (UTC), and its
  // length, read back with olkwave's reader.
  struct Span {
    uint64_t first = 0, end = 0;
    double seconds = 0;
  };
  static Span ReadSpan(const std::string& path) {
    Span span;
    HMODULE library = LoadLibraryA("olkwave.dll");
    auto create = reinterpret_cast<OlkWaveCreateInstanceFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "CreateInstance")));
    void* object = nullptr;
    if (create && create(OLKWAVE_CLSID_READER, &object) && object) {
      auto* reader = static_cast<IOlkWaveFileReader*>(object);
      reader->SetLoop(FALSE);
      const std::wstring wide(path.begin(), path.end());
      TOlkWaveSegmentInfo info{};
      const TOlkWaveSampleFormat sample = {1, 32};
      if (reader->Open(wide.c_str(), 1) && reader->GetSegmentInfo(0, &info) && reader->StartSegment(0, &sample)) {
        const uint32_t rate = uint32_t((info.format >> 12) & 0x3FFFFFFF);
        std::vector<float> block(480);
        uint64_t frames = 0;
        for (;;) {
          DWORD done = 0, flags = 0;
          const BOOL more = reader->Read(block.data(), 480, &done, &flags);
          if (done == 0) break;
          frames += done;
          uint64_t time = 0;
          if (reader->GetInfo(0, &time, 8) == 1) {
            if (!span.first) span.first = time - uint64_t(done) * 10000000ull / rate;
            span.end = time;
          }
          if (!more) break;
        }
        span.seconds = rate ? double(frames) / rate : 0;
        reader->Close();
      }
      reader->Release();
    }
    FreeLibrary(library);
    return span;
  }
  static double Seconds(uint64_t a, uint64_t b) { return double(int64_t(a - b)) / 1e7; }
  // The receiver's backlog that this test saw between two ticks (s): a stalled program takes the
  // audio that waited at once and times it as it comes, later than it was captured by up to the
  // stall. Measured on the audio thread itself: the longest pause between two of its audio
  // spectra (each after a window of the tuned channel's blocks) beyond their usual spacing.
  double Backlog(DWORD from, DWORD to) {
    std::vector<DWORD> ticks;
    for (const RecordedEvent& e : h_.events().Events("AudioSpectrum"))
      if (int32_t(e.tick - from) >= 0 && int32_t(to - e.tick) >= 0) ticks.push_back(e.tick);
    std::vector<DWORD> gaps;
    for (size_t i = 1; i < ticks.size(); ++i) gaps.push_back(ticks[i] - ticks[i - 1]);
    if (gaps.empty()) return double(to - from) / 1000;  // nothing came: it all waited
    std::sort(gaps.begin(), gaps.end());
    return double(gaps.back() - gaps[gaps.size() / 2]) / 1000;
  }
  ManagerHarness h_;
  HMODULE library_ = nullptr;
};

// No Prebuffer (the default), "Ask for overwrite" answered Yes after 4 s: the file begins at the
// click and its first time is the click's, its last the stop's (OZB, and OKF with a time track
// asked for); before, every time was late by the question.
TEST_F(ManagerOnDriverRecording, WithNoPrebufferTheFileIsTimedFromTheClickWhateverTheQuestion) {
  Watchdog watchdog(120000);
  ASSERT_TRUE(RingFilled(1.0f)) << "no audio from the receiver";
  files()->SetPreRecordLength(0.0f);
  const struct Case {
    const char* name;
    uint32_t modes;
    const char* file;
  } cases[] = {{"OZB", OLKWAVE_OPEN_OZB, "on_driver_no_prebuffer.ozb"}, {"OKF", 0, "on_driver_no_prebuffer.okf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.settings()->SetRecFileOpenModes(c.modes | OLKWAVE_OPEN_ASK);
    ASSERT_TRUE(m()->SetRecordingFormatFromRate());
    if (!c.modes) {
      const TOlkWaveFormat word = (TOlkWaveFormat(m()->GetAudioRate()) << 12) | (TOlkWaveFormat(1) << 2) | 1 |
                                  (TOlkWaveFormat(32) << 6);
      const TOlkWaveSampleFormat sample = {1, 32};
      ASSERT_TRUE(files()->GetWriter()->SetFormat(0, 0, 1u << InfoTime, &word, &sample));
    }
    const std::string path = CapturePath(c.file);
    FILE* earlier = std::fopen(path.c_str(), "wb");  // so that the question comes
    ASSERT_NE(earlier, nullptr);
    std::fclose(earlier);
    Times t;
    ASSERT_TRUE(Record(path, 4000, TRUE, 1, &t));
    ASSERT_NE(t.asked, 0u);
    const Span span = ReadSpan(path);
    std::printf("%s: first frame at the click %+.3f s, end at the stop %+.3f s, %.3f s recorded\n", c.name,
                Seconds(span.first, t.click), Seconds(span.end, t.stop), span.seconds);
    // The question's 4 s and the second after it, less what the receiver still held back when
    // the stop came (a stalled program takes it later: it misses the file).
    const double stalls = Backlog(t.clickTick - 1000, t.stoppedTick);
    ASSERT_GT(span.seconds, 4.0 - stalls) << "the receiver's backlog " << stalls << " s";
    // The recording starts at the click (its first frame timed when it came: later by any
    // backlog then), and ends with the Stop call.
    const double backlog = Backlog(t.clickTick - 1000, t.startedTick);
    EXPECT_GT(Seconds(span.first, t.click), -1.0);
    EXPECT_LT(Seconds(span.first, t.click), 1.0 + backlog) << "the receiver's backlog " << backlog << " s";
    // The end is counted on from the first frame: later by what the receiver's stalls moved.
    EXPECT_GT(Seconds(span.end, t.stop), -1.0);
    EXPECT_LT(Seconds(span.end, t.stopped), 1.0 + stalls) << "the receiver's backlog " << stalls << " s";
  }
  ASSERT_TRUE(m()->SetRecordingFormatFromRate());
}

// A Prebuffer of 4 s, "No" to the overwrite question after 2 s, Record 0.5 s later: the new file
// holds the Prebuffer before its click, the audio kept during the question among it, timed by
// capture; before, it began at the answer.
TEST_F(ManagerOnDriverRecording, NoToTheQuestionLeavesTheNextRecordingItsPrebuffer) {
  Watchdog watchdog(120000);
  ASSERT_TRUE(RingFilled(4.0f)) << "no audio from the receiver";
  h_.settings()->SetRecFileOpenModes(OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_ASK);
  const std::string asked = CapturePath("on_driver_asked.ozb");
  FILE* earlier = std::fopen(asked.c_str(), "wb");
  ASSERT_NE(earlier, nullptr);
  std::fclose(earlier);
  Times t;
  EXPECT_FALSE(Record(asked, 2000, FALSE, 0, &t));
  h_.Pump(500);
  h_.settings()->SetRecFileOpenModes(OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_OVERWRITE);
  const std::string path = CapturePath("on_driver_after_no.ozb");
  ASSERT_TRUE(Record(path, 0, TRUE, 1, &t));
  const Span span = ReadSpan(path);
  std::printf("first frame at the click %+.3f s, end at the stop %+.3f s, %.3f s recorded\n", Seconds(span.first, t.click),
              Seconds(span.end, t.stop), span.seconds);
  // The Prebuffer's 4 s before the moment the Start took, which lies between the click and
  // its return. A stall long enough to lose the receiver's audio leaves the ring's 4 s spanning
  // more than that, its first frame earlier by up to the stall.
  const double backlog = Backlog(t.clickTick - 5000, t.startedTick);
  EXPECT_GT(Seconds(span.first, t.click) + 4.0, -1.0 - backlog) << "the receiver's backlog " << backlog << " s";
  EXPECT_LT(Seconds(span.first, t.started) + 4.0, 1.0 + backlog) << "the receiver's backlog " << backlog << " s";
  EXPECT_GT(Seconds(span.end, t.stop), -1.0);
  EXPECT_LT(Seconds(span.end, t.stopped), 1.0);
  EXPECT_GT(span.seconds, 4.0);
}

}  // namespace
