#include "writer/wave_file_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "olkwave_wall.h"
#include "core/recording_names.h"
#include "io/file_io.h"

namespace olkwave {

namespace {

// Ring memory in a paging-file-backed section, one view mapped at a time.
class SectionMemory final : public RingMemory {
 public:
  ~SectionMemory() override { Release(); }
  uint32_t Create(uint64_t bytes) override {
    Release();
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                  DWORD(bytes >> 32), DWORD(bytes), nullptr);
    return section_ ? 0 : GetLastError();
  }
  void Release() override {
    Unmap();
    if (section_) CloseHandle(section_);
    section_ = nullptr;
  }
  uint8_t* Map(uint64_t offset, uint64_t size) override {
    Unmap();
    if (!section_) return nullptr;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const uint64_t rounding = offset % si.dwAllocationGranularity;
    const uint64_t from = offset - rounding;
    view_ = MapViewOfFile(section_, FILE_MAP_WRITE, DWORD(from >> 32), DWORD(from), SIZE_T(size + rounding));
    return view_ ? static_cast<uint8_t*>(view_) + rounding : nullptr;
  }

 private:
  void Unmap() {
    if (view_) UnmapViewOfFile(view_);
    view_ = nullptr;
  }
  HANDLE section_ = nullptr;
  void* view_ = nullptr;
};

bool IsStopped(uint32_t state) { return state & 1; }

}  // namespace

TOlkWaveFileWriter::TOlkWaveFileWriter() : ring_(std::unique_ptr<RingMemory>(new SectionMemory)) {
  const ConverterEntry* e = FindConverter(2, kInt16, kInt16);
  ring_.SetFormat(48000, e->srcFrameBytes, e->dstFrameBytes, e->convert);
  handOnWork_ = CreateThreadpoolWork(&HandOnWork, this, nullptr);
}

// Close has handed on every event; a work item still under way (a handler of it that closed)
// is waited for, so that none touches the object once it is gone.
TOlkWaveFileWriter::~TOlkWaveFileWriter() {
  Close();
  if (handOnWork_) {
    WaitForThreadpoolWorkCallbacks(handOnWork_, TRUE);
    CloseThreadpoolWork(handOnWork_);
  }
}

ULONG TOlkWaveFileWriter::AddRef() { return ULONG(InterlockedIncrement(&refs_)); }

ULONG TOlkWaveFileWriter::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  if (n == 0) delete this;
  return ULONG(n);
}

// The receiver is called under the callback lock, one event at a time, and never with the data
// lock held: a handler may read the counters or pass information (every call but the control
// ones) from any event, whichever thread raised it. Events raised under the data lock (Write's
// progress, limits and errors, a flush's start and end) wait in a queue until it is left; the
// thread that raised them hands them on then, unless another thread's handler holds the callback
// lock: a Write never waits for a handler running elsewhere. The events of a raiser that went on
// so are handed on by the thread whose handlers held the lock, once they are done and before it
// leaves the lock, so a client that stops calling still gets them. A format writer's thread
// hands on none (a handler there may not close: Close waits for that thread); it starts a work
// item on the system's thread pool as it leaves, which takes the lock as a client thread would
// and hands them on there. That is bounded: a progress event supersedes the ones its thread queued in earlier
// calls (it carries the running totals), so a backlog is a handful of events; the first round
// hands on what waited when the thread's own handlers were done, and a further round comes for a
// limit, an error or a flush event that waited meanwhile, for progress alone at most
// kProgressRounds times. A progress event left then goes with its raiser's next call or the stop.
// A stop hands on every event queued when the recording stopped, before its own: no event of the
// recording may follow its end.
class TOlkWaveFileWriter::DataLocked {
 public:
  // handOn false: the caller raises an event next, which hands on what this call queued.
  explicit DataLocked(TOlkWaveFileWriter* w, bool handOn = true) : w_(w), handOn_(handOn) {
    w_->dataLock_.Enter();
    if (w_->dataDepth_++ == 0) {
      w_->dataOwner_ = GetCurrentThreadId();
      ++w_->dataSection_;
    }
  }
  ~DataLocked() {
    const bool outermost = --w_->dataDepth_ == 0;
    if (outermost) w_->dataOwner_ = 0;
    w_->dataLock_.Leave();
    if (outermost && handOn_) w_->DeliverQueuedEvents();
  }
  DataLocked(const DataLocked&) = delete;
  DataLocked& operator=(const DataLocked&) = delete;

 private:
  TOlkWaveFileWriter* w_;
  bool handOn_;
};

void TOlkWaveFileWriter::SetCallback(IOlkWaveFileWriterCallback* callback) {
  callbackLock_.Enter();
  const bool outermost = delivering_ != GetCurrentThreadId();
  callback_ = callback;
  if (outermost) LeaveCallbackLock(true);
  else callbackLock_.Leave();
}

// A handler that throws ends its own event only: the callback lock and the queue stay whole.
void TOlkWaveFileWriter::CallReceiver(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) {
  if (!callback_) return;
  try {
    callback_->OnWriterEvent(static_cast<IOlkWaveFileWriter*>(this), code, value1, value2, value3);
  } catch (...) {
  }
}

void TOlkWaveFileWriter::RaiseEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) {
  const DWORD self = GetCurrentThreadId();
  // Only events that carry values can wait: the overwrite question needs its answer now.
  const bool queueable = code == OLKWAVE_WEV_ERROR || code == OLKWAVE_WEV_PROGRESS || code == OLKWAVE_WEV_SIZE_LIMIT ||
                         code == OLKWAVE_WEV_TIME_LIMIT || code == OLKWAVE_WEV_PRERECORD_FLUSH;
  if (queueable && dataOwner_ == self) {
    QueueEvent(code, value1, value2, value3);
    return;
  }
  callbackLock_.Enter();
  const bool outermost = delivering_ != self;
  delivering_ = self;
  DrainQueuedEvents(0, self);  // this thread's own come first (15 and 1 of a stop before its 3)
  CallReceiver(code, value1, value2, value3);
  DrainQueuedEvents(0, self);  // raised by this thread while its handler ran
  // An event of the data path raised outside Write comes from a format writer's thread.
  if (outermost) LeaveCallbackLock(value3 != 1);
  else callbackLock_.Leave();
}

// A progress event supersedes those its thread queued in earlier calls and that still wait,
// after that thread's last other event (one that came before a limit, an error or a flush event
// stays before it): a Write hands on the progress of its own blocks and at most that of the
// backlog's, whatever the backlog. A full queue keeps the newest progress event only.
void TOlkWaveFileWriter::QueueEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) {
  const DWORD self = GetCurrentThreadId();
  QueuedEvent e = {code, value1, value2, value3, 0, 0, 0, self, dataSection_, false};
  const bool progress = code == OLKWAVE_WEV_PROGRESS;
  if (progress) {
    e.bytes = *reinterpret_cast<const uint64_t*>(value1);
    e.duration = *reinterpret_cast<const uint64_t*>(value2);
  }
  Locked lock(queueLock_);
  if (progress) {
    for (size_t i = queuedCount_; i-- > 0;) {
      if (queued_[i].raiser != self || queued_[i].section == dataSection_) continue;
      if (queued_[i].code != OLKWAVE_WEV_PROGRESS) break;
      memmove(&queued_[i], &queued_[i + 1], (queuedCount_ - i - 1) * sizeof(QueuedEvent));
      --queuedCount_;
    }
  }
  if (queuedCount_ == kQueuedEvents) {
    size_t newest = kQueuedEvents, kept = 0;
    for (size_t i = 0; i < queuedCount_; ++i)
      if (queued_[i].code == OLKWAVE_WEV_PROGRESS) newest = i;
    for (size_t i = 0; i < queuedCount_; ++i)
      if (queued_[i].code != OLKWAVE_WEV_PROGRESS || (i == newest && !progress)) queued_[kept++] = queued_[i];
    queuedCount_ = kept;
    if (queuedCount_ == kQueuedEvents) return;  // never: only progress events come in numbers
  }
  e.order = queuedEver_++;
  queued_[queuedCount_++] = e;
}

uint64_t TOlkWaveFileWriter::QueuedSoFar() {
  Locked lock(queueLock_);
  return queuedEver_;
}

// Under the queue lock: the oldest queued event that this thread raised or that was queued before
// `before`.
bool TOlkWaveFileWriter::TakeQueuedEventLocked(uint64_t before, DWORD self, QueuedEvent* e) {
  for (size_t i = 0; i < queuedCount_; ++i) {
    if (queued_[i].raiser != self && queued_[i].order >= before) continue;
    *e = queued_[i];
    memmove(&queued_[i], &queued_[i + 1], (queuedCount_ - i - 1) * sizeof(QueuedEvent));
    --queuedCount_;
    return true;
  }
  return false;
}

void TOlkWaveFileWriter::HandOn(const QueuedEvent& e) {
  if (e.code == OLKWAVE_WEV_PROGRESS) CallReceiver(e.code, UINT_PTR(&e.bytes), UINT_PTR(&e.duration), e.value3);
  else CallReceiver(e.code, e.value1, e.value2, e.value3);
}

// Under the callback lock: this thread's queued events and those queued before `before`, oldest
// first.
void TOlkWaveFileWriter::DrainQueuedEvents(uint64_t before, DWORD self) {
  for (;;) {
    QueuedEvent e;
    {
      Locked lock(queueLock_);
      if (!TakeQueuedEventLocked(before, self, &e)) return;
    }
    HandOn(e);
  }
}

bool TOlkWaveFileWriter::HasOwnQueuedEventsLocked(DWORD self) const {
  for (size_t i = 0; i < queuedCount_; ++i)
    if (queued_[i].raiser == self) return true;
  return false;
}

// The outermost delivery of this thread ends: hands on the events whose raisers found the lock
// held meanwhile and went on (handOnOthers), in rounds as the class comment says, and leaves the
// lock; without handOnOthers (a format writer's thread) it starts the work item for them
// instead. Events a raiser still hands on itself (a stop's, a Pause's or Resume's own) stay. The
// queue is looked at for the last time and the lock left under the queue lock, where a raiser
// tries the lock: a raiser's events are either seen here or find the lock free.
void TOlkWaveFileWriter::LeaveCallbackLock(bool handOnOthers) {
  const DWORD self = GetCurrentThreadId();
  uint64_t round = QueuedSoFar();
  uint32_t progressRounds = 0;
  for (;;) {
    QueuedEvent e;
    {
      Locked lock(queueLock_);
      const auto ours = [&](size_t i) { return queued_[i].waiting || queued_[i].raiser == self; };
      size_t next = 0;
      while (next < queuedCount_ && !ours(next)) ++next;
      bool take = handOnOthers && next < queuedCount_;
      if (take && queued_[next].order >= round) {
        // What came while the last round ran.
        bool needed = false;
        for (size_t i = next; i < queuedCount_ && !needed; ++i)
          needed = ours(i) && queued_[i].code != OLKWAVE_WEV_PROGRESS;
        take = needed || progressRounds++ < kProgressRounds;
        round = queuedEver_;
      }
      if (!take) {
        if (!handOnOthers && handOnWork_ && !handOnPending_) {
          bool waiting = false;
          for (size_t i = 0; i < queuedCount_ && !waiting; ++i) waiting = queued_[i].waiting;
          if (waiting) {
            handOnPending_ = true;
            SubmitThreadpoolWork(handOnWork_);  // it finds the lock left: it waits for this queue lock
          }
        }
        delivering_ = 0;
        callbackLock_.Leave();
        return;
      }
      e = queued_[next];
      memmove(&queued_[next], &queued_[next + 1], (queuedCount_ - next - 1) * sizeof(QueuedEvent));
      --queuedCount_;
    }
    HandOn(e);
  }
}

void CALLBACK TOlkWaveFileWriter::HandOnWork(PTP_CALLBACK_INSTANCE instance, void* self, PTP_WORK work) {
  (void)instance;
  (void)work;
  static_cast<TOlkWaveFileWriter*>(self)->HandOnWaitingEvents();
}

// The work item: it never waits for the callback lock (the thread that holds it may be closing,
// which absorbs the events; Close does not wait for the item). A holder hands on what waits, or
// starts another item, as it leaves: it looks at the queue under the queue lock, where the item
// tries the lock.
void TOlkWaveFileWriter::HandOnWaitingEvents() {
  {
    Locked lock(queueLock_);
    handOnPending_ = false;
    if (!callbackLock_.TryEnter()) return;
  }
  delivering_ = GetCurrentThreadId();
  LeaveCallbackLock(true);
}

// Waits for the callback lock and hands on every event queued so far, whichever thread raised
// it, oldest first.
void TOlkWaveFileWriter::HandOnQueuedEvents() {
  const DWORD self = GetCurrentThreadId();
  const uint64_t before = QueuedSoFar();
  callbackLock_.Enter();
  const bool outermost = delivering_ != self;
  delivering_ = self;
  DrainQueuedEvents(before, self);
  if (outermost) LeaveCallbackLock(true);
  else callbackLock_.Leave();
}

// Hands this thread's queued events on without waiting: where another thread's handler holds the
// callback lock, that thread hands them on once its handler returns. Inside a handler of this
// thread they wait for it to return. The caller's last error (a Write's answer) is kept across
// the handlers.
void TOlkWaveFileWriter::DeliverQueuedEvents() {
  const DWORD self = GetCurrentThreadId();
  if (delivering_ == self) return;
  {
    Locked lock(queueLock_);
    if (!HasOwnQueuedEventsLocked(self)) return;
    if (!callbackLock_.TryEnter()) {
      for (size_t i = 0; i < queuedCount_; ++i)
        if (queued_[i].raiser == self) queued_[i].waiting = true;
      return;
    }
  }
  const DWORD lastError = GetLastError();
  delivering_ = self;
  DrainQueuedEvents(0, self);
  LeaveCallbackLock(true);
  SetLastError(lastError);
}

uint64_t TOlkWaveFileWriter::SplitSize() { return splitSize_; }
uint64_t TOlkWaveFileWriter::SizeLimit() { return sizeLimit_; }
uint32_t TOlkWaveFileWriter::TimeLimit() { return timeLimit_; }
void TOlkWaveFileWriter::SetLimitReached() { state_ |= kLimitReached; }

bool TOlkWaveFileWriter::NameFrequency(uint64_t* hz) {
  *hz = nameFrequency_;
  return haveNameFrequency_;
}

uint64_t TOlkWaveFileWriter::Now() const { return Io().SystemTime(); }

BOOL TOlkWaveFileWriter::SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, const TOlkWaveFormat* format,
                                   const TOlkWaveSampleFormat* sampleFormat) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked control(controlLock_);
    if (!IsStopped(state_) || format_) {
      SetLastError(ERROR_BUSY);
      return FALSE;
    }
    if (!format || !sampleFormat || kind > 2 || !IsValidFileFormat(*format) ||
        !IsValidWriterSampleFormat(*sampleFormat) || (kind == 2 && FormatChannels(*format) != 2)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    DataLocked data(this);
    kind_ = kind;
    parameter_ = parameter;
    infoMask_ = infoMask & 0x7F;
    fileFormat_ = *format;
    sampleFormat_ = *sampleFormat;
    const ConverterEntry* e = FindConverter(FormatChannels(*format), KindOf(*sampleFormat), KindOf(*format));
    fileFrameBytes_ = e->dstFrameBytes;
    ring_.SetFormat(FormatRate(*format), e->srcFrameBytes, e->dstFrameBytes, e->convert);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL TOlkWaveFileWriter::EnablePreRecord(BOOL enable) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    DataLocked data(this);
    if (flushState_ == 1) {
      SetLastError(ERROR_BUSY);
      return FALSE;
    }
    const BOOL on = enable ? TRUE : FALSE;
    if (on != preRecordEnabled_) {
      preRecordEnabled_ = on;
      ring_.Empty();
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL TOlkWaveFileWriter::IsPreRecordEnabled() {
  SetLastError(ERROR_SUCCESS);
  return preRecordEnabled_;
}

BOOL TOlkWaveFileWriter::SetPreRecordLength(DWORD tenths) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    DataLocked data(this);
    if (flushState_ == 1) {
      SetLastError(ERROR_BUSY);
      return FALSE;
    }
    const DWORD error = ring_.SetLength(tenths);
    SetLastError(error);
    return error == 0;
  });
}

DWORD TOlkWaveFileWriter::GetPreRecordLength() { return ring_.Length(); }

void TOlkWaveFileWriter::ClearPreRecord() {
  Wall([&] {
    DataLocked data(this);
    if (flushState_ == 1) {  // the flush reads the ring where it left off
      SetLastError(ERROR_BUSY);
      return;
    }
    if (preRecordEnabled_) ring_.Empty();
    SetLastError(ERROR_SUCCESS);
  });
}

BOOL TOlkWaveFileWriter::IsFlushingPreRecord() { return flushState_ == 1; }

UINT64 TOlkWaveFileWriter::GetPreRecordCapacity() {
  DataLocked data(this);
  return ring_.Bytes();
}

UINT64 TOlkWaveFileWriter::GetPreRecordBytes() {
  DataLocked data(this);
  return ring_.Held() * ring_.RingFrameBytes();
}

BOOL TOlkWaveFileWriter::Open(const wchar_t* path, DWORD flags) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    const bool bad = !path ||
                     ((flags & (OLKWAVE_OPEN_OVERWRITE | OLKWAVE_OPEN_ASK)) && (flags & OLKWAVE_OPEN_INCREMENT)) ||
                     ((flags & OLKWAVE_OPEN_SPLIT) && (flags & OLKWAVE_OPEN_LOOP)) ||
                     ((flags & OLKWAVE_OPEN_LOOP) && (flags & (OLKWAVE_OPEN_OZB | OLKWAVE_OPEN_WAV))) ||
                     ((flags & OLKWAVE_OPEN_OZB) && (flags & OLKWAVE_OPEN_WAV));
    if (bad) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const size_t length = wcsnlen(path, kMaxPath);
    if (length >= kMaxPath) {  // a path must fit the 260-character name buffer
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }

    Locked control(controlLock_);
    Close();
    stickyError_ = 0;
    openFlags_ = flags;

    DWORD error = 0;
    std::unique_ptr<TFileWriter> writer(CreateFormatWriter(this, flags, &error));
    if (!writer) {
      SetLastError(error);
      return FALSE;
    }

    wchar_t buffer[kMaxPath];
    memcpy(buffer, path, (length + 1) * sizeof(wchar_t));
    SYSTEMTIME local;
    GetLocalTime(&local);
    TOlkWaveBlockInfo first;
    bool fromRing;
    {
      DataLocked data(this);
      fromRing = ring_.Held() != 0;
      first = fromRing ? ring_.Lookup(ring_.Start()) : ring_.Current();
    }
    if (fromRing && first.timeValid) {
      // A recording that starts with pre-recorded samples is named after its first sample.
      FILETIME utc, lt;
      utc.dwLowDateTime = DWORD(first.time);
      utc.dwHighDateTime = DWORD(first.time >> 32);
      if (FileTimeToLocalFileTime(&utc, &lt)) FileTimeToSystemTime(&lt, &local);
    }

    writer->SetFormat(kind_, parameter_, infoMask_, fileFormat_, &sampleFormat_);
    error = writer->Open(buffer, flags, &local);
    if (error) {
      SetLastError(error);
      return FALSE;
    }
    {
      DataLocked data(this);
      format_ = std::move(writer);
      format_->SetBlockInfo(&first, 1);
    }
    error = format_->Start();
    if (error) {
      Close();
      SetLastError(error);
      return FALSE;
    }
    {
      DataLocked data(this);
      state_ &= ~uint32_t(kStopped | kLimitReached);
      flushState_ = 0;
      gapPending_ = false;
    }
    RaiseEvent(OLKWAVE_WEV_STARTED, 0, 0, 0);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

// The stop is a row of steps, each taken before it runs: a handler that calls Close (or Open,
// which closes first) inside the stop goes on with the steps left, so the recording gets its
// events in order and its 3 once, before anything a nested Open begins. The format writer
// leaves the object when the stop begins: nothing a handler calls meets it half stopped, and a
// clip a handler opens is not the caller's to stop.
void TOlkWaveFileWriter::StopRecording() {
  {
    DataLocked data(this, false);
    if (format_ && !IsStopped(state_)) {
      // A stop before the first Write since the start (no audio came after Record) writes the
      // ring's content all the same: the recording was started for it.
      if (flushState_ == 0 && ring_.Held() && preRecordEnabled_ && !stickyError_ && !LimitReached()) {
        flushRuns_.clear();
        flushHead_ = 0;
        if (ReserveFlushRun(0)) StartFlush(0);
      }
      stopWasFlushing_ = flushState_ == 1;
      if (stopWasFlushing_) FinishFlushAtStop();
      state_ = (state_ | kStopped) & ~uint32_t(kPaused | kLimitReached);
      flushState_ = 0;
      gapPending_ = false;
      stopping_ = std::move(format_);
      stopError_ = 0;
      stopStep_ = kStopHandOn;
    }
  }
  while (stopStep_ != kStopDone) {
    const uint32_t step = stopStep_;
    if (step == kStopHandOn) {
      // Nothing more is queued once stopped. What Writes raised before, still queued where
      // another thread's handler kept them, comes before the stop's own events; a nested stop
      // hands on the rest of them first.
      HandOnQueuedEvents();
      if (stopStep_ == kStopHandOn) stopStep_ = kStopFormat;
      continue;
    }
    stopStep_ = step + 1;
    switch (step) {
      case kStopFormat: {
        // Closing its files is disk work: a Write meanwhile finds no format writer and goes on.
        // A handler's Close lets the callback lock go meanwhile: the format writer's thread may
        // be raising an event, and the stop waits for that thread. Its events come there, before
        // the stop's own; the recording's other raisers have nothing left to raise.
        std::unique_ptr<TFileWriter> gone = std::move(stopping_);
        const DWORD self = GetCurrentThreadId();
        const bool handler = delivering_ == self;
        uint32_t depth = 0;
        if (handler) {
          delivering_ = 0;
          depth = callbackLock_.LeaveWhole();
        }
        stopError_ = gone->Stop();
        if (handler) {
          callbackLock_.Reenter(depth);
          delivering_ = self;
        }
        break;
      }
      case kStopError:
        // A file that could not be completed (no memory for its index) is the recording's error.
        if (stopError_) FailData(stopError_, 0);
        break;
      case kStopFlushEnd:
        if (stopWasFlushing_) RaiseEvent(OLKWAVE_WEV_PRERECORD_FLUSH, 0, 0, 0);
        break;
      default: RaiseEvent(OLKWAVE_WEV_STOPPED, 0, 0, 0); break;
    }
  }
}

void TOlkWaveFileWriter::Close() {
  Wall([&] {
    Locked control(controlLock_);
    // A format writer whose Start failed was never started: it only goes.
    std::unique_ptr<TFileWriter> unstarted;
    {
      // A time given for a Write that did not come belongs to no later recording (Open closes
      // first).
      DataLocked data(this);
      nextTime_ = 0;
      if (format_ && IsStopped(state_)) unstarted = std::move(format_);
    }
    if (format_ || stopStep_ != kStopDone) StopRecording();
  });
}

BOOL TOlkWaveFileWriter::IsOpen() {
  SetLastError(ERROR_SUCCESS);
  return format_ != nullptr;
}

// A format writer that is stopped or still starting (both outside the data lock: they wait for
// its thread) is not touched; it has nothing counted then.
UINT64 TOlkWaveFileWriter::GetBytesWritten() {
  return Wall<UINT64>(0, [&]() -> UINT64 {
    DataLocked data(this);
    return format_ && !IsStopped(state_) ? format_->GetBytesWritten() : 0;
  });
}

UINT64 TOlkWaveFileWriter::GetDuration() {
  return Wall<UINT64>(0, [&]() -> UINT64 {
    DataLocked data(this);
    return format_ && !IsStopped(state_) ? format_->GetDuration() : 0;
  });
}

DWORD TOlkWaveFileWriter::GetError() { return stickyError_; }

BOOL TOlkWaveFileWriter::SetSplitSize(DWORD megabytes) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    if (megabytes == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!IsStopped(state_)) {
      SetLastError(ERROR_BUSY);
      return FALSE;
    }
    DataLocked data(this);
    splitSize_ = uint64_t(megabytes) << 20;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

DWORD TOlkWaveFileWriter::GetSplitSize() { return DWORD(splitSize_ >> 20); }
void TOlkWaveFileWriter::SetSizeLimit(DWORD megabytes) { sizeLimit_ = uint64_t(megabytes) << 20; }
DWORD TOlkWaveFileWriter::GetSizeLimit() { return DWORD(sizeLimit_ >> 20); }
void TOlkWaveFileWriter::SetTimeLimit(DWORD seconds) { timeLimit_ = seconds; }
DWORD TOlkWaveFileWriter::GetTimeLimit() { return timeLimit_; }

void TOlkWaveFileWriter::StoreInRing(const void* samples, DWORD frames, uint64_t now) {
  if (preRecordEnabled_) ring_.Store(samples, frames, now);
}

// The first data-path error is the recording's; the format writers' threads store theirs in the
// same word, so only the one that sets it reports it.
void TOlkWaveFileWriter::FailData(DWORD error, DWORD value3) {
  if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&stickyError_), LONG(error), 0) == 0)
    RaiseEvent(OLKWAVE_WEV_ERROR, error, 0, value3);
}

// Hands samples to the format writer. Running out of memory there ends the data path like any
// other failure of it: the error becomes sticky and is reported once.
BOOL TOlkWaveFileWriter::WriteToFormat(const void* samples, DWORD frames, BYTE preConverted, DWORD flags,
                                       BYTE fromPreRecord) {
  try {
    return format_->Write(samples, frames, preConverted, flags, fromPreRecord);
  } catch (const std::bad_alloc&) {
    FailData(ERROR_OUTOFMEMORY);
    SetLastError(stickyError_);
    return FALSE;
  }
}

void TOlkWaveFileWriter::StartFlush(DWORD value3) {
  flushRuns_.clear();
  flushHead_ = 0;
  if (ring_.Held() && preRecordEnabled_) {
    flushRuns_.push_back({ring_.Held(), 0, false, 0});  // into the room ReserveFlushRun made
    flushRead_ = ring_.Start();
    flushCapacity_ = ring_.Capacity();
    const TOlkWaveBlockInfo first = ring_.Lookup(flushRead_);
    format_->SetBlockInfo(&first, 1);
    flushTime_ = first.timeValid ? first.time : 0;
    flushTimeFrames_ = flushNoStepFor_ = flushPassed_ = 0;
    flushRecorded_ = ring_.Held();
    flushEndTime_ = ring_.Current().timeValid ? ring_.Current().time : 0;
    flushState_ = 1;
    RaiseEvent(OLKWAVE_WEV_PRERECORD_FLUSH, 1, 0, value3);
  } else {
    TOlkWaveBlockInfo first = ring_.Current();
    if (nextTime_) {
      first.time = nextTime_;
      first.timeValid = 1;
    }
    format_->SetBlockInfo(&first, 1);
    flushState_ = 2;
    liveLead_ = 0;
    gapPending_ = false;  // nothing comes before the first frame
  }
}

// Makes room for the one run a Write may add to the flush, before the Write changes anything:
// memory that runs out then ends the recording with nothing shifted. Runs already flushed are
// dropped first.
bool TOlkWaveFileWriter::ReserveFlushRun(DWORD value3) {
  if (flushRuns_.size() < flushRuns_.capacity()) return true;
  if (flushHead_) {
    flushRuns_.erase(flushRuns_.begin(), flushRuns_.begin() + ptrdiff_t(flushHead_));
    flushHead_ = 0;
    return true;
  }
  try {
    flushRuns_.reserve(flushRuns_.capacity() < 8 ? 8 : 2 * flushRuns_.capacity());
    return true;
  } catch (const std::bad_alloc&) {
    FailData(ERROR_OUTOFMEMORY, value3);
    return false;
  }
}

// The client's samples reach the file through the ring, after the older ones; those that arrive
// while paused are stepped over. The first frames after a resume begin a run with its gap.
void TOlkWaveFileWriter::AddToFlush(DWORD frames, bool paused, uint64_t now) {
  if (flushHead_ == flushRuns_.size()) {
    flushRuns_.clear();
    flushHead_ = 0;
  }
  const bool resumed = !paused && gapPending_;
  if (flushRuns_.empty() || resumed || (!paused && flushRuns_.back().skipAfter)) {
    flushRuns_.push_back({0, 0, resumed, now});  // into the room ReserveFlushRun made
    if (resumed) gapPending_ = false;
  }
  FlushRun& last = flushRuns_.back();
  if (paused) last.skipAfter += frames;
  else last.frames += frames;
}

// Writes up to `budget` frames of the ring into the file in chunks of at most `chunk` frames,
// stepping over the frames that arrived while paused. Nothing more reaches the file once a
// limit has ended the recording.
BOOL TOlkWaveFileWriter::WriteRingToFile(uint64_t chunk, DWORD flags, uint64_t budget) {
  uint8_t* buffer = static_cast<uint8_t*>(malloc(size_t(chunk) * fileFrameBytes_));
  if (!buffer) {
    FailData(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  BOOL ok = TRUE;
  while (ok && flushHead_ < flushRuns_.size() && !LimitReached()) {
    FlushRun& run = flushRuns_[flushHead_];
    if (run.frames == 0) {
      flushRead_ = (flushRead_ + run.skipAfter) % flushCapacity_;
      flushPassed_ += run.skipAfter;
      flushNoStepFor_ = 0;  // the file's count leaves the paused frames out: the leads change
      ++flushHead_;
      continue;
    }
    if (budget == 0) break;
    if (run.gap) {
      // The recording resumed here: the format writer learns it where the paused frames are
      // stepped over, not when Resume was called.
      run.gap = false;
      TellFlushTime(run.gapTime);
      if (LimitReached()) break;  // the block the gap ended reached a limit
    }
    uint64_t n = run.frames < chunk ? run.frames : chunk;
    if (n > budget) n = budget;
    n = FramesBeforeTimeStep(n);
    if (LimitReached()) break;
    const TOlkWaveBlockInfo info = ring_.Lookup(flushRead_);
    format_->SetBlockInfo(&info, 0);
    const uint64_t first = n < flushCapacity_ - flushRead_ ? n : flushCapacity_ - flushRead_;
    ring_.Read(buffer, flushRead_, first);
    if (first < n) ring_.Read(buffer + first * fileFrameBytes_, 0, n - first);
    flushRead_ = (flushRead_ + n) % flushCapacity_;
    flushNoStepFor_ = flushNoStepFor_ > n ? flushNoStepFor_ - n : 0;
    flushPassed_ += n;
    ok = WriteToFormat(buffer, DWORD(n), 1, flags, 1);
    flushTimeFrames_ += n;
    run.frames -= n;
    budget -= n;
  }
  free(buffer);
  if (flushHead_ == flushRuns_.size()) {
    flushRuns_.clear();
    flushHead_ = 0;
  }
  return ok;
}

// The format writer's time for the frames that follow, as at a gap.
void TOlkWaveFileWriter::TellFlushTime(uint64_t time) {
  format_->MarkGap(time);
  flushTime_ = time;
  flushTimeFrames_ = 0;
  flushNoStepFor_ = 0;
}

// The ring keeps the time of every slot; the format writers count time on from the frames they
// are given. Where the audio stopped for a while (a power-off, a rate change, a stalled
// receiver), the ring's time jumps ahead of that count by more than the ring re-syncs for, and
// the file's time steps there too. A frame is never later than the frames after it allow,
// though: audio that comes late in a burst (kept aside while the recording opened, or a
// receiver catching up) also puts the ring ahead at its start, and runs ahead of the clock until
// the ring re-syncs back. So the file steps forward only where every later slot of the ring is
// ahead as well, and by the least of those leads; it never steps back. Only the audio the ring
// held when the recording began is judged so: the frames a client hands on after Open (those
// it kept aside meanwhile among them) count on from the frames, as live ones do. The first of
// them that begins a slot is judged too, by the time the ring had for it when the recording
// began (a stall that began in the ring's last slot shows only there), not by its own stamp,
// which a late hand-on would move.
// Tells the step when it is at the read position; answers how many of the n frames from the
// read position come before the next step.
uint64_t TOlkWaveFileWriter::FramesBeforeTimeStep(uint64_t n) {
  const uint64_t perSlot = ring_.FramesPerSlot(), slots = ring_.SlotCount(), cap = flushCapacity_;
  if (!perSlot || !slots || !cap || !flushTime_) return n;
  // Frames from a ring index to the next slot start (frames past the last whole slot share it:
  // the next start is then index 0).
  const auto toNextStart = [&](uint64_t at) {
    if (at / perSlot >= slots) return cap - at;
    return (perSlot - at % perSlot) % perSlot;
  };
  // The last slot start judged, in frames from the read position: the first one at or after the
  // end of the audio the ring held at the start (behind the read position once passed).
  const int64_t rest = int64_t(flushRecorded_) - int64_t(flushPassed_);
  int64_t wrapped = rest % int64_t(cap);
  if (wrapped < 0) wrapped += int64_t(cap);
  const int64_t last = rest + int64_t(toNextStart((flushRead_ + uint64_t(wrapped)) % cap));
  if (last < 0) return n;
  const uint64_t judged = std::min(n, uint64_t(last) + 1);
  // The frames not yet read end with the ring's newest.
  uint64_t ahead = (ring_.WritePos() + cap - flushRead_) % cap;
  if (ahead == 0) ahead = cap;
  const uint32_t rate = FormatRate(fileFormat_);
  // How far the ring's time is ahead of the file's at the slot that begins k frames on.
  const auto lead = [&](uint64_t k, int64_t* by) {
    uint64_t time = flushEndTime_;
    if (int64_t(k) != last) {
      const TOlkWaveBlockInfo slot = ring_.Lookup((flushRead_ + k) % cap);
      time = slot.timeValid ? slot.time : 0;
    }
    if (!time) return false;
    *by = int64_t(time - (flushTime_ + SamplesToTime100ns(rate, flushTimeFrames_ + k)));
    return true;
  };
  // The next slot start at or after k frames on.
  const auto nextStart = [&](uint64_t k) { return k + toNextStart((flushRead_ + k) % cap); };
  for (uint64_t k = nextStart(flushNoStepFor_); k < judged; k = nextStart(k + 1)) {
    int64_t first = 0;
    if (!lead(k, &first) || first <= int64_t(kRingResyncTime)) continue;
    int64_t least = first;
    uint64_t j = nextStart(k + 1);
    for (; int64_t(k) != last && j < ahead; j = nextStart(j + 1)) {
      int64_t by = 0;
      if (!lead(j, &by)) continue;
      if (by < least) least = by;
      if (least <= int64_t(kRingResyncTime)) break;
    }
    if (least <= int64_t(kRingResyncTime)) {
      flushNoStepFor_ = j;  // no step can come before that slot while the file's time holds
      k = j - 1;
      continue;
    }
    if (k) return k;
    TellFlushTime(flushTime_ + SamplesToTime100ns(rate, flushTimeFrames_) + uint64_t(least));
    if (LimitReached()) return 0;  // the block the step ended reached a limit
  }
  return n;
}

// A stop in the middle of a flush: every frame a Write accepted is still in the ring, behind the
// older ones, and goes into the file before the format writer stops. This is memory work of at
// most the ring's length, on the thread that closes.
void TOlkWaveFileWriter::FinishFlushAtStop() {
  if (stickyError_ || LimitReached()) return;
  const uint64_t slot = ring_.FramesPerSlot();
  WriteRingToFile(slot ? slot : 1, 0, UINT64_MAX);
}

BOOL TOlkWaveFileWriter::Write(const void* samples, DWORD frames, DWORD flags) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    if (frames == 0) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    if (!samples) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    DataLocked data(this);
    // When these frames were handed over, unless the client said when they were captured.
    const uint64_t now = nextTime_ ? nextTime_ : Now();
    const struct TimeTaken {
      uint64_t& time;
      ~TimeTaken() { time = 0; }
    } taken{nextTime_};
    if (!format_ || (state_ & (kStopped | kLimitReached))) {
      StoreInRing(samples, frames, now);
      SetLastError(ERROR_SUCCESS);
      return FALSE;
    }
    if (stickyError_) {
      flushState_ = 0;
      StoreInRing(samples, frames, now);
      SetLastError(stickyError_);
      return FALSE;
    }
    if (flushState_ != 2 && !ReserveFlushRun()) {
      StoreInRing(samples, frames, now);
      SetLastError(stickyError_);
      return FALSE;
    }
    if (flushState_ == 0) StartFlush(1);
    if (flushState_ == 1) {
      if (!WriteRingToFile(frames, flags, 3ull * frames)) {
        StoreInRing(samples, frames, now);
        SetLastError(stickyError_);
        return FALSE;
      }
      if (flushHead_ == flushRuns_.size() && !LimitReached()) {
        flushState_ = 2;
        // These frames are the first live ones: the file's time for them against theirs.
        const int64_t lead =
            flushTime_ ? int64_t(flushTime_ + SamplesToTime100ns(FormatRate(fileFormat_), flushTimeFrames_) - now) : 0;
        liveLead_ = lead <= int64_t(kRingResyncTime) && lead >= -int64_t(kRingResyncTime) ? lead : 0;
        RaiseEvent(OLKWAVE_WEV_PRERECORD_FLUSH, 0, 0, 1);
      }
    }
    StoreInRing(samples, frames, now);
    // The call that reached a limit keeps what the format writer took of it; nothing more goes in.
    if (LimitReached()) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    const bool paused = (state_ & kPaused) != 0;
    if (flushState_ == 1) {
      AddToFlush(frames, paused, now);
    } else if (paused) {
      gapPending_ = false;  // paused again: the next Resume marks the gap
    } else {
      if (gapPending_) {
        // The flush ended before the frames after a resume reached it: the gap comes before these.
        gapPending_ = false;
        format_->MarkGap(now);
      }
      if (!LimitReached() && !WriteToFormat(samples, frames, 0, flags, 0)) {
        SetLastError(stickyError_ ? stickyError_ : ERROR_SUCCESS);
        return FALSE;
      }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

void TOlkWaveFileWriter::Pause() {
  Wall([&] {
    bool raised = false;
    {
      Locked control(controlLock_);
      if (!(state_ & (kStopped | kPaused))) {
        DataLocked data(this, false);
        state_ |= kPaused;
        raised = true;
      }
    }
    if (raised) RaiseEvent(OLKWAVE_WEV_PAUSED, 0, 0, 0);
  });
}

void TOlkWaveFileWriter::Resume() {
  Wall([&] {
    bool raised = false;
    {
      Locked control(controlLock_);
      if (!(state_ & kStopped) && (state_ & kPaused)) {
        DataLocked data(this, false);
        state_ &= ~uint32_t(kPaused);
        // Live, the gap is here. Before the first Write or during the flush of the ring, it lies
        // where the flush steps over the paused frames: the flush marks it there.
        if (format_) {
          if (flushState_ == 2) format_->MarkGap(Now());
          else gapPending_ = true;
        }
        raised = true;
      }
    }
    if (raised) RaiseEvent(OLKWAVE_WEV_RESUMED, 0, 0, 0);
  });
}

BOOL TOlkWaveFileWriter::SetInfo(DWORD kind, const void* data, DWORD size) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    if (kind > 6) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    if (!data || size == 0 || size != InfoItemSize(kind)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    DataLocked lock(this);
    TOlkWaveBlockInfo& info = ring_.Current();
    const void* live = data;
    int8_t curve[32];
    int16_t level;
    uint64_t liveTime;
    switch (kind) {
      case InfoFrequency:
        memcpy(&info.frequency, data, 8);
        info.frequencyPresent = 1;
        nameFrequency_ = info.frequency;
        haveNameFrequency_ = true;
        break;
      case InfoCurve: {
        const float* points = static_cast<const float*>(data);
        for (int i = 0; i < 32; ++i) {
          float p;
          memcpy(&p, points + i, 4);
          curve[i] = CurvePointToStored(p);
        }
        memcpy(info.curve, curve, 32);
        info.curvePresent = 1;
        live = curve;
        break;
      }
      case InfoByte1: info.byte1 = *static_cast<const uint8_t*>(data); info.byte1Present = 1; break;
      case InfoByte2: info.byte2 = *static_cast<const uint8_t*>(data); info.byte2Present = 1; break;
      case InfoByte3: info.byte3 = *static_cast<const uint8_t*>(data); info.byte3Present = 1; break;
      case InfoLevel: {
        float dB;
        memcpy(&dB, data, 4);
        level = LevelToStored(dB);
        info.level = level;
        info.levelPresent = 1;
        live = &level;
        break;
      }
      case InfoTime:
        memcpy(&nextTime_, data, 8);
        liveTime = nextTime_ + uint64_t(liveLead_);
        live = &liveTime;
        break;
      default: break;
    }
    if (format_ && flushState_ == 2) format_->SetInfo(kind, live);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

}  // namespace olkwave
