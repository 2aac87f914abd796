// Recording and playback through the Manager's FileHandler on the simulated receiver: the tuned
// channel recorded as WAV under a name outside the ANSI code page, played back to the sound
// card with pause and seek, a second start while playing and closing while playing (both used
// to hang); the name helper and the free-space estimate.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "manager/file_handler.h"
#include "manager_harness.h"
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

// Ends the process if a step hangs, so that a deadlock fails the test instead of the run.
class Watchdog {
 public:
  explicit Watchdog(DWORD ms) : thread_([this, ms] {
    const DWORD start = GetTickCount();
    while (!done_ && GetTickCount() - start < ms) Sleep(20);
    if (!done_) {
      std::fprintf(stderr, "watchdog: a step hung\n");
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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

  // A name no ANSI code page holds; the channel goes into it.
  const std::string dir = CapturePath("");
  std::wstring path(dir.begin(), dir.end());
  path += L"rec_\u03a9\u5f55.wav";
  ASSERT_TRUE(m->StartRecording(path.c_str()));
  EXPECT_TRUE(m->GetFileHandler()->IsRecording());
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("RecordingFileChanged") > 0; }, 3000));
  const std::wstring recorded = m->GetFileHandler()->GetRecordedPath();
  EXPECT_NE(recorded.find(L"rec_\u03a9\u5f55_ch32"), std::wstring::npos);
  EXPECT_EQ(ev.Count("RecordingStarted"), 1u);
  EXPECT_GE(ev.Count("DiskSpace"), 1u);
  EXPECT_GT(ev.Events("DiskSpace")[0].b, 0);  // recording time left, ms
  h.Pump(2500);
  m->GetFileHandler()->Stop(TRUE);  // the end is handled on this thread's messages
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("FileStopped") > 0; }, 5000));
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

  // Playback: the recorded tone reaches the sound card.
  ev.Clear();
  ASSERT_TRUE(m->StartPlayback(0));
  ASSERT_TRUE(h.PumpUntil([&] { return ev.Count("PlaybackPosition") > 3; }, 5000));
  EXPECT_EQ(ev.Count("PlaybackFormat"), 1u);
  h.Pump(800);

  // Pause holds the position; resume goes on; seek goes back.
  m->GetFileHandler()->Pause();
  EXPECT_TRUE(m->GetFileHandler()->IsPaused());
  const uint64_t held = m->GetFileHandler()->GetPlayer()->GetPosition();
  h.Pump(400);
  EXPECT_EQ(m->GetFileHandler()->GetPlayer()->GetPosition(), held);
  m->GetFileHandler()->Resume();
  h.Pump(300);
  EXPECT_GT(m->GetFileHandler()->GetPlayer()->GetPosition(), held);
  ASSERT_TRUE(m->GetFileHandler()->Seek(0));
  h.Pump(100);
  EXPECT_LT(m->GetFileHandler()->GetPlayer()->GetPosition(), held);

  // What the sound card played since the output was opened at the file's format.
  h.Pump(500);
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
