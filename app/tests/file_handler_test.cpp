// The FileHandler on its own: a 1000 Hz tone handed to WriteBlock, as the Manager hands it the
// tuned channel, recorded in each of olkwave's formats. The OKF and OZB files are left with
// their float source for wave/tests/check_formats.py, the WAV file for sox.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "manager/file_handler.h"
#include "manager_harness.h"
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

void PumpUntil(const std::function<bool()>& done, DWORD ms) {
  const DWORD start = GetTickCount();
  MSG msg;
  while (!done() && GetTickCount() - start < ms) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(5);
  }
}

void PumpUntil(const bool& flag, DWORD ms) {
  PumpUntil([&] { return flag; }, ms);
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
    PumpUntil(ended.stopped, 60000);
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
    if (loop) {
      // Played on past the end of the file (however slowly the machine plays it), not ended.
      PumpUntil([&] { return ended.playbackStopped || ended.frames > 2u * rate + rate / 2; }, 60000);
      EXPECT_FALSE(ended.playbackStopped);
      EXPECT_TRUE(files.IsPlaying());
      EXPECT_GT(ended.frames.load(), 2u * rate + rate / 2);
      files.Stop(TRUE);
      PumpUntil(ended.playbackStopped, 60000);
    } else {
      PumpUntil(ended.playbackStopped, 60000);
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
      PumpUntil(ended.stopped, 30000);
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

std::vector<std::string> g_refusalLog;
void KeepRefusalLine(const char* line) { g_refusalLog.push_back(line); }

// A file the writer cannot open is reported with its state for the error box and with the
// writer's reason (Open's own error, which the writer keeps no copy of), also in the log; the
// next good recording clears it.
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
  g_refusalLog.clear();
  SetLogSink(&KeepRefusalLine);
  files.StartRecording(std::wstring(missing.begin(), missing.end()).c_str());
  SetLogSink(nullptr);
  PumpUntil(ended.stopped, 30000);
  ASSERT_TRUE(ended.stopped);
  EXPECT_EQ(files.GetRecordingErrorState(), uint32_t(FileHandler::kRecordingOpenRefused));
  EXPECT_EQ(ended.error, uint32_t(ERROR_PATH_NOT_FOUND));
  ASSERT_EQ(g_refusalLog.size(), 1u);
  EXPECT_NE(g_refusalLog[0].find("Opening the recording failed (0x0003); writer error 0x0000"), std::string::npos)
      << g_refusalLog[0];

  ended.stopped = false;
  ended.error = 0;
  const std::string good = CapturePath("formats\\refused_then_good.wav");
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  ASSERT_TRUE(files.StartRecording(std::wstring(good.begin(), good.end()).c_str()));
  EXPECT_EQ(files.GetRecordingErrorState(), 0u);
  files.Stop(TRUE);
  PumpUntil(ended.stopped, 30000);
  EXPECT_EQ(ended.error, 0u);
}

// A recording format the writer refuses is reported with the writer's reason, not with the
// result of the ring's clearing that follows it.
TEST(FileHandlerFormats, RefusedRecordingFormatKeepsItsError) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  Ended ended;
  files.OnRecordingStopped.Bind<Ended, &Ended::Stopped>(&ended);
  const TOlkWaveFormat good = (TOlkWaveFormat(16000) << 12) | (TOlkWaveFormat(1) << 2);
  const TOlkWaveFormat noRate = TOlkWaveFormat(1) << 2;
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\refused_format.wav");
  const struct Case {
    const char* name;
    bool recording;
    TOlkWaveFormat format;
    DWORD error;
  } cases[] = {{"no rate", false, noRate, ERROR_INVALID_PARAMETER},
               {"while recording", true, good, ERROR_BUSY}};
  for (const Case& c : cases) {
    ASSERT_TRUE(files.SetRecordingFormat(&good)) << c.name;
    if (c.recording) {
      ASSERT_TRUE(files.StartRecording(std::wstring(path.begin(), path.end()).c_str())) << c.name;
    }
    SetLastError(0);
    EXPECT_FALSE(files.SetRecordingFormat(&c.format)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    if (c.recording) {
      ended.stopped = false;
      files.Stop(TRUE);
      PumpUntil(ended.stopped, 30000);
      EXPECT_TRUE(ended.stopped) << c.name;
    }
  }
  DeleteFileA(path.c_str());
}

// The playback thread ends on a reader error just after a pause was asked for: the read seam
// holds the thread after a read until the pause flag is set, then reports a read fault. The
// thread's end answers the pause (the caller used to wait for ever) and reports the error.
TEST(FileHandlerPlayback, PauseAnsweredWhenTheThreadEndsOnAReaderError) {
  // Every step waits for the event it needs; only the watchdog bounds them, so that a busy machine
  // slows the test down without failing it.
  Watchdog watchdog(240000);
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
  PumpUntil(ended.stopped, INFINITE);  // the recording's end, before anything plays
  ASSERT_TRUE(ended.stopped);
  ASSERT_TRUE(files.OpenPlaybackFile(std::wstring(path.begin(), path.end()).c_str()));

  struct Fault {
    static DWORD AfterRead(void* self) {
      auto* f = static_cast<Fault*>(self);
      if (++f->reads < 3) return 0;
      SetEvent(f->inRead);
      WaitFor([f] { return f->files->IsPaused() != FALSE; }, INFINITE);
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
    WaitForSingleObject(fault.inRead, INFINITE);
    files.Pause();
    pauseReturned = true;
  });
  pauser.join();  // a pause that is never answered hangs here, and the watchdog fails the test
  EXPECT_TRUE(pauseReturned);
  PumpUntil(ended.playbackStopped, INFINITE);
  EXPECT_TRUE(ended.playbackStopped);
  EXPECT_EQ(ended.error, uint32_t(ERROR_READ_FAULT));
  EXPECT_EQ(files.GetPlaybackError(), uint32_t(FileHandler::kPlaybackReaderError));
  EXPECT_TRUE(files.IsStopped());
  files.SetReadFault(nullptr, nullptr);
  CloseHandle(fault.inRead);
}

}  // namespace

namespace {

// olkwave's writer behind a wrapper whose Close can wait at a gate (a slow disk) and can raise
// events of its own first, as the real Close does while it writes out the rest of a recording.
// Its Open can take longer once the real one has made the file (after any overwrite question has
// been answered, before the recording starts), and the first Write that Open's thread makes after
// Open can be held (a kept block handed on while the disk is slow).
class GatedWriter final : public IOlkWaveFileWriter, private IOlkWaveFileWriterCallback {
 public:
  explicit GatedWriter(IOlkWaveFileWriter* inner) : inner_(inner) {}
  ~GatedWriter() {
    CloseHandle(inClose_);
    CloseHandle(release_);
    CloseHandle(inWrite_);
    CloseHandle(writeRelease_);
    CloseHandle(inSecond_);
  }
  void Gate() { ResetEvent(release_); }
  void LetGo() { SetEvent(release_); }
  HANDLE InClose() const { return inClose_; }
  std::atomic<bool> closeReturned{false};
  // Raised inside Close, before the real one: code, value1.
  DWORD eventCode = 0;
  UINT_PTR eventValue = 0;
  // Runs inside the real Open when it reports the file it made.
  std::function<void()> insideOpen;
  void HoldHandOnWrite() {
    ResetEvent(writeRelease_);
    holdWrite_ = true;
  }
  void LetWriteGo() { SetEvent(writeRelease_); }
  HANDLE InHeldWrite() const { return inWrite_; }
  std::atomic<bool> writeHeld{false};
  // Every Write is refused with this error (0: none), as by a full disk.
  std::atomic<DWORD> refuseWith{0};
  // The event inside Close comes from a thread of its own, as one handed on there.
  bool eventFromAnotherThread = false;
  // Each Write that Open's thread makes after Open takes this long (a slow machine): the kept
  // frames' hand-on then lasts. They are counted, and the second one is signalled.
  DWORD slowHandOnMs = 0;
  std::atomic<uint64_t> handOnFrames{0};
  HANDLE InSecondHandOnWrite() const { return inSecond_; }

  ULONG AddRef() override { return inner_->AddRef(); }
  ULONG Release() override { return inner_->Release(); }
  void SetCallback(IOlkWaveFileWriterCallback* callback) override {
    callback_ = callback;
    inner_->SetCallback(this);
  }
  void OnWriterEvent(void*, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override {
    if (callback_) callback_->OnWriterEvent(this, code, value1, value2, value3);
    if (code == OLKWAVE_WEV_FILE_OPENED && opening_ && insideOpen) {
      opening_ = false;
      insideOpen();
    }
  }
  BOOL SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, const TOlkWaveFormat* format,
                 const TOlkWaveSampleFormat* sampleFormat) override {
    return inner_->SetFormat(kind, parameter, infoMask, format, sampleFormat);
  }
  BOOL EnablePreRecord(BOOL enable) override { return inner_->EnablePreRecord(enable); }
  BOOL IsPreRecordEnabled() override { return inner_->IsPreRecordEnabled(); }
  BOOL SetPreRecordLength(DWORD tenths) override { return inner_->SetPreRecordLength(tenths); }
  DWORD GetPreRecordLength() override { return inner_->GetPreRecordLength(); }
  void ClearPreRecord() override { inner_->ClearPreRecord(); }
  BOOL IsFlushingPreRecord() override { return inner_->IsFlushingPreRecord(); }
  BOOL Open(const wchar_t* path, DWORD flags) override {
    openThread_ = GetCurrentThreadId();
    opened_ = false;
    opening_ = true;
    const BOOL ok = inner_->Open(path, flags);
    opening_ = false;
    opened_ = true;
    return ok;
  }
  void Close() override {
    if (inner_->IsOpen()) {
      closeReturned = false;
      SetEvent(inClose_);
      WaitForSingleObject(release_, INFINITE);
      if (eventCode && callback_) {
        if (eventFromAnotherThread) {
          std::thread other([this] { callback_->OnWriterEvent(this, eventCode, eventValue, 0, 1); });
          other.join();
        } else {
          callback_->OnWriterEvent(this, eventCode, eventValue, 0, 1);
        }
      }
    }
    inner_->Close();
    closeReturned = true;
  }
  BOOL IsOpen() override { return inner_->IsOpen(); }
  UINT64 GetBytesWritten() override { return inner_->GetBytesWritten(); }
  UINT64 GetDuration() override { return inner_->GetDuration(); }
  DWORD GetError() override { return refuseWith ? refuseWith.load() : inner_->GetError(); }
  BOOL SetSplitSize(DWORD megabytes) override { return inner_->SetSplitSize(megabytes); }
  DWORD GetSplitSize() override { return inner_->GetSplitSize(); }
  void SetSizeLimit(DWORD megabytes) override { inner_->SetSizeLimit(megabytes); }
  DWORD GetSizeLimit() override { return inner_->GetSizeLimit(); }
  void SetTimeLimit(DWORD seconds) override { inner_->SetTimeLimit(seconds); }
  DWORD GetTimeLimit() override { return inner_->GetTimeLimit(); }
  BOOL Write(const void* samples, DWORD frames, DWORD flags) override {
    if (holdWrite_ && opened_ && GetCurrentThreadId() == openThread_) {
      holdWrite_ = false;
      writeHeld = true;
      SetEvent(inWrite_);
      WaitForSingleObject(writeRelease_, INFINITE);
      writeHeld = false;
    }
    if (opened_ && GetCurrentThreadId() == openThread_) {
      if (slowHandOnMs) Sleep(slowHandOnMs);
      if (++handOnWrites_ == 2) SetEvent(inSecond_);
      handOnFrames += frames;
    }
    if (refuseWith) {
      SetLastError(refuseWith);
      return FALSE;
    }
    return inner_->Write(samples, frames, flags);
  }
  void Pause() override { inner_->Pause(); }
  void Resume() override { inner_->Resume(); }
  BOOL SetInfo(DWORD kind, const void* data, DWORD size) override { return inner_->SetInfo(kind, data, size); }
  UINT64 GetPreRecordCapacity() override { return inner_->GetPreRecordCapacity(); }
  UINT64 GetPreRecordBytes() override { return inner_->GetPreRecordBytes(); }

 private:
  IOlkWaveFileWriter* inner_;
  IOlkWaveFileWriterCallback* callback_ = nullptr;
  HANDLE inClose_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE release_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  std::atomic<DWORD> openThread_{0};
  std::atomic<bool> opened_{false};
  std::atomic<bool> opening_{false};
  std::atomic<bool> holdWrite_{false};
  HANDLE inWrite_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE writeRelease_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  std::atomic<int> handOnWrites_{0};
  HANDLE inSecond_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

// Puts the wrapper in place for a test's run and the real writer back at its end.
struct WriterSwap {
  WriterSwap(FileHandler* f, IOlkWaveFileWriter* wrapper) : files(f), inner(f->GetWriter()) {
    files->ReplaceWriter(wrapper);
  }
  ~WriterSwap() { files->ReplaceWriter(inner); }
  FileHandler* files;
  IOlkWaveFileWriter* inner;
};

// Counts the frames of a ramp that differ from the ramp starting at `first`.
size_t RampErrors(const std::vector<float>& got, float first) {
  size_t errors = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != first + float(i)) ++errors;
  return errors;
}

struct RecordingEvents {
  void Stopped(FileHandler*) { ++stopped; }
  void Error(FileHandler*, uint32_t code) {
    error = code;
    ++errors;
  }
  void FileChanged(FileHandler*, const wchar_t* path) {
    ++changed;
    lastPath = path ? path : L"";
  }
  // The end and the error of the handler's recordings come here.
  void Listen(FileHandler* files) {
    files->OnRecordingStopped.Bind<RecordingEvents, &RecordingEvents::Stopped>(this);
    files->OnRecordingError.Bind<RecordingEvents, &RecordingEvents::Error>(this);
  }
  int stopped = 0;
  uint32_t error = 0;
  int errors = 0;
  int changed = 0;
  std::wstring lastPath;
};

// A file that stands where a recording is to go, so that opening it asks the operator.
void PlantEarlierRecording(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("an earlier recording", f);
  std::fclose(f);
}

void PumpFor(DWORD ms) {
  const DWORD start = GetTickCount();
  MSG msg;
  while (GetTickCount() - start < ms) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(5);
  }
}

bool PumpUntilCount(const int& count, int wanted, DWORD ms) {
  const DWORD start = GetTickCount();
  MSG msg;
  while (count < wanted && GetTickCount() - start < ms) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(5);
  }
  return count >= wanted;
}

constexpr uint32_t kRampRate = 8000;
// The ramp's recording format: mono float at kRampRate.
constexpr TOlkWaveFormat kRampFormat = (TOlkWaveFormat(kRampRate) << 12) | (TOlkWaveFormat(1) << 2);

// The ramp's format set for recording, with an OKF time track when asked for, the Prebuffer and
// the open modes "ask for overwrite" added.
void AskingRampRecording(FileHandler& files, AppSettings& settings, DWORD modes, float prebuffer, bool timeTrack) {
  const TOlkWaveFormat format = kRampFormat;
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  if (timeTrack) {
    const TOlkWaveFormat word = (format & ~TOlkWaveFormat(0x3 | (0x3F << 6))) | 1 | (TOlkWaveFormat(32) << 6);
    const TOlkWaveSampleFormat sample = {1, 32};
    ASSERT_TRUE(files.GetWriter()->SetFormat(0, 0, 1u << InfoTime, &word, &sample));
  }
  files.SetPreRecordLength(prebuffer);
  settings.SetRecFileOpenModes(modes | OLKWAVE_OPEN_ASK);
}

constexpr uint32_t kRampBlock = kRampRate / 20;

// Hands frames [from, to) of the ramp 0, 1, 2 ... to WriteBlock in 50-ms blocks.
void WriteRamp(FileHandler* files, uint32_t from, uint32_t to) {
  std::vector<float> block(kRampBlock);
  for (uint32_t at = from; at < to; at += kRampBlock) {
    const uint32_t n = std::min(kRampBlock, to - at);
    for (uint32_t i = 0; i < n; ++i) block[i] = float(at + i);
    files->WriteBlock(block.data(), n);
  }
}

// An operator who answers Yes once an audio thread has written the frames that come while the
// question is up.
struct YesAfterTheQuestionsFrames {
  void Ask(FileHandler* f, BOOL* answer) {
    std::thread audio([this, f] { WriteRamp(f, from, from + frames); });
    audio.join();
    *answer = TRUE;
  }
  uint32_t from, frames;
};

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A stop whose Close waits for the disk (the gate): a WriteBlock from the audio thread returns
// while Close still waits, and the file holds exactly the frames the writer accepted.
TEST(FileHandlerRecording, WriteBlockAnswersWhileTheStopWaitsForTheDisk) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  GatedWriter gated(files.GetWriter());
  WriterSwap swap(&files, &gated);
  RecordingEvents ev;
  ev.Listen(&files);
  const TOlkWaveFormat format = kRampFormat;
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\slow_close.wav");
  ASSERT_TRUE(files.StartRecording(Wide(path).c_str()));
  const uint32_t recorded = 2 * kRampRate;
  WriteRamp(&files, 0, recorded);

  gated.Gate();
  std::thread stopper([&] { files.Stop(TRUE); });
  ASSERT_EQ(WaitForSingleObject(gated.InClose(), 10000), WAIT_OBJECT_0);
  std::atomic<bool> written{false};
  bool closeWaitedMeanwhile = false;
  std::thread audio([&] {
    WriteRamp(&files, recorded, recorded + kRampBlock);
    closeWaitedMeanwhile = !gated.closeReturned;
    written = true;
  });
  const bool answered = WaitFor([&] { return written.load(); }, 10000);
  EXPECT_TRUE(answered) << "WriteBlock waited for the stop's Close";
  gated.LetGo();
  audio.join();
  stopper.join();
  EXPECT_TRUE(closeWaitedMeanwhile);
  ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000));
  EXPECT_EQ(ev.error, 0u);
  // The block came while the writer still recorded (the gate holds Close before the writer
  // stops): it was accepted, and the file holds it after the others.
  const std::vector<float> got = ReadFloatWav(path);
  EXPECT_EQ(got.size(), size_t(recorded + kRampBlock));
  EXPECT_EQ(RampErrors(got, 0.0f), 0u);
}

// The writer's Close writes out the rest of a recording and may open a further split part or
// fail while doing so: the handler follows its recording until Close returns. A part opened
// there becomes the recording's file; an error there ends the recording with that error, and
// the end is reported once.
TEST(FileHandlerRecording, EventsInsideTheStopBelongToTheRecording) {
  struct Case {
    const char* name;
    DWORD code;
  } cases[] = {{"part opened", OLKWAVE_WEV_FILE_OPENED}, {"error", OLKWAVE_WEV_ERROR}};
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\inside_stop.wav");
  const std::wstring part = Wide(CapturePath("formats\\inside_stop-^001.wav"));
  for (const Case& c : cases) {
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    GatedWriter gated(files.GetWriter());
    WriterSwap swap(&files, &gated);
    gated.eventCode = c.code;
    gated.eventValue = c.code == OLKWAVE_WEV_ERROR ? UINT_PTR(ERROR_DISK_FULL) : UINT_PTR(part.c_str());
    RecordingEvents ev;
    ev.Listen(&files);
    files.OnRecordingFileChanged.Bind<RecordingEvents, &RecordingEvents::FileChanged>(&ev);
    const TOlkWaveFormat format = kRampFormat;
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    WriteRamp(&files, 0, kRampRate);
    const std::wstring opened = files.GetRecordedPath();
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000)) << c.name;
    PumpFor(300);  // a second end would arrive meanwhile
    EXPECT_EQ(ev.stopped, 1) << c.name;
    if (c.code == OLKWAVE_WEV_FILE_OPENED) {
      EXPECT_EQ(Narrow(files.GetRecordedPath()), Narrow(part)) << c.name;
      EXPECT_EQ(Narrow(ev.lastPath), Narrow(part)) << c.name;
      EXPECT_EQ(ev.error, 0u) << c.name;
      EXPECT_EQ(files.GetRecordingErrorState(), 0u) << c.name;
    } else {
      EXPECT_EQ(ev.error, uint32_t(ERROR_DISK_FULL)) << c.name;
      EXPECT_EQ(files.GetRecordingErrorState(), uint32_t(FileHandler::kRecordingWriterError)) << c.name;
      EXPECT_EQ(Narrow(files.GetRecordedPath()), Narrow(opened)) << c.name;
    }
  }
}

// A Write refused for a full disk ends the recording at once; the writer's error event for the
// same refusal comes later, from another thread, while the stop's Close runs. The recording ends
// once, with the disk's error.
TEST(FileHandlerRecording, AWriterErrorHandedOnDuringTheStopEndsTheRecordingOnce) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  GatedWriter gated(files.GetWriter());
  WriterSwap swap(&files, &gated);
  gated.eventCode = OLKWAVE_WEV_ERROR;
  gated.eventValue = ERROR_DISK_FULL;
  gated.eventFromAnotherThread = true;
  RecordingEvents ev;
  ev.Listen(&files);
  const TOlkWaveFormat format = kRampFormat;
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\full_disk.wav");
  ASSERT_TRUE(files.StartRecording(Wide(path).c_str()));
  WriteRamp(&files, 0, kRampRate);
  gated.refuseWith = ERROR_DISK_FULL;
  WriteRamp(&files, kRampRate, kRampRate + kRampBlock);
  ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000));
  PumpFor(300);  // a second end would arrive meanwhile
  EXPECT_EQ(ev.stopped, 1);
  EXPECT_EQ(ev.errors, 1);
  EXPECT_EQ(ev.error, uint32_t(ERROR_DISK_FULL));
  EXPECT_EQ(files.GetRecordingErrorState(), uint32_t(FileHandler::kRecordingWriteRefused));
  DeleteFileA(path.c_str());
}

// Two minutes kept while Open was held, handed on by a slow machine (each Write takes 2 ms): a
// message sent to the window from another thread during the hand-on (the Manager thread's health
// report) is answered without waiting for it, and so is a stop. The frames still reach the file
// in capture order behind the ring's, those from the audio thread during the hand-on after them;
// the hand-on ends, or the stop keeps every frame given before it.
TEST(FileHandlerRecording, TheWindowAnswersDuringALongHandOn) {
  const uint32_t second = kRampRate, click = 2 * second, kept = 120 * second;
  const struct Case {
    const char* name;
    bool stop;  // stopped during the hand-on, else it runs to its end
  } cases[] = {{"the hand-on ends", false}, {"stopped during the hand-on", true}};
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\long_hand_on.wav");
  for (const Case& c : cases) {
    DeleteFileA(path.c_str());
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    GatedWriter gated(files.GetWriter());
    WriterSwap swap(&files, &gated);
    RecordingEvents ev;
    ev.Listen(&files);
    const TOlkWaveFormat format = kRampFormat;
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    files.SetPreRecordLength(1.0f);
    settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
    WriteRamp(&files, 0, click);
    gated.insideOpen = [&] {
      std::thread t([&] { WriteRamp(&files, click, click + kept); });
      t.join();
    };
    gated.slowHandOnMs = 2;
    // Sent once the hand-on is under way; the frames handed on while the message waited for its
    // answer are noted (counted from the send, so a late sender thread does not count).
    std::atomic<bool> answered{false};
    uint64_t handedOnAtAnswer = 0;
    double answerMs = 0;
    std::thread sender([&] {
      if (WaitForSingleObject(gated.InSecondHandOnWrite(), 20000) != WAIT_OBJECT_0) return;
      LARGE_INTEGER f, t0, t1;
      QueryPerformanceFrequency(&f);
      const uint64_t handedOnAtSend = gated.handOnFrames;
      QueryPerformanceCounter(&t0);
      SendMessageA(files.GetHandle(), WM_NULL, 0, 0);
      QueryPerformanceCounter(&t1);
      handedOnAtAnswer = gated.handOnFrames - handedOnAtSend;
      answerMs = double(t1.QuadPart - t0.QuadPart) * 1000.0 / double(f.QuadPart);
      answered = true;
    });
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    const bool gotAnswer = WaitFor([&] {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      return answered.load();
    }, 20000);
    sender.join();
    ASSERT_TRUE(gotAnswer) << c.name;
    EXPECT_LT(handedOnAtAnswer, uint64_t(kept) / 2) << c.name << ": answered after " << answerMs << " ms";
    std::printf("%s: the message was answered after %.1f ms, %.2f s of %u s handed on meanwhile\n", c.name, answerMs,
                double(handedOnAtAnswer) / second, kept / second);
    // The audio thread goes on meanwhile.
    uint32_t end = click + kept + second;
    std::thread audio([&] { WriteRamp(&files, click + kept, end); });
    audio.join();
    if (c.stop) {
      ASSERT_TRUE(files.IsHandingOn()) << c.name;
      const DWORD before = GetTickCount();
      files.Stop(TRUE);
      std::printf("%s: the stop took %lu ms\n", c.name, static_cast<unsigned long>(GetTickCount() - before));
    } else {
      const bool ended = WaitFor([&] {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        return !files.IsHandingOn();
      }, 60000);
      ASSERT_TRUE(ended) << c.name << ": the hand-on did not end";
      std::thread more([&] { WriteRamp(&files, end, end + second / 2); });
      more.join();
      end += second / 2;
      files.Stop(TRUE);
    }
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 10000)) << c.name;
    EXPECT_EQ(ev.error, 0u) << c.name;
    const std::vector<float> got = ReadFloatWav(path);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(click - second)) << c.name;
    EXPECT_EQ(got.size(), size_t(end - (click - second))) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
  }
  DeleteFileA(path.c_str());
}

// "Ask for overwrite": while the question is up the audio thread goes on (a thread of its own
// feeds the ramp and ends before the answer; in one case it goes on as the recording starts).
// The file begins the pre-record length before the click and holds every frame from there on,
// also after a question longer than the pre-record length.
TEST(FileHandlerRecording, OverwriteQuestionKeepsThePreRecordWindow) {
  const uint32_t prebuffer = kRampRate;  // 1 s
  struct Case {
    const char* name;
    uint32_t question;  // frames that arrive while the question is up
    uint32_t meanwhile;  // frames that arrive while the kept ones are handed on
  } cases[] = {{"short question", prebuffer / 2, 0},
               {"question as long as the pre-record", prebuffer, 0},
               {"question longer than the pre-record", prebuffer * 3 / 2, 0},
               {"audio goes on while the kept frames are handed on", prebuffer / 2, prebuffer / 2}};
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\asked_prerecord.wav");
  for (const Case& c : cases) {
    PlantEarlierRecording(path);
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    RecordingEvents ev;
    ev.Listen(&files);
    const TOlkWaveFormat format = kRampFormat;
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    files.SetPreRecordLength(1.0f);
    settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_ASK);
    const uint32_t click = 2 * prebuffer;  // the ring is full
    WriteRamp(&files, 0, click);
    struct Operator {
      void Ask(FileHandler* f, BOOL* answer) {
        ++asked;
        std::thread audio([&] { WriteRamp(f, from, from + frames); });
        audio.join();
        // Then, once the recording has started, more blocks race the kept ones' hand-on.
        if (meanwhile)
          after = std::thread([this, f] {
            if (WaitFor([f] { return f->IsRecording() != FALSE; }, 10000))
              WriteRamp(f, from + frames, from + frames + meanwhile);
          });
        *answer = TRUE;
      }
      uint32_t from, frames, meanwhile;
      int asked = 0;
      std::thread after;
    } op{click, c.question, c.meanwhile, 0, std::thread()};
    files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    if (op.after.joinable()) op.after.join();
    EXPECT_EQ(op.asked, 1) << c.name;
    const uint32_t end = click + c.question + c.meanwhile + prebuffer / 2;
    WriteRamp(&files, click + c.question + c.meanwhile, end);
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000)) << c.name;
    EXPECT_EQ(ev.error, 0u) << c.name;
    const uint32_t first = click - prebuffer;
    const std::vector<float> got = ReadFloatWav(path);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(first)) << c.name;
    EXPECT_EQ(got.size(), size_t(end - first)) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
  }
}

// Open goes on after the overwrite question has been answered (the file is created, an older
// chain deleted, the recording started) while the audio goes on: those frames are kept too, for
// as long as Open takes (here past the margin kept without asking for memory), so the file
// begins the Prebuffer's length before the click, whatever the question's length, and holds
// every frame from there on.
TEST(FileHandlerRecording, OpenAfterTheAnswerKeepsThePreRecordWindow) {
  const uint32_t second = kRampRate;
  const uint32_t margin = FileHandler::kOpenMarginSeconds * second;
  struct Case {
    const char* name;
    float prebuffer;       // seconds
    uint32_t question;     // frames that arrive while the question is up (0: nothing asked)
    uint32_t afterAnswer;  // frames that arrive while Open goes on after it
    int32_t begins;        // the file's first frame, counted from the click
  } cases[] = {
      {"short question", 1.0f, second / 2, 2 * second, -int32_t(second)},
      {"question as long as the Prebuffer", 1.0f, second, 2 * second, -int32_t(second)},
      {"question longer than the Prebuffer", 1.0f, second * 3 / 2, 2 * second, -int32_t(second)},
      {"nothing asked", 1.0f, 0, 3 * second, -int32_t(second)},
      {"no Prebuffer, question", 0.0f, second / 2, 2 * second, 0},
      {"no Prebuffer, nothing asked", 0.0f, 0, 2 * second, 0},
      {"Open held to the margin's edge", 1.0f, 0, second + margin, -int32_t(second)},
      {"Open held a block past the margin", 1.0f, 0, second + margin + kRampBlock, -int32_t(second)},
      {"Open held 2 s past the margin", 1.0f, 0, second + margin + 2 * second, -int32_t(second)},
      {"question, then Open held 2 s past the margin", 1.0f, second / 2, margin + 5 * second / 2,
       -int32_t(second)},
      {"no Prebuffer, Open held 2 s past the margin", 0.0f, 0, margin + 2 * second, 0},
  };
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\open_after_answer.wav");
  for (const Case& c : cases) {
    PlantEarlierRecording(path);
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    GatedWriter gated(files.GetWriter());
    WriterSwap swap(&files, &gated);
    RecordingEvents ev;
    ev.Listen(&files);
    const TOlkWaveFormat format = kRampFormat;
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    files.SetPreRecordLength(c.prebuffer);
    settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | (c.question ? OLKWAVE_OPEN_ASK : OLKWAVE_OPEN_OVERWRITE));
    const uint32_t click = 2 * second;
    WriteRamp(&files, 0, click);
    uint32_t at = click;  // the next frame of the stream
    // The audio comes from a thread of its own, as the receiver's callback thread.
    auto audio = [&](uint32_t frames) {
      std::thread t([&] { WriteRamp(&files, at, at + frames); });
      t.join();
      at += frames;
    };
    struct Operator {
      void Ask(FileHandler*, BOOL* answer) {
        ++asked;
        (*feed)(frames);
        *answer = TRUE;
      }
      std::function<void(uint32_t)>* feed;
      uint32_t frames;
      int asked = 0;
    };
    std::function<void(uint32_t)> feed = audio;
    Operator op{&feed, c.question};
    files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    gated.insideOpen = [&] { audio(c.afterAnswer); };
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    EXPECT_EQ(op.asked, c.question ? 1 : 0) << c.name;
    EXPECT_EQ(at, click + c.question + c.afterAnswer) << c.name << ": Open was not held";
    const uint32_t end = at + second / 2;
    WriteRamp(&files, at, end);
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000)) << c.name;
    EXPECT_EQ(ev.error, 0u) << c.name;
    const uint32_t first = uint32_t(int32_t(click) + c.begins);
    const std::vector<float> got = ReadFloatWav(path);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(first)) << c.name;
    EXPECT_EQ(got.size(), size_t(end - first)) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
  }
  DeleteFileA(path.c_str());
}

uint64_t NowUtc() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The ramp handed on as a receiver delivers it: each 50-ms block when its last frame has been
// captured, on a schedule from t0 (UTC, 100 ns). A block handed late (a loaded machine) is noted
// with its lateness, which the writer may rightly show in the file's time.
struct PacedRamp {
  explicit PacedRamp(uint32_t frames) : late(frames / kRampBlock + 1, 0) {}
  uint64_t Due(uint32_t frame) const { return t0 + uint64_t(frame) * 10000000ull / kRampRate; }
  void Feed(FileHandler* files, uint32_t from, uint32_t to) {
    for (uint32_t at = from; at < to; at += kRampBlock) {
      const uint64_t due = Due(at);
      while (NowUtc() < due) Sleep(1);
      late[at / kRampBlock] = NowUtc() - due;
      WriteRamp(files, at, at + kRampBlock);
    }
  }
  // The most any block up to the one of `frame` came late.
  uint64_t LateUpTo(uint32_t frame) const {
    uint64_t most = 0;
    for (uint32_t b = 0; b <= frame / kRampBlock && b < late.size(); ++b) most = std::max(most, late[b]);
    return most;
  }
  uint64_t t0 = 0;
  std::vector<uint64_t> late;
};

// Every frame of a recording, its split parts followed, read back with olkwave's reader in steps
// of `step` frames; with `stamps`, the time the file gives each step: the value of its last frame
// (the ramp's frame number) and the block time there.
struct Stamp {
  float value;
  uint64_t time;
};
std::vector<float> ReadRecording(const std::wstring& path, DWORD step = 4096,
                                 std::vector<Stamp>* stamps = nullptr) {
  std::vector<float> samples;
  HMODULE library = LoadLibraryA("olkwave.dll");
  if (!library) return samples;
  auto create = reinterpret_cast<OlkWaveCreateInstanceFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "CreateInstance")));
  void* object = nullptr;
  if (create && create(OLKWAVE_CLSID_READER, &object) && object) {
    auto* reader = static_cast<IOlkWaveFileReader*>(object);
    reader->SetLoop(FALSE);
    DWORD segments = 0;
    if (reader->Open(path.c_str(), 1) && reader->GetSegmentCount(&segments)) {
      const TOlkWaveSampleFormat sample = {1, 32};
      std::vector<float> block(step);
      for (DWORD s = 0; s < segments && reader->StartSegment(s, &sample); ++s) {
        for (;;) {
          DWORD done = 0, flags = 0;
          const BOOL more = reader->Read(block.data(), step, &done, &flags);
          if (done == 0) break;
          samples.insert(samples.end(), block.begin(), block.begin() + done);
          uint64_t time = 0;
          if (stamps && reader->GetInfo(0, &time, 8) == 1) stamps->push_back({block[done - 1], time});
          if (!more) break;
        }
      }
      reader->Close();
    }
    reader->Release();
  }
  FreeLibrary(library);
  return samples;
}

// Every time read back is the time its frame was captured, within a quarter of a second (more
// where the paced ramp itself came late).
void ExpectCaptureTimes(const std::vector<Stamp>& stamps, const PacedRamp& ramp, uint32_t click, const char* name) {
  double worst = 0, worstAt = 0;
  size_t off = 0;
  for (const Stamp& s : stamps) {
    const uint32_t frame = uint32_t(s.value);
    const double by = (double(int64_t(s.time - ramp.Due(frame)))) / 1e7;
    const double allowed = 0.25 + double(ramp.LateUpTo(frame)) / 1e7;
    if (std::fabs(by) > allowed) ++off;
    if (std::fabs(by) > std::fabs(worst)) {
      worst = by;
      worstAt = double(frame) / kRampRate;
    }
  }
  EXPECT_EQ(off, 0u) << name << ": " << off << " of " << stamps.size() << " times off; the worst by " << worst
                     << " s at " << worstAt << " s of the stream (click at " << double(click) / kRampRate << " s)";
}

// "Ask for overwrite" with a question longer than the Prebuffer, the audio coming in real time:
// every frame's time in the file is the time it was captured, within a quarter of a second. The
// audio is contiguous from the Prebuffer's first frame before the click on (OKF and OZB), and
// the file shows no step in its time. The application's OKF files carry no time track (the
// handler gives the writer no information items); one is asked for here to read OKF's times.
// With no Prebuffer (the default) the file begins at the click, and its first time is the
// click's, not the answer's.
TEST(FileHandlerRecording, QuestionLongerThanThePrebufferKeepsTheCaptureTimes) {
  const uint32_t second = kRampRate;
  const uint32_t click = 5 * second / 2, question = 3 * second, after = second / 2;
  const struct Case {
    const char* name;
    uint32_t modes;
    const char* extension;
    float prebuffer;
    bool timed;
    bool timeTrack;  // an OKF time track
  } cases[] = {{"OKF", 0, ".okf", 2.0f, false, false},
               {"OZB", OLKWAVE_OPEN_OZB, ".ozb", 2.0f, true, false},
               {"OZB, no Prebuffer", OLKWAVE_OPEN_OZB, ".ozb", 0.0f, true, false},
               {"OKF with its time track, no Prebuffer", 0, ".okf", 0.0f, true, true}};
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  for (const Case& c : cases) {
    const std::string path = CapturePath("formats\\long_question") + c.extension;
    PlantEarlierRecording(path);
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    RecordingEvents ev;
    ev.Listen(&files);
    ASSERT_NO_FATAL_FAILURE(AskingRampRecording(files, settings, c.modes, c.prebuffer, c.timeTrack)) << c.name;
    PacedRamp ramp(click + question + after);
    ramp.t0 = NowUtc();
    ramp.Feed(&files, 0, click);
    struct Operator {
      void Ask(FileHandler* f, BOOL* answer) {
        ++asked;
        std::thread audio([this, f] { ramp->Feed(f, from, from + frames); });
        audio.join();
        *answer = TRUE;
      }
      PacedRamp* ramp;
      uint32_t from, frames;
      int asked = 0;
    } op{&ramp, click, question};
    files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    EXPECT_EQ(op.asked, 1) << c.name;
    ramp.Feed(&files, click + question, click + question + after);
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000)) << c.name;
    EXPECT_EQ(ev.error, 0u) << c.name;

    std::vector<Stamp> stamps;
    const std::vector<float> got = ReadRecording(Wide(path), kRampRate / 100, &stamps);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(click - uint32_t(c.prebuffer * float(second))))
        << c.name << ": the file begins at the Prebuffer before the click";
    EXPECT_EQ(got.size(), size_t(click + question + after - uint32_t(got.front()))) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
    if (!c.timed) {
      DeleteFileA(path.c_str());
      continue;
    }
    ASSERT_GT(stamps.size(), got.size() / (kRampRate / 100) / 2) << c.name;
    ExpectCaptureTimes(stamps, ramp, click, c.name);
    DeleteFileA(path.c_str());
  }
}

// "No" to the overwrite question, or a stop while it is up, after more than half a second: the
// audio kept meanwhile goes into the pre-record ring with the times it was captured at, so the
// next recording (1 s after the answer, no question) begins one Prebuffer before its click, with
// every frame in order and timed by its capture (OZB, the audio in real time). The same after
// "Yes" and a stop 1 s later: the ring holds the kept frames handed on to that recording, with
// their capture times too. "No" also with no Prebuffer (the next file begins at its click) and
// with the largest, which reaches back past the question into the audio before it.
TEST(FileHandlerRecording, TheRecordingAfterAQuestionBeginsOnePrebufferBeforeItsClick) {
  const uint32_t second = kRampRate;
  const uint32_t question = 3 * second / 2, gap = second, after = second / 2;
  const struct Case {
    const char* name;
    bool stopInside;
    BOOL answer;
    uint32_t prebufferSeconds;
  } cases[] = {{"No", false, FALSE, 2},
               {"stop inside the question", true, FALSE, 2},
               {"Yes, stopped 1 s later", false, TRUE, 2},
               {"No, no Prebuffer", false, FALSE, 0},
               {"No, the largest Prebuffer", false, FALSE, uint32_t(kMaxPrebufSeconds)}};
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string asked = CapturePath("formats\\asked_first.ozb");
  const std::string path = CapturePath("formats\\after_asked.ozb");
  for (const Case& c : cases) {
    // Half a second more than the Prebuffer before the click: the ring is full when it comes.
    const uint32_t prebuffer = c.prebufferSeconds * second, click = prebuffer + second / 2;
    PlantEarlierRecording(asked);
    DeleteFileA(path.c_str());
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    RecordingEvents ev;
    ev.Listen(&files);
    const TOlkWaveFormat format = kRampFormat;
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    files.SetPreRecordLength(float(c.prebufferSeconds));
    settings.SetRecFileOpenModes(OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_ASK);
    PacedRamp ramp(click + question + gap + after);
    ramp.t0 = NowUtc();
    ramp.Feed(&files, 0, click);
    struct Operator {
      void Ask(FileHandler* f, BOOL* answer) {
        ++asked;
        std::thread audio([this, f] { ramp->Feed(f, from, from + frames); });
        audio.join();
        if (stop) f->Stop(TRUE);
        *answer = yes;
      }
      PacedRamp* ramp;
      uint32_t from, frames;
      bool stop;
      BOOL yes;
      int asked = 0;
    } op{&ramp, click, question, c.stopInside, c.answer};
    files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    EXPECT_EQ(files.StartRecording(Wide(asked).c_str()), c.answer) << c.name;
    EXPECT_EQ(op.asked, 1) << c.name;
    const uint32_t next = click + question + gap;
    ramp.Feed(&files, click + question, next);
    if (c.answer) files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000)) << c.name;
    settings.SetRecFileOpenModes(OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_OVERWRITE);
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    ramp.Feed(&files, next, next + after);
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 2, 30000)) << c.name;
    EXPECT_EQ(ev.errors, c.stopInside || c.answer ? 0 : 1) << c.name << ": only the refused Open's";

    std::vector<Stamp> stamps;
    const std::vector<float> got = ReadRecording(Wide(path), kRampRate / 100, &stamps);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(next - prebuffer)) << c.name << ": the file begins at the Prebuffer before the click";
    EXPECT_EQ(got.size(), size_t(next + after - uint32_t(got.front()))) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
    ASSERT_GT(stamps.size(), got.size() / (kRampRate / 100) / 2) << c.name;
    ExpectCaptureTimes(stamps, ramp, next, c.name);
  }
  DeleteFileA(asked.c_str());
  DeleteFileA(path.c_str());
}

// Every time read back lies within a quarter of a second of its frame's capture (more where the
// paced ramp came late), or ahead by up to `lead` (a ring that took the receiver's first audio at
// once runs ahead of it by that much, within its re-sync span); and where the audio runs on, the
// file's time runs on: no step back.
void ExpectTimesFollowFrames(const std::vector<Stamp>& stamps, const PacedRamp& ramp, double lead, const char* name) {
  size_t off = 0, back = 0;
  double worst = 0, worstAt = 0, worstStep = 0, stepAt = 0;
  for (size_t i = 0; i < stamps.size(); ++i) {
    const uint32_t frame = uint32_t(stamps[i].value);
    const double by = double(int64_t(stamps[i].time - ramp.Due(frame + 1))) / 1e7;
    const double late = double(ramp.LateUpTo(frame)) / 1e7;
    if (by < -0.25 - late || by > lead + 0.25 + late) {
      ++off;
      if (std::fabs(by) > std::fabs(worst)) {
        worst = by;
        worstAt = double(frame) / kRampRate;
      }
    }
    if (i == 0) continue;
    const double step = double(int64_t(stamps[i].time - stamps[i - 1].time)) / 1e7 -
                        double(stamps[i].value - stamps[i - 1].value) / kRampRate;
    if (step < -0.001) {
      ++back;
      if (step < worstStep) {
        worstStep = step;
        stepAt = double(frame) / kRampRate;
      }
    }
  }
  EXPECT_EQ(off, 0u) << name << ": " << off << " of " << stamps.size() << " times off; the worst by " << worst
                     << " s at " << worstAt << " s of the stream";
  EXPECT_EQ(back, 0u) << name << ": the file's time steps back " << back << " times, the most by " << worstStep
                      << " s at " << stepAt << " s of the stream";
}

// The file's time follows its frames, the audio coming in real time (OZB, times by value). The
// receiver's first 0.8 s may come at once (a start-up backlog): the ring's running time then
// leads the capture by that much, and a recording that begins with the ring goes on with that
// lead through the question's kept frames and the live audio after them, without a step back
// where the ring's write-out ends (a question longer than half the Prebuffer). "No" to a
// question longer than the Prebuffer drops its oldest kept frames: the next recording's times
// move on by what was dropped, and are its frames' capture times. No Prebuffer (the default),
// 2 s, and the largest, 10 s.
TEST(FileHandlerRecording, TheFileTimeFollowsItsFramesAfterTheQuestion) {
  const uint32_t second = kRampRate;
  const uint32_t gap = second, after = second / 2;
  const struct Case {
    const char* name;
    uint32_t prebufferSeconds;
    uint32_t backlog;   // frames at the stream's start that come at once
    uint32_t question;  // frames that come while the question is up
    BOOL answer;
    bool okf;  // OKF with a time track (its times show at once; OZB's from its next block on)
  } cases[] = {
      {"Yes, OKF, the ring 0.8 s ahead, question 1.5 s, Prebuffer 2 s", 2, 4 * second / 5, 3 * second / 2, TRUE,
       true},
      {"Yes, the ring 0.8 s ahead, question 6 s, Prebuffer 10 s", 10, 4 * second / 5, 6 * second, TRUE, false},
      {"Yes, the ring 0.8 s ahead, no Prebuffer", 0, 4 * second / 5, 3 * second / 2, TRUE, false},
      {"No, question 2.6 s, Prebuffer 2 s", 2, 0, 13 * second / 5, FALSE, false},
      {"No, OKF, question 2.8 s, Prebuffer 2 s", 2, 0, 14 * second / 5, FALSE, true},
      {"No, question 2.8 s, the ring 0.8 s ahead, Prebuffer 2 s", 2, 4 * second / 5, 14 * second / 5, FALSE, false},
      {"No, question 10.8 s, Prebuffer 10 s", 10, 0, 54 * second / 5, FALSE, false},
      {"No, question 0.6 s, no Prebuffer", 0, 0, 3 * second / 5, FALSE, false},
  };
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  for (const Case& c : cases) {
    const char* extension = c.okf ? ".okf" : ".ozb";
    const std::string asked = CapturePath("formats\\follows_asked") + extension;
    const std::string path = CapturePath("formats\\follows_next") + extension;
    const uint32_t prebuffer = c.prebufferSeconds * second, click = prebuffer + second / 2 + c.backlog;
    const double lead = double(c.backlog) / second;
    PlantEarlierRecording(asked);
    DeleteFileA(path.c_str());
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    RecordingEvents ev;
    ev.Listen(&files);
    const DWORD modes = c.okf ? DWORD(0) : DWORD(OLKWAVE_OPEN_OZB);
    ASSERT_NO_FATAL_FAILURE(AskingRampRecording(files, settings, modes, float(c.prebufferSeconds), c.okf)) << c.name;
    // A file begun with "Yes" runs on for 3 s: long enough for its time to show where the
    // ring's write-out ended (at the first block the format writer starts after it).
    const uint32_t stopAt = click + c.question + (c.answer ? 3 * second : 0), next = stopAt + gap;
    PacedRamp ramp(next + after);
    // The backlog was captured before it came: it is handed over at once when the rest is due.
    ramp.t0 = NowUtc() - uint64_t(c.backlog) * 10000000ull / kRampRate;
    WriteRamp(&files, 0, c.backlog);
    ramp.Feed(&files, c.backlog, click);
    struct Operator {
      void Ask(FileHandler* f, BOOL* answer) {
        std::thread audio([this, f] { ramp->Feed(f, from, from + frames); });
        audio.join();
        *answer = yes;
      }
      PacedRamp* ramp;
      uint32_t from, frames;
      BOOL yes;
    } op{&ramp, click, c.question, c.answer};
    files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    EXPECT_EQ(files.StartRecording(Wide(asked).c_str()), c.answer) << c.name;
    ramp.Feed(&files, click + c.question, stopAt);
    if (c.answer) files.Stop(TRUE);
    ramp.Feed(&files, stopAt, next);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000)) << c.name;
    if (c.answer) {
      std::vector<Stamp> stamps;
      const std::vector<float> got = ReadRecording(Wide(asked), kRampRate / 100, &stamps);
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_EQ(got.front(), float(click - prebuffer)) << c.name;
      EXPECT_EQ(got.size(), size_t(stopAt - uint32_t(got.front()))) << c.name;
      EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
      ASSERT_GT(stamps.size(), got.size() / (kRampRate / 100) / 2) << c.name;
      ExpectTimesFollowFrames(stamps, ramp, lead, (std::string(c.name) + ", the answered file").c_str());
    }
    settings.SetRecFileOpenModes(modes | OLKWAVE_OPEN_OVERWRITE);
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    ramp.Feed(&files, next, next + after);
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 2, 30000)) << c.name;
    EXPECT_EQ(ev.errors, c.answer ? 0 : 1) << c.name << ": only the refused Open's";

    std::vector<Stamp> stamps;
    const std::vector<float> got = ReadRecording(Wide(path), kRampRate / 100, &stamps);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(next - prebuffer)) << c.name << ": the file begins at the Prebuffer before the click";
    EXPECT_EQ(got.size(), size_t(next + after - uint32_t(got.front()))) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
    ASSERT_GT(stamps.size(), got.size() / (kRampRate / 100) / 2) << c.name;
    ExpectTimesFollowFrames(stamps, ramp, lead, (std::string(c.name) + ", the next file").c_str());
    DeleteFileA(asked.c_str());
    DeleteFileA(path.c_str());
  }
}

// An error the writer hands on while the overwrite question is up ends the recording; "No" or a
// stop inside the question then ends nothing more: one end, with that error.
TEST(FileHandlerRecording, AnErrorWhileTheQuestionIsUpEndsTheRecordingOnce) {
  const struct Case {
    const char* name;
    bool stopInside;
  } cases[] = {{"No", false}, {"stop inside the question", true}};
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\error_while_asked.ozb");
  for (const Case& c : cases) {
    PlantEarlierRecording(path);
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    RecordingEvents ev;
    ev.Listen(&files);
    const TOlkWaveFormat format = kRampFormat;
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    settings.SetRecFileOpenModes(OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_ASK);
    struct Operator {
      void Ask(FileHandler* f, BOOL* answer) {
        f->OnWriterEvent(f->GetWriter(), OLKWAVE_WEV_ERROR, ERROR_ACCESS_DENIED, 0, 1);
        if (stop) f->Stop(TRUE);
        *answer = FALSE;
      }
      bool stop;
    } op{c.stopInside};
    files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    EXPECT_FALSE(files.StartRecording(Wide(path).c_str())) << c.name;
    // Every end has been posted by now: they are all handled here.
    MSG msg;
    while (PeekMessageA(&msg, files.GetHandle(), 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_EQ(ev.stopped, 1) << c.name;
    EXPECT_EQ(ev.errors, 1) << c.name;
    EXPECT_EQ(ev.error, uint32_t(ERROR_ACCESS_DENIED)) << c.name;
  }
  DeleteFileA(path.c_str());
}

std::vector<std::string> g_logLines;
void KeepLine(const char* line) { g_logLines.push_back(line); }

// Open held longer than there is memory to keep the audio for (the seam limits the kept frames
// to 2 s): what finds no room is not lost without a word. The log names its length, the
// recording ends with the error of a refused write (out of memory), and the file holds every
// frame up to the loss and ends there: nothing after the gap goes in, although the hand-on frees
// room for the audio that follows.
TEST(FileHandlerRecording, KeptFramesWithoutMemoryAreReportedLost) {
  const uint32_t second = kRampRate;
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  GatedWriter gated(files.GetWriter());
  WriterSwap swap(&files, &gated);
  RecordingEvents ev;
  ev.Listen(&files);
  const TOlkWaveFormat format = kRampFormat;
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  files.SetPreRecordLength(1.0f);
  files.SetKeptFramesLimit(2 * second);
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\kept_lost.wav");
  DeleteFileA(path.c_str());
  const uint32_t click = 2 * second, held = 3 * second;
  WriteRamp(&files, 0, click);
  gated.insideOpen = [&] {
    std::thread t([&] { WriteRamp(&files, click, click + held); });
    t.join();
  };
  g_logLines.clear();
  SetLogSink(&KeepLine);
  const BOOL started = files.StartRecording(Wide(path).c_str());
  ASSERT_TRUE(started);
  // The end the loss brings is reported once the kept frames have been handed on.
  const bool handedOn = WaitFor([&] {
    MSG msg;
    while (PeekMessageA(&msg, files.GetHandle(), WM_TIMER, WM_TIMER, PM_REMOVE)) DispatchMessageA(&msg);
    return !files.IsHandingOn();
  }, 10000);
  SetLogSink(nullptr);
  ASSERT_TRUE(handedOn);
  const uint32_t end = click + held + second / 2;
  WriteRamp(&files, click + held, end);
  ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000));
  EXPECT_EQ(ev.error, uint32_t(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(files.GetRecordingErrorState(), uint32_t(FileHandler::kRecordingWriteRefused));
  bool named = false;
  for (const std::string& line : g_logLines) named = named || line.find("1.000 s of audio lost") != std::string::npos;
  EXPECT_TRUE(named) << (g_logLines.empty() ? std::string("no log line") : g_logLines.back());
  // The Prebuffer's second and the two kept, then the end.
  const std::vector<float> got = ReadFloatWav(path);
  EXPECT_EQ(got.size(), size_t(3 * second));
  EXPECT_EQ(RampErrors(got, float(click - second)), 0u);
  DeleteFileA(path.c_str());
}

// The kept-frames limit (3 s by the seam) cut while the question was up (4 s): after "Yes" the
// file ends at the gap, after "No" nothing is recorded; either way the ring then holds nothing
// from before the gap, and a recording clicked within one Prebuffer (2 s) of the end begins with
// the first frame after it, whole (OZB, WAV, OKF), every frame timed by its capture (OZB).
TEST(FileHandlerRecording, TheRecordingAfterTheKeptFramesLimitHoldsNothingFromBeforeTheGap) {
  const uint32_t second = kRampRate;
  const uint32_t prebuffer = 2 * second, click = 5 * second / 2, question = 4 * second;
  const uint32_t gap = second, after = second / 2;
  const struct Case {
    const char* name;
    BOOL answer;
    DWORD modes;
    const char* extension;
    bool timed;  // the file's times are read back (WAV and the application's OKF carry none)
  } cases[] = {{"Yes", TRUE, OLKWAVE_OPEN_OZB, ".ozb", true},
               {"No", FALSE, OLKWAVE_OPEN_OZB, ".ozb", true},
               {"Yes, WAV", TRUE, OLKWAVE_OPEN_WAV, ".wav", false},
               {"No, OKF", FALSE, 0, ".okf", false}};
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  for (const Case& c : cases) {
    const std::string asked = CapturePath("formats\\cut_asked") + c.extension;
    const std::string path = CapturePath("formats\\after_cut") + c.extension;
    PlantEarlierRecording(asked);
    DeleteFileA(path.c_str());
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    RecordingEvents ev;
    ev.Listen(&files);
    const TOlkWaveFormat format = kRampFormat;
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    files.SetPreRecordLength(float(prebuffer / second));
    files.SetKeptFramesLimit(3 * second);
    settings.SetRecFileOpenModes(c.modes | OLKWAVE_OPEN_ASK);
    PacedRamp ramp(click + question + 2 * gap + after);
    ramp.t0 = NowUtc();
    ramp.Feed(&files, 0, click);
    struct Operator {
      void Ask(FileHandler* f, BOOL* answer) {
        std::thread audio([this, f] { ramp->Feed(f, from, from + frames); });
        audio.join();
        *answer = yes;
      }
      PacedRamp* ramp;
      uint32_t from, frames;
      BOOL yes;
    } op{&ramp, click, question, c.answer};
    files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
    EXPECT_EQ(files.StartRecording(Wide(asked).c_str()), c.answer) << c.name;
    // The end comes once the kept frames have been handed on (Yes) or at once (No).
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000)) << c.name;
    EXPECT_EQ(ev.error, c.answer ? uint32_t(ERROR_NOT_ENOUGH_MEMORY) : uint32_t(ERROR_CANCELLED)) << c.name;
    // The audio after the end is the first the ring may hold.
    const uint32_t resumed = click + question, next = resumed + gap;
    ramp.Feed(&files, resumed, next);
    settings.SetRecFileOpenModes(c.modes | OLKWAVE_OPEN_OVERWRITE);
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    ramp.Feed(&files, next, next + after);
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 2, 30000)) << c.name;

    std::vector<Stamp> stamps;
    const std::vector<float> got = ReadRecording(Wide(path), kRampRate / 100, &stamps);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(resumed)) << c.name << ": the file begins after the gap";
    EXPECT_EQ(got.size(), size_t(next + after - resumed)) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
    if (c.timed) {
      ASSERT_GT(stamps.size(), got.size() / (kRampRate / 100) / 2) << c.name;
      ExpectCaptureTimes(stamps, ramp, next, c.name);
    }
    DeleteFileA(asked.c_str());
    DeleteFileA(path.c_str());
  }
}

// Pause and Resume clicked while a long hand-on runs (40 s kept, a writer slowed to 2 ms per
// Write), the audio going on in real time from a thread of its own that clicks: Pause 0.2 s after
// the recording started, Resume 0.4 s later, while the frames kept before the Pause are still
// being handed on. Each takes effect at the frame where it was clicked, within the time the
// window took to take the click (less any time it spent inside Pause or Resume themselves): the
// file holds the frames up to the Pause and from the Resume on, and its time steps over the gap
// by the gap's length.
TEST(FileHandlerRecording, PauseAndResumeDuringTheHandOnTakeEffectWhereClicked) {
  const uint32_t second = kRampRate;
  const uint32_t prebuffer = second, click = 3 * second / 2, question = 40 * second;
  const uint32_t pauseAt = click + question + second / 5, resumeAt = pauseAt + 2 * second / 5;
  const uint32_t end = resumeAt + second;
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\paused_in_hand_on.ozb");
  PlantEarlierRecording(path);
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  GatedWriter gated(files.GetWriter());
  WriterSwap swap(&files, &gated);
  RecordingEvents ev;
  ev.Listen(&files);
  const TOlkWaveFormat format = kRampFormat;
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  files.SetPreRecordLength(1.0f);
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_ASK);
  WriteRamp(&files, 0, click);
  YesAfterTheQuestionsFrames op{click, question};
  files.OnOverwriteQuestion.Bind<YesAfterTheQuestionsFrames, &YesAfterTheQuestionsFrames::Ask>(&op);
  gated.slowHandOnMs = 2;
  ASSERT_TRUE(files.StartRecording(Wide(path).c_str()));
  ASSERT_TRUE(files.IsHandingOn());
  // The audio thread: paced from here on; it clicks Pause and Resume by posting to this thread.
  const DWORD gui = GetCurrentThreadId();
  constexpr UINT kClickPause = WM_APP + 1, kClickResume = WM_APP + 2;
  std::atomic<uint32_t> fed{click + question};
  std::atomic<uint64_t> posted[2] = {{0}, {0}};
  std::thread audio([&] {
    const uint64_t t0 = NowUtc();
    for (uint32_t at = click + question; at < end; at += kRampBlock) {
      const uint64_t due = t0 + uint64_t(at - click - question) * 10000000ull / kRampRate;
      while (NowUtc() < due) Sleep(1);
      if (at == pauseAt || at == resumeAt) {
        posted[at == resumeAt] = NowUtc();
        PostThreadMessageA(gui, at == pauseAt ? kClickPause : kClickResume, 0, 0);
      }
      WriteRamp(&files, at, at + kRampBlock);
      fed = at + kRampBlock;
    }
  });
  // Each click: the frame fed when it was taken, the time it was taken, and how long the window
  // spent inside Pause and Resume.
  uint32_t takenAt[2] = {0, 0};
  uint64_t taken[2] = {0, 0}, returned[2] = {0, 0};
  int clicks = 0;
  const bool done = WaitFor([&] {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.hwnd == nullptr && (msg.message == kClickPause || msg.message == kClickResume)) {
        const int k = msg.message == kClickResume;
        taken[k] = NowUtc();
        takenAt[k] = fed;
        if (k) files.Resume();
        else files.Pause();
        returned[k] = NowUtc();
        ++clicks;
        continue;
      }
      DispatchMessageA(&msg);
    }
    return clicks == 2 && fed == end && !files.IsHandingOn();
  }, 60000);
  audio.join();
  ASSERT_TRUE(done) << clicks << " clicks taken, handing on " << files.IsHandingOn();
  files.Stop(TRUE);
  ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000));
  EXPECT_EQ(ev.errors, 0);

  std::vector<Stamp> stamps;
  const std::vector<float> got = ReadRecording(Wide(path), kRampRate / 100, &stamps);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), float(click - prebuffer));
  size_t breaks = 0, at = 0;
  for (size_t i = 1; i < got.size(); ++i)
    if (got[i] != got[i - 1] + 1.0f) {
      ++breaks;
      at = i;
    }
  ASSERT_EQ(breaks, 1u) << "one gap, from the Pause to the Resume: clicked at " << double(pauseAt) / kRampRate
                        << " and " << double(resumeAt) / kRampRate << " s, taken at " << double(takenAt[0]) / kRampRate
                        << " and " << double(takenAt[1]) / kRampRate << " s of the stream";
  const uint32_t paused = uint32_t(got[at - 1]) + 1, resumed = uint32_t(got[at]);
  EXPECT_EQ(uint32_t(got.back()) + 1, end);
  // The frames the window may rightly have let pass before it took each click.
  const uint32_t clicked[2] = {pauseAt, resumeAt}, effect[2] = {paused, resumed};
  for (int k = 0; k < 2; ++k) {
    // Time inside Pause or Resume between the click and its taking is the window's own hold.
    int64_t inside = 0;
    for (int j = 0; j < 2; ++j) {
      const uint64_t from = std::max<uint64_t>(taken[j], posted[k]), to = std::min<uint64_t>(returned[j], taken[k]);
      if (to > from) inside += int64_t(to - from);
    }
    const int64_t waited = int64_t(taken[k] - posted[k]) - inside + 500000;  // + 50 ms
    const uint32_t allowed = uint32_t(std::max<int64_t>(waited, 0) * kRampRate / 10000000) + kRampBlock;
    EXPECT_GE(effect[k], clicked[k]) << (k ? "Resume" : "Pause");
    EXPECT_LE(effect[k], clicked[k] + allowed)
        << (k ? "Resume" : "Pause") << " took effect " << double(effect[k] - clicked[k]) / kRampRate
        << " s after its click; taken " << double(taken[k] - posted[k]) / 1e7 << " s after it, at frame "
        << takenAt[k] << ", " << double(inside) / 1e7 << " s of that inside Pause and Resume";
  }
  // The file's time steps over the gap by its length.
  const Stamp* before = nullptr;
  const Stamp* behind = nullptr;
  for (const Stamp& st : stamps) {
    if (uint32_t(st.value) < paused) before = &st;
    else if (!behind && uint32_t(st.value) >= resumed) behind = &st;
  }
  ASSERT_TRUE(before && behind);
  const double step = double(int64_t(behind->time - before->time)) / 1e7;
  EXPECT_NEAR(step, double(behind->value - before->value) / kRampRate, 0.002) << "the gap's length in the file's time";
  DeleteFileA(path.c_str());
}

// A Stop during a long hand-on at 192 kHz (60 s kept, the real writer): the recording takes every
// frame kept before the Stop, in order. The time the window is held (the rest of the hand-on,
// written on the GUI thread) is printed.
TEST(FileHandlerRecording, AStopDuringALongHandOnAt192kHzKeepsTheFramesKeptBeforeIt) {
  const uint32_t rate = 192000, click = rate / 2, question = 60 * rate, after = rate / 10;
  const TOlkWaveFormat format = (TOlkWaveFormat(rate) << 12) | (TOlkWaveFormat(1) << 2);
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\stop_in_hand_on_192k.ozb");
  PlantEarlierRecording(path);
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  RecordingEvents ev;
  ev.Listen(&files);
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_ASK);
  WriteRamp(&files, 0, click);
  YesAfterTheQuestionsFrames op{click, question};
  files.OnOverwriteQuestion.Bind<YesAfterTheQuestionsFrames, &YesAfterTheQuestionsFrames::Ask>(&op);
  LARGE_INTEGER frequency, t1, t2;
  QueryPerformanceFrequency(&frequency);
  ASSERT_TRUE(files.StartRecording(Wide(path).c_str()));
  const bool handingOn = files.IsHandingOn();
  WriteRamp(&files, click + question, click + question + after);
  QueryPerformanceCounter(&t1);
  files.Stop(TRUE);
  QueryPerformanceCounter(&t2);
  ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000));
  EXPECT_EQ(ev.errors, 0);
  std::printf("192 kHz, 60 s kept: %s at the stop; the Stop held the window %.3f s\n",
              handingOn ? "handing on" : "handed on", double(t2.QuadPart - t1.QuadPart) / double(frequency.QuadPart));
  const std::vector<float> got = ReadRecording(Wide(path), 48000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), float(click));
  EXPECT_EQ(got.size(), size_t(question + after));
  EXPECT_EQ(RampErrors(got, got.front()), 0u);
  DeleteFileA(path.c_str());
}

// The frames kept while Open ran are handed on by the GUI thread; one of their Writes waits for
// the disk (held at the gate). The audio thread's WriteBlock answers meanwhile, block after block,
// also past the room made ahead for Open's margin (the kept frames take more). The file holds
// every frame in order from the Prebuffer's first on.
TEST(FileHandlerRecording, WriteBlockAnswersWhileAKeptBlockWaitsForTheDisk) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  GatedWriter gated(files.GetWriter());
  WriterSwap swap(&files, &gated);
  RecordingEvents ev;
  ev.Listen(&files);
  const TOlkWaveFormat format = kRampFormat;
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  files.SetPreRecordLength(1.0f);
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_WAV | OLKWAVE_OPEN_OVERWRITE);
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string path = CapturePath("formats\\held_hand_on.wav");
  const uint32_t click = 2 * kRampRate, kept = kRampRate;
  WriteRamp(&files, 0, click);
  gated.insideOpen = [&] {
    std::thread t([&] { WriteRamp(&files, click, click + kept); });
    t.join();
  };
  gated.HoldHandOnWrite();

  // While the GUI thread's Write is held: a second of blocks, then more than the margin made
  // ahead; each must return.
  const uint32_t answering = kRampRate;
  const uint32_t overflowing = (FileHandler::kOpenMarginSeconds + 2) * kRampRate;
  const uint32_t end = click + kept + answering + overflowing;
  std::atomic<uint32_t> answeredWhileHeld{0};
  std::atomic<bool> fed{false};
  std::thread controller([&] {
    if (WaitForSingleObject(gated.InHeldWrite(), 10000) != WAIT_OBJECT_0) return;
    std::thread audio([&] {
      for (uint32_t at = click + kept; at < end; at += kRampBlock) {
        WriteRamp(&files, at, at + kRampBlock);
        if (gated.writeHeld) ++answeredWhileHeld;
      }
      fed = true;
    });
    WaitFor([&] { return fed.load(); }, 20000);
    gated.LetWriteGo();
    audio.join();
  });
  const BOOL started = files.StartRecording(Wide(path).c_str());
  gated.LetWriteGo();
  controller.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(answeredWhileHeld.load(), (end - click - kept) / kRampBlock) << "WriteBlock waited for the GUI thread's Write";
  WriteRamp(&files, end, end + kRampRate / 2);
  files.Stop(TRUE);
  ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000));
  EXPECT_EQ(ev.error, 0u);
  const std::vector<float> got = ReadFloatWav(path);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), float(click - kRampRate));
  EXPECT_EQ(got.size(), size_t(end + kRampRate / 2 - (click - kRampRate)));
  EXPECT_EQ(RampErrors(got, got.front()), 0u);
  DeleteFileA(path.c_str());
}

// A split part that cannot be created while the stop writes out the rest of the recording (a
// directory stands in its name's way, as a full disk or a refused create would): the recording
// ends once, with the writer's error, in every format, and the parts before keep what they hold.
// 48 kHz, a 10-s Prebuffer, 1-MB parts, Stop 2 s after Record: the third part begins inside the
// stop.
TEST(FileHandlerRecording, SplitPartRefusedInsideTheStopEndsWithTheError) {
  const uint32_t rate = 48000, block = rate / 20;
  const struct Case {
    const char* name;
    uint32_t modes;
    const char* extension;
  } cases[] = {{"OKF", 0, ".okf"}, {"OZB", OLKWAVE_OPEN_OZB, ".ozb"}, {"WAV", OLKWAVE_OPEN_WAV, ".wav"}};
  const std::string dir = CapturePath("split_stop\\");
  CreateDirectoryA(dir.c_str(), nullptr);
  for (const Case& c : cases) {
    const std::string path = dir + "rec" + c.extension, second = dir + "rec-^001" + c.extension;
    const std::string blocked = dir + "rec-^002" + c.extension;
    // What a failed run before left (its blocking directory among them) goes first.
    DeleteFileA(path.c_str());
    DeleteFileA(second.c_str());
    RemoveDirectoryA(blocked.c_str());
    DeleteFileA(blocked.c_str());
    ASSERT_TRUE(CreateDirectoryA(blocked.c_str(), nullptr)) << c.name << " " << GetLastError();
    AppSettings settings;
    FileHandler files(&settings);
    ASSERT_TRUE(files.IsReady()) << GetLastError();
    RecordingEvents ev;
    ev.Listen(&files);
    const TOlkWaveFormat format = (TOlkWaveFormat(rate) << 12) | (TOlkWaveFormat(1) << 2);
    ASSERT_TRUE(files.SetRecordingFormat(&format));
    files.SetPreRecordLength(10.0f);
    ASSERT_TRUE(files.SetSplitSize(1));
    settings.SetRecFileOpenModes(c.modes | OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_SPLIT);
    std::vector<float> samples(block);
    auto feed = [&](uint32_t from, uint32_t to) {
      for (uint32_t at = from; at < to; at += block) {
        for (uint32_t i = 0; i < block; ++i) samples[i] = float(at + i);
        files.WriteBlock(samples.data(), block);
      }
    };
    feed(0, 12 * rate);
    ASSERT_TRUE(files.StartRecording(Wide(path).c_str())) << c.name;
    feed(12 * rate, 14 * rate);
    files.Stop(TRUE);
    ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 10000)) << c.name;
    PumpFor(300);  // a second end would arrive meanwhile
    EXPECT_EQ(ev.stopped, 1) << c.name;
    EXPECT_EQ(ev.error, uint32_t(ERROR_ACCESS_DENIED)) << c.name;
    EXPECT_EQ(files.GetRecordingErrorState(), uint32_t(FileHandler::kRecordingWriterError)) << c.name;
    RemoveDirectoryA(blocked.c_str());
    // Two parts of 1 MB hold more than 10 s of 48-kHz floats, and not the whole 12 s.
    const std::vector<float> got = ReadRecording(Wide(path));
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), float(2 * rate)) << c.name;
    EXPECT_GT(got.size(), size_t(10 * rate)) << c.name;
    EXPECT_LT(got.size(), size_t(12 * rate)) << c.name;
    EXPECT_EQ(RampErrors(got, got.front()), 0u) << c.name;
    DeleteFileA(path.c_str());
    DeleteFileA(second.c_str());
  }
  RemoveDirectoryA(dir.c_str());
}

// The local time of a FILETIME as the recording names write it.
std::string NameTime(uint64_t utc) {
  FILETIME u, local;
  u.dwLowDateTime = DWORD(utc);
  u.dwHighDateTime = DWORD(utc >> 32);
  SYSTEMTIME t{};
  FileTimeToLocalFileTime(&u, &local);
  FileTimeToSystemTime(&local, &t);
  char text[32];
  std::snprintf(text, sizeof(text), "%02u-%02u-%02u_%02u'%02u'%02u", t.wYear % 100u, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return text;
}

// "Insert date and time" with "Ask for overwrite": the name carries the time of the file's first
// frame. The writer names the file after the ring's oldest frame when Open is called; the ring's
// older half is stored 3 s before its newer half, and the file must begin with the frame the name
// was taken from, not with one the question's audio pushed into that place.
TEST(FileHandlerRecording, OverwriteQuestionNamesTheFileAfterItsFirstFrame) {
  AppSettings settings;
  FileHandler files(&settings);
  ASSERT_TRUE(files.IsReady()) << GetLastError();
  RecordingEvents ev;
  files.OnRecordingStopped.Bind<RecordingEvents, &RecordingEvents::Stopped>(&ev);
  const TOlkWaveFormat format = kRampFormat;
  ASSERT_TRUE(files.SetRecordingFormat(&format));
  files.SetPreRecordLength(1.0f);
  settings.SetRecFileOpenModes(OLKWAVE_OPEN_ASK | OLKWAVE_OPEN_DATE);  // OKF
  CreateDirectoryA(CapturePath("formats\\").c_str(), nullptr);
  const std::string base = CapturePath("formats\\named_");
  const uint64_t older = NowUtc();
  WriteRamp(&files, 0, 3 * kRampRate / 2);
  // Earlier recordings under every name the window's first frame can give: the question comes.
  std::vector<std::string> existing;
  for (int64_t s = -1; s <= 3; ++s) {
    existing.push_back(base + NameTime(older + uint64_t(s * 10000000)) + ".okf");
    PlantEarlierRecording(existing.back());
  }
  ASSERT_TRUE(WaitFor([&] { return NowUtc() >= older + 30000000; }, 10000));
  WriteRamp(&files, 3 * kRampRate / 2, 2 * kRampRate);
  struct Operator {
    void Ask(FileHandler* f, BOOL* answer) {
      ++asked;
      std::thread audio([f] { WriteRamp(f, 2 * kRampRate, 5 * kRampRate / 2); });
      audio.join();
      *answer = TRUE;
    }
    int asked = 0;
  } op;
  files.OnOverwriteQuestion.Bind<Operator, &Operator::Ask>(&op);
  ASSERT_TRUE(files.StartRecording(Wide(CapturePath("formats\\named.okf")).c_str()));
  EXPECT_EQ(op.asked, 1);
  WriteRamp(&files, 5 * kRampRate / 2, 3 * kRampRate);
  files.Stop(TRUE);
  ASSERT_TRUE(PumpUntilCount(ev.stopped, 1, 30000));
  const std::string path = Narrow(files.GetRecordedPath());
  ASSERT_GT(path.size(), 21u);
  const std::string named = path.substr(path.size() - 21, 17);

  // The file begins with the window's first frame, stored with the older half ...
  HMODULE library = LoadLibraryA("olkwave.dll");
  ASSERT_NE(library, nullptr);
  auto create = reinterpret_cast<OlkWaveCreateInstanceFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "CreateInstance")));
  void* object = nullptr;
  ASSERT_TRUE(create && create(OLKWAVE_CLSID_READER, &object) && object);
  auto* reader = static_cast<IOlkWaveFileReader*>(object);
  ASSERT_TRUE(reader->Open(Wide(path).c_str(), 0)) << path;
  const TOlkWaveSampleFormat sample = {1, 32};
  ASSERT_TRUE(reader->StartSegment(0, &sample));
  float first = -1;
  DWORD done = 0, flags = 0;
  reader->Read(&first, 1, &done, &flags);
  EXPECT_EQ(first, float(kRampRate));
  reader->Close();
  reader->Release();
  FreeLibrary(library);
  // ... and the name carries a second of the older half's storing, not the newer half's.
  bool older_half = false;
  for (int64_t s = 0; s <= 2; ++s) older_half = older_half || NameTime(older + uint64_t(s * 10000000)) == named;
  EXPECT_TRUE(older_half) << "name " << named << ", older half stored at " << NameTime(older);
  for (const std::string& e : existing) DeleteFileA(e.c_str());
  DeleteFileA(path.c_str());
}

}  // namespace
