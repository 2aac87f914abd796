// TFileWriter_OZB: OZB recordings. The caller's thread fills 262144-byte blocks (samples and
// change lists); the writer thread appends them to the file through a buffered handle,
// rewrites the header now and then, and moves to the next part file at the split size.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/block_reads.h"
#include "core/ozb_format.h"
#include "core/recording_names.h"
#include "io/critical_section.h"
#include "io/file_io.h"
#include "olkwave_wall.h"
#include "writer/format_writers.h"
#include "writer/link_queue.h"
#include "writer/wave_file_writer.h"

namespace olkwave {

namespace {

using ozb::kBlockHeaderBytes;
using ozb::kItemBytes;

// The caller's clock, in the same units as writerTime_; Write advances that value in 100 ns steps.
uint64_t Now() { return Io().SystemTime(); }

// Returns 0 on success, the system error if the seek or the write fails, and ERROR_WRITE_FAULT if
// fewer than the requested bytes were written.
DWORD WriteAt(HANDLE file, uint64_t offset, const void* from, DWORD bytes) {
  DWORD written = 0;
  if (!Io().Seek(file, offset) || !Io().Write(file, from, bytes, &written, nullptr)) return GetLastError();
  return written == bytes ? 0 : ERROR_WRITE_FAULT;
}

// Returns 0 on success, the system error if the seek or the read fails, and ERROR_HANDLE_EOF on a
// short read, such as a file that ends inside the range.
DWORD ReadAt(HANDLE file, uint64_t offset, void* into, DWORD bytes) {
  DWORD got = 0;
  if (!Io().Seek(file, offset) || !Io().Read(file, into, bytes, &got, nullptr)) return GetLastError();
  return got == bytes ? 0 : ERROR_HANDLE_EOF;
}

// One change-list entry. FinishBlock copies the first kItemBytes bytes of this struct into the
// block as they are, so the field order is the order of the bytes on disk.
struct ListItem {
  uint32_t timeOfDay, day, value;
};

// A change list: level, frequency or byte value (list mask bits 0, 1, 2).
struct ChangeList {
  // hasValue stays false until SetList is first called; RecordChanges skips lists without a value,
  // so no item is written before a value is known.
  bool enabled = false, hasValue = false;
  uint32_t value = 0;
  std::vector<ListItem> items;
};

// A block and its place in the writer thread's queue, in one allocation: queueing a block needs
// no memory, so stopping cannot run out of it.
struct QueuedBlock {
  // Data() points just past this struct; NewBlock allocates sizeof(QueuedBlock) plus
  // header_.blockSize bytes, so the block bytes follow it directly.
  QueuedBlock* next;
  uint32_t frames;
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

class TFileWriter_OZB final : public TFileWriter {
 public:
  explicit TFileWriter_OZB(WriterOwner* owner) : TFileWriter(owner) {}
  // Close runs Stop first, so the writer thread has flushed and exited before the handles and
  // blocks are freed.
  ~TFileWriter_OZB() override { Close(); }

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
  DWORD OpenFile(const std::wstring& path, DWORD disposition);
  DWORD AppendTo(uint64_t length);
  void SetList(int list, uint32_t value);
  uint32_t ListItems() const;
  void RecordChanges();
  bool NewBlock();
  void FinishBlock();
  bool TestLimits();
  uint64_t CurrentBlockBytes() const;
  void Progress(uint64_t bytes, uint64_t duration);
  static DWORD WINAPI ThreadMain(void* self);
  void Run();
  DWORD WriteBlock(QueuedBlock* b);
  DWORD CompletePart();

  ozb::Header header_;
  HANDLE file_ = INVALID_HANDLE_VALUE;  // held until the thread takes it over
  std::wstring path_;
  // Time of the next frame to be written, in 100 ns units. Write advances it per batch of frames,
  // and SetInfo, SetBlockInfo and MarkGap can overwrite it.
  uint64_t writerTime_ = 0;
  QueuedBlock* held_ = nullptr;  // the current block
  uint8_t* block_ = nullptr;     // its bytes
  // The value of writerTime_ when the current block was started; FinishBlock stores it in the
  // block header as a day and a time of day.
  uint64_t blockTime_ = 0;
  uint32_t blockFrames_ = 0;
  ChangeList lists_[3];
  // Four bytes for each enabled list. The per-list item counts sit right after the block header,
  // ahead of the frames.
  uint32_t countBytes_ = 0;
  // bytesWritten_ grows by a whole blockSize for each finished block, because every block takes
  // that much room on disk however full it is.
  uint64_t bytesWritten_ = 0, durationWritten_ = 0;
  // The progress event receives the addresses of these two values, so they must stay members and
  // cannot be locals.
  uint64_t progressBytes_ = 0, progressDuration_ = 0;

  // Guards queue_ together with the setting and resetting of workEvent_, so the event matches
  // whether the queue is empty on both threads.
  CriticalSection lock_;
  LinkQueue<QueuedBlock> queue_;
  HANDLE thread_ = nullptr, stopEvent_ = nullptr, workEvent_ = nullptr;
  // Thread state: the part being written and its length.
  HANDLE threadFile_ = INVALID_HANDLE_VALUE;
  std::wstring threadPath_;
  // The file offset where the next block goes: the header plus every block already in the part.
  uint64_t fileLength_ = 0;
  DWORD lastHeaderTick_ = 0;
};

// On failure file_ is INVALID_HANDLE_VALUE and path_ keeps its old value.
DWORD TFileWriter_OZB::OpenFile(const std::wstring& path, DWORD disposition) {
  file_ = Io().Create(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, disposition, FILE_ATTRIBUTE_NORMAL);
  if (file_ == INVALID_HANDLE_VALUE) return GetLastError();
  path_ = path;
  return 0;
}

void TFileWriter_OZB::SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, TOlkWaveFormat format,
                                const TOlkWaveSampleFormat* sampleFormat) {
  TFileWriter::SetFormat(kind, parameter, infoMask, format, sampleFormat);
  header_.format = format;
  header_.kind = kind;
  header_.parameter = parameter;
  // Bit i of listMask stands for lists_[i]. For example, with level and byte enabled the mask is
  // 0b101 = 5 and countBytes_ is 8.
  lists_[0].enabled = (infoMask >> InfoLevel) & 1;
  lists_[1].enabled = (infoMask >> InfoFrequency) & 1;
  lists_[2].enabled = (infoMask >> InfoByte1) & 1;
  header_.listMask = 0;
  countBytes_ = 0;
  for (int i = 0; i < 3; ++i) {
    if (lists_[i].enabled) {
      header_.listMask |= 1u << i;
      countBytes_ += 4;
    } else {
      lists_[i].items.clear();
    }
  }
}

// Appends to an existing recording. The blocks the header counts are kept whatever they hold;
// past them (the header on disk may lag the blocks of a writer that died) the blocks up to the
// first one whose counts do not fit are kept, and the rest, a torn block at the end too, is cut
// off. A failed read fails the append and leaves the file as it was.
DWORD TFileWriter_OZB::AppendTo(uint64_t length) {
  uint8_t raw[ozb::kHeaderBytes];
  if (length < ozb::kHeaderBytes) return ERROR_BAD_FORMAT;
  if (const DWORD error = ReadAt(file_, 0, raw, sizeof raw)) return error;
  if (!ozb::HasOzbMagic(raw, sizeof raw)) return ERROR_BAD_FORMAT;
  ozb::Header h;
  uint8_t mine[ozb::kHeaderBytes];
  ozb::PackHeader(header_, mine);
  // The block must hold its header, the counts, two items for each of three lists and at least one
  // frame, and it must use the same lists as this writer.
  if (ozb::ParseHeader(raw, &h) != 0 || !ozb::BlockSizeUsable(h.blockSize, h.listMask) ||
      h.blockSize < kBlockHeaderBytes + countBytes_ + 3 * 2 * kItemBytes + fileFrameBytes_ ||
      h.listMask != header_.listMask ||
      memcmp(raw + ozb::kWaveFormatOffset, mine + ozb::kWaveFormatOffset, ozb::kWaveFormatCompared) != 0)
    return ERROR_BAD_FORMAT;
  // Whole blocks only: a partial block at the end is not counted and is cut off below.
  const uint64_t whole = (length - ozb::kHeaderBytes) / h.blockSize;
  // The block headers are read a window of blocks at a time, not one read each.
  const uint64_t perWindow = ScanWindowBytes(h.blockSize) / h.blockSize;
  std::vector<uint8_t> window;
  try {
    window.resize(size_t(perWindow * h.blockSize));
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
  // The header's block count, capped at what the file really holds.
  const uint64_t counted = std::min<uint64_t>(h.blocks, whole);
  uint64_t blocks = 0, frames = 0;
  // The block count is capped at 0xFFFFFFFF because the header stores it as 32 bits.
  for (bool fits = true; fits && blocks < whole && blocks < 0xFFFFFFFFu;) {
    const uint64_t n = std::min(perWindow, whole - blocks);
    const DWORD error = ReadAt(file_, ozb::kHeaderBytes + blocks * h.blockSize, window.data(), DWORD(n * h.blockSize));
    if (error) return error;
    for (uint64_t k = 0; k < n && blocks < 0xFFFFFFFFu; ++k, ++blocks) {
      const ozb::BlockHeader bh = ozb::ParseBlockHeader(&window[size_t(k * h.blockSize)]);
      fits = ozb::BlockCountsFit(bh, h.blockSize, countBytes_, fileFrameBytes_);
      if (fits) frames += bh.frames;
      else if (blocks >= counted) break;
      else fits = true;  // counted: kept as it is, its frames are not ours to count
    }
  }
  // Cuts the file right after the last kept block; Run later appends at this same offset.
  if (!Io().Seek(file_, ozb::kHeaderBytes + blocks * h.blockSize) || !Io().SetEnd(file_)) return GetLastError();
  h.blocks = uint32_t(blocks);
  h.totalFrames = frames;
  h.lastBlock = blocks ? uint32_t(blocks - 1) : 0;
  // Keeps firstBlock inside the kept blocks; for example, firstBlock 7 with 5 blocks becomes 2.
  h.firstBlock = blocks ? h.firstBlock % uint32_t(blocks) : 0;
  h.format = header_.format;
  if (!h.endMark) h.kind = header_.kind;
  // From here on, the file's own block size and counts are used, not the defaults.
  header_ = h;
  return 0;
}

DWORD TFileWriter_OZB::Open(wchar_t* path, DWORD flags, const SYSTEMTIME* localTime) {
  DWORD error = TFileWriter::Open(path, flags, localTime);
  if (error) return error;
  error = OpenFile(path, OPEN_ALWAYS);
  if (error) return error;
  uint64_t length = 0;
  if (!Io().Size(file_, &length)) error = GetLastError();
  // An existing, non-empty file opened without the overwrite flag is appended to.
  if (!error && !(flags_ & OLKWAVE_OPEN_OVERWRITE) && length != 0) {
    if (flags_ & OLKWAVE_OPEN_SPLIT) {
      // Finds the first missing part number. If parts 1 and 2 exist, n is 3 and last is 2; if part
      // 1 is missing, last is -1.
      int32_t n = 1;
      while (n < INT32_MAX && PathExists(PartPath(n))) ++n;
      const int32_t last = n - 1 == 0 ? -1 : n - 1;
      if (last != part_) {
        Io().Close(file_);
        file_ = INVALID_HANDLE_VALUE;
        part_ = last;
        error = OpenFile(PartPath(part_), OPEN_ALWAYS);
        if (!error && !Io().Size(file_, &length)) error = GetLastError();
      }
    }
    if (!error) error = AppendTo(length);
  } else if (!error) {
    if (flags_ & OLKWAVE_OPEN_OVERWRITE) {
      // Overwriting deletes the parts after the current one, up to the first part number that does
      // not exist.
      for (int32_t k = part_ < 1 ? 1 : part_ + 1; k > 0 && k < INT32_MAX; ++k) {
        const std::wstring next = PartPath(k);
        if (!PathExists(next)) break;
        Io().Delete(next.c_str());
      }
    }
    // A new or overwritten file gets a header with zero counts and the default block size; SetEnd
    // then drops any older content past that header.
    header_.blocks = 0;
    header_.totalFrames = 0;
    header_.firstBlock = header_.lastBlock = 0;
    header_.durationSeconds = 0;
    header_.blockSize = ozb::kBlockBytes;
    uint8_t raw[ozb::kHeaderBytes];
    ozb::PackHeader(header_, raw);
    error = WriteAt(file_, 0, raw, sizeof raw);
    if (!error && !Io().SetEnd(file_)) error = GetLastError();
    if (error) {
      Io().Close(file_);
      file_ = INVALID_HANDLE_VALUE;
      // If the header write fails, the file at path_ is deleted.
      Io().Delete(path_.c_str());
      return error;
    }
  }
  // Errors from the size query or the append close the handle but leave the file on disk.
  if (error) {
    if (file_ != INVALID_HANDLE_VALUE) Io().Close(file_);
    file_ = INVALID_HANDLE_VALUE;
    return error;
  }
  owner_->RaiseEvent(OLKWAVE_WEV_FILE_OPENED, UINT_PTR(path_.c_str()), 0, 0);
  return 0;
}

void TFileWriter_OZB::Close() {
  Stop();
  if (file_ != INVALID_HANDLE_VALUE) Io().Close(file_);
  file_ = INVALID_HANDLE_VALUE;
  while (QueuedBlock* b = queue_.Pop()) free(b);
  free(held_);
  held_ = nullptr;
  block_ = nullptr;
}

DWORD TFileWriter_OZB::Start() {
  if (path_.empty()) return ERROR_INVALID_HANDLE;
  // Calling Start while the writer thread is already running does nothing.
  if (thread_) return 0;
  const uint64_t perSecond = uint64_t(FormatRate(format_)) * fileFrameBytes_;
  uint64_t available = 0;
  // Refuses to start when the known free space is below three seconds of frames. For example,
  // 48000 Hz at 4 bytes per frame needs 576000 bytes. If the free-space query fails, this check is
  // skipped.
  if (Io().FreeSpace(folder_.c_str(), &available) && available < 3 * perSecond) return ERROR_DISK_FULL;
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  workEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD error = (!stopEvent_ || !workEvent_) ? GetLastError() : 0;
  bytesWritten_ = durationWritten_ = 0;
  if (!error) {
    thread_ = CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr);
    if (!thread_) error = GetLastError();
  }
  if (error) {
    for (HANDLE* e : {&stopEvent_, &workEvent_}) {
      if (*e) CloseHandle(*e);
      *e = nullptr;
    }
    return error;
  }
  progressBytes_ = progressDuration_ = 0;
  owner_->RaiseEvent(OLKWAVE_WEV_PROGRESS, UINT_PTR(&progressBytes_), UINT_PTR(&progressDuration_), 0);
  return 0;
}

DWORD TFileWriter_OZB::Stop() {
  if (!thread_) return 0;
  // Flushes a partly filled block so its frames reach the file. After FinishBlock, held_ is null,
  // so the free below only releases a block that has no frames.
  if (block_ && blockFrames_) FinishBlock();
  free(held_);
  held_ = nullptr;
  block_ = nullptr;
  // The thread drains every queued block before it exits, and then completes the part.
  SetEvent(stopEvent_);
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
  for (HANDLE* e : {&stopEvent_, &workEvent_}) {
    CloseHandle(*e);
    *e = nullptr;
  }
  while (QueuedBlock* b = queue_.Pop()) free(b);
  for (ChangeList& l : lists_) l.items.clear();
  bytesWritten_ = durationWritten_ = 0;
  return 0;
}

// ---- Change lists ---------------------------------------------------------------------------

void TFileWriter_OZB::SetList(int list, uint32_t value) {
  // The value is only stored here; RecordChanges turns it into an item at the next write or the
  // next new block.
  lists_[list].value = value;
  lists_[list].hasValue = true;
}

uint32_t TFileWriter_OZB::ListItems() const {
  uint32_t n = 0;
  for (const ChangeList& l : lists_) n += uint32_t(l.items.size());
  return n;
}

// Stamps each changed value with writerTime_. An item is added only when the value differs from
// the last item in this block, so the levels 5, 5, 7 seen on three writes give two items.
void TFileWriter_OZB::RecordChanges() {
  uint32_t day, ms;
  ozb::FileTimeToDay(writerTime_, &day, &ms);
  for (ChangeList& l : lists_) {
    if (!l.enabled || !l.hasValue) continue;
    if (!l.items.empty() && l.items.back().value == l.value) continue;
    l.items.push_back({ms, day, l.value});
  }
}

void TFileWriter_OZB::SetInfo(DWORD kind, const void* data) {
  switch (kind) {
    case InfoTime: memcpy(&writerTime_, data, 8); break;
    case InfoFrequency: {
      uint64_t hz;
      memcpy(&hz, data, 8);
      // The frequency is cut to 32 bits for the list.
      SetList(1, uint32_t(hz));
      break;
    }
    case InfoByte1: SetList(2, *static_cast<const uint8_t*>(data)); break;
    case InfoLevel: {
      int16_t tenths;
      memcpy(&tenths, data, 2);
      SetList(0, ozb::LevelListValue(tenths));
      break;
    }
    default: break;
  }
}

void TFileWriter_OZB::SetBlockInfo(const TOlkWaveBlockInfo* info, BYTE newStart) {
  if (newStart) {
    // A new start takes the block's own time when it is valid, otherwise the current clock, and
    // drops the items gathered so far for the current block.
    writerTime_ = info->timeValid ? info->time : Now();
    for (ChangeList& l : lists_) l.items.clear();
  }
  if (info->frequencyPresent) SetList(1, uint32_t(info->frequency));
  if (info->byte1Present) SetList(2, info->byte1);
  if (info->levelPresent) SetList(0, ozb::LevelListValue(info->level));
}

// The next frames start a block with the new time. The block this ends is a finished block like
// any other: the limits are tested with it.
void TFileWriter_OZB::MarkGap(uint64_t time) {
  writerTime_ = time;
  if (block_ && blockFrames_) {
    FinishBlock();
    TestLimits();
  }
}

// ---- Data path ------------------------------------------------------------------------------

bool TFileWriter_OZB::NewBlock() {
  // calloc zeroes the block, so the unused bytes between the frames and the end are written as
  // zeros.
  held_ = static_cast<QueuedBlock*>(calloc(1, sizeof(QueuedBlock) + header_.blockSize));
  if (!held_) return false;
  block_ = held_->Data();
  blockTime_ = writerTime_;
  blockFrames_ = 0;
  // Each block starts with a fresh list that records the values in force at that moment.
  for (ChangeList& l : lists_) l.items.clear();
  RecordChanges();
  return true;
}

// Counts every pending item, even though FinishBlock may later store fewer.
uint64_t TFileWriter_OZB::CurrentBlockBytes() const {
  if (!block_) return 0;
  return kBlockHeaderBytes + countBytes_ + uint64_t(kItemBytes) * ListItems() + uint64_t(blockFrames_) * fileFrameBytes_;
}

void TFileWriter_OZB::Progress(uint64_t bytes, uint64_t duration) {
  progressBytes_ = bytes;
  progressDuration_ = duration;
  owner_->RaiseEvent(OLKWAVE_WEV_PROGRESS, UINT_PTR(&progressBytes_), UINT_PTR(&progressDuration_), 1);
}

void TFileWriter_OZB::FinishBlock() {
  const uint32_t rate = FormatRate(format_);
  const uint32_t d = blockFrames_ * fileFrameBytes_;
  bytesWritten_ += header_.blockSize;
  durationWritten_ += SamplesToTime100ns(rate, blockFrames_);
  ozb::BlockHeader bh;
  ozb::FileTimeToDay(blockTime_, &bh.day, &bh.timeOfDay);
  // Truncated: 1000 frames at 44100 Hz gives 22 ms.
  bh.durationMs = uint32_t(uint64_t(blockFrames_) * 1000 / rate);
  bh.frames = blockFrames_;
  bh.sampleBytes = d;
  ozb::PackBlockHeader(bh, block_);
  // The lists are capped to the room left; every later list keeps room for one item.
  const uint64_t used = kBlockHeaderBytes + countBytes_ + uint64_t(d);
  // Room is counted in items. Each enabled list takes at most what is left minus one item for each
  // later list. For example, with room 5 and three lists of 4 items each, the lists get 3, 1 and 1
  // items, and each keeps its first items.
  int64_t room = used < header_.blockSize ? int64_t((header_.blockSize - used) / kItemBytes) : 0;
  int later = 0;
  for (const ChangeList& l : lists_) later += l.enabled;
  uint8_t* count = block_ + kBlockHeaderBytes;
  uint8_t* item = block_ + used;
  for (ChangeList& l : lists_) {
    if (!l.enabled) continue;
    --later;
    int64_t take = room - later;
    if (take < 0) take = 0;
    if (take > int64_t(l.items.size())) take = int64_t(l.items.size());
    const uint32_t n = uint32_t(take);
    memcpy(count, &n, 4);
    count += 4;
    for (uint32_t i = 0; i < n; ++i, item += kItemBytes) memcpy(item, &l.items[i], kItemBytes);
    room -= take;
    l.items.clear();
  }
  {
    Locked lock(lock_);
    // The event is set only when the queue goes from empty to non-empty. Because this happens
    // under the lock, Run's reset after popping the last block cannot hide a new one.
    if (queue_.Empty()) SetEvent(workEvent_);
    held_->frames = blockFrames_;
    queue_.Push(held_);
  }
  held_ = nullptr;
  block_ = nullptr;
  blockFrames_ = 0;
  Progress(bytesWritten_, durationWritten_);
}

// Tested after every finished block: a limit it reached ends the recording (the owner refuses
// what follows) with the limit's event.
bool TFileWriter_OZB::TestLimits() {
  const uint32_t seconds = owner_->TimeLimit();
  const uint64_t size = owner_->SizeLimit();
  DWORD limit = 0;
  // durationWritten_ is in 100 ns units, so dividing by 10^7 gives seconds. A zero limit is off,
  // and the time limit is checked before the size limit.
  if (seconds && durationWritten_ / 10000000ull >= seconds) limit = OLKWAVE_WEV_TIME_LIMIT;
  else if (size && bytesWritten_ >= size) limit = OLKWAVE_WEV_SIZE_LIMIT;
  if (!limit) return false;
  owner_->SetLimitReached();
  owner_->RaiseEvent(limit, 0, 0, 1);
  return true;
}

BOOL TFileWriter_OZB::Write(const void* samples, DWORD frames, BYTE preConverted, DWORD flags, BYTE fromPreRecord) {
  (void)flags;
  if (!fromPreRecord && writerTime_ == 0) writerTime_ = Now();
  if (block_) RecordChanges();
  const uint8_t* in = static_cast<const uint8_t*>(samples);
  const uint32_t rate = FormatRate(format_);
  while (frames > 0) {
    if (!block_ && !NewBlock()) {
      FailData(ERROR_OUTOFMEMORY);
      SetLastError(ERROR_OUTOFMEMORY);
      return FALSE;
    }
    const uint64_t used = CurrentBlockBytes();
    // Room counted in frames. Change-list items take space in the same block, so more changes
    // leave room for fewer frames.
    const uint32_t room = used < header_.blockSize ? uint32_t((header_.blockSize - used) / fileFrameBytes_) : 0;
    const uint32_t n = frames < room ? frames : room;
    if (n) {
      // Frames follow the counts directly; FinishBlock places the items after the frames.
      uint8_t* to = block_ + kBlockHeaderBytes + countBytes_ + size_t(blockFrames_) * fileFrameBytes_;
      if (preConverted) copy_(to, in, n);
      else converter_(to, in, n);
      in += size_t(n) * (preConverted ? fileFrameBytes_ : clientFrameBytes_);
      // For example, 480 frames at 48000 Hz adds 100000 (10 ms). The division truncates on each
      // call.
      writerTime_ += uint64_t(n) * 10000000ull / rate;
      blockFrames_ += n;
      frames -= n;
    }
    // Returns only when all the input fit and the block still has room; a block filled exactly (n
    // equal to room) is finished right away.
    if (frames == 0 && n < room) {
      Progress(bytesWritten_ + CurrentBlockBytes(), durationWritten_ + SamplesToTime100ns(rate, blockFrames_));
      return TRUE;
    }
    FinishBlock();
    // When a limit is reached, the remaining input frames are dropped, yet the call still reports
    // success.
    if (TestLimits()) return TRUE;
  }
  return TRUE;
}

// The current block counts with the bytes it uses so far, not with its full size.
UINT64 TFileWriter_OZB::GetBytesWritten() { return bytesWritten_ + CurrentBlockBytes(); }

UINT64 TFileWriter_OZB::GetDuration() {
  return durationWritten_ + SamplesToTime100ns(FormatRate(format_), block_ ? blockFrames_ : 0);
}

// ---- Writer thread --------------------------------------------------------------------------

DWORD WINAPI TFileWriter_OZB::ThreadMain(void* self) {
  static_cast<TFileWriter_OZB*>(self)->Run();
  return 0;
}

DWORD TFileWriter_OZB::WriteBlock(QueuedBlock* b) {
  if (threadFile_ == INVALID_HANDLE_VALUE) {
    // Part numbers run from 1, and a part_ below 1 or at INT32_MAX starts again at 1. The counters
    // in the header restart for each new part.
    part_ = part_ < 1 || part_ == INT32_MAX ? 1 : part_ + 1;
    threadPath_ = PartPath(part_);
    threadFile_ = Io().Create(threadPath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL);
    if (threadFile_ == INVALID_HANDLE_VALUE) return GetLastError();
    header_.blocks = header_.firstBlock = header_.lastBlock = 0;
    header_.totalFrames = 0;
    header_.durationSeconds = 0;
    uint8_t raw[ozb::kHeaderBytes];
    ozb::PackHeader(header_, raw);
    const DWORD error = WriteAt(threadFile_, 0, raw, sizeof raw);
    if (error) return error;
    fileLength_ = ozb::kHeaderBytes;
    lastHeaderTick_ = GetTickCount();
    owner_->RaiseEvent(OLKWAVE_WEV_FILE_OPENED, UINT_PTR(threadPath_.c_str()), 0, 1);
  }
  // Every block takes a full blockSize on disk, including its unused tail.
  DWORD error = WriteAt(threadFile_, fileLength_, b->Data(), header_.blockSize);
  if (error) return error;
  fileLength_ += header_.blockSize;
  header_.lastBlock = header_.blocks;
  header_.blocks++;
  header_.totalFrames += b->frames;
  // The header on disk is rewritten at most about every 1.5 s. The unsigned subtraction stays
  // correct when the tick count wraps.
  if (GetTickCount() - lastHeaderTick_ > 1500) {
    uint8_t raw[ozb::kHeaderBytes];
    ozb::PackHeader(header_, raw);
    error = WriteAt(threadFile_, 0, raw, sizeof raw);
    lastHeaderTick_ = GetTickCount();
    if (error) return error;
  }
  // A part that reaches the split size is closed here, and the next block opens the following
  // part.
  if ((flags_ & OLKWAVE_OPEN_SPLIT) && fileLength_ >= owner_->SplitSize()) error = CompletePart();
  return error;
}

DWORD TFileWriter_OZB::CompletePart() {
  if (threadFile_ == INVALID_HANDLE_VALUE) return 0;
  const uint32_t rate = FormatRate(header_.format);
  // Truncated to whole seconds.
  header_.durationSeconds = uint32_t(header_.totalFrames / rate);
  uint64_t length = fileLength_;
  // If the size query fails, length keeps fileLength_.
  Io().Size(threadFile_, &length);
  const uint64_t whole = length > ozb::kHeaderBytes ? (length - ozb::kHeaderBytes) / header_.blockSize : 0;
  // The counts are brought into line with the whole blocks that are really on disk, so that the
  // header matches the file.
  if (whole != header_.blocks) {
    header_.blocks = uint32_t(whole);
    if (whole == 0) {
      header_.lastBlock = 0;
      header_.totalFrames = 0;
      header_.durationSeconds = 0;
    } else if (header_.lastBlock >= whole) {
      header_.lastBlock = uint32_t(whole - 1);
    }
  }
  uint8_t raw[ozb::kHeaderBytes];
  ozb::PackHeader(header_, raw);
  const DWORD error = WriteAt(threadFile_, 0, raw, sizeof raw);
  // The handle is closed even when the header write fails; that error is returned.
  Io().Close(threadFile_);
  threadFile_ = INVALID_HANDLE_VALUE;
  return error;
}

void TFileWriter_OZB::Run() {
  // The thread takes over the handle opened by Open, and the caller thread no longer uses file_
  // after this.
  threadFile_ = file_;
  file_ = INVALID_HANDLE_VALUE;
  // Paths are built on this thread (this one and the next part's): out of memory ends the
  // recording with its error like a failed write.
  DWORD error = ThreadWall([&] {
    threadPath_ = path_;
    return DWORD(0);
  });
  // Continues after the kept blocks of an appended file, or right after the header of a new one.
  fileLength_ = ozb::kHeaderBytes + uint64_t(header_.blocks) * header_.blockSize;
  lastHeaderTick_ = GetTickCount();
  HANDLE events[2] = {stopEvent_, workEvent_};
  bool running = true;
  while (!error) {
    QueuedBlock* b;
    {
      Locked lock(lock_);
      b = queue_.Pop();
      if (b && queue_.Empty()) ResetEvent(workEvent_);
    }
    if (!b) {
      if (!running) break;
      // A stop only clears running; the loop keeps popping until the queue is empty, and only then
      // exits.
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) running = false;
      continue;
    }
    error = ThreadWall([&] { return WriteBlock(b); });
    free(b);
  }
  // On an error the loop ends with blocks still queued; Stop frees those.
  if (error) FailData(error);
  // Runs on both the error path and the normal path, so the last part always gets a final header.
  const DWORD completion = CompletePart();
  if (completion) FailData(completion);
}

}  // namespace

// Returns null instead of throwing when the allocation fails.
TFileWriter* CreateOzbWriter(WriterOwner* owner) { return new (std::nothrow) TFileWriter_OZB(owner); }

}  // namespace olkwave
