/*
 * Test support that records every Manager event and keeps every log line for later checks. Each
 * event is stored with its name, calling thread, tick and up to two numeric arguments in a list
 * guarded by a mutex, since handlers may fire on any thread. The harness constructor wipes the
 * product registry key and the log, then installs the log sink. CreateManager builds settings once
 * and a new Manager on them, and binds the recorder to it. PumpUntil drives the GUI thread's queue
 * while a test waits.
 */
#include "manager_harness.h"

#include <gtest/gtest.h>

#include "core/app_helpers.h"

namespace {

// The sink may be called from any thread while LogLines copies the vector, so both hold this
// mutex.
std::mutex g_logMutex;
std::vector<std::string> g_log;
void KeepLogLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(line);
}

// Handlers of every argument shape; each records its event's name.
template <const char* Name>
struct Record {
  static void None(void* r, Manager*) { static_cast<EventRecorder*>(r)->Add(Name); }
  static void Bool(void* r, Manager*, BOOL v) { static_cast<EventRecorder*>(r)->Add(Name, v); }
  static void U32(void* r, Manager*, uint32_t v) { static_cast<EventRecorder*>(r)->Add(Name, v); }
  static void I32(void* r, Manager*, int32_t v) { static_cast<EventRecorder*>(r)->Add(Name, v); }
  static void U8(void* r, Manager*, uint8_t v) { static_cast<EventRecorder*>(r)->Add(Name, v); }
  static void Floats(void* r, Manager*, float a, float b) { static_cast<EventRecorder*>(r)->Add(Name, a, b); }
  // Converting to double keeps values exactly only up to 2^53.
  static void U64s(void* r, Manager*, uint64_t a, uint64_t b) {
    static_cast<EventRecorder*>(r)->Add(Name, double(a), double(b));
  }
  // Only Level[31] is kept; a null activity pointer records 0.
  static void Activity(void* r, Manager*, const VORLIK_ACTIVITY* a) {
    static_cast<EventRecorder*>(r)->Add(Name, a ? a->Level[31] : 0);
  }
  // The handler never writes through the pointer, so the recorder gives no answer to the overwrite
  // question.
  static void BoolPtr(void* r, Manager*, BOOL*) { static_cast<EventRecorder*>(r)->Add(Name); }
};

// Each use defines an array kX holding the text "X", which Events compares by text, not by
// address.
#define EVENT_NAME(e) constexpr char k##e[] = #e;
EVENT_NAME(StreamsConfigApplied) EVENT_NAME(StreamsConfigManualChanged) EVENT_NAME(StreamingChanged)
EVENT_NAME(PowerChanged) EVENT_NAME(TunedChannelChanged) EVENT_NAME(SignalLevel)
EVENT_NAME(AttenuatorChanged) EVENT_NAME(PreamplifierChanged) EVENT_NAME(AudioGainChanged)
EVENT_NAME(AudioSpectrum) EVENT_NAME(ChannelActivity) EVENT_NAME(AdcSpectrum)
EVENT_NAME(StreamsConfigTick) EVENT_NAME(ReceiverDisconnected) EVENT_NAME(DeviceState)
EVENT_NAME(OverTemperature) EVENT_NAME(PlaybackFileOpened) EVENT_NAME(FilesClosed)
EVENT_NAME(PlaybackFormat) EVENT_NAME(PlaybackStarted) EVENT_NAME(PlaybackPosition)
EVENT_NAME(PlaybackError) EVENT_NAME(Paused) EVENT_NAME(Resumed) EVENT_NAME(PreRecordFill)
EVENT_NAME(DiskSpace) EVENT_NAME(OverwriteQuestion) EVENT_NAME(RecordingStarted)
EVENT_NAME(RecordingFileChanged) EVENT_NAME(RecordingProgress) EVENT_NAME(FileStopped)
EVENT_NAME(RecordingError) EVENT_NAME(AdaptersListed) EVENT_NAME(BuiltInTestDone)
EVENT_NAME(AudioSampleRateChanged)
#undef EVENT_NAME

}  // namespace

// The recorder is passed as the handlers' context, so it must outlive the Manager; the harness
// destructor resets the Manager before its members are destroyed.
void EventRecorder::Bind(Manager* m) {
  void* r = this;
  m->OnStreamsConfigApplied.Bind(&Record<kStreamsConfigApplied>::None, 0, r);
  m->OnStreamsConfigManualChanged.Bind(&Record<kStreamsConfigManualChanged>::Bool, 0, r);
  m->OnStreamingChanged.Bind(&Record<kStreamingChanged>::Bool, 0, r);
  m->OnPowerChanged.Bind(&Record<kPowerChanged>::Bool, 0, r);
  m->OnTunedChannelChanged.Bind(&Record<kTunedChannelChanged>::U32, 0, r);
  m->OnSignalLevel.Bind(&Record<kSignalLevel>::Floats, 0, r);
  m->OnAttenuatorChanged.Bind(&Record<kAttenuatorChanged>::U8, 0, r);
  m->OnPreamplifierChanged.Bind(&Record<kPreamplifierChanged>::Bool, 0, r);
  m->OnAudioGainChanged.Bind(&Record<kAudioGainChanged>::I32, 0, r);
  m->OnAudioSpectrum.Bind(&Record<kAudioSpectrum>::None, 0, r);
  m->OnChannelActivity.Bind(&Record<kChannelActivity>::Activity, 0, r);
  m->OnAdcSpectrum.Bind(&Record<kAdcSpectrum>::None, 0, r);
  m->OnStreamsConfigTick.Bind(&Record<kStreamsConfigTick>::None, 0, r);
  m->OnReceiverDisconnected.Bind(&Record<kReceiverDisconnected>::None, 0, r);
  m->OnDeviceState.Bind(&Record<kDeviceState>::None, 0, r);
  m->OnOverTemperature.Bind(&Record<kOverTemperature>::None, 0, r);
  m->OnPlaybackFileOpened.Bind(&Record<kPlaybackFileOpened>::None, 0, r);
  m->OnFilesClosed.Bind(&Record<kFilesClosed>::None, 0, r);
  m->OnPlaybackFormat.Bind(&Record<kPlaybackFormat>::None, 0, r);
  m->OnPlaybackStarted.Bind(&Record<kPlaybackStarted>::None, 0, r);
  m->OnPlaybackPosition.Bind(&Record<kPlaybackPosition>::U64s, 0, r);
  m->OnPlaybackError.Bind(&Record<kPlaybackError>::U32, 0, r);
  m->OnPaused.Bind(&Record<kPaused>::None, 0, r);
  m->OnResumed.Bind(&Record<kResumed>::None, 0, r);
  m->OnPreRecordFill.Bind(&Record<kPreRecordFill>::U64s, 0, r);
  m->OnDiskSpace.Bind(&Record<kDiskSpace>::U64s, 0, r);
  m->OnOverwriteQuestion.Bind(&Record<kOverwriteQuestion>::BoolPtr, 0, r);
  m->OnRecordingStarted.Bind(&Record<kRecordingStarted>::None, 0, r);
  m->OnRecordingFileChanged.Bind(&Record<kRecordingFileChanged>::None, 0, r);
  m->OnRecordingProgress.Bind(&Record<kRecordingProgress>::U64s, 0, r);
  m->OnFileStopped.Bind(&Record<kFileStopped>::None, 0, r);
  m->OnRecordingError.Bind(&Record<kRecordingError>::U32, 0, r);
  m->OnAdaptersListed.Bind(&Record<kAdaptersListed>::None, 0, r);
  m->OnBuiltInTestDone.Bind(&Record<kBuiltInTestDone>::None, 0, r);
  m->OnAudioSampleRateChanged.Bind(&Record<kAudioSampleRateChanged>::U32, 0, r);
}

// The thread id and tick are taken under the lock, so events from different threads keep their
// arrival order.
void EventRecorder::Add(const char* name, double a, double b) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back({name, GetCurrentThreadId(), GetTickCount(), a, b});
}

// Returns copies of the matching events, so callers can read them while handlers keep adding.
std::vector<RecordedEvent> EventRecorder::Events(const char* name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const RecordedEvent& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void EventRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

// The whole tree under the current user is deleted, and a failure such as a missing key is
// ignored.
void ClearProductKey() { RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Ostrevan"); }

ManagerHarness::ManagerHarness() {
  ClearProductKey();
  {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
  }
  SetLogSink(&KeepLogLine);
}

// The Manager goes first because it holds a raw pointer to the settings. The sink is removed after
// it, so log lines written during shutdown are still kept.
ManagerHarness::~ManagerHarness() {
  DestroyManager();
  settings_.reset();
  SetLogSink(nullptr);
  ClearProductKey();
}

void ManagerHarness::CreateManager() {
  // The settings survive DestroyManager, so a second Manager starts from what the first left in
  // them.
  if (!settings_) settings_ = std::make_unique<AppSettings>();
  manager_ = std::make_unique<Manager>(settings_.get());
  recorder_.Bind(manager_.get());
}

void ManagerHarness::DestroyManager() { manager_.reset(); }

void ManagerHarness::InitAndOpenSimulated() {
  CreateManager();
  // A failed ASSERT returns from this helper only, not from the calling test.
  ASSERT_TRUE(manager_->Init()) << GetLastError();
  ASSERT_TRUE(manager_->OpenReceiver(-1)) << GetLastError();
  manager_->SetActiveChannelLimit(manager_->GetDdcCount());
}

// Unsigned subtraction survives tick wrap-around: a start of 0xFFFFFFF0 and a current tick of 0x10
// give an elapsed 0x20, which is 32 ms.
bool ManagerHarness::PumpUntil(const std::function<bool()>& pred, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (pred()) return true;
    if (GetTickCount() - start >= timeoutMs) return false;
    // This sleeps at most 5 ms, or less if new input arrives, so pred is re-checked at least that
    // often.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

std::vector<std::string> ManagerHarness::LogLines() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_log;
}
