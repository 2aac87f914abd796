// TFileWriter_WAV: RIFF/WAVE recording through a block queue and a thread of its own, with
// unbuffered sector-sized writes; a file is completed (tail and header sizes) with a buffered
// handle when it ends.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "core/wav_header.h"
#include "io/critical_section.h"
#include "io/file_io.h"
#include "olkwave_wall.h"
#include "writer/format_writers.h"
#include "writer/wave_file_writer.h"

namespace olkwave {

namespace {

struct QueuedBlock {
  uint8_t* data;
  uint32_t bytes;
  uint32_t frames;
};

class TFileWriter_WAV final : public TFileWriter {
 public:
  explicit TFileWriter_WAV(WriterOwner* owner) : TFileWriter(owner) {}
  ~TFileWriter_WAV() override { Close(); }

  void SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, TOlkWaveFormat format,
                 const TOlkWaveSampleFormat* sampleFormat) override {
    TFileWriter::SetFormat(kind, parameter, infoMask, format, sampleFormat);
    headerSize_ = BuildWavHeader(format, header_);
  }
  DWORD Open(wchar_t* path, DWORD flags, const SYSTEMTIME* localTime) override;
  void Close() override;
  DWORD Start() override;
  DWORD Stop() override;
  BOOL Write(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord) override;
  UINT64 GetBytesWritten() override { return bytes_; }
  UINT64 GetDuration() override { return duration_; }

 private:
  DWORD OpenFile(const std::wstring& path, bool create);
  DWORD ReadHead(uint8_t* into, DWORD bytes, DWORD* got);
  void DeleteFollowingParts(int32_t fromPart);
  bool BelongsToRecording(const std::wstring& path);
  static DWORD WINAPI ThreadMain(void* self);
  void Run();
  DWORD WriteOut();                    // the full buffer at its position
  DWORD Complete();                    // tail and header sizes; closes the file
  DWORD StartNextPart();
  uint64_t FramesAllowed();

  uint8_t header_[kWavHeaderMax] = {};
  size_t headerSize_ = 44;
  HANDLE file_ = INVALID_HANDLE_VALUE;  // the thread's once it runs
  std::wstring path_;
  uint8_t* buffer_ = nullptr;
  uint32_t bufferSize_ = 0, fill_ = 0;
  uint64_t bufferPos_ = 0;  // file offset of the buffer's first byte (sector-aligned)
  CriticalSection queueLock_;
  std::deque<QueuedBlock*> queue_;
  HANDLE dataEvent_ = nullptr, stopEvent_ = nullptr, thread_ = nullptr;
  volatile uint64_t bytes_ = 0, duration_ = 0;
  uint64_t frames_ = 0;
  uint64_t splitCounter_ = 0;
};

DWORD TFileWriter_WAV::OpenFile(const std::wstring& path, bool create) {
  file_ = Io().Create(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, create ? OPEN_ALWAYS : CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING);
  if (file_ == INVALID_HANDLE_VALUE) return GetLastError();
  path_ = path;
  return 0;
}

// Reads from offset 0 of the unbuffered file into sector-aligned memory.
DWORD TFileWriter_WAV::ReadHead(uint8_t* into, DWORD bytes, DWORD* got) {
  *got = 0;
  if (!Io().Seek(file_, 0) || !Io().Read(file_, into, bytes, got, nullptr)) return GetLastError();
  return 0;
}

// A part file is deleted with the recording only when it is a WAV file of its own; folders and
// foreign files that merely carry a matching name are left alone.
bool TFileWriter_WAV::BelongsToRecording(const std::wstring& path) {
  const DWORD attributes = Io().Attributes(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  HANDLE h = Io().Create(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t head[12] = {};
  DWORD got = 0;
  const bool ok = Io().Read(h, head, sizeof head, &got, nullptr) && got == sizeof head &&
                  memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0;
  Io().Close(h);
  return ok;
}

void TFileWriter_WAV::DeleteFollowingParts(int32_t fromPart) {
  for (int32_t k = fromPart; k > 0; ++k) {
    const std::wstring part = PartPath(k);
    if (!BelongsToRecording(part)) break;
    Io().Delete(part.c_str());
  }
}

DWORD TFileWriter_WAV::Open(wchar_t* path, DWORD flags, const SYSTEMTIME* localTime) {
  DWORD error = TFileWriter::Open(path, flags, localTime);
  if (error) return error;
  error = OpenFile(path, true);
  if (error) return error;
  uint64_t size = 0;
  if (!Io().Size(file_, &size)) return GetLastError();

  const bool overwrite = (flags_ & OLKWAVE_OPEN_OVERWRITE) != 0;
  if (!overwrite && size != 0) {
    if (flags_ & OLKWAVE_OPEN_SPLIT) {
      int32_t k = 1;
      while (PathExists(PartPath(k))) ++k;
      const int32_t last = k - 1 == 0 ? -1 : k - 1;
      if (last != part_) {
        Io().Close(file_);
        file_ = INVALID_HANDLE_VALUE;
        part_ = last;
        error = OpenFile(PartPath(part_), true);
        if (error) return error;
        if (!Io().Size(file_, &size)) return GetLastError();
      }
    }
    if (size < headerSize_) return ERROR_BAD_FORMAT;
    uint8_t* head = static_cast<uint8_t*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!head) return ERROR_OUTOFMEMORY;
    DWORD got = 0;
    error = ReadHead(head, 8192, &got);
    const bool same = !error && WavHeaderMatches(head, got, header_, headerSize_);
    VirtualFree(head, 0, MEM_RELEASE);
    if (error) return error;
    if (!same) return ERROR_BAD_FORMAT;
  } else {
    if (overwrite) DeleteFollowingParts(part_ < 1 ? 1 : part_ + 1);
    if (!Io().Seek(file_, 0) || !Io().SetEnd(file_)) return GetLastError();
  }
  owner_->RaiseEvent(OLKWAVE_WEV_FILE_OPENED, UINT_PTR(path_.c_str()), 0, 0);
  return 0;
}

void TFileWriter_WAV::Close() {
  if (file_ != INVALID_HANDLE_VALUE) {  // the thread never ran (or never got this far)
    uint64_t size = 1;
    Io().Size(file_, &size);
    Io().Close(file_);
    if (size == 0) Io().Delete(path_.c_str());
  }
  file_ = INVALID_HANDLE_VALUE;
  if (buffer_) VirtualFree(buffer_, 0, MEM_RELEASE);
  buffer_ = nullptr;
  for (QueuedBlock* b : queue_) free(b);
  queue_.clear();
}

DWORD TFileWriter_WAV::Start() {
  if (file_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  const uint64_t perSecond = uint64_t(FormatRate(format_)) * fileFrameBytes_;
  bufferSize_ = perSecond > 8388608 ? 8388608 : perSecond > 8191 ? uint32_t((perSecond + 4095) / 4096 * 4096) : 8192;

  uint64_t available = 0;
  if (Io().FreeSpace(folder_.c_str(), &available)) {
    const uint64_t need = 3 * perSecond > uint64_t(bufferSize_) + 512 ? 3 * perSecond : uint64_t(bufferSize_) + 512;
    if (available < (1ull << 32) && available < need) return ERROR_DISK_FULL;
  }  // a failed query does not stop a recording; the writes will tell

  dataEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  buffer_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, bufferSize_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  DWORD error = 0;
  if (!dataEvent_ || !stopEvent_) error = GetLastError();
  else if (!buffer_) error = ERROR_OUTOFMEMORY;

  uint64_t size = 0;
  if (!error && !Io().Size(file_, &size)) error = GetLastError();
  if (!error) {
    if (size == 0) {
      memcpy(buffer_, header_, headerSize_);
      fill_ = uint32_t(headerSize_);
      bufferPos_ = 0;
    } else {
      // Appending: the last partial sector goes back into the buffer, so that every write
      // stays sector-aligned (also for files shorter than one sector).
      bufferPos_ = size / kSectorBytes * kSectorBytes;
      fill_ = uint32_t(size - bufferPos_);
      DWORD got = 0;
      if (fill_ && (!Io().Seek(file_, bufferPos_) || !Io().Read(file_, buffer_, kSectorBytes, &got, nullptr)))
        error = GetLastError();
      else if (fill_ && got < fill_) error = ERROR_READ_FAULT;
      if (!error && !Io().Seek(file_, bufferPos_)) error = GetLastError();
    }
  }
  splitCounter_ = size == 0 ? headerSize_ : size;
  bytes_ = duration_ = frames_ = 0;
  if (!error) {
    owner_->RaiseEvent(OLKWAVE_WEV_PROGRESS, UINT_PTR(&bytes_), UINT_PTR(&duration_), 0);
    thread_ = CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr);
    if (!thread_) error = GetLastError();
    else SetThreadPriority(thread_, THREAD_PRIORITY_HIGHEST);
  }
  if (error) {
    if (dataEvent_) CloseHandle(dataEvent_);
    if (stopEvent_) CloseHandle(stopEvent_);
    dataEvent_ = stopEvent_ = nullptr;
    if (buffer_) VirtualFree(buffer_, 0, MEM_RELEASE);
    buffer_ = nullptr;
  }
  return error;
}

DWORD TFileWriter_WAV::Stop() {
  if (thread_) {
    SetEvent(stopEvent_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
    CloseHandle(dataEvent_);
    CloseHandle(stopEvent_);
    dataEvent_ = stopEvent_ = nullptr;
  }
  bytes_ = duration_ = 0;
  return 0;
}

BOOL TFileWriter_WAV::Write(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord) {
  (void)flags; (void)fromPreRecord;
  const size_t bytes = size_t(frames) * fileFrameBytes_;
  QueuedBlock* block = bytes <= 0xFFFFFFFFu ? static_cast<QueuedBlock*>(malloc(sizeof(QueuedBlock) + bytes)) : nullptr;
  if (!block) {
    FailData(ERROR_OUTOFMEMORY);
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  block->data = reinterpret_cast<uint8_t*>(block + 1);
  block->bytes = uint32_t(bytes);
  block->frames = frames;
  if (preConverted) copy_(block->data, samples, frames);
  else converter_(block->data, samples, frames);
  Locked lock(queueLock_);
  const bool wasEmpty = queue_.empty();
  try {
    queue_.push_back(block);
  } catch (const std::bad_alloc&) {
    free(block);  // the queue's own storage ran out: the block was never taken
    FailData(ERROR_OUTOFMEMORY);
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  if (wasEmpty) SetEvent(dataEvent_);
  return TRUE;
}

DWORD WINAPI TFileWriter_WAV::ThreadMain(void* self) {
  static_cast<TFileWriter_WAV*>(self)->Run();
  return 0;
}

DWORD TFileWriter_WAV::WriteOut() {
  DWORD written = 0;
  if (!Io().Write(file_, buffer_, bufferSize_, &written, nullptr)) return GetLastError();
  if (written != bufferSize_) return ERROR_WRITE_FAULT;
  bufferPos_ += bufferSize_;
  fill_ = 0;
  return 0;
}

DWORD TFileWriter_WAV::Complete() {
  if (file_ == INVALID_HANDLE_VALUE) return 0;
  Io().Close(file_);
  file_ = INVALID_HANDLE_VALUE;
  HANDLE h = Io().Create(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = 0, written = 0;
  if (fill_) {
    if (!Io().Seek(h, bufferPos_) || !Io().Write(h, buffer_, fill_, &written, nullptr)) {
      error = GetLastError();
    } else {
      // A full disk takes what fits and says so only by the count: the rest is lost.
      if (written != fill_) error = ERROR_WRITE_FAULT;
      if (!Io().SetEnd(h) && !error) error = GetLastError();
    }
  }
  uint64_t size = 0;
  if (Io().Size(h, &size) && size >= headerSize_) {
    uint8_t header[kWavHeaderMax];
    memcpy(header, header_, headerSize_);
    CompleteWavHeader(header, headerSize_, size);
    // The header is rewritten in place, which needs no new space even on a full disk.
    if (!Io().Seek(h, 0) || !Io().Write(h, header, DWORD(headerSize_), &written, nullptr)) {
      if (!error) error = GetLastError();
    } else if (written != headerSize_ && !error) {
      error = ERROR_WRITE_FAULT;
    }
  }
  Io().Close(h);
  fill_ = 0;
  return error;
}

DWORD TFileWriter_WAV::StartNextPart() {
  // The path first: when it cannot be built, the current part is still whole and open.
  const int32_t part = part_ < 1 ? 1 : part_ + 1;
  std::wstring next = PartPath(part);
  DWORD error = Complete();
  if (error) {
    FailData(error);
    return error;
  }
  part_ = part;
  file_ = Io().Create(next.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING);
  if (file_ == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    // The recording cannot go on: report it like any other data-path failure.
    FailData(error);
    return error;
  }
  path_.swap(next);
  owner_->RaiseEvent(OLKWAVE_WEV_FILE_OPENED, UINT_PTR(path_.c_str()), 0, 1);
  memcpy(buffer_, header_, headerSize_);
  fill_ = uint32_t(headerSize_);
  bufferPos_ = 0;
  splitCounter_ = headerSize_;
  return 0;
}

// Frames the recording may hold under the current size and time limits.
uint64_t TFileWriter_WAV::FramesAllowed() {
  uint64_t allowed = UINT64_MAX;
  const uint32_t seconds = owner_->TimeLimit();
  if (seconds) allowed = uint64_t(seconds) * FormatRate(format_);
  const uint64_t size = owner_->SizeLimit();
  if (size) {
    const uint64_t bySize = (size + fileFrameBytes_ - 1) / fileFrameBytes_;
    if (bySize < allowed) allowed = bySize;
  }
  return allowed;
}

void TFileWriter_WAV::Run() {
  // The thread owns file_ from here on; Close leaves it alone once the thread has run.
  DWORD error = 0;
  bool running = true, ended = false;
  while (!ended && !error) {
    QueuedBlock* block = nullptr;
    {
      Locked lock(queueLock_);
      if (!queue_.empty()) {
        block = queue_.front();
        queue_.pop_front();
        if (queue_.empty()) ResetEvent(dataEvent_);
      }
    }
    if (!block) {
      if (!running) break;
      HANDLE events[2] = {stopEvent_, dataEvent_};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) running = false;
      continue;
    }

    // A block that crosses a limit is written up to the limit, never dropped short of it.
    const uint64_t allowed = FramesAllowed();
    const uint64_t room = allowed > frames_ ? allowed - frames_ : 0;
    const uint32_t frames = uint32_t(block->frames < room ? block->frames : room);
    const uint32_t bytes = frames * fileFrameBytes_;
    splitCounter_ += bytes;
    frames_ += frames;
    bytes_ = frames_ * fileFrameBytes_;
    duration_ = SamplesToTime100ns(FormatRate(format_), frames_);
    for (uint32_t done = 0; done < bytes && !error;) {
      const uint32_t n = bytes - done < bufferSize_ - fill_ ? bytes - done : bufferSize_ - fill_;
      memcpy(buffer_ + fill_, block->data + done, n);
      fill_ += n;
      done += n;
      if (fill_ == bufferSize_) error = WriteOut();
    }
    free(block);
    if (error) break;
    owner_->RaiseEvent(OLKWAVE_WEV_PROGRESS, UINT_PTR(&bytes_), UINT_PTR(&duration_), 1);

    const uint32_t seconds = owner_->TimeLimit();
    const uint64_t sizeLimit = owner_->SizeLimit();
    if (seconds && duration_ / 10000000ull >= seconds) {
      owner_->SetLimitReached();
      owner_->RaiseEvent(OLKWAVE_WEV_TIME_LIMIT, 0, 0, 1);
      ended = true;
    } else if (sizeLimit && bytes_ >= sizeLimit) {
      owner_->SetLimitReached();
      owner_->RaiseEvent(OLKWAVE_WEV_SIZE_LIMIT, 0, 0, 1);
      ended = true;
    } else if ((flags_ & OLKWAVE_OPEN_SPLIT) && splitCounter_ >= owner_->SplitSize()) {
      // The next part's path is built here: out of memory ends the recording with its error.
      error = ThreadWall([&] { return StartNextPart(); });
      if (error && file_ == INVALID_HANDLE_VALUE) {
        FailData(error);  // once: a failure StartNextPart reported itself is not reported again
        return;           // the last part is complete
      }
    }
  }
  if (error) FailData(error);
  const DWORD completion = Complete();
  if (completion) FailData(completion);
}

}  // namespace

TFileWriter* CreateFormatWriter(WriterOwner* owner, DWORD flags, DWORD* error) {
  TFileWriter* writer = (flags & OLKWAVE_OPEN_OZB)   ? CreateOzbWriter(owner)
                        : (flags & OLKWAVE_OPEN_WAV) ? new (std::nothrow) TFileWriter_WAV(owner)
                                                     : CreateOkfWriter(owner);
  if (!writer) *error = ERROR_OUTOFMEMORY;
  return writer;
}

}  // namespace olkwave
