// Player: selection, play in time from a playback thread, segment switches, seek, loop and
// its events on the creating thread (this test's thread, which pumps messages).
#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/sample_format.h"
#include "core/wav_header.h"
#include "test_support.h"

using namespace olkwave_test;

namespace {

// Records every player callback together with the thread it arrived on. Each segment event is
// answered by writing {0, 16} into the sample format that value2 points at, and the tests then
// read int16 samples.
struct PlayerEvents : IOlkWavePlayerCallback {
  void OnPlayerEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2) override {
    (void)sender;
    Event e = {code, value1, value2, 0, GetCurrentThreadId(), {}};
    if (code == OLKWAVE_PEV_PART) e.path = reinterpret_cast<const wchar_t*>(value1);
    if (code == OLKWAVE_PEV_SEGMENT) *reinterpret_cast<TOlkWaveSampleFormat*>(value2) = {0, 16};
    // Events can arrive from the playback thread as well as the window thread, so they are
    // appended under the mutex.
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
  // Returns a copy taken under the lock, so callers can iterate without holding it while more
  // events arrive.
  std::vector<Event> Take() { std::lock_guard<std::mutex> lock(m); return events; }
  // A thread of 0 counts matching events from any thread; any other value counts only those
  // delivered on that thread.
  int Count(DWORD code, DWORD thread = 0) {
    int n = 0;
    for (const Event& e : Take()) n += e.code == code && (!thread || e.thread == thread);
    return n;
  }
  std::mutex m;
  std::vector<Event> events;
};

// Player events reach this thread only while it dispatches messages, so tests call this to run the
// loop until done() holds or ms milliseconds pass.
void Pump(DWORD ms, const std::function<bool()>& done) {
  const DWORD start = GetTickCount();
  // Unsigned subtraction of tick counts keeps the timeout correct even if GetTickCount wraps.
  while (!done() && GetTickCount() - start < ms) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(1);
  }
}

class PlayerTest : public WaveTest {
 protected:
  void SetUp() override {
    WaveTest::SetUp();
    dir_ = ScratchDir();
    audio_ = Ramp16(8000, 30);  // 1 s mono at 8000 Hz
    uint8_t h[olkwave::kWavHeaderMax];
    const size_t n = olkwave::BuildWavHeader(olkwave::MakeFormat(false, 1, 16, 8000), h);
    // The size fields are completed for a file of n header bytes plus 2 bytes per sample.
    olkwave::CompleteWavHeader(h, n, n + audio_.size() * 2);
    std::vector<uint8_t> f(h, h + n);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(audio_.data());
    f.insert(f.end(), a, a + audio_.size() * 2);
    path_ = dir_ + L"\\play-146.5MHz.wav";  // the name gives a frequency: read flag 2
    WriteWholeFile(path_, f.data(), f.size());
    reader_ = Create<IOlkWaveFileReader>(OLKWAVE_CLSID_READER);
    player_ = Create<IOlkWavePlayer>(OLKWAVE_CLSID_PLAYER);
    player_->SetReader(reader_);
    ASSERT_TRUE(reader_->Open(path_.c_str(), 1));
  }
  void TearDown() override {
    reader_->Close();
    EXPECT_EQ(reader_->Release(), 1u);  // the player still holds one
    EXPECT_EQ(player_->Release(), 0u);
    WaveTest::TearDown();
  }
  // Pulls everything the player delivers on a thread of its own, as a sound card would.
  std::vector<int16_t> PullUntilEnd(size_t limitFrames) {
    std::vector<int16_t> out;
    std::atomic<bool> finished{false};
    std::thread t([&] {
      std::vector<int16_t> buf(500);
      DWORD done = 0, status = 0;
      const DWORD start = GetTickCount();
      while (out.size() < limitFrames && GetTickCount() - start < 20000) {
        const BOOL more = player_->Read(buf.data(), 500, 1000, &done, &status);
        out.insert(out.end(), buf.begin(), buf.begin() + done);
        if (!more) break;
        if (!done) Sleep(1);  // switching: silence until the window thread has moved on
      }
      finished = true;
    });
    // The test thread must pump while the reader runs, because segment switches happen here.
    // Without it, Read would return silence until the 20 s timeout.
    Pump(20000, [&] { return finished.load(); });
    t.join();
    return out;
  }

  std::wstring dir_, path_;
  std::vector<int16_t> audio_;
  IOlkWaveFileReader* reader_ = nullptr;
  IOlkWavePlayer* player_ = nullptr;
};

}  // namespace

// With the whole file selected, Play fails only because no callback is set yet. The rejected
// selection then leaves an empty one, so total length is 0 and Play still fails after the callback
// is added.
TEST_F(PlayerTest, RefusesWithoutCallbackOrValidSelection) {
  ASSERT_TRUE(player_->SelectSegments(nullptr, 0));
  EXPECT_FALSE(player_->Play(0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CAN_NOT_COMPLETE));
  const DWORD bad[] = {0, 5};
  EXPECT_FALSE(player_->SelectSegments(bad, 2));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));
  EXPECT_EQ(player_->GetTotalLength(), 0u);
  // A count of 0 with a non-null array is refused as a bad parameter, not as a bad index.
  EXPECT_FALSE(player_->SelectSegments(bad, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  PlayerEvents ev;
  player_->SetCallback(&ev);
  EXPECT_FALSE(player_->Play(0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_CAN_NOT_COMPLETE));  // the selection was emptied
  // A player that never got a reader refuses even the whole-file selection.
  IOlkWavePlayer* lone = Create<IOlkWavePlayer>(OLKWAVE_CLSID_PLAYER);
  EXPECT_FALSE(lone->SelectSegments(nullptr, 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  lone->Release();
}

TEST_F(PlayerTest, PlaysTheSelectionAndStopsOnTheWindowThread) {
  PlayerEvents ev;
  player_->SetCallback(&ev);
  player_->SetLoop(FALSE);
  // The same segment listed twice gives 2 × 1 s = 20000000 in 100 ns units.
  const DWORD twice[] = {0, 0};
  ASSERT_TRUE(player_->SelectSegments(twice, 2));
  EXPECT_EQ(player_->GetTotalLength(), 20000000u);
  ASSERT_TRUE(player_->Play(0));
  const std::vector<int16_t> out = PullUntilEnd(100000);
  // The stopped event is posted, so it needs pumping after the reader thread has finished.
  Pump(60000, [&] { return ev.Count(OLKWAVE_PEV_STOPPED) > 0; });
  std::vector<int16_t> want = audio_;
  want.insert(want.end(), audio_.begin(), audio_.end());
  EXPECT_TRUE(out == want);
  const DWORD me = GetCurrentThreadId();
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_STARTED), 1);
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_SEGMENT, me), 2);  // Play, then the switch on this thread
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_STOPPED, me), 1);
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_PART, me), 2);     // the file is reported at each start
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_FLAGS, me), 2);    // the frequency, once per segment start
  for (const Event& e : ev.Take()) {
    if (e.code == OLKWAVE_PEV_PART) {
      EXPECT_EQ(e.path, path_);
    }
    if (e.code == OLKWAVE_PEV_FLAGS) {
      EXPECT_EQ(e.value1, 2u);
    }
  }
  // Once stopped, the total is 0, and Read fails with done 0 and zero-fills the buffer that held
  // 7s.
  EXPECT_EQ(player_->GetTotalLength(), 0u);
  std::vector<int16_t> buf(10, 7);
  DWORD done = 9, status = 9;
  EXPECT_FALSE(player_->Read(buf.data(), 10, 20, &done, &status));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(buf[3], 0);
}

TEST_F(PlayerTest, SeeksIntoAnotherEntryAndLoops) {
  PlayerEvents ev;
  player_->SetCallback(&ev);
  const DWORD three[] = {0, 0, 0};
  ASSERT_TRUE(player_->SelectSegments(three, 3));
  // Three 1 s entries total 30000000. A start at exactly the total wraps to 0.
  ASSERT_TRUE(player_->Play(30000000));  // at the total: restarts at 0
  EXPECT_EQ(player_->GetPosition(), 0u);
  // The third entry starts at 20000000, so 25000000 is 0.5 s = 4000 frames into it.
  ASSERT_TRUE(player_->Seek(25000000));  // the third entry, half a second in
  EXPECT_EQ(player_->GetPosition(), 25000000u);
  // Play and Seek each raised one segment event.
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_SEGMENT), 2);
  std::vector<int16_t> buf(100);
  DWORD done = 0, status = 0;
  EXPECT_TRUE(player_->Read(buf.data(), 100, 200, &done, &status));
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(0, memcmp(buf.data(), &audio_[4000], 200));
  // Loop on: at the end of the last entry playback goes back to the first. The playback thread
  // only asks; the switch runs here, on the window thread.
  std::thread([&] {
    // After 4100 frames of the entry, 3900 more reach its last frame (4100 + 3900 = 8000).
    std::vector<int16_t> rest(3900, 5);
    EXPECT_TRUE(player_->Read(rest.data(), 3900, 7800, &done, &status));
    EXPECT_TRUE(player_->Read(rest.data(), 10, 20, &done, &status));  // switching: silence
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(rest[9], 0);
  }).join();
  // The loop back to the first entry has only been requested; it happens once this thread pumps.
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_SEGMENT), 2);
  Pump(60000, [&] { return ev.Count(OLKWAVE_PEV_SEGMENT) == 3; });
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_SEGMENT), 3);
  EXPECT_TRUE(player_->Read(buf.data(), 100, 200, &done, &status));
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(0, memcmp(buf.data(), audio_.data(), 200));
  // 100 frames at 1250 × 100 ns per frame (8000 Hz) gives 125000.
  EXPECT_EQ(player_->GetPosition(), 100u * 1250);
  player_->Stop();
  // Stop called on this thread delivers its event before returning, with no pump needed.
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_STOPPED), 1);
}

TEST_F(PlayerTest, OneSegmentWithLoopNeverEnds) {
  PlayerEvents ev;
  player_->SetCallback(&ev);
  ASSERT_TRUE(player_->SelectSegments(nullptr, 0));
  ASSERT_TRUE(player_->Play(0));
  std::vector<int16_t> buf(3000);
  DWORD done = 0, status = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(player_->Read(buf.data(), 3000, 6000, &done, &status));
    ASSERT_EQ(done, 3000u);
    // Ten reads of 3000 frames wrap through the 8000-frame file. For example, i = 3 starts at 9000
    // % 8000 = 1000, and i = 2 starts at 6000, where only 2000 frames come before the wrap.
    const size_t at = size_t(i) * 3000 % 8000;
    const size_t first = std::min<size_t>(3000, 8000 - at);
    ASSERT_EQ(0, memcmp(buf.data(), &audio_[at], first * 2)) << i;
  }
  Pump(200, [] { return false; });
  EXPECT_EQ(ev.Count(OLKWAVE_PEV_SEGMENT), 1);  // the reader wraps by itself
  player_->Stop();
}
