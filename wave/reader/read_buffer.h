// One buffer of the double-buffered, overlapped, unbuffered reads of the OKF and OZB readers.
#pragma once

#include <windows.h>

#include <cstdint>

#include "io/file_io.h"

namespace olkwave {

class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer() { Release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // Sector-aligned memory and the completion event. 0 or an error code.
  DWORD Create(uint64_t bytes) {
    memory_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, SIZE_T(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!memory_) return ERROR_OUTOFMEMORY;
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov_.hEvent) return GetLastError();
    capacity_ = bytes;
    return 0;
  }
  // Waits for a read in flight (without cancelling it) and frees everything.
  void Release() {
    if (pending_) Wait();
    if (memory_) VirtualFree(memory_, 0, MEM_RELEASE);
    if (ov_.hEvent) CloseHandle(ov_.hEvent);
    memory_ = nullptr;
    ov_ = OVERLAPPED();
    capacity_ = 0;
  }
  // Starts a read of length bytes (sector multiple) at a sector-aligned offset; at least
  // `expected` of them must arrive (the rest may lie past the end of the file).
  DWORD Issue(HANDLE file, uint64_t offset, DWORD length, DWORD expected) {
    file_ = file;
    expected_ = expected;
    valid_ = false;
    error_ = 0;
    ov_.Offset = DWORD(offset);
    ov_.OffsetHigh = DWORD(offset >> 32);
    ResetEvent(ov_.hEvent);
    DWORD got = 0;
    pending_ = true;
    if (!Io().Read(file, memory_, length, &got, &ov_) && GetLastError() != ERROR_IO_PENDING) {
      pending_ = false;
      error_ = GetLastError();
      return error_;
    }
    return 0;
  }
  // Completes the read: 0 when all the bytes asked for arrived.
  DWORD Wait() {
    if (!pending_) return valid_ ? 0 : (error_ ? error_ : ERROR_READ_FAULT);
    DWORD got = 0;
    pending_ = false;
    if (!Io().OverlappedResult(file_, &ov_, &got, TRUE)) error_ = GetLastError();
    else if (got < expected_) error_ = ERROR_HANDLE_EOF;  // the file shrank under us
    valid_ = error_ == 0;
    return error_;
  }
  void Cancel() {
    if (pending_) {
      Io().Cancel(file_, &ov_);
      DWORD got = 0;
      Io().OverlappedResult(file_, &ov_, &got, TRUE);
      pending_ = false;
    }
    valid_ = false;
  }
  uint8_t* Memory() const { return memory_; }
  uint64_t Capacity() const { return capacity_; }
  bool Busy() const { return pending_ || valid_; }

 private:
  uint8_t* memory_ = nullptr;
  uint64_t capacity_ = 0;
  OVERLAPPED ov_ = {};
  HANDLE file_ = INVALID_HANDLE_VALUE;
  DWORD expected_ = 0, error_ = 0;
  bool pending_ = false, valid_ = false;
};

// The two buffers of a reader, one being used while the next range is read into the other,
// each with the range of the file it holds.
template <class Range>
struct ReadPair {
  ReadBuffer buffers[2];
  Range ranges[2];
  int current = -1;  // the buffer in use

  // Both buffers, or neither. 0 or an error code.
  DWORD Create(uint64_t bytes) {
    for (ReadBuffer& b : buffers) {
      const DWORD error = b.Create(bytes);
      if (error) {
        Release();
        return error;
      }
    }
    return 0;
  }
  // Waits for the reads in flight and frees both.
  void Release() {
    for (ReadBuffer& b : buffers) b.Release();
    Forget();
  }
  // Cancels the reads in flight; neither buffer holds anything afterwards.
  void Cancel() {
    for (ReadBuffer& b : buffers) b.Cancel();
    Forget();
  }
  // Makes current the buffer that holds what is wanted (holds(i)) and waits for its read. When
  // the other buffer holds it, refill(used, other) reads the range after the other one into
  // the used-up buffer; otherwise everything is cancelled and restart() reads into both from
  // the start (buffer 0 first). 0 or an error code.
  template <class Holds, class Refill, class Restart>
  DWORD Select(Holds holds, Refill refill, Restart restart) {
    if (current < 0 || !holds(current)) {
      const int other = current < 0 ? -1 : 1 - current;
      DWORD error;
      if (other >= 0 && holds(other)) {
        error = refill(current, other);
        current = other;
      } else {
        Cancel();
        error = restart();
        current = 0;
      }
      if (error) return error;
    }
    return buffers[current].Wait();
  }
  const uint8_t* Memory() const { return buffers[current].Memory(); }
  const Range& Held() const { return ranges[current]; }

 private:
  void Forget() {
    ranges[0] = ranges[1] = Range();
    current = -1;
  }
};

// Reads a sector-aligned range of an overlapped handle and waits for it. 0 or an error code.
inline DWORD ReadSync(HANDLE file, uint64_t offset, void* into, DWORD length, DWORD* got) {
  OVERLAPPED ov = {};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return GetLastError();
  *got = 0;
  DWORD error = 0;
  if (!Io().Read(file, into, length, got, &ov) && GetLastError() != ERROR_IO_PENDING) error = GetLastError();
  else if (!Io().OverlappedResult(file, &ov, got, TRUE)) error = GetLastError();
  CloseHandle(ov.hEvent);
  return error;
}

}  // namespace olkwave
