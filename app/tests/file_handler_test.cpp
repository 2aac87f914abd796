// The FileHandler on its own: a 1000 Hz tone handed to WriteBlock, as the Manager hands it the
// tuned channel, recorded in each of olkwave's formats. The OKF and OZB files are left with
// their float source for wave/tests/check_formats.py, the WAV file for sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "manager/file_handler.h"
#include "sound_support.h"

namespace {

struct Ended {
  void Stopped(FileHandler*) { stopped = true; }
  void Error(FileHandler*, uint32_t code) { error = code; }
  void Data(FileHandler*, const float*, uint32_t count) { frames += count; }
  void PlaybackStopped(FileHandler*) { playbackStopped = true; }
  bool stopped = false;
  uint32_t error = 0;
  std::atomic<uint64_t> frames{0};
  bool playbackStopped = false;
};

void PumpUntil(const bool& flag, DWORD ms) {
  const DWORD start = GetTickCount();
  MSG msg;
  while (!flag && GetTickCount() - start < ms) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(5);
  }
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(FileHandlerFormats, ToneRecordedInEachFormat) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  Ended ended;
  files.OnRecordingStopped.Bind<Ended, &Ended::Stopped>(&ended);
  files.OnRecordingError.Bind<Ended, &Ended::Error>(&ended);
  const uint32_t rate = 64000;
  const TOlkWaveFormat format = (TOlkWaveFormat(rate) << 12) | (TOlkWaveFormat(1) << 2);
  const std::string dir = CapturePath("formats\\");
  CreateDirectoryA(dir.c_str(), nullptr);

  struct Case {
    const char* name;
    uint32_t modes;
  } cases[] = {{"tone.okf", OLKWAVE_OPEN_OVERWRITE},
               {"tone.ozb", OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_OVERWRITE},
               {"tone.wav", OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE}};
  for (const Case& c : cases) {
    settings.SetRecFileOpenModes(c.modes);
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    const std::string path = dir + c.name;
    ASSERT_TRUE(files.StartRecording(std::wstring(path.begin(), path.end()).c_str())) << c.name;
    // 2 s of 50-ms blocks, as the receiver delivers them.
    std::vector<float> source(2 * rate);
    for (size_t i = 0; i < source.size(); ++i)
      source[i] = 0.5f * float(std::sin(6.283185307179586 * 1000.0 * double(i) / rate));
    for (size_t at = 0; at < source.size(); at += rate / 20) {
      files.WriteBlock(&source[at], rate / 20);
      Sleep(2);
    }
    ended.stopped = false;
    files.Stop(TRUE);
    PumpUntil(ended.stopped, 5000);
    ASSERT_TRUE(ended.stopped) << c.name;
    EXPECT_EQ(ended.error, 0u) << c.name;
    const std::wstring recorded = files.GetRecordedPath();
    const std::string file = Narrow(recorded.substr(recorded.find_last_of(L"\\/") + 1));
    EXPECT_EQ(file, c.name);
    // The manifest of the format checker: the float source and the one segment's frames.
    FILE* f = std::fopen((path + ".src.f32").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(source.data(), 4, source.size(), f);
    std::fclose(f);
    if (std::string(c.name).find(".wav") == std::string::npos) {
      f = std::fopen((path + ".json").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fprintf(f, "{\"first\": \"%s\", \"src\": \"%s.src.f32\", \"kind\": \"f32\", \"channels\": 1, "
                      "\"rate\": %u, \"segments\": [%zu]}", c.name, c.name, rate, source.size());
      std::fclose(f);
    }
  }

  // Played back: without the loop it ends by itself after its 2 s; with it, it goes on.
  files.OnPlaybackData.Bind<Ended, &Ended::Data>(&ended);
  files.OnPlaybackStopped.Bind<Ended, &Ended::PlaybackStopped>(&ended);
  const std::string wav = dir + "tone.wav";
  for (int loop : {0, 1}) {
    settings.SetLoopOn(loop);
    ASSERT_TRUE(files.OpenPlaybackFile(std::wstring(wav.begin(), wav.end()).c_str()));
    ended.frames = 0;
    ended.playbackStopped = false;
    ASSERT_TRUE(files.StartPlayback(0));
    PumpUntil(ended.playbackStopped, 3000);
    if (loop) {
      EXPECT_FALSE(ended.playbackStopped);
      EXPECT_TRUE(files.IsPlaying());
      EXPECT_GT(ended.frames.load(), 2u * rate + rate / 2);  // past the end of the file
      files.Stop(TRUE);
      PumpUntil(ended.playbackStopped, 3000);
    } else {
      EXPECT_TRUE(ended.playbackStopped);
      EXPECT_GE(ended.frames.load(), 2u * rate - rate / 10);
      EXPECT_LE(ended.frames.load(), 2u * rate + rate / 10);
    }
    EXPECT_TRUE(ended.playbackStopped) << loop;
  }
}

// The samples of a mono 32-bit float WAV file (empty when it is not one).
std::vector<float> ReadFloatWav(const std::string& path) {
  std::vector<float> samples;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return samples;
  std::vector<char> bytes;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(&bytes[8], "WAVE", 4))
    return samples;
  bool floatMono = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    uint32_t size;
    std::memcpy(&size, &bytes[at + 4], 4);
    const size_t body = at + 8;
    if (!std::memcmp(&bytes[at], "fmt ", 4) && body + 16 <= bytes.size()) {
      uint16_t channels, align, bits;
      std::memcpy(&channels, &bytes[body + 2], 2);
      std::memcpy(&align, &bytes[body + 12], 2);
      std::memcpy(&bits, &bytes[body + 14], 2);
      floatMono = channels == 1 && align == 4 && bits == 32;
    } else if (!std::memcmp(&bytes[at], "data", 4) && floatMono) {
      const size_t count = std::min<size_t>(size, bytes.size() - body) / 4;
      samples.resize(count);
      std::memcpy(samples.data(), &bytes[body], count * 4);
      return samples;
    }
    at = body + size + (size & 1);
  }
  return samples;
}

// A Prebuffer change that the writer refuses while it writes out its ring takes effect once the
// ring has been written out (at the end of the flush, or at the stop that ends it), so that the
// next recording holds the length asked for. The stream is a ramp (frame n has the value
// n / 2^24, exact in a float) fed in 50-ms blocks: each file is checked frame by frame, the
// first against the old 10-s ring written out whole, the second against the new 2-s ring.
TEST(FileHandlerFormats, PrebufferChangedDuringTheFlushTakesEffectAfterIt) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  Ended ended;
  files.OnRecordingStopped.Bind<Ended, &Ended::Stopped>(&ended);
  files.OnRecordingError.Bind<Ended, &Ended::Error>(&ended);
  const uint32_t rate = 16000, block = rate / 20;
  const TOlkWaveFormat format = (TOlkWaveFormat(rate) << 12) | (TOlkWaveFormat(1) << 2);
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  const std::string dir = CapturePath("prebuffer\\");
  CreateDirectoryA(dir.c_str(), nullptr);

  const struct Case {
    const char* name;
    double changeAt, stopAt, gap;  // seconds of stream after the first Record, then before the second
  } cases[] = {
      // A 10-s ring is written out in 5 s of 50-ms blocks (three blocks out for each one in).
      {"changed during the flush, stopped before its end", 1.0, 3.0, 3.0},
      {"changed during the flush, recorded on past its end", 1.0, 8.0, 0.0},
      {"changed after the flush", 6.0, 8.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    files.SetPreRecordLength(10.0f);
    uint64_t held = 0, capacity = 0;
    files.GetPreRecordFill(&held, &capacity);
    ASSERT_EQ(capacity, 10ull * rate * 4);
    uint64_t t = 0;  // frames fed so far
    std::vector<float> samples(block);
    auto feed = [&](double seconds) {
      for (uint64_t end = t + uint64_t(seconds * rate + 0.5); t < end; t += block) {
        for (uint32_t i = 0; i < block; ++i) samples[i] = float(t + i) / 16777216.0f;
        files.WriteBlock(samples.data(), block);
      }
    };
    auto record = [&](const std::string& path) {
      ended.stopped = false;
      return files.StartRecording(std::wstring(path.begin(), path.end()).c_str()) != FALSE;
    };
    auto stop = [&] {
      files.Stop(TRUE);
      PumpUntil(ended.stopped, 5000);
      return ended.stopped;
    };
    // Each file holds the stream's frames from `first` on, `count` of them, in order.
    auto expectFile = [&](const std::string& path, uint64_t first, uint64_t count) {
      const std::vector<float> got = ReadFloatWav(path);
      EXPECT_EQ(got.size(), count) << path << ": " << double(got.size()) / rate << " s";
      size_t wrong = 0;
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != float(first + i) / 16777216.0f) ++wrong;
      EXPECT_EQ(wrong, 0u) << path << " begins at frame " << double(got.empty() ? 0 : got[0]) * 16777216.0
                           << ", expected " << first;
    };

    feed(12.0);  // the ring is full
    const std::string firstPath = dir + "first.wav", secondPath = dir + "second.wav";
    const uint64_t firstAt = t;
    ASSERT_TRUE(record(firstPath));
    feed(c.changeAt);
    files.SetPreRecordLength(2.0f);
    feed(c.stopAt - c.changeAt);
    if (c.stopAt >= 5.5) {  // the flush has ended: the ring has its new length already
      files.GetPreRecordFill(&held, &capacity);
      EXPECT_EQ(capacity, 2ull * rate * 4);
    }
    const uint64_t stoppedAt = t;
    ASSERT_TRUE(stop());
    EXPECT_EQ(ended.error, 0u);
    files.GetPreRecordFill(&held, &capacity);
    EXPECT_EQ(capacity, 2ull * rate * 4);
    feed(c.gap);
    const uint64_t secondAt = t;
    ASSERT_TRUE(record(secondPath));
    feed(1.0);
    ASSERT_TRUE(stop());
    EXPECT_EQ(ended.error, 0u);
    expectFile(firstPath, firstAt - 10 * rate, stoppedAt - (firstAt - 10 * rate));
    expectFile(secondPath, secondAt - 2 * rate, 3 * rate);
    DeleteFileA(firstPath.c_str());
    DeleteFileA(secondPath.c_str());
  }
  RemoveDirectoryA(dir.c_str());
}

// A file the writer cannot open is reported with its state for the error box; the next good
// recording clears it.
TEST(FileHandlerFormats, RefusedRecordingKeepsItsErrorState) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  Ended ended;
  files.OnRecordingStopped.Bind<Ended, &Ended::Stopped>(&ended);
  files.OnRecordingError.Bind<Ended, &Ended::Error>(&ended);
  const TOlkWaveFormat format = (TOlkWaveFormat(64000) << 12) | (TOlkWaveFormat(1) << 2);
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  EXPECT_EQ(files.GetRecordingErrorState(), 0u);
  const std::string missing = CapturePath("no_such_folder\\x.wav");
  files.StartRecording(std::wstring(missing.begin(), missing.end()).c_str());
  PumpUntil(ended.stopped, 5000);
  ASSERT_TRUE(ended.stopped);
  EXPECT_EQ(files.GetRecordingErrorState(), uint32_t(FileHandler::kRecordingOpenRefused));

  ended.stopped = false;
  ended.error = 0;
  const std::string good = CapturePath("formats\\refused_then_good.wav");
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  ASSERT_TRUE(files.StartRecording(std::wstring(good.begin(), good.end()).c_str()));
  EXPECT_EQ(files.GetRecordingErrorState(), 0u);
  files.Stop(TRUE);
  PumpUntil(ended.stopped, 5000);
  EXPECT_EQ(ended.error, 0u);
}

// The playback thread ends on a reader error just after a pause was asked for: the read seam
// holds the thread after a read until the pause flag is set, then reports a read fault. The
// thread's end answers the pause (the caller used to wait for ever) and reports the error.
TEST(FileHandlerPlayback, PauseAnsweredWhenTheThreadEndsOnAReaderError) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  Ended ended;
  files.OnPlaybackStopped.Bind<Ended, &Ended::PlaybackStopped>(&ended);
  files.OnPlaybackError.Bind<Ended, &Ended::Error>(&ended);
  files.OnRecordingStopped.Bind<Ended, &Ended::Stopped>(&ended);
  const uint32_t rate = 16000;
  const TOlkWaveFormat format = (TOlkWaveFormat(rate) << 12) | (TOlkWaveFormat(1) << 2);
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\pause_on_fault.wav");
  ASSERT_TRUE(files.StartRecording(std::wstring(path.begin(), path.end()).c_str()));
  std::vector<float> tone(2 * rate);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * float(std::sin(6.283185307179586 * 440.0 * double(i) / rate));
  for (size_t at = 0; at < tone.size(); at += rate / 20) files.WriteBlock(&tone[at], rate / 20);
  files.Stop(TRUE);
  PumpUntil(ended.stopped, 5000);  // the recording's end, before anything plays
  ASSERT_TRUE(ended.stopped);
  ASSERT_TRUE(files.OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));

  struct Fault {
    static DWORD AfterRead(void* self) {
      auto* f = static_cast<Fault*>(self);
      if (++f->reads < 3) return 0;
      SetEvent(f->inRead);
      WaitFor([f] { return f->files->IsPaused() != FALSE; }, 5000);
      return ERROR_READ_FAULT;
    }
    FileHandler* files;
    HANDLE inRead;
    int reads = 0;
  } fault{&files, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  files.SetReadFault(&Fault::AfterRead, &fault);
  ASSERT_TRUE(files.StartPlayback(0));
  std::atomic<bool> pauseReturned{false};
  std::thread pauser([&] {
    if (WaitForSingleObject(fault.inRead, 5000) != WAIT_OBJECT_0) return;
    files.Pause();
    pauseReturned = true;
  });
  EXPECT_TRUE(WaitFor([&] { return pauseReturned.load(); }, 5000));
  if (!pauseReturned) files.Stop(FALSE);  // releases the waiting pause
  pauser.join();
  PumpUntil(ended.playbackStopped, 5000);
  EXPECT_TRUE(ended.playbackStopped);
  EXPECT_EQ(ended.error, uint32_t(ERROR_READ_FAULT));
  EXPECT_EQ(files.GetPlaybackError(), uint32_t(FileHandler::kPlaybackReaderError));
  EXPECT_TRUE(files.IsStopped());
  files.SetReadFault(nullptr, nullptr);
  CloseHandle(fault.inRead);
}

}  // namespace
