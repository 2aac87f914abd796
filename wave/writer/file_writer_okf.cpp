// TFileWriter_OKF: block-indexed OKF recordings. The caller's thread converts samples into
// blocks of a chunk (up to 16 blocks, 8 MB) and the writer thread writes whole chunks through
// an unbuffered handle, then the index (header and trailer) when a segment ends. Long
// recordings become a chain of part files; loop recordings reuse the blocks of one file.
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/block_reads.h"
#include "core/okf_format.h"
#include "core/recording_names.h"
#include "io/critical_section.h"
#include "io/file_io.h"
#include "olkwave_wall.h"
#include "writer/format_writers.h"
#include "writer/link_queue.h"
#include "writer/wave_file_writer.h"

namespace olkwave {

namespace {

using okf::kPage;
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;
constexpr uint64_t kChunkBytes = 8388608;
constexpr uint64_t kDiskReserve = 31457280;
constexpr uint64_t kSpaceUnknown = UINT64_MAX;
constexpr uint32_t kTrackValueBytes[okf::kTracks] = {8, 8, 32, 1, 1, 1, 2};

uint64_t Now() { return Io().SystemTime(); }

// Sector-aligned memory for unbuffered transfers.
uint8_t* AllocPages(uint64_t bytes) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, SIZE_T(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}
void FreePages(uint8_t* p) {
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

DWORD ReadAt(HANDLE file, uint64_t offset, uint8_t* into, DWORD bytes, DWORD* got) {
  *got = 0;
  if (!Io().Seek(file, offset) || !Io().Read(file, into, bytes, got, nullptr)) return GetLastError();
  return 0;
}

DWORD WriteAt(HANDLE file, uint64_t offset, const uint8_t* from, DWORD bytes) {
  DWORD written = 0;
  if (!Io().Seek(file, offset) || !Io().Write(file, from, bytes, &written, nullptr)) return GetLastError();
  return written == bytes ? 0 : ERROR_WRITE_FAULT;
}

// One part file of the recording. Shared by the writer and every chunk or index request queued
// for it; the last owner closes the file.
struct OkfPart {
  ~OkfPart() {
    if (file != INVALID_HANDLE_VALUE) Io().Close(file);
    FreePages(page);
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  // The page the header is written from: had with the part, so that closing it needs no memory.
  uint8_t* page = nullptr;
  std::wstring path;
  int32_t number = -1;
  okf::Header h;
  uint64_t bs = okf::BlockBytes(okf::kWriterExponent);
  uint32_t ring = kUnlimited;  // R
  uint32_t lastCapacity = 0;   // bytes ring block R-1 may hold
  bool hasIndex = true;
  std::vector<okf::SegmentEntry> segments;
  std::vector<okf::BlockEntry> blocks;
  // Writer thread: the first block whose chunk could not be written.
  bool writeFailed = false;
  uint32_t failedAt = 0;
};
typedef std::shared_ptr<OkfPart> PartRef;

struct Chunk {
  ~Chunk() { FreePages(memory); }
  // Makes a written chunk ready to take new blocks in the same memory.
  void Reset() {
    first = count = 0;
    bytes = 0;
    headerCopied = indexRequest = openRequest = false;
    part.reset();
  }
  uint8_t* memory = nullptr;  // N blocks, then a page for a copy of the header
  uint32_t first = 0, count = 0;
  uint64_t bytes = 0;
  bool headerCopied = false;
  bool indexRequest = false;
  // Asks the thread to create the part and write its first header (the next part of a split).
  bool openRequest = false;
  PartRef part;
  Chunk* next = nullptr;  // in the writer thread's queue
};

struct Track {
  uint8_t value[32] = {};
  bool hasValue = false, recorded = false, enabled = false;
  std::vector<uint8_t> items;  // packed items of the current block
};

class TFileWriter_OKF final : public TFileWriter {
 public:
  explicit TFileWriter_OKF(WriterOwner* owner) : TFileWriter(owner) {}
  ~TFileWriter_OKF() override { Close(); }

  DWORD Open(wchar_t* path, DWORD flags, const SYSTEMTIME* localTime) override;
  void Close() override;
  DWORD Start() override;
  DWORD Stop() override;
  void SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, TOlkWaveFormat format,
                 const TOlkWaveSampleFormat* sampleFormat) override;
  void SetInfo(DWORD kind, const void* data) override;
  void SetBlockInfo(const TOlkWaveBlockInfo* info, BYTE newStart) override;
  BOOL Write(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord) override;
  void MarkGap(uint64_t time) override;
  UINT64 GetBytesWritten() override;
  UINT64 GetDuration() override;

 private:
  // Open
  DWORD OpenPartFile(const std::wstring& path, DWORD share, DWORD disposition, HANDLE* file);
  DWORD ReadHeader(HANDLE file, uint64_t* length, okf::Header* h, bool* magic = nullptr);
  DWORD DeleteOldChain(const okf::Header& old);
  DWORD FollowChain();
  DWORD LoadIndex();
  void SizeRing(OkfPart* p);
  // Data path
  void SetTrack(uint32_t t, const void* value);
  void RecordPending(uint32_t frame);
  uint32_t PendingBytes() const;
  void RestartTracks();
  uint32_t TrackBytes() const;
  void WriteTracks(uint8_t* at);
  uint64_t BlockCapacity(uint32_t index) const;
  uint64_t AskFreeSpace() const;
  bool DiskHasRoom();
  BOOL WriteFrames(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord);
  bool RequestBlock(uint32_t index);
  void FinishBlock(bool final);
  DWORD CompleteBlock();
  bool HandChunk(Chunk* c);
  void HandHeldChunk();
  void QueueIndexRequest(Chunk* request);
  void QueueRequest(Chunk* request);
  bool Split();
  void ReportProgress();
  okf::SegmentEntry CurrentSegmentEntry() const;
  void CloseSegment();
  // Thread
  static DWORD WINAPI ThreadMain(void* self);
  void Run();
  void WriteChunk(Chunk* c);
  DWORD WriteIndex(OkfPart* p, bool* failedOnDisk);
  void OpenNextPart(OkfPart* p);
  void WaitIdle();

  PartRef cur_;  // the part being recorded
  bool opened_ = false;
  uint64_t bs_ = okf::BlockBytes(okf::kWriterExponent);
  uint32_t perChunk_ = 1;  // N
  uint32_t next_ = 0;
  Chunk* chunk_ = nullptr;  // held by the caller's thread
  uint8_t* block_ = nullptr;  // current block (inside chunk_), or null
  uint32_t blockIndex_ = 0;
  okf::BlockPrefix template_;
  uint32_t segFirst_ = 0, segLast_ = 0;
  uint64_t segFrames_ = 0, segBytes_ = 0;
  uint64_t bytesWritten_ = 0, durationWritten_ = 0, loopStart_ = 0;
  bool looped_ = false;
  uint64_t writerTime_ = 0;
  uint64_t progressBytes_ = 0, progressDuration_ = 0;
  BYTE kind_ = 0;
  DWORD parameter_ = 0, infoMask_ = 0;
  Track tracks_[okf::kTracks];

  CriticalSection lock_;  // queue, queued bytes, sticky-error test when queueing, spare chunks
  LinkQueue<Chunk> queue_;
  // The index request of Stop, made by Start: stopping needs no memory.
  Chunk* stopRequest_ = nullptr;
  // Written chunks whose memory is reused (no fresh pages per chunk); kept without allocating,
  // on the writer thread.
  static constexpr int kSpareChunks = 2;
  Chunk* spare_[kSpareChunks] = {};
  int spareCount_ = 0;
  uint64_t queuedBytes_ = 0;
  // The volume's free bytes when last asked (kSpaceUnknown: it did not tell). With queuedBytes_,
  // changed together with it on the writer thread, so that a written chunk counts once.
  uint64_t freeBytes_ = kSpaceUnknown;
  HANDLE thread_ = nullptr, stopEvent_ = nullptr, workEvent_ = nullptr, idleEvent_ = nullptr;
  volatile LONG indexError_ = 0;
  DWORD lastHeaderTick_ = 0;
  // Writer thread: a part could not be created, or the disk refused a chunk or an index; no
  // later part is begun.
  bool chainEnded_ = false;
};

// ---- Open -----------------------------------------------------------------------------------

DWORD TFileWriter_OKF::OpenPartFile(const std::wstring& path, DWORD share, DWORD disposition, HANDLE* file) {
  *file = Io().Create(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, disposition,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING);
  return *file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

// Reads and parses the first page: 0, kErrBadFormat, or a file-system error.
DWORD TFileWriter_OKF::ReadHeader(HANDLE file, uint64_t* length, okf::Header* h, bool* magic) {
  if (magic) *magic = false;
  if (!Io().Size(file, length)) return GetLastError();
  if (*length < okf::kHeaderBytes) return ERROR_BAD_FORMAT;
  uint8_t* page = AllocPages(kPage);
  if (!page) return ERROR_OUTOFMEMORY;
  DWORD got = 0;
  DWORD error = ReadAt(file, 0, page, kPage, &got);
  if (!error && got < kPage) error = ERROR_BAD_FORMAT;
  if (!error && magic) *magic = okf::HasOkfMagic(page, got);
  if (!error) error = okf::ParseHeader(page, h);
  FreePages(page);
  return error;
}

// Deletes the parts after this one of the chain the old file belonged to.
DWORD TFileWriter_OKF::DeleteOldChain(const okf::Header& old) {
  int missing = 0;
  for (int32_t j = cur_->number + 1 < 1 ? 1 : cur_->number + 1; j > 0; ++j) {
    const std::wstring path = PartPath(j);
    HANDLE f = INVALID_HANDLE_VALUE;
    const DWORD error = OpenPartFile(path, 0, OPEN_EXISTING, &f);
    if (error == ERROR_SHARING_VIOLATION) return error;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      if (++missing == 32) break;
      continue;
    }
    if (error) break;
    missing = 0;
    uint64_t length = 0;
    okf::Header h;
    const bool same = ReadHeader(f, &length, &h) == 0 && memcmp(h.chain, old.chain, 16) == 0;
    Io().Close(f);
    if (!same) break;
    Io().Delete(path.c_str());
  }
  return 0;
}

// With the split flag, an append continues in the chain's last part.
DWORD TFileWriter_OKF::FollowChain() {
  for (int32_t j = cur_->number + 1 < 1 ? 1 : cur_->number + 1; j > 0; ++j) {
    const std::wstring path = PartPath(j);
    HANDLE f = INVALID_HANDLE_VALUE;
    DWORD error = OpenPartFile(path, FILE_SHARE_READ, OPEN_EXISTING, &f);
    if (error == ERROR_SHARING_VIOLATION) return error;
    if (error) return 0;
    uint64_t length = 0;
    okf::Header h;
    bool magic = false;
    error = ReadHeader(f, &length, &h, &magic);
    if (error == ERROR_BAD_FORMAT && magic) {  // ours, but of a version we cannot continue
      Io().Close(f);
      return ERROR_BAD_FORMAT;
    }
    if (!error && memcmp(h.chain, cur_->h.chain, 16) != 0) error = ERROR_INVALID_DATA;
    if (!error && okf::CheckGeometry(h, length)) {
      Io().Close(f);
      return okf::kFileCorrupt;
    }
    if (error || h.ordinal <= cur_->h.ordinal) {
      Io().Close(f);
      return 0;
    }
    Io().Close(cur_->file);
    cur_->file = f;
    cur_->h = h;
    cur_->bs = okf::BlockBytes(h.exponent);
    cur_->number = j;
    cur_->path = path;
  }
  return 0;
}

// Index of an appended part: the trailer when it is valid, else rebuilt from the block
// prefixes (a writer that died leaves its blocks intact, and the header on disk may lag the
// blocks by up to a second).
DWORD TFileWriter_OKF::LoadIndex() {
  OkfPart* p = cur_.get();
  okf::Header& h = p->h;
  p->segments.clear();
  p->blocks.clear();
  p->hasIndex = true;
  uint64_t length = 0;
  if (!Io().Size(p->file, &length)) return GetLastError();
  uint64_t trailerOffset = 0, tail = 0;
  if (h.blocks > 0 && okf::IndexTailPlausible(h, length, &trailerOffset, &tail) && tail <= 0x7FFFFFFF) {
    uint8_t* t = AllocPages(tail);
    if (!t) return ERROR_OUTOFMEMORY;
    DWORD got = 0;
    const DWORD error = ReadAt(p->file, trailerOffset, t, DWORD(tail), &got);
    const bool ok = !error && got == tail && okf::ParseTrailer(h, t, got, &p->segments, &p->blocks);
    FreePages(t);
    if (error) return error;
    if (ok) return 0;
  }
  // Blocks are read a window of them at a time, so that their prefixes do not cost a read each.
  const uint64_t window = ScanWindowBytes(p->bs);
  uint8_t* scan = AllocPages(window);
  if (!scan) return ERROR_OUTOFMEMORY;
  DWORD error = 0;
  uint64_t scanAt = 0, scanGot = 0;
  const okf::PageReader read = [&](uint64_t offset, uint8_t* into) {
    if (offset < scanAt || offset + kPage > scanAt + scanGot) {
      const uint64_t end = std::min(offset + window, length / kPage * kPage);
      DWORD got = 0;
      scanAt = offset;
      scanGot = 0;
      error = end > offset ? ReadAt(p->file, offset, scan, DWORD(end - offset), &got) : ERROR_HANDLE_EOF;
      if (!error && got < kPage) error = ERROR_HANDLE_EOF;
      if (error) return false;
      scanGot = got;
    }
    memcpy(into, scan + (offset - scanAt), kPage);
    return true;
  };
  okf::RebuildFromPrefixes(&h, length, read, &p->segments, &p->blocks);
  FreePages(scan);
  return error;
}

void TFileWriter_OKF::SizeRing(OkfPart* p) {
  p->ring = kUnlimited;
  p->lastCapacity = uint32_t(p->bs);
  if (!(flags_ & (OLKWAVE_OPEN_SPLIT | OLKWAVE_OPEN_LOOP))) return;
  const okf::Header& h = p->h;
  if (h.ringPosition != 0 || (h.blocks > 0 && okf::BlocksEnd(h) >= owner_->SplitSize())) {
    p->ring = h.blocks;
    p->lastCapacity = h.lastPages * kPage;
    return;
  }
  const uint64_t s = owner_->SplitSize();
  const uint64_t c = s > okf::kHeaderBytes ? (s - okf::kHeaderBytes) / p->bs : 0;
  if (c * p->bs + 8192 > s) {
    p->ring = uint32_t(c);
  } else {
    p->ring = uint32_t(c + 1);
    p->lastCapacity = uint32_t((s - c * p->bs - 1) / kPage * kPage);
  }
  if (p->ring == 0) {  // a split size below one block still records one block per part
    p->ring = 1;
    p->lastCapacity = uint32_t(p->bs);
  }
}

DWORD TFileWriter_OKF::Open(wchar_t* path, DWORD flags, const SYSTEMTIME* localTime) {
  DWORD error = TFileWriter::Open(path, flags, localTime);
  if (error) return error;
  cur_.reset(new (std::nothrow) OkfPart);
  if (!cur_) return ERROR_OUTOFMEMORY;
  cur_->page = AllocPages(kPage);
  if (!cur_->page) {
    cur_.reset();
    return ERROR_OUTOFMEMORY;
  }
  cur_->path = path;
  cur_->number = part_;
  error = OpenPartFile(cur_->path, FILE_SHARE_READ, OPEN_ALWAYS, &cur_->file);
  if (error) {
    cur_.reset();
    return error;
  }
  uint64_t length = 0;
  if (!Io().Size(cur_->file, &length)) error = GetLastError();
  const bool fresh = (flags_ & OLKWAVE_OPEN_OVERWRITE) || length == 0;
  if (!error && fresh) {
    okf::Header old;
    uint64_t oldLength = 0;
    if (length >= okf::kHeaderBytes && ReadHeader(cur_->file, &oldLength, &old) == 0 && okf::ChainIsSet(old))
      error = DeleteOldChain(old);
    if (!error) {
      cur_->h = okf::Header();
      okf::PackHeader(cur_->h, cur_->page);
      error = WriteAt(cur_->file, 0, cur_->page, kPage);
      if (!error && !Io().SetEnd(cur_->file)) error = GetLastError();
      if (error) {
        Io().Close(cur_->file);
        cur_->file = INVALID_HANDLE_VALUE;
        Io().Delete(cur_->path.c_str());
      }
    }
    next_ = 0;
  } else if (!error) {
    error = ReadHeader(cur_->file, &length, &cur_->h);
    if (!error && okf::CheckGeometry(cur_->h, length)) error = okf::kFileCorrupt;
    if (!error) {
      cur_->bs = okf::BlockBytes(cur_->h.exponent);
      if (!(flags_ & OLKWAVE_OPEN_SPLIT)) {
        memset(cur_->h.chain, 0, 16);  // the file leaves its chain at the next index write
        cur_->h.ordinal = 0;
      } else if (okf::ChainIsSet(cur_->h)) {
        error = FollowChain();
      }
    }
    if (!error) error = LoadIndex();
    if (!error) next_ = cur_->h.ringPosition ? cur_->h.ringPosition : cur_->h.blocks;
  }
  if (error) {
    cur_.reset();
    return error;
  }
  bs_ = cur_->bs;
  SizeRing(cur_.get());
  opened_ = true;
  owner_->RaiseEvent(OLKWAVE_WEV_FILE_OPENED, UINT_PTR(cur_->path.c_str()), 0, 0);
  return 0;
}

void TFileWriter_OKF::Close() {
  Stop();
  // A part the writer thread could not create is no file of ours.
  if (cur_ && cur_->file != INVALID_HANDLE_VALUE && cur_->h.blocks == 0 && okf::ChainIsSet(cur_->h) &&
      cur_.use_count() == 1) {
    Io().Close(cur_->file);
    cur_->file = INVALID_HANDLE_VALUE;
    Io().Delete(cur_->path.c_str());
  }
  cur_.reset();
  opened_ = false;
}

void TFileWriter_OKF::SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, TOlkWaveFormat format,
                                const TOlkWaveSampleFormat* sampleFormat) {
  TFileWriter::SetFormat(kind, parameter, infoMask, format, sampleFormat);
  kind_ = kind;
  parameter_ = parameter;
  infoMask_ = infoMask & 0x7F;
  for (uint32_t t = 0; t < okf::kTracks; ++t) {
    tracks_[t].enabled = (infoMask_ >> t) & 1;
    if (!tracks_[t].enabled) tracks_[t].items.clear();
  }
}

// ---- Start and Stop -------------------------------------------------------------------------

// Bytes available on the volume of the recording, or kSpaceUnknown. A volume may take long to
// answer (a network folder whose link hangs): asked at Start and on the writer thread only.
uint64_t TFileWriter_OKF::AskFreeSpace() const {
  uint64_t available = 0;
  return Io().FreeSpace(folder_.c_str(), &available) ? available : kSpaceUnknown;
}

// Tests the space the volume had when last asked, less what is queued for it since.
bool TFileWriter_OKF::DiskHasRoom() {
  uint64_t available, queued;
  {
    Locked lock(lock_);
    available = freeBytes_;
    queued = queuedBytes_;
  }
  if (available == kSpaceUnknown) return true;  // the writes will tell
  const uint64_t need = uint64_t(perChunk_) * bs_ + 2ull * FormatRate(format_) * fileFrameBytes_ + queued +
                        (chunk_ ? chunk_->bytes : 0) + kDiskReserve +
                        (cur_ ? okf::TrailerLength(uint32_t(cur_->segments.size()), cur_->h.blocks) : 0);
  return available >= need;
}

DWORD TFileWriter_OKF::Start() {
  if (!opened_) return ERROR_INVALID_HANDLE;
  if (!cur_) return *stickyError_;
  if (thread_) return 0;
  perChunk_ = uint64_t(FormatRate(format_)) * fileFrameBytes_ >= bs_ ? uint32_t(kChunkBytes / bs_) : 1;
  if (perChunk_ == 0) perChunk_ = 1;
  {
    const uint64_t available = AskFreeSpace();
    Locked lock(lock_);
    freeBytes_ = available;
  }
  if (!DiskHasRoom()) return ERROR_DISK_FULL;
  stopRequest_ = new (std::nothrow) Chunk;
  if (!stopRequest_) return ERROR_OUTOFMEMORY;

  template_ = okf::BlockPrefix();
  template_.segment = cur_->h.nextSegment++;
  template_.kind = kind_;
  template_.format = format_ & ((uint64_t(1) << 42) - 1);
  template_.parameter = parameter_;
  template_.infoMask = infoMask_;
  segFirst_ = segLast_ = next_;
  loopStart_ = next_;
  segFrames_ = segBytes_ = bytesWritten_ = durationWritten_ = 0;
  looped_ = false;
  InterlockedExchange(&indexError_, 0);
  chainEnded_ = false;

  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  workEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  idleEvent_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  DWORD error = (!stopEvent_ || !workEvent_ || !idleEvent_) ? GetLastError() : 0;
  if (!error) {
    lastHeaderTick_ = GetTickCount();
    thread_ = CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr);
    if (!thread_) error = GetLastError();
    else SetThreadPriority(thread_, THREAD_PRIORITY_HIGHEST);
  }
  if (error) {
    for (HANDLE* e : {&stopEvent_, &workEvent_, &idleEvent_}) {
      if (*e) CloseHandle(*e);
      *e = nullptr;
    }
    delete stopRequest_;
    stopRequest_ = nullptr;
    return error;
  }
  progressBytes_ = progressDuration_ = 0;
  owner_->RaiseEvent(OLKWAVE_WEV_PROGRESS, UINT_PTR(&progressBytes_), UINT_PTR(&progressDuration_), 0);
  writerTime_ = 0;
  for (Track& t : tracks_) t.items.clear();
  return 0;
}

okf::SegmentEntry TFileWriter_OKF::CurrentSegmentEntry() const {
  okf::SegmentEntry s;
  s.kind = template_.kind;
  s.segment = template_.segment;
  s.format = template_.format;
  s.parameter = template_.parameter;
  s.firstBlock = segFirst_;
  s.lastBlock = segLast_;
  s.frames = segFrames_;
  s.sampleBytes = segBytes_;
  s.infoMask = template_.infoMask;
  return s;
}

void TFileWriter_OKF::CloseSegment() {
  if (segBytes_ > 0 && cur_->hasIndex) cur_->segments.push_back(CurrentSegmentEntry());
}

// Never throws, and the writer thread is stopped whatever happens: Stop runs again from the
// destructor after a Close that failed. Where memory for the index runs out, the part is closed
// without a trailer (its blocks' own prefixes index it for readers) and Stop answers
// ERROR_OUTOFMEMORY.
DWORD TFileWriter_OKF::Stop() {
  if (!thread_) return opened_ ? 0 : ERROR_INVALID_HANDLE;
  DWORD error = 0;
  if (cur_) {
    if (block_) {
      const bool final = blockIndex_ + 1 >= cur_->h.blocks;
      if (ThreadWall([&] {
            FinishBlock(final);
            return DWORD(0);
          })) {
        cur_->hasIndex = false;  // without an entry to add, finishing the block needs no memory
        FinishBlock(final);
        error = ERROR_OUTOFMEMORY;
      }
    }
    HandHeldChunk();
    if (ThreadWall([&] {
          CloseSegment();
          return DWORD(0);
        })) {
      cur_->hasIndex = false;
      error = ERROR_OUTOFMEMORY;
    }
    QueueIndexRequest(stopRequest_);
    stopRequest_ = nullptr;
  }
  WaitIdle();
  SetEvent(stopEvent_);
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
  for (HANDLE* e : {&stopEvent_, &workEvent_, &idleEvent_}) {
    CloseHandle(*e);
    *e = nullptr;
  }
  while (Chunk* c = queue_.Pop()) delete c;
  delete stopRequest_;
  stopRequest_ = nullptr;
  while (spareCount_ > 0) delete spare_[--spareCount_];
  queuedBytes_ = 0;
  delete chunk_;
  chunk_ = nullptr;
  block_ = nullptr;
  for (Track& t : tracks_) t.items.clear();
  bytesWritten_ = durationWritten_ = 0;
  if (!error) error = DWORD(indexError_);
  return error;
}

// ---- Information tracks ---------------------------------------------------------------------

void TFileWriter_OKF::SetTrack(uint32_t t, const void* value) {
  Track& k = tracks_[t];
  if (k.hasValue && memcmp(k.value, value, kTrackValueBytes[t]) == 0) return;
  memcpy(k.value, value, kTrackValueBytes[t]);
  k.hasValue = true;
  k.recorded = false;
}

void PackItem(uint32_t t, uint32_t frame, const uint8_t* value, uint8_t* item) {
  memset(item, 0, okf::TrackItemBytes(t));
  memcpy(item, &frame, 4);
  switch (t) {
    case 0: case 1: memcpy(item + 8, value, 8); break;
    case 2: memcpy(item + 4, value, 32); break;
    case 6: memcpy(item + 4, value, 2); break;
    default: item[4] = value[0]; break;
  }
}

uint32_t TFileWriter_OKF::TrackBytes() const {
  uint32_t m = 0;
  for (const Track& k : tracks_)
    if (k.enabled) m += 4 + uint32_t(k.items.size());
  return m;
}

// Bytes the changes not yet recorded would add to the current block.
uint32_t TFileWriter_OKF::PendingBytes() const {
  uint32_t m = 0;
  for (uint32_t t = 0; t < okf::kTracks; ++t) {
    const Track& k = tracks_[t];
    if (k.enabled && k.hasValue && !k.recorded) m += okf::TrackItemBytes(t);
  }
  return m;
}

void TFileWriter_OKF::RecordPending(uint32_t frame) {
  for (uint32_t t = 0; t < okf::kTracks; ++t) {
    Track& k = tracks_[t];
    if (!k.enabled || !k.hasValue || k.recorded) continue;
    const uint32_t size = okf::TrackItemBytes(t);
    if (k.items.empty() || okf::ItemFrame(&k.items[k.items.size() - size]) != frame) k.items.resize(k.items.size() + size);
    PackItem(t, frame, k.value, &k.items[k.items.size() - size]);
    k.recorded = true;
  }
}

void TFileWriter_OKF::RestartTracks() {
  for (Track& k : tracks_) {
    k.items.clear();
    k.recorded = false;
  }
  RecordPending(0);
}

void TFileWriter_OKF::WriteTracks(uint8_t* at) {
  for (uint32_t t = 0; t < okf::kTracks; ++t) {
    Track& k = tracks_[t];
    if (!k.enabled) continue;
    const uint32_t n = uint32_t(k.items.size() / okf::TrackItemBytes(t));
    const uint16_t count = uint16_t(n), bytes = uint16_t(k.items.size());
    memcpy(at, &count, 2);
    memcpy(at + 2, &bytes, 2);
    if (!k.items.empty()) memcpy(at + 4, k.items.data(), k.items.size());
    at += 4 + k.items.size();
    k.items.clear();
  }
}

void TFileWriter_OKF::SetInfo(DWORD kind, const void* data) {
  if (kind >= okf::kTracks) return;
  if (kind == InfoTime) memcpy(&writerTime_, data, 8);
  SetTrack(kind, data);
}

void TFileWriter_OKF::SetBlockInfo(const TOlkWaveBlockInfo* info, BYTE newStart) {
  if (newStart) {
    for (Track& t : tracks_) t.items.clear();
    writerTime_ = info->timeValid ? info->time : Now();
    SetTrack(InfoTime, &writerTime_);
  }
  if (info->frequencyPresent) SetTrack(InfoFrequency, &info->frequency);
  if (info->byte1Present) SetTrack(InfoByte1, &info->byte1);
  if (info->byte2Present) SetTrack(InfoByte2, &info->byte2);
  if (info->byte3Present) SetTrack(InfoByte3, &info->byte3);
  if (info->curvePresent) SetTrack(InfoCurve, info->curve);
  if (info->levelPresent) SetTrack(InfoLevel, &info->level);
}

void TFileWriter_OKF::MarkGap(uint64_t time) {
  writerTime_ = time;
  SetTrack(InfoTime, &writerTime_);
}

// ---- Data path ------------------------------------------------------------------------------

uint64_t TFileWriter_OKF::BlockCapacity(uint32_t index) const {
  return cur_->ring != kUnlimited && index == cur_->ring - 1 ? cur_->lastCapacity : bs_;
}

// The writer thread writes the current part's index behind the chunks already queued.
void TFileWriter_OKF::QueueIndexRequest(Chunk* request) {
  request->indexRequest = true;
  QueueRequest(request);
}

// Requests run on the writer thread in queue order with the chunks of the current part.
void TFileWriter_OKF::QueueRequest(Chunk* request) {
  request->part = cur_;
  Locked lock(lock_);
  queue_.Push(request);
  ResetEvent(idleEvent_);
  SetEvent(workEvent_);
}

// Blocks already filled go to the disk whatever error the recording has met since (memory, a
// trailer, the disk check): those were taken by Writes that succeeded. Only after a failed write
// of their own part are they dropped, as its blocks must stay contiguous.
bool TFileWriter_OKF::HandChunk(Chunk* c) {
  {
    Locked lock(lock_);
    OkfPart* p = c->part.get();
    if (!p->writeFailed) {
      queuedBytes_ += c->bytes;
      queue_.Push(c);
      ResetEvent(idleEvent_);
      SetEvent(workEvent_);
      return true;
    }
    // Blocks that will never reach the disk must not be indexed.
    if (c->count && c->first < p->failedAt) p->failedAt = c->first;
  }
  delete c;
  return false;
}

void TFileWriter_OKF::HandHeldChunk() {
  Chunk* c = chunk_;
  chunk_ = nullptr;
  block_ = nullptr;
  if (!c) return;
  if (c->count == 0) delete c;
  else HandChunk(c);
}

bool TFileWriter_OKF::RequestBlock(uint32_t index) {
  if (writerTime_) SetTrack(InfoTime, &writerTime_);
  if (chunk_) {
    if (!DiskHasRoom()) {
      HandHeldChunk();
      FailData(ERROR_DISK_FULL);
      return false;
    }
    if (chunk_->part == cur_ && (chunk_->count == 0 || index == chunk_->first + chunk_->count) &&
        chunk_->count < perChunk_) {
      if (chunk_->count == 0) chunk_->first = index;
      block_ = chunk_->memory + uint64_t(chunk_->count) * bs_;
      okf::PackPrefix(template_, block_);
      blockIndex_ = index;
      RestartTracks();
      return true;
    }
    Chunk* c = chunk_;
    chunk_ = nullptr;
    if (!HandChunk(c)) return false;
  }
  if (!DiskHasRoom()) {
    FailData(ERROR_DISK_FULL);
    return false;
  }
  if (*stickyError_) return false;
  Chunk* c = nullptr;
  {
    Locked lock(lock_);
    if (spareCount_ > 0) c = spare_[--spareCount_];
  }
  if (!c) {
    c = new (std::nothrow) Chunk;
    if (c) c->memory = AllocPages(uint64_t(perChunk_) * bs_ + kPage);
  }
  if (!c || !c->memory) {
    delete c;
    FailData(ERROR_OUTOFMEMORY);
    return false;
  }
  c->part = cur_;
  c->first = index;
  chunk_ = c;
  block_ = c->memory;
  okf::PackPrefix(template_, block_);
  blockIndex_ = index;
  RestartTracks();
  return true;
}

void TFileWriter_OKF::FinishBlock(bool final) {
  okf::BlockPrefix prefix = okf::ParsePrefix(block_);
  if (prefix.sampleBytes == 0) {  // nothing in it: the slot is reused
    block_ = nullptr;
    return;
  }
  OkfPart* p = cur_.get();
  okf::Header& h = p->h;
  const uint32_t a = blockIndex_;
  const bool appended = a >= p->blocks.size();
  const okf::BlockEntry old = appended ? okf::BlockEntry() : p->blocks[a];
  // The only allocation comes first: when it fails, the block is still current and nothing has
  // changed.
  if (p->hasIndex && appended) p->blocks.push_back({prefix.frames, prefix.sampleBytes});
  uint8_t* block = block_;
  block_ = nullptr;
  const uint64_t v = okf::RoundUpPage(okf::kPrefixBytes + uint64_t(prefix.sampleBytes) + TrackBytes());
  chunk_->count++;
  segFrames_ += prefix.frames;
  segBytes_ += prefix.sampleBytes;

  if (p->hasIndex && !appended) {
    // The ring overwrites block a: the oldest segment that starts there loses it.
    for (size_t s = 0; s < p->segments.size(); ++s) {
      okf::SegmentEntry& e = p->segments[s];
      if (e.firstBlock != a) continue;
      if (e.firstBlock == e.lastBlock) {
        p->segments.erase(p->segments.begin() + long(s));
      } else {
        e.firstBlock = (a + 1) % h.blocks;
        e.frames -= p->blocks[a].frames;
        e.sampleBytes -= p->blocks[a].sampleBytes;
      }
      break;
    }
    p->blocks[a] = {prefix.frames, prefix.sampleBytes};
  }
  const uint64_t used = okf::kPrefixBytes + uint64_t(prefix.sampleBytes) + TrackBytes();
  WriteTracks(block + okf::kPrefixBytes + prefix.sampleBytes);
  memset(block + used, 0, size_t(bs_ - used));  // chunk memory is reused: the rest must be zero
  if (writerTime_) SetTrack(InfoTime, &writerTime_);

  if (a < h.blocks) {
    if (segFirst_ != segLast_ && segFirst_ == a) {
      // The recording has come round to its own oldest block.
      segFirst_ = (a + 1) % h.blocks;
      segFrames_ -= old.frames;
      segBytes_ -= old.sampleBytes;
    }
    chunk_->bytes += bs_;
    h.ringPosition = (a + 1) % h.blocks;
  } else {
    h.blocks++;
    if (final) {
      chunk_->bytes += v;
      h.lastPages = uint32_t(v / kPage);
    } else {
      chunk_->bytes += bs_;
      h.lastPages = uint32_t(bs_ / kPage);
    }
  }
  segLast_ = a;
  okf::PackHeader(h, chunk_->memory + uint64_t(perChunk_) * bs_);
  chunk_->headerCopied = true;
  if (final || v != bs_ || chunk_->count == perChunk_) {
    Chunk* c = chunk_;
    chunk_ = nullptr;
    HandChunk(c);
  }
}

void TFileWriter_OKF::ReportProgress() {
  if (looped_) return;
  const uint32_t d = block_ ? okf::ParsePrefix(block_).frames : 0;
  progressBytes_ = bytesWritten_ + uint64_t(d) * fileFrameBytes_;
  progressDuration_ = durationWritten_ + SamplesToTime100ns(FormatRate(format_), d);
  owner_->RaiseEvent(OLKWAVE_WEV_PROGRESS, UINT_PTR(&progressBytes_), UINT_PTR(&progressDuration_), 1);
}

// Moves the recording to the next part file of the chain. Only memory work: the writer thread
// completes the old part and creates the next one in queue order, between their chunks, so that
// a Write at a part boundary never waits for the disk.
bool TFileWriter_OKF::Split() {
  HandHeldChunk();
  OkfPart* old = cur_.get();
  // What the split needs is had before anything changes: without it the recording stays in its
  // part as it was, and Stop closes the segment there, once.
  std::unique_ptr<Chunk> request, open;
  PartRef next;
  try {
    request.reset(new Chunk);
    open.reset(new Chunk);
    next = std::make_shared<OkfPart>();
    next->page = AllocPages(kPage);
    next->number = old->number >= INT32_MAX ? 1 : old->number < 1 ? 1 : old->number + 1;
    next->path = PartPath(next->number);
    if (segBytes_ > 0 && old->hasIndex) old->segments.reserve(old->segments.size() + 1);
  } catch (const std::bad_alloc&) {
    next.reset();
  }
  if (!request || !open || !next || !next->page) {
    FailData(ERROR_OUTOFMEMORY);
    return false;
  }
  if (!okf::ChainIsSet(old->h)) {
    GUID id;
    if (CoCreateGuid(&id) != S_OK) {
      // Any distinct non-zero value binds the parts; the clock is unique enough here.
      const uint64_t t = Now();
      memcpy(&id, &t, 8);
      const uint64_t c = uint64_t(GetCurrentProcessId()) << 32 | GetTickCount();
      memcpy(reinterpret_cast<uint8_t*>(&id) + 8, &c, 8);
    }
    memcpy(old->h.chain, &id, 16);
    old->h.ordinal = 0;
  }
  CloseSegment();
  // The next header is taken from the old one before the old part's index is queued: from then
  // on the writer thread owns the old header.
  next->bs = old->bs;
  next->h = old->h;
  next->h.ordinal = old->h.ordinal + 1;
  next->h.blocks = next->h.ringPosition = next->h.lastPages = 0;
  next->h.trailerOffset = 0;
  next->h.trailerLength = 0;
  next->h.updateTime = Now();
  okf::PackHeader(next->h, next->page);
  QueueIndexRequest(request.release());
  cur_ = next;
  open->openRequest = true;
  QueueRequest(open.release());
  SizeRing(cur_.get());
  next_ = 0;
  segFrames_ = segBytes_ = 0;
  segFirst_ = segLast_ = 0;
  loopStart_ = 0;
  return true;
}

// Memory that runs out in the middle of a Write ends the recording like any failure of the data
// path. Where it ran out, the current block and chunk are still whole (every allocation comes
// before the change it serves), so Stop finishes and writes them: the file keeps everything taken
// before, and of this call the frames that were already in blocks.
BOOL TFileWriter_OKF::Write(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord) {
  try {
    return WriteFrames(samples, frames, preConverted, flags, fromPreRecord);
  } catch (const std::bad_alloc&) {
    FailData(ERROR_OUTOFMEMORY);
    SetLastError(*stickyError_);
    return FALSE;
  }
}

BOOL TFileWriter_OKF::WriteFrames(const void* samples, DWORD frames, BYTE preConverted, DWORD flags,
                                  BYTE fromPreRecord) {
  (void)flags;
  if (!cur_) {
    SetLastError(*stickyError_ ? *stickyError_ : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!fromPreRecord && writerTime_ == 0) {
    writerTime_ = Now();
    SetTrack(InfoTime, &writerTime_);
  }
  if (block_) {
    const okf::BlockPrefix prefix = okf::ParsePrefix(block_);
    // Changes that would leave no room for a frame go to the next block (as its first items).
    if (okf::kPrefixBytes + uint64_t(prefix.sampleBytes) + TrackBytes() + PendingBytes() + fileFrameBytes_ >
        BlockCapacity(blockIndex_)) {
      if (CompleteBlock()) return TRUE;
    } else {
      RecordPending(prefix.frames);
    }
  }
  const uint8_t* in = static_cast<const uint8_t*>(samples);
  const uint32_t rate = FormatRate(format_);
  while (frames > 0) {
    if (!block_) {
      if (cur_->ring != kUnlimited && next_ >= cur_->ring) {
        if (flags_ & OLKWAVE_OPEN_SPLIT) {
          if (!Split()) {
            SetLastError(*stickyError_);
            return FALSE;
          }
        } else {
          next_ = 0;
        }
      }
      if (!RequestBlock(next_)) {
        SetLastError(*stickyError_ ? *stickyError_ : ERROR_WRITE_FAULT);
        return FALSE;
      }
      if ((flags_ & OLKWAVE_OPEN_LOOP) && next_ == loopStart_ && bytesWritten_ != 0) looped_ = true;
    }
    okf::BlockPrefix prefix = okf::ParsePrefix(block_);
    const uint64_t used = okf::kPrefixBytes + uint64_t(prefix.sampleBytes) + TrackBytes();
    const uint64_t capacity = BlockCapacity(blockIndex_);
    const uint64_t room = capacity > used ? (capacity - used) / fileFrameBytes_ : 0;
    const uint32_t n = uint32_t(frames < room ? frames : room);
    uint8_t* to = block_ + okf::kPrefixBytes + prefix.sampleBytes;
    if (n) {
      if (preConverted) copy_(to, in, n);
      else converter_(to, in, n);
      in += size_t(n) * (preConverted ? fileFrameBytes_ : clientFrameBytes_);
      if (writerTime_) writerTime_ += uint64_t(n) * 10000000ull / rate;
      prefix.frames += n;
      prefix.sampleBytes += n * fileFrameBytes_;
      okf::PackPrefix(prefix, block_);
      frames -= n;
    }
    if (frames == 0 && n < room) {
      ReportProgress();
      return TRUE;
    }
    // The block is full.
    if (CompleteBlock()) return TRUE;
  }
  return TRUE;
}

// Ends the current block as the recording goes on: it is counted and reported, and the limits
// are tested with it; a limit makes it the final block. Returns the limit event, or 0.
DWORD TFileWriter_OKF::CompleteBlock() {
  const okf::BlockPrefix prefix = okf::ParsePrefix(block_);
  const bool counted = !looped_ && prefix.sampleBytes;
  uint64_t bytes = bytesWritten_, duration = durationWritten_;
  if (counted) {
    bytes += okf::RoundUpPage(okf::kPrefixBytes + uint64_t(prefix.sampleBytes) + TrackBytes());
    duration += SamplesToTime100ns(FormatRate(format_), prefix.frames);
  }
  DWORD limit = 0;
  const uint64_t sizeLimit = owner_->SizeLimit();
  const uint32_t timeLimit = owner_->TimeLimit();
  if (sizeLimit && bytes >= sizeLimit) limit = OLKWAVE_WEV_SIZE_LIMIT;
  else if (timeLimit && duration >= uint64_t(timeLimit) * 10000000ull) limit = OLKWAVE_WEV_TIME_LIMIT;
  // The block is counted once it is finished: where finishing it runs out of memory it stays
  // current, for Stop, and is not counted twice.
  FinishBlock(limit != 0);
  bytesWritten_ = bytes;
  durationWritten_ = duration;
  if (counted) {
    progressBytes_ = bytesWritten_;
    progressDuration_ = durationWritten_;
    owner_->RaiseEvent(OLKWAVE_WEV_PROGRESS, UINT_PTR(&progressBytes_), UINT_PTR(&progressDuration_), 1);
  }
  ++next_;
  if (limit) {
    owner_->SetLimitReached();
    owner_->RaiseEvent(limit, 0, 0, 1);
  }
  return limit;
}

UINT64 TFileWriter_OKF::GetBytesWritten() {
  if (looped_ || !block_) return bytesWritten_;
  return bytesWritten_ + okf::ParsePrefix(block_).sampleBytes;
}

UINT64 TFileWriter_OKF::GetDuration() {
  if (looped_ || !block_) return durationWritten_;
  return durationWritten_ + SamplesToTime100ns(FormatRate(format_), okf::ParsePrefix(block_).frames);
}

// ---- Writer thread --------------------------------------------------------------------------

void TFileWriter_OKF::WaitIdle() {
  if (idleEvent_) WaitForSingleObject(idleEvent_, INFINITE);
}

DWORD WINAPI TFileWriter_OKF::ThreadMain(void* self) {
  static_cast<TFileWriter_OKF*>(self)->Run();
  return 0;
}

void TFileWriter_OKF::WriteChunk(Chunk* c) {
  OkfPart* p = c->part.get();
  if (p->writeFailed) return;  // nothing after a failed write: the blocks must stay contiguous
  DWORD error = WriteAt(p->file, okf::kHeaderBytes + uint64_t(c->first) * p->bs, c->memory, DWORD(c->bytes));
  if (!error && c->headerCopied && GetTickCount() - lastHeaderTick_ >= 1000) {
    error = WriteAt(p->file, 0, c->memory + uint64_t(perChunk_) * p->bs, kPage);
    lastHeaderTick_ = GetTickCount();
  }
  if (error) {
    {
      Locked lock(lock_);
      if (!p->writeFailed || c->first < p->failedAt) p->failedAt = c->first;
      p->writeFailed = true;
    }
    chainEnded_ = true;
    FailData(error);
  }
}

// Writes header and trailer of a part. After a failed block write only the blocks before it
// are indexed, so that what reached the disk stays readable. *failedOnDisk: the disk refused the
// header that holds the index. A part whose header is written is followed by readers without
// its trailer (its blocks' prefixes index it) and whatever lies past its end: a failed trailer
// or end of file is the recording's error, but the chain goes on.
DWORD TFileWriter_OKF::WriteIndex(OkfPart* p, bool* failedOnDisk) {
  okf::Header& h = p->h;
  if (p->writeFailed) {
    if (h.ringPosition == 0 && p->failedAt < h.blocks) {
      h.blocks = p->failedAt;
      h.lastPages = h.blocks ? uint32_t(p->bs / kPage) : 0;
      if (p->blocks.size() > h.blocks) p->blocks.resize(h.blocks);
      for (size_t s = p->segments.size(); s-- > 0;) {
        okf::SegmentEntry& e = p->segments[s];
        if (e.firstBlock >= h.blocks) {
          p->segments.erase(p->segments.begin() + long(s));
          continue;
        }
        if (e.lastBlock >= h.blocks) {
          e.lastBlock = h.blocks - 1;
          e.frames = e.sampleBytes = 0;
          for (uint32_t b = e.firstBlock; b <= e.lastBlock; ++b) {
            e.frames += p->blocks[b].frames;
            e.sampleBytes += p->blocks[b].sampleBytes;
          }
        }
      }
    } else if (h.ringPosition != 0) {
      p->hasIndex = false;  // which ring blocks are new is unknown; readers rebuild
    }
  }
  h.updateTime = Now();
  const uint64_t t = h.blocks > 0 ? okf::BlocksEnd(h) : okf::kHeaderBytes;
  // Where the trailer's memory runs out the part is still closed, with its header and without a
  // trailer (its blocks' prefixes index it for readers), and the shortage is the answer.
  uint8_t* trailer = nullptr;
  uint64_t trailerBytes = 0;
  const DWORD shortage = !p->hasIndex ? 0 : ThreadWall([&] {
    std::vector<uint8_t> packed;
    okf::PackTrailer(h.updateTime, p->segments, p->blocks, &packed);
    trailer = AllocPages(packed.size());
    if (!trailer) return DWORD(ERROR_OUTOFMEMORY);
    memcpy(trailer, packed.data(), packed.size());
    trailerBytes = packed.size();
    return DWORD(0);
  });
  h.trailerOffset = trailer ? t : 0;
  h.trailerLength = trailer ? okf::TrailerLength(uint32_t(p->segments.size()), h.blocks) : 0;
  okf::PackHeader(h, p->page);
  DWORD error = WriteAt(p->file, 0, p->page, kPage);
  *failedOnDisk = error != 0;
  if (!error && trailer) error = WriteAt(p->file, t, trailer, DWORD(trailerBytes));
  FreePages(trailer);
  const uint64_t end = error ? t : t + trailerBytes;
  if (!Io().Seek(p->file, end) || !Io().SetEnd(p->file)) {
    if (!error) error = GetLastError();
  }
  return shortage ? shortage : error;
}

// The next part of a split: created with its first header, before its chunks are written. A
// part that cannot be created or begun ends the recording with that error (without event 1, as
// the Write that split would have answered it): its chunks are dropped, the parts before it stay
// complete. After that, or after a failed write of a chunk or an index, the parts queued behind
// are not created: the recording has ended where the writer found the failure.
void TFileWriter_OKF::OpenNextPart(OkfPart* p) {
  if (chainEnded_) {
    Locked lock(lock_);
    p->writeFailed = true;
    p->failedAt = 0;
    return;
  }
  DWORD error = OpenPartFile(p->path, FILE_SHARE_READ, OPEN_ALWAYS, &p->file);
  if (!error) {
    ThreadWall([&] {
      owner_->RaiseEvent(OLKWAVE_WEV_FILE_OPENED, UINT_PTR(p->path.c_str()), 0, 1);
      return DWORD(0);
    });
    error = WriteAt(p->file, 0, p->page, kPage);
    if (!error && !Io().SetEnd(p->file)) error = GetLastError();
  }
  if (!error) return;
  // The error is stored before the part is marked, so that a Write that meets the mark finds it.
  SetSticky(error);
  chainEnded_ = true;
  Locked lock(lock_);
  p->writeFailed = true;
  p->failedAt = 0;
}

void TFileWriter_OKF::Run() {
  HANDLE events[2] = {stopEvent_, workEvent_};
  for (;;) {
    Chunk* c = nullptr;
    {
      Locked lock(lock_);
      c = queue_.Pop();
    }
    if (!c) {
      {
        Locked lock(lock_);
        if (queue_.Empty()) {
          ResetEvent(workEvent_);
          SetEvent(idleEvent_);
        }
      }
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        Locked lock(lock_);
        if (queue_.Empty()) return;
      }
      continue;
    }
    if (c->openRequest) {
      OpenNextPart(c->part.get());
    } else if (c->indexRequest) {
      // A part that could not be created has nothing to index; its error is the recording's.
      // The trailer is built here: out of memory ends the recording like a failed write, but
      // the part's header is written all the same and the chain stays readable through it.
      bool failedOnDisk = false;
      const DWORD error = c->part->file == INVALID_HANDLE_VALUE
                              ? 0
                              : ThreadWall([&] { return WriteIndex(c->part.get(), &failedOnDisk); });
      if (error) {
        // A recording without its index is not a success. Where the disk refused the header
        // with the index the recording ends there: a later part would hold frames that a reader
        // starting at the first part never reaches.
        InterlockedCompareExchange(&indexError_, LONG(error), 0);
        if (failedOnDisk) chainEnded_ = true;
        FailData(error);
      }
    } else {
      WriteChunk(c);
    }
    // What the disk took is now in the volume's own figure.
    const uint64_t available = AskFreeSpace();
    {
      Locked lock(lock_);
      freeBytes_ = available;
      queuedBytes_ -= c->bytes;
      if (c->memory && spareCount_ < kSpareChunks) {
        c->Reset();
        spare_[spareCount_++] = c;
        c = nullptr;
      }
    }
    delete c;
  }
}

}  // namespace

TFileWriter* CreateOkfWriter(WriterOwner* owner) { return new (std::nothrow) TFileWriter_OKF(owner); }

}  // namespace olkwave
