// FileHandler: binds the wave-file library olkwave at run time and drives its reader, player and
// writer for the Manager: records the tuned channel (always feeding the writer, so that its
// pre-record ring holds the last seconds), plays a recording back in real time through the
// Manager's listening path, and turns olkwave's callbacks into sixteen events. Its hidden
// window takes the end of a playback or recording to the GUI thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "framework/myComponents.h"
#include "framework/myEvent.h"
#include "olkwave/olkwave.h"

// Start-up codes of the FileHandler (the thread's last error when IsReady is FALSE).
enum : DWORD {
  kErrorWaveLibraryMissing = 9991020,
  kErrorWaveLibraryNoFactory = 9991021,
  kErrorWaveReader = 9991022,
  kErrorWavePlayer = 9991023,
  kErrorWavePlayerSetup = 9991024,
  kErrorWaveWriter = 9991025,
};
// Private messages of its window.
constexpr UINT kMsgPlaybackEnded = 34579;   // wParam 1 success; lParam the reader's error
constexpr UINT kMsgRecordingEnded = 34628;  // wParam 1 normal; lParam the Win32 error
constexpr UINT kMsgRecordingFileChanged = 34629;  // the writer opened a file (GetRecordedPath)

class FileHandler : public TmyComponent,
                    public IOlkWavePlayerCallback,
                    public IOlkWaveFileWriterCallback {
 public:
  enum State : uint8_t { kPlaying = 1, kPaused = 2, kRecording = 4, kOpening = 8 };
  enum PlaybackError : uint32_t {
    kPlaybackLoopRefused = 1,
    kPlaybackSegmentRefused = 2,
    kPlaybackPlayRefused = 3,
    kPlaybackNoThread = 4,
    kPlaybackReaderError = 5,
  };
  enum RecordingError : uint32_t { kRecordingOpenRefused = 1, kRecordingWriteRefused = 2, kRecordingWriterError = 3 };

  TmyEvent<FileHandler*, BOOL> OnFileOpened;
  TmyEvent<FileHandler*> OnFilesClosed;
  TmyEvent<FileHandler*> OnFormatChanged;
  TmyEvent<FileHandler*> OnPlaybackStarted;
  TmyEvent<FileHandler*, const float*, uint32_t> OnPlaybackData;
  TmyEvent<FileHandler*, uint64_t, uint64_t> OnPlaybackPosition;
  TmyEvent<FileHandler*> OnPlaybackStopped;
  TmyEvent<FileHandler*, uint32_t> OnPlaybackError;
  TmyEvent<FileHandler*> OnPaused;
  TmyEvent<FileHandler*> OnResumed;
  TmyEvent<FileHandler*> OnRecordingStarted;
  TmyEvent<FileHandler*, BOOL*> OnOverwriteQuestion;
  TmyEvent<FileHandler*, const wchar_t*> OnRecordingFileChanged;
  TmyEvent<FileHandler*, uint64_t, uint64_t> OnRecordingProgress;
  TmyEvent<FileHandler*> OnRecordingStopped;
  TmyEvent<FileHandler*, uint32_t> OnRecordingError;

  // Seconds of audio beyond the Prebuffer that the FIFO of the frames arriving while the writer
  // opens a recording holds without asking for memory on the audio thread: Open's usual time
  // (any overwrite question, creating the file, starting). It grows past that for as long as
  // Open takes, up to kKeptBytesLimit; what finds no room then is reported lost.
  static constexpr uint32_t kOpenMarginSeconds = 5;
  static constexpr size_t kKeptBytesLimit = size_t(256) << 20;
  // Once the recording has started, the GUI thread hands the kept frames on in slices of this
  // many milliseconds, one each time its timer fires, so that the window goes on answering.
  static constexpr DWORD kHandOnSliceMs = 30;
  static constexpr UINT kHandOnPeriodMs = 10;
  static constexpr UINT_PTR kHandOnTimer = 0x4F80;

  explicit FileHandler(AppSettings* settings, const char* libraryName = "olkwave.dll");
  ~FileHandler() override;

  BOOL IsReady() const { return ready_; }
  BOOL IsPlaying() const { return (state_ & kPlaying) != 0; }
  BOOL IsPaused() const { return (state_ & kPaused) != 0; }
  BOOL IsRecording() const { return (state_ & kRecording) != 0; }
  BOOL IsStopped() const { return state_ == 0; }
  // The writer is opening a recording (and may be asking whether to overwrite).
  BOOL IsOpening() const { return (state_ & kOpening) != 0; }
  BOOL IsFileOpen();
  // Paths stay wide all the way to olkwave, so any file name can be played back.
  BOOL OpenPlaybackFile(const wchar_t* path);
  void CloseFiles();
  BOOL GetFileInfo(TOlkWaveSegmentInfo* info);
  // The format of the segment that playback delivers now (its blocks carry its channels).
  TOlkWaveFormat GetPlaybackFormat();
  BOOL StartPlayback(uint64_t start);
  void Pause();
  void Resume();
  void Stop(BOOL wait);
  BOOL SetLoop(BOOL loop);
  BOOL GetLoop();
  BOOL Seek(uint64_t position);
  BOOL StartRecording(const wchar_t* path);
  void WriteBlock(const float* samples, uint32_t count);
  BOOL SetRecordingFormat(const TOlkWaveFormat* format);
  void SetPreRecordLength(float seconds);
  BOOL SetSplitSize(uint32_t megabytes);
  void GetPreRecordFill(uint64_t* held, uint64_t* capacity);
  // The file the writer opened last (wide), for playing a finished recording.
  std::wstring GetRecordedPath();
  uint32_t GetPlaybackError() const { return playbackError_; }
  // What failed in the last recording (RecordingError), 0 when nothing did.
  uint32_t GetRecordingErrorState() const { return recordingError_; }
  IOlkWavePlayer* GetPlayer() const { return player_; }
  // Tests: a playback block of more floats than this cannot be allocated, as when memory runs
  // out.
  void SetBlockAllocationLimit(size_t floats) { blockLimit_ = floats; }
  // Tests: the frames kept while the writer opens cannot grow past this many, as when memory
  // runs out (from the next recording on).
  void SetKeptFramesLimit(size_t frames) { keptFramesLimit_ = frames; }
  // The frames kept while the writer opened are still being handed on to it.
  bool IsHandingOn() const { return handingOn_; }
  // Tests: called on the playback thread after every read; a nonzero result counts as the
  // reader's error.
  void SetReadFault(DWORD (*fault)(void* context), void* context) {
    readFaultContext_ = context;
    readFault_ = fault;
  }
  // Tests: puts another writer (a wrapper of GetWriter's) in its place; the handler becomes its
  // callback receiver. Only while nothing records.
  IOlkWaveFileWriter* GetWriter() const { return writer_; }
  void ReplaceWriter(IOlkWaveFileWriter* writer) {
    writer_ = writer;
    writer_->SetCallback(this);
  }

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnPlayerEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2) override;
  void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2,
                     DWORD value3) override;

 private:
  BOOL Bind(const char* libraryName);
  void ApplyPendingPreRecordLength();
  static unsigned __stdcall PlaybackThreadEntry(void* self);
  void PlaybackThread();
  void PostEnd(UINT message, WPARAM ok, LPARAM error);
  void PostPlaybackEnd(BOOL ok);
  void ReportRefusedWrite(BOOL written, DWORD error);
  void ReportLostFrames(uint64_t frames, bool recording);
  size_t TakeKept(float* to, size_t frames);
  void SkipKept(size_t frames);
  void DropKeptFront(size_t frames);
  uint64_t KeptTimeAtHead() const;
  void KeepAside(const float* samples, uint32_t count);
  bool AddKeptChunk(uint64_t time);
  void PrepareKeeping();
  void ApplyReachedMarks();
  void MarkPauseOrResume(bool pause);
  size_t HandOnSome(size_t most);
  bool HandOnSlice(DWORD milliseconds);
  bool EndHandOn();
  void HandOnThrough(size_t frames);
  void FinishHandOnAtStop(bool wasRecording);
  void DropKept();

  std::atomic<BOOL> ready_{FALSE};
  CRITICAL_SECTION runLock_;
  CRITICAL_SECTION dataLock_;
  CRITICAL_SECTION writerLock_;
  AppSettings* settings_;
  HMODULE library_ = nullptr;
  OlkWaveCreateInstanceFn createInstance_ = nullptr;
  IOlkWaveFileReader* reader_ = nullptr;
  IOlkWavePlayer* player_ = nullptr;
  IOlkWaveFileWriter* writer_ = nullptr;
  std::atomic<uint8_t> state_{0};
  uint64_t startPosition_ = 0;
  TOlkWaveSegmentInfo segment_{};
  uint32_t framesPerBlock_ = 0;
  uint32_t bytesPerBlock_ = 0;
  HANDLE thread_ = nullptr;
  HANDLE pauseAck_ = nullptr;
  HANDLE resume_ = nullptr;
  std::vector<float> block_;
  std::atomic<size_t> blockLimit_{SIZE_MAX};
  std::atomic<DWORD (*)(void*)> readFault_{nullptr};
  void* readFaultContext_ = nullptr;
  std::atomic<uint32_t> playbackError_{0};
  std::atomic<DWORD> endError_{0};  // the Win32 error the playback ended on
  std::atomic<bool> playbackEndPosted_{false};
  TOlkWaveFormat recordingFormat_ = 0;
  // A pre-record length the writer refused while it wrote out its ring (under the writer lock).
  bool preRecordPending_ = false;
  DWORD preRecordTenths_ = 0;
  std::atomic<uint32_t> recordingError_{0};
  CRITICAL_SECTION pathLock_;
  std::wstring recordedPath_;
  // Set while a stop closes the recording: the writer's events until Close returns are the
  // recording's.
  std::atomic<bool> closing_{false};
  // The frames that arrive while Open runs (it may ask whether to overwrite, and the disk may be
  // slow), kept aside under the writer lock: the writer's pre-record ring keeps what it held
  // when Open was called, with the times it was captured at, and the kept frames follow it once
  // Open has returned. A FIFO of chunks, the oldest first, each with the time its first frame
  // was captured (UTC, 100 ns); chunks that have been handed on wait in the spare list for the
  // frames that come meanwhile.
  struct KeptChunk {
    std::unique_ptr<float[]> frames;
    uint64_t time;
  };
  std::deque<KeptChunk> kept_;
  std::vector<std::unique_ptr<float[]>> spare_;
  bool keeping_ = false;
  size_t keptChunkFrames_ = 1;
  size_t keptChunks_ = 0;      // chunks owned (kept and spare)
  size_t keptChunkLimit_ = 0;  // chunks it may own
  size_t keptHead_ = 0;        // frames of the first chunk already taken
  size_t keptTail_ = 0;        // frames in the last chunk
  size_t keptFrames_ = 0;
  uint64_t keptLost_ = 0;      // frames that found no room, and every one after them
  uint64_t keptEver_ = 0;      // frames kept since the recording's opening began
  // A frame found no room: the recording ends where the audio broke off, so nothing after that
  // is kept for it.
  bool keptCut_ = false;
  size_t keptChunk_ = 1;       // frames handed on at a time once Open has returned
  uint32_t keptChannels_ = 1;
  uint32_t keptRate_ = 0;
  std::atomic<size_t> keptFramesLimit_{SIZE_MAX};
  // The GUI thread hands the kept frames on outside the writer lock, a chunk at a time from this
  // block.
  std::unique_ptr<float[]> handOnBlock_;
  // GUI thread: the recording has started and its kept frames are being handed on (in slices);
  // a slice is running; the times they are handed on with; how the hand-on's Writes went.
  bool handingOn_ = false;
  bool inHandOn_ = false;
  bool handOnTimed_ = false;
  uint64_t handOnTime_ = 0;    // when the first frame handed on was captured
  uint64_t handOnFrames_ = 0;  // frames handed on since
  BOOL handOnOk_ = TRUE;
  DWORD handOnError_ = 0;
  // GUI thread: frames taken from the FIFO since the opening began, and the pauses and resumes
  // clicked while the kept frames are handed on, oldest first. Each takes effect once the
  // hand-on has reached the frames kept at its click (counted as keptEver_ counts them): the
  // frames kept after a click are not the clicked state's, however long the window took to
  // answer it.
  struct StateMark {
    uint64_t at;
    bool pause;
  };
  uint64_t handedEver_ = 0;
  std::deque<StateMark> marks_;
};

// The recording name with the tuned channel put in ("ch" and two digits) or taken out.
std::wstring MakeRecordingFileName(const std::wstring& path, bool insert, uint32_t channel);
// Milliseconds of recording that fit in free bytes; 0 when channels, sample size or rate is 0.
uint64_t RecordingTimeLeft(uint64_t freeBytes, TOlkWaveFormat format, uint32_t rate);
