// TOlkWaveFileWriter: the recorder behind IOlkWaveFileWriter. Write runs on the client's audio
// thread and only converts into memory (ring and the format writer's queue).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/prerecord_ring.h"
#include "io/critical_section.h"
#include "olkwave/olkwave.h"
#include "writer/file_writer.h"

namespace olkwave {

// Creates the format writer for the Open flags (null with *error set when none is available).
typedef TFileWriter* (*FormatWriterFactory)(WriterOwner* owner, DWORD flags, DWORD* error);

class TOlkWaveFileWriter final : public IOlkWaveFileWriter, private WriterOwner {
 public:
  TOlkWaveFileWriter();

  ULONG AddRef() override;
  ULONG Release() override;
  void SetCallback(IOlkWaveFileWriterCallback* callback) override;
  BOOL SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, const TOlkWaveFormat* format,
                 const TOlkWaveSampleFormat* sampleFormat) override;
  BOOL EnablePreRecord(BOOL enable) override;
  BOOL IsPreRecordEnabled() override;
  BOOL SetPreRecordLength(DWORD tenths) override;
  DWORD GetPreRecordLength() override;
  void ClearPreRecord() override;
  BOOL IsFlushingPreRecord() override;
  BOOL Open(const wchar_t* path, DWORD flags) override;
  void Close() override;
  BOOL IsOpen() override;
  UINT64 GetBytesWritten() override;
  UINT64 GetDuration() override;
  DWORD GetError() override;
  BOOL SetSplitSize(DWORD megabytes) override;
  DWORD GetSplitSize() override;
  void SetSizeLimit(DWORD megabytes) override;
  DWORD GetSizeLimit() override;
  void SetTimeLimit(DWORD seconds) override;
  DWORD GetTimeLimit() override;
  BOOL Write(const void* samples, DWORD frames, DWORD flags) override;
  void Pause() override;
  void Resume() override;
  BOOL SetInfo(DWORD kind, const void* data, DWORD size) override;
  UINT64 GetPreRecordCapacity() override;
  UINT64 GetPreRecordBytes() override;

 protected:
  ~TOlkWaveFileWriter() override;

 private:
  enum : uint32_t { kStopped = 1, kPaused = 2, kLimitReached = 4 };

  // WriterOwner
  void RaiseEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) override;
  uint64_t SplitSize() override;
  uint64_t SizeLimit() override;
  uint32_t TimeLimit() override;
  void SetLimitReached() override;
  DWORD* StickyError() override { return &stickyError_; }
  bool NameFrequency(uint64_t* hz) override;

  // The data lock: tells RaiseEvent which thread holds it, and hands the events raised meanwhile
  // on once it is left.
  class DataLocked;
  struct QueuedEvent {
    DWORD code;
    UINT_PTR value1, value2;
    DWORD value3;
    uint64_t bytes, duration;  // a progress event's counters, copied
    uint64_t order;            // how many events were queued before it
    DWORD raiser;              // the thread that raised it
    uint64_t section;          // the data-lock section that raised it
    bool waiting;              // its raiser found the callback lock held and went on
  };
  void QueueEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3);
  // The events queued so far (a stop hands them on before its own).
  uint64_t QueuedSoFar();
  bool TakeQueuedEventLocked(uint64_t before, DWORD self, QueuedEvent* e);
  bool HasOwnQueuedEventsLocked(DWORD self) const;
  void HandOn(const QueuedEvent& e);
  void DeliverQueuedEvents();
  void HandOnQueuedEvents();
  void DrainQueuedEvents(uint64_t before, DWORD self);
  void LeaveCallbackLock(bool handOnOthers);
  // The work item a format writer's thread starts when it leaves the callback lock with events of
  // others waiting: it hands them on as a client thread would.
  static void CALLBACK HandOnWork(PTP_CALLBACK_INSTANCE instance, void* self, PTP_WORK work);
  void HandOnWaitingEvents();
  void CallReceiver(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3);

  // The steps of a stop, in order (kStopDone: none under way).
  enum : uint32_t { kStopHandOn, kStopFormat, kStopError, kStopFlushEnd, kStopEnd, kStopDone };
  void StopRecording();
  void StoreInRing(const void* samples, DWORD frames, uint64_t now);
  void StartFlush(DWORD value3);
  bool ReserveFlushRun(DWORD value3 = 1);
  void AddToFlush(DWORD frames, bool paused, uint64_t now);
  BOOL WriteRingToFile(uint64_t chunk, DWORD flags, uint64_t budget);
  uint64_t FramesBeforeTimeStep(uint64_t n);
  void TellFlushTime(uint64_t time);
  void FinishFlushAtStop();
  // Stores the first data-path error and raises event 1 for it (once); value3 0 on a control path.
  void FailData(DWORD error, DWORD value3 = 1);
  bool LimitReached() const { return (state_ & kLimitReached) != 0; }
  BOOL WriteToFormat(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord);
  uint64_t Now() const;

  volatile LONG refs_ = 1;
  std::atomic<uint32_t> state_{kStopped};
  IOlkWaveFileWriterCallback* callback_ = nullptr;
  // The callback lock counts how deep its owner holds it: a handler's Close lets it go whole while
  // it waits for the format writer's thread, which may be waiting for it to raise an event.
  class CallbackLock {
   public:
    void Enter() {
      cs_.Enter();
      ++depth_;
    }
    bool TryEnter() {
      if (!cs_.TryEnter()) return false;
      ++depth_;
      return true;
    }
    void Leave() {
      --depth_;
      cs_.Leave();
    }
    // By the owner: leaves it whole and answers how deep it was held; Reenter takes it so again.
    uint32_t LeaveWhole() {
      const uint32_t depth = depth_;
      for (uint32_t i = 0; i < depth; ++i) Leave();
      return depth;
    }
    void Reenter(uint32_t depth) {
      for (uint32_t i = 0; i < depth; ++i) Enter();
    }

   private:
    CriticalSection cs_;
    uint32_t depth_ = 0;  // the owner's only
  };
  CriticalSection controlLock_, dataLock_;
  CallbackLock callbackLock_;
  // The thread that holds the data lock (0: none) and how deep; the thread whose receiver call
  // holds the callback lock (0: none).
  std::atomic<DWORD> dataOwner_{0}, delivering_{0};
  uint32_t dataDepth_ = 0;
  uint64_t dataSection_ = 0;  // outermost data-lock sections entered
  // Events raised under the data lock, in order, until the thread that raised them can call the
  // receiver without waiting; guarded by queueLock_, which is never held across a call of the
  // receiver. queuedEver_ counts the events ever queued.
  static constexpr size_t kQueuedEvents = 64;
  // Rounds of progress events alone that a thread leaving the callback lock hands on for others.
  static constexpr uint32_t kProgressRounds = 2;
  QueuedEvent queued_[kQueuedEvents];
  size_t queuedCount_ = 0;
  uint64_t queuedEver_ = 0;
  CriticalSection queueLock_;
  // The hand-on work item (null: none could be made; waiting events then go with their raiser's
  // next call or the stop), and whether one is started and not yet at the callback lock (under
  // queueLock_). The object waits for its items before it goes.
  PTP_WORK handOnWork_ = nullptr;
  bool handOnPending_ = false;
  uint64_t splitSize_ = 2048ull << 20;
  std::atomic<uint64_t> sizeLimit_{0};
  std::atomic<uint32_t> timeLimit_{0};
  DWORD openFlags_ = 0;
  std::unique_ptr<TFileWriter> format_;
  // A stop under way (under the control lock): its next step, the format writer it stops, and
  // what it found.
  uint32_t stopStep_ = kStopDone;
  std::unique_ptr<TFileWriter> stopping_;
  bool stopWasFlushing_ = false;
  DWORD stopError_ = 0;
  DWORD stickyError_ = 0;
  BYTE kind_ = 0;
  DWORD parameter_ = 0, infoMask_ = 0;
  TOlkWaveFormat fileFormat_ = 0x0BB80408;
  TOlkWaveSampleFormat sampleFormat_ = {0, 16};
  uint32_t fileFrameBytes_ = 4;
  PreRecordRing ring_;
  uint32_t flushState_ = 0;
  BOOL preRecordEnabled_ = TRUE;
  // Frames still to flush, as runs of the ring: each run is followed by frames that arrived
  // while paused, which the flush steps over. A run that follows a resume begins with a gap,
  // told to the format writer when the flush reaches it, with the time its first frame was
  // handed to Write. Runs are consumed from flushHead_ on; a run is only ever added into room
  // reserved beforehand, so adding one cannot fail.
  struct FlushRun {
    uint64_t frames;
    uint64_t skipAfter;
    bool gap;
    uint64_t gapTime;
  };
  std::vector<FlushRun> flushRuns_;
  // A resume before the flush was under way or while it runs: the gap goes before the next
  // frames written while not paused.
  bool gapPending_ = false;
  size_t flushHead_ = 0;
  uint64_t flushRead_ = 0, flushCapacity_ = 0;
  // The time the format writer gives the frame at the read position: the time it was last told
  // (0: none) and the frames written since; and the frames from the read position within which
  // the file's time cannot step while it holds.
  uint64_t flushTime_ = 0, flushTimeFrames_ = 0, flushNoStepFor_ = 0;
  // Frames the ring held when the flush began, and ring frames the flush has passed since.
  uint64_t flushRecorded_ = 0, flushPassed_ = 0;
  // The ring's time, when the flush began, of the first slot start at or after its newest frame
  // (0: none): where the frames handed on after it belong.
  uint64_t flushEndTime_ = 0;
  uint64_t nameFrequency_ = 0;
  bool haveNameFrequency_ = false;
  // The time a client gave (InfoTime) for the frames of its next Write (0: none): a client that
  // hands on frames it kept aside tells when they were captured. Those frames enter the ring
  // with it, and a recording that begins with them, nothing in the ring before, starts at it.
  // Close (and Open, which closes first) forgets one that no Write took.
  uint64_t nextTime_ = 0;
  // How far the file's time runs ahead of the times a client gives (100 ns), fixed where the
  // flush of the ring ends: the ring's running time may lead the client's clock by up to its
  // re-sync span, and the file counts on from the ring. A time given for live frames moves the
  // file by as much as it moves, so the file never steps back where the audio runs on.
  int64_t liveLead_ = 0;
};

// The format writers' factory: OZB, WAV or OKF as the Open flags say.
TFileWriter* CreateFormatWriter(WriterOwner* owner, DWORD flags, DWORD* error);

}  // namespace olkwave
