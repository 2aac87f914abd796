/*
 * Provides a byte queue guarded by a lock, plus a zlib variant that compresses on Write and
 * decompresses held bytes on Unpack. It also provides whole-file packing and unpacking between two
 * direct files. Bytes are appended at size_ and removed from the front by moving the rest down.
 * LockData and LockForWrite take the lock and hand out raw pointers; Consume and CommitWrite must
 * follow them to release it. The file functions read chunks and pass them through a packed stream,
 * while the destination writes earlier output asynchronously.
 */
#include "foundation/myStream.h"

#include <zlib.h>

#include <cstring>

#include "foundation/myBufferVirtual.h"
#include "foundation/myFileDirect.h"

TmyStream::TmyStream(uint32_t capacity, uint32_t maxSize)
    : TmyBuffer(capacity, maxSize), lock_("Stream") {
  RegisterType(this, 'K', "Stream");
}

TmyStream::~TmyStream() = default;

// Doubles the capacity, saturating at 0xFFFFFFFF. It returns false once maxSize_ is reached or
// when Reserve did not enlarge the buffer, which ends every caller's growth loop.
bool TmyStream::Grow() {
  uint32_t before = Capacity();
  if (maxSize_ && before >= maxSize_) return false;
  Reserve(before > 0x7FFFFFFFu ? 0xFFFFFFFFu : before * 2);
  return Capacity() > before;
}

int TmyStream::Write(const void* data, uint32_t n) {
  TmyLock hold(lock_);
  // Example: with maxSize_ 100 and 90 bytes held, a 20-byte write keeps the first 10 and returns
  // 10; a full stream returns 0.
  if (maxSize_ && uint64_t(size_) + n > maxSize_) {
    Trace(this, 0, "Stream max size exceeded %x+%x>%x", size_, n, maxSize_);
    n = maxSize_ > size_ ? maxSize_ - size_ : 0;
  }
  // A failed growth returns 0 with nothing written, even when part of the data would have fit.
  while (Capacity() < uint64_t(size_) + n)
    if (!Grow()) return 0;
  memcpy(data_ + size_, data, n);
  size_ += n;
  return int(n);
}

int TmyStream::Read(void* destination, uint32_t n, bool remove) {
  TmyLock hold(lock_);
  // All or nothing: asking for more than is held returns 0 and leaves the stream unchanged.
  if (size_ < n) return 0;
  if (destination) memcpy(destination, data_, n);
  if (remove) {
    memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }
  return int(n);
}

uint32_t TmyStream::Clear() {
  TmyLock hold(lock_);
  Read(nullptr, size_, true);
  // Empties the queue, then asks Reserve to shrink the buffer, and returns Reserve's result.
  return Reserve(0);
}

uint8_t* TmyStream::LockData() {
  lock_.Enter();
  return data_;
}

// Runs after LockData with the lock held; n is clamped to the held size, and the lock is released
// here.
int TmyStream::Consume(uint32_t n) {
  if (n > size_) n = size_;
  memmove(data_, data_ + n, size_ - n);
  size_ -= n;
  lock_.Leave();
  return 1;
}

uint8_t* TmyStream::LockForWrite(uint32_t n) {
  lock_.Enter();
  // The room may be smaller than n when growth stops. The caller checks Free() before filling it
  // and must still call CommitWrite to release the lock.
  while (Capacity() < uint64_t(size_) + n)
    if (!Grow()) break;
  return data_ + size_;
}

int TmyStream::CommitWrite(uint32_t n) {
  size_ += n;
  lock_.Leave();
  return int(n);
}

// ---- TmyPackedStream ---------------------------------------------------------------------------

TmyPackedStream::TmyPackedStream(uint32_t capacity, uint32_t maxSize, int level)
    : TmyStream(capacity, maxSize), deflater_(new z_stream{}), inflater_(new z_stream{}) {
  RegisterType(this, '@', "PackedStream");
  // zlib's own macros pass the record size of this build (a 32-bit size fails on x64).
  if (deflateInit(deflater_, level) != Z_OK) Trace(this, 0, "PackedStream: deflateInit failed");
  if (inflateInit(inflater_) != Z_OK) Trace(this, 0, "PackedStream: inflateInit failed");
}

TmyPackedStream::~TmyPackedStream() {
  inflateEnd(inflater_);
  delete inflater_;
  deflateEnd(deflater_);
  delete deflater_;
}

int TmyPackedStream::Write(const void* data, uint32_t n) {
  TmyLock hold(lock_);
  deflater_->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  deflater_->avail_in = n;
  uint32_t produced = 0;
  while (deflater_->avail_in) {
    // When no room is left and growth fails, the output made so far is kept and the count of input
    // consumed is returned, which may be less than n.
    if (capacity_ - size_ - produced == 0 && !Grow()) {
      size_ += produced;
      return int(n - deflater_->avail_in);
    }
    deflater_->next_out = data_ + size_ + produced;  // the data may have moved while growing
    deflater_->avail_out = capacity_ - size_ - produced;
    int result = deflate(deflater_, Z_NO_FLUSH);
    // produced counts compressed bytes written past size_ during this call; size_ moves only when
    // the call returns.
    produced = uint32_t(deflater_->next_out - (data_ + size_));
    // Z_BUF_ERROR with a full output only means a lack of room, so the loop grows the buffer; any
    // other failure while room remains returns -1.
    if (result != Z_OK && deflater_->avail_out != 0) {
      size_ += produced;
      return -1;
    }
  }
  size_ += produced;
  return int(n);
}

int TmyPackedStream::Finish() {
  TmyLock hold(lock_);
  deflater_->next_in = nullptr;
  deflater_->avail_in = 0;
  uint32_t produced = 0;
  for (;;) {
    if (capacity_ - size_ - produced == 0 && !Grow()) break;
    deflater_->next_out = data_ + size_ + produced;
    deflater_->avail_out = capacity_ - size_ - produced;
    int result = deflate(deflater_, Z_FINISH);
    produced = uint32_t(deflater_->next_out - (data_ + size_));
    // Only Z_STREAM_END completes the stream. Returning 0 lets the caller drain the held bytes and
    // call again, and deflate resumes where it stopped.
    if (result == Z_STREAM_END) {
      size_ += produced;
      return 1;
    }
    if ((result != Z_OK && result != Z_BUF_ERROR) || deflater_->avail_out != 0) break;
  }
  size_ += produced;
  return 0;
}

int TmyPackedStream::Unpack(void* buffer, uint32_t size) {
  TmyLock hold(lock_);
  // All held bytes are offered each time; only those inflate took are dropped afterwards, so
  // unused input stays for the next call.
  inflater_->next_in = data_;
  inflater_->avail_in = size_;
  inflater_->next_out = static_cast<Bytef*>(buffer);
  inflater_->avail_out = size;
  // Runs while output room is left; the decompressor may still hold output with no input left.
  while (inflater_->avail_out) {
    int result = inflate(inflater_, Z_NO_FLUSH);
    if (result == Z_OK) continue;
    if (result == Z_STREAM_END) {
      unpackEnded_ = true;
      break;
    }
    if (result == Z_BUF_ERROR) break;  // nothing more without input
    // A data error returns -1 without dropping any input.
    return -1;
  }
  uint32_t consumed = uint32_t(inflater_->next_in - data_);
  // LockData and Consume form a pair, Consume releasing the lock LockData took, while hold keeps
  // its own.
  LockData();
  Consume(consumed);
  return int(size - inflater_->avail_out);
}

int64_t TmyPackedStream::UnpackAll(void* buffer, uint32_t size) {
  TmyLock hold(lock_);
  // A too-small buffer must not leave the decompressor advanced: keep a copy to return to.
  z_stream* saved = new z_stream{};
  // Without a copy nothing is tried, and -1 is returned.
  if (inflateCopy(saved, inflater_) != Z_OK) {
    delete saved;
    return -1;
  }
  inflater_->next_in = data_;
  inflater_->avail_in = size_;
  inflater_->next_out = static_cast<Bytef*>(buffer);
  inflater_->avail_out = size;
  // A single Z_FINISH call ends the stream only if all the remaining output fits in size bytes.
  int result = inflate(inflater_, Z_FINISH);
  int64_t produced = int64_t(size - inflater_->avail_out);
  bool tooSmall = result == Z_BUF_ERROR && inflater_->avail_out == 0;
  if (result == Z_STREAM_END) {
    unpackEnded_ = true;
    inflateEnd(saved);
    delete saved;
    return produced;
  }
  inflateEnd(inflater_);
  delete inflater_;
  inflater_ = saved;
  // size + 1 signals a buffer that was too small. The saved state was restored and no input was
  // dropped, so a larger buffer can retry. Example: 4096 bytes too few give 4097.
  return tooSmall ? int64_t(size) + 1 : -1;
}

uint32_t TmyPackedStream::Clear() {
  TmyLock hold(lock_);
  TmyStream::Clear();
  deflateReset(deflater_);
  unpackEnded_ = false;
  // Resets both codecs and the ended flag, so a new compressed stream can begin.
  return uint32_t(inflateReset(inflater_));
}

// ---- whole files -------------------------------------------------------------------------------

namespace {

uint32_t ChunkOf(TmyFileDirect* a, TmyFileDirect* b) {
  // The smaller async capacity, so each transfer fits both files; 0 makes both callers give up at
  // once.
  return a->AsyncCapacity() < b->AsyncCapacity() ? a->AsyncCapacity() : b->AsyncCapacity();
}

// Completes the destination's write in flight; false when it failed or came up short.
bool WaitWritten(TmyFileDirect* destination) {
  return !destination->IsPending() || destination->WaitForAsync(INFINITE) > 0;
}

// Hands up to chunk held bytes to the destination (which copies them) and drops them.
bool HandOn(TmyPackedStream& pipe, TmyFileDirect* destination, uint32_t chunk) {
  if (!WaitWritten(destination)) return false;
  uint32_t k = pipe.Size() < chunk ? pipe.Size() : chunk;
  if (!k) return true;
  if (destination->WriteAsync(k, pipe.Data()) < 0) return false;
  pipe.Read(nullptr, k, true);
  return true;
}

int UnpackRange(TmyFileDirect* source, TmyFileDirect* destination, uint64_t count) {
  // A count past the end (even ~0) means the source's end.
  uint64_t size = source->GetSize(), position = source->GetPosition();
  // Example: size 1000, position 200 and count 500 give end 700; a count of 900 or ~0 gives 1000,
  // as does any position at or past the size.
  uint64_t end = position < size && count < size - position ? position + count : size;
  uint32_t chunk = ChunkOf(source, destination);
  if (!chunk) return 0;
  // The output may grow to a thousand chunks, capped at 0xFFFF0000 bytes.
  uint64_t outMax = uint64_t(chunk) * 1000;
  TmyBufferVirtual output(chunk, outMax > 0xFFFF0000u ? 0xFFFF0000u : uint32_t(outMax));
  // Holds compressed input: two chunks at first and four at most, so input that inflate cannot use
  // makes the copy below fail.
  TmyPackedStream pipe(2 * chunk, 4 * chunk, 6);

  for (int64_t got = ReadDirectChunk(source, chunk, end); got >= 0;
       got = ReadDirectChunk(source, chunk, end)) {
    uint8_t* room = pipe.LockForWrite(uint32_t(got));
    // Free() is checked because LockForWrite does not fail when growth stops; CommitWrite of 0
    // still releases the lock.
    bool fits = pipe.Free() >= uint64_t(got);
    if (fits) memcpy(room, source->TransferData(0), size_t(got));
    pipe.CommitWrite(fits ? uint32_t(got) : 0);
    if (!fits) return 0;
    // Everything the held bytes give; the destination writes while the next part is unpacked.
    for (;;) {
      // Each piece is at most one chunk, so it fits the destination's async transfer.
      uint32_t room2 = output.Capacity() < chunk ? output.Capacity() : chunk;
      int produced = pipe.Unpack(output.Data(), room2);
      if (produced < 0) return 0;
      if (produced == 0) break;
      // Only one async write is kept in flight, so the previous one is completed before the next
      // starts.
      if (!WaitWritten(destination)) return 0;
      if (destination->WriteAsync(uint32_t(produced), output.Data()) < 0) return 0;
    }
    if (source->GetPosition() >= end || pipe.IsUnpackEnded()) {
      if (!WaitWritten(destination)) return 0;
      // The final drain also tells a complete stream from one cut short.
      for (;;) {
        int64_t last = pipe.UnpackAll(output.Data(), output.Capacity());
        if (last < 0) return 0;
        // A result above the capacity is UnpackAll's too-small signal, so the output doubles and
        // the same data is inflated again.
        if (last > output.Capacity()) {
          uint32_t before = output.Capacity();
          if (output.Reserve(before * 2) <= before) return 0;
          continue;
        }
        // No remaining bytes succeeds without a write; a stream that never ended already made
        // UnpackAll return -1.
        return !last || destination->WriteAll(output.Data(), uint32_t(last)) ? 1 : 0;
      }
    }
  }
  // Reached when reading stops before the end position was seen.
  return 0;
}

}  // namespace

int PackFile(TmyFileDirect* source, TmyFileDirect* destination) {
  uint32_t chunk = ChunkOf(source, destination);
  if (!chunk) return 0;
  // Always packs the whole source from its start, whereas UnpackFile begins at the current
  // position.
  source->Seek(0);
  uint64_t end = source->GetSize();
  // The pipe's two-chunk maximum limits how much compressed output waits before HandOn moves it
  // on.
  TmyPackedStream pipe(chunk, 2 * chunk, 6);
  for (int64_t got = ReadDirectChunk(source, chunk, end); got >= 0;
       got = ReadDirectChunk(source, chunk, end)) {
    // A full pipe takes only part of the chunk: pass bytes on and compress the rest.
    const uint8_t* in = source->TransferData(0);
    uint32_t left = uint32_t(got);
    while (left) {
      int took = pipe.Write(in, left);
      if (took < 0) return 0;
      in += took;
      left -= uint32_t(took);
      // An empty pipe that still refuses input cannot be helped by draining, so this fails;
      // otherwise up to a chunk is passed on and Write is tried again.
      if (left && (pipe.Size() == 0 || !HandOn(pipe, destination, chunk))) return 0;
    }
    if (source->GetPosition() >= end) {
      if (!WaitWritten(destination)) return 0;
      while (!pipe.Finish()) {  // the end of the stream may need more room than is left
        if (pipe.Size() == 0 || !destination->WriteAll(pipe.Data(), pipe.Size())) return 0;
        // Draining after each partial Finish gives the next call room to continue.
        pipe.Read(nullptr, pipe.Size(), true);
      }
      // Writes the compressed tail that the last Finish left.
      return destination->WriteAll(pipe.Data(), pipe.Size()) ? 1 : 0;
    }
    // After each source chunk, up to one chunk of output is sent asynchronously while the next
    // chunk is read.
    if (!HandOn(pipe, destination, chunk)) return 0;
  }
  return 0;
}

int UnpackFile(TmyFileDirect* source, TmyFileDirect* destination, uint64_t count) {
  try {
    return UnpackRange(source, destination, count);
  } catch (const char*) {  // "No memory" for the output buffer
    return 0;
  }
}
