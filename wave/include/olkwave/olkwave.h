// olkwave: writer, reader and player of recordings. Bound at run time through the one export
// CreateInstance(class id, &interface). Every method table below is part of the interface:
// do not reorder.
#pragma once

#include <windows.h>

#include "olkwave_types.h"

struct IOlkWaveBase {
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IOlkWaveFileWriterCallback {
  virtual void OnWriterEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2,
                             DWORD value3) = 0;
};

struct IOlkWaveFileReaderCallback {
  virtual void OnReaderEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2,
                             DWORD value3) = 0;
};

struct IOlkWavePlayerCallback {
  virtual void OnPlayerEvent(void* sender, DWORD code, UINT_PTR value1, UINT_PTR value2) = 0;
};

// The reader may be used from several threads. Its events run on the thread whose call raised
// them (Read raises the part and error events); from inside an event handler, Open,
// StartSegment and Read fail with ERROR_BUSY, and Close and StopSegment take effect when the
// call that raised the event returns.
struct IOlkWaveFileReader : IOlkWaveBase {
  virtual void SetCallback(IOlkWaveFileReaderCallback* callback) = 0;
  virtual BOOL Open(const wchar_t* path, DWORD options) = 0;
  virtual void Close() = 0;
  virtual BOOL IsOpen() = 0;
  virtual BOOL HasIndex(BOOL* present) = 0;
  virtual BOOL IsBusy() = 0;
  virtual BOOL GetSegmentCount(DWORD* count) = 0;
  virtual BOOL GetSegmentInfo(DWORD index, TOlkWaveSegmentInfo* info) = 0;
  virtual DWORD GetError() = 0;
  virtual BOOL StartSegment(DWORD index, const TOlkWaveSampleFormat* format) = 0;
  virtual void StopSegment() = 0;
  virtual BOOL SetLoop(BOOL loop) = 0;
  virtual BOOL GetLoop(BOOL* loop) = 0;
  virtual BOOL Read(void* buffer, DWORD frames, DWORD* done, DWORD* flags) = 0;
  virtual LONG GetInfo(DWORD kind, void* buffer, DWORD size) = 0;
  virtual LONG GetExtraInfo(float* points, DWORD count) = 0;
  virtual BOOL SetPosition(UINT64 frame) = 0;
  virtual BOOL GetPosition(UINT64* frame) = 0;
 protected:
  virtual ~IOlkWaveFileReader() {}
};

// The writer's events of Write (progress, limits, errors, the ring's flush) run on the thread that
// called Write once it leaves its data; when another thread's handler runs then, on that thread
// once its handler returns, or, where that handler ran on a format writer's own thread, on a
// thread of the system's thread pool right after (a backlog of progress alone at the latest on
// the writer's next call, or in Close). A format writer's own events (a split's next part, its
// disk errors, and a WAV recording's progress and limits) run on its thread. A handler may call
// Close, or Close and Open, also inside Close (not on a format writer's own thread): the
// recording being closed gets its remaining events there and its end once, and a clip the
// handler opens stays open when the outer Close returns. While a handler's Close waits for the
// format writer's thread to end, that thread's last events run there, before the recording's end.
// No event is handed on once Close has returned, and releasing the writer waits for a handler
// still running on a pool thread.
struct IOlkWaveFileWriter : IOlkWaveBase {
  virtual void SetCallback(IOlkWaveFileWriterCallback* callback) = 0;
  virtual BOOL SetFormat(BYTE kind, DWORD parameter, DWORD infoMask, const TOlkWaveFormat* format,
                         const TOlkWaveSampleFormat* sampleFormat) = 0;
  virtual BOOL EnablePreRecord(BOOL enable) = 0;
  virtual BOOL IsPreRecordEnabled() = 0;
  virtual BOOL SetPreRecordLength(DWORD tenths) = 0;
  virtual DWORD GetPreRecordLength() = 0;
  virtual void ClearPreRecord() = 0;
  virtual BOOL IsFlushingPreRecord() = 0;
  virtual BOOL Open(const wchar_t* path, DWORD flags) = 0;
  virtual void Close() = 0;
  virtual BOOL IsOpen() = 0;
  virtual UINT64 GetBytesWritten() = 0;
  virtual UINT64 GetDuration() = 0;
  virtual DWORD GetError() = 0;
  virtual BOOL SetSplitSize(DWORD megabytes) = 0;
  virtual DWORD GetSplitSize() = 0;
  virtual void SetSizeLimit(DWORD megabytes) = 0;
  virtual DWORD GetSizeLimit() = 0;
  virtual void SetTimeLimit(DWORD seconds) = 0;
  virtual DWORD GetTimeLimit() = 0;
  virtual BOOL Write(const void* samples, DWORD frames, DWORD flags) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // InfoTime is the time of the frames the next Write hands over: they enter the pre-record ring
  // with it, and a recording that begins with them (its ring empty) starts at it. A client that
  // hands on frames it kept aside says so when they were captured. Close and Open forget a time
  // that no Write took.
  virtual BOOL SetInfo(DWORD kind, const void* data, DWORD size) = 0;
  virtual UINT64 GetPreRecordCapacity() = 0;
  virtual UINT64 GetPreRecordBytes() = 0;
 protected:
  virtual ~IOlkWaveFileWriter() {}
};

struct IOlkWavePlayer : IOlkWaveBase {
  virtual void SetCallback(IOlkWavePlayerCallback* callback) = 0;
  virtual BOOL SetReader(IOlkWaveFileReader* reader) = 0;
  virtual BOOL SelectSegments(const DWORD* indices, DWORD count) = 0;
  virtual BOOL Play(UINT64 start) = 0;
  virtual BOOL Stop() = 0;
  virtual BOOL SetLoop(BOOL loop) = 0;
  virtual BOOL GetLoop() = 0;
  virtual UINT64 GetTotalLength() = 0;
  virtual BOOL Seek(UINT64 position) = 0;
  virtual UINT64 GetPosition() = 0;
  virtual BOOL Read(void* buffer, DWORD frames, DWORD bufferBytes, DWORD* done, DWORD* status) = 0;
  virtual LONG GetInfo(DWORD kind, void* buffer, DWORD size) = 0;
  virtual LONG GetExtraInfo(float* points, DWORD count) = 0;
};

typedef BOOL (*OlkWaveCreateInstanceFn)(DWORD classId, void** object);
