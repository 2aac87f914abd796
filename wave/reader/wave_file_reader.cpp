/*
 * Implements the public reader object: it recognises a file by its first 20 bytes, creates the
 * matching format reader and passes each call on to it under the re-entrant data lock. Open,
 * Close, StartSegment, StopSegment and Read wrap their work in EnterChange and LeaveChange, so an
 * event handler called during one of them cannot start another. A Close or StopSegment asked for
 * from a handler is deferred and run by LeaveChange. Events go out through RaiseEvent, which holds
 * a separate callback lock while the handler runs.
 */
#include <cstring>

#include "core/okf_format.h"
#include "core/ozb_format.h"
#include "io/file_io.h"
#include "olkwave_wall.h"
#include "reader/file_reader.h"

namespace olkwave {

// Reads 20 bytes through a plain synchronous handle and closes it before any reader is made; the
// format reader opens the file again itself. OKF magic is tried first, then OZB, then "RIFF",
// "WAVE" and "fmt " at offsets 0, 8 and 12. Files shorter than 20 bytes are refused with
// ERROR_BAD_FORMAT.
DWORD RecogniseAndCreate(const wchar_t* path, ReaderOwner* owner, std::unique_ptr<TFileReader>* reader) {
  HANDLE h = Io().Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  uint8_t head[20] = {};
  uint64_t size = 0;
  DWORD got = 0, error = 0;
  if (!Io().Size(h, &size)) error = GetLastError();
  else if (size < 20) error = ERROR_BAD_FORMAT;
  else if (!Io().Read(h, head, 20, &got, nullptr)) error = GetLastError();
  else if (got < 20) error = ERROR_BAD_FORMAT;
  Io().Close(h);
  if (error) return error;

  if (okf::HasOkfMagic(head, sizeof head)) reader->reset(CreateOkfReader(owner));
  else if (ozb::HasOzbMagic(head, sizeof head)) reader->reset(CreateOzbReader(owner));
  else if (memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0 && memcmp(head + 12, "fmt ", 4) == 0)
    reader->reset(CreateWavReader(owner));
  else return ERROR_BAD_FORMAT;
  return *reader ? 0 : ERROR_OUTOFMEMORY;
}

TOlkWaveFileReader::~TOlkWaveFileReader() { Close(); }

ULONG TOlkWaveFileReader::AddRef() { return ULONG(InterlockedIncrement(&refs_)); }

ULONG TOlkWaveFileReader::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  // n is the count just decremented, so nothing of the object is read after delete.
  if (n == 0) delete this;
  return ULONG(n);
}

void TOlkWaveFileReader::SetCallback(IOlkWaveFileReaderCallback* callback) {
  // The same lock is held while a handler runs, so a replacement waits for any event in progress.
  Locked lock(callbackLock_);
  callback_ = callback;
}

void TOlkWaveFileReader::RaiseEvent(DWORD code, UINT_PTR value1, UINT_PTR value2, DWORD value3) {
  Locked lock(callbackLock_);
  if (callback_) callback_->OnReaderEvent(static_cast<IOlkWaveFileReader*>(this), code, value1, value2, value3);
}

// Open, Close, StartSegment, StopSegment and Read change the reader's state. The data lock is
// re-entrant, so a call that finds a change already running holds the lock on that same thread:
// it comes from inside one of our own events. Close and StopSegment are then deferred until the
// running change ends (the caller cannot be told of a refusal); the others fail with ERROR_BUSY.
bool TOlkWaveFileReader::EnterChange() {
  if (changing_) {
    SetLastError(ERROR_BUSY);
    return false;
  }
  changing_ = true;
  return true;
}

void TOlkWaveFileReader::LeaveChange() {
  // Deferred calls may raise events whose handlers ask for more; run until none is left.
  while (closeDeferred_ || stopDeferred_) {
    // Close wins over a pending stop, since CloseLocked stops the segment first. Both flags are
    // cleared before the call, so a handler that asks again sets them anew and the loop runs once
    // more.
    const bool close = closeDeferred_;
    closeDeferred_ = stopDeferred_ = false;
    if (close) CloseLocked();
    else StopSegmentLocked();
  }
  changing_ = false;
}

BOOL TOlkWaveFileReader::Open(const wchar_t* path, DWORD options) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    if (!path) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    Locked data(dataLock_);
    if (!EnterChange()) return FALSE;
    // Any file already open is closed first, with its events, even when the new one then fails.
    // format_ is set only on success; a reader that failed goes with the unique_ptr.
    CloseLocked();
    std::unique_ptr<TFileReader> reader;
    DWORD error = RecogniseAndCreate(path, this, &reader);
    // Out of memory while indexing: what was built goes with the format reader.
    if (!error) error = Wall<DWORD>(ERROR_NOT_ENOUGH_MEMORY, [&] { return reader->Open(path, options); });
    if (!error) {
      format_ = std::move(reader);
      RaiseEvent(OLKWAVE_REV_OPENED, 0, 0, 0);
    }
    LeaveChange();
    SetLastError(error);
    return error ? FALSE : TRUE;
  });
}

void TOlkWaveFileReader::Close() {
  Wall([&] {
    Locked data(dataLock_);
    // A call from a handler during a change is recorded and run by that change's LeaveChange.
    if (!EnterChange()) {
      closeDeferred_ = true;
      return;
    }
    CloseLocked();
    LeaveChange();
  });
}

void TOlkWaveFileReader::CloseLocked() {
  if (!format_) return;
  // The stop event, if a segment ran, comes before the closed event.
  StopSegmentLocked();
  segment_ = -1;  // a handler of the stop event may have started another
  format_.reset();
  RaiseEvent(OLKWAVE_REV_CLOSED, 0, 0, 0);
}

BOOL TOlkWaveFileReader::IsOpen() {
  Locked data(dataLock_);
  SetLastError(ERROR_SUCCESS);
  // An open file whose reader reports busy counts as not open.
  return format_ && !format_->IsBusy();
}

BOOL TOlkWaveFileReader::HasIndex(BOOL* present) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked data(dataLock_);
    if (!format_) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    if (!present) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
    return format_->HasIndex(present);
  });
}

BOOL TOlkWaveFileReader::IsBusy() {
  Locked data(dataLock_);
  if (!format_) { SetLastError(ERROR_SUCCESS); return FALSE; }
  return format_->IsBusy();
}

BOOL TOlkWaveFileReader::GetSegmentCount(DWORD* count) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked data(dataLock_);
    if (!format_) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    if (!count) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
    return format_->GetSegmentCount(count);
  });
}

BOOL TOlkWaveFileReader::GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked data(dataLock_);
    if (!format_) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    if (!info) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
    return format_->GetSegmentInfo(index, info);
  });
}

DWORD TOlkWaveFileReader::GetError() { return stickyError_; }

BOOL TOlkWaveFileReader::StartSegment(DWORD index, const TOlkWaveSampleFormat* format) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked data(dataLock_);
    if (!EnterChange()) return FALSE;
    // Any running segment is stopped first, raising its stop event, even when the new start is
    // then refused.
    StopSegmentLocked();
    DWORD error = ERROR_SUCCESS;
    if (!format_) error = ERROR_NOT_READY;
    else if (!format) error = ERROR_INVALID_PARAMETER;
    else if (segment_ >= 0) error = ERROR_BUSY;  // started by a handler of the stop event
    else if (!format_->StartSegment(index, format)) error = GetLastError();
    if (!error) {
      segment_ = int32_t(index);
      RaiseEvent(OLKWAVE_REV_SEGMENT_STARTED, index, 0, 0);
    }
    LeaveChange();
    SetLastError(error);
    return error ? FALSE : TRUE;
  });
}

void TOlkWaveFileReader::StopSegment() {
  Wall([&] {
    Locked data(dataLock_);
    if (!EnterChange()) {
      stopDeferred_ = true;
      return;
    }
    StopSegmentLocked();
    LeaveChange();
  });
}

void TOlkWaveFileReader::StopSegmentLocked() {
  const int32_t old = segment_;
  if (old < 0 || !format_) return;
  // segment_ is cleared before the reader is stopped and the event raised, so a deferred stop run
  // afterwards finds nothing to stop.
  segment_ = -1;
  format_->StopSegment();
  RaiseEvent(OLKWAVE_REV_SEGMENT_STOPPED, UINT_PTR(old), 0, 0);
}

BOOL TOlkWaveFileReader::SetLoop(BOOL loop) {
  Locked data(dataLock_);
  loop_ = loop ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TOlkWaveFileReader::GetLoop(BOOL* loop) {
  if (!loop) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
  *loop = BOOL(loop_);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TOlkWaveFileReader::Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked data(dataLock_);
    // With no segment or no file the call fails with ERROR_NOT_READY; while a sticky error is set,
    // each call fails with it; a Read from a handler fails with the ERROR_BUSY from EnterChange.
    // In every case done is 0.
    if (segment_ < 0 || !format_) {
      if (done) *done = 0;
      SetLastError(ERROR_NOT_READY);
      return FALSE;
    }
    if (stickyError_) {
      if (done) *done = 0;
      SetLastError(stickyError_);
      return FALSE;
    }
    if (!EnterChange()) {
      if (done) *done = 0;
      return FALSE;
    }
    DWORD localDone = 0, localFlags = 0;
    // Null done or flags are replaced by locals so the format reader can always write both.
    const BOOL more = format_->Read(buffer, frames, done ? done : &localDone, flags ? flags : &localFlags);
    // The error is taken before LeaveChange, whose deferred close or stop may set another.
    const DWORD error = GetLastError();
    LeaveChange();
    SetLastError(error);
    return more;
  });
}

LONG TOlkWaveFileReader::GetInfo(DWORD kind, void* buffer, DWORD size) {
  return Wall<LONG>(-1, [&]() -> LONG {
    // The buffer size must equal the item's size for the kind. This is checked before the lock is
    // taken; a mismatch gives -1.
    if (!buffer || size == 0 || size != InfoItemSize(kind)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    Locked data(dataLock_);
    if (!format_) { SetLastError(ERROR_INVALID_HANDLE); return -1; }
    DWORD error = ERROR_SUCCESS;
    // The result is the format reader's answer; the WAV reader gives 1 for an item it holds and 0
    // otherwise.
    const LONG result = format_->GetInfo(kind, buffer, &error);
    SetLastError(error);
    return result;
  });
}

LONG TOlkWaveFileReader::GetExtraInfo(float* points, DWORD count) {
  return Wall<LONG>(-1, [&]() -> LONG {
    if (!points || count == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    Locked data(dataLock_);
    if (!format_) { SetLastError(ERROR_INVALID_HANDLE); return -1; }
    DWORD error = ERROR_SUCCESS;
    const LONG result = format_->GetExtraInfo(points, count, &error);
    SetLastError(error);
    return result;
  });
}

BOOL TOlkWaveFileReader::SetPosition(UINT64 frame) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    Locked data(dataLock_);
    if (!format_) { SetLastError(ERROR_INVALID_HANDLE); return FALSE; }
    // The frame goes to the format reader as given; success is reported whenever a file is open.
    format_->SetPosition(frame);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL TOlkWaveFileReader::GetPosition(UINT64* frame) {
  return Wall<BOOL>(FALSE, [&]() -> BOOL {
    if (!frame) { SetLastError(ERROR_INVALID_PARAMETER); return FALSE; }
    Locked data(dataLock_);
    // With no file open the position reads 0.
    if (!format_) {
      *frame = 0;
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return format_->GetPosition(frame);
  });
}

}  // namespace olkwave
