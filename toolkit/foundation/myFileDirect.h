// TmyFileDirect: a file opened for unbuffered, overlapped I/O. It hides the sector rules: the
// bytes past the last whole block stay in memory, appended bytes are collected until whole blocks
// are ready, and every transfer runs through a page-aligned buffer of its own. Writes append at
// the end; reads start at a movable read position. One transfer is in flight at a time.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myFile.h"

class TmyBufferVirtual;

// Bytes per transfer unit: the page size, times the sector size when the page size is not a
// multiple of it.
uint32_t DirectBlockSize(uint32_t pageSize, uint32_t sectorSize);

// The one place where direct files reach the system's overlapped transfers; tests put their own
// in place with SetDirectIo to inject slow, short and failing transfers.
class TmyDirectIo {
 public:
  virtual ~TmyDirectIo() = default;
  // 1 when the transfer completed at once, 0 when it is pending, -1 when it was refused.
  virtual int Start(HANDLE file, OVERLAPPED* overlapped, bool write, void* buffer, uint32_t n,
                    uint64_t offset);
  // 1 when the transfer is complete (count set), 0 when the time-out passed, -1 when it failed.
  virtual int Complete(HANDLE file, OVERLAPPED* overlapped, DWORD timeout, DWORD* count);
};
// Null puts the system's back.
void SetDirectIo(TmyDirectIo* io);
TmyDirectIo* GetDirectIo();

class TmyFileDirect : public TmyFile {
 public:
  // The handle stays null when the file cannot be opened, its volume's sector size cannot be
  // read or its last partial block cannot be read back.
  TmyFileDirect(const TmyString& path, bool readOnly, bool truncate, uint32_t asyncCapacity);
  // Waits for a transfer in flight (a pending write is never cancelled), then writes the tail
  // block so that the file ends exactly at its logical size.
  ~TmyFileDirect() override;

  uint64_t GetSize() override;  // base + tail bytes
  uint64_t GetPosition() override { return position_; }
  // Sets the read position; returns it.
  int64_t Seek(uint64_t position) override;
  // Every write of a direct file takes the overlapped path: count, or 0 when it failed.
  uint32_t Write(const void* data, uint32_t count) override;
  // Bytes delivered; 0 at the end of the file or when the transfer failed.
  uint32_t Read(void* destination, uint32_t count) override;

  // Writes all n bytes in chunks, waiting for each: 1 written, 0 failed.
  virtual int WriteAll(const void* data, uint32_t n);
  // 1 when all n bytes went into the tail block and nothing was started, 0 when a block write
  // was started (complete it with WaitForAsync), -1 when the write was refused: too big, the
  // system refused to start it, a transfer still in flight, or an earlier write failed.
  virtual int WriteAsync(uint32_t n, const void* data);
  // Bytes delivered at once; 0 when the read is pending (IsPending) or failed. A null
  // destination delivers to the start of the transfer buffer.
  virtual uint32_t AsyncRead(uint32_t n, void* destination);
  // Writes n bytes of whole blocks from sector-aligned memory at the base; the tail block must be
  // empty. 0 when started, -1 when refused.
  virtual int WriteBlocks(uint32_t n, const void* data);

  // Bytes completed; 0 when nothing was pending or a transfer came up short; -1 on time-out
  // (still pending); -2 when the system reports the transfer failed.
  int WaitForAsync(DWORD timeout);
  // Writes the tail block (padded to a block) at the base and sets the end of the file to the
  // logical size; the tail stays in memory for later appends. False when a write failed.
  bool WriteTail();

  bool IsPending() const { return pending_; }
  // A write failed or came up short; the file refuses further writes.
  bool HasFailed() const { return failed_; }
  uint8_t* TransferData(uint32_t offset) const;
  uint32_t GetReadSkip() const { return readSkip_; }
  uint32_t GetBlockSize() const { return blockSize_; }
  uint64_t GetBase() const { return base_; }
  uint32_t GetTailSize() const;
  uint8_t* TailData() const;
  uint32_t AsyncCapacity() const;

 protected:
  int StartTransfer(bool write, void* buffer, uint32_t n, uint64_t offset);
  int CompleteTransfer(DWORD timeout, DWORD* count);

 private:
  enum Kind { kRead, kWrite };
  uint32_t FinishRead(uint32_t count);

  uint32_t blockSize_ = 0;
  TmyBufferVirtual* tail_ = nullptr;
  TmyBufferVirtual* transfer_ = nullptr;
  OVERLAPPED overlapped_ = {};
  bool written_ = false;
  bool pending_ = false;
  bool failed_ = false;
  Kind pendingKind_ = kRead;
  uint32_t pendingLength_ = 0;
  uint32_t readSkip_ = 0;
  uint8_t* destination_ = nullptr;
  uint64_t base_ = 0;
  uint64_t position_ = 0;
};

// Reads min(chunk, end - read position) bytes to the start of the source's transfer buffer,
// waiting for them: the count, 0 at the end, -1 when the read failed.
int64_t ReadDirectChunk(TmyFileDirect* source, uint32_t chunk, uint64_t end);

// Copies count bytes (cut at the source's end) from the source's read position to the end of
// the destination, reading the next chunk while the previous one is written. 1 done, 0 failed.
int CopyDirect(TmyFileDirect* source, TmyFileDirect* destination, uint64_t count);

// Trace scope marker: "<text> IN" when made, "<text> OUT" when destroyed, the lines between
// indented.
class TmyDebugObject : public TmyObject {
 public:
  TmyDebugObject(const TmyObject* object, const char* text);
  ~TmyDebugObject() override;

 private:
  const TmyObject* object_;
  const char* text_;
};
