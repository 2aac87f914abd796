// The FileHandler on its own: a 1000 Hz tone handed to WriteBlock, as the Manager hands it the
// tuned channel, recorded in each of olkwave's formats. The OKF and OZB files are left with
// their float source for wave/tests/check_formats.py, the WAV file for sox.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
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
