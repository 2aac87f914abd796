#include "manager/file_handler.h"

#include <process.h>

#include <cstring>
#include <new>

#include "core/app_helpers.h"

namespace {

uint32_t FormatRateOf(TOlkWaveFormat f) { return uint32_t((f >> 12) & 0x3FFFFFFF); }
uint32_t FormatChannelsOf(TOlkWaveFormat f) { return uint32_t((f >> 2) & 0xF); }
uint32_t FormatBitsOf(TOlkWaveFormat f) { return uint32_t((f >> 6) & 0x3F); }

// The clock the writer stamps recordings with (UTC, 100 ns).
uint64_t NowUtc() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint64_t FramesToTime(uint64_t frames, uint32_t rate) { return rate ? frames * 10000000ull / rate : 0; }

}  // namespace

FileHandler::FileHandler(AppSettings* settings, const char* libraryName)
    : TmyComponent("", 0, WS_EX_LEFT, 0, 0, 0, 0, nullptr), settings_(settings) {
  InitializeCriticalSection(&runLock_);
  InitializeCriticalSection(&dataLock_);
  InitializeCriticalSection(&writerLock_);
  InitializeCriticalSection(&pathLock_);
  if (!Bind(libraryName)) return;
  pauseAck_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  resume_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ready_ = pauseAck_ && resume_;
}

BOOL FileHandler::Bind(const char* libraryName) {
  auto fail = [](DWORD code) {
    SetLastError(code);
    return FALSE;
  };
  library_ = LoadLibraryA(libraryName);
  if (!library_) return fail(kErrorWaveLibraryMissing);
  createInstance_ = reinterpret_cast<OlkWaveCreateInstanceFn>(
      reinterpret_cast<void*>(GetProcAddress(library_, "CreateInstance")));
  if (!createInstance_) return fail(kErrorWaveLibraryNoFactory);
  void* object = nullptr;
  if (!createInstance_(OLKWAVE_CLSID_READER, &object) || !object) return fail(kErrorWaveReader);
  reader_ = static_cast<IOlkWaveFileReader*>(object);
  object = nullptr;
  if (!createInstance_(OLKWAVE_CLSID_PLAYER, &object) || !object) return fail(kErrorWavePlayer);
  player_ = static_cast<IOlkWavePlayer*>(object);
  if (!player_->SetReader(reader_)) return fail(kErrorWavePlayerSetup);
  player_->SetCallback(this);
  object = nullptr;
  if (!createInstance_(OLKWAVE_CLSID_WRITER, &object) || !object) return fail(kErrorWaveWriter);
  writer_ = static_cast<IOlkWaveFileWriter*>(object);
  writer_->SetCallback(this);
  return TRUE;
}

FileHandler::~FileHandler() {
  Stop(TRUE);
  if (pauseAck_) CloseHandle(pauseAck_);
  if (resume_) CloseHandle(resume_);
  if (reader_) {
    reader_->Close();
    reader_->Release();
  }
  if (player_) player_->Release();
  if (writer_) {
    writer_->Close();
    writer_->Release();
  }
  if (library_) FreeLibrary(library_);
  DeleteCriticalSection(&pathLock_);
  DeleteCriticalSection(&writerLock_);
  DeleteCriticalSection(&dataLock_);
  DeleteCriticalSection(&runLock_);
}

BOOL FileHandler::IsFileOpen() { return reader_ && reader_->IsOpen(); }

void FileHandler::PostEnd(UINT message, WPARAM ok, LPARAM error) {
  ::PostMessageA(GetHandle(), message, ok, error);
}

// A run ends once: a failure found on the GUI thread posts the end before the thread has gone,
// and the thread's own end then posts nothing more.
void FileHandler::PostPlaybackEnd(BOOL ok) {
  if (!playbackEndPosted_.exchange(true)) PostEnd(kMsgPlaybackEnded, ok, LPARAM(endError_.load()));
}

BOOL FileHandler::OpenPlaybackFile(const wchar_t* path) {
  if (!ready_) return FALSE;
  Stop(TRUE);
  if (IsFileOpen()) CloseFiles();
  const BOOL opened = reader_->Open(path, 1);  // with the split parts
  // The settings keep an 8-bit copy for the file dialogs; playback uses the wide path.
  char narrow[MAX_PATH * 2] = {};
  WideCharToMultiByte(CP_ACP, 0, path, -1, narrow, sizeof(narrow) - 1, nullptr, nullptr);
  settings_->SetFilePath(TmyString(narrow));
  OnFileOpened(this, opened);
  return opened;
}

void FileHandler::CloseFiles() {
  if (!ready_) return;
  Stop(TRUE);
  reader_->Close();
  writer_->Close();  // its own locks order it against the audio thread's Write
  OnFilesClosed(this);
}

BOOL FileHandler::GetFileInfo(TOlkWaveSegmentInfo* info) {
  info->frames = info->sampleBytes = info->duration = 0;
  DWORD count = 0;
  if (!reader_->GetSegmentCount(&count)) return FALSE;
  TOlkWaveSegmentInfo segment{};
  for (DWORD i = 0; i < count; ++i) {
    if (!reader_->GetSegmentInfo(i, &segment)) return FALSE;
    info->frames += segment.frames;
    info->sampleBytes += segment.sampleBytes;
    info->duration += segment.duration;
  }
  info->format = segment.format;
  return TRUE;
}

TOlkWaveFormat FileHandler::GetPlaybackFormat() {
  EnterCriticalSection(&dataLock_);
  const TOlkWaveFormat format = segment_.format;
  LeaveCriticalSection(&dataLock_);
  return format;
}

BOOL FileHandler::StartPlayback(uint64_t start) {
  if (!ready_) return FALSE;
  Stop(TRUE);
  // The run just stopped has posted its end; handled after this start, it would stop the new
  // playback at once.
  MSG stale;
  while (PeekMessageA(&stale, GetHandle(), kMsgPlaybackEnded, kMsgPlaybackEnded, PM_REMOVE)) {
  }
  playbackError_ = 0;
  endError_ = 0;
  playbackEndPosted_ = false;
  state_ = kPlaying;
  startPosition_ = start;
  if (!player_->SetLoop(settings_->GetLoopOn() ? TRUE : FALSE)) {
    playbackError_ = kPlaybackLoopRefused;
  } else if (!player_->SelectSegments(nullptr, 0)) {  // every segment, as the file's totals count them
    playbackError_ = kPlaybackSegmentRefused;
  } else if (!player_->Play(start)) {
    LogMessage("Playing failed (%s)", FormatErrorCode(GetLastError()).CStr());
    playbackError_ = kPlaybackPlayRefused;
  } else if (playbackError_ != 0) {
    player_->Stop();  // the first segment got no block
  } else {
    ResetEvent(pauseAck_);
    ResetEvent(resume_);
    if (thread_) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, PlaybackThreadEntry, this, 0, nullptr));
    if (!thread_) {
      player_->Stop();
      playbackError_ = kPlaybackNoThread;
    }
  }
  if (playbackError_ != 0) {
    state_ = 0;
    PostPlaybackEnd(FALSE);
    return FALSE;
  }
  EnterCriticalSection(&writerLock_);
  writer_->ClearPreRecord();
  LeaveCriticalSection(&writerLock_);
  OnPlaybackStarted(this);
  return TRUE;
}

unsigned __stdcall FileHandler::PlaybackThreadEntry(void* self) {
  static_cast<FileHandler*>(self)->PlaybackThread();
  return 0;
}

// Paces the player in real time: credit grows with the time passed at the file's rate, and
// every full block of credit is read and handed on.
void FileHandler::PlaybackThread() {
  EnterCriticalSection(&runLock_);
  LARGE_INTEGER frequency, t0, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&t0);
  double credit = framesPerBlock_;
  bool sleepAfterPass = true;
  DWORD lastReport = GetTickCount();
  DWORD done = 0;
  // The run ends when the handler is no longer playing (stopped on the GUI thread) or on a
  // reading failure; a pause flag alone never keeps it going.
  auto playing = [this] { return (state_ & kPlaying) != 0; };
  bool failed = false;
  while (playing()) {
    if (state_ & kPaused) {
      SetEvent(pauseAck_);
      WaitForSingleObject(resume_, INFINITE);
      if (!playing()) break;
      QueryPerformanceCounter(&t0);  // time spent paused is not credited
    }
    while (credit >= framesPerBlock_ && framesPerBlock_ > 0 && playing() && !(state_ & kPaused)) {
      DWORD status = 0;
      done = 0;
      EnterCriticalSection(&dataLock_);
      player_->Read(block_.data(), framesPerBlock_, bytesPerBlock_, &done, &status);
      LeaveCriticalSection(&dataLock_);
      DWORD readError = reader_->GetError();
      if (readError == 0) {
        auto fault = readFault_.load();
        if (fault) readError = fault(readFaultContext_);
      }
      if (readError != 0) {
        endError_ = readError;
        playbackError_ = kPlaybackReaderError;
        failed = true;
        break;
      }
      if (done == 0) break;  // between segments: read again on the next pass
      EnterCriticalSection(&dataLock_);
      OnPlaybackData(this, block_.data(), done);  // frames: the listening path knows the channels
      LeaveCriticalSection(&dataLock_);
      credit -= done;
    }
    if (failed || !playing()) break;
    if (state_ & kPaused) continue;
    if (GetTickCount() - lastReport > 100 && done == framesPerBlock_) {
      uint64_t blockTime = 0;
      if (settings_->GetFileShowDateTimeOn() && player_->GetInfo(InfoTime, &blockTime, 8) <= 0)
        blockTime = 0;
      OnPlaybackPosition(this, player_->GetPosition(), blockTime);
      lastReport = GetTickCount();
    }
    if (sleepAfterPass) Sleep(10);
    QueryPerformanceCounter(&now);
    credit += double(FormatRateOf(segment_.format)) * double(now.QuadPart - t0.QuadPart) /
              double(frequency.QuadPart);
    t0 = now;
    sleepAfterPass = credit > done;
  }
  player_->Stop();
  const BOOL ok = playbackError_ == 0;
  // A pause asked for just before the end (an error ends the loop whatever the state says) is
  // answered here: no later pass will acknowledge it.
  SetEvent(pauseAck_);
  LeaveCriticalSection(&runLock_);
  PostPlaybackEnd(ok);
}

// Only a running playback or recording can be paused: a click that arrives after either has
// ended (its end message still on the way) pauses nothing, and a second pause returns at once,
// since the parked playback thread acknowledges only once.
void FileHandler::Pause() {
  uint8_t before = state_;
  do {
    if (!(before & (kPlaying | kRecording)) || (before & kPaused)) return;
  } while (!state_.compare_exchange_weak(before, uint8_t(before | kPaused)));
  if (before & kPlaying) {
    // Acknowledged on the thread's next pass, or answered by its end.
    if (thread_) {
      const HANDLE waits[2] = {pauseAck_, thread_};
      WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    }
  } else {
    // Frames kept before the click are the recording's; those after it are paused.
    MarkPauseOrResume(true);
  }
  OnPaused(this);
}

// Only a paused one resumes: a resume of a running playback would leave the resume event set, so
// the next pause would not hold the thread; after the end there is nothing to resume.
void FileHandler::Resume() {
  uint8_t before = state_;
  do {
    if (!(before & (kPlaying | kRecording)) || !(before & kPaused)) return;
  } while (!state_.compare_exchange_weak(before, uint8_t(before & ~kPaused)));
  if (before & kPlaying) {
    SetEvent(resume_);
  } else {
    MarkPauseOrResume(false);
  }
  OnResumed(this);
}

void FileHandler::Stop(BOOL wait) {
  const bool wasRecording = (state_ & kRecording) != 0;
  // Until Close returns, the writer's events (a further part, an error) are the recording's.
  if (wait && wasRecording && writer_) closing_ = true;
  state_ = 0;
  if (pauseAck_) SetEvent(pauseAck_);
  if (resume_) SetEvent(resume_);
  if (!wait) return;
  if (thread_ && GetThreadId(thread_) != GetCurrentThreadId()) {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (writer_) {
    // The frames kept before the stop are the recording's, those after it go into the ring.
    if (handingOn_) FinishHandOnAtStop(wasRecording);
    // Not under the writer lock: Close writes out the rest of the recording and waits for the
    // disk, while the audio thread's WriteBlock goes on feeding the ring (the writer's own locks
    // order Close against Write).
    writer_->Close();
    DropKept();
    closing_ = false;
    // A failure the writer keeps without an event of its own (a split part that could not be
    // created while Close wrote out the rest) is the recording's error all the same.
    const DWORD unreported = wasRecording ? writer_->GetError() : 0;
    uint32_t none = 0;
    if (unreported != 0 && recordingError_.compare_exchange_strong(none, uint32_t(kRecordingWriterError)))
      PostEnd(kMsgRecordingEnded, 0, LPARAM(unreported));
    // A length refused while the ring was being written out is given now that it has been.
    EnterCriticalSection(&writerLock_);
    ApplyPendingPreRecordLength();
    LeaveCriticalSection(&writerLock_);
  }
  // A recording that has already posted its end with an error (met while it ran or while it
  // closed) ends once, with that error.
  if (wasRecording && recordingError_ == 0) PostEnd(kMsgRecordingEnded, 1, 0);
}

BOOL FileHandler::SetLoop(BOOL loop) { return player_ && player_->SetLoop(loop); }
BOOL FileHandler::GetLoop() { return player_ && player_->GetLoop(); }
BOOL FileHandler::Seek(uint64_t position) { return player_ && player_->Seek(position); }

void FileHandler::OnPlayerEvent(void*, DWORD code, UINT_PTR value1, UINT_PTR value2) {
  if (state_ == 0) return;
  if (code == OLKWAVE_PEV_STOPPED) {
    Stop(FALSE);
    return;
  }
  if (code != OLKWAVE_PEV_SEGMENT) return;
  const bool wasPaused = (state_ & kPaused) != 0;
  // The playback thread waits in its pause while the block buffer is replaced.
  if (!wasPaused && thread_) Pause();
  const TOlkWaveSegmentInfo segment = *reinterpret_cast<const TOlkWaveSegmentInfo*>(value1);
  TOlkWaveSampleFormat* wanted = reinterpret_cast<TOlkWaveSampleFormat*>(value2);
  wanted->isFloat = 1;
  wanted->bits = 32;
  const uint32_t rate = FormatRateOf(segment.format);
  const uint32_t channels = FormatChannelsOf(segment.format) ? FormatChannelsOf(segment.format) : 1;
  const uint32_t frames = ((rate * 50) / 1000 + 63) & ~63u;
  std::vector<float> block;
  try {
    if (size_t(frames) * channels > blockLimit_) throw std::bad_alloc();
    block.assign(size_t(frames) * channels, 0.0f);
  } catch (...) {
    block.clear();
  }
  EnterCriticalSection(&dataLock_);
  if (block.empty()) {
    // The player writes whole frames of the segment's channels whatever the buffer holds: without
    // its block nothing of the segment is read, and the playback ends with the failure.
    framesPerBlock_ = bytesPerBlock_ = 0;
  } else {
    segment_ = segment;
    framesPerBlock_ = frames;
    bytesPerBlock_ = frames * channels * 4;
    block_.swap(block);
  }
  LeaveCriticalSection(&dataLock_);
  if (framesPerBlock_ == 0) {
    playbackError_ = kPlaybackReaderError;
    endError_ = ERROR_NOT_ENOUGH_MEMORY;
    // Handled on the GUI thread after the player has finished starting the segment.
    PostPlaybackEnd(FALSE);
  } else {
    OnFormatChanged(this);
  }
  if (!wasPaused && thread_) Resume();
}

void FileHandler::OnWriterEvent(void*, DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD) {
  if (state_ == 0 && !closing_) return;
  switch (code) {
    case OLKWAVE_WEV_ERROR: {
      // A recording ends once: a refused Write may have ended it already, and this event may
      // come later from another thread (handed on after a handler there), even inside the stop.
      uint32_t none = 0;
      if (recordingError_.compare_exchange_strong(none, uint32_t(kRecordingWriterError)))
        PostEnd(kMsgRecordingEnded, 0, LPARAM(value1));
      break;
    }
    case OLKWAVE_WEV_STOPPED: Stop(FALSE); break;
    case OLKWAVE_WEV_FILE_OPENED: {
      const wchar_t* path = reinterpret_cast<const wchar_t*>(value1);
      EnterCriticalSection(&pathLock_);
      recordedPath_ = path ? path : L"";
      LeaveCriticalSection(&pathLock_);
      // Raised on the audio thread or a writer thread (a further split part): its handlers store
      // the name under the Manager's configuration lock, which an apply holds across receiver
      // calls that wait for those threads. They run on the GUI thread.
      ::PostMessageA(GetHandle(), kMsgRecordingFileChanged, 0, 0);
      break;
    }
    case OLKWAVE_WEV_PROGRESS:
      OnRecordingProgress(this, *reinterpret_cast<const uint64_t*>(value1),
                          *reinterpret_cast<const uint64_t*>(value2));
      break;
    case OLKWAVE_WEV_ASK_OVERWRITE: {
      BOOL* answer = reinterpret_cast<BOOL*>(value1);
      OnOverwriteQuestion(this, answer);
      // Stopped while the question waited (the receiver switched off from inside the box's
      // message loop): no recording follows, so nothing is overwritten.
      if (answer && !(state_ & (kOpening | kRecording))) *answer = FALSE;
      break;
    }
    default: break;
  }
}

std::wstring FileHandler::GetRecordedPath() {
  EnterCriticalSection(&pathLock_);
  std::wstring path = recordedPath_;
  LeaveCriticalSection(&pathLock_);
  return path;
}

LRESULT FileHandler::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMsgPlaybackEnded) {
    Stop(TRUE);
    OnPlaybackStopped(this);
    if (wParam == 0) OnPlaybackError(this, uint32_t(lParam));
    return TmyComponent::WndProc(message, wParam, lParam);
  }
  if (message == kMsgRecordingFileChanged) {
    const std::wstring path = GetRecordedPath();
    OnRecordingFileChanged(this, path.c_str());
    return 0;
  }
  if (message == WM_TIMER && wParam == kHandOnTimer) {
    if (!handingOn_) KillTimer(GetHandle(), kHandOnTimer);
    else if (!inHandOn_) HandOnSlice(kHandOnSliceMs);
    return 0;
  }
  if (message == kMsgRecordingEnded) {
    Stop(TRUE);
    OnRecordingStopped(this);
    if (wParam == 0) OnRecordingError(this, uint32_t(lParam));
    return 0;
  }
  return TmyComponent::WndProc(message, wParam, lParam);
}

BOOL FileHandler::StartRecording(const wchar_t* path) {
  if (!ready_) return FALSE;
  Stop(TRUE);
  // A recording stopped just before has posted its end. Handled after this start, it would end
  // the new recording at once, or cancel its opening from inside the overwrite question's message
  // loop; it is handled now, so that the earlier recording's end is also reported first.
  // A playback stopped just before has posted its end as well, with the same effect.
  MSG ended;
  while (PeekMessageA(&ended, GetHandle(), kMsgPlaybackEnded, kMsgPlaybackEnded, PM_REMOVE))
    DispatchMessageA(&ended);
  while (PeekMessageA(&ended, GetHandle(), kMsgRecordingEnded, kMsgRecordingEnded, PM_REMOVE))
    DispatchMessageA(&ended);
  CloseFiles();
  recordingError_ = 0;
  PrepareKeeping();
  state_ = kOpening;
  // Not under the writer lock: Open may ask whether to overwrite, and while the question is up
  // the audio thread goes on (its frames kept aside) and the Manager thread reads the pre-record
  // fill.
  const BOOL opened = writer_->Open(path, settings_->GetRecFileOpenModes());
  // The writer keeps no error of its own for a refused Open: its reason is Open's last error.
  const DWORD openError = opened ? ERROR_SUCCESS : GetLastError();
  // A stop while the writer opened (a power-off from inside the overwrite question's message
  // loop) ends the opening: no recording starts on a receiver that is off, and the writer is left
  // closed, free to take the next recording format.
  uint8_t opening = kOpening;
  if (opened && state_.compare_exchange_strong(opening, uint8_t(kRecording))) {
    // The kept frames go on in slices between the window's messages: the FIFO holds everything
    // since the click, and a long question leaves much to hand on.
    handingOn_ = true;
    if (!HandOnSlice(kHandOnSliceMs) && !SetTimer(GetHandle(), kHandOnTimer, kHandOnPeriodMs, nullptr)) {
      while (handingOn_ && !HandOnSlice(kHandOnSliceMs)) {
      }
    }
    OnRecordingStarted(this);
    return TRUE;
  }
  const bool stoppedMeanwhile = (state_ & kOpening) == 0;
  writer_->Close();
  DropKept();
  const DWORD writerError = writer_->GetError();
  state_.fetch_and(uint8_t(~kOpening));
  // A start cancelled by that stop ends without an error of its own: the operator is left with
  // what stopped it (the over-temperature warning), not a hint about the file path.
  // An error the writer reported meanwhile has ended the recording already: it ends once.
  if (stoppedMeanwhile) {
    if (recordingError_ == 0) PostEnd(kMsgRecordingEnded, 1, 0);
    return FALSE;
  }
  LogMessage("Opening the recording failed (%s); writer error %s", FormatErrorCode(openError).CStr(),
             FormatErrorCode(writerError).CStr());
  uint32_t none = 0;
  if (recordingError_.compare_exchange_strong(none, uint32_t(kRecordingOpenRefused)))
    PostEnd(kMsgRecordingEnded, 0, LPARAM(writerError ? writerError : openError));
  return FALSE;
}

void FileHandler::WriteBlock(const float* samples, uint32_t count) {
  if (!ready_) return;
  DWORD error = 0;
  EnterCriticalSection(&writerLock_);
  BOOL written = TRUE;
  if (keeping_) {
    KeepAside(samples, count);
  } else {
    written = writer_->Write(samples, count, 0);
    if (!written) error = writer_->GetError();
  }
  ApplyPendingPreRecordLength();
  LeaveCriticalSection(&writerLock_);
  ReportRefusedWrite(written, error);
}

void FileHandler::ReportRefusedWrite(BOOL written, DWORD error) {
  // Only the first failure ends the recording.
  uint32_t none = 0;
  if (!written && (state_ & kRecording) &&
      recordingError_.compare_exchange_strong(none, uint32_t(kRecordingWriteRefused)))
    PostEnd(kMsgRecordingEnded, 0, LPARAM(error));
}

// Audio that found no room while the writer opened leaves a gap the file's time would not show:
// the file ends there, the recording ends as on a refused write, and the log names how much
// audio did not reach it.
void FileHandler::ReportLostFrames(uint64_t frames, bool recording) {
  if (frames == 0) return;
  LogMessage("Recording: %.3f s of audio lost while the file opened (no memory to keep it)",
             keptRate_ ? double(frames) / keptRate_ : 0.0);
  uint32_t none = 0;
  if (recording && recordingError_.compare_exchange_strong(none, uint32_t(kRecordingWriteRefused)))
    PostEnd(kMsgRecordingEnded, 0, LPARAM(ERROR_NOT_ENOUGH_MEMORY));
}

// Makes the FIFO ready for the frames that arrive while Open runs: chunks of a tenth of a second,
// enough of them for the Prebuffer and Open's margin made here, more taken by the audio thread
// when Open takes longer. Without the memory for the hand-on block the frames go on into the
// writer as they come.
void FileHandler::PrepareKeeping() {
  EnterCriticalSection(&writerLock_);
  const TOlkWaveFormat format = recordingFormat_;
  LeaveCriticalSection(&writerLock_);
  const uint32_t channels = FormatChannelsOf(format) ? FormatChannelsOf(format) : 1;
  const uint32_t rate = FormatRateOf(format);
  const uint64_t prebuffer =
      writer_->IsPreRecordEnabled() ? uint64_t(writer_->GetPreRecordLength()) * rate / 10 : 0;
  const size_t chunkFrames = rate / 10 ? rate / 10 : 1;
  const size_t handOn = rate / 20 ? rate / 20 : 1;
  size_t limitFrames = kKeptBytesLimit / (channels * sizeof(float));
  if (limitFrames > keptFramesLimit_) limitFrames = keptFramesLimit_;
  const size_t limitChunks = rate ? limitFrames / chunkFrames : 0;
  size_t prefill = size_t((prebuffer + uint64_t(kOpenMarginSeconds) * rate + chunkFrames - 1) / chunkFrames);
  if (prefill > limitChunks) prefill = limitChunks;
  std::unique_ptr<float[]> block(limitChunks ? new (std::nothrow) float[handOn * channels] : nullptr);
  std::vector<std::unique_ptr<float[]>> spare;
  if (block) {
    try {
      spare.reserve(prefill);
      for (size_t i = 0; i < prefill; ++i) {
        std::unique_ptr<float[]> chunk(new (std::nothrow) float[chunkFrames * channels]);
        if (!chunk) break;
        spare.push_back(std::move(chunk));
      }
    } catch (const std::bad_alloc&) {
      // fewer chunks made ahead; the audio thread asks for the rest
    }
  }
  EnterCriticalSection(&writerLock_);
  spare_.swap(spare);
  keptChunks_ = spare_.size();
  keptChunkLimit_ = limitChunks;
  keptChunkFrames_ = chunkFrames;
  keptHead_ = keptTail_ = keptFrames_ = 0;
  keptLost_ = 0;
  keptEver_ = 0;
  keptCut_ = false;
  keptChannels_ = channels;
  keptRate_ = rate;
  keptChunk_ = handOn;
  handOnBlock_.swap(block);
  keeping_ = handOnBlock_ != nullptr;
  LeaveCriticalSection(&writerLock_);
  handingOn_ = false;
  handOnTimed_ = false;
  handOnOk_ = TRUE;
  handOnError_ = 0;
  handedEver_ = 0;
  marks_.clear();
}

// Under the writer lock: one more chunk at the FIFO's end, a spare one or a new one while the
// limit allows; `time` is when its first frame was captured.
bool FileHandler::AddKeptChunk(uint64_t time) {
  std::unique_ptr<float[]> chunk;
  if (!spare_.empty()) {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  } else if (keptChunks_ < keptChunkLimit_) {
    chunk.reset(new (std::nothrow) float[keptChunkFrames_ * keptChannels_]);
    if (!chunk) return false;
    ++keptChunks_;
  } else {
    return false;
  }
  try {
    kept_.push_back({std::move(chunk), time});
  } catch (const std::bad_alloc&) {
    --keptChunks_;
    return false;
  }
  keptTail_ = 0;
  return true;
}

// Under the writer lock: when the oldest kept frame was captured.
uint64_t FileHandler::KeptTimeAtHead() const {
  return kept_.empty() ? 0 : kept_.front().time + FramesToTime(keptHead_, keptRate_);
}

// Under the writer lock: drops up to `frames` of the oldest kept frames, at most the rest of the
// first chunk; an emptied chunk becomes a spare one.
void FileHandler::DropKeptFront(size_t frames) {
  const size_t end = kept_.size() == 1 ? keptTail_ : keptChunkFrames_;
  keptHead_ += frames;
  keptFrames_ -= frames;
  if (keptHead_ < end) return;
  std::unique_ptr<float[]> chunk = std::move(kept_.front().frames);
  kept_.pop_front();
  keptHead_ = 0;
  if (kept_.empty()) keptTail_ = 0;
  try {
    spare_.push_back(std::move(chunk));
  } catch (const std::bad_alloc&) {
    --keptChunks_;  // freed instead
  }
}

// Under the writer lock: copies up to `frames` of the oldest kept frames out and drops them from
// the FIFO. Returns how many.
size_t FileHandler::TakeKept(float* to, size_t frames) {
  size_t taken = 0;
  while (taken < frames && keptFrames_ > 0) {
    const size_t end = kept_.size() == 1 ? keptTail_ : keptChunkFrames_;
    size_t n = end - keptHead_;
    if (n > frames - taken) n = frames - taken;
    memcpy(to + taken * keptChannels_, kept_.front().frames.get() + keptHead_ * keptChannels_,
           n * keptChannels_ * sizeof(float));
    taken += n;
    DropKeptFront(n);
  }
  return taken;
}

// Under the writer lock: drops up to `frames` of the oldest kept frames without copying them.
void FileHandler::SkipKept(size_t frames) {
  while (frames > 0 && keptFrames_ > 0) {
    const size_t end = kept_.size() == 1 ? keptTail_ : keptChunkFrames_;
    size_t n = end - keptHead_;
    if (n > frames) n = frames;
    DropKeptFront(n);
    frames -= n;
  }
}

// Under the writer lock, on the audio thread: a block that arrives while Open runs or while the
// kept frames are handed on joins the FIFO's end, its first frame timed by its arrival. Nothing
// of it goes into the writer meanwhile: its pre-record ring would time frames that come late by
// their arrival. Once a frame has found no room the recording ends there: it and every later one
// are counted as lost.
void FileHandler::KeepAside(const float* samples, uint32_t count) {
  if (keptCut_) {
    keptLost_ += count;
    return;
  }
  const uint64_t arrived = NowUtc();
  size_t frames = count;
  while (frames > 0) {
    if (kept_.empty() || keptTail_ == keptChunkFrames_) {
      if (!AddKeptChunk(arrived + FramesToTime(count - frames, keptRate_))) {
        keptLost_ += frames;
        keptCut_ = true;
        return;
      }
    }
    size_t n = keptChunkFrames_ - keptTail_;
    if (n > frames) n = frames;
    memcpy(kept_.back().frames.get() + keptTail_ * keptChannels_, samples, n * keptChannels_ * sizeof(float));
    keptTail_ += n;
    keptFrames_ += n;
    keptEver_ += n;
    samples += n * keptChannels_;
    frames -= n;
  }
}

// GUI thread: writes up to `most` of the oldest kept frames (one hand-on chunk at most) outside
// the writer lock, so that a Write that takes long never holds up the audio thread, whose blocks
// join the FIFO's end meanwhile. Each Write tells the writer when its frames were captured,
// counted on from the first kept frame: a recording that begins with them starts at that time,
// not at the hand-on, and the ring keeps them with it (the next recording may take them from
// there). Returns how many.
size_t FileHandler::HandOnSome(size_t most) {
  ApplyReachedMarks();
  if (most > keptChunk_) most = keptChunk_;
  // A Write never spans a pause or resume: it takes effect between two of them.
  if (!marks_.empty() && marks_.front().at - handedEver_ < most) most = size_t(marks_.front().at - handedEver_);
  EnterCriticalSection(&writerLock_);
  const uint64_t head = KeptTimeAtHead();
  const size_t n = keeping_ ? TakeKept(handOnBlock_.get(), most) : 0;
  LeaveCriticalSection(&writerLock_);
  if (n == 0) return 0;
  handedEver_ += n;
  inHandOn_ = true;
  if (!handOnTimed_) {
    handOnTimed_ = true;
    handOnTime_ = head;
    handOnFrames_ = 0;
  }
  const uint64_t time = handOnTime_ + FramesToTime(handOnFrames_, keptRate_);
  handOnFrames_ += n;
  writer_->SetInfo(InfoTime, &time, sizeof(time));
  if (!writer_->Write(handOnBlock_.get(), DWORD(n), 0) && handOnOk_) {
    // The recording ends at once; the frames after go on into the ring (the writer keeps them
    // there once it has failed).
    handOnOk_ = FALSE;
    handOnError_ = writer_->GetError();
    ReportRefusedWrite(FALSE, handOnError_);
  }
  inHandOn_ = false;
  ApplyReachedMarks();
  return n;
}

// GUI thread: gives the writer the pauses and resumes whose frames have all been handed on.
void FileHandler::ApplyReachedMarks() {
  while (!marks_.empty() && marks_.front().at <= handedEver_) {
    const bool pause = marks_.front().pause;
    marks_.pop_front();
    if (pause) writer_->Pause();
    else writer_->Resume();
  }
}

// GUI thread, a pause or resume of the recording: while the kept frames are handed on, it
// applies where the frames kept up to now end, and the window does not wait for them.
void FileHandler::MarkPauseOrResume(bool pause) {
  if (!handingOn_) {
    if (pause) writer_->Pause();
    else writer_->Resume();
    return;
  }
  EnterCriticalSection(&writerLock_);
  const uint64_t at = keptEver_;
  LeaveCriticalSection(&writerLock_);
  marks_.push_back({at, pause});
  if (!inHandOn_) ApplyReachedMarks();
}

// GUI thread: hands the kept frames on for about `milliseconds`; true once they all are and the
// audio thread writes its blocks itself again.
bool FileHandler::HandOnSlice(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HandOnSome(SIZE_MAX) == 0 && EndHandOn()) return true;
    if (GetTickCount() - start >= milliseconds) return false;
  }
}

// GUI thread: the FIFO is empty (else nothing happens and the answer is false). The audio thread
// writes its blocks itself again, unless audio was lost: the file then ends at the gap, the
// frames keep being set aside (and dropped) until the end that this reports has stopped the
// recording.
bool FileHandler::EndHandOn() {
  ApplyReachedMarks();
  std::deque<KeptChunk> fifo;
  std::vector<std::unique_ptr<float[]>> spare;
  EnterCriticalSection(&writerLock_);
  if (keeping_ && keptFrames_ > 0) {
    LeaveCriticalSection(&writerLock_);
    return false;
  }
  const uint64_t lost = keptLost_;
  if (!keptCut_) keeping_ = false;
  fifo.swap(kept_);  // freed outside the lock
  spare.swap(spare_);
  keptHead_ = keptTail_ = keptChunks_ = 0;
  LeaveCriticalSection(&writerLock_);
  handingOn_ = false;
  KillTimer(GetHandle(), kHandOnTimer);
  ReportRefusedWrite(handOnOk_, handOnError_);
  ReportLostFrames(lost, (state_ & kRecording) != 0);
  return true;
}

// GUI thread: hands on the frames kept up to now (at most `frames`) before a pause, resume or
// stop takes effect, so that each applies where it was asked for; frames that come meanwhile
// stay kept for later.
void FileHandler::HandOnThrough(size_t frames) {
  if (inHandOn_) return;  // asked from inside a hand-on Write: its block is in use
  EnterCriticalSection(&writerLock_);
  size_t left = keeping_ ? keptFrames_ : 0;
  LeaveCriticalSection(&writerLock_);
  if (left > frames) left = frames;
  while (left > 0) {
    const size_t n = HandOnSome(left);
    if (n == 0) break;
    left -= n;
  }
}

// GUI thread, a stop while the kept frames are handed on: the recording takes those kept before
// the stop, with the end of a failure met there; the rest go into the ring after Close.
void FileHandler::FinishHandOnAtStop(bool wasRecording) {
  HandOnThrough(SIZE_MAX);
  marks_.clear();  // the stop ends the pause or resume too
  EnterCriticalSection(&writerLock_);
  const uint64_t lost = keptLost_;
  LeaveCriticalSection(&writerLock_);
  handingOn_ = false;
  KillTimer(GetHandle(), kHandOnTimer);
  uint32_t none = 0;
  if (!handOnOk_ && wasRecording && recordingError_.compare_exchange_strong(none, uint32_t(kRecordingWriteRefused)))
    PostEnd(kMsgRecordingEnded, 0, LPARAM(handOnError_));
  ReportLostFrames(lost, wasRecording);
}

// The kept frames that no recording takes (a refused or cancelled Open, frames kept after a
// stop) go into the ring, each with the time it was captured, so that it holds the latest audio
// as if it had come straight in: the next recording begins one Prebuffer before its click. Frames
// older than the ring's length would only pass through it. They go a chunk at a time outside
// the writer lock, as at a hand-on: the audio thread's blocks join the FIFO's end meanwhile and
// follow them. Where they fill the ring it is emptied first, so that it times them from their
// capture: its running time would otherwise hold them to the time before the frames dropped
// here, up to its re-sync span early, and carry that into every later recording. After a cut
// the ring keeps nothing from before the gap: the next recording begins after it, whole.
void FileHandler::DropKept() {
  std::deque<KeptChunk> fifo;
  std::vector<std::unique_ptr<float[]>> spare;
  std::unique_ptr<float[]> block;
  marks_.clear();
  EnterCriticalSection(&writerLock_);
  if (keeping_ && keptCut_) {
    SkipKept(keptFrames_);
    writer_->ClearPreRecord();
  }
  LeaveCriticalSection(&writerLock_);
  // From inside a hand-on Write (a stop in one of its events) the block is in use: the frames
  // kept are dropped then, and the block stays for the next recording to replace.
  if (!inHandOn_) {
    const uint64_t room =
        writer_->IsPreRecordEnabled() ? uint64_t(writer_->GetPreRecordLength()) * keptRate_ / 10 : 0;
    EnterCriticalSection(&writerLock_);
    if (keeping_ && keptFrames_ > room) SkipKept(size_t(keptFrames_ - room));
    if (keeping_ && room > 0 && keptFrames_ == room) writer_->ClearPreRecord();
    LeaveCriticalSection(&writerLock_);
    for (;;) {
      EnterCriticalSection(&writerLock_);
      const uint64_t time = KeptTimeAtHead();
      const size_t n = keeping_ ? TakeKept(handOnBlock_.get(), keptChunk_) : 0;
      LeaveCriticalSection(&writerLock_);
      if (n == 0) break;
      writer_->SetInfo(InfoTime, &time, sizeof(time));
      writer_->Write(handOnBlock_.get(), DWORD(n), 0);  // into the ring: the writer is closed
    }
  }
  EnterCriticalSection(&writerLock_);
  if (keeping_ && keptFrames_ > 0 && !inHandOn_) {
    // A block came after the last chunk was taken: it follows under the lock (one block).
    while (keptFrames_ > 0) {
      const uint64_t time = KeptTimeAtHead();
      const size_t n = TakeKept(handOnBlock_.get(), keptChunk_);
      writer_->SetInfo(InfoTime, &time, sizeof(time));
      writer_->Write(handOnBlock_.get(), DWORD(n), 0);
    }
  }
  keeping_ = false;
  keptFrames_ = keptHead_ = keptTail_ = keptChunks_ = 0;
  keptLost_ = 0;
  keptCut_ = false;
  fifo.swap(kept_);
  spare.swap(spare_);
  if (!inHandOn_) block.swap(handOnBlock_);
  LeaveCriticalSection(&writerLock_);
}

BOOL FileHandler::SetRecordingFormat(const TOlkWaveFormat* format) {
  if (!ready_) return FALSE;
  // Samples arrive as 32-bit floats: type 1, 32 bits.
  const TOlkWaveFormat word = (*format & ~TOlkWaveFormat(0x3 | (0x3F << 6))) | 1 | (TOlkWaveFormat(32) << 6);
  const TOlkWaveSampleFormat sample = {1, 32};
  // Not under the writer lock: SetFormat waits for a Close that waits for the disk, and the
  // audio thread must not wait with it. The writer's own locks order these against its Write.
  const BOOL ok = writer_->SetFormat(BYTE(*format & 3), 0, 0, &word, &sample);
  const DWORD refusal = ok ? ERROR_SUCCESS : GetLastError();
  writer_->ClearPreRecord();
  EnterCriticalSection(&writerLock_);
  if (ok) recordingFormat_ = word;
  LeaveCriticalSection(&writerLock_);
  // The caller learns why the format was refused, not how the ring's clearing went.
  SetLastError(refusal);
  return ok;
}

// While the writer writes its ring out to a new recording it refuses a new length (ERROR_BUSY);
// the length is then kept and given once the ring has been written out, so that the ring always
// ends up with the length the window shows.
void FileHandler::SetPreRecordLength(float seconds) {
  if (!ready_) return;
  EnterCriticalSection(&writerLock_);
  preRecordTenths_ = DWORD(SecondsToTenths(seconds));
  preRecordPending_ = !writer_->SetPreRecordLength(preRecordTenths_) && GetLastError() == ERROR_BUSY;
  LeaveCriticalSection(&writerLock_);
}

// Under the writer lock: gives a refused length again once the flush is over (ended in a Write,
// by the stop's drain, or by an error).
void FileHandler::ApplyPendingPreRecordLength() {
  if (!preRecordPending_ || writer_->IsFlushingPreRecord()) return;
  preRecordPending_ = false;
  writer_->SetPreRecordLength(preRecordTenths_);
}

BOOL FileHandler::SetSplitSize(uint32_t megabytes) {
  if (!ready_) return FALSE;
  EnterCriticalSection(&writerLock_);
  const BOOL ok = writer_->SetSplitSize(megabytes);
  LeaveCriticalSection(&writerLock_);
  return ok;
}

void FileHandler::GetPreRecordFill(uint64_t* held, uint64_t* capacity) {
  *held = *capacity = 0;
  if (!ready_) return;
  EnterCriticalSection(&writerLock_);
  *held = writer_->GetPreRecordBytes();
  *capacity = writer_->GetPreRecordCapacity();
  LeaveCriticalSection(&writerLock_);
}

std::wstring MakeRecordingFileName(const std::wstring& path, bool insert, uint32_t channel) {
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"" : path.substr(0, slash);
  const std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const size_t dot = file.find_last_of(L'.');
  const std::wstring base = dot == std::wstring::npos ? file : file.substr(0, dot);
  const std::wstring extension = dot == std::wstring::npos ? L"" : file.substr(dot + 1);
  wchar_t part[16];
  swprintf(part, 16, L"ch%02u", channel % 100);
  // The first "ch" followed by two digits, searched from the left.
  size_t found = std::wstring::npos;
  for (size_t p = 0; p + 4 <= base.size(); ++p) {
    if (base[p] == L'c' && base[p + 1] == L'h' && iswdigit(base[p + 2]) && iswdigit(base[p + 3])) {
      found = p;
      break;
    }
  }
  std::wstring name;
  if (found != std::wstring::npos) {
    std::wstring prefix = base.substr(0, found);
    const std::wstring rest = base.substr(found + 4);
    if (insert) {
      if (!prefix.empty() && prefix.back() != L'_') prefix += L'_';
      name = prefix + part + rest;
    } else {
      if (!prefix.empty() && prefix.back() == L'_') prefix.pop_back();
      name = prefix + rest;
    }
  } else {
    name = base;
    if (insert) {
      if (!name.empty() && name.back() != L'_') name += L'_';
      name += part;
    }
  }
  std::wstring result = folder.empty() && slash == std::wstring::npos ? name : folder + L"\\" + name;
  if (dot != std::wstring::npos) result += L"." + extension;
  return result;
}

uint64_t RecordingTimeLeft(uint64_t freeBytes, TOlkWaveFormat format, uint32_t rate) {
  const uint64_t channels = FormatChannelsOf(format);
  const uint64_t bytes = BitsToBytes(uint16_t(FormatBitsOf(format)));
  if (channels == 0 || bytes == 0 || rate == 0) return 0;
  return freeBytes / channels / bytes / rate * 1000;
}
