// Manager: recording and playback through the FileHandler, the recording file name with the
// tuned channel, and the free-space estimate.
#include <atomic>
#include <new>
#include <string>

#include "core/app_helpers.h"
#include "manager/file_handler.h"
#include "manager/manager.h"

BOOL Manager::CreateFileHandler(const char* libraryName) {
  fileHandler_ = new FileHandler(settings_, libraryName);
  if (!fileHandler_->IsReady()) return FALSE;  // the start-up code is the last error
  FileHandler* f = fileHandler_;
  f->OnFileOpened.Bind<Manager, &Manager::HandleFileOpened>(this);
  f->OnFilesClosed.Bind<Manager, &Manager::HandleFilesClosed>(this);
  f->OnFormatChanged.Bind<Manager, &Manager::HandleFormatChanged>(this);
  f->OnPlaybackStarted.Bind<Manager, &Manager::HandlePlaybackStarted>(this);
  f->OnPlaybackData.Bind<Manager, &Manager::HandlePlaybackData>(this);
  f->OnPlaybackPosition.Bind<Manager, &Manager::HandlePlaybackPosition>(this);
  f->OnPlaybackStopped.Bind<Manager, &Manager::HandlePlaybackStopped>(this);
  f->OnPlaybackError.Bind<Manager, &Manager::HandlePlaybackError>(this);
  f->OnPaused.Bind<Manager, &Manager::HandlePaused>(this);
  f->OnResumed.Bind<Manager, &Manager::HandleResumed>(this);
  f->OnRecordingStarted.Bind<Manager, &Manager::HandleRecordingStarted>(this);
  f->OnOverwriteQuestion.Bind<Manager, &Manager::HandleOverwriteQuestion>(this);
  f->OnRecordingFileChanged.Bind<Manager, &Manager::HandleRecordingFileChanged>(this);
  f->OnRecordingProgress.Bind<Manager, &Manager::HandleRecordingProgress>(this);
  f->OnRecordingStopped.Bind<Manager, &Manager::HandleRecordingStopped>(this);
  f->OnRecordingError.Bind<Manager, &Manager::HandleRecordingError>(this);
  return TRUE;
}

BOOL Manager::SetRecordingFormatFromRate() {
  if (!fileHandler_) return TRUE;
  // Mono at the audio rate; the FileHandler completes type and bits (32-bit float).
  const TOlkWaveFormat format = (TOlkWaveFormat(GetAudioRate()) << 12) | (TOlkWaveFormat(1) << 2);
  return fileHandler_->SetRecordingFormat(&format);
}

BOOL Manager::OpenPlaybackFile(const wchar_t* path) {
  return fileHandler_ && fileHandler_->OpenPlaybackFile(path);
}

BOOL Manager::StartPlayback(uint64_t start) {
  if (!fileHandler_) return FALSE;
  // Stopped before the configuration lock is taken: a running playback thread may need it on
  // its way out, and waiting for it under the lock would never end.
  fileHandler_->Stop(TRUE);
  LockConfig();
  StopAllDdcs();
  UnlockConfig();
  return fileHandler_->StartPlayback(start);
}

BOOL Manager::StartRecording(const wchar_t* path) {
  if (!fileHandler_) return FALSE;
  fileHandler_->Stop(TRUE);
  LockConfig();
  const std::wstring name = MakeRecordingFileName(path, settings_->GetRecFileInsertChnlOn() != 0,
                                                  uint32_t(settings_->GetTunedChnl()));
  UnlockConfig();
  return fileHandler_->StartRecording(name.c_str());
}

void Manager::GetFreeDiskSpace() {
  if (!fileHandler_) return;
  std::wstring folder = fileHandler_->GetRecordedPath();
  if (folder.empty()) {
    const TmyString path = settings_->GetFilePath();
    wchar_t wide[MAX_PATH] = {};
    MultiByteToWideChar(CP_ACP, 0, path.CStr(), -1, wide, MAX_PATH - 1);
    folder = wide;
  }
  const size_t slash = folder.find_last_of(L"\\/");
  folder = slash == std::wstring::npos ? L"." : folder.substr(0, slash + 1);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) available.QuadPart = 0;
  const TOlkWaveFormat format = (TOlkWaveFormat(GetAudioRate()) << 12) | (TOlkWaveFormat(1) << 2) |
                                (TOlkWaveFormat(32) << 6) | 1;
  OnDiskSpace(this, available.QuadPart, RecordingTimeLeft(available.QuadPart, format, GetAudioRate()));
}

void Manager::HandleFileOpened(FileHandler*, BOOL) {
  LockConfig();
  OnPlaybackFileOpened(this);
  UnlockConfig();
}

void Manager::HandleFilesClosed(FileHandler*) {
  LockConfig();
  OnFilesClosed(this);
  UnlockConfig();
}

// The outputs take the format of the segment that starts: the segments of a file may differ.
void Manager::HandleFormatChanged(FileHandler*) {
  LockConfig();
  const TOlkWaveFormat format = fileHandler_->GetPlaybackFormat();
  const uint32_t rate = uint32_t((format >> 12) & 0x3FFFFFFF);
  const uint16_t channels = uint16_t((format >> 2) & 0xF);
  if (rate && channels && OpenAudioOutputs(rate, channels, 4, AudioSource::kPlayback)) OnPlaybackFormat(this);
  UnlockConfig();
}

void Manager::HandlePlaybackStarted(FileHandler*) { OnPlaybackStarted(this); }

// On the playback thread, without the configuration lock (the listening path takes only the
// data lock), so that a start or a close waiting for this thread under that lock cannot hang.
void Manager::HandlePlaybackData(FileHandler*, const float* samples, uint32_t count) {
  AudioPath(samples, count, uint16_t((fileHandler_->GetPlaybackFormat() >> 2) & 0xF), AudioSource::kPlayback);
}

void Manager::HandlePlaybackPosition(FileHandler*, uint64_t position, uint64_t blockTime) {
  OnPlaybackPosition(this, position, blockTime);
}

void Manager::HandlePlaybackStopped(FileHandler*) {
  LockConfig();
  SetupAudioChain();  // live audio again
  UnlockConfig();
  OnFileStopped(this);
}

void Manager::HandlePlaybackError(FileHandler*, uint32_t code) { OnPlaybackError(this, code); }
void Manager::HandlePaused(FileHandler*) { OnPaused(this); }
void Manager::HandleResumed(FileHandler*) { OnResumed(this); }

void Manager::HandleRecordingStarted(FileHandler*) {
  GetFreeDiskSpace();
  OnRecordingStarted(this);
  PostTimerRequest(kTimerDiskSpace);
}

namespace {

// A question from the writer's thread waiting for the GUI thread's answer; held by both.
struct OverwriteQuestion {
  HANDLE answered = nullptr;
  BOOL answer = FALSE;
  std::atomic<bool> abandoned{false};
  std::atomic<LONG> holders{2};
  void Release() {
    if (--holders == 0) {
      CloseHandle(answered);
      delete this;
    }
  }
};

}  // namespace

// The operator is asked on the GUI thread only. Asked from another thread (the writer opening a
// further part of a split recording), the question is posted there and its thread waits for the
// answer; a stop of the recording meanwhile answers no, since the stop may be waiting for this
// very thread to finish.
void Manager::HandleOverwriteQuestion(FileHandler*, BOOL* answer) {
  if (GetWindowThreadProcessId(GetHandle(), nullptr) == GetCurrentThreadId()) {
    OnOverwriteQuestion(this, answer);
    return;
  }
  *answer = FALSE;
  auto* question = new (std::nothrow) OverwriteQuestion;
  if (!question) return;
  question->answered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!question->answered || !::PostMessageA(GetHandle(), kMsgOverwriteQuestion, 0, LPARAM(question))) {
    if (question->answered) CloseHandle(question->answered);
    delete question;
    return;
  }
  bool answered = false;
  while (!(answered = WaitForSingleObject(question->answered, 50) == WAIT_OBJECT_0)) {
    if (fileHandler_->IsStopped()) break;
  }
  if (answered) *answer = question->answer;
  question->abandoned = true;
  question->Release();
}

LRESULT Manager::AnswerOverwriteQuestion(LPARAM lParam) {
  auto* question = reinterpret_cast<OverwriteQuestion*>(lParam);
  if (!question->abandoned) {
    BOOL answer = FALSE;
    OnOverwriteQuestion(this, &answer);
    question->answer = answer;
    SetEvent(question->answered);
  }
  question->Release();
  return 0;
}

void Manager::HandleRecordingFileChanged(FileHandler*, const wchar_t* path) {
  LockConfig();
  // The settings keep an 8-bit copy for the dialogs; the wide path stays with the FileHandler.
  char narrow[MAX_PATH * 2] = {};
  if (path) WideCharToMultiByte(CP_ACP, 0, path, -1, narrow, sizeof(narrow) - 1, nullptr, nullptr);
  settings_->SetFilePath(TmyString(narrow));
  OnRecordingFileChanged(this);
  UnlockConfig();
}

void Manager::HandleRecordingProgress(FileHandler*, uint64_t bytes, uint64_t duration) {
  OnRecordingProgress(this, bytes, duration);
}

void Manager::HandleRecordingStopped(FileHandler*) {
  LockConfig();
  KillTimerKind(kTimerDiskSpace);
  const std::wstring recorded = fileHandler_->GetRecordedPath();
  if (!recorded.empty()) fileHandler_->OpenPlaybackFile(recorded.c_str());
  UnlockConfig();
  OnFileStopped(this);
}

void Manager::HandleRecordingError(FileHandler*, uint32_t code) { OnRecordingError(this, code); }
