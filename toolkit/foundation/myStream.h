// TmyStream (a byte buffer with a lock of its own: one thread appends, another takes from the
// front), TmyPackedStream (its bytes are a zlib stream) and whole-file packing on direct files.
#pragma once

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/mySync.h"

struct z_stream_s;
class TmyFileDirect;

class TmyStream : public TmyBuffer {
 public:
  TmyStream(uint32_t capacity, uint32_t maxSize);
  ~TmyStream() override;

  // Bytes taken: n, or what fits below the maximum size.
  virtual int Write(const void* data, uint32_t n);
  // n, or 0 (nothing changed) when fewer than n bytes are held. A null destination only drops.
  virtual int Read(void* destination, uint32_t n, bool remove);
  // Empties the stream and shrinks it; returns the capacity.
  virtual uint32_t Clear();
  // The first held byte; the lock stays taken until Consume.
  virtual uint8_t* LockData();
  // Drops n bytes (at most the size) and releases the lock of LockData; 1.
  virtual int Consume(uint32_t n);
  // Room for n more bytes behind the held ones (up to the maximum size); the lock stays taken
  // until CommitWrite. At most Free() bytes may be written.
  virtual uint8_t* LockForWrite(uint32_t n);
  // Adds n bytes to the size and releases the lock of LockForWrite.
  virtual int CommitWrite(uint32_t n);

 protected:
  // Doubles the capacity (within the maximum size); false when it cannot grow.
  bool Grow();

  TmyCriticalSection lock_;
};

class TmyPackedStream : public TmyStream {
 public:
  TmyPackedStream(uint32_t capacity, uint32_t maxSize, int level);
  ~TmyPackedStream() override;

  // Compresses the bytes behind the held ones: n; the input bytes consumed when the stream
  // cannot grow any further; -1 on a compression error.
  int Write(const void* data, uint32_t n) override;
  // Empties the stream and resets both directions; the result of the decompressor reset.
  uint32_t Clear() override;
  // Decompresses held bytes into the buffer and drops what was consumed: bytes produced; -1 on
  // a decompression error (the held bytes stay).
  virtual int Unpack(void* buffer, uint32_t size);
  // Ends the compressed stream: 1 when it is complete, 0 when it needs more room or failed.
  virtual int Finish();
  // Decompresses to the end of the stream in one go: bytes produced; size + 1 when the buffer is
  // too small (the decompressor is left as it was, so a retry with a larger buffer is sound);
  // -1 on any other error, including a stream that ends before it is complete. The held bytes
  // are not dropped.
  virtual int64_t UnpackAll(void* buffer, uint32_t size);

  // The decompressor has reached the end of its stream.
  bool IsUnpackEnded() const { return unpackEnded_; }

 private:
  z_stream_s* deflater_;
  z_stream_s* inflater_;
  bool unpackEnded_ = false;
};

// The source's whole content as one zlib stream (level 6) at the destination's end. 1 done, 0
// failed (what was written stays).
int PackFile(TmyFileDirect* source, TmyFileDirect* destination);
// Decompresses one zlib stream from the source's position (at most count bytes of it) to the
// destination. 1 done, 0 failed, also when the stream is damaged or ends early.
int UnpackFile(TmyFileDirect* source, TmyFileDirect* destination, uint64_t count);
