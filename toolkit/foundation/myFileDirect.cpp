/*
 * Implements the unbuffered, overlapped file. Every system transfer goes through the replaceable
 * directIo, which defaults to ReadFile and WriteFile. The file is held as base_, the whole blocks
 * already on disk, plus tail_, fewer than one block kept in memory. Appends collect in the tail
 * until a block fills, then the tail and the new bytes are copied into transfer_ and written at
 * base_, which WaitForAsync advances on completion. Reads round their range out to blocks, read
 * into transfer_, and FinishRead drops the leading readSkip_ bytes and takes any bytes past base_
 * from the tail. At most one transfer is pending at a time.
 */
#include "foundation/myFileDirect.h"

#include <cstring>

#include "foundation/myBufferVirtual.h"
#include "foundation/myFileSystem.h"

uint32_t DirectBlockSize(uint32_t pageSize, uint32_t sectorSize) {
  // Example: page 4096 with sector 512 gives 4096. Page 4096 with sector 3000 gives 12288000, a
  // multiple of both. A sector size of 0 falls back to the page size.
  if (sectorSize == 0 || pageSize % sectorSize == 0) return pageSize;
  return pageSize * sectorSize;
}

namespace {

// The sector size of the volume that holds the path: its root up to and including the first
// ":\", or the current drive.
bool SectorSize(const TmyString& path, DWORD* sector) {
  char root[MAX_PATH] = {};
  const char* p = path.CStr();
  const char* colon = strstr(p, ":\\");
  // The root is copied only when it fits MAX_PATH. Example: D:\data\x.bin gives D:\. Without the
  // drive separator the buffer stays empty and a null root is passed, which means the current
  // drive.
  if (colon && size_t(colon - p) + 2 < sizeof root) memcpy(root, p, size_t(colon - p) + 2);
  DWORD perCluster, clusters, total;
  // A reported sector size of 0 counts as failure.
  return GetDiskFreeSpaceA(root[0] ? root : nullptr, &perCluster, sector, &clusters, &total) &&
         *sector != 0;
}

}  // namespace

TmyFileDirect::TmyFileDirect(const TmyString& path, bool readOnly, bool truncate,
                             uint32_t asyncCapacity)
    : TmyFile(path, FileAccessFlags(readOnly), FileCreationDisposition(readOnly, truncate),
              FILE_SHARE_READ, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED) {
  RegisterType(this, '1', "FileDirect");
  // When the open failed, blockSize_ stays 0 and tail_ and transfer_ stay null; the accessors
  // check for these null buffers.
  if (!handle_) return;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  DWORD sector = 0;
  if (!SectorSize(path, &sector)) {
    Trace(this, 0, "FileDirect: no sector size for %s, err=%d", path.CStr(), int(GetLastError()));
    CloseHandle(handle_);
    handle_ = nullptr;
    return;
  }
  blockSize_ = DirectBlockSize(info.dwPageSize, sector);
  // A manual-reset event, which Start resets before each transfer.
  overlapped_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Two spare blocks are added to the capacity because rounding a read out to block boundaries can
  // add up to a block at each end.
  uint64_t transfer = uint64_t(asyncCapacity) + 2ull * blockSize_;
  try {
    tail_ = new TmyBufferVirtual(blockSize_, blockSize_);
    // A size beyond 32 bits is sent to the same catch as TmyBufferVirtual's "No memory".
    if (transfer > 0xFFFFFFFFu) throw "No memory";
    transfer_ = new TmyBufferVirtual(uint32_t(transfer), uint32_t(transfer));
  } catch (const char*) {
    Trace(this, 0, "FileDirect: no memory for %llu transfer bytes", (unsigned long long)transfer);
    CloseHandle(handle_);
    handle_ = nullptr;
    return;
  }

  uint64_t size = TmyFile::GetSize();
  // Example: size 10000 and block 4096 give base_ 8192 and a tail of 1808 bytes. Those bytes are
  // read into tail_ so that later appends can complete the block.
  uint32_t tail = uint32_t(size % blockSize_);
  base_ = size - tail;
  if (tail) {
    DWORD got = 0;
    // The whole block is requested because unbuffered reads take whole sectors. At the end of the
    // file fewer bytes come back, but at least tail must.
    int started = StartTransfer(false, tail_->Data(), blockSize_, base_);
    if (started < 0 || CompleteTransfer(10000, &got) <= 0 || got < tail) {
      Trace(this, 0, "FileDirect: tail of %u bytes not read back", tail);
      // A read still pending after the 10-second wait is cancelled before the handle is closed.
      CancelIo(handle_);
      CloseHandle(handle_);
      handle_ = nullptr;
      return;
    }
    tail_->SetSize(tail);
  }
}

TmyFileDirect::~TmyFileDirect() {
  {
    // The scope is inside an inner block so that its OUT trace comes before the event and the
    // buffers are released.
    TmyDebugObject scope(this, "TmyFileDirect::~TmyFileDirect");
    if (handle_) {
      // A write in flight is completed, never cancelled: its block would be lost.
      if (pending_) WaitForAsync(INFINITE);
      // written_ is set by writes and cleared by a successful WriteTail, so a file that was only
      // read is not rewritten.
      if (written_ && !WriteTail())
        Trace(this, 0, "FileDirect: last %u bytes not written, err=%d", GetTailSize(),
              int(GetLastError()));
    }
  }
  if (overlapped_.hEvent) CloseHandle(overlapped_.hEvent);
  delete tail_;
  delete transfer_;
}

uint32_t TmyFileDirect::GetTailSize() const { return tail_ ? tail_->Size() : 0; }
uint8_t* TmyFileDirect::TailData() const { return tail_ ? tail_->Data() : nullptr; }
uint8_t* TmyFileDirect::TransferData(uint32_t offset) const {
  return transfer_ ? transfer_->Data(offset) : nullptr;
}
uint32_t TmyFileDirect::AsyncCapacity() const {
  // Subtracts the two spare blocks that the constructor added.
  return transfer_ ? transfer_->Capacity() - 2 * blockSize_ : 0;
}

// Uses the logical size rather than the file on disk, which may hold padding or lag behind the
// tail.
uint64_t TmyFileDirect::GetSize() { return base_ + GetTailSize(); }

int64_t TmyFileDirect::Seek(uint64_t position) {
  // No system call is made; AsyncRead compares the position against the size.
  position_ = position;
  return int64_t(position);
}

int TmyDirectIo::Start(HANDLE file, OVERLAPPED* overlapped, bool write, void* buffer, uint32_t n,
                       uint64_t offset) {
  // Clearing Internal makes HasOverlappedIoCompleted report this transfer as not done until the
  // system updates it. Resetting the event makes Complete wait for this transfer's own signal.
  overlapped->Internal = 0;
  overlapped->InternalHigh = 0;
  overlapped->Offset = DWORD(offset);
  overlapped->OffsetHigh = DWORD(offset >> 32);
  ResetEvent(overlapped->hEvent);
  BOOL done = write ? WriteFile(file, buffer, n, nullptr, overlapped)
                    : ReadFile(file, buffer, n, nullptr, overlapped);
  if (done) return 1;
  // ERROR_IO_PENDING means the transfer was queued; any other error means it was refused.
  return GetLastError() == ERROR_IO_PENDING ? 0 : -1;
}

int TmyDirectIo::Complete(HANDLE file, OVERLAPPED* overlapped, DWORD timeout, DWORD* count) {
  // The wait is skipped when the status already shows completion. A time-out or failed wait gives
  // 0.
  if (!HasOverlappedIoCompleted(overlapped) &&
      WaitForSingleObject(overlapped->hEvent, timeout) != WAIT_OBJECT_0)
    return 0;
  // FALSE, so GetOverlappedResult does not block; the waiting was done above.
  return GetOverlappedResult(file, overlapped, count, FALSE) ? 1 : -1;
}

namespace {
TmyDirectIo systemIo;
TmyDirectIo* directIo = &systemIo;
}  // namespace

// A null argument restores the system implementation.
void SetDirectIo(TmyDirectIo* io) { directIo = io ? io : &systemIo; }
TmyDirectIo* GetDirectIo() { return directIo; }

int TmyFileDirect::StartTransfer(bool write, void* buffer, uint32_t n, uint64_t offset) {
  int started = directIo->Start(handle_, &overlapped_, write, buffer, n, offset);
  if (started < 0)
    Trace(this, 0, "FileDirect: %s of %u bytes at %llu refused, err=%d", write ? "write" : "read",
          n, (unsigned long long)offset, int(GetLastError()));
  return started;
}

int TmyFileDirect::CompleteTransfer(DWORD timeout, DWORD* count) {
  return directIo->Complete(handle_, &overlapped_, timeout, count);
}

uint32_t TmyFileDirect::AsyncRead(uint32_t n, void* destination) {
  if (!handle_ || pending_) return 0;
  uint64_t size = GetSize();
  uint64_t start = position_ / blockSize_ * blockSize_;
  // Example: block 4096, position 5000 and n 1000 give start 4096 and end 8192, so span is 4096
  // and readSkip_ is 904. The end is then clipped to base_, because bytes past base_ live only in
  // tail_.
  uint64_t end = (position_ + n + blockSize_ - 1) / blockSize_ * blockSize_;
  if (end > base_) end = base_;
  uint64_t span = end > start ? end - start : 0;
  // A span larger than the buffer is refused, and nothing becomes pending.
  if (span > transfer_->Capacity()) return 0;
  if (position_ >= size) return 0;
  if (position_ + n > size) n = uint32_t(size - position_);

  pendingKind_ = kRead;
  pendingLength_ = n;
  readSkip_ = uint32_t(position_ - start);
  destination_ = destination ? static_cast<uint8_t*>(destination) : transfer_->Data();
  // A read wholly inside the tail is copied from memory and starts no transfer.
  if (position_ >= base_) {
    memmove(destination_, tail_->Data(uint32_t(position_ - base_)), n);
    position_ += n;
    return n;
  }
  int started = StartTransfer(false, transfer_->Data(), uint32_t(span), start);
  if (started < 0) return 0;
  pending_ = true;
  // pending_ stays set for an immediate completion so that WaitForAsync(0) below delivers the
  // bytes.
  if (started == 0) return 0;
  // Done at once: deliver now, as WaitForAsync would.
  int got = WaitForAsync(0);
  return got > 0 ? uint32_t(got) : 0;
}

uint32_t TmyFileDirect::FinishRead(uint32_t count) {
  // A count below readSkip_ means the data ended before the requested position.
  if (count < readSkip_) {
    Trace(this, 0, "Async Read %x bytes, offset=%x, ret=0", count, readSkip_);
    return 0;
  }
  count -= readSkip_;
  if (count > pendingLength_) count = pendingLength_;
  // Bytes for the transfer buffer itself end up at its start too, whichever way the read ended.
  memmove(destination_, transfer_->Data(readSkip_), count);
  position_ += count;
  // Example: base_ 8192, position 8000 and n 500 read 192 bytes from disk; the remaining 308 come
  // from tail_.
  if (position_ == base_ && count < pendingLength_) {
    uint32_t rest = pendingLength_ - count;
    memcpy(destination_ + count, tail_->Data(), rest);
    position_ += rest;
    return pendingLength_;
  }
  return count;
}

int TmyFileDirect::WaitForAsync(DWORD timeout) {
  if (!pending_) return 0;
  DWORD count = 0;
  int done = CompleteTransfer(timeout, &count);
  // After a time-out pending_ stays set, so the caller may wait again.
  if (done == 0) {
    Trace(this, 0, "FileDirect Wait timeout");
    return -1;
  }
  pending_ = false;
  if (done < 0) {
    Trace(this, 0, "FileDirect getOverlappedResult failed");
    // A failed read leaves the file writable; a failed write blocks all further writes.
    if (pendingKind_ == kWrite) failed_ = true;
    return -2;
  }
  if (pendingKind_ == kRead) return int(FinishRead(count));
  if (count < pendingLength_) {
    // The blocks past count are lost: the file cannot be continued consistently.
    Trace(this, 0, "FileDirect tmp=%d, AsyncBlockSize=%d, returning 0", int(count),
          int(pendingLength_));
    failed_ = true;
    return 0;
  }
  // The blocks are on disk now, so base_ advances past them and the position moves to the logical
  // end.
  base_ += count;
  position_ = base_ + GetTailSize();
  return int(count);
}

int TmyFileDirect::WriteAsync(uint32_t n, const void* data) {
  if (!handle_) return -1;
  // Set before the checks, so the destructor attempts WriteTail even after a refused write.
  written_ = true;
  if (failed_ || pending_) {
    Trace(this, 0, "WriteAsync refused: %s", failed_ ? "an earlier write failed" : "busy");
    return -1;
  }
  uint32_t tail = tail_->Size();
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The strict comparison keeps the tail below a full block. Example: block 4096 and tail 4000
  // keep 95 bytes in the tail, while 96 fill the block and take the write path.
  if (n < blockSize_ - tail) {
    memcpy(tail_->Data(tail), bytes, n);
    tail_->SetSize(tail + n);
    position_ = base_ + tail + n;
    return 1;
  }
  if (uint64_t(tail) + n > transfer_->Capacity()) {
    Trace(this, 0, "WriteAsync too big %d", int(n));
    return -1;
  }
  // Example: block 4096, tail 1000 and n 10000 give rest 2808 and whole 8192. The 1000 tail bytes
  // plus 7192 new bytes form two blocks, and the last 2808 bytes become the tail.
  uint32_t rest = uint32_t((uint64_t(tail) + n) % blockSize_);
  uint32_t whole = tail + n - rest;
  memcpy(transfer_->Data(), tail_->Data(), tail);
  memcpy(transfer_->Data(tail), bytes, n - rest);
  if (StartTransfer(true, transfer_->Data(), whole, base_) < 0) return -1;  // the tail stays
  // The tail is replaced only after the start succeeded; transfer_ already holds the old tail
  // bytes.
  memcpy(tail_->Data(), bytes + n - rest, rest);
  tail_->SetSize(rest);
  pending_ = true;
  pendingKind_ = kWrite;
  pendingLength_ = whole;
  return 0;
}

int TmyFileDirect::WriteBlocks(uint32_t n, const void* data) {
  if (!handle_ || failed_ || pending_) return -1;
  written_ = true;
  // The data is written in place, not copied, so it must stay unchanged until WaitForAsync
  // completes the write; base_ moves only then.
  if (StartTransfer(true, const_cast<void*>(data), n, base_) < 0) return -1;
  pending_ = true;
  pendingKind_ = kWrite;
  pendingLength_ = n;
  return 0;
}

int TmyFileDirect::WriteAll(const void* data, uint32_t n) {
  if (!handle_) return 0;
  // A transfer already pending must finish first, since only one may be pending.
  if (pending_ && WaitForAsync(INFINITE) < 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The tail holds less than a block, so a chunk of the capacity plus one block always fits.
  uint32_t most = AsyncCapacity() + blockSize_;
  while (n) {
    uint32_t chunk = n < most ? n : most;
    if (WriteAsync(chunk, bytes) < 0) {
      Trace(this, 0, "WriteAsync %d bytes failed", int(chunk));
      return 0;
    }
    // A chunk that fit in the tail started nothing, so there is nothing to wait for.
    if (pending_) {
      int done = WaitForAsync(INFINITE);
      if (done <= 0) {
        Trace(this, 0, "WaitForAsync failed: %d/%d", done, int(chunk));
        return 0;
      }
    }
    bytes += chunk;
    n -= chunk;
  }
  return 1;
}

uint32_t TmyFileDirect::Write(const void* data, uint32_t count) {
  // All or nothing: a partial failure also gives 0.
  return WriteAll(data, count) ? count : 0;
}

uint32_t TmyFileDirect::Read(void* destination, uint32_t count) {
  uint32_t got = AsyncRead(count, destination);
  // An immediate delivery, a tail copy or a refusal leaves nothing pending.
  if (!pending_) return got;
  int done = WaitForAsync(INFINITE);
  return done > 0 ? uint32_t(done) : 0;
}

bool TmyFileDirect::WriteTail() {
  if (!handle_) return false;
  if (pending_ && WaitForAsync(INFINITE) < 0) return false;
  if (failed_) return false;
  uint32_t tail = GetTailSize();
  if (tail) {
    // The sector rules want a whole block: write it padded, then cut the file back.
    memcpy(transfer_->Data(), tail_->Data(), tail);
    memset(transfer_->Data(tail), 0, blockSize_ - tail);
    DWORD got = 0;
    // A short write counts as failure, and the end of the file is not moved.
    if (StartTransfer(true, transfer_->Data(), blockSize_, base_) < 0 ||
        CompleteTransfer(INFINITE, &got) <= 0 || got < blockSize_)
      return false;
  }
  LARGE_INTEGER end;
  end.QuadPart = int64_t(base_ + tail);
  // SetEndOfFile at base_ + tail removes the padding written above.
  if (!SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) return false;
  written_ = false;
  return true;
}

// ---- CopyDirect --------------------------------------------------------------------------------

int64_t ReadDirectChunk(TmyFileDirect* source, uint32_t chunk, uint64_t end) {
  // The remaining length is measured from the read position, so end must not lie below it.
  uint64_t left = end > source->GetPosition() ? end - source->GetPosition() : 0;
  uint32_t want = left < chunk ? uint32_t(left) : chunk;
  if (!want) return 0;
  uint32_t got = source->AsyncRead(want, nullptr);
  if (source->IsPending()) {
    int done = source->WaitForAsync(INFINITE);
    return done > 0 ? done : -1;
  }
  // AsyncRead giving 0 with nothing pending means the read was refused or failed.
  return got ? int64_t(got) : -1;
}

int CopyDirect(TmyFileDirect* source, TmyFileDirect* destination, uint64_t count) {
  // A count past the end (even ~0) means the source's end.
  uint64_t size = source->GetSize(), position = source->GetPosition();
  // Example: size 1000, position 200 and count 5000 give end 1000.
  uint64_t end = position < size && count < size - position ? position + count : size;
  // Taking the smaller capacity lets a chunk fit both transfer buffers; each has two spare blocks
  // to absorb the destination's tail.
  uint32_t chunk = source->AsyncCapacity() < destination->AsyncCapacity()
                       ? source->AsyncCapacity()
                       : destination->AsyncCapacity();
  if (!chunk) return 0;
  int64_t got = ReadDirectChunk(source, chunk, end);
  while (got >= 0) {
    // The last chunk is written synchronously, and its result ends the copy.
    if (source->GetPosition() >= end)
      return destination->WriteAll(source->TransferData(0), uint32_t(got)) ? 1 : 0;
    // The destination copies the chunk into its own buffer, so the next read can start at once.
    if (destination->WriteAsync(uint32_t(got), source->TransferData(0)) < 0) return 0;
    got = ReadDirectChunk(source, chunk, end);
    // The next read has already completed while this write ran, so the two overlap.
    if (destination->IsPending() && destination->WaitForAsync(INFINITE) <= 0) return 0;
  }
  // Reached only when a read failed.
  return 0;
}

// ---- TmyDebugObject ----------------------------------------------------------------------------

TmyDebugObject::TmyDebugObject(const TmyObject* object, const char* text)
    : object_(object), text_(text) {
  // A null object makes the marker trace under its own identity.
  Trace(object_ ? object_ : this, 2, "%s IN", text_);
}

TmyDebugObject::~TmyDebugObject() { Trace(object_ ? object_ : this, -2, "%s OUT", text_); }
